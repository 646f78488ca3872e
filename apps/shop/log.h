// The process log: every record to standard error and to
// <data dir>/rilo-server.log, which is set aside once it grows past 8 MiB.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/log/log.h"

namespace rilo::shop {

inline constexpr std::string_view kLogFileName = "rilo-server.log";
// A log file larger than this, at start-up or as records are written, is
// moved to "<name>.1" (replacing the older one) and a new file is begun.
inline constexpr long long kLogRotateBytes = 8LL << 20;

class ProcessLog {
 public:
  // `path` is where `file` lies; records past `rotate_bytes` move it aside.
  // Without a path the file is never rotated.
  ProcessLog(log::Logger::Sink console, std::FILE* file, std::filesystem::path path = {},
             long long rotate_bytes = kLogRotateBytes);
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  log::Logger& logger() { return logger_; }
  bool has_file() const;

  // Closes the file; later records reach the console only.
  void Close();

 private:
  void write_file(std::string_view line);
  void rotate();

  log::Logger::Sink console_;
  std::filesystem::path path_;
  long long rotate_bytes_;
  mutable std::mutex mu_;  // guards file_ and written_
  std::FILE* file_;
  long long written_ = 0;  // size of the file
  log::Logger logger_;
};

// Opens the log in data_dir, creating the directory when missing. A file
// that cannot be opened is not fatal: the log then says so on the console.
std::unique_ptr<ProcessLog> open_log(const std::filesystem::path& data_dir,
                                    log::Logger::Sink console,
                                    long long rotate_bytes = kLogRotateBytes);

// The console sink of the program: standard error.
log::Logger::Sink stderr_sink();

}  // namespace rilo::shop
