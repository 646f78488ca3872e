// Receipts recorded per second through POST /api/v1/sales (the whole
// service on 127.0.0.1: HTTP, the lane key, JSON, the receipt check and the
// durable upsert) against raw SQLite durable commits on the same disk: one
// small row per transaction, WAL, synchronous FULL, prepared statement, no
// HTTP. Rounds alternate between the two; the medians and their ratio are
// printed (target: at least 0.5). The route is also shown with several
// lanes posting at once.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/store/store.h"

namespace {

using rilo::bench::die;
using rilo::bench::median;
using rilo::bench::TempDir;

namespace fs = std::filesystem;
using namespace rilo;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLaneKey = "bench-lane-key-0123456789abcdefghij";

int per_round() {
  const char* n = std::getenv("SALES_BENCH_RECEIPTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}
constexpr int kRounds = 5;

double seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A receipt of five lines paid by card, as a lane sends it.
std::string receipt(const std::string& fiscal_id, const std::string& lane) {
  json::array lines;
  std::int64_t total = 0;
  for (int i = 1; i <= 5; ++i) {
    const std::int64_t price = 12050 * i;
    total += price;
    lines.push_back(json::object{{"index", i},
                                 {"sku", "SKU-" + std::to_string(1000 + i)},
                                 {"gtin", "0460000000001" + std::to_string(i)},
                                 {"name", "Товар номер " + std::to_string(i)},
                                 {"unit", "piece"},
                                 {"qty", 1000},
                                 {"unitPrice", price},
                                 {"total", price},
                                 {"vatRate", 1600},
                                 {"vatAmount", price * 16 / 116}});
  }
  return json::write(json::object{
      {"fiscalId", fiscal_id},
      {"laneId", lane},
      {"transactionId", "T-" + fiscal_id},
      {"shiftId", "SH-1"},
      {"issuedAt", "2026-03-02T08:30:00.125Z"},
      {"docNumber", 17},
      {"total", total},
      {"lines", lines},
      {"payments", json::array{json::object{{"kind", 2}, {"amount", total}, {"rrn", "123456789012"},
                                            {"cardMask", "4400****1234"}}}}});
}

// Commits before the clock starts, so that both sides are timed in the
// steady state: a fresh write-ahead log grows with every commit (and each
// sync then also writes the file's new size) until the first checkpoint at
// 1000 pages, after which it is written over in place.
constexpr int kWarmPages = 1200;

// The baseline: n autocommit inserts of a small row (one page each).
double raw_commits(const fs::path& file, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("raw open");
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, fiscal_id TEXT NOT NULL, total INTEGER NOT NULL)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    die(std::string("raw schema: ") + sqlite3_errmsg(db));
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (fiscal_id, total) VALUES (?, ?)", -1, &ins, nullptr);
  auto insert = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = fmt::format("F{}", i);
      sqlite3_bind_text(ins, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, 180750 + i);
      if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("raw insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
  };
  insert(0, kWarmPages);
  const double t = seconds([&] { insert(kWarmPages, kWarmPages + n); });
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return n / t;
}

// The whole service on a fresh database, listening on loopback.
struct Service {
  explicit Service(const fs::path& file) {
    auto opened = store::DB::Open(file.string());
    if (!opened) die("open: " + opened.error().message);
    db = std::move(*opened);
    server = std::make_unique<hubserver::Server>(*db, logger, "Bench", std::string(kLaneKey), "", nullptr, "bench");
    auto h = server->make_handler();
    http = std::make_unique<httpd::Server>(httpd::Options{}, h.router, h.wrapper);
    if (auto r = http->listen("127.0.0.1:0"); !r) die("listen: " + r.error().message);
    http->start();
    address = http->local_address();
  }
  ~Service() {
    (void)http->shutdown();
    http.reset();
    server.reset();
    (void)db->Close();
  }

  log::Logger logger;  // no sinks: the request log costs its formatting only
  std::unique_ptr<store::DB> db;
  std::unique_ptr<hubserver::Server> server;
  std::unique_ptr<httpd::Server> http;
  std::string address;
};

// Receipts first..first+n through the route from `lanes` lanes at once, each
// on its own keep-alive connection; the seconds it took.
double post(const Service& s, int first, int n, int lanes) {
  const httpd::testing::Headers headers = {{"Authorization", "Bearer " + std::string(kLaneKey)}};
  std::vector<std::vector<std::string>> bodies(static_cast<size_t>(lanes));
  for (int i = first; i < first + n; ++i) {
    const std::string lane = fmt::format("L{}", i % lanes + 1);
    bodies[static_cast<size_t>(i % lanes)].push_back(receipt(fmt::format("F{}", i), lane));
  }
  return seconds([&] {
    std::vector<std::thread> threads;
    for (const auto& mine : bodies) {
      threads.emplace_back([&] {
        httpd::testing::Connection c(s.address);
        for (const auto& body : mine) {
          auto r = c.send("POST", "/api/v1/sales", headers, body);
          if (r.status != 200) die("route: " + std::to_string(r.status) + " " + r.body);
        }
      });
    }
    for (auto& t : threads) t.join();
  });
}

// Receipts per second through the route in the steady state (a receipt
// writes about four pages).
double route(const fs::path& file, int n, int lanes) {
  Service s(file);
  constexpr int kWarm = kWarmPages / 4;
  post(s, 0, kWarm, lanes);
  const double t = post(s, kWarm, n, lanes);
  auto stored = s.db->query_int("SELECT count(*) FROM sales");
  if (!stored || !*stored || **stored != kWarm + n) die("route: not every receipt was stored");
  return n / t;
}

}  // namespace

int main() {
  const int n = per_round();
  TempDir dir;
  std::vector<double> raw, one, four;
  for (int round = 0; round < kRounds; ++round) {
    const auto base = dir.path / std::to_string(round);
    fs::create_directories(base);
    // Which side goes first alternates, so neither always meets the disk
    // busy with the other's leftovers.
    if (round % 2 == 0) raw.push_back(raw_commits(base / "raw.db", n));
    one.push_back(route(base / "one.db", n, 1));
    four.push_back(route(base / "four.db", n, 4));
    if (round % 2 == 1) raw.push_back(raw_commits(base / "raw.db", n));
    std::printf("round %d: raw %.0f/s, route %.0f/s, route with 4 lanes %.0f/s\n", round + 1, raw.back(),
                one.back(), four.back());
    fs::remove_all(base);
  }
  const double r = median(raw), o = median(one), f = median(four);
  std::printf("\n%d receipts a round, medians of %d rounds\n", n, kRounds);
  std::printf("raw SQLite durable commits (one small row each): %.0f/s\n", r);
  std::printf("POST /api/v1/sales, one lane:                    %.0f/s  ratio %.2f (target: at least 0.5)\n", o,
              o / r);
  std::printf("POST /api/v1/sales, 4 lanes at once:             %.0f/s  ratio %.2f\n", f, f / r);
  return 0;
}
