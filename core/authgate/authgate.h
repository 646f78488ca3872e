// The sign-in failure limiter: failures are counted per key (the caller's
// host); the failure that reaches the limit locks the key out for a while.
// A count has no time limit: failures add up until a successful sign-in
// clears them or a lockout resets the count.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Wrong PINs for one staff code from anywhere slow that code down instead
// of locking it: after kFreeFailures in a row (what one address may try
// before its own lockout), the next check waits a
// delay that doubles with each further failure up to kMaxDelay. A browser
// the code signed in from before (a device token) is never slowed, so an
// outsider who fails on purpose cannot keep the real person out of their
// own computer. A code quiet for kForget is forgotten.
class SlowDown {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr Duration kMaxDelay = std::chrono::seconds(30);
  static constexpr Duration kForget = std::chrono::minutes(15);
  static constexpr size_t kDevicesPerKey = 8;

  explicit SlowDown(const Clock& clock) : clock_(clock) {}

  // How long the key must still wait before its next check; zero: now.
  Duration Wait(std::string_view key);
  // Counts a failure; the delay it starts.
  Duration Failed(std::string_view key);
  // A success: the count is cleared and the device is trusted for the key
  // (the oldest of more than kDevicesPerKey is forgotten).
  void Passed(std::string_view key, std::string_view device);
  // Whether the device signed the key in before.
  bool Trusted(std::string_view key, std::string_view device);

  // The delay after n failures in a row.
  static Duration delay_after(int failures);

 private:
  struct Record {
    int failures = 0;
    Time last = kZeroTime;
    Time next = kZeroTime;
  };
  void forget_quiet(Time now);

  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> keys_;
  std::map<std::string, std::deque<std::string>, std::less<>> devices_;
};

// A duration as hours, minutes and seconds the way the log writes them:
// "5m0s", "1h0m0s", "30s", "1.5s"; below a second "250ms", "0s" for none.
std::string format_duration(Duration d);

}  // namespace rilo::authgate
