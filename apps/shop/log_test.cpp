#include "apps/shop/log.h"

#include <gtest/gtest.h>

#include "core/platform/platform.h"

namespace rilo::shop {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shop-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  log::Capture console_;
};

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
    ASSERT_TRUE(platform::write_file_atomic(old, "older\n", 0644));
    if (c.size >= 0) {
      ASSERT_TRUE(platform::write_file_atomic(path, "", 0644));
      fs::resize_file(path, static_cast<std::uintmax_t>(c.size));
    }
    {
      auto plog = OpenLog(data, console_.sink());
      ASSERT_TRUE(plog->has_file());
      plog->logger().info("hello", {{"n", 1}});
    }
    if (c.rotated) {
      EXPECT_EQ(platform::file_size(old), c.size);
      EXPECT_LT(platform::file_size(path), 200);
    } else {
      EXPECT_EQ(platform::read_file(old).value_or(""), "older\n");
      EXPECT_EQ(platform::file_size(path), std::max(c.size, 0LL) +
                                               static_cast<long long>(console_.lines().back().size() + 1));
    }
    auto text = platform::read_file(path).value_or("");
    EXPECT_NE(text.find("msg=hello n=1\n"), std::string::npos);
  }
}

TEST_F(LogTest, CreatesTheDirectoryAndAppends) {
  auto data = dir_ / "a" / "b";
  for (int i = 0; i < 2; ++i) {
    auto plog = OpenLog(data, console_.sink());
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
  auto plog = OpenLog(data, console_.sink());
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
  auto plog = OpenLog(dir_, console_.sink());
  plog->logger().info("before");
  plog->Close();
  plog->logger().info("after");
  auto text = platform::read_file(dir_ / "rilo-server.log").value_or("");
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_TRUE(console_.contains("after"));
}

}  // namespace
}  // namespace rilo::shop
