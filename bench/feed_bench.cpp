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
#include "bench/feeds.h"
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
using namespace rilo::bench::feeds;

namespace fs = std::filesystem;
using namespace rilo;
int rounds() {
  const char* n = std::getenv("FEED_BENCH_ROUNDS");  // fewer for profiling
  return n && std::atoi(n) > 0 ? std::atoi(n) : 5;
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
  const feed::Feed feed = full_feed();
  // What a 1C upload applies: the same list, changing known articles only.
  feed::Feed from_1c = feed;
  from_1c.UpdateKnownOnly = true;
  const int kRounds = rounds();
  std::vector<double> applied, raw, again, previewed, version, text_max, applied_cpu, raw_cpu;
  Stored rows;
  for (int round = 0; round < kRounds; ++round) {
    {
      TempDir dir;
      const fs::path file = dir.path / "store.db";
      auto db = fresh(file);
      feed::Result r;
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
