/*
 * Exercises the process log on real files: a test opens it in a fresh temporary directory with a
 * captured console, writes records, and reads back the log and its ".1" predecessor. Small limits
 * passed to open_log bring rotations about within a few records. The console capture is not
 * rotated, so it serves as the measure of what was written.
 */
#include "apps/shop/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::shop {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::make_temp_dir("shop-log");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  log::Capture console_;
};

// A missing file gives no lines, the same as an empty one, so a loop over the result can pass
// without checking anything.
std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(platform::read_file(path).value_or(""));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The "n" attribute of a record written as info("r", {{"n", n}}), or -1.
int record_number(const std::string& line) {
  // The marker is 9 characters long, so in a line ending " msg=r n=42" the number is read from
  // "42".
  auto at = line.rfind(" msg=r n=");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 9));
}

// The limit itself is allowed: a file of 8,388,608 bytes stays in place, and one of 8,388,609 is
// moved when the log is opened.
TEST_F(LogTest, RotatesOnlyPastEightMebibytes) {
  struct Case {
    long long size;  // -1: no file yet
    bool rotated;
  };
  const std::vector<Case> cases = {
      {-1, false}, {0, false}, {kLogRotateBytes, false}, {kLogRotateBytes + 1, true},
      {9'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto data = dir_ / ("d" + std::to_string(c.size));
    auto path = data / "rilo-server.log";
    auto old = data / "rilo-server.log.1";
    fs::create_directories(data);
    // With a predecessor there from the start, a rotation must replace it and a plain append must
    // leave it untouched.
    ASSERT_TRUE(platform::write_file_atomic(old, "older\n", 0644));
    if (c.size >= 0) {
      ASSERT_TRUE(platform::write_file_atomic(path, "", 0644));
      fs::resize_file(path, static_cast<std::uintmax_t>(c.size));
    }
    {
      auto plog = open_log(data, console_.sink());
      ASSERT_TRUE(plog->has_file());
      plog->logger().info("hello", {{"n", 1}});
    }
    if (c.rotated) {
      EXPECT_EQ(platform::file_size(old), c.size);
      EXPECT_LT(platform::file_size(path), 200);
    } else {
      EXPECT_EQ(platform::read_file(old).value_or(""), "older\n");
      // The console gets the same record without the newline, so its length plus 1 is what the
      // file grew by; a missing file (-1) counts as 0.
      EXPECT_EQ(platform::file_size(path), std::max(c.size, 0LL) +
                                               static_cast<long long>(console_.lines().back().size() + 1));
    }
    auto text = platform::read_file(path).value_or("");
    EXPECT_NE(text.find("msg=hello n=1\n"), std::string::npos);
  }
}

TEST_F(LogTest, RotatesWhileWriting) {
  constexpr long long kLimit = 1000;
  auto path = dir_ / "rilo-server.log";
  auto old = dir_ / "rilo-server.log.1";
  // Mode 0600 differs from the log's 0644, so the last check shows that the file itself was
  // replaced.
  ASSERT_TRUE(platform::write_file_atomic(old, "older\n", 0600));
  {
    auto plog = open_log(dir_, console_.sink(), kLimit);
    for (int n = 0; n < 60; ++n) plog->logger().info("r", {{"n", n}});
  }
  // Several rotations: the latest predecessor replaced the older one, and
  // together the two files end with every record up to the last, in order.
  auto before = lines_of(old);
  auto now = lines_of(path);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(now.empty());
  EXPECT_GT(platform::file_size(old), kLimit);
  // The limit is tested before a write, so a file passes it by its last record at most: at 980
  // bytes a 50-byte record still goes in, giving 1,030, and the next one rotates.
  EXPECT_LE(platform::file_size(old), kLimit + static_cast<long long>(before.back().size() + 1));
  EXPECT_LE(platform::file_size(path), kLimit + static_cast<long long>(now.back().size() + 1));
  before.insert(before.end(), now.begin(), now.end());
  // With, say, 25 records left in the two files, the numbers must run from 35 to 59. A start above
  // 0 shows that earlier records went away with a replaced predecessor.
  int want = 60 - static_cast<int>(before.size());
  EXPECT_GT(want, 0);
  for (const auto& line : before) EXPECT_EQ(record_number(line), want++) << line;
  EXPECT_EQ(platform::file_mode(path).value_or(0) & 0777, 0644u);
  EXPECT_EQ(platform::file_mode(old).value_or(0) & 0777, 0644u);
}

TEST_F(LogTest, RotationUnderConcurrentWriters) {
  constexpr long long kLimit = 4096;
  constexpr int kThreads = 4, kEach = 300;
  {
    auto plog = open_log(dir_, console_.sink(), kLimit);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&plog, t] {
        // Thread t writes the numbers t * 300 to t * 300 + 299, so together they run from 0 to
        // 1199 without repeats.
        for (int i = 0; i < kEach; ++i) plog->logger().info("r", {{"n", t * kEach + i}});
      });
    for (auto& t : threads) t.join();
  }
  // Whole records only, none torn by a rotation, and both files within bounds.
  auto path = dir_ / "rilo-server.log";
  auto old = dir_ / "rilo-server.log.1";
  EXPECT_GT(platform::file_size(old), kLimit);
  EXPECT_LT(platform::file_size(old), kLimit + 200);
  EXPECT_LT(platform::file_size(path), kLimit + 200);
  for (const auto& file : {old, path}) {
    // Order and completeness are not checked here, as rotations discard older records; the console
    // count below accounts for all 1,200.
    for (const auto& line : lines_of(file)) {
      EXPECT_TRUE(line.starts_with("time=")) << line;
      int n = record_number(line);
      EXPECT_TRUE(n >= 0 && n < kThreads * kEach) << line;
    }
  }
  EXPECT_EQ(console_.lines().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogTest, WhenTheMoveFailsTheFileGrowsOn) {
  auto path = dir_ / "rilo-server.log";
  // A file cannot be renamed over a non-empty directory. rotate then reopens the same path for
  // appending and counts from 0 again, so it tries anew after more than another 500 bytes; all 40
  // records must survive those reopenings in order.
  fs::create_directories(dir_ / "rilo-server.log.1" / "x");  // a non-empty directory in the way
  {
    auto plog = open_log(dir_, console_.sink(), 500);
    for (int n = 0; n < 40; ++n) plog->logger().info("r", {{"n", n}});
  }
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 40u);
  for (int n = 0; n < 40; ++n) EXPECT_EQ(record_number(lines[static_cast<size_t>(n)]), n);
}

TEST_F(LogTest, CreatesTheDirectoryAndAppends) {
  auto data = dir_ / "a" / "b";
  for (int i = 0; i < 2; ++i) {
    auto plog = open_log(data, console_.sink());
    plog->logger().info("run", {{"i", i}});
  }
  EXPECT_EQ(platform::file_mode(data).value_or(0) & 0777, 0755u);
  auto text = platform::read_file(data / "rilo-server.log").value_or("");
  EXPECT_NE(text.find("i=0\n"), std::string::npos);
  EXPECT_NE(text.find("i=1\n"), std::string::npos);
  EXPECT_TRUE(console_.contains("msg=run i=1"));
}

TEST_F(LogTest, UnopenableFileWarnsAndLogsToConsole) {
  auto data = dir_ / "data";
  fs::create_directories(data / "rilo-server.log");  // a directory in its place
  auto plog = open_log(data, console_.sink());
  EXPECT_FALSE(plog->has_file());
  auto lines = console_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"could not open the log file; logging to the console "
                          "only\" err=\"open " +
                          (data / "rilo-server.log").string() + ": Is a directory\""),
            std::string::npos)
      << lines[0];
  plog->logger().info("still here");
  EXPECT_TRUE(console_.contains("still here"));
}

TEST_F(LogTest, AfterCloseRecordsReachTheConsoleOnly) {
  auto plog = open_log(dir_, console_.sink());
  plog->logger().info("before");
  plog->Close();
  plog->logger().info("after");
  // Close has already closed the file, so it can be read in full while the log object still lives.
  auto text = platform::read_file(dir_ / "rilo-server.log").value_or("");
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_TRUE(console_.contains("after"));
}

}  // namespace
}  // namespace rilo::shop
