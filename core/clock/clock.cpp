/*
 * Converts between nanosecond instants and their written forms. The UTC forms share one routine
 * that splits the instant into a day and a time of day, while the local forms take their fields,
 * and the offset where it is printed, from the platform. Parsing reads fixed positions first, then
 * the fraction and the offset, and checks the date before it computes the instant.
 */
#include "core/clock/clock.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include <date/date.h>

#include "core/platform/platform.h"

namespace rilo {
namespace {

std::string format_utc(Time t, bool fraction) {
  // kZeroTime is the smallest instant, which would otherwise print as a date in 1677.
  if (is_zero(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Rounding down keeps the time of day at zero or above for instants before 1970.
  auto day = floor<days>(t);
  date::year_month_day ymd{date::sys_days{day.time_since_epoch()}};
  auto tod = t - day;
  auto secs = floor<seconds>(tod);
  auto nanos = (tod - secs).count();
  auto h = secs.count() / 3600, m = secs.count() / 60 % 60, s = secs.count() % 60;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), h, m, s);
  if (fraction && nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns gives 005000000 and, trimmed, .005.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

bool read_int(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  // Signs and spaces are refused here, so from_chars sees digits only; out is untouched on
  // failure.
  for (size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

Time WallClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

const Clock& wall_clock() {
  static const WallClock clock;
  return clock;
}

std::string format_rfc3339(Time t) { return format_utc(t, true); }

std::string format_rfc3339_seconds(Time t) {
  return format_utc(t, false);
}

std::string format_local_millis(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto millis = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  const auto [tm, gmtoff] = platform::local_clock(tt);
  // Minutes, with the sign split off so that the remainder stays positive: -12600 seconds becomes
  // 210 and prints as -03:30.
  long off = gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, millis, sign, off / 60, off % 60);
}

std::string format_rfc5322(Time t) {
  // Fixed English names, as mail headers require whatever the locale.
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto [tm, gmtoff] = platform::local_clock(tt);
  long off = gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

LocalTime local_time(Time t) {
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::tm tm = platform::local_clock(tt).tm;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Result<Time> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not RFC 3339", quote(s)); };
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest form, 19 up to the seconds plus a Z, so the fixed indexes
  // below are in range.
  if (s.size() < 20 || !read_int(s, 0, 4, y) || s[4] != '-' || !read_int(s, 5, 2, mo) ||
      s[7] != '-' || !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !read_int(s, 11, 2, h) || s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' ||
      !read_int(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: .5 reads as 5 and becomes 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_int(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // The text of the "no time" value has to be caught before the year range below, which would
  // refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 &&
      offset_min == 0)
    return kZeroTime;
  // A 64-bit count of nanoseconds reaches from 1677 into 2262, so staying with the whole years
  // inside that range keeps the product below from overflowing.
  if (y < 1678 || y > 2261) return failf("parsing time {}: year out of range", quote(s));
  using namespace std::chrono;
  auto days_since = date::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 09:00+05:00 is 04:00Z. A second of 60 passes the check
  // above and lands on the next minute.
  Time t{Duration{(static_cast<std::int64_t>(days_since) * 86400 + h * 3600 + mi * 60 + sec -
                   offset_min * 60) * 1'000'000'000LL + nanos}};
  return t;
}

}  // namespace rilo
