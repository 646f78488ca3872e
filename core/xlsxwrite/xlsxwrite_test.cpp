/*
 * Checks the workbook writer from both ends: cells are read back through xlsx::ReadBytes and, for
 * types and styles, through openpyxl in a python3 process. The sheets share the layout from
 * columns(), one column per Format, so a full row is a text, a money amount and a plain number, in
 * that order. Rows go in through add, then finish returns the file as bytes, which only the
 * openpyxl test puts on disk.
 */
#include "core/xlsxwrite/xlsxwrite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/testing.h"
#include "core/xlsx/xlsx.h"

namespace rilo::xlsxwrite {
namespace {

std::vector<Column> columns() {
  return {{"Код", Format::Text, 14}, {"Сумма", Format::Money, 12}, {"Количество", Format::Number, 10}};
}

TEST(XlsxWriteTest, ColumnNames) {
  // The letters have no zero digit, so the cases sit where a name grows or carries: 25 is Z and 26
  // is AA, 701 (26 + 26 * 26 - 1) is the last two-letter name and 702 the first of three.
  const std::pair<int, const char*> cases[] = {{0, "A"}, {5, "F"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [i, name] : cases) EXPECT_EQ(column_name(i), name) << i;
}

// Every cell comes back from our own reader as it was meant: texts as
// given (what XML cannot hold as U+FFFD), numbers in their shortest form.
TEST(XlsxWriteTest, CellsReadBackAsWritten) {
  struct Case {
    const char* name;
    std::string code, money, qty;
    std::vector<std::string> want;
  };
  // The control-character literal is split so that \x01 and \x1F do not take the following b and c
  // as hex digits; its length of 7 counts the tab, which XML allows and which therefore stays. In
  // the UTF-8 case only the two bad bytes are replaced, and the bracket after \xC3 survives.
  const Case cases[] = {
      {"leading zeros stay", "0048700012345", "1250.50", "0.250", {"0048700012345", "1250.5", "0.25"}},
      {"formula-like text stays text", "=1+2", "-1.00", "3", {"=1+2", "-1", "3"}},
      {"markup", "a & <b> \"c\"", "0.00", "1.000", {"a & <b> \"c\"", "0", "1"}},
      {"line breaks, a lone CR too", "Хлеб\r\nбелый\rлист", "-0.05", "12", {"Хлеб\r\nбелый\rлист", "-0.05", "12"}},
      {"spaces kept", "  A-1 ", "007.10", "0", {"  A-1 ", "7.1", "0"}},
      {"control characters", std::string("a\x01" "b\x1F" "c\td", 7), "1", "1", {"a\uFFFDb\uFFFDc\td", "1", "1"}},
      {"invalid UTF-8", "\xC3(\xFF", "1", "1", {"\uFFFD(\uFFFD", "1", "1"}},
      {"Kazakh", "Қазақша өнім", "999999999.99", "1", {"Қазақша өнім", "999999999.99", "1"}},
  };
  Sheet sheet("Продажи", columns());
  for (const auto& c : cases) ASSERT_TRUE(sheet.add({c.code, c.money, c.qty})) << c.name;
  auto file = sheet.finish(0);
  ASSERT_TRUE(file) << file.error().message;
  auto book = xlsx::ReadBytes(*file);
  ASSERT_TRUE(book) << book.error().message;
  ASSERT_EQ(book->size(), 1u);
  EXPECT_EQ((*book)[0].Name, "Продажи");
  const auto& rows = (*book)[0].Rows;
  // The header is row 0, so case i is read from rows[i + 1].
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  EXPECT_EQ(rows[0], (xlsx::Row{"Код", "Сумма", "Количество"}));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i + 1], cases[i].want) << cases[i].name;
}

TEST(XlsxWriteTest, NumbersMustBeNumbers) {
  Sheet sheet("S", columns());
  // A refused row must leave the sheet as it was: the header takes row 1, and all these attempts
  // are reported at B2.
  for (const char* bad : {"", "-", "1.", ".5", "1,5", "1e3", "12 000", "+1", "--1", "1.2.3"}) {
    auto r = sheet.add({"A", bad, "1"});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "xlsxwrite: Сумма B2: " + quote(bad) + " is not a number");
  }
  auto short_row = sheet.add({"A", "1"});
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message, "xlsxwrite: a row of 2 cells in a sheet of 3 columns");
  ASSERT_TRUE(sheet.add({"A", "1", "1"}));
}

// openpyxl, as a spreadsheet program sees the file: cell types, number
// formats, the frozen header and its bold font.
TEST(XlsxWriteTest, ASpreadsheetSeesTextsNumbersAndAFrozenHeader) {
  Sheet sheet("Продажи", columns());
  ASSERT_TRUE(sheet.add({"04870001234560", "1250.50", "0.25"}));
  ASSERT_TRUE(sheet.add({"=SUM(A1)", "-3", "2"}));
  auto file = sheet.finish(1'780'000'000);
  ASSERT_TRUE(file) << file.error().message;
  platform::testing::TempDir dir("rilo-xlsxwrite");
  const auto path = dir.path / "out.xlsx";
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before python
  // opens the file.
  std::ofstream(path, std::ios::binary) << *file;
  const std::string script =
      "import openpyxl,sys\n"
      "wb=openpyxl.load_workbook(sys.argv[1])\n"
      "ws=wb.active\n"
      "print(ws.title, ws.freeze_panes, ws['A1'].font.b, ws['A2'].font.b)\n"
      "for row in ws.iter_rows(min_row=2):\n"
      "  print(' | '.join(f'{c.value!r} {c.data_type} {c.number_format}' for c in row))\n";
  std::ofstream(dir.path / "read.py") << script;
  auto ran = platform::testing::run("/usr/bin/python3 " + (dir.path / "read.py").string() + " " + path.string());
  ASSERT_EQ(ran.status, 0) << ran.out;
  // Quotes from !r mark a string; a cell taken for a formula would show type f instead of s.
  EXPECT_EQ(ran.out,
            "Продажи A2 True False\n"
            "'04870001234560' s @ | 1250.5 n #,##0.00 | 0.25 n General\n"
            "'=SUM(A1)' s @ | -3 n #,##0.00 | 2 n General\n");
}

}  // namespace
}  // namespace rilo::xlsxwrite
