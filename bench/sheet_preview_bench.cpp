// The spreadsheet preview of a 100,000-row x 10-column price list through
// POST /api/admin/import/sheet?dry=1, the whole service on 127.0.0.1
// (bench/sheet_preview.sh writes the workbook once with openpyxl): wall
// time against reading the same workbook with the workbook reader alone,
// in the same run; the rise of resident memory over the first request (a
// fresh process, as after a start); and the size of the reply, whose
// rejections are listed only up to a bound. Targets: at most 2 s and at
// most 100 MB. The resident size after all rounds is printed too: every
// request thread's allocator keeps some of what it freed.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "bench/feeds.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/xlsx/xlsx.h"

namespace {

using namespace rilo;
using namespace rilo::bench;
using namespace rilo::bench::feeds;

constexpr int kRounds = 3;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resident memory now, and the highest it has been, in MB.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: sheet_preview_bench <workbook.xlsx>");
  const std::string book = slurp(argv[1]);
  if (book.empty()) die(std::string("cannot read ") + argv[1]);

  TempDir dir;
  auto db = fresh(dir.path / "store.db");
  log::Logger logger(wall_clock());
  hubserver::Server service(*db, logger, "Бенч", "bench-lane-key-0123456789abcdefghij",
                            "bench-import-key-0123456789abcdefgh", nullptr, "1.0.0");
  auto handler = service.make_handler();
  httpd::Server http(httpd::Options{}, handler.router, handler.wrapper);
  must(http.listen("127.0.0.1:0"), "listen");
  http.start();
  const std::string address = http.local_address();
  config::Staff manager{.ID = "m1", .Name = "Менеджер", .Role = "manager"};
  const std::string session = must(service.sessions().Start(manager), "session");
  const httpd::testing::Headers headers = {{"Cookie", "rilo_shop=" + session},
                                           {"Content-Type", "application/octet-stream"}};

  // The route first: the process's high-water mark then belongs to the
  // request alone. The reader's baseline comes after it.
  std::vector<double> read, preview;
  const double before = rss_mb();
  std::size_t reply_bytes = 0;
  std::int64_t listed = 0, total = 0, created = 0;
  double rise = 0;
  for (int i = 0; i < kRounds; ++i) {
    preview.push_back(seconds([&] {
      auto r = httpd::testing::fetch(address, "POST", "/api/admin/import/sheet?dry=1", headers, book);
      if (r.status != 200) die("preview: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
      reply_bytes = r.body.size();
      auto v = must(json::parse_first(r.body), "reply");
      listed = std::int64_t(v.at("rejected").as_array().size());
      total = v.at("rejectedTotal").as_int64();
      created = v.at("created").as_int64();
    }));
    if (i == 0) rise = peak_rss_mb() - before;
  }
  const double after = rss_mb();
  for (int i = 0; i < kRounds; ++i) read.push_back(seconds([&] { must(xlsx::ReadBytes(book), "read"); }));

  std::printf("workbook: %s, %zu bytes; rounds: %d (medians)\n", argv[1], book.size(), kRounds);
  std::printf("preview through the route: %7.2f s (target <= 2; the reader alone %.2f s, ratio %.2f)\n",
              median(preview), median(read), median(preview) / median(read));
  std::printf("resident memory rise:      %7.1f MB (target <= 100; over %.1f MB resident before the request; "
              "%.1f MB resident after %d)\n",
              rise, before, after, kRounds);
  std::printf("reply: %zu bytes; would create %lld; rejections listed %lld of %lld\n", reply_bytes,
              static_cast<long long>(created), static_cast<long long>(listed), static_cast<long long>(total));
  (void)http.shutdown();
  return 0;
}
