/*
 * Checks reading RFC 3339 text into a time and writing it back, the RFC 5322 form for mail
 * headers, and a clock moved by hand. Expected values are text, so a round trip tests the parser
 * and the formatter together. The mail test changes the TZ variable of the whole process and
 * restores it at the end, so nothing else may rely on local time while it runs.
 */
#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace rilo {
namespace {

// Offsets are folded into UTC: 00:20:30-01:30 becomes 01:50:30Z. Trailing zeros of a fraction are
// dropped, so .500 prints as .5.
TEST(Rfc3339, RoundTripsAndTrimsFraction) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2026-03-01T10:20:30Z", "2026-03-01T10:20:30Z"},
      {"2026-03-01T10:20:30.500Z", "2026-03-01T10:20:30.5Z"},
      {"2026-03-01T10:20:30.123456789Z", "2026-03-01T10:20:30.123456789Z"},
      {"2026-03-01T16:20:30+06:00", "2026-03-01T10:20:30Z"},
      {"2026-03-01T00:20:30-01:30", "2026-03-01T01:50:30Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    EXPECT_EQ(format_rfc3339(*t), c.want) << c.in;
  }
}

TEST(Rfc3339, RefusesMalformed) {
  for (const char* in : {"", "2026-03-01", "2026-03-01T10:20:30", "2026-13-01T10:20:30Z",
                         "2026-02-30T10:20:30Z", "2026-03-01T10:20:30.Z",
                         "2026-03-01T10:20:30Zjunk", "2026-03-01 10:20:30Z"}) {
    EXPECT_FALSE(parse_rfc3339(in)) << in;
  }
}

TEST(Rfc3339, ZeroTimeAndSeconds) {
  EXPECT_EQ(format_rfc3339(kZeroTime), "0001-01-01T00:00:00Z");
  // The .75 is cut off, not rounded up to 31 seconds.
  auto t = *parse_rfc3339("2026-03-01T10:20:30.75Z");
  EXPECT_EQ(format_rfc3339_seconds(t), "2026-03-01T10:20:30Z");
}

// Mail headers carry the machine's local time with its numeric offset, in
// English names whatever the locale.
TEST(Rfc5322, LocalTimeWithItsOffset) {
  // POSIX zone strings count hours west of Greenwich as positive, so ALM-5 prints +0500 and
  // NST3:30 prints -0330. In the last case 02:05:09 less 3:30 falls back into the previous year.
  struct Case {
    const char* zone;
    const char* at;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-03-01T10:20:30Z", "Sun, 01 Mar 2026 10:20:30 +0000"},
      {"ALM-5", "2026-03-01T10:20:30.9Z", "Sun, 01 Mar 2026 15:20:30 +0500"},
      {"NST3:30", "2026-01-01T02:05:09Z", "Wed, 31 Dec 2025 22:35:09 -0330"},
  };
  const char* saved = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(format_rfc5322(*parse_rfc3339(c.at)), c.want) << c.zone;
  }
  // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
  // empty text.
  if (saved) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(TestClock, MovesOnlyWhenTold) {
  auto start = *parse_rfc3339("2026-03-01T10:00:00Z");
  TestClock c(start);
  EXPECT_EQ(c.now(), start);
  c.advance(std::chrono::minutes(5));
  EXPECT_EQ(format_rfc3339(c.now()), "2026-03-01T10:05:00Z");
}

}  // namespace
}  // namespace rilo
