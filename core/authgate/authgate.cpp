/*
 * Keeps two in-memory records of failed sign-ins and writes durations as text. Limiter locks a key
 * out once its failures reach a limit, while SlowDown only makes a key wait longer after each
 * further failure. Neither stops an attempt by itself: the caller asks LockedOut or Wait before a
 * check and reports the outcome through Failed or Passed. The methods that read or change the maps
 * hold mu_ throughout, so each is atomic, but a question and the later report are two separate
 * steps.
 */
#include "core/authgate/authgate.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace rilo::authgate {

Limiter::Limiter(const Clock& clock, int max_failures, Duration lockout)
    : clock_(clock),
      max_failures_(max_failures > 0 ? max_failures : kDefaultMaxFailures),
      lockout_(lockout > Duration::zero() ? lockout : kDefaultLockout) {}

bool Limiter::LockedOut(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || is_zero(it->second.until)) return false;
  // The end is exclusive: at exactly `until` the key is free again. Erasing the record then also
  // drops failures counted since the lockout began.
  if (clock_.now() < it->second.until) return true;
  keys_.erase(it);
  return false;
}

bool Limiter::Failed(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), Record{}).first;
  Record& r = it->second;
  if (++r.failures < max_failures_) return false;
  r.failures = 0;
  r.until = clock_.now() + lockout_;
  return true;
}

void Limiter::Passed(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

Duration SlowDown::delay_after(int failures) {
  if (failures <= kFreeFailures) return Duration::zero();
  // The cap on doublings keeps the shift within int however large the count grows. Failure 6 gives
  // 1 s, failure 10 gives 1 << 4 = 16 s, and failure 11 would give 32 s but is cut to kMaxDelay.
  const int doublings = std::min(failures - kFreeFailures - 1, 16);
  return std::min<Duration>(std::chrono::seconds(1) * (1 << doublings), kMaxDelay);
}

// The caller must already hold mu_.
void SlowDown::forget_quiet(Time now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.last >= kForget) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

Duration SlowDown::Wait(std::string_view key) {
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  auto it = keys_.find(key);
  if (it == keys_.end()) return Duration::zero();
  if (now - it->second.last >= kForget) {
    keys_.erase(it);
    return Duration::zero();
  }
  return it->second.next > now ? it->second.next - now : Duration::zero();
}

Duration SlowDown::Failed(std::string_view key) {
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  // Guessed codes would otherwise pile up: the quiet ones go first.
  if (keys_.size() >= 4096) forget_quiet(now);
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), Record{}).first;
  Record& r = it->second;
  // The sweep above runs only on a large map, so a quiet record can still be found here; its count
  // starts over.
  if (r.failures > 0 && now - r.last >= kForget) r.failures = 0;
  ++r.failures;
  r.last = now;
  const Duration d = delay_after(r.failures);
  r.next = now + d;
  return d;
}

void SlowDown::Passed(std::string_view key, std::string_view device) {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  if (device.empty()) return;
  auto it = devices_.find(key);
  if (it == devices_.end()) it = devices_.emplace(std::string(key), std::deque<std::string>{}).first;
  auto& list = it->second;
  // A known device keeps its place, so the one pushed out is the earliest added, not the least
  // recently used.
  if (std::find(list.begin(), list.end(), device) != list.end()) return;
  list.emplace_back(device);
  if (list.size() > kDevicesPerKey) list.pop_front();
}

bool SlowDown::Trusted(std::string_view key, std::string_view device) {
  if (device.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = devices_.find(key);
  return it != devices_.end() && std::find(it->second.begin(), it->second.end(), device) != it->second.end();
}

namespace {

// n / 10^digits with its fraction, trailing zeros dropped: (1500, 3) -> "1.5".
std::string decimal(std::uint64_t n, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(n / scale);
  if (std::uint64_t frac = n % scale) {
    // Padding to `digits` keeps leading zeros: 1050 with 3 digits has the fraction 50, written
    // "050" and trimmed to "1.05".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating after the cast to unsigned stays defined even for the smallest int64, whose positive
  // value does not fit in int64.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + decimal(u, 3) + "µs";
  if (u < 1000'000'000) return sign + decimal(u, 6) + "ms";
  std::uint64_t secs = u / 1000'000'000;
  // Seconds within the minute keep their fraction, so 60.25 s leaves 0.25 and prints as "1m0.25s".
  std::string s = decimal(u % 60'000'000'000, 9) + "s";
  std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours > 0) return sign + fmt::format("{}h{}m{}", hours, minutes, s);
  if (minutes > 0) return sign + fmt::format("{}m{}", minutes, s);
  return sign + s;
}

}  // namespace rilo::authgate
