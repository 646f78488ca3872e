#include "core/money/money.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text/text.h"

namespace rilo::money {
namespace {

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
}

// The base-10 integer reader whose refusals the messages quote. Signs are
// refused: ParseTenge has already taken the one sign it allows, and a second
// one would silently flip the sum.
Result<std::int64_t> parse_int(std::string_view s) {
  auto syntax = [&] { return failf("strconv.ParseInt: parsing {}: invalid syntax", quote(s)); };
  auto range = [&] { return failf("strconv.ParseInt: parsing {}: value out of range", quote(s)); };
  if (s.empty()) return syntax();
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    if (n > kMax / 10) return range();
    n = n * 10 + std::uint64_t(c - '0');
    if (n > kMax) return range();
  }
  return std::int64_t(n);
}

// Whole part, then "." and the fraction with trailing zeros dropped.
std::string decimal(std::int64_t v, std::uint64_t unit, int digits) {
  std::uint64_t m = magnitude(v);
  std::string out = v < 0 ? "-" : "";
  out += std::to_string(m / unit);
  if (std::uint64_t rest = m % unit; rest != 0) {
    std::string frac = fmt::format("{:0{}d}", rest, digits);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

// Written by hand rather than through fmt: a journal formats tens of
// thousands of sums per reply.
std::string Amount::String() const {
  const std::uint64_t m = magnitude(n_);
  char buf[32];
  char* p = buf;
  if (n_ < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, m / 100).ptr;
  *p++ = '.';
  *p++ = char('0' + m % 100 / 10);
  *p++ = char('0' + m % 10);
  return std::string(buf, p);
}

std::string Qty::String() const { return decimal(n_, 1000, 3); }

std::string VATRate::String() const {
  if (v_ == kExempt) return "exempt";
  return decimal(v_, 100, 2) + "%";
}

Result<Amount> ParseTenge(std::string_view text) {
  std::string_view s = text::trim_space(text);
  if (s.empty()) return fail("money: empty amount");
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view body = s;

  std::string_view whole = body, fraction;
  bool point = false;
  if (auto dot = body.find('.'); dot != std::string_view::npos) {
    whole = body.substr(0, dot);
    fraction = body.substr(dot + 1);
    point = true;
  }
  // ".5" is half a tenge, but a lone sign or point is no amount at all.
  if (whole.empty() && !fraction.empty()) whole = "0";

  auto w = parse_int(whole);
  if (!w) return failf("money: bad amount {}: {}", quote(body), w.error().message);

  std::int64_t f = 0;
  if (point) {
    if (fraction.size() > 2)
      return failf("money: {} has more than two decimal places", quote(body));
    std::string padded(fraction);
    padded.resize(2, '0');
    auto r = parse_int(padded);
    if (!r) return failf("money: bad fraction in {}: {}", quote(body), r.error().message);
    f = *r;
  }

  // Guard the ×100 so a huge whole part is refused rather than wrapped.
  if (*w > (std::numeric_limits<std::int64_t>::max() - f) / 100)
    return failf("money: bad amount {}: strconv.ParseInt: parsing {}: value out of range",
                 quote(body), quote(whole));
  std::int64_t v = *w * 100 + f;
  return Amount(negative ? -v : v);
}

json::value to_value(Amount a) { return json::to_value(a.Tiyn()); }
json::value to_value(Qty q) { return json::to_value(q.Milli()); }
json::value to_value(VATRate r) { return json::to_value(r.Hundredths()); }

Result<void> read(const json::value& v, Amount& out) {
  std::int64_t n = 0;
  if (auto r = json::read(v, n); !r) return r;
  out = Amount(n);
  return {};
}

Result<void> read(const json::value& v, Qty& out) {
  std::int64_t n = 0;
  if (auto r = json::read(v, n); !r) return r;
  out = Qty(n);
  return {};
}

Result<void> read(const json::value& v, VATRate& out) {
  std::int32_t n = 0;
  if (auto r = json::read(v, n); !r) return r;
  out = VATRate(n);
  return {};
}

}  // namespace rilo::money
