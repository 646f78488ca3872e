// The console's floor view and receipt journal over a year of history:
// 365 days of 1,000 receipts (ten lanes, a shift per lane and day, three
// lines each, a few refunds, some still pending) and 100,000 articles.
// Served by the whole service on 127.0.0.1 to a signed-in manager; prints
// the median and worst of repeated requests (targets: floor under 50 ms,
// journal over the last 14 days under 100 ms).
// FLOOR_BENCH_DAYS=<n> seeds fewer days; FLOOR_BENCH_ONLY=<path> measures
// one target; FLOOR_BENCH_SOURCES=1 also times each source of the floor
// view alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "bench/service.h"
#include "core/config/config.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"
#include "core/log/log.h"
#include "core/store/products.h"
#include "core/store/sales.h"
#include "core/store/shared.h"
#include "core/store/totals.h"
#include "core/store/approvals.h"
#include "core/store/store.h"

namespace {

using rilo::bench::die;
using rilo::bench::must;
using rilo::bench::cpu_ms;
using rilo::bench::TempDir;

namespace fs = std::filesystem;
using namespace rilo;
using Steady = std::chrono::steady_clock;

// Fills a temporary database through the store's own calls, then builds the service on it and
// times GET requests sent from the same process. Seeding ends before the service exists, so
// requests read settled data. The database and the service share one test clock, set to the
// evening of the last seeded day. Ids, articles and refunds follow from the day and receipt
// counters, so runs with equal day counts seed equal data. A failed call or an answer other than
// 200 ends in die, while a missed target is merely visible in the printout.
constexpr int kPerDay = 1000;
constexpr int kLanes = 10;
constexpr int kArticles = 100'000;

// A missing, zero, negative or non-numeric FLOOR_BENCH_DAYS falls back to 365, since atoi gives 0
// for text without a leading number.
int seeded_days() {
  const char* n = std::getenv("FLOOR_BENCH_DAYS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 365;
}

// Everything but the time is derived from day and n, so the pair must be unique: the fiscal id,
// the transaction id and the refund ids made in seed() are all built on it.
sales::Sale receipt(int day, int n, Time issued) {
  sales::Sale s;
  s.fiscal_id = "F" + std::to_string(day) + "-" + std::to_string(n);
  s.lane_id = "lane-" + std::to_string(n % kLanes + 1);
  s.shift_id = "S" + std::to_string(day) + "-" + s.lane_id;
  s.transaction_id = "T" + s.fiscal_id;
  s.issued_at = issued;
  for (int i = 1; i <= 3; ++i) {
    sales::Line l;
    l.index = i;
    const int article = (day * 7919 + n * 31 + i) % kArticles;
    l.sku = "B" + std::to_string(article);
    // Adding 1000000000 keeps the number ten digits wide: article 7984 becomes 04601000007984.
    l.gtin = "0460" + std::to_string(1000000000 + article);
    l.name = "Товар номер " + std::to_string(article);
    l.unit = "piece";
    l.qty = money::Qty(1000);
    l.unit_price = money::Amount(10050 + article % 900);
    l.total = l.unit_price;
    l.vat_rate = money::VATRate(1600);
    // Summed before the move below, after which l must not be read.
    s.total += l.total;
    s.lines.push_back(std::move(l));
  }
  // One payment covers the whole receipt, so it has to follow the loop that completes the total.
  s.payments.push_back(sales::Payment{.kind = n % 3 + 1, .amount = s.total});
  return s;
}

void seed(store::DB& db, Time now) {
  config::Config cfg = config::Default();
  cfg.Store.Name = "Бенчмарк";
  cfg.Store.Timezone = "Asia/Almaty";
  auto saved = store::SaveSharedConfiguration(db, config::encode_shared(cfg.Document()));
  if (!saved) die(saved.error().message);

  std::vector<products::Product> articles(kArticles);
  for (int i = 0; i < kArticles; ++i) {
    auto& p = articles[std::size_t(i)];
    p.SKU = "B" + std::to_string(i);
    p.Names = {{"ru", "Товар номер " + std::to_string(i)}};
    p.Price = "100.50";
    p.VAT = "16";
    p.Unit = "piece";
    // Marks 200 of the 100,000 articles.
    p.NeedsReview = i % 500 == 0;
  }
  must(store::ReplaceAll(db, std::move(articles), std::nullopt), "articles");

  // Seeding only: a year of receipts without waiting for the disk each time.
  must(db.script("PRAGMA synchronous = OFF"), "pragma");
  const int days = seeded_days();
  for (int day = 0; day < days; ++day) {
    // The last day starts 12 hours before now, at 07:00 in the shop. Receipts 40 s apart put
    // number 999 at 18:06, so none is dated after now and a day's receipts stay within one shop
    // day.
    const Time start = now - std::chrono::hours(24) * (days - 1 - day) - std::chrono::hours(12);
    for (int n = 0; n < kPerDay; ++n) {
      auto s = receipt(day, n, start + std::chrono::seconds(40) * n);
      must(store::RecordSale(db, s), "receipt");
      // Five refunds a day, for receipts 0, 200, 400, 600 and 800.
      if (n % 200 == 0) {
        sales::Refund r;
        r.request_id = "R" + s.fiscal_id;
        r.fiscal_id = s.fiscal_id;
        r.lane_id = s.lane_id;
        r.by = "m1";
        r.by_name = "Менеджер";
        r.state = std::string(sales::kPending);
        r.started_at = s.issued_at + std::chrono::minutes(5);
        r.amount = s.lines[0].total;
        // Names the line by its index, which starts at 1, so it matches the amount taken from
        // lines[0].
        r.lines = {1};
        auto claimed = store::ClaimRefund(db, r);
        if (!claimed) die(claimed.error().message);
        // Days 0, 50, 100 and so on up to 350 keep their refunds pending: 40 refunds in a full
        // year.
        if (day % 50 != 0) {  // most end; a few stay stuck
          r.state = std::string(sales::kDone);
          r.finished_at = r.started_at + std::chrono::minutes(1);
          must(store::FinishRefund(db, r), "refund");
        }
      }
    }
    if (day % 30 == 0) std::fprintf(stderr, "seeded %d of %d days\n", day + 1, days);
  }
  must(db.script("PRAGMA synchronous = FULL"), "pragma");
}

// Wall and CPU times are sorted separately, so the two medians may come from different requests;
// bytes is the size of the last answer.
struct Figures {
  double median_ms, worst_ms, cpu_ms;
  std::size_t bytes;
};

// CPU time of the whole process (server and client threads): on a busy
// machine it moves far less than the wall clock.
Figures measure(const std::string& address, const std::string& target, const httpd::testing::Headers& cookie,
                int times) {
  // times must be at least 1, because the worst and median are read from these lists unchecked.
  std::vector<double> ms, cpu;
  std::size_t bytes = 0;
  for (int i = 0; i < times; ++i) {
    auto start = Steady::now();
    const double cpu_start = cpu_ms();
    auto r = httpd::testing::fetch(address, "GET", target, cookie);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    cpu.push_back(cpu_ms() - cpu_start);
    // Checked after both clocks are read, so the check is not part of the times.
    if (r.status != 200) die(target + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    bytes = r.body.size();
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  // With 21 requests this takes index 10, the true middle; an even count takes the upper of the
  // two middle values.
  return {ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2], bytes};
}

}  // namespace

int main() {
  // Declared first, so it is destroyed last, after the database whose file lies in it.
  TempDir dir;
  const Time now = *parse_rfc3339("2026-12-14T14:00:00Z");  // 19:00 in the shop
  TestClock clock(now);
  auto opened = store::DB::Open((dir.path / "store.db").string(), &clock);
  if (!opened) die(opened.error().message);
  auto& db = **opened;
  auto t0 = Steady::now();
  seed(db, now);
  std::printf("seeded %d days x %d receipts and %d articles in %.0f s\n", seeded_days(), kPerDay, kArticles,
              std::chrono::duration<double>(Steady::now() - t0).count());

  // Where the floor view's time goes: each source alone, same data.
  if (std::getenv("FLOOR_BENCH_SOURCES")) {
    // Runs before the service is built, so no server thread competes with the sources.
    const auto day = day_of(store::location(db), now);
    // The calls go straight to the store and drop their results. The last one starts 13 days
    // before today's midnight, which with today makes 14 days.
    const std::pair<const char*, std::function<void()>> sources[] = {
        {"Count", [&] { (void)store::Count(db); }},
        {"CountUnresolved", [&] { (void)store::CountUnresolved(db); }},
        {"TotalsBetween", [&] { (void)store::TotalsBetween(db, day.from, day.to); }},
        {"Shifts(30)", [&] { (void)store::Shifts(db, 30); }},
        {"Responses", [&] { (void)store::Responses(db, day.from, day.to); }},
        {"TopArticles(10)", [&] { (void)store::TopArticles(db, day.from, day.to, 10); }},
        {"RecentSales(25)", [&] { (void)store::RecentSales(db, 25); }},
        {"UnfinishedRefunds", [&] { (void)store::UnfinishedRefunds(db); }},
        {"OpenApprovals", [&] { (void)store::OpenApprovals(db); }},
        {"ListedSalesSince(14 days)", [&] { (void)store::ListedSalesSince(db, day.from - std::chrono::hours(24 * 13), 10000); }},
    };
    for (const auto& [name, run] : sources) {
      std::vector<double> ms;
      for (int i = 0; i < 7; ++i) {
        auto start = Steady::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
      // Seven runs give index 3 as the median, so a slow first run does not decide the figure.
      std::sort(ms.begin(), ms.end());
      std::printf("  %-20s %7.1f ms\n", name, ms[ms.size() / 2]);
    }
  }

  log::Logger logger(clock);
  rilo::bench::Service service(db, logger, &clock, std::string(40, 'k'));
  // A reference into the service, valid while the service lives.
  const httpd::testing::Headers& cookie = service.manager();
  const std::string address = service.address();

  struct Case {
    const char* name;
    std::string target;
    double target_ms;
  } cases[] = {
      {"floor view", "/api/floor", 50},
      {"journal, 14 days", "/api/admin/receipts", 100},
      {"journal search", "/api/admin/receipts?q=%D1%82%D0%BE%D0%B2%D0%B0%D1%80%20%D0%BD%D0%BE%D0%BC%D0%B5%D1%80%2012", 100},
  };
  const char* only = std::getenv("FLOOR_BENCH_ONLY");  // a target path, for profiling
  for (const auto& c : cases) {
    // The whole target has to match, query included: /api/admin/receipts picks the journal but not
    // the search. A value that matches nothing measures nothing.
    if (only && c.target != only) continue;
    measure(address, c.target, cookie, 2);  // warm
    auto f = measure(address, c.target, cookie, 21);
    std::printf("%-18s median %7.1f ms, worst %7.1f ms, cpu %7.1f ms, %7zu bytes   (target: under %.0f ms)\n",
                c.name, f.median_ms, f.worst_ms, f.cpu_ms, f.bytes, c.target_ms);
  }
  return 0;
}
