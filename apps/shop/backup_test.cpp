/*
 * Runs Backups on a real database file in a temporary folder, with a test clock set to chosen
 * moments so that no test waits for a real hour. The zone is UTC+5, which puts late UTC evenings
 * on the next local day and shows that names follow local time. Most tests call the methods
 * directly and compare the folder's listing and the captured log lines before and after. The last
 * two run the loop on a second thread and poll for the file, since its appearance is the sign that
 * a copy was finished.
 */
#include "apps/shop/backup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/backup.h"

namespace rilo::shop {
namespace {

namespace fs = std::filesystem;

// File names without their folder. Being a set, two listings compare equal whatever order the
// directory is read in.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A database on a test clock in the shop's zone, and its backups folder.
class DailyBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Almaty", 1);  // UTC+5
    ::tzset();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rilo-backup-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto opened = store::DB::Open((dir / "store.db").string(), &clock);
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    logger.add_sink(logs.sink());
  }
  void TearDown() override {
    // The database object goes before its folder, so it is not left working on deleted files.
    db.reset();
    fs::remove_all(dir);
  }

  // The result keeps references to the fixture's database, clock and logger, so it must not
  // outlive the test body.
  Backups backups(int keep = 7) {
    return Backups(*db, BackupSettings{.dir = dir / "backups", .hour = 3, .keep = keep}, clock, logger);
  }

  fs::path dir;
  // Declared before db and logger, which are both given this clock: members are destroyed in
  // reverse order, so it outlives them.
  TestClock clock{*parse_rfc3339("2026-03-04T20:00:00Z")};  // 01:00 on 5 March
  std::unique_ptr<store::DB> db;
  log::Logger logger{clock};
  log::Capture logs;
};

TEST(BackupNames, DayAndBackupHourOrMinuteAndReasonInLocalTime) {
  ::setenv("TZ", "Asia/Almaty", 1);
  ::tzset();
  struct Case {
    const char* at;
    int hour;
    const char* daily;
    const char* snapshot;
  };
  // The last two moments are one second apart: 18:59:59Z is still 23:59 on 31 December, 19:00:00Z
  // is midnight in the new year. The second case drops its 30 seconds from the name.
  const Case cases[] = {
      {"2026-03-04T20:00:00Z", 3, "rilo-2026-03-05-0300.db", "snapshot-2026-03-05-0100-before-wipe.db"},
      {"2026-03-05T21:07:30Z", 3, "rilo-2026-03-06-0300.db", "snapshot-2026-03-06-0207-before-wipe.db"},
      {"2026-12-31T18:59:59Z", 0, "rilo-2026-12-31-0000.db", "snapshot-2026-12-31-2359-before-wipe.db"},
      {"2026-12-31T19:00:00Z", 23, "rilo-2027-01-01-2300.db", "snapshot-2027-01-01-0000-before-wipe.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const Time t = *parse_rfc3339(c.at);
    EXPECT_EQ(daily_backup_name(t, c.hour), c.daily);
    EXPECT_EQ(snapshot_name(t, "before-wipe"), c.snapshot);
  }
}

TEST_F(DailyBackups, TheDaysCopyIsTakenOnceAndTheOldestDailyOnesArePruned) {
  const fs::path b = dir / "backups";
  fs::create_directories(b);
  // Seven daily copies, 20 to 26 February, which is exactly the limit. Today's makes eight, so one
  // has to go, the 20th.
  for (int day = 20; day <= 26; ++day) touch(b / ("rilo-2026-02-" + std::to_string(day) + "-0300.db"));
  touch(b / "snapshot-2026-01-01-1000-before-wipe.db");

  auto keeper = backups();
  // At 01:00 with backup hour 3: the copy named for 03:00 of the same day.
  EXPECT_TRUE(keeper.take_daily_if_missing(clock.now()));
  const fs::path today = b / "rilo-2026-03-05-0300.db";
  EXPECT_TRUE(fs::is_regular_file(today));
  EXPECT_TRUE(store::CheckCopy(today));
  auto names = names_in(b);
  EXPECT_FALSE(names.contains("rilo-2026-02-20-0300.db"));
  EXPECT_TRUE(names.contains("rilo-2026-02-21-0300.db"));
  EXPECT_TRUE(names.contains("snapshot-2026-01-01-1000-before-wipe.db"));
  // Six copies from February, today's, and the snapshot, which does not count towards the daily
  // limit.
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(logs.contains("msg=\"backup taken\" file=" + today.string() + " kept=7 removed=1")) << logs.lines().back();

  // Every later tick that day finds it, quietly.
  const auto lines = logs.lines().size();
  // From 01:00 to 03:00 on the same local day, so the name looked for stays the same.
  clock.advance(std::chrono::hours(2));
  EXPECT_FALSE(keeper.take_daily_if_missing(clock.now()));
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(names_in(b), names);
}

TEST_F(DailyBackups, AFailedCopyIsAnErrorAndPrunesNothing) {
  const fs::path b = dir / "backups";
  fs::create_directories(b);
  for (int day = 20; day <= 26; ++day) touch(b / ("rilo-2026-02-" + std::to_string(day) + "-0300.db"));
  // The copy cannot be written where it goes.
  fs::create_directories(b / "rilo-2026-03-05-0300.db.part" / "x");
  const auto before = names_in(b);

  // With a limit of 3 and seven old copies, a prune after the failed copy would remove some and
  // the listing would change.
  auto keeper = backups(3);
  EXPECT_FALSE(keeper.take_daily_if_missing(clock.now()));
  EXPECT_EQ(names_in(b), before);
  ASSERT_FALSE(logs.lines().empty());
  const std::string line = logs.lines().back();
  EXPECT_NE(line.find("level=ERROR msg=\"backup not taken\" file=rilo-2026-03-05-0300.db err="), std::string::npos)
      << line;

  // The next try succeeds once the way is clear.
  fs::remove_all(b / "rilo-2026-03-05-0300.db.part");
  EXPECT_TRUE(keeper.take_daily_if_missing(clock.now()));
  // Seven old copies and the new one make eight; pruning to 3 leaves today's and the two newest
  // from February.
  EXPECT_EQ(names_in(b).size(), 3u);

  // A backups folder that is a file.
  fs::remove_all(b);
  // No file can be created below a regular file, and this must not be taken for the quiet "already
  // there" case.
  touch(b);
  EXPECT_FALSE(keeper.take_daily_if_missing(clock.now()));
  EXPECT_NE(logs.lines().back().find("level=ERROR msg=\"backup not taken\""), std::string::npos);
}

TEST_F(DailyBackups, SnapshotsAreRefusedTwiceInAMinuteAndKeptToTwenty) {
  const fs::path b = dir / "backups";
  fs::create_directories(b);
  // Days 10 to 30 are 21 snapshots. The new one makes 22 against the limit of 20, so the two
  // oldest, the 10th and 11th, go.
  for (int i = 10; i < 31; ++i) touch(b / ("snapshot-2026-01-" + std::to_string(i) + "-1200-before-wipe.db"));
  touch(b / "rilo-2026-01-01-0300.db");

  auto keeper = backups();
  auto first = keeper.snapshot("before-wipe");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (b / "snapshot-2026-03-05-0100-before-wipe.db").string());
  EXPECT_TRUE(store::CheckCopy(*first));
  EXPECT_TRUE(logs.contains("a copy of the database was taken before an irreversible change"));
  const auto names = names_in(b);
  EXPECT_EQ(names.size(), 21u);  // twenty snapshots and the daily copy
  EXPECT_TRUE(names.contains("rilo-2026-01-01-0300.db"));
  EXPECT_FALSE(names.contains("snapshot-2026-01-10-1200-before-wipe.db"));
  EXPECT_FALSE(names.contains("snapshot-2026-01-11-1200-before-wipe.db"));
  EXPECT_TRUE(names.contains("snapshot-2026-01-12-1200-before-wipe.db"));

  // The name carries minutes but no seconds, so 01:00:20 asks for the same file as 01:00:00.
  clock.advance(std::chrono::seconds(20));  // same minute
  auto second = keeper.snapshot("before-wipe");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("already exists"), std::string::npos);
  // Staff read it: no server path, which the log keeps.
  EXPECT_EQ(second.error().message, "store: snapshot-2026-03-05-0100-before-wipe.db already exists");
  EXPECT_TRUE(logs.contains(b.string()));
  // The refused snapshot returned before pruning and left the first copy in place.
  EXPECT_EQ(names_in(b), names);
}

TEST_F(DailyBackups, LeftoversGoAndTheLoopTakesTheCopyAtStartAndAgainInTheHourWhenItIsGone) {
  clock.set(*parse_rfc3339("2026-03-04T22:10:00Z"));  // 03:10, in the backup hour
  const fs::path today = dir / "backups" / "rilo-2026-03-05-0300.db";
  fs::create_directories(dir / "backups");
  // An unfinished copy and the journal beside it; both have to go for the folder to be empty.
  touch(dir / "backups" / "snapshot-2026-03-01-1000-before-wipe.db.part");
  touch(dir / "backups" / "snapshot-2026-03-01-1000-before-wipe.db.part-journal");
  auto keeper = backups();
  keeper.clear_leftovers();
  EXPECT_TRUE(fs::is_empty(dir / "backups"));
  EXPECT_TRUE(logs.contains("msg=\"removed unfinished copies\""));
  // Looks every 10 ms, up to 3000 times, about 30 seconds. It returns as soon as the file appears,
  // so the long limit costs time only when the copy never comes.
  auto wait_for_copy = [&] {
    for (int i = 0; i < 3000 && !fs::exists(today); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(today);
  };
  // Declared after keeper, which it uses by reference. If an assertion below leaves the test
  // early, the jthread's destructor stops and joins the loop before keeper is destroyed.
  std::jthread loop([&](std::stop_token stop) { keeper.run(stop, std::chrono::milliseconds(5)); });
  ASSERT_TRUE(wait_for_copy());
  // The clock stands at 03:10, so the next 5 ms tick is within the backup hour, finds the name
  // free and takes the copy again.
  fs::remove(today);
  ASSERT_TRUE(wait_for_copy());
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(store::CheckCopy(today));
}

// Started at 14:00 on a day whose copy exists: nothing until the backup
// hour of the next day, which gets its own copy.
TEST_F(DailyBackups, OutsideTheHourTheLoopWaitsForTheNextDay) {
  clock.set(*parse_rfc3339("2026-03-05T09:00:00Z"));  // 14:00 on 5 March
  const fs::path today = dir / "backups" / "rilo-2026-03-05-0300.db";
  const fs::path tomorrow = dir / "backups" / "rilo-2026-03-06-0300.db";
  auto keeper = backups();
  ASSERT_TRUE(keeper.take_daily_if_missing(clock.now()));
  // Counted after the first copy, so that its own log line is not part of the later comparison.
  const auto lines = logs.lines().size();
  fs::remove(today);  // were the loop to copy outside its hour, this would come back

  std::jthread loop([&](std::stop_token stop) { keeper.run(stop, std::chrono::milliseconds(2)); });
  // The start's own check is the one copy outside the hour: let it happen,
  // then give the loop many ticks at 14:00.
  for (int i = 0; i < 3000 && !fs::exists(today); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(today));
  fs::remove(today);
  // At a 2 ms tick this leaves room for up to a hundred checks, all at 14:00.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(today));
  EXPECT_EQ(logs.lines().size(), lines + 1);  // the start's "backup taken" only

  // Moves the clock while the loop runs; its next tick reads hour 3 and takes the name from the
  // new local day.
  clock.set(*parse_rfc3339("2026-03-05T22:05:00Z"));  // 03:05 on 6 March
  for (int i = 0; i < 3000 && !fs::exists(tomorrow); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(fs::exists(tomorrow));
  // The loop copies only for the current day and does not go back for the one removed.
  EXPECT_FALSE(fs::exists(today));
}

}  // namespace
}  // namespace rilo::shop
