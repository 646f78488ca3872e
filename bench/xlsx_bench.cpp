// Reads one workbook file with the workbook reader several times: prints the
// best and median read time and the process's peak resident memory
// (bench/xlsx_bench.sh compares them with unzip and openpyxl).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/xlsx/xlsx.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xlsx_bench <workbook.xlsx> [runs]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> ms;
  std::size_t rows = 0, cells = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto sheets = rilo::xlsx::ReadFile(path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!sheets) {
      std::fprintf(stderr, "%s\n", sheets.error().message.c_str());
      return 1;
    }
    rows = cells = 0;
    for (const auto& s : *sheets) {
      rows += s.Rows.size();
      for (const auto& r : s.Rows) cells += r.size();
    }
  }
  std::sort(ms.begin(), ms.end());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("rows=%zu cells=%zu best_ms=%.1f median_ms=%.1f peak_rss_mb=%.1f\n", rows, cells, ms.front(),
              ms[ms.size() / 2], static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
