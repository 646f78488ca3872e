/*
 * Checks the session store against a clock moved by hand, so the lifetime and idle limits are
 * crossed by exact amounts without waiting. Sessions are started directly, then looked up by id or
 * through a fake request's cookie.
 */
#include "core/staffsession/staffsession.h"

#include <gtest/gtest.h>

namespace rilo::staffsession {
namespace {

using namespace std::chrono_literals;

// Returns its value whatever cookie name is asked for, so a test sets what the request carries,
// not under which name.
struct FakeRequest {
  std::optional<std::string> value;
  std::optional<std::string> cookie(std::string_view) const { return value; }
};

TEST(Sessions, LifetimeCountsFromSignInNotFromUse) {
  TestClock clock(*parse_rfc3339("2026-03-01T08:00:00Z"));
  Store<std::string> store(clock, {.lifetime = 8h, .cookie = "rilo_shop"});
  auto id = store.Start("alice");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  clock.advance(7h + 59min);
  EXPECT_EQ(store.Lookup(*id).value_or(""), "alice");
  // 7:59 plus 0:02 makes 8:01 since sign-in, past the 8 hours although the lookup just before
  // refreshed the last-seen time.
  clock.advance(2min);
  EXPECT_FALSE(store.Lookup(*id));
  EXPECT_FALSE(store.Lookup(*id));  // removed, not just hidden
}

TEST(Sessions, IdleLimitAndDefaults) {
  TestClock clock(*parse_rfc3339("2026-03-01T08:00:00Z"));
  Store<int> store(clock, {.idle = 10min});
  EXPECT_EQ(store.cookie_name(), "rilo_session");
  EXPECT_EQ(store.lifetime(), Duration(8h));
  auto id = *store.Start(7);
  clock.advance(9min);
  EXPECT_TRUE(store.Lookup(id));
  clock.advance(9min);
  EXPECT_TRUE(store.Lookup(id));  // last use refreshed the idle timer
  clock.advance(11min);
  EXPECT_FALSE(store.Lookup(id));
}

TEST(Sessions, FromCookieAndEnd) {
  TestClock clock(*parse_rfc3339("2026-03-01T08:00:00Z"));
  Store<int> store(clock, {.cookie = "rilo_shop"});
  auto id = *store.Start(1);
  EXPECT_TRUE(store.From(FakeRequest{id}));
  EXPECT_FALSE(store.From(FakeRequest{std::nullopt}));
  EXPECT_FALSE(store.Lookup(""));
  store.EndRequest(FakeRequest{id});
  EXPECT_FALSE(store.Lookup(id));
}

}  // namespace
}  // namespace rilo::staffsession
