/*
 * Checks the failure limiter, the growing delay and the duration text against a clock that the
 * tests move by hand, so waits of minutes or days pass at once. Limiter tests share a fixture that
 * gives each of them a new clock and limiter; the others build their own or call plain functions
 * with tables of cases.
 */
#include "core/authgate/authgate.h"

#include <gtest/gtest.h>

namespace rilo::authgate {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The clock is declared first because the limiter keeps a reference to it and members are built in
// order.
class LimiterTest : public ::testing::Test {
 protected:
  TestClock clock{*parse_rfc3339("2026-03-02T09:00:00Z")};
  Limiter limiter{clock};
};

TEST_F(LimiterTest, FifthFailureLocksForFiveMinutes) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(limiter.Failed("10.0.0.5")) << i;
    EXPECT_FALSE(limiter.LockedOut("10.0.0.5")) << i;
  }
  EXPECT_TRUE(limiter.Failed("10.0.0.5"));
  EXPECT_TRUE(limiter.LockedOut("10.0.0.5"));
  // Another host has no record, so one key's lockout does not reach it.
  EXPECT_FALSE(limiter.LockedOut("10.0.0.6"));

  // One second before the end the key is still locked; at exactly five minutes it is not.
  clock.advance(minutes(5) - seconds(1));
  EXPECT_TRUE(limiter.LockedOut("10.0.0.5"));
  clock.advance(seconds(1));
  EXPECT_FALSE(limiter.LockedOut("10.0.0.5"));

  // The lockout reset the count: four more failures do not lock again.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(limiter.Failed("10.0.0.5")) << i;
  EXPECT_TRUE(limiter.Failed("10.0.0.5"));
}

// Four failures a day apart still count together, so the fifth locks the key.
TEST_F(LimiterTest, FailuresAddUpWithoutTimeLimitUntilPassed) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.Failed("h"));
    clock.advance(std::chrono::hours(24));
    EXPECT_FALSE(limiter.LockedOut("h"));  // a count that never locked is kept
  }
  EXPECT_TRUE(limiter.Failed("h"));

  Limiter other(clock);
  // Four failures, a success, then four more: without the reset the fifth in total would have
  // locked the key.
  for (int i = 0; i < 4; ++i) other.Failed("h");
  other.Passed("h");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(other.Failed("h"));
  other.Passed("nobody");  // unknown keys are fine
}

// Zero and negative settings both fall back to the defaults, and the failure that locks is exactly
// number want_max.
TEST_F(LimiterTest, LimitsAndDefaults) {
  struct Case {
    int max;
    Duration lockout;
    int want_max;
    Duration want_lockout;
  } cases[] = {
      {0, Duration::zero(), 5, minutes(5)},
      {-3, -seconds(1), 5, minutes(5)},
      {2, seconds(30), 2, seconds(30)},
  };
  for (const auto& c : cases) {
    Limiter l(clock, c.max, c.lockout);
    EXPECT_EQ(l.max_failures(), c.want_max);
    EXPECT_EQ(l.lockout(), c.want_lockout);
    for (int i = 1; i < c.want_max; ++i) EXPECT_FALSE(l.Failed("k"));
    EXPECT_TRUE(l.Failed("k"));
  }
}

// Covers each unit and the carry between them: hours do not roll over into days, and a fraction
// stays on the seconds.
TEST(format_duration, GoForms) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {seconds(30), "30s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + milliseconds(250), "1m0.25s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(7), "7ns"},
      {-minutes(5), "-5m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.want;
}

// The values sit on both sides of each change: 5 is the last free failure, 10 the last delay under
// the cap, and 1000 shows that a huge count does not overflow.
TEST(SlowDownDelay, FreeThenDoublingUpToTheCap) {
  struct Case {
    int failures;
    Duration want;
  } cases[] = {{0, seconds(0)}, {5, seconds(0)},   {6, seconds(1)},   {7, seconds(2)},
               {8, seconds(4)}, {10, seconds(16)}, {11, seconds(30)}, {1000, seconds(30)}};
  for (const auto& c : cases) EXPECT_EQ(SlowDown::delay_after(c.failures), c.want) << c.failures;
}

// Failures from anywhere slow a code down, never lock it: the wait runs
// out by itself, a success clears it, a quiet code is forgotten, and a
// device the code signed in from is never slowed.
TEST(SlowDownTest, WaitsRunOutAndTrustedDevicesAreNotSlowed) {
  TestClock clock{*parse_rfc3339("2026-03-02T09:00:00Z")};
  SlowDown slow(clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(slow.Failed("MNGRKA"), Duration::zero());
  EXPECT_EQ(slow.Wait("MNGRKA"), Duration::zero());
  EXPECT_EQ(slow.Failed("MNGRKA"), seconds(1));
  EXPECT_EQ(slow.Failed("MNGRKA"), seconds(2));
  // The wait runs from the latest failure and is not a sum: 2 s, not 1 + 2.
  EXPECT_EQ(slow.Wait("MNGRKA"), seconds(2));
  EXPECT_EQ(slow.Wait("ATTNDA"), Duration::zero());
  clock.advance(seconds(2));
  EXPECT_EQ(slow.Wait("MNGRKA"), Duration::zero());

  EXPECT_FALSE(slow.Trusted("MNGRKA", "device-1"));
  slow.Passed("MNGRKA", "device-1");
  EXPECT_TRUE(slow.Trusted("MNGRKA", "device-1"));
  EXPECT_FALSE(slow.Trusted("ATTNDA", "device-1"));
  EXPECT_FALSE(slow.Trusted("MNGRKA", ""));
  EXPECT_EQ(slow.Failed("MNGRKA"), Duration::zero());  // the success cleared the count

  // Six failures are one past the free five, so a 1 s wait is running.
  for (int i = 0; i < 6; ++i) slow.Failed("ZZZZZZ");
  EXPECT_GT(slow.Wait("ZZZZZZ"), Duration::zero());
  // After exactly kForget the record is dropped, not merely past its wait, which the next failure
  // shows by costing nothing.
  clock.advance(SlowDown::kForget);
  EXPECT_EQ(slow.Wait("ZZZZZZ"), Duration::zero());
  EXPECT_EQ(slow.Failed("ZZZZZZ"), Duration::zero());  // counted from the start again

  // Devices beyond the bound push the oldest out.
  for (size_t i = 2; i <= SlowDown::kDevicesPerKey + 1; ++i) slow.Passed("MNGRKA", "device-" + std::to_string(i));
  // Devices 2 to 9 joined device-1, nine in all against a bound of eight, so only the first one
  // added is gone.
  EXPECT_FALSE(slow.Trusted("MNGRKA", "device-1"));
  EXPECT_TRUE(slow.Trusted("MNGRKA", "device-2"));
}

}  // namespace
}  // namespace rilo::authgate
