#include "apps/shop/log.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/platform/platform.h"

namespace rilo::shop {

ProcessLog::ProcessLog(log::Logger::Sink console, std::FILE* file)
    : console_(std::move(console)), file_(file) {
  logger_.add_sink(console_);
  if (file_) logger_.add_sink(log::file_sink(file_));
}

ProcessLog::~ProcessLog() { Close(); }

void ProcessLog::Close() {
  if (!file_) return;
  // Detach the file sink first: a record being written holds the logger's
  // lock, so no writer is left with the closed FILE.
  logger_.clear_sinks();
  logger_.add_sink(console_);
  std::fclose(file_);
  file_ = nullptr;
}

std::unique_ptr<ProcessLog> OpenLog(const std::filesystem::path& data_dir,
                                    log::Logger::Sink console) {
  auto path = data_dir / std::string(kLogFileName);
  // A directory that can't be made shows up as the open failure below.
  (void)platform::make_dirs(data_dir, 0755);
  if (platform::file_size(path) > kLogRotateBytes) {
    auto old = path;
    old += ".1";
    // When the move fails the old file simply grows on.
    (void)platform::rename_replace(path, old);
  }
  auto f = platform::open_append(path, 0644);
  auto out = std::make_unique<ProcessLog>(std::move(console), f ? *f : nullptr);
  if (!f) {
    out->logger().warn("could not open the log file; logging to the console only",
                       {{"err", f.error()}});
  }
  return out;
}

log::Logger::Sink StderrSink() { return log::file_sink(stderr); }

}  // namespace rilo::shop
