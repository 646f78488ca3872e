// The floor view on a busy day, and the lanes while consoles poll it.
//
// 1. The floor view's median time with 1,000, 10,000 and 50,000 receipts
//    of today (target: at most 20 ms, and flat: 50,000 against 1,000 in the
//    same run at most 1.5).
// 2. With 50,000 receipts of today: eight lanes each running heartbeat +
//    barcode lookup + receipt cycles, first alone, then while five consoles
//    poll the floor view (each every 500 ms, six times as often as the
//    console does). Target: cycle p99 under 30 ms while they poll; the
//    ratio to the lanes alone is printed beside it.
//
// Everything runs in this process on 127.0.0.1 against a database in /tmp.
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "bench/service.h"
#include "core/catalog/catalog.h"
#include "core/config/config.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/store/products.h"
#include "core/store/sales.h"
#include "core/store/shared.h"
#include "core/store/store.h"
#include "core/store/totals.h"

namespace {

using rilo::bench::die;
using rilo::bench::must;
using rilo::bench::TempDir;
using namespace rilo;
using Steady = std::chrono::steady_clock;

// Measures the floor view as today's receipts grow, then lane traffic with and without consoles
// polling. The service runs from the start, and receipts are added to its database in steps
// between the measurements. The lane runs come last because they write receipts of their own, on
// top of the 50,000. Lane threads share one receipt counter, and each collects times in a list of
// its own, merged after the join. A final run of bare commits on separate databases shows how much
// of a cycle the disk may account for.
constexpr int kArticles = 20'000;
constexpr int kLanes = 8;
constexpr int kConsoles = 5;
// Given to the service and sent by the lanes as Authorization, so both sides have to use this one
// constant.
const std::string kLaneKey(40, 'k');

// The article's EAN-13: "460" and its number, with the check digit.
std::string barcode_of(int article) {
  // Adding 100000000 fixes the number at nine digits, so the body has twelve. Article 7 gives
  // 460100000007, whose weighted sum is 46, so the check digit is 4 and the code 4601000000074.
  // Articles, receipt lines and lookups all go through here and therefore agree.
  const std::string body = "460" + std::to_string(100000000 + article);
  return body + must(catalog::CheckDigit(body), "check digit");
}

// The caller supplies the fiscal id, so that seeded receipts (F) and those sent by lanes (L)
// cannot collide even when n is the same. The shift id has no day in it: a lane keeps one shift
// for the whole run.
sales::Sale receipt(const std::string& fiscal_id, int n, Time issued) {
  sales::Sale s;
  s.fiscal_id = fiscal_id;
  s.lane_id = "lane-" + std::to_string(n % 10 + 1);
  s.shift_id = "S-" + s.lane_id;
  s.transaction_id = "T" + s.fiscal_id;
  s.issued_at = issued;
  for (int i = 1; i <= 3; ++i) {
    sales::Line l;
    l.index = i;
    const int article = (n * 31 + i * 7919) % kArticles;
    l.sku = "B" + std::to_string(article);
    l.gtin = barcode_of(article);
    l.name = "Товар номер " + std::to_string(article);
    l.unit = "piece";
    l.qty = money::Qty(1000);
    l.unit_price = money::Amount(10050 + article % 900);
    l.total = l.unit_price;
    l.vat_rate = money::VATRate(1600);
    s.total += l.total;
    s.lines.push_back(std::move(l));
  }
  s.payments.push_back(sales::Payment{.kind = n % 3 + 1, .amount = s.total});
  return s;
}

void seed_shop(store::DB& db) {
  config::Config cfg = config::Default();
  cfg.Store.Name = "Бенчмарк";
  cfg.Store.Timezone = "Asia/Almaty";
  must(store::SaveSharedConfiguration(db, config::encode_shared(cfg.Document())), "configuration");
  std::vector<products::Product> articles(kArticles);
  for (int i = 0; i < kArticles; ++i) {
    auto& p = articles[std::size_t(i)];
    p.SKU = "B" + std::to_string(i);
    // The lanes look articles up by this code, so an article without it would fail their cycle.
    p.Barcodes = {barcode_of(i)};
    p.Names = {{"ru", "Товар номер " + std::to_string(i)}};
    p.Price = "100.50";
    p.VAT = "16";
    p.Unit = "piece";
  }
  must(store::ReplaceAll(db, std::move(articles), std::nullopt), "articles");
}

// Today's receipts from `from` up to `to`, spread over the shop's day so far.
void seed_receipts(store::DB& db, int from, int to, Time day_start) {
  // Skips the wait for the disk while seeding. It has to be undone below, since the lane cycles
  // are meant to include durable commits.
  must(db.script("PRAGMA synchronous = OFF"), "pragma");
  // The range leaves out to, so the next call can start there without repeating a fiscal id. At
  // 700 ms apart, receipt 49,999 falls about 9 h 43 min after day_start, well before the clock's
  // 22:00.
  for (int n = from; n < to; ++n) {
    must(store::RecordSale(db, receipt("F" + std::to_string(n), n, day_start + std::chrono::milliseconds(n) * 700)),
         "receipt");
  }
  must(db.script("PRAGMA synchronous = FULL"), "pragma");
  // Seeding leaves a long write-ahead log behind; a shop's day would have
  // folded it into the file as it went.
  must(db.script("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Takes a copy, so the caller's list keeps its order. The list must not be empty. The index is p
// times the size, rounded down: 21 values at 0.5 give index 10, and 1,000 at 0.99 give index 990.
// The cap at the last element covers p = 1.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double floor_median(const std::string& address, const httpd::testing::Headers& cookie) {
  std::vector<double> ms;
  for (int i = 0; i < 23; ++i) {
    auto start = Steady::now();
    auto r = httpd::testing::fetch(address, "GET", "/api/floor", cookie);
    if (r.status != 200) die("floor: " + std::to_string(r.status));
    // The first two requests after each seeding only warm up, which leaves 21 for the median.
    if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  return percentile(ms, 0.5);
}

// Lane cycles for `seconds`; the cycle times in ms.
std::vector<double> lane_cycles(const std::string& address, int seconds, std::atomic<int>& next_receipt,
                                Time issued) {
  // Sized before the threads start and not resized afterwards, so each thread can append to its
  // own list without a lock.
  std::vector<std::vector<double>> per_lane(kLanes);
  std::vector<std::thread> lanes;
  const auto until = Steady::now() + std::chrono::seconds(seconds);
  for (int l = 0; l < kLanes; ++l) {
    // l is captured by value because the loop changes it. The other captures are references, which
    // hold because the threads are joined before the function returns.
    lanes.emplace_back([&, l] {
      const std::string id = "lane-" + std::to_string(l + 1);
      const httpd::testing::Headers headers{{"Authorization", kLaneKey}, {"Content-Type", "application/json"},
                                            {"X-Lane", id}};
      httpd::testing::Connection conn(address);
      const std::string heartbeat = R"({"laneId":")" + id +
                                    R"(","storeName":"Бенчмарк","version":"3.1.0","online":true,"shiftOpen":true,)"
                                    R"("phase":"scanning","total":"301.50","items":3,"catalog":"bench"})";
      // Checked between cycles, so a cycle begun just before the end still finishes and counts.
      while (Steady::now() < until) {
        // The atomic increment gives each receipt a number of its own across all lanes and across
        // both runs.
        const int n = next_receipt++;
        auto sale = receipt("L" + std::to_string(n), n, issued);
        // receipt() derives the lane from n, but any thread may draw any n, so the lane is set to
        // the one named in X-Lane.
        sale.lane_id = id;
        // Written out before the clock starts, so building the JSON is not counted as server time.
        const std::string body = json::write(json::to_value(sale));
        auto start = Steady::now();
        auto h = conn.send("POST", "/api/v1/lanes", headers, heartbeat);
        auto t1 = Steady::now();
        auto f = conn.send("GET", "/api/v1/catalog/item?gtin=" + barcode_of(n % kArticles),
                           headers, "");
        auto t2 = Steady::now();
        auto s = conn.send("POST", "/api/v1/sales", headers, body);
        // Prints each cycle over 30 ms, the p99 target, split into its three requests to show
        // which one was slow.
        if (std::getenv("FLOOR_DAY_PARTS")) {
          auto t3 = Steady::now();
          auto d = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
          if (d(start, t3) > 30) std::fprintf(stderr, "slow cycle: heartbeat %.1f lookup %.1f receipt %.1f ms\n",
                                               d(start, t1), d(t1, t2), d(t2, t3));
        }
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        // The lookup must be exactly 200, since n modulo kArticles names a seeded article; the two
        // posts may answer with any status below 300.
        if (h.status >= 300 || f.status != 200 || s.status >= 300)
          die("lane cycle: " + std::to_string(h.status) + " " + std::to_string(f.status) + " " +
              std::to_string(s.status) + " " + f.body.substr(0, 200) + " " + s.body.substr(0, 200));
        per_lane[std::size_t(l)].push_back(ms);
        // The pause lies outside the timed part and holds a lane to fewer than 20 cycles a second.
        // Eight lanes over 8 s give at most about 1,280 cycles, so p99 rests on roughly the dozen
        // slowest.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  for (auto& t : lanes) t.join();
  std::vector<double> all;
  for (auto& v : per_lane) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The disk's own answer: kLanes threads each committing one small row at a
// time, durably, to a database of their own beside the shop's; per commit.
std::vector<double> raw_commits(const std::filesystem::path& dir, int seconds) {
  std::vector<std::vector<double>> per(kLanes);
  std::vector<std::thread> threads;
  const auto until = Steady::now() + std::chrono::seconds(seconds);
  for (int t = 0; t < kLanes; ++t) {
    threads.emplace_back([&, t] {
      // A file per thread keeps them from waiting for each other's SQLite write lock, so what they
      // share is the disk.
      auto raw = store::DB::Open((dir / ("raw" + std::to_string(t) + ".db")).string());
      if (!raw) die(raw.error().message);
      for (int i = 0; Steady::now() < until; ++i) {
        auto start = Steady::now();
        // Outside a transaction each insert commits by itself, so one timing is one commit. The
        // counter gives every row its own lane_id.
        must((*raw)->exec("INSERT INTO lanes (lane_id, last_seen) VALUES (?, '')", {std::to_string(i)}), "raw");
        per[std::size_t(t)].push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main() {
  TempDir dir;
  const Time now = *parse_rfc3339("2026-12-14T17:00:00Z");  // 22:00 in the shop
  // Half a minute after midnight, so even the first receipt belongs to the same shop day as now.
  const Time day_start = *parse_rfc3339("2026-12-13T19:00:30Z");  // 00:00:30 in the shop
  TestClock clock(now);
  auto opened = store::DB::Open((dir.path / "store.db").string(), &clock);
  if (!opened) die(opened.error().message);
  auto& db = **opened;
  seed_shop(db);

  log::Logger logger(clock);
  rilo::bench::Service service(db, logger, &clock, kLaneKey);
  const httpd::testing::Headers& cookie = service.manager();
  const std::string address = service.address();

  int seeded = 0;
  std::vector<std::pair<int, double>> medians;
  // The sizes must rise: each step adds just the receipts from the last size up to the new one,
  // and the ratio below takes the first and last medians as smallest and largest.
  for (int receipts : {1'000, 10'000, 50'000}) {
    seed_receipts(db, seeded, receipts, day_start);
    seeded = receipts;
    medians.emplace_back(receipts, floor_median(address, cookie));
    // Times two store calls directly, without HTTP, to show their share of the floor view. Nine
    // runs give index 4, the middle one.
    if (std::getenv("FLOOR_DAY_PARTS")) {
      const auto* zone = store::location(db);
      const auto day = local_day(zone, now);
      std::vector<double> ms;
      for (int i = 0; i < 9; ++i) {
        auto start = Steady::now();
        (void)store::SalesOfDay(db, zone, day, 10);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
      std::printf("  the day's sums alone: %.2f ms\n", percentile(ms, 0.5));
      ms.clear();
      for (int i = 0; i < 9; ++i) {
        auto start = Steady::now();
        (void)store::Shifts(db, 30);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
      std::printf("  the shifts alone: %.2f ms\n", percentile(ms, 0.5));
    }
    std::printf("floor view, %6d receipts today: median %6.2f ms   (target: at most 20 ms)\n", receipts,
                medians.back().second);
  }
  std::printf("floor view, 50,000 against 1,000 receipts: %.2f   (target: at most 1.5, flat)\n",
              medians.back().second / medians.front().second);

  std::atomic<int> next_receipt{0};
  // 21:59 in the shop, so the lanes' receipts also count towards the day that the consoles are
  // polling.
  const Time issued = now - std::chrono::minutes(1);
  const auto alone = lane_cycles(address, 8, next_receipt, issued);

  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::vector<std::thread> consoles;
  // The consoles start together and without a stagger, so their polls tend to arrive in groups of
  // five. The pause comes on top of the request time, which makes the real interval slightly
  // longer than 500 ms.
  for (int c = 0; c < kConsoles; ++c) {
    consoles.emplace_back([&] {
      while (polling) {
        auto r = httpd::testing::fetch(address, "GET", "/api/floor", cookie);
        if (r.status != 200) die("console poll: " + std::to_string(r.status));
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  const auto watched = lane_cycles(address, 8, next_receipt, issued);
  // Cleared after the lanes have finished, so polling covers their whole run. A console notices
  // after its current request and pause, so the joins can take half a second or more.
  polling = false;
  for (auto& t : consoles) t.join();

  const double p99_alone = percentile(alone, 0.99), p99_watched = percentile(watched, 0.99);
  std::printf("lane cycle (heartbeat + lookup + receipt), %d lanes, 50,000+ receipts today:\n", kLanes);
  std::printf("  alone:                    p50 %6.2f ms, p99 %6.2f ms (%zu cycles)\n", percentile(alone, 0.5),
              p99_alone, alone.size());
  std::printf("  while %d consoles poll:    p50 %6.2f ms, p99 %6.2f ms (%zu cycles, %d polls)   "
              "(target: p99 under 30 ms)\n",
              kConsoles, percentile(watched, 0.5), p99_watched, watched.size(), polls.load());
  std::printf("  p99 while polled against alone: %.2f\n", p99_watched / p99_alone);
  // Runs after lanes and consoles have stopped, so their load does not weigh on the disk figures.
  const auto raw = raw_commits(dir.path, 5);
  std::printf("  the disk: %d threads of durable one-row commits, p50 %.2f ms, p99 %.2f ms "
              "(a cycle holds two durable commits)\n",
              kLanes, percentile(raw, 0.5), percentile(raw, 0.99));
  return 0;
}
