/*
 * Checks the floor view's text helpers against literal strings, and the two sales exports by
 * reading them back with other programs. The export tests write a file into a temporary directory,
 * run Python or LibreOffice over it through platform::testing::run, and compare what was printed
 * or converted. They need /usr/bin/python3 with openpyxl, and soffice, on the machine. The CSV
 * formula test and the workbook test share kTrickyLines, so a line added there must suit both.
 */
#include "apps/shop/internal/hubserver/floorview.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/testing.h"
#include "core/xlsx/xlsx.h"

namespace rilo::hubserver::floor {
namespace {

using namespace std::chrono_literals;
using date::year_month_day;

// The result is dereferenced without a check, so the literal must be a valid RFC 3339 instant.
Time at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

TEST(FloorText, HumanMillis) {
  // The pairs sit on both sides of each change of unit: 59'999 ms is still 59 s and 60'000 the
  // first minute; 3'599'999 ms is 59 min 59 s and 3'600'000 the first hour.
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
  // Amounts count hundredths, so 250 prints as 2.50 and -5 as -0.05. Kind 7 has no name and checks
  // the fallback to the number. The digit sorts before the Cyrillic names.
  t.by_kind = {{1, money::Amount(100)}, {2, money::Amount(250)}, {3, money::Amount(1)}, {7, money::Amount(-5)}};
  EXPECT_EQ(json::write(toTotalsView(t)),
            R"({"sales":4,"salesTotal":"0.00","refunds":0,"refundsTotal":"0.00",)"
            R"("byKind":{"7":"-0.05","картой":"2.50","наличными":"1.00","по QR":"0.01"}})");
  // Without kinds the byKind key is absent, not an empty object.
  EXPECT_EQ(json::write(toTotalsView({})), R"({"sales":0,"salesTotal":"0.00","refunds":0,"refundsTotal":"0.00"})");
}

TEST(FloorText, LocalTextInTheShopsZone) {
  // Yesterday 23:59 in Almaty is 17:59 UTC.
  EXPECT_EQ(local_text(date::locate_zone("Asia/Almaty"), at("2026-08-19T18:59:00Z"), "{:%d.%m.%Y %H:%M}"),
            "19.08.2026 23:59");
}

TEST(FloorText, LocalTextAcrossZonesAndClockChanges) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // The Berlin rows cover both clock changes: in March 01:59:59 is followed by 03:00:00, and in
  // October 00:30 and 01:30 UTC both read 02:30. The first row rolls the year over and drops 0.9
  // s. The row before 1970 would land on 1 January 1970 if days were rounded toward zero.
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
  // The bad texts fail for different reasons: a day the calendar lacks, nine characters, dots for
  // dashes, nothing at all, a trailing space, a sign where a digit belongs, and month 13.
  for (auto bad : {"2026-02-30", "2026-8-20", "20.08.2026", "", "2026-08-20 ", "+026-08-20", "2026-13-01"})
    EXPECT_FALSE(parse_day(bad)) << bad;
  const year_month_day a = *parse_day("2026-08-18"), b = *parse_day("2026-08-20");
  EXPECT_EQ(export_file_name(a, b), "sales-2026-08-18_2026-08-20.csv");
  // Equal ends give one date, not the same date twice.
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
  // The search texts are already lower-cased, as saleMatches expects. They cover Cyrillic and
  // Latin letters, a part of the fiscal id, and the inside of the GTIN: 48700012 begins after the
  // leading zero of 04870001234560.
  for (auto hit : {"молоко", "домик", "fx-1", "lane-02", "sku-7", "48700012"}) EXPECT_TRUE(saleMatches(hit, s)) << hit;
  for (auto miss : {"кефир", "lane-03"}) EXPECT_FALSE(saleMatches(miss, s)) << miss;
}

// Rows as Python's csv module reads the file, cells joined by "/", rows by "|".
std::string read_with_python_csv(const std::filesystem::path& file) {
  // utf-8-sig drops the byte order mark, which would otherwise stick to the first header cell.
  // newline='' hands a CR or LF inside a cell to the csv module untouched.
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline=''),delimiter=';'))\n"
      "print('|'.join('/'.join(r) for r in rows),end='')\n";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(file.parent_path() / "read_export.py") << script;
  auto ran = platform::testing::run("/usr/bin/python3 " + (file.parent_path() / "read_export.py").string() + " " + file.string());
  EXPECT_EQ(ran.status, 0) << ran.out;
  return ran.out;
}

// LibreOffice Calc, headless, converting a file in dir (its own profile
// there, so that tests may run side by side); what it printed.
std::string libreoffice(const std::filesystem::path& dir, const std::string& args) {
  // Standard error is folded into the output, so a failed conversion shows its reason in the check
  // below.
  auto ran = platform::testing::run("soffice --headless --norestore -env:UserInstallation=file://" +
                                    (dir / "profile").string() + " " + args + " --outdir " + dir.string() + " 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.out;
  return ran.out;
}

// The export read back by a real CSV reader as the back office would.
TEST(FloorText, ExportReadsBackWithACsvReader) {
  // Amounts are in hundredths and quantities in thousandths: 1250.50 times 0.25 is 312.625, given
  // here already rounded as 31263. The totals are input; the export multiplies nothing.
  std::vector<ExportLine> lines = {
      {"A-1", "4870001234560", "Молоко \"Домик\"; 3,2%", money::Amount(125050), money::Qty(250), money::Amount(31263)},
      {"B;2", "", "Хлеб\nбелый", money::Amount(18000), money::Qty(2000), money::Amount(36000)},
      {"C", "96385074", "Простое имя", money::Amount(-100), money::Qty(1500), money::Amount(-150)},
  };
  const std::string csv = export_csv(lines);
  // rfind limited to position 0 asks whether the file starts with the mark.
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
  // Searches for a whole row, line ends included: plain texts stay unquoted, the quantity 1500 is
  // written without trailing zeros as 1,5, and sums keep two decimals.
  EXPECT_NE(csv.find("\nC;96385074;Простое имя;-1,00;1,5;-1,50\n"), std::string::npos) << csv;

  platform::testing::TempDir dir("rilo-export");
  std::ofstream(dir.path / "export.csv", std::ios::binary) << csv;
  EXPECT_EQ(read_with_python_csv(dir.path / "export.csv"),
            "Код 1С/Штрихкод/Наименование/Цена/Количество/Сумма|"
            "A-1/4870001234560/Молоко \"Домик\"; 3,2%/1250,50/0,25/312,63|"
            "B;2//Хлеб\nбелый/180,00/2/360,00|"
            "C/96385074/Простое имя/-1,00/1,5/-1,50");
}

// Texts a spreadsheet would run as formulas, and a lone carriage return,
// which every reader takes for the end of a row.
const std::vector<ExportLine> kTrickyLines = {
    {"=HYPERLINK(\"http://x\")", "04870001234560", "=1+2 Акция", money::Amount(125050), money::Qty(250),
     money::Amount(31263)},
    {"A-2", "+77012345678", "-5% скидка", money::Amount(-100), money::Qty(1000), money::Amount(-100)},
    {"A-3", "", "@SUM(A1:A2)", money::Amount(100), money::Qty(1000), money::Amount(100)},
    {"A-4", "", "\tтабуляция", money::Amount(100), money::Qty(1000), money::Amount(100)},
    {"A-5", "", "\rвозврат", money::Amount(100), money::Qty(1000), money::Amount(100)},
    {"A-6", "", "Хлеб\rбелый", money::Amount(100), money::Qty(1000), money::Amount(100)},
    {"A-7", "", "Сыр = 100 г", money::Amount(100), money::Qty(1000), money::Amount(100)},
};

TEST(FloorText, ExportRunsNoFormulaAndKeepsEveryRow) {
  const std::string csv = export_csv(kTrickyLines);
  // The raw bytes are checked as well, since a reader takes the quotes off. A-5 gets an apostrophe
  // because its CR comes first, A-6 only quotes because its CR is in the middle, and A-7 stays
  // bare because "=" does not lead.
  for (const char* row : {"\n\"'=HYPERLINK(\"\"http://x\"\")\";04870001234560;\"'=1+2 Акция\";1250,50;0,25;312,63\n",
                          "\nA-2;\"'+77012345678\";\"'-5% скидка\";-1,00;1;-1,00\n",
                          "\nA-5;;\"'\rвозврат\";1,00;1;1,00\n", "\nA-6;;\"Хлеб\rбелый\";1,00;1;1,00\n",
                          "\nA-7;;Сыр = 100 г;1,00;1;1,00\n"})
    EXPECT_NE(csv.find(row), std::string::npos) << row;

  platform::testing::TempDir dir("rilo-export");
  std::ofstream(dir.path / "export.csv", std::ios::binary) << csv;
  // To a CSV reader the apostrophe is part of the text, so it appears here. The negative figures
  // have none, as only the text cells are escaped.
  EXPECT_EQ(read_with_python_csv(dir.path / "export.csv"),
            "Код 1С/Штрихкод/Наименование/Цена/Количество/Сумма|"
            "'=HYPERLINK(\"http://x\")/04870001234560/'=1+2 Акция/1250,50/0,25/312,63|"
            "A-2/'+77012345678/'-5% скидка/-1,00/1/-1,00|"
            "A-3//'@SUM(A1:A2)/1,00/1/1,00|"
            "A-4//'\tтабуляция/1,00/1/1,00|"
            "A-5//'\rвозврат/1,00/1/1,00|"
            "A-6//Хлеб\rбелый/1,00/1/1,00|"
            "A-7//Сыр = 100 г/1,00/1/1,00");

  // LibreOffice in Russian, asked to evaluate formulas (as Excel always
  // does): every text stays text, every figure is a number.
  libreoffice(dir.path, "--infilter=CSV:59,34,76,1,,1049,false,false,false,false,false,-1,true --convert-to xlsx " +
                            (dir.path / "export.csv").string());
  // openpyxl marks a string cell "s", a number "n" and a formula "f", so a text taken for a
  // formula would change its row's letters. min_row=2 skips the header.
  const std::string script =
      "import openpyxl,sys\n"
      "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
      "for row in ws.iter_rows(min_row=2):\n"
      "  print(''.join(row[i].data_type for i in (0, 2, 3, 4, 5)))\n";  // the barcodes are the next test's
  std::ofstream(dir.path / "cell_types.py") << script;
  auto ran = platform::testing::run("/usr/bin/python3 " + (dir.path / "cell_types.py").string() + " " +
                                    (dir.path / "export.xlsx").string());
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::string want;
  // Code and name as strings, then price, quantity and total as numbers.
  for (size_t i = 0; i < kTrickyLines.size(); ++i) want += "ssnnn\n";
  EXPECT_EQ(ran.out, want);
}

// The workbook export as our own reader and LibreOffice read it: the same
// cells, codes with their leading zeros, figures as numbers.
TEST(FloorText, WorkbookExportReadsTheSameInOurReaderAndLibreOffice) {
  std::vector<ExportLine> lines = kTrickyLines;
  // Codes of digits alone show whether a program took them for numbers: 0042 would then come back
  // as 42.
  lines.push_back({"0042", "0000000000017", "Молоко \"Домик\"; 3,2%", money::Amount(99999999), money::Qty(1500),
                   money::Amount(149999999)});
  // A fixed modification time keeps the test independent of the clock.
  auto file = export_xlsx(lines, 1'780'000'000);
  ASSERT_TRUE(file) << file.error().message;
  auto book = xlsx::ReadBytes(*file);
  ASSERT_TRUE(book) << book.error().message;
  ASSERT_EQ(book->size(), 1u);
  const auto& rows = (*book)[0].Rows;
  ASSERT_EQ(rows.size(), lines.size() + 1);
  EXPECT_EQ(rows[0], (xlsx::Row{"Код 1С", "Штрихкод", "Наименование", "Цена", "Количество", "Сумма"}));
  // Unlike the CSV, the workbook holds the text without an apostrophe, as the cell's type already
  // marks it as text. The price comes back as a number, so 1250.50 reads 1250.5.
  EXPECT_EQ(rows[1], (xlsx::Row{"=HYPERLINK(\"http://x\")", "04870001234560", "=1+2 Акция", "1250.5", "0.25", "312.63"}));
  EXPECT_EQ(rows.back(), (xlsx::Row{"0042", "0000000000017", "Молоко \"Домик\"; 3,2%", "999999.99", "1.5", "1499999.99"}));

  platform::testing::TempDir dir("rilo-export");
  std::ofstream(dir.path / "export.xlsx", std::ios::binary) << *file;
  // Comma-separated, UTF-8, values as stored rather than as shown.
  libreoffice(dir.path, "--convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false' " +
                            (dir.path / "export.xlsx").string());
  // repr escapes control characters, so a CR inside a cell cannot break the one-line-per-row
  // output.
  const std::string script =
      "import csv,sys\n"
      "for row in csv.reader(open(sys.argv[1],encoding='utf-8',newline='')):\n"
      "  print(repr(row))\n";
  std::ofstream(dir.path / "read_lo.py") << script;
  auto ran = platform::testing::run("/usr/bin/python3 " + (dir.path / "read_lo.py").string() + " " +
                                    (dir.path / "export.csv").string());
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::string ours;
  // Builds from our reader's rows what Python should print, header included, so both readers are
  // compared cell by cell. An empty barcode becomes ''.
  for (const auto& row : rows) {
    std::string line = "[";
    for (size_t i = 0; i < row.size(); ++i) {
      // Python's repr of a str, for the texts these rows hold.
      std::string cell = row[i];
      std::string quoted;
      for (char c : cell) {
        // The texts hold double quotes but no apostrophes, so Python puts apostrophes around them
        // and leaves the double quotes unescaped.
        if (c == '\\' || c == '\'') quoted += '\\';
        if (c == '\r') quoted += "\\r";
        else if (c == '\n') quoted += "\\n";
        else if (c == '\t') quoted += "\\t";
        else quoted += c;
      }
      line += (i ? ", '" : "'") + quoted + "'";
    }
    ours += line + "]\n";
  }
  EXPECT_EQ(ran.out, ours);
}

}  // namespace
}  // namespace rilo::hubserver::floor
