// The process log: every record to standard error and to
// <data dir>/rilo-server.log, which is set aside once it grows past 8 MiB.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/log/log.h"

namespace rilo::shop {

inline constexpr std::string_view kLogFileName = "rilo-server.log";
// A log file larger than this at start-up is moved to "<name>.1".
inline constexpr long long kLogRotateBytes = 8LL << 20;

class ProcessLog {
 public:
  ProcessLog(log::Logger::Sink console, std::FILE* file);
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  log::Logger& logger() { return logger_; }
  bool has_file() const { return file_ != nullptr; }

  // Closes the file; later records reach the console only.
  void Close();

 private:
  log::Logger::Sink console_;
  std::FILE* file_;
  log::Logger logger_;
};

// Opens the log in data_dir, creating the directory when missing. A file
// that cannot be opened is not fatal: the log then says so on the console.
std::unique_ptr<ProcessLog> OpenLog(const std::filesystem::path& data_dir,
                                    log::Logger::Sink console);

// The console sink of the program: standard error.
log::Logger::Sink StderrSink();

}  // namespace rilo::shop
