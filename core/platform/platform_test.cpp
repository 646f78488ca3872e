/*
 * Runs the platform functions against the real system and checks the results through other
 * platform functions or direct POSIX calls. Tests that write files work inside their own TempDir,
 * so they share no files. The limit test changes the soft descriptor limit of the whole test
 * process and expects the tested call to bring it up to the hard one. ASSERT guards results that
 * are then dereferenced; EXPECT lets a test go on and show further differences.
 */
#include "core/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/testing.h"

namespace rilo::platform {
namespace {

using platform::testing::TempDir;

TEST(Platform, AtomicWriteCreatesWithModeAndKeepsModeOnReplace) {
  TempDir dir;
  auto file = dir.path / "a" / "b" / "f.json";
  ASSERT_TRUE(make_dirs(file.parent_path()));
  ASSERT_TRUE(write_file_atomic(file, "one", 0600));
  // 0600 is asked for in both writes, so the 0640 found at the end can only come from the file
  // being replaced.
  EXPECT_EQ(*file_mode(file), 0600u);
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(file, "two", 0600));
  EXPECT_EQ(*read_file(file), "two");
  EXPECT_EQ(*file_mode(file), 0640u);
  // One entry in the folder means no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

// A file for secrets is the owner's alone, whether it is new or was left
// readable by others; its content stays.
TEST(Platform, MakePrivateNarrowsAndCreates) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "old", "kept", 0644));
  ::chmod((dir.path / "old").c_str(), 0666);
  for (const auto* name : {"old", "new"}) {
    ASSERT_TRUE(make_private(dir.path / name)) << name;
    EXPECT_EQ(*file_mode(dir.path / name), 0600u) << name;
  }
  EXPECT_EQ(*read_file(dir.path / "old"), "kept");
  EXPECT_EQ(*read_file(dir.path / "new"), "");
  // Only the file itself is made, not its folders, so a missing parent is an error.
  EXPECT_FALSE(make_private(dir.path / "missing" / "f"));
}

TEST(Platform, MakeDirsRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "f", "x"));
  // The file blocks once as the last name and once as a parent of it.
  for (const auto& p : {dir.path / "f", dir.path / "f" / "below"}) {
    auto r = make_dirs(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().message.starts_with("mkdir ")) << r.error().message;
  }
  EXPECT_TRUE(make_dirs(dir.path / "d" / "e"));
  EXPECT_TRUE(make_dirs(dir.path / "d" / "e"));  // already there
}

TEST(Platform, MissingFileHasNotFoundKind) {
  auto r = read_file("/nonexistent/rilo/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotFound));
  EXPECT_EQ(file_size("/nonexistent/rilo/x"), -1);
}

TEST(Platform, ExecutablePathIsAbsolute) {
  auto p = executable_path();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_absolute());
}

// The machine always has its loopback interface, up, with 127.0.0.1.
TEST(Platform, InterfaceAddressesIncludeTheLoopback) {
  auto list = interface_addresses();
  ASSERT_TRUE(list) << list.error().message;
  bool loopback = false;
  for (const auto& a : *list) {
    EXPECT_FALSE(a.interface.empty());
    EXPECT_FALSE(a.ip.empty());
    if (a.ip == "127.0.0.1") loopback = a.up && a.loopback;
  }
  EXPECT_TRUE(loopback);
}

// Numeric hosts and an empty name: answered without asking any name server.
TEST(Platform, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit may not exceed the hard one, so a hard limit below 256 is used as it is.
  rlimit lowered{std::min<rlim_t>(before.rlim_max, 256), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto now = raise_open_file_limit();
  ASSERT_TRUE(now) << now.error().message;
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
}

TEST(Platform, HostNameIsTheSystemsName) {
  // The last byte is never offered to gethostname, so the name ends in a zero even when cut short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(host_name(), name);
  EXPECT_FALSE(host_name().empty());
}

TEST(Platform, ResolveGivesNumericAddressesOnce) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  // Whole lists are compared, so an address given twice fails, and the IPv4-mapped form must not
  // be shortened to 127.0.0.1.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", {"127.0.0.1"}}, {"::1", {"::1"}}, {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}}}) {
    auto got = resolve(c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.host;
  }
  auto none = resolve("");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().message.empty());
}

}  // namespace
}  // namespace rilo::platform
