// The catalogue's writers at 100,000 articles, the whole service on
// 127.0.0.1, each figure beside its target and its baseline of the same run:
//
// - one article saved from the console (the catalogue service's save, the
//   server time of POST /api/admin/product without its PIN check) against
//   one durable raw SQLite update of one row; target: at most 50 ms;
// - a 1C re-upload through POST /api/v1/import/products with 2 % of the
//   prices changed, against raw inserts of the same stored rows in one
//   transaction; target: at most 3 times;
// - a 1C re-upload that changes nothing, against reading the catalogue
//   (it should write nothing and cost about a read);
// - a lane's receipts while a 2 % re-upload is applied, against the same
//   lane alone; target: p99 under 100 ms.
// The server's memory through such uploads is bench/catalogue_memory.sh's:
// this process holds the benchmark's own copies too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "bench/feeds.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/store/import.h"
#include "core/store/products.h"
#include "core/sales/sales.h"
#include "core/store/shared.h"

namespace {

using namespace rilo;
using namespace rilo::bench;
using namespace rilo::bench::feeds;

constexpr std::string_view kImportKey = "bench-import-key-0123456789abcdefgh";
constexpr std::string_view kLaneKey = "bench-lane-key-0123456789abcdefghij";
constexpr int kRounds = 5;

// The feed as 1C sends it, prices of every 50th article raised by `bump`.
std::string upload(const feed::Feed& feed, int bump) {
  feed::Feed f = feed;
  f.Mode = "partial";
  f.Source = "1c";
  for (std::size_t i = 0; i < f.Items.size(); i += 50)
    f.Items[i].Price = std::to_string(100 + i % 5000 + bump) + ".50";
  return json::write(json::to_value(f));
}

// One durable commit of one changed row, the raw form of a single save.
double raw_one_row(const fs::path& file, int round) {
  sqlite3* db = open_raw(file);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "UPDATE products SET price = ?, updated_at = ? WHERE sku = ?", -1, &s, nullptr);
  const std::string price = std::to_string(700 + round) + ".00", sku = "sku-" + std::to_string(4242 + round);
  double t = seconds([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(s, 1, price.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "2026-03-02T09:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, sku.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) die(std::string("raw update: ") + sqlite3_errmsg(db));
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("raw commit");
  });
  sqlite3_finalize(s);
  sqlite3_close(db);
  return t;
}

// Receipts posted one after another by a lane until `stop`; each one's
// time in ms.
std::vector<double> post_receipts(const std::string& address, const std::atomic<bool>& stop, int& next) {
  const httpd::testing::Headers lane{{"Authorization", std::string(kLaneKey)},
                                     {"Content-Type", "application/json"},
                                     {"X-Lane", "lane-1"}};
  httpd::testing::Connection conn(address);
  std::vector<double> out;
  while (!stop) {
    sales::Sale s;
    s.fiscal_id = "F" + std::to_string(next++);
    s.lane_id = "lane-1";
    s.shift_id = "S1";
    s.transaction_id = "T" + s.fiscal_id;
    s.issued_at = wall_clock().now();
    sales::Line l;
    l.index = 1;
    l.sku = "sku-1";
    l.name = "Товар";
    l.unit = "piece";
    l.qty = money::Qty(1000);
    l.unit_price = l.total = money::Amount(10050);
    s.total = l.total;
    s.lines.push_back(l);
    s.payments.push_back(sales::Payment{.kind = 1, .amount = s.total});
    const std::string body = json::write(json::to_value(s));
    out.push_back(seconds([&] {
                    auto r = conn.send("POST", "/api/v1/sales", lane, body);
                    if (r.status >= 300) die("receipt: " + std::to_string(r.status) + " " + r.body.substr(0, 200));
                  }) *
                  1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main() {
  TempDir dir;
  const fs::path file = dir.path / "store.db";
  auto db = fresh(file);
  log::Logger logger(wall_clock());
  hubserver::Server service(*db, logger, "Бенч", std::string(kLaneKey), std::string(kImportKey),
                            nullptr, "1.0.0");
  auto handler = service.make_handler();
  httpd::Server http(httpd::Options{}, handler.router, handler.wrapper);
  must(http.listen("127.0.0.1:0"), "listen");
  http.start();
  const std::string address = http.local_address();
  const httpd::testing::Headers key{{"Authorization", "Bearer " + std::string(kImportKey)},
                                    {"Content-Type", "application/json"}};

  // The catalogue as a first full list leaves it, then the same list as 1C
  // would send it again.
  const feed::Feed feed = full_feed();
  must(store::Apply(*db, feed), "first list");
  const Stored rows = read_back(file);
  config::Config cfg = config::Default();
  must(store::SaveSharedConfiguration(*db, config::encode_shared(cfg.Document())), "configuration");
  const config::SharedConfig shop = cfg.Document();

  std::vector<double> saved, raw_saved, changed, raw_inserted, unchanged, read, parse_ms, apply_ms;
  for (int round = 0; round < kRounds; ++round) {
    // One article, as the console saves it.
    products::Product p = must(store::Products(*db), "read")[std::size_t(4242 + round)];
    p.Price = std::to_string(700 + round) + ".00";
    saved.push_back(seconds([&] { must(service.catalogue().save_article(p, {}, shop), "save one"); }));
    raw_saved.push_back(raw_one_row(file, round));

    const std::string bumped = upload(feed, round + 1);
    changed.push_back(seconds([&] {
      auto r = httpd::testing::fetch(address, "POST", "/api/v1/import/products", key, bumped);
      if (r.status != 200) die("1C upload: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }));
    unchanged.push_back(seconds([&] {
      auto r = httpd::testing::fetch(address, "POST", "/api/v1/import/products", key, bumped);
      if (r.status != 200) die("1C upload: " + std::to_string(r.status));
    }));
    read.push_back(seconds([&] { must(store::Products(*db), "read"); }));
    feed::Feed parsed;
    parse_ms.push_back(seconds([&] {
      auto v = must(json::parse_first(bumped), "parse");
      must(json::read(v, parsed), "read feed");
    }));
    parsed.UpdateKnownOnly = true;
    apply_ms.push_back(seconds([&] { must(store::Apply(*db, parsed), "apply"); }));
    must(db->checkpoint(), "checkpoint");  // as the service does after a list
    {
      TempDir raw_dir;
      const fs::path copy = raw_dir.path / "store.db";
      must(fresh(copy)->Close(), "close");
      raw_inserted.push_back(raw_insert(copy, rows, nullptr));
    }
  }
  const auto ms = [](const std::vector<double>& v) { return median(v) * 1000; };
  std::printf("articles: %d, rounds: %d (medians)\n", kArticles, kRounds);
  std::printf("one article saved (server time):     %8.2f ms (target <= 50; raw one-row commit %.2f ms, ratio %.1f)\n",
              ms(saved), ms(raw_saved), median(saved) / median(raw_saved));
  std::printf("1C re-upload, 2 %% of prices changed: %8.1f ms (raw insert of the rows %.1f ms, ratio %.2f, "
              "target <= 3)\n",
              ms(changed), ms(raw_inserted), median(changed) / median(raw_inserted));
  std::printf("1C re-upload, nothing changed:       %8.1f ms (reading the catalogue %.1f ms, ratio %.2f)\n",
              ms(unchanged), ms(read), median(unchanged) / median(read));
  std::printf("  of which: JSON to a feed %.1f ms, the store's apply %.1f ms\n", ms(parse_ms), ms(apply_ms));

  // A lane's receipts while such a list is applied, against the same lane
  // with nothing else going on.
  int next = 0;
  std::atomic<bool> stop{false};
  std::vector<double> alone;
  {
    std::thread lane([&] { alone = post_receipts(address, stop, next); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    lane.join();
  }
  std::vector<double> during;
  for (int round = 0; round < 3; ++round) {
    stop = false;
    std::vector<double> got;
    std::thread lane([&] { got = post_receipts(address, stop, next); });
    const std::string bumped = upload(feed, 100 + round);
    auto r = httpd::testing::fetch(address, "POST", "/api/v1/import/products", key, bumped);
    if (r.status != 200) die("1C upload: " + std::to_string(r.status));
    stop = true;
    lane.join();
    during.insert(during.end(), got.begin(), got.end());
  }
  std::printf("receipts while a 2 %% re-upload is applied: p99 %.1f ms, max %.1f ms over %zu receipts "
              "(target: p99 < 100; alone p99 %.1f ms, ratio %.2f)\n",
              p99(during), *std::max_element(during.begin(), during.end()), during.size(), p99(alone),
              p99(during) / p99(alone));
  (void)http.shutdown();
  return 0;
}
