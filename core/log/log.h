// The structured text logger: one logfmt line per record,
//   time=<local RFC 3339 with ms> level=INFO msg="..." key=value ...
// written to every sink (standard error and the log file). DEBUG is never
// written. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"

namespace rilo::log {

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
};

enum class Level { Debug, Info, Warn, Error };

// No value from outside may fill the log: each value is clipped to
// kMaxValueBytes, and attributes that would take a record past
// kMaxRecordBytes are left out, the record ending with "cut=<how many>".
inline constexpr size_t kMaxValueBytes = 4096;
inline constexpr size_t kMaxRecordBytes = 16384;

// One formatted record line (without the line feed), at most
// kMaxRecordBytes long.
std::string format_record(Time t, Level level, std::string_view msg,
                          std::initializer_list<Attr> attrs);

// A logfmt value: bare, or quoted when empty or holding a blank, "=", a double
// quote or a character that is not printable.
std::string format_value(std::string_view v);

// A value from outside (a path, a header) capped for the log: the first `max`
// bytes at most, never ending inside a UTF-8 sequence, then "…(cut N bytes)"
// with the number of bytes left out. Values within `max` are kept whole.
std::string clip(std::string_view v, size_t max = 256);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(const Clock& clock = wall_clock()) : clock_(clock) {}

  void add_sink(Sink sink);
  void clear_sinks();

  void debug(std::string_view, std::initializer_list<Attr> = {}) {}
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    write(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    write(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    write(Level::Error, msg, attrs);
  }

 private:
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  const Clock& clock_;
  std::mutex mu_;
  std::vector<Sink> sinks_;
};

// A sink that appends to a FILE* and flushes after every record.
Logger::Sink file_sink(std::FILE* f);

// Collects records in memory; for tests.
class Capture {
 public:
  Logger::Sink sink();
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace rilo::log
