// A full price list of 100,000 articles applied to an empty catalogue,
// against inserting the very rows it stored with plain SQLite (prepared
// statements, one transaction) into a file with the same schema and
// connection settings. Rounds alternate between the two; the medians and
// their ratio are printed (target: at most 3). Also shown: the same feed
// applied again as a 1C upload onto the full catalogue (every article
// updated), a preview
// of it, and reading the catalogue version afterwards beside a plain text
// maximum over the same rows.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "core/catalog/catalog.h"
#include "core/store/import.h"
#include "core/store/mappings.h"
#include "core/store/products.h"
#include "core/store/store.h"

namespace {

using rilo::bench::die;
using rilo::bench::must;
using rilo::bench::median;
using rilo::bench::TempDir;

namespace fs = std::filesystem;
using namespace rilo;
using Clock = std::chrono::steady_clock;

constexpr int kArticles = 100'000;
int rounds() {
  const char* n = std::getenv("FEED_BENCH_ROUNDS");  // fewer for profiling
  return n && std::atoi(n) > 0 ? std::atoi(n) : 5;
}
constexpr int kGroups = 20;

std::string ean13(std::int64_t n) {
  std::string body = "46" + std::to_string(1000000000 + n);
  return body + *catalog::CheckDigit(body);
}

// Every 3rd article has a second barcode, every 10th is a loose good with a
// PLU, every 5th is on promotion.
store::feed::Feed full_feed() {
  store::feed::Feed f;
  f.Mode = "full";
  f.Source = "bench";
  f.Items.reserve(kArticles);
  for (std::int64_t i = 0; i < kArticles; ++i) {
    store::feed::Item it;
    it.SKU = "sku-" + std::to_string(i);
    it.PosID = "pos-" + std::to_string(i);
    it.Name = "Товар номер " + std::to_string(i);
    it.NameKK = "Тауар " + std::to_string(i);
    it.Group = "Группа " + std::to_string(i % kGroups);
    it.Barcodes = {ean13(i)};
    if (i % 3 == 0) it.Barcodes.push_back(ean13(kArticles + i));
    it.Price = std::to_string(100 + i % 5000) + ".50";
    it.VAT = i % 7 == 0 ? "exempt" : "16";
    if (i % 10 == 0) {
      it.Unit = "kg";
      it.PLU = std::to_string(i);
      it.ItemCode = std::to_string(10000 + i);
    }
    if (i % 5 == 0) {
      it.PromoPrice = "50";
      it.PromoFrom = "2020-01-01";
    }
    f.Items.push_back(std::move(it));
  }
  return f;
}

// Wall time, and CPU time beside it in `cpu` when given: on a busy machine
// the CPU ratio is the steadier of the two.
double seconds(const std::function<void()>& fn, double* cpu = nullptr) {
  auto start = Clock::now();
  const double cpu_start = bench::cpu_ms();
  fn();
  if (cpu) *cpu = (bench::cpu_ms() - cpu_start) / 1e3;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A database file with the schema, mappings for the feed's groups, and
// nothing else.
std::unique_ptr<store::DB> fresh(const fs::path& file) {
  auto db = must(store::DB::Open(file.string()), "open");
  for (int g = 0; g < kGroups; ++g)
    must(store::SetMapping(*db, "Группа " + std::to_string(g), {}, "bench"), "mapping");
  return db;
}

// The stored rows, read back as text/integer values in column order.
struct Stored {
  static constexpr int kColumns = 25;
  std::vector<std::vector<std::string>> products;  // every column as text
  std::vector<std::pair<std::string, std::string>> barcodes;
};

constexpr const char* kColumns =
    "sku, pos_id, ntin, names, item_code, plu, price, promo_price, promo_from, promo_to, vat, unit, "
    "categories, marking, max_qty, min_weight, max_weight, shelf_group, in_picker, disabled, "
    "source_group, needs_review, review_reason, position, updated_at";
// Integer columns, by index in kColumns.
bool integer_column(int c) { return c == 14 || c == 15 || c == 16 || c == 18 || c == 19 || c == 21 || c == 23; }

sqlite3* open_raw(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("raw open");
  char* err = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                   "PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768",
                   nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string("raw pragmas: ") + (err ? err : ""));
  return db;
}

Stored read_back(const fs::path& file) {
  Stored out;
  sqlite3* db = open_raw(file);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT ") + kColumns + " FROM products").c_str(), -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < Stored::kColumns; ++c)
      row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
    out.products.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT code, sku FROM barcodes", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    out.barcodes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// The baseline: the same rows inserted with the C API in one transaction.
double raw_insert(const fs::path& file, const Stored& rows, double* cpu) {
  sqlite3* db = open_raw(file);
  double t = seconds([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* code = nullptr;
    std::string sql = std::string("INSERT INTO products (") + kColumns +
                      ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO barcodes (code, sku) VALUES (?,?)", -1, &code, nullptr);
    for (const auto& row : rows.products) {
      for (int c = 0; c < Stored::kColumns; ++c) {
        if (integer_column(c)) sqlite3_bind_int64(ins, c + 1, std::stoll(row[std::size_t(c)]));
        else sqlite3_bind_text(ins, c + 1, row[std::size_t(c)].c_str(), int(row[std::size_t(c)].size()), SQLITE_STATIC);
      }
      if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("raw insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
    for (const auto& [c, sku] : rows.barcodes) {
      sqlite3_bind_text(code, 1, c.c_str(), int(c.size()), SQLITE_STATIC);
      sqlite3_bind_text(code, 2, sku.c_str(), int(sku.size()), SQLITE_STATIC);
      if (sqlite3_step(code) != SQLITE_DONE) die(std::string("raw barcode: ") + sqlite3_errmsg(db));
      sqlite3_reset(code);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(code);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("raw commit");
  }, cpu);
  sqlite3_close(db);
  return t;
}

// The raw baseline alone for the rows of an existing database file: the
// median of three inserts, in milliseconds (for bench/feed_under_load.sh).
int raw_only(const fs::path& file) {
  const Stored rows = read_back(file);
  std::vector<double> raw;
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const fs::path copy = dir.path / "store.db";
    must(fresh(copy)->Close(), "close");
    raw.push_back(raw_insert(copy, rows, nullptr));
  }
  std::printf("%.1f\n", median(raw) * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--raw") return raw_only(argv[2]);
  const store::feed::Feed feed = full_feed();
  // What a 1C upload applies: the same list, changing known articles only.
  store::feed::Feed from_1c = feed;
  from_1c.UpdateKnownOnly = true;
  const int kRounds = rounds();
  std::vector<double> applied, raw, again, previewed, version, text_max, applied_cpu, raw_cpu;
  Stored rows;
  for (int round = 0; round < kRounds; ++round) {
    {
      TempDir dir;
      const fs::path file = dir.path / "store.db";
      auto db = fresh(file);
      store::feed::Result r;
      double cpu = 0;
      applied.push_back(seconds([&] { r = must(store::Apply(*db, feed), "apply"); }, &cpu));
      applied_cpu.push_back(cpu);
      if (r.Created != kArticles || !r.Rejected.empty()) die("the feed did not create every article");
      previewed.push_back(seconds([&] { must(store::Preview(*db, feed), "preview"); }));
      again.push_back(seconds([&] { r = must(store::Apply(*db, from_1c), "apply again"); }));
      if (r.Updated != kArticles) die("the second feed did not update every article");
      version.push_back(seconds([&] { must(store::CatalogVersion(*db), "version"); }));
      text_max.push_back(seconds([&] {
        must(db->query_text("SELECT (SELECT max(updated_at) FROM products) || (SELECT count(*) FROM products)"),
             "text maximum");
      }));
      must(db->Close(), "close");
      db.reset();
      if (round == 0) rows = read_back(file);
    }
    {
      TempDir dir;
      const fs::path file = dir.path / "store.db";
      must(fresh(file)->Close(), "close");
      double cpu = 0;
      raw.push_back(raw_insert(file, rows, &cpu));
      raw_cpu.push_back(cpu);
    }
  }
  const double a = median(applied), b = median(raw);
  std::printf("articles: %d, barcodes: %zu, rounds: %d (medians)\n", kArticles, rows.barcodes.size(), kRounds);
  std::printf("raw SQLite insert of the same rows: %8.1f ms\n", b * 1000);
  std::printf("Apply, full feed, empty catalogue:  %8.1f ms\n", a * 1000);
  std::printf("ratio Apply / raw insert:           %8.2f (target <= 3)\n", a / b);
  std::printf("the same in CPU time:               %8.1f ms / %.1f ms = %.2f\n", median(applied_cpu) * 1000,
              median(raw_cpu) * 1000, median(applied_cpu) / median(raw_cpu));
  std::printf("Preview onto the full catalogue:    %8.1f ms\n", median(previewed) * 1000);
  std::printf("1C feed onto the full catalogue:    %8.1f ms (ratio %.2f, target <= 3)\n", median(again) * 1000,
              median(again) / b);
  std::printf("CatalogVersion after a write:       %8.1f ms (a text max() and count: %.1f ms)\n",
              median(version) * 1000, median(text_max) * 1000);
  return 0;
}
