/*
 * Drives the Latest cache with a small source whose version and failure flag can be switched by
 * hand. The fixture's get() passes the cache two callbacks, one that reads the current version as
 * the key and one that builds a value from it. The tests judge the cache by pointer identity, the
 * text of the value and the number of builds.
 */
#include "core/cache/cache.h"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rilo::cache {
namespace {

struct Source {
  std::mutex mu;
  std::string version = "v1";
  bool broken = false;

  Result<std::string> key() {
    std::lock_guard lock(mu);
    return version;
  }
  Result<std::string> build(const std::string& v) {
    // Long enough for every caller of a crowd to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The lock is taken after the sleep, so a slow build does not block key() for callers that
    // arrive meanwhile.
    std::lock_guard lock(mu);
    if (broken) return fail("broken");
    return "built " + v;
  }
  void set(std::string v, bool b = false) {
    std::lock_guard lock(mu);
    version = std::move(v);
    broken = b;
  }
};

class LatestTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<const std::string>> get() {
    return latest.Get([this] { return src.key(); },
                      [this](const std::string& v) { return src.build(v); });
  }
  Source src;
  Latest<std::string, std::string> latest;
};

TEST_F(LatestTest, ACrowdSharesOneBuild) {
  constexpr int kCrowd = 8;
  std::barrier start(kCrowd);
  std::vector<std::shared_ptr<const std::string>> got(kCrowd);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCrowd; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = *get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(latest.builds(), 1);
  // This compares shared pointers, not text, so equal strings built separately would fail.
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
  EXPECT_EQ(*got[0], "built v1");
  EXPECT_EQ(*get(), got[0]);
  EXPECT_EQ(latest.builds(), 1);
}

TEST_F(LatestTest, ANewKeyBuildsAgainAndLetsTheOldValueGo) {
  auto first = *get();
  std::weak_ptr<const std::string> old = first;
  src.set("v2");
  auto second = *get();
  EXPECT_EQ(*second, "built v2");
  EXPECT_EQ(*first, "built v1");  // its holder still has it
  // After this the test holds no reference to the v1 string, so the next check fails if the cache
  // still keeps one.
  first.reset();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(latest.builds(), 2);

  latest.Drop();
  EXPECT_EQ(**get(), "built v2");
  EXPECT_EQ(latest.builds(), 3);
}

TEST_F(LatestTest, FailuresAreNotKept) {
  auto kept = *get();
  src.set("v2", true);
  auto failed = get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "broken");
  src.set("v2", false);
  EXPECT_EQ(**get(), "built v2");
  // The two are v1 and the later v2; the failed attempt is not counted.
  EXPECT_EQ(latest.builds(), 2);

  auto no_key = latest.Get([]() -> Result<std::string> { return fail("no key"); },
                           [](const std::string&) -> Result<std::string> { return "x"; });
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "no key");
}

}  // namespace
}  // namespace rilo::cache
