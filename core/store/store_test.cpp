/*
 * Runs the SQLite store against real files in a temporary directory: opening and upgrading,
 * connection settings, file modes, binding, errors, transactions, concurrency and the write-ahead
 * log. A fixture test opens the database through the fixture's helper, changes it, then reads the
 * result back through the same DB object. Plain DB reads see the committed state, while code
 * inside a transaction must go through its Tx, and several tests depend on that split. Tests that
 * reopen a file close the first DB by ending its scope. The concurrent tests collect results in
 * one slot per thread and compare them after joining.
 */
#include "core/store/store.h"
#include "core/store/testing.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "core/platform/platform.h"
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace rilo::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::raw_sql;
using testutil::TempDir;

// The member order matters: file is built from dir, so dir must be declared first. Members outlive
// the DB a test keeps in a local variable, so the clock pointer given to DB::Open stays valid
// while that DB exists.
class StoreTest : public ::testing::Test {
 protected:
  // Records a test failure with the store's message and returns nullptr when opening fails. EXPECT
  // does not end the calling test, so callers follow with ASSERT_TRUE(db) before they use the
  // pointer.
  std::unique_ptr<DB> open(const fs::path& p) {
    auto db = DB::Open(p.string(), &clock);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir;
  // The "data" directory does not exist yet, so opening this path also covers creating the parent
  // directory.
  fs::path file = dir.path / "data" / "store.db";
  // A fixed time with half a second, so that a stamp written through the store can be compared as
  // exact text, fraction included.
  TestClock clock{*parse_rfc3339("2026-03-01T10:20:30.5Z")};
};

// Drops the row count and id and keeps the error, so that a statement's result can be returned
// from a body that yields Result<void>.
Result<void> done(const Result<Changed>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Leaves out SQLite's own tables, such as sqlite_sequence, which the engine may add by itself and
// which would upset an exact comparison.
std::set<std::string> tables(DB& db) {
  std::set<std::string> out;
  auto r = db.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
      [&](const Row& row) { out.insert(row.text(0)); });
  EXPECT_TRUE(r) << r.error().message;
  return out;
}

std::vector<std::string> columns(DB& db, std::string_view table) {
  std::vector<std::string> out;
  auto r = db.query("SELECT name FROM pragma_table_info(?)", {table},
                    [&](const Row& row) { out.push_back(row.text(0)); });
  EXPECT_TRUE(r) << r.error().message;
  return out;
}

// Everything the schema consists of: every object's SQL and every table's
// columns with their declarations.
std::map<std::string, std::string> schema_of(DB& db) {
  std::map<std::string, std::string> out;
  auto r = db.query("SELECT type, name, sql FROM sqlite_master", {}, [&](const Row& row) {
    // Keys look like "table lanes" or "index shift_sums_latest", so a table and an index never
    // share an entry. Automatic indexes have a NULL sql, which text() reads as "".
    out[row.text(0) + " " + row.text(1)] = row.text(2);
  });
  EXPECT_TRUE(r);
  // The CREATE text alone could hide a difference in how a column ended up, so the columns go in
  // as well, under keys like "column lanes.health".
  for (const auto& t : tables(db)) {
    auto c = db.query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)", {t},
                      [&](const Row& row) {
                        out["column " + t + "." + row.text(0)] =
                            row.text(1) + " " + row.text(2) + " " + row.text(3);
                      });
    EXPECT_TRUE(c);
  }
  return out;
}

// In a URI "#" starts the fragment, "?" the query and "%" an escape. The third case shows all
// three: "%41" has to become "%2541", because left as it is SQLite would decode it to "A" and open
// another file. Backslashes turn into slashes, and a relative path stays relative.
TEST(ConnectionUri, EscapesThePathAndAddsThePragmas) {
  const std::string pragmas =
      "?_pragma=journal_mode(WAL)&_pragma=synchronous(FULL)"
      "&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/srv/rilo/store.db", "file:/srv/rilo/store.db"},
      {"C:\\Rilo\\data\\store.db", "file:C:/Rilo/data/store.db"},
      {"/d/a#b?c%41/store.db", "file:/d/a%23b%3Fc%2541/store.db"},
      {"store.db", "file:store.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_uri(c.path), c.want + pragmas) << c.path;
}

// The first case moves 16:20 at +06:00 to 10:20 UTC and cuts ".250" to ".25". Since trailing zeros
// go, stamps differ in length, which matters to code that compares them as text.
TEST(Stamp, IsTheTablesTimeForm) {
  EXPECT_EQ(stamp(*parse_rfc3339("2026-03-01T16:20:30.250+06:00")), "2026-03-01T10:20:30.25Z");
  EXPECT_EQ(stamp(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST_F(StoreTest, NewFileHasEveryTableAndTheConnectionSettings) {
  auto db = open(file);
  ASSERT_TRUE(db);
  // An exact set, not a subset: a table added to the schema has to be added here too.
  EXPECT_EQ(tables(*db),
            (std::set<std::string>{"products", "barcodes", "embedded_barcodes", "category_map",
                                   "imports", "configuration", "shared_configuration", "staff",
                                   "approval_requests", "approval_decisions", "lane_commands",
                                   "transaction_logs", "sales", "refunds", "lanes", "outbox",
                                   "responses", "product_photos", "day_sums", "day_kind_sums",
                                   "day_hour_sums", "day_article_sums", "shift_sums", "shift_kind_sums"}));
  EXPECT_THAT(columns(*db, "lane_commands"), ::testing::Contains("lines"));
  // A column added by an upgrade can only go at the end of a table, so checking the last name also
  // checks that new and upgraded files agree on the order.
  EXPECT_EQ(columns(*db, "lane_commands").back(), "refund_id");
  EXPECT_THAT(columns(*db, "lanes"), ::testing::Contains("health"));
  EXPECT_THAT(columns(*db, "outbox"), ::testing::Contains("refused"));
  // The upgraded columns are the last ones of their tables.
  EXPECT_EQ(columns(*db, "products").back(), "price_changed_at");

  // Outside a transaction these reads use a reading connection. Apart from the journal mode, which
  // the file itself remembers, the settings belong to one connection and have to be made on each.
  EXPECT_EQ(db->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(db->query_int("PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(db->query_int("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(db->query_int("PRAGMA busy_timeout").value(), 5000);
  // The same on the writing connection, which a transaction holds.
  ASSERT_TRUE(db->transact([&](Tx& tx) -> Result<void> {
    // Failed EXPECTs in this body do not roll anything back; they are only recorded, and the body
    // still returns success.
    EXPECT_EQ(tx.query_text("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(tx.query_int("PRAGMA synchronous").value(), 2);
    EXPECT_EQ(tx.query_int("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(tx.query_int("PRAGMA busy_timeout").value(), 5000);
    return {};
  }));

  // Foreign keys hold: a barcode of no article is refused.
  auto r = db->exec("INSERT INTO barcodes (code, sku) VALUES (?, ?)", {"04600000000001", "nope"});
  ASSERT_FALSE(r);
  // The error carries a kind as well as a message, so callers can tell a broken constraint from
  // other failures without reading the text.
  EXPECT_TRUE(r.error().is(kConstraint)) << r.error().message;
}

TEST_F(StoreTest, OlderProductsTableGainsColumnsAndKeepsRows) {
  // raw_sql runs before the store has had a chance to create the directory, so the test makes it.
  fs::create_directories(file.parent_path());
  // Builds the older file by hand: products lacks the promo, pos_id and price_changed_at columns,
  // and lanes lacks health. Both tables hold rows, so the upgrade has to work on data and not just
  // on empty tables.
  raw_sql(file,
          "CREATE TABLE products (sku TEXT PRIMARY KEY, ntin TEXT NOT NULL DEFAULT '',"
          " names TEXT NOT NULL DEFAULT '{}', item_code TEXT NOT NULL DEFAULT '',"
          " plu TEXT NOT NULL DEFAULT '', price TEXT NOT NULL, vat TEXT NOT NULL,"
          " unit TEXT NOT NULL, categories TEXT NOT NULL DEFAULT '[]');"
          "INSERT INTO products (sku, names, price, vat, unit) VALUES"
          " ('A1', '{\"ru\":\"Хлеб\"}', '250.00', '12', 'pcs'), ('B2', '{}', '99.50', '0', 'kg');"
          "CREATE TABLE lanes (lane_id TEXT PRIMARY KEY, last_seen TEXT NOT NULL);"
          "INSERT INTO lanes VALUES ('L1', '2025-01-01T00:00:00Z');");
  auto db = open(file);
  ASSERT_TRUE(db);
  auto cols = columns(*db, "products");
  for (const char* c : {"promo_price", "promo_from", "promo_to", "pos_id", "price_changed_at"})
    EXPECT_THAT(cols, ::testing::Contains(c));
  EXPECT_THAT(columns(*db, "lanes"), ::testing::Contains("health"));

  // One string per article, fields joined by "|", so that a failed comparison shows whole rows.
  // The five added columns print as nothing, hence the run of bars at the end of each expected
  // row.
  std::vector<std::string> rows;
  ASSERT_TRUE(db->query(
      "SELECT sku, names, price, promo_price, promo_from, promo_to, pos_id, price_changed_at FROM products "
      "ORDER BY sku",
      {}, [&](const Row& r) {
        rows.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.text(0), r.text(1), r.text(2),
                                   r.text(3), r.text(4), r.text(5), r.text(6), r.text(7)));
      }));
  // An older article's price never counts as changed today.
  EXPECT_EQ(rows, (std::vector<std::string>{"A1|{\"ru\":\"Хлеб\"}|250.00|||||",
                                            "B2|{}|99.50|||||"}));
  EXPECT_EQ(db->query_text("SELECT health FROM lanes WHERE lane_id = ?", {"L1"}).value(), "");
}

// The file holds PIN hashes and register passwords: new or left by an older
// version with wider permissions, it and its -wal and -shm are the owner's
// alone once opened.
TEST_F(StoreTest, TheFileAndItsSideFilesAreTheOwnersAlone) {
  struct Case {
    std::string name;
    bool existed;
  } cases[] = {{"new", false}, {"left readable by an older version", true}};
  // Each case gets its own directory, so the files of the first cannot affect the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path / c.name / "store.db";
    if (c.existed) {
      { auto db = open(p); }
      // The inner scope has closed the database, and SQLite removes the side files when the last
      // connection closes cleanly. Opening in append mode creates whichever is missing and leaves
      // the content of the main file alone; the default mode would truncate it.
      for (const auto* side : {"", "-wal", "-shm"}) {
        std::ofstream(p.string() + side, std::ios::app).flush();
        // Octal 0644 lets group and others read, which is the state the next open has to narrow.
        fs::permissions(p.string() + side, fs::perms(0644));
      }
    }
    auto db = open(p);
    ASSERT_TRUE(db);
    // A write makes sure the log and its shared-memory file exist. The modes are read while db is
    // still open, because closing could remove both files.
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS secret(x TEXT)"));
    ASSERT_TRUE(db->exec("INSERT INTO secret VALUES ('hash')"));
    for (const auto* side : {"", "-wal", "-shm"}) {
      auto mode = platform::file_mode(p.string() + side);
      ASSERT_TRUE(mode) << side;
      // Octal 0600: read and write for the owner, nothing for anyone else.
      EXPECT_EQ(*mode, 0600u) << side;
    }
  }
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  std::map<std::string, std::string> first, second;
  {
    auto db = open(file);
    ASSERT_TRUE(db);
    // A row of data, so the second opening is also shown to keep what was stored.
    ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES (?, ?)",
                         {"L1", stamp(clock.now())}));
    // Taken before the scope ends and closes the database, so the second open below starts from a
    // closed file.
    first = schema_of(*db);
  }
  auto db = open(file);
  ASSERT_TRUE(db);
  second = schema_of(*db);
  // Compares the SQL of every object and the declaration of every column, so an upgrade step that
  // ran again and altered something would show.
  EXPECT_EQ(first, second);
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM lanes").value(), 1);
}

TEST_F(StoreTest, PathWithHashAndQuestionMarkOpensThatFile) {
  // The directory name holds both characters that would end the path part of a URI, and "x=y"
  // after the "?" would pass for a parameter.
  fs::path odd = dir.path / "shop #1?x=y" / "store.db";
  {
    auto db = open(odd);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES ('L1', '')"));
  }
  ASSERT_TRUE(fs::exists(odd));
  // Nothing was created at the path cut off at "#" or "?".
  EXPECT_FALSE(fs::exists(dir.path / "shop "));
  EXPECT_FALSE(fs::exists(dir.path / "shop #1"));
  auto db = open(odd);
  ASSERT_TRUE(db);
  // Finding the row proves that both openings reached the same file, not merely that both
  // succeeded.
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM lanes").value(), 1);
}

TEST_F(StoreTest, OpeningFailures) {
  // The data directory cannot be made under a plain file.
  fs::path blocker = dir.path / "blocker";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // DB::Open looks at the path.
  std::ofstream(blocker) << "x";
  auto r = DB::Open((blocker / "data" / "store.db").string(), &clock);
  ASSERT_FALSE(r);
  // Only the start is compared, since what follows the last colon is the system's own wording.
  EXPECT_THAT(r.error().message, StartsWith("store: creating " + (blocker / "data").string() + ": "));

  // A file that is no database.
  fs::path junk = dir.path / "junk.db";
  // The file needs content: SQLite takes an empty file for a new database and would open it
  // without complaint.
  std::ofstream(junk) << std::string(4096, 'j');
  r = DB::Open(junk.string(), &clock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("store: opening " + junk.string() + ": "));
  // SQLite reads the header only when a statement first needs it, so this also shows that Open
  // itself touches the file and does not leave the failure to a later call.
  EXPECT_THAT(r.error().message, HasSubstr("not a database"));
}

TEST_F(StoreTest, BindsAndReadsEveryType) {
  auto db = open(file);
  ASSERT_TRUE(db);
  // One column for each kind of argument: owned text, a view, a 64-bit and a plain int, a bool, a
  // double and a null.
  ASSERT_TRUE(db->script("CREATE TABLE t (s TEXT, v TEXT, i INTEGER, j INTEGER, b INTEGER, d REAL, n TEXT)"));
  std::string s = "строка";
  std::string_view v = "view";
  // Far beyond 32 bits and still below the signed 64-bit limit of about 9.22e18, so narrowing on
  // the way in or out would show.
  std::int64_t big = 9'000'000'000'000'000'000;
  auto ch = db->exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", {s, v, big, 42, true, 2.5, nullptr});
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(ch->rows, 1);
  // The first row of a new table gets rowid 1.
  EXPECT_EQ(ch->last_id, 1);

  // The checks in the callback would pass unnoticed if it never ran; this flag proves that it did.
  bool found = false;
  auto r = db->query_one("SELECT s, v, i, j, b, d, n FROM t", {}, [&](const Row& row) {
    EXPECT_EQ(row.columns(), 7);
    EXPECT_EQ(row.text(0), s);
    EXPECT_EQ(row.text(1), "view");
    EXPECT_EQ(row.int64(2), big);
    EXPECT_EQ(row.int32(3), 42);
    EXPECT_TRUE(row.flag(4));
    EXPECT_EQ(row.real(5), 2.5);
    // text() gives "" for NULL, so a caller who must tell NULL from an empty string has to ask
    // is_null().
    EXPECT_TRUE(row.is_null(6));
    EXPECT_EQ(row.text(6), "");
    found = true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(found);

  // No matching row is a success holding false, not an error, and the callback is not called.
  auto none = db->query_one("SELECT s FROM t WHERE i = ?", {-1}, [](const Row&) { FAIL(); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // value() unwraps the Result and leaves an optional: nullopt means there was no row, which
  // differs from a row holding 0.
  EXPECT_EQ(db->query_int("SELECT i FROM t WHERE i = ?", {-1}).value(), std::nullopt);

  // Parameters built at run time.
  std::vector<Arg> args{Arg("view"), Arg(42)};
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM t WHERE v = ? AND j = ?", args).value(), 1);
}

TEST_F(StoreTest, StatementErrors) {
  auto db = open(file);
  ASSERT_TRUE(db);
  // The first two messages are the store's own and carry its prefix; the last two are SQLite's
  // text, passed on as it is. A second statement is refused outright rather than ignored.
  struct Case {
    std::string sql;
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"SELECT ? + ?", {Arg(1)}, "store: expected 2 arguments, got 1"},
      {"SELECT 1; SELECT 2", {}, "store: more than one statement in \"SELECT 1; SELECT 2\""},
      {"SELEKT 1", {}, "near \"SELEKT\": syntax error"},
      {"SELECT nope FROM lanes", {}, "no such column: nope"},
  };
  for (const auto& c : cases) {
    auto r = db->exec(c.sql, c.args);
    ASSERT_FALSE(r) << c.sql;
    // The whole message is compared, so changing the wording in the store means changing it here.
    EXPECT_EQ(r.error().message, c.want);
  }
  // An error from a row callback stops the query and comes back unchanged.
  ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES ('L1', ''), ('L2', '')"));
  int seen = 0;
  auto r = db->query("SELECT lane_id FROM lanes", {}, [&](const Row&) -> Result<void> {
    ++seen;
    // Two rows are there, so a count of 1 below shows that the walk ended at the first error.
    return fail("stop here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stop here");
  EXPECT_EQ(seen, 1);
}

TEST_F(StoreTest, NestedQueriesAndMisuseDoNotHang) {
  auto db = open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES ('L1', ''), ('L2', '')"));
  // The nested call uses this very string, so the outer statement is still in the middle of its
  // walk when the same SQL is asked for again.
  const std::string sql = "SELECT lane_id FROM lanes WHERE lane_id >= ? ORDER BY lane_id";
  std::vector<std::string> pairs;
  auto r = db->transact([&](Tx& tx) -> Result<void> {
    // The same SQL inside its own row callback must not disturb the outer walk.
    return tx.query(sql, {""}, [&](const Row& outer) -> Result<void> {
      // Copied into a string before the inner query starts, because the value is used again in the
      // inner callback.
      std::string a = outer.text(0);
      return tx.query(sql, {a}, [&](const Row& inner) { pairs.push_back(a + inner.text(0)); });
    });
  });
  ASSERT_TRUE(r) << r.error().message;
  // The outer walk gives L1 and L2. From L1 the inner one finds L1 and L2, from L2 only L2, which
  // makes three pairs. A shared statement would have lost the outer position.
  EXPECT_EQ(pairs, (std::vector<std::string>{"L1L1", "L1L2", "L2L2"}));

  // A DB call made while this thread holds the connection is refused.
  r = db->transact([&](Tx&) -> Result<void> {
    // Waiting for the connection here would wait for this same thread forever; the call returns an
    // error instead.
    auto inner = db->exec("DELETE FROM lanes");
    EXPECT_FALSE(inner);
    // The refusal does not spoil the outer transaction, which commits normally.
    return {};
  });
  ASSERT_TRUE(r);
  // Both rows remain, so the refused DELETE had no effect.
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM lanes").value(), 2);

  // Closing twice succeeds both times; later calls return an error rather than touching a closed
  // connection.
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  auto closed = db->exec("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "store: the database is closed");
}

TEST_F(StoreTest, TransactionsRollBackOnEveryFailure) {
  auto db = open(file);
  ASSERT_TRUE(db);
  // A deferred foreign key is checked only at COMMIT, which then fails.
  ASSERT_TRUE(db->script(
      "CREATE TABLE parent (id TEXT PRIMARY KEY);"
      "CREATE TABLE child (id TEXT PRIMARY KEY, parent TEXT NOT NULL"
      " REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));

  // Reports failure through the Result, so each body below has to check it and pass it on. The
  // time comes from the fixture's clock by way of tx.now().
  auto insert = [](Tx& tx, const char* id) {
    return tx.exec("INSERT INTO lanes (lane_id, last_seen) VALUES (?, ?)", {id, stamp(tx.now())});
  };
  // Three ways for a transaction to fail: the body returns an error, the body throws, or the body
  // succeeds and COMMIT itself fails.
  struct Case {
    std::string name;
    std::function<Result<void>(Tx&)> body;
    bool throws;
  } cases[] = {
      {"error result",
       [&](Tx& tx) -> Result<void> {
         if (auto r = insert(tx, "E1"); !r) return std::unexpected(r.error());
         return fail("store: something went wrong");
       },
       false},
      {"exception",
       [&](Tx& tx) -> Result<void> {
         if (auto r = insert(tx, "X1"); !r) return std::unexpected(r.error());
         throw std::runtime_error("boom");
       },
       true},
      {"failed commit",
       [&](Tx& tx) -> Result<void> {
         if (auto r = insert(tx, "C1"); !r) return std::unexpected(r.error());
         // This insert succeeds although the parent does not exist, because the key is deferred;
         // only the commit finds out.
         auto r = tx.exec("INSERT INTO child (id, parent) VALUES ('c', 'missing')");
         if (!r) return std::unexpected(r.error());
         return {};
       },
       false},
  };
  for (auto& c : cases) {
    if (c.throws) {
      // The exception reaches the caller with its own type and is not turned into a Result.
      EXPECT_THROW((void)db->transact(c.body), std::runtime_error) << c.name;
    } else {
      auto r = db->transact(c.body);
      EXPECT_FALSE(r) << c.name;
    }
    // The lanes row that each body inserted first must be gone, whichever way it failed.
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM lanes").value(), 0) << c.name;
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM child").value(), 0) << c.name;
    // The connection is free again and outside any transaction.
    auto ok = db->transact([&](Tx& tx) -> Result<void> {
      // If the failed transaction were still open, beginning this one would fail. The row is
      // deleted again so that the next case also starts from an empty table.
      if (auto r = insert(tx, "OK"); !r) return std::unexpected(r.error());
      return done(tx.exec("DELETE FROM lanes"));
    });
    EXPECT_TRUE(ok) << c.name << ": " << (ok ? "" : ok.error().message);
  }

  // A transaction may return a value.
  auto n = db->transact([&](Tx& tx) -> Result<std::int64_t> {
    if (auto r = insert(tx, "V1"); !r) return std::unexpected(r.error());
    // A query through tx sees the transaction's own uncommitted insert, so the count is 1 before
    // the commit.
    auto c = tx.query_int("SELECT COUNT(*) FROM lanes");
    if (!c) return std::unexpected(c.error());
    return c->value_or(-1);
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(db->query_text("SELECT last_seen FROM lanes").value(), "2026-03-01T10:20:30.5Z");
}

TEST_F(StoreTest, ReadsSeeTheCommittedStateWithoutWaitingForTheWriter) {
  auto db = open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES ('L1', '')"));

  // A writer holds its transaction open until the reads are done; were the
  // reads queued behind it, this would never finish.
  std::promise<void> writing, read_done;
  // Taken before the thread starts, since the writer waits on it.
  auto read_done_f = read_done.get_future();
  std::thread writer([&] {
    (void)db->transact([&](Tx& tx) -> Result<void> {
      EXPECT_TRUE(tx.exec("INSERT INTO lanes (lane_id, last_seen) VALUES ('L2', '')"));
      // Set after the insert, so by the time the main thread goes on an uncommitted L2 certainly
      // exists.
      writing.set_value();
      read_done_f.wait();
      return {};
    });
  });
  writing.get_future().wait();
  // More readers at once than the pool holds, each nesting a second read in
  // its row callback: all of them see only what was committed.
  std::vector<std::thread> readers;
  // One string per reader: the threads write to different elements, so no lock is needed.
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    readers.emplace_back([&, i] {
      auto r = db->query("SELECT lane_id FROM lanes ORDER BY lane_id", {}, [&](const Row& row) {
        seen[i] += row.text(0);
        // The first value_or turns an error into "no value", the second turns that into -1. A
        // failed nested read thus gives "L1-1" instead of the expected "L1" followed by a count of
        // 1.
        seen[i] += std::to_string(db->query_int("SELECT count(*) FROM lanes").value_or(std::nullopt).value_or(-1));
      });
      // An error goes into the same slot, so the comparison below prints its text.
      if (!r) seen[i] = r.error().message;
    });
  }
  // The readers have to finish while the writer still waits. Releasing the writer first would let
  // them see L2 and would no longer prove that reads do not queue.
  for (auto& t : readers) t.join();
  read_done.set_value();
  writer.join();
  for (const auto& s : seen) EXPECT_EQ(s, "L11");
  // The same count after the commit includes L2.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM lanes").value(), 2);

  // A read from the thread that holds the writer is refused: it would miss
  // that thread's own uncommitted rows.
  ASSERT_TRUE(db->transact([&](Tx&) -> Result<void> {
    EXPECT_FALSE(db->query_int("SELECT count(*) FROM lanes"));
    return {};
  }));
  // Readers cannot change anything, and closing ends them too.
  EXPECT_FALSE(db->query("DELETE FROM lanes", {}, [](const Row&) {}));
  EXPECT_EQ(db->query_int("SELECT count(*) FROM lanes").value(), 2);
  ASSERT_TRUE(db->Close());
  // Reads after Close fail with the same message as writes.
  auto closed = db->query_int("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "store: the database is closed");
}

TEST_F(StoreTest, TheLogIsFoldedIntoTheFileInTheBackground) {
  auto db = open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->script("PRAGMA synchronous = OFF"));  // the disk's speed is not what is tested
  // 40 MB in 1,000 small commits: were the log never copied into the file
  // and started over, it would hold all of it.
  const std::string blob(40 * 1024, 'x');
  // Each exec commits by itself, so there are a thousand separate commits and the log has many
  // chances to be folded between them.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen, health) VALUES (?, '', ?)",
                         {"L" + std::to_string(i), blob}));
  }
  ASSERT_TRUE(db->checkpoint());
  // 20 MB is about half of what was written: 1,000 rows of 40 KB come to roughly 39 MB. Staying
  // below it means the log was started over at least once.
  EXPECT_LT(std::filesystem::file_size(file.string() + "-wal"), 20u << 20);
  EXPECT_EQ(db->query_int("SELECT count(*) FROM lanes").value(), 1000);
  ASSERT_TRUE(db->Close());
  // A checkpoint after Close is an error, not a crash or a silent success.
  EXPECT_FALSE(db->checkpoint());
}

TEST_F(StoreTest, ConcurrentWritersAreSerialised) {
  auto db = open(file);
  ASSERT_TRUE(db);
  // The row that all threads update; its items column counts the read-modify-write transactions.
  ASSERT_TRUE(db->exec("INSERT INTO lanes (lane_id, last_seen, items) VALUES ('counter', '', 0)"));
  // 6 threads of 60 rounds make 360 inserts. kEach has to stay even for the halving at the end to
  // be exact.
  constexpr int kThreads = 6, kEach = 60;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round together make the id unique, so an insert can fail only through the
        // locking and not through a duplicate key.
        std::string id = fmt::format("T{}-{}", t, i);
        Result<void> r;
        // Even rounds use a transaction of several statements and odd rounds a single exec, so
        // both ways of writing compete for the connection.
        if (i % 2 == 0) {
          // Read-modify-write: lost updates would show in the counter.
          r = db->transact([&](Tx& tx) -> Result<void> {
            auto n = tx.query_int("SELECT items FROM lanes WHERE lane_id = 'counter'");
            if (!n) return std::unexpected(n.error());
            auto w = tx.exec("UPDATE lanes SET items = ? WHERE lane_id = 'counter'",
                             {n->value_or(0) + 1});
            if (!w) return std::unexpected(w.error());
            return done(tx.exec("INSERT INTO lanes (lane_id, last_seen) VALUES (?, '')", {id}));
          });
        } else {
          r = done(db->exec("INSERT INTO lanes (lane_id, last_seen) VALUES (?, '')", {id}));
        }
        // Keeps the first error of the thread, which is usually the cause of later ones. EXPECT is
        // left to the main thread.
        if (!r && errors[t].empty()) errors[t] = r.error().message;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM lanes WHERE lane_id <> 'counter'").value(),
            kThreads * kEach);
  // 30 of each thread's 60 rounds are even, so the counter ends at 180. Two transactions reading
  // the same old value would leave it lower.
  EXPECT_EQ(db->query_int("SELECT items FROM lanes WHERE lane_id = 'counter'").value(),
            kThreads * kEach / 2);
}

// A default string_view has a null data pointer, and SQLite binds a null pointer as NULL. The NOT
// NULL column would then refuse the row, so the insert succeeds only if the store binds an empty
// text instead.
TEST_F(StoreTest, EmptyTextParameterIsText) {
  auto db = open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT NOT NULL)"));
  ASSERT_TRUE(db->exec("INSERT INTO t (v) VALUES (?)", {std::string_view()}));
  EXPECT_EQ(*db->query_int("SELECT count(*) FROM t WHERE v = ''"), 1);
}

}  // namespace
}  // namespace rilo::store
