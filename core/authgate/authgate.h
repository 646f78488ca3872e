// The sign-in failure limiter: failures are counted per key (the caller's
// host); the failure that reaches the limit locks the key out for a while.
// A count has no time limit: failures add up until a successful sign-in
// clears them or a lockout resets the count.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock/clock.h"

namespace rilo::authgate {

inline constexpr int kDefaultMaxFailures = 5;
inline constexpr Duration kDefaultLockout = std::chrono::minutes(5);

class Limiter {
 public:
  // max_failures <= 0 means 5, lockout <= 0 means 5 minutes. The clock must
  // outlive the limiter.
  explicit Limiter(const Clock& clock, int max_failures = 0, Duration lockout = Duration::zero());

  // Whether the key is locked out now. A lockout that has run out is
  // forgotten here; a count that never locked is kept.
  bool LockedOut(std::string_view key);
  // Counts a failure; true when this one locked the key out (the count
  // starts again from 0).
  bool Failed(std::string_view key);
  // Forgets the key after a successful sign-in.
  void Passed(std::string_view key);

  Duration lockout() const { return lockout_; }
  int max_failures() const { return max_failures_; }

 private:
  struct Record {
    int failures = 0;
    Time until = kZeroTime;  // unset until the first lockout
  };

  const Clock& clock_;
  int max_failures_;
  Duration lockout_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> keys_;
};

// A duration as hours, minutes and seconds the way the log writes them:
// "5m0s", "1h0m0s", "30s", "1.5s"; below a second "250ms", "0s" for none.
std::string format_duration(Duration d);

}  // namespace rilo::authgate
