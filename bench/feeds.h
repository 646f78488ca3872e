// The price list and the raw SQLite baseline shared by the catalogue
// benchmarks: a 100,000-article feed, the rows a store keeps of it read back
// as plain values, and those rows inserted with the C API in one
// transaction (prepared statements, the store's connection settings).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "core/catalog/catalog.h"
#include "core/feed/feed.h"
#include "core/store/mappings.h"
#include "core/store/store.h"

namespace rilo::bench::feeds {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kArticles = 100'000;
constexpr int kGroups = 20;

inline std::string ean13(std::int64_t n) {
  std::string body = "46" + std::to_string(1000000000 + n);
  return body + *catalog::CheckDigit(body);
}

// Every 3rd article has a second barcode, every 10th is a loose good with a
// PLU, every 5th is on promotion.
inline feed::Feed full_feed() {
  feed::Feed f;
  f.Mode = "full";
  f.Source = "bench";
  f.Items.reserve(kArticles);
  for (std::int64_t i = 0; i < kArticles; ++i) {
    feed::Item it;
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
inline double seconds(const std::function<void()>& fn, double* cpu = nullptr) {
  auto start = Clock::now();
  const double cpu_start = bench::cpu_ms();
  fn();
  if (cpu) *cpu = (bench::cpu_ms() - cpu_start) / 1e3;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A database file with the schema, mappings for the feed's groups, and
// nothing else.
inline std::unique_ptr<store::DB> fresh(const fs::path& file) {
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

inline constexpr const char* kColumns =
    "sku, pos_id, ntin, names, item_code, plu, price, promo_price, promo_from, promo_to, vat, unit, "
    "categories, marking, max_qty, min_weight, max_weight, shelf_group, in_picker, disabled, "
    "source_group, needs_review, review_reason, position, updated_at";
// Integer columns, by index in kColumns.
inline bool integer_column(int c) { return c == 14 || c == 15 || c == 16 || c == 18 || c == 19 || c == 21 || c == 23; }

inline sqlite3* open_raw(const fs::path& file) {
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

inline Stored read_back(const fs::path& file) {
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
inline double raw_insert(const fs::path& file, const Stored& rows, double* cpu) {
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


}  // namespace rilo::bench::feeds
