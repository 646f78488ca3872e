#include "apps/shop/log.h"

#include <algorithm>
#include <string>

#include "core/platform/platform.h"

namespace rilo::shop {
namespace {

constexpr std::string_view kOpenFailed = "could not open the log file; logging to the console only";

std::filesystem::path rotated_name(const std::filesystem::path& path) {
  auto old = path;
  old += ".1";
  return old;
}

}  // namespace

ProcessLog::ProcessLog(log::Logger::Sink console, std::FILE* file, std::filesystem::path path,
                       long long rotate_bytes)
    : console_(std::move(console)), path_(std::move(path)), rotate_bytes_(rotate_bytes), file_(file) {
  if (file_ && !path_.empty()) written_ = std::max(0LL, platform::file_size(path_));
  logger_.add_sink(console_);
  if (file_) logger_.add_sink([this](std::string_view line) { write_file(line); });
}

ProcessLog::~ProcessLog() { Close(); }

bool ProcessLog::has_file() const {
  std::lock_guard lock(mu_);
  return file_ != nullptr;
}

void ProcessLog::Close() {
  // Detach the file sink first: a record being written holds the logger's
  // lock, so no writer is left with the closed FILE.
  logger_.clear_sinks();
  logger_.add_sink(console_);
  std::lock_guard lock(mu_);
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
}

void ProcessLog::write_file(std::string_view line) {
  std::lock_guard lock(mu_);
  // A file that has grown past the limit is set aside before the next record,
  // as at start-up.
  if (file_ && !path_.empty() && written_ > rotate_bytes_) rotate();
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  written_ += static_cast<long long>(line.size()) + 1;
}

// Runs inside a record's write, with the logger locked: trouble is told to
// the console sink directly.
void ProcessLog::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  written_ = 0;
  // When the move fails the file grows on; the next try is after another
  // rotate_bytes_.
  (void)platform::rename_replace(path_, rotated_name(path_));
  auto f = platform::open_append(path_, 0644);
  if (!f) {
    console_(log::format_record(wall_clock().now(), log::Level::Warn, kOpenFailed,
                                {{"err", f.error()}}));
    return;
  }
  file_ = *f;
}

std::unique_ptr<ProcessLog> open_log(const std::filesystem::path& data_dir,
                                    log::Logger::Sink console, long long rotate_bytes) {
  auto path = data_dir / std::string(kLogFileName);
  // A directory that can't be made shows up as the open failure below.
  (void)platform::make_dirs(data_dir, 0755);
  if (platform::file_size(path) > rotate_bytes) {
    // When the move fails the old file simply grows on.
    (void)platform::rename_replace(path, rotated_name(path));
  }
  auto f = platform::open_append(path, 0644);
  auto out = std::make_unique<ProcessLog>(std::move(console), f ? *f : nullptr, path, rotate_bytes);
  if (!f) out->logger().warn(kOpenFailed, {{"err", f.error()}});
  return out;
}

log::Logger::Sink stderr_sink() { return log::file_sink(stderr); }

}  // namespace rilo::shop
