// Test helpers of the store: a temporary data directory and a database on a
// test clock.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/platform/testing.h"
#include "core/store/store.h"

namespace rilo::store::testutil {

using platform::testing::TempDir;

// Runs SQL on the file without going through DB (another program's writes).
inline void raw_sql(const std::filesystem::path& p, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.string().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { db = open(); }

  std::unique_ptr<DB> open() {
    auto d = DB::Open(file.string(), &clock);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? std::move(*d) : nullptr;
  }

  // Closes and opens the file again (the opening steps run once more).
  void reopen() {
    db.reset();
    db = open();
  }

  std::string text(std::string_view sql, Args args = {}) {
    auto r = db->query_text(sql, args);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r ? **r : std::string("<none>");
  }

  std::int64_t number(std::string_view sql, Args args = {}) {
    auto r = db->query_int(sql, args);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r ? **r : -1;
  }

  TempDir dir;
  std::filesystem::path file = dir.path / "store.db";
  TestClock clock{*parse_rfc3339("2026-03-01T10:20:30.5Z")};
  std::unique_ptr<DB> db;
};

}  // namespace rilo::store::testutil
