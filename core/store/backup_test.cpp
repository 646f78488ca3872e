/*
 * Runs the store's backup functions on real files in a temporary folder and judges them by the
 * names, sizes, mode bits and error texts they leave. The Backup fixture takes its database, clock
 * and folder from DBTest; a copy is then opened as a database of its own or handed to CheckCopy.
 * Failures are provoked for real, by a blocked name, a stop token, a file-size limit or
 * overwritten bytes. Pruning needs no database, so its cases run on one-byte files and compare the
 * names left behind.
 */
#include "core/store/backup.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/platform.h"

#include "core/store/products.h"
#include "core/store/testing.h"

namespace rilo::store {
namespace {

namespace fs = std::filesystem;
using testutil::DBTest;

products::Product article(std::string sku) {
  products::Product p;
  p.SKU = std::move(sku);
  p.Names = {{"ru", "Хлеб"}};
  p.Price = "250";
  p.VAT = "12";
  p.Unit = "piece";
  return p;
}

// Lists direct entries of every kind, folders included, without descending; a set, because
// directory order is unspecified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

class Backup : public DBTest {
 protected:
  // Pads the file so that a copy takes many steps.
  void pad(int mebibytes) {
    // A failed ASSERT here returns from pad() only, not from the test that called it. The table is
    // created outright, so a test can pad its database once.
    ASSERT_TRUE(db->script("CREATE TABLE padding(b BLOB)"));
    // One row per mebibyte, so pad(24) leaves exactly 24 rows, a count that the concurrent-write
    // test checks in its copy.
    for (int i = 0; i < mebibytes; ++i)
      ASSERT_TRUE(db->exec("INSERT INTO padding VALUES (randomblob(1048576))"));
  }
};

TEST_F(Backup, CopyOpensWithTheSameRowsEvenWithAQuoteInThePath) {
  ASSERT_TRUE(ReplaceAll(*db, {article("A1"), article("B2")}, std::nullopt));
  // The apostrophe would end a quoted SQL string early if the path were pasted into a statement.
  // The folder does not exist yet either, so the copy has to make it.
  const auto copy = dir.path / "it's backups" / "snapshot-x.db";
  auto r = BackupTo(*db, copy);
  ASSERT_TRUE(r) << r.error().message;
  // Only the copy itself is left: no temporary name, no journal.
  EXPECT_EQ(names_in(copy.parent_path()), std::set<std::string>{"snapshot-x.db"});
  // It holds what the database holds: the owner's alone.
  EXPECT_EQ(platform::file_mode(copy).value_or(0), 0600u);

  // The folder was listed above before this open, since opening a database may put side files next
  // to it.
  TestClock c2{clock.now()};
  auto opened = DB::Open(copy.string(), &c2);
  ASSERT_TRUE(opened) << opened.error().message;
  auto n = Count(**opened);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto ok = (*opened)->query_text("PRAGMA integrity_check");
  // Two layers: the query must have run, and it must have returned a value. SQLite answers the
  // single text "ok" for an intact file and describes the problems otherwise.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "ok");
}

TEST_F(Backup, AnExistingFileIsNeverOverwritten) {
  const auto copy = dir.path / "backups" / "same.db";
  ASSERT_TRUE(BackupTo(*db, copy));
  const auto size = fs::file_size(copy);
  auto again = BackupTo(*db, copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "store: " + copy.string() + " already exists");
  // The kind of error is checked apart from its text, so that a caller can tell a taken name from
  // a copy that failed.
  EXPECT_TRUE(again.error().is(kExists));
  EXPECT_EQ(fs::file_size(copy), size);
}

TEST_F(Backup, AFailedCopyLeavesNothingUnderItsName) {
  const auto backups = dir.path / "backups";
  fs::create_directories(backups);
  // A folder where the temporary copy would go: the copy cannot be written.
  fs::create_directories(backups / "blocked.db.part" / "inside");
  // The nested folder matters: a plain remove deletes a folder only when it is empty, so it could
  // not clear this name.
  auto r = BackupTo(*db, backups / "blocked.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("store: backing up to " + (backups / "blocked.db").string() + ": "))
      << r.error().message;
  // Something does exist here, but under the temporary name; kExists is kept for a taken final
  // name.
  EXPECT_FALSE(r.error().is(kExists));
  EXPECT_FALSE(fs::exists(backups / "blocked.db"));

  // A folder path that is a file.
  touch(dir.path / "plain");
  // The parent cannot become a folder, so the error names that parent and the preparing step, not
  // the copy.
  r = BackupTo(*db, dir.path / "plain" / "x.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("store: preparing " + (dir.path / "plain").string() + ": "))
      << r.error().message;

  // A stop before the copy is done abandons it.
  std::stop_source stop;
  // Requested before the call, so the outcome depends on no timing between threads.
  stop.request_stop();
  r = BackupTo(*db, backups / "stopped.db", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("the copy was stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(backups / "stopped.db"));
  EXPECT_FALSE(fs::exists(backups / "stopped.db.part"));
}

// A disk that refuses the copy's writes part way: the cause is named (it
// read "not an error"), and nothing is left under the copy's name. The
// file-size limit stands in for a full disk.
TEST_F(Backup, AFailingDiskIsNamedAsTheCause) {
  // At least 2 MiB of data against a limit of 256 KiB, so the write must fail well before the copy
  // is complete.
  pad(2);
  const auto copy = dir.path / "backups" / "full.db";
  ASSERT_TRUE(BackupTo(*db, dir.path / "backups" / "warm.db"));  // the folder exists before the limit
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that SQLite
  // can report, so this has to come before the limit is lowered.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // 256 << 10 is 262144 bytes. Only the soft limit goes down; the hard one stays, so the process
  // may raise it again afterwards.
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is examined only once the limit and the handler are restored: a failing ASSERT
  // returns at once and would leave the limit on every later test in this process.
  auto r = BackupTo(*db, copy);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("disk I/O error"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("not an error"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(Backup, CopiesOfOlderVersionsAreMadePrivate) {
  const auto backups = dir.path / "backups";
  ASSERT_TRUE(BackupTo(*db, backups / "rilo-2026-01-01-0300.db"));
  touch(backups / "notes.txt");
  // Modes are set explicitly, because a fresh copy is already 0600 and would leave nothing to
  // tighten.
  fs::permissions(backups, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(backups / "rilo-2026-01-01-0300.db", fs::perms(0644), fs::perm_options::replace);
  fs::permissions(backups / "notes.txt", fs::perms(0644), fs::perm_options::replace);
  // The folder goes from 0755 to 0700 as well, yet the count is 1: it counts copies, not the
  // folder.
  EXPECT_EQ(MakeCopiesPrivate(backups), 1);
  EXPECT_EQ(platform::file_mode(backups / "rilo-2026-01-01-0300.db").value_or(0), 0600u);
  EXPECT_EQ(platform::file_mode(backups).value_or(0), 0700u);
  EXPECT_EQ(platform::file_mode(backups / "notes.txt").value_or(0), 0644u) << "only copies";
  // A second pass finds nothing left to change, and a folder that does not exist counts as nothing
  // to do.
  EXPECT_EQ(MakeCopiesPrivate(backups), 0);
  EXPECT_EQ(MakeCopiesPrivate(dir.path / "none"), 0);
}

TEST_F(Backup, TheCheckFindsADamagedOrForeignFile) {
  pad(2);
  const auto good = dir.path / "good.db";
  ASSERT_TRUE(BackupTo(*db, good));
  // The undamaged copy must pass first, or the failures below would prove nothing.
  EXPECT_TRUE(CheckCopy(good));

  // The padding table's pages overwritten in the middle of the file.
  const auto damaged = dir.path / "damaged.db";
  fs::copy_file(good, damaged);
  {
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // file. The inner scope closes the stream, so the bytes are written out before the check reads
    // them.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(damaged));
    // Starts at byte 4096, past the SQLite file header, so the file still presents itself as a
    // database. Then 64 bytes are spoiled every 28672: at 4096, 32768, 61440 and so on.
    for (std::streamoff at = 4096; at < size; at += 4096 * 7) {
      f.seekp(at);
      f << std::string(64, '\xff');
    }
  }
  auto r = CheckCopy(damaged);
  EXPECT_FALSE(r) << "a damaged file passed";

  const auto foreign = dir.path / "foreign.db";
  std::ofstream(foreign) << std::string(8192, 'z');
  EXPECT_FALSE(CheckCopy(foreign));
  // SQLite's default open creates a file that is missing, and an empty database would look intact;
  // the check must fail instead.
  EXPECT_FALSE(CheckCopy(dir.path / "missing.db"));
}

// Statements of other threads run between the copy's steps instead of
// waiting for the whole copy, and the copy still comes out whole: every row
// written before it began is in it, and none that was never written.
TEST_F(Backup, WritesGoOnWhileACopyIsMadeAndTheCopyIsWhole) {
  pad(24);
  ASSERT_TRUE(db->script("CREATE TABLE ticks(n INTEGER PRIMARY KEY)"));
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; !done; ++n) {
      ASSERT_TRUE(db->exec("INSERT INTO ticks(n) VALUES (?)", {n}));
      // Set after the insert has returned, so a reader of this counter knows that rows 1 to n are
      // already stored.
      written = n;
    }
  });
  while (written < 5) std::this_thread::yield();
  const int before = written;
  const auto copy = dir.path / "backups" / "busy.db";
  auto r = BackupTo(*db, copy);
  const int after = written;
  // The writer is stopped and joined before any ASSERT: returning early with a joinable
  // std::thread would terminate the process.
  done = true;
  writer.join();
  ASSERT_TRUE(r) << r.error().message;
  // At least three inserts must have finished while BackupTo ran.
  EXPECT_GT(after - before, 2) << "the writer waited for the whole copy";

  auto opened = DB::Open(copy.string(), &clock);
  ASSERT_TRUE(opened) << opened.error().message;
  auto rows = (*opened)->query_int("SELECT count(*) FROM ticks");
  auto top = (*opened)->query_int("SELECT max(n) FROM ticks");
  ASSERT_TRUE(rows && *rows && top && *top);
  // The writer numbers its rows 1, 2, 3 without gaps, so count equals maximum only if none is
  // missing: rows 1, 2, 4 would give 3 against 4.
  EXPECT_EQ(**rows, **top) << "rows missing in the middle";
  EXPECT_GE(**rows, before);
  EXPECT_LE(**rows, after);
  EXPECT_EQ(*(*opened)->query_int("SELECT count(*) FROM padding"), 24);
}

TEST(Prune, RemovesOnlyTheOldestOfItsKind) {
  testutil::TempDir dir;
  const std::vector<std::string> daily = {
      "rilo-2026-03-01-0300.db", "rilo-2026-03-02-0300.db", "rilo-2026-03-03-0300.db",
      "rilo-2026-03-04-0300.db", "rilo-2026-03-05-0300.db", "rilo-2026-03-06-0300.db",
      "rilo-2026-03-07-0300.db", "rilo-2026-03-08-0300.db"};
  const std::vector<std::string> snapshots = {"snapshot-2026-02-01-1200-before-wipe.db",
                                              "snapshot-2026-03-04-0915-before-wipe.db",
                                              "snapshot-2026-03-04-0916-before-wipe.db"};
  // Near misses that must survive each case. The .part name carries the newest date, yet takes
  // none of the places to keep.
  const std::vector<std::string> others = {"notes.txt", "rilo-2026-03-09-0300.db.part", "rilo-old.txt"};

  struct Case {
    const char* name;
    bool snapshots;
    int keep;
    int removed;
    std::vector<std::string> gone;
  };
  // With eight daily copies, keeping seven removes 8 - 7 = 1 and keeping three removes 8 - 3 = 5,
  // the oldest dates first. Zero and negative values fall back to seven instead of emptying the
  // folder.
  const std::vector<Case> cases = {
      {"eight daily, keep seven", false, 7, 1, {daily[0]}},
      {"keep 0 counts as seven", false, 0, 1, {daily[0]}},
      {"keep -5 counts as seven", false, -5, 1, {daily[0]}},
      {"keep three", false, 3, 5, {daily[0], daily[1], daily[2], daily[3], daily[4]}},
      {"keep more than there are", false, 20, 0, {}},
      {"snapshots, keep two", true, 2, 1, {snapshots[0]}},
      {"snapshots, keep twenty", true, 20, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir.path / "backups";
    fs::remove_all(d);
    fs::create_directories(d / "rilo-2026-01-01-0300.db");  // a folder is never a backup
    // The folder's date is older than every daily copy's, so it would be the first to go if
    // folders were counted.
    std::set<std::string> all = {"rilo-2026-01-01-0300.db"};
    for (const auto* list : {&daily, &snapshots, &others})
      for (const auto& n : *list) {
        touch(d / n);
        all.insert(n);
      }
    const Pruned p = c.snapshots ? PruneSnapshots(d, c.keep) : PruneBackups(d, c.keep);
    EXPECT_FALSE(p.failed);
    EXPECT_EQ(p.removed, c.removed);
    for (const auto& n : c.gone) all.erase(n);
    // Comparing the whole set also shows that pruning one kind left the other kind and the
    // unrelated files alone.
    EXPECT_EQ(names_in(d), all);
  }

  // A folder that was never made is an empty result, while a path that cannot be listed as a
  // folder, below, is a failure.
  const Pruned missing = PruneBackups(dir.path / "nowhere", 7);
  EXPECT_FALSE(missing.failed);
  EXPECT_EQ(missing.removed, 0);

  touch(dir.path / "file");
  const Pruned unreadable = PruneBackups(dir.path / "file", 7);
  ASSERT_TRUE(unreadable.failed);
  EXPECT_TRUE(unreadable.failed->message.starts_with("store: reading " + (dir.path / "file").string() + ": "))
      << unreadable.failed->message;
}

}  // namespace
}  // namespace rilo::store
