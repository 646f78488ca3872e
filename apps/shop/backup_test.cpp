#include "apps/shop/backup.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace rilo::shop {
namespace {

TEST(Snapshot, NamedByLocalMinuteAndReasonAndRefusedTwiceInAMinute) {
  ::setenv("TZ", "Asia/Almaty", 1);
  ::tzset();
  char tmpl[] = "/tmp/rilo-backup-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  TestClock clock(*parse_rfc3339("2026-03-05T21:07:30Z"));
  EXPECT_EQ(snapshot_name(clock.now(), "before-wipe"), "snapshot-2026-03-06-0207-before-wipe.db");

  auto db = store::DB::Open((dir / "store.db").string(), &clock);
  ASSERT_TRUE(db);
  log::Logger logger(clock);
  log::Capture logs;
  logger.add_sink(logs.sink());
  auto first = take_snapshot(**db, dir / "backups", clock, logger, "before-wipe");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::filesystem::exists(*first));
  EXPECT_TRUE(logs.contains("a copy of the database was taken before an irreversible change"));

  clock.advance(std::chrono::seconds(20));  // same minute
  auto second = take_snapshot(**db, dir / "backups", clock, logger, "before-wipe");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("already exists"), std::string::npos);
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rilo::shop
