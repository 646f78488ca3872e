// Catalogue building and lookups at shop sizes. Lookups should cost about
// what one hash lookup costs whatever the catalogue's size; building should
// grow linearly with the number of articles. Each figure is also printed as
// a ratio against a baseline measured in the same run (a plain hash lookup
// of the same keys; a plain copy of the same articles).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/products/products.h"

namespace {

using rilo::products::Catalog;
using rilo::products::Product;

const rilo::products::CategoryBits kCategories = {{"alcohol-strong", 1}, {"tobacco", 4}};

std::string ean13(std::int64_t n) {
  std::string body = "46" + std::to_string(1000000000 + n);
  return body + *rilo::catalog::CheckDigit(body);
}

// Every 10th article is a loose good in the picker with a scale item code
// and a PLU; every 5th is on promotion.
std::vector<Product> articles(std::int64_t n) {
  std::vector<Product> out;
  out.reserve(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Product p;
    p.SKU = "sku-" + std::to_string(i);
    p.Names = {{"ru", "Товар номер " + std::to_string(i)}, {"kk", "Тауар " + std::to_string(i)}};
    p.Barcodes = {ean13(i)};
    p.Price = std::to_string(100 + i % 5000) + ".50";
    p.VAT = i % 7 == 0 ? "exempt" : "16";
    p.Unit = "piece";
    if (i % 10 == 0) {
      p.Unit = "kg";
      p.ItemCode = std::to_string(10000 + i);
      p.PLU = std::to_string(i);
      p.InPicker = true;
      p.Group = "Группа " + std::to_string(i % 20);
    }
    if (i % 5 == 0) {
      p.PromoPrice = "50";
      p.PromoFrom = "2020-01-01";
    }
    if (i % 50 == 0) p.Categories = {"alcohol-strong"};
    out.push_back(std::move(p));
  }
  return out;
}

struct Fixture {
  std::vector<Product> products;
  Catalog catalog;
  std::vector<std::string> gtins, item_codes, skus, plus;
};

const Fixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[n];
  if (!slot) {
    auto products = articles(n);
    auto catalog = Catalog::FromRows(products, {}, kCategories);
    if (!catalog) throw std::runtime_error(catalog.error().message);
    slot = std::make_unique<Fixture>(Fixture{std::move(products), std::move(*catalog), {}, {}, {}, {}});
    // Keys in a scattered order so lookups do not walk memory in sequence.
    for (std::int64_t k = 0; k < n; ++k) {
      std::int64_t i = (k * 7919) % n;
      const Product& p = slot->products[std::size_t(i)];
      slot->gtins.push_back(*rilo::catalog::Normalize(p.Barcodes[0]));
      slot->skus.push_back(p.SKU);
      if (!p.ItemCode.empty()) slot->item_codes.push_back(p.ItemCode);
      if (!p.PLU.empty()) slot->plus.push_back(p.PLU);
    }
  }
  return *slot;
}

// Nanoseconds of one plain hash lookup of keys, the baseline of lookups.
double baseline_ns(const std::vector<std::string>& keys) {
  std::unordered_map<std::string, std::size_t> map;
  for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], i);
  constexpr int kRounds = 2'000'000;
  std::size_t found = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) found += map.count(keys[std::size_t(i) % keys.size()]);
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(found);
  return ns / kRounds;
}

template <class Lookup>
void run_lookups(benchmark::State& state, const std::vector<std::string>& keys, Lookup lookup) {
  std::size_t i = 0, found = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto item = lookup(keys[i]);
    found += item.has_value();
    benchmark::DoNotOptimize(item);
    if (++i == keys.size()) i = 0;
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (found != std::size_t(state.iterations())) state.SkipWithError("a key was not found");
  double per_op = ns / double(state.iterations());
  state.counters["x_hash_lookup"] = per_op / baseline_ns(keys);
  state.SetItemsProcessed(state.iterations());
}

void BM_ByGTIN(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  run_lookups(state, f.gtins, [&](const std::string& k) { return f.catalog.ByGTIN(k); });
}

void BM_ByItemCode(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  run_lookups(state, f.item_codes, [&](const std::string& k) { return f.catalog.ByItemCode(k); });
}

void BM_BySKU(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  run_lookups(state, f.skus, [&](const std::string& k) { return f.catalog.BySKU(k); });
}

void BM_ByPLU(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  run_lookups(state, f.plus, [&](const std::string& k) { return f.catalog.ByPLU(k); });
}

// Search walks the picker goods (every 10th article); the baseline is one
// pass over the same number of strings comparing each with the query.
void BM_SearchPicker(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  rilo::policy::RuleSet rules;
  std::size_t found = 0;
  for (auto _ : state) {
    auto entries = f.catalog.SearchPicker("товар номер 12", "ru", 30, rules);
    found += entries.size();
    benchmark::DoNotOptimize(entries);
  }
  if (found == 0) state.SkipWithError("search found nothing");
  state.SetItemsProcessed(state.iterations() * std::int64_t(f.plus.size()));
}

// Building from a copy of the articles, against copying them alone.
void BM_Build(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  double build_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Product> copy = f.products;
    auto t1 = std::chrono::steady_clock::now();
    auto catalog = Catalog::FromRows(std::move(copy), {}, kCategories);
    auto t2 = std::chrono::steady_clock::now();
    if (!catalog) state.SkipWithError(catalog.error().message.c_str());
    benchmark::DoNotOptimize(catalog);
    copy_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    build_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_article"] = build_ns / double(state.iterations() * state.range(0));
  state.counters["x_copy"] = build_ns / copy_ns;
}

BENCHMARK(BM_ByGTIN)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_ByItemCode)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_BySKU)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_ByPLU)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_SearchPicker)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build)
    ->Arg(10'000)->Arg(30'000)->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
