// Time for the whole system. Nothing reads the system time except WallClock;
// tests drive a TestClock by hand. Time is a UTC instant in nanoseconds;
// kZeroTime stands for the "no time" value that records write as
// 0001-01-01T00:00:00Z.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace rilo {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
inline constexpr Time kZeroTime = Time::min();
inline bool is_zero(Time t) { return t == kZeroTime; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class WallClock final : public Clock {
 public:
  Time now() const override;
};

// The process-wide wall clock.
const Clock& wall_clock();

// A clock that stands still until a test moves it.
class TestClock final : public Clock {
 public:
  explicit TestClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time now() const override { return Time(Duration(now_.load())); }
  void set(Time t) { now_.store(t.time_since_epoch().count()); }
  void advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> now_;
};

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped,
// and "Z" (the form every table stores); kZeroTime gives 0001-01-01T00:00:00Z.
std::string format_rfc3339(Time t);

// RFC 3339 in UTC to whole seconds: 2026-01-02T03:04:05Z.
std::string format_rfc3339_seconds(Time t);

// Local time of this machine with milliseconds and the zone offset:
// 2026-01-02T09:04:05.123+06:00 (the log's form).
std::string format_local_millis(Time t);

// Local time of this machine in the RFC 5322 form of mail headers:
// Mon, 02 Jan 2026 09:04:05 +0600.
std::string format_rfc5322(Time t);

// The calendar fields of an instant in this machine's local time.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime local_time(Time t);

// Reads RFC 3339 with any fractional precision and a "Z" or ±hh:mm offset.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace rilo
