// Copies of the database through the built binary: lanes keep recording
// receipts while the copy before a wipe is written, and a copy is a
// database the server starts on with every row as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

namespace fs = std::filesystem;
using httpd::testing::fetch;
using httpd::testing::Headers;

// Grows the file so that a copy takes many steps (the server is stopped).
void pad(const fs::path& db, int mebibytes) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  std::string sql = "BEGIN; CREATE TABLE padding(b BLOB);";
  for (int i = 0; i < mebibytes; ++i) sql += "INSERT INTO padding VALUES (randomblob(1048576));";
  sql += "COMMIT;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

bool any_part_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".part") return true;
  return false;
}

std::vector<std::string> files_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST(BackupE2E, ReceiptsGoOnDuringACopyAndTheServerStartsOnTheCopy) {
  e2e::ServerProcess server("rilo-backup");
  ASSERT_TRUE(server.start()) << server.errors();
  const fs::path backups = server.dir() / "data" / "backups";
  const e2e::Manager manager = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(manager.cookie.empty());
  const Headers lane = server.lane();
  auto r = fetch(server.addr(), "POST", "/api/v1/catalog", lane, R"({"products":[
    {"sku":"MILK","names":{"ru":"Молоко"},"barcodes":["4870001234560"],"price":"450","vat":"16","unit":"piece"},
    {"sku":"BREAD","names":{"ru":"Хлеб"},"barcodes":["96385074"],"price":"180","vat":"exempt","unit":"piece"}
  ]})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::vector<std::string> before_wipe;
  for (int n = 0; n < 3; ++n) {
    before_wipe.push_back(fmt::format("B-{}", n));
    r = fetch(server.addr(), "POST", "/api/v1/sales", lane, e2e::receipt(before_wipe.back(), "L1", "S1", n));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The first start took the day's copy; it is a sound database.
  const auto daily = files_starting(backups, "rilo-");
  ASSERT_EQ(daily.size(), 1u) << server.errors();
  EXPECT_EQ(e2e::query_file(backups / daily[0], "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(server.stop()) << server.errors();

  pad(server.database(), 64);
  ASSERT_TRUE(server.start()) << server.errors();
  const std::string cookie = e2e::sign_in(server.addr(), manager.uid, manager.pin);
  ASSERT_FALSE(cookie.empty());

  // Two lanes post receipts without pause while the manager empties the
  // catalogue, which copies the whole file first.
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0}, during_copy{0};
  std::atomic<std::int64_t> slowest{0};  // ms, of those answered during the copy; printed, not judged
  std::vector<std::thread> lanes;
  for (int l = 1; l <= 2; ++l) {
    lanes.emplace_back([&, l] {
      for (int n = 0; !stop; ++n) {
        const std::string id = fmt::format("L{}-{:05d}", l, n);
        const bool copying = any_part_file(backups);
        const auto sent_at = std::chrono::steady_clock::now();
        auto got = fetch(server.addr(), "POST", "/api/v1/sales", lane, e2e::receipt(id, fmt::format("L{}", l), "S2", n));
        if (got.status != 200) {
          ADD_FAILURE() << id << ": " << got.status << " " << got.body;
          return;
        }
        ++posted;
        if (copying && any_part_file(backups)) {
          ++during_copy;
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - sent_at).count();
          for (auto seen = slowest.load(); took > seen && !slowest.compare_exchange_weak(seen, took);) {
          }
        }
      }
    });
  }
  while (posted < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r = fetch(server.addr(), "DELETE", "/api/admin/products", {{"Cookie", cookie}},
            R"({"pin":")" + manager.pin + R"(","confirm":"УДАЛИТЬ"})");
  const int posted_by_wipe = posted;
  stop = true;
  for (auto& t : lanes) t.join();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string snapshot = e2e::text(e2e::parse(r.body), "snapshot");
  ASSERT_TRUE(snapshot.starts_with("snapshot-") && snapshot.ends_with("-before-wipe.db")) << r.body;
  // Receipts were answered while the copy was being written, not after it.
  EXPECT_GT(during_copy.load(), 0) << posted_by_wipe << " receipts in all";
  std::printf("%d receipts by the end of the wipe, %d answered while the copy was written, the slowest in %lld ms\n",
              posted_by_wipe, during_copy.load(), static_cast<long long>(slowest.load()));
  ASSERT_TRUE(server.stop()) << server.errors();
  // None lost.
  EXPECT_EQ(e2e::query_file(server.database(), "SELECT count(*) FROM sales"),
            std::to_string(before_wipe.size() + static_cast<std::size_t>(posted.load())));
  EXPECT_TRUE(files_starting(backups, "snapshot-") == std::vector<std::string>{snapshot});
  EXPECT_FALSE(any_part_file(backups));

  // A new server on the copy: the catalogue from before the wipe, the
  // receipts, and the manager who can still sign in.
  e2e::ServerProcess restored("rilo-restored");
  fs::create_directories(restored.dir() / "data");
  fs::copy_file(backups / snapshot, restored.dir() / "data" / "store.db");
  ASSERT_TRUE(restored.start()) << restored.errors();
  const Headers restored_lane = restored.lane();
  r = fetch(restored.addr(), "GET", "/api/v1/catalog", restored_lane);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"MILK\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"BREAD\""), std::string::npos) << r.body;
  for (std::size_t n = 0; n < before_wipe.size(); ++n) {
    r = fetch(restored.addr(), "GET", "/api/v1/sales/" + before_wipe[n], restored_lane);
    ASSERT_EQ(r.status, 200) << before_wipe[n] << " " << r.body;
    EXPECT_EQ(e2e::parse(r.body).at("total"),
              e2e::parse(e2e::receipt(before_wipe[n], "L1", "S1", static_cast<int>(n))).at("total"))
        << r.body;
  }
  EXPECT_FALSE(e2e::sign_in(restored.addr(), manager.uid, manager.pin).empty());
  EXPECT_TRUE(restored.stop()) << restored.errors();
}

}  // namespace
}  // namespace rilo
