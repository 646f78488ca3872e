#include "core/authgate/authgate.h"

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

namespace {

// n / 10^digits with its fraction, trailing zeros dropped: (1500, 3) -> "1.5".
std::string decimal(std::uint64_t n, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(n / scale);
  if (std::uint64_t frac = n % scale) {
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
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + decimal(u, 3) + "µs";
  if (u < 1000'000'000) return sign + decimal(u, 6) + "ms";
  std::uint64_t secs = u / 1000'000'000;
  std::string s = decimal(u % 60'000'000'000, 9) + "s";
  std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours > 0) return sign + fmt::format("{}h{}m{}", hours, minutes, s);
  if (minutes > 0) return sign + fmt::format("{}m{}", minutes, s);
  return sign + s;
}

}  // namespace rilo::authgate
