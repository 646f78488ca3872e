#include "apps/shop/internal/hubserver/floorview.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace rilo::hubserver::floor {
namespace {

using namespace std::chrono_literals;
using date::year_month_day;

Time at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

TEST(FloorText, HumanMillis) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0 с"},           {1'500, "1 с"},        {59'999, "59 с"},       {60'000, "1 мин 00 с"},
      {65'000, "1 мин 05 с"}, {3'599'999, "59 мин 59 с"}, {3'600'000, "1 ч"}, {7'199'999, "1 ч"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(humanMillis(ms), want) << ms;
}

TEST(FloorText, PaymentNames) {
  EXPECT_EQ(paymentName(1), "наличными");
  EXPECT_EQ(paymentName(2), "картой");
  EXPECT_EQ(paymentName(3), "по QR");
  EXPECT_EQ(paymentName(7), "7");
  sales::Totals t;
  t.sales = 4;
  t.by_kind = {{1, money::Amount(100)}, {2, money::Amount(250)}, {3, money::Amount(1)}, {7, money::Amount(-5)}};
  EXPECT_EQ(json::write(toTotalsView(t)),
            R"({"sales":4,"salesTotal":"0.00","refunds":0,"refundsTotal":"0.00",)"
            R"("byKind":{"7":"-0.05","картой":"2.50","наличными":"1.00","по QR":"0.01"}})");
  EXPECT_EQ(json::write(toTotalsView({})), R"({"sales":0,"salesTotal":"0.00","refunds":0,"refundsTotal":"0.00"})");
}

TEST(FloorText, LocalTextInTheShopsZone) {
  // Yesterday 23:59 in Almaty is 17:59 UTC.
  EXPECT_EQ(local_text(date::locate_zone("Asia/Almaty"), at("2026-08-19T18:59:00Z"), "{:%d.%m.%Y %H:%M}"),
            "19.08.2026 23:59");
}

TEST(FloorText, LocalTextAcrossZonesAndClockChanges) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const struct {
    const date::time_zone* zone;
    const char* instant;
    LocalFormat format;
    const char* want;
  } cases[] = {
      {date::locate_zone("Asia/Almaty"), "2026-12-31T19:00:05.9Z", "{:%d.%m.%Y %H:%M:%S}", "01.01.2027 00:00:05"},
      {berlin, "2026-03-29T00:59:59Z", "{:%d.%m %H:%M:%S}", "29.03 01:59:59"},  // the last second before the skip
      {berlin, "2026-03-29T01:00:00Z", "{:%d.%m %H:%M:%S}", "29.03 03:00:00"},
      {berlin, "2026-10-25T00:30:00Z", "{:%H:%M}", "02:30"},  // the hour that comes twice
      {berlin, "2026-10-25T01:30:00Z", "{:%H:%M}", "02:30"},
      {nullptr, "1969-12-31T23:59:59Z", "{:%d.%m.%Y %H:%M:%S}", "31.12.1969 23:59:59"},  // no zone: UTC
      // A lane whose clock was never set sends the "no time" instant: shown
      // as sent, never wrapped to 1677 by a zone's offset either way.
      {date::locate_zone("Asia/Almaty"), "0001-01-01T00:00:00Z", "{:%d.%m.%Y %H:%M}", "01.01.0001 00:00"},
      {date::locate_zone("America/New_York"), "0001-01-01T00:00:00Z", "{:%d.%m.%Y %H:%M:%S}", "01.01.0001 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_text(c.zone, at(c.instant), c.format), c.want) << c.instant;
}

TEST(FloorText, ParseDay) {
  EXPECT_EQ(parse_day("2026-08-20"), year_month_day(date::year(2026), date::month(8), date::day(20)));
  for (auto bad : {"2026-02-30", "2026-8-20", "20.08.2026", "", "2026-08-20 ", "+026-08-20", "2026-13-01"})
    EXPECT_FALSE(parse_day(bad)) << bad;
  const year_month_day a = *parse_day("2026-08-18"), b = *parse_day("2026-08-20");
  EXPECT_EQ(export_file_name(a, b), "sales-2026-08-18_2026-08-20.csv");
  EXPECT_EQ(export_file_name(a, a), "sales-2026-08-18.csv");
}

TEST(FloorText, JournalSearchIgnoresCaseInEveryAlphabet) {
  sales::Sale s;
  s.fiscal_id = "FX-100";
  s.lane_id = "lane-02";
  sales::Line l;
  l.name = "МОЛОКО Домик";
  l.sku = "SKU-7";
  l.gtin = "04870001234560";
  s.lines.push_back(l);
  for (auto hit : {"молоко", "домик", "fx-1", "lane-02", "sku-7", "48700012"}) EXPECT_TRUE(saleMatches(hit, s)) << hit;
  for (auto miss : {"кефир", "lane-03"}) EXPECT_FALSE(saleMatches(miss, s)) << miss;
}

// The export read back by a real CSV reader as the back office would.
TEST(FloorText, ExportReadsBackWithACsvReader) {
  std::vector<ExportLine> lines = {
      {"A-1", "4870001234560", "Молоко \"Домик\"; 3,2%", money::Amount(125050), money::Qty(250), money::Amount(31263)},
      {"B;2", "", "Хлеб\nбелый", money::Amount(18000), money::Qty(2000), money::Amount(36000)},
      {"C", "96385074", "Простое имя", money::Amount(-100), money::Qty(1500), money::Amount(-150)},
  };
  const std::string csv = export_csv(lines);
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(csv.find("\nC;96385074;Простое имя;-1,00;1,5;-1,50\n"), std::string::npos) << csv;

  const auto file = std::filesystem::temp_directory_path() / ("rilo-export-" + std::to_string(::getpid()) + ".csv");
  std::ofstream(file, std::ios::binary) << csv;
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline=''),delimiter=';'))\n"
      "print('|'.join('/'.join(r) for r in rows),end='')\n";
  std::string cmd = "python3 -c \"$RILO_PY\" " + file.string();
  ::setenv("RILO_PY", script.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  std::filesystem::remove(file);
  EXPECT_EQ(out,
            "Код 1С/Штрихкод/Наименование/Цена/Количество/Сумма|"
            "A-1/4870001234560/Молоко \"Домик\"; 3,2%/1250,50/0,25/312,63|"
            "B;2//Хлеб\nбелый/180,00/2/360,00|"
            "C/96385074/Простое имя/-1,00/1,5/-1,50");
}

}  // namespace
}  // namespace rilo::hubserver::floor
