// A 1C price list lands whole or not at all. The server is killed outright
// (no chance to roll back or finish) while it writes a large feed; the file it
// leaves must be sound and hold either every old price or every new one, the
// import history must name only feeds that landed, and the restarted server
// must serve exactly that catalogue.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using e2e::parse;
using e2e::text;
using httpd::testing::fetch;
using httpd::testing::Reply;

// Big enough that writing the feed takes a while even on a fast machine.
constexpr int kArticles = 30000;
constexpr int kRows = 100000;  // the rest are articles the shop does not sell
constexpr const char* kSeedPrice = "500";

std::string sku(int n) { return "A" + std::to_string(100000 + n); }

// A valid EAN-13 per article.
std::string ean13(int n) {
  char digits[13];
  std::snprintf(digits, sizeof digits, "48700%07d", n);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 ? 3 : 1);
  return std::string(digits, 12) + static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string seed_catalogue() {
  std::string out = R"({"products":[)";
  out.reserve(kArticles * 150);
  for (int n = 0; n < kArticles; ++n) {
    if (n) out += ',';
    out += R"({"sku":")" + sku(n) + R"(","posId":"p)" + std::to_string(n) + R"(","names":{"ru":"Товар )" +
           std::to_string(n) + R"("},"barcodes":[")" + ean13(n) + R"("],"price":")" + kSeedPrice +
           R"(","vat":"16","unit":"piece"})";
  }
  return out + "]}";
}

// Every known article at the new price, spread among unknown rows so that
// the writing spans the whole feed.
std::string price_list(const std::string& price) {
  std::string out = R"({"mode":"partial","source":"1С","items":[)";
  out.reserve(kRows * 110);
  int known = 0;
  for (int row = 0; row < kRows; ++row) {
    if (row) out += ',';
    if (row % 10 < 3 && known < kArticles) {
      const int n = known++;
      out += R"({"sku":")" + sku(n) + R"(","posId":"p)" + std::to_string(n) + R"(","name":"Товар )" +
             std::to_string(n) + R"(","barcodes":[")" + ean13(n) + R"("],"price":")" + price + R"("})";
    } else {
      out += R"({"sku":"X)" + std::to_string(row) + R"(","posId":"x)" + std::to_string(row) +
             R"(","name":"Чужой товар","price":")" + price + R"("})";
    }
  }
  return out + "]}";
}

// What the write-ahead log looks like now: any write changes it.
struct Stamp {
  off_t size = -1;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_size, st.st_mtim};
}

// Where two downloads part, for the message of a failed test (they are
// megabytes long).
std::string first_difference(const std::string& was, const std::string& now) {
  size_t at = 0;
  while (at < was.size() && at < now.size() && was[at] == now[at]) ++at;
  const size_t from = at > 200 ? at - 200 : 0;
  return "downloads differ at byte " + std::to_string(at) + "\nwas: …" + was.substr(from, 400) +
         "\nnow: …" + now.substr(from, 400);
}

TEST(FeedCrash, APriceListKilledMidwayLeavesTheOldCatalogue) {
  e2e::ServerProcess server("rilo-feedcrash");
  ASSERT_TRUE(server.start()) << server.errors();
  const e2e::Manager manager = e2e::set_up_and_sign_in(server.addr());
  Reply r = fetch(server.addr(), "POST", "/api/v1/catalog", server.lane(), seed_catalogue());
  ASSERT_EQ(r.status, 201) << r.body;
  // The next opening brings the lane's barcodes to their stored 14-digit
  // form without a new version: restart once so that downloads compare.
  ASSERT_TRUE(server.stop()) << server.errors();
  ASSERT_TRUE(server.start()) << server.errors();

  const auto db = server.database();
  const std::string wal = db.string() + "-wal";
  std::string price = kSeedPrice;  // what every article costs now
  int landed = 0;                  // feeds in the import history
  int cut = 0;                     // kills that came before the feed landed

  // The first kill comes as the feed's first pages reach the log; later
  // ones, if the feed won the race, a little further in.
  for (auto delay : {0ms, 300ms, 1500ms}) {
    r = fetch(server.addr(), "GET", "/api/v1/catalog", server.lane());
    ASSERT_EQ(r.status, 200);
    const std::string before = r.body;
    const std::string next = std::to_string(600 + landed + cut);
    const std::string feed = price_list(next);

    const Stamp quiet = stamp_of(wal);
    std::atomic<int> answered{0};
    std::thread sender([&] {
      try {
        answered = fetch(server.addr(), "POST", "/api/v1/import/products", server.back_office(), feed).status;
      } catch (...) {
        answered = -1;  // the server died under it
      }
    });
    while (answered == 0 && stamp_of(wal) == quiet) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(delay);
    server.kill();
    sender.join();
    EXPECT_TRUE(answered == 200 || answered == -1) << answered;

    // The file as the kill left it, before any server touches it again.
    EXPECT_EQ(e2e::query_file(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(e2e::query_file(db, "PRAGMA foreign_key_check"), "");
    const std::string now = e2e::query_file(
        db, "SELECT CASE WHEN count(DISTINCT price) = 1 THEN max(price) ELSE 'mixed' END FROM products");
    ASSERT_TRUE(now == price || now == next) << "prices after the kill: " << now;
    if (answered == 200) {
      EXPECT_EQ(now, next) << "answered but not kept";
    }
    EXPECT_EQ(e2e::query_file(db, "SELECT count(*) FROM products"), std::to_string(kArticles));
    EXPECT_EQ(e2e::query_file(db, "SELECT count(*) FROM barcodes"), std::to_string(kArticles));
    const bool kept = now == next;
    ++(kept ? landed : cut);
    price = now;
    EXPECT_EQ(e2e::query_file(db, "SELECT count(*) FROM imports"), std::to_string(landed));

    // The restarted server serves what the file holds: the very same
    // download when the feed was cut off.
    ASSERT_TRUE(server.start()) << server.errors();
    r = fetch(server.addr(), "GET", "/api/v1/catalog", server.lane());
    ASSERT_EQ(r.status, 200);
    if (!kept) {
      EXPECT_TRUE(r.body == before) << first_difference(before, r.body);
    } else {
      auto doc = parse(r.body);
      EXPECT_NE(text(doc, "version"), text(parse(before), "version"));
      const auto& products = doc.at("products").as_array();
      ASSERT_EQ(products.size(), static_cast<size_t>(kArticles));
      int at_new_price = 0;
      for (const auto& p : products) at_new_price += text(p, "price") == next;
      EXPECT_EQ(at_new_price, kArticles);
    }
    r = fetch(server.addr(), "GET", "/api/v1/catalog/item?gtin=" + ean13(kArticles - 1), server.lane());
    EXPECT_EQ(parse(r.body).at("item").at("UnitPrice").to_number<std::int64_t>(), std::stoll(price) * 100)
        << r.body;
    const std::string cookie = e2e::sign_in(server.addr(), manager.uid, manager.pin);
    r = fetch(server.addr(), "GET", "/api/admin/mappings", {{"Cookie", cookie}});
    EXPECT_EQ(parse(r.body).at("imports").as_array().size(), static_cast<size_t>(landed)) << r.body;
    if (cut > 0) break;
  }
  // Only a machine that finished every feed before its kill misses the
  // point of this test; say so rather than pass quietly.
  if (cut == 0) std::printf("note: every feed landed before its kill; no cut-off feed was seen\n");
  EXPECT_TRUE(server.stop()) << server.errors();
}

}  // namespace
}  // namespace rilo
