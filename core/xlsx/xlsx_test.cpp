/*
 * Checks the workbook reader against exact rows and exact error texts, so a reworded message fails
 * here just as a wrong cell does. Most tests pack a few XML parts into a ZIP in memory, pass it to
 * ReadBytes and compare the sheets or the message; column_of, clean_path and shown_number are also
 * called directly. The RealWorkbooks fixture generates files into a temporary directory for each
 * test, and other tests read files kept under RILO_XLSX_TESTDATA. Limits are mostly probed on both
 * sides: the largest input that must pass and the smallest that must not.
 */
#include "core/xlsx/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "core/xlsx/testing/testing.h"

namespace rilo::xlsx {
namespace {

using testing::frame;
using testing::Parts;
using testing::sheet_xml;
using testing::zip_of;

// One sheet "S" with this sheetData and, when given, this shared-string table.
std::string one_sheet(std::string_view rows, std::optional<std::string> strings = std::nullopt) {
  // The sheet part is added by hand under the path that the frame's relationships point to; under
  // another name the reader would report sheet "S" as missing.
  Parts parts = frame({"S"});
  parts.emplace_back("xl/worksheets/sheet1.xml", sheet_xml(rows));
  // Without strings the container has no shared-string part at all, which is a different case from
  // an empty table.
  if (strings) parts.emplace_back("xl/sharedStrings.xml", "<sst>" + *strings + "</sst>");
  return zip_of(parts);
}

// Success becomes an empty string, so a workbook that reads although it should be refused shows up
// as "" against the expected message, and no error is taken from a good result.
std::string message(const Result<std::vector<Sheet>>& r) { return r ? "" : r.error().message; }

// Columns count from 0, while the letters are base-26 digits with A as 1: AA is 1*26+1-1 = 26 and
// IV is 9*26+22-1 = 255, the last of 256. IW is the first one refused. Eight Zs stand for a number
// far beyond 32 bits, so they must give the same refusal and not a wrapped column.
TEST(ColumnOf, ReferencesAndTheirFaults) {
  struct Case {
    std::string ref;
    int want;
    // An empty error means the reference must parse and want is compared; otherwise want is
    // ignored.
    std::string error;
  } cases[] = {
      {"A1", 0, ""},
      {"Z9", 25, ""},
      {"AA1", 26, ""},
      {"ab12", 27, ""},
      {"IV1", 255, ""},
      {"B", 1, ""},
      {"C1x", 2, ""},  // nothing after the first digit is examined
      {"IW1", 0, "cell reference \"IW1\" is beyond column 256"},
      {"ZZZZZZZZ1", 0, "cell reference \"ZZZZZZZZ1\" is beyond column 256"},
      {"$A$1", 0, "cell reference \"$A$1\" is not a cell reference"},
      {"Б1", 0, "cell reference \"Б1\" is not a cell reference"},
      {"12", 0, "cell reference \"12\" has no column"},
      {"", 0, "cell reference \"\" is empty"},
  };
  for (const auto& c : cases) {
    auto got = column_of(c.ref);
    if (c.error.empty()) {
      // An ASSERT, because the next line dereferences the result; it also ends the whole test, so
      // the cases after a failing one do not run.
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A ".." takes away the segment before it. In "xl/../../x.xml" the first one cancels "xl" and the
// second has nothing left to cancel, so it stays; under a leading slash it is dropped instead, and
// an empty path becomes ".".
TEST(CleanPath, ResolvesLikeAContainerName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl//worksheets/./sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets/../x.xml", "xl/x.xml"},
      {"xl/../../x.xml", "../x.xml"},
      {"/a/../../b", "/b"},
      {"xl/", "xl"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

TEST(ReadSheet, RowsAndCells) {
  // Five entries, so the valid indexes are 0 to 4, and the cases asking for -1, 99 or "x" must
  // read as empty cells rather than fail. Entry 3 joins its plain text with the runs after it to
  // "Бағасы, тг".
  const std::string strings =
      "<si><t>ноль</t></si><si><t>один</t></si><si><t xml:space=\"preserve\"> два </t></si>"
      "<si><t>Бағасы</t><r><t>, </t></r><r><rPr/><t>тг</t></r></si>"  // plain text then runs
      "<si><r><t>Мол</t></r><r><t>око</t></r><rPh><t>ふりがな</t></rPh></si>";  // phonetic text left out
  // The comparison is exact in shape as well as in text: a row ends at its last stored cell and is
  // not padded, a gap between row numbers is a Row with no cells, and a skipped column is an empty
  // string. B1 and D1 therefore give four cells, and a lone row 3 gives two empty rows before it.
  struct Case {
    std::string name, rows;
    std::vector<Row> want;
  } cases[] = {
      {"no rows", "", {}},
      {"numbered rows leave gaps", "<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>", {{}, {}, {"1"}}},
      {"cells by reference", "<row r=\"1\"><c r=\"B1\"><v>b</v></c><c r=\"D1\"><v>d</v></c></row>",
       {{"", "b", "", "d"}}},
      {"cells by position", "<row><c><v>a</v></c><c><v>b</v></c><c><v>c</v></c></row>", {{"a", "b", "c"}}},
      {"an empty cell still counts", "<row r=\"1\"><c r=\"A1\"><v>x</v></c><c r=\"C1\"/></row>",
       {{"x", "", ""}}},
      {"a row without cells", "<row r=\"1\"/><row r=\"2\"><c r=\"A2\"><v>x</v></c></row>", {{}, {"x"}}},
      {"a later cell for the same column wins", "<row><c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c></row>",
       {{"2"}}},
      {"a repeated row number overwrites",
       "<row r=\"1\"><c><v>first</v></c></row><row r=\"2\"><c><v>x</v></c></row><row r=\"1\"><c><v>again</v></c></row>",
       {{"again"}, {"x"}}},
      {"rows without a number follow the last", "<row r=\"2\"><c><v>a</v></c></row><row><c><v>b</v></c></row>",
       {{}, {"a"}, {"b"}}},
      {"booleans", "<row><c t=\"b\"><v>0</v></c><c t=\"b\"><v> 1 </v></c><c t=\"b\"><v>2</v></c></row>",
       {{"false", "true", "false"}}},
      {"errors read empty", "<row><c t=\"e\"><v>#DIV/0!</v></c></row>", {{""}}},
      {"shared strings",
       "<row><c t=\"s\"><v> 1 </v></c><c t=\"s\"><v>2</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>99</v></c>"
       "<c t=\"s\"><v>x</v></c><c t=\"s\"/></row>",
       {{"один", " два ", "", "", "", ""}}},
      {"rich shared strings", "<row><c t=\"s\"><v>3</v></c><c t=\"s\"><v>4</v></c></row>", {{"Бағасы, тг", "Молоко"}}},
      {"inline strings",
       "<row><c t=\"inlineStr\"><is><r><t>Мол</t></r><r><t>око</t></r></is></c>"
       "<c t=\"inlineStr\"><is><t> Сүт </t></is></c><c t=\"inlineStr\"><v>ignored</v></c></row>",
       {{"Молоко", " Сүт ", ""}}},
      {"numbers as stored",
       "<row><c><v> 1250.5 </v></c><c t=\"n\"><v>1E-3</v></c><c><v>4607001234567</v></c><c t=\"str\"><v>x</v></c>"
       "<c t=\"d\"><v>45000</v></c></row>",
       {{"1250.5", "0.001", "4607001234567", "x", "45000"}}},
      {"namespace prefixes are ignored",
       "<x:row r=\"1\" xmlns:x=\"urn:x\"><x:c x:r=\"B1\" x:t=\"inlineStr\"><x:is><x:t>b</x:t></x:is></x:c></x:row>",
       {{"", "b"}}},
      {"text outside v is left out", "<row><c><f>1+1</f><v>2</v><extLst><v>9</v></extLst></c></row>", {{"2"}}},
  };
  // Every case gets the same string table, including those without shared-string cells, which it
  // must not affect.
  for (const auto& c : cases) {
    auto got = ReadBytes(one_sheet(c.rows, strings));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].Name, "S");
    EXPECT_EQ((*got)[0].Rows, c.want) << c.name;
  }
}

// Numbers are shown with at most 15 significant digits, which hides the tail of a binary fraction:
// 518.1799999999999 has 16 digits and rounds to 518.18. Fifteen nines still print in full, while
// 1e15 changes to an exponent; at the small end 0.000000001 stays plain and 1e-10 does not. A
// longer code loses its last digits, as 12345678901234567 shows.
TEST(ShownNumber, AsSpreadsheetProgramsShowIt) {
  struct Case {
    std::string stored;
    // Set for a cell whose format is a percentage: the value is shown times 100 with a percent
    // sign, so 0.125 reads 12.5%.
    bool percent;
    std::string want;
  } cases[] = {
      {"899.900000000000000022", false, "899.9"},  // Gnumeric
      {"518.1799999999999", false, "518.18"},      // openpyxl, pandas
      {"0.30000000000000004", false, "0.3"},
      {"1250.5", false, "1250.5"},
      {"100", false, "100"},
      {" +7 ", false, "7"},
      {"-5.50", false, "-5.5"},
      {"-0", false, "0"},
      {"1E-3", false, "0.001"},
      {"0.000000001", false, "0.000000001"},
      {"1e-10", false, "1E-10"},
      {"4870204391527", false, "4870204391527"},  // a code stored as a number
      {"1.23E+12", false, "1230000000000"},
      {"999999999999999", false, "999999999999999"},
      {"1e15", false, "1E+15"},
      {"12345678901234567", false, "1.23456789012346E+16"},  // past what a number keeps
      {"0.159999999999999999997", true, "16%"},
      {"0.16", true, "16%"},
      {"0.125", true, "12.5%"},
      {"0", true, "0%"},
      {"x", false, "x"},  // no number: as stored
      {"", false, ""},
      {"inf", false, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_number(c.stored, c.percent), c.want) << c.stored;
}

// Prices from 0.01 to 9,999.99 as writers store them: the shortest form of
// a float computed in cents (openpyxl, pandas) and Gnumeric's 21 digits.
// Every price below 100 tenge, then every seventh (the sanitizers are slow).
TEST(ShownNumber, PricesAWriterStoresReadAsTyped) {
  int wrong = 0;
  std::string first;
  // Counting in whole cents keeps the expected text exact. The step changes once 10000 cents are
  // reached, which leaves about 151,000 prices, each tried in two stored forms.
  for (int cents = 1; cents <= 999999; cents += cents < 10000 ? 1 : 7) {
    // The expected text loses its trailing zeros and then a bare point: 1250 cents go from "12.50"
    // to "12.5", and 10000 from "100.00" through "100." to "100". The loop stops at the point, so
    // zeros of the whole part survive.
    std::string want = fmt::format("{}.{:02d}", cents / 100, cents % 100);
    while (want.back() == '0') want.pop_back();
    if (want.back() == '.') want.pop_back();
    char buf[64];
    // 0.01 has no exact double, so the product can land beside the double nearest to the price,
    // and its shortest form then carries a long tail. The division by 100.0 further down rounds
    // only once, and there the 21 digits bring out the tail.
    const double computed = cents * 0.01;
    const std::string shortest(buf, std::to_chars(buf, buf + sizeof buf, computed).ptr);
    for (const std::string& stored : {shortest, fmt::format("{:.21g}", cents / 100.0)}) {
      if (shown_number(stored) == want) continue;
      // Only the first mismatch is kept as text and the rest are counted, so a rounding mistake
      // gives one readable failure instead of thousands.
      if (wrong++ == 0) first = stored + " -> " + shown_number(stored) + ", not " + want;
    }
  }
  EXPECT_EQ(wrong, 0) << first;
}

TEST(ReadSheet, FaultsNameTheSheet) {
  std::string wide;
  // The loop runs to kMaxColumns inclusive, which makes one cell too many. These cells have no
  // reference, so the limit is met by position and gives another message than a reference such as
  // IW1 does.
  for (int i = 0; i <= kMaxColumns; ++i) wide += "<c/>";
  struct Case {
    // The row numbers go one past the limit in three ways: 200001 directly, the largest 64-bit
    // value, to which nothing can be added without overflow, and an unnumbered row that follows
    // row 200000.
    std::string rows, error;
  } cases[] = {
      {"<row><c r=\"$A$1\"/></row>", "xlsx: sheet \"S\": cell reference \"$A$1\" is not a cell reference"},
      {"<row><c r=\"12\"/></row>", "xlsx: sheet \"S\": cell reference \"12\" has no column"},
      {"<row><c r=\"IW1\"/></row>", "xlsx: sheet \"S\": cell reference \"IW1\" is beyond column 256"},
      {"<row>" + wide + "</row>", "xlsx: sheet \"S\": this sheet is wider than 256 columns"},
      {"<row r=\"x\"/>", "xlsx: sheet \"S\": row number \"x\" is not a number"},
      {"<row r=\"200001\"/>", "xlsx: sheet \"S\": this sheet has more than 200000 rows"},
      {"<row r=\"9223372036854775807\"/>", "xlsx: sheet \"S\": this sheet has more than 200000 rows"},
      {"<row r=\"200000\"/><row/>", "xlsx: sheet \"S\": this sheet has more than 200000 rows"},
  };
  // Only the first 60 characters label a failure, since the wide row runs to hundreds of cells.
  for (const auto& c : cases) EXPECT_EQ(message(ReadBytes(one_sheet(c.rows))), c.error) << c.rows.substr(0, 60);
}

TEST(ReadSheet, TheLastRowAllowed) {
  auto got = ReadBytes(one_sheet("<row r=\"200000\"><c><v>last</v></c></row>"));
  ASSERT_TRUE(got) << got.error().message;
  // A single stored row with the highest number is enough for the full size, because the 199,999
  // rows before it are filled in empty.
  ASSERT_EQ((*got)[0].Rows.size(), kMaxRows);
  EXPECT_EQ((*got)[0].Rows.back(), Row{"last"});
}

TEST(ReadSharedStrings, AsManyAsAllowedAndNoMore) {
  std::string strings;
  // Empty entries count towards the limit as much as filled ones, which keeps this large table
  // cheap to build.
  for (std::size_t i = 0; i < kMaxStrings; ++i) strings += "<si/>";
  auto at_limit = ReadBytes(one_sheet("<row><c t=\"s\"><v>799999</v></c></row>", strings));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ((*at_limit)[0].Rows, std::vector<Row>{{""}});

  // One entry more is refused although the sheet has no cells, so the limit is on the table itself
  // and not on the strings that cells use.
  strings += "<si><t>one more</t></si>";
  EXPECT_EQ(message(ReadBytes(one_sheet("", strings))),
            "xlsx: this workbook has an implausible number of distinct strings");
}

// Short parts that would hold far more in memory than they take on disk.
TEST(ReadWorkbook, WhatTheSheetsHoldIsBounded) {
  std::string far_cells;
  // 15,600 rows of 257 slots make 4,009,200, just over the bound of 4,000,000. The row itself
  // takes a slot beside its 256 cells: at 256 a row the sum would be 3,993,600 and this case would
  // pass.
  for (int i = 0; i < 15600; ++i) far_cells += "<row><c r=\"IV1\"/></row>";  // 257 slots a row
  std::vector<std::string> names;
  for (int i = 1; i <= 21; ++i) names.push_back("S" + std::to_string(i));
  // An empty row takes one slot, so twenty sheets come to exactly 4,000,000 and the twenty-first
  // crosses the bound. That is why the expected error names S21, and it shows that the count runs
  // on across sheets.
  Parts empty_rows = frame(names);  // 200,000 empty rows on every sheet
  for (int i = 1; i <= 21; ++i)
    empty_rows.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet_xml("<row r=\"200000\"/>"));
  // 1,048,576 bytes, stored once in the table but counted for each cell that shows it: 128 cells
  // reach 134,217,728 bytes exactly, and the 129th goes over.
  const std::string long_text(1 << 20, 'x');
  std::string repeated;
  for (int i = 0; i < 129; ++i) repeated += "<row><c t=\"s\"><v>0</v></c></row>";

  struct Case {
    std::string name, workbook, error;
  } cases[] = {
      {"far columns", one_sheet(far_cells), "xlsx: sheet \"S\": this workbook has more than 4000000 cells"},
      {"empty rows over many sheets", zip_of(empty_rows),
       "xlsx: sheet \"S21\": this workbook has more than 4000000 cells"},
      {"a long shared string repeated", one_sheet(repeated, "<si><t>" + long_text + "</t></si>"),
       "xlsx: sheet \"S\": the cells of this workbook hold more than 134217728 bytes of text"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(ReadBytes(c.workbook)), c.error) << c.name;

  // Up to the bound is fine: twenty sheets of 200,000 rows.
  empty_rows = frame({names.begin(), names.end() - 1});
  // The same sheets without the last one: a total equal to the bound is accepted, only more than
  // it is refused.
  for (int i = 1; i <= 20; ++i)
    empty_rows.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet_xml("<row r=\"200000\"/>"));
  auto at_bound = ReadBytes(zip_of(empty_rows));
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  EXPECT_EQ(at_bound->back().Rows.size(), kMaxRows);
}

TEST(ReadWorkbook, SheetsInWorkbookOrderThroughTheirRelationships) {
  // Targets are trimmed and resolved against xl/: "worksheets//./two.xml" leads to
  // xl/worksheets/two.xml, "../top.xml" to top.xml at the root, and a leading slash starts from
  // the root. The relationship attribute is found under the prefix rel too, so the usual r is not
  // assumed.
  Parts parts = {
      {"xl/workbook.xml",
       "<workbook xmlns:rel=\"urn:r\"><sheets><sheet name=\"Второй\" rel:id=\"b\"/><sheet name=\"Диаграмма\" "
       "rel:id=\"nothing\"/><sheet name=\"Первый\" rel:id=\"a\"/><sheet name=\"Выше\" rel:id=\"c\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"a\" Target=\" /xl/worksheets/one.xml \"/>"
       "<Relationship Id=\"b\" Target=\"worksheets//./two.xml\"/><Relationship Id=\"c\" Target=\"../top.xml\"/>"
       "</Relationships>"},
      {"xl/worksheets/one.xml", sheet_xml("<row><c><v>1</v></c></row>")},
      {"xl/worksheets/two.xml", sheet_xml("<row><c><v>old</v></c></row>")},
      {"xl/./worksheets/two.xml", sheet_xml("<row><c><v>2</v></c></row>")},  // the later entry wins
      {"top.xml", ""},  // an empty part is a sheet without rows
  };
  auto got = ReadBytes(zip_of(parts));
  ASSERT_TRUE(got) << got.error().message;
  // Four sheets are listed but three come back: one whose relationship id is unknown is skipped
  // without an error. The rest keep the order of the workbook part, not that of the relationships
  // or of the ZIP entries.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "Второй");
  EXPECT_EQ((*got)[0].Rows, std::vector<Row>{{"2"}});
  EXPECT_EQ((*got)[1].Name, "Первый");
  EXPECT_EQ((*got)[1].Rows, std::vector<Row>{{"1"}});
  EXPECT_EQ((*got)[2].Name, "Выше");
  EXPECT_TRUE((*got)[2].Rows.empty());
}

TEST(ReadWorkbook, BrokenContainers) {
  // Gives a good one-sheet workbook with the named part taken out.
  auto without = [](std::string_view name) {
    Parts parts = frame({"S"});
    parts.emplace_back("xl/worksheets/sheet1.xml", sheet_xml(""));
    std::erase_if(parts, [&](auto& p) { return p.first == name; });
    return zip_of(parts);
  };
  // Gives a good workbook in which the named part has this body. The old part goes first, so the
  // container does not hold two entries of one name; a name that was not there is simply added.
  auto with = [](std::string_view name, std::string body) {
    Parts parts = frame({"S"});
    parts.emplace_back("xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>1</v></c></row>"));
    std::erase_if(parts, [&](auto& p) { return p.first == name; });
    parts.emplace_back(std::string(name), std::move(body));
    return zip_of(parts);
  };
  // The cut has to fall inside a tag, since the expected message is "unclosed token"; a cut
  // between elements gives "no element found", as in the case after it. The 120 counts from the
  // start of what sheet_xml returns, so a longer or shorter wrapper there moves the cut.
  const std::string cut = sheet_xml("<row><c><v>1</v></c></row>").substr(0, 120);
  struct Case {
    // The errors end in the words of the ZIP and XML libraries, so a library release that rewords
    // them shows up here.
    std::string name, bytes, error;
  } cases[] = {
      {"not a zip", "PK\x03\x04 this is not a workbook", "xlsx: this file is not a readable .xlsx workbook: Not a zip archive"},
      {"empty file", "", "xlsx: this file is not a readable .xlsx workbook: Not a zip archive"},
      {"zip without a workbook", zip_of({{"word/document.xml", "<w/>"}}),
       "xlsx: this file is not a workbook (no xl/workbook.xml)"},
      {"no relationships", without("xl/_rels/workbook.xml.rels"), "xlsx: the workbook has no relationships part"},
      {"sheet missing", without("xl/worksheets/sheet1.xml"),
       "xlsx: sheet \"S\" is missing from the workbook (xl/worksheets/sheet1.xml)"},
      {"no sheets listed", with("xl/workbook.xml", "<workbook><sheets/></workbook>"), "xlsx: this workbook has no sheets"},
      {"no sheet with a relationship", with("xl/_rels/workbook.xml.rels", "<Relationships/>"),
       "xlsx: this workbook has no sheets"},
      {"workbook cut off", with("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id"),
       "xlsx: reading the workbook: XML syntax error on line 1: unclosed token"},
      {"empty workbook part", with("xl/workbook.xml", ""),
       "xlsx: reading the workbook: XML syntax error on line 1: no element found"},
      {"relationships not XML", with("xl/_rels/workbook.xml.rels", "{}"),
       "xlsx: reading the workbook relationships: XML syntax error on line 1: not well-formed (invalid token)"},
      {"sheet cut off", with("xl/worksheets/sheet1.xml", cut),
       "xlsx: sheet \"S\": XML syntax error on line 1: unclosed token"},
      {"sheet cut off between elements", with("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>"),
       "xlsx: sheet \"S\": XML syntax error on line 1: no element found"},
      {"shared strings cut off", with("xl/sharedStrings.xml", "<sst><si><t>a</t></si><si>"),
       "xlsx: reading the shared strings: XML syntax error on line 1: no element found"},
      {"a document type", with("xl/worksheets/sheet1.xml", "<!DOCTYPE w [<!ENTITY a \"aaaa\">]><w>&a;</w>"),
       "xlsx: sheet \"S\": XML syntax error on line 1: a document type declaration is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(ReadBytes(c.bytes)), c.error) << c.name;
}

TEST(ReadWorkbook, SharedStringCellsWithoutATableAreEmpty) {
  auto got = ReadBytes(one_sheet("<row><c t=\"s\"><v>0</v></c><c><v>1</v></c></row>"));
  ASSERT_TRUE(got) << got.error().message;
  // The inner parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas.
  EXPECT_EQ((*got)[0].Rows, (std::vector<Row>{{"", "1"}}));
}

// Workbooks written by openpyxl (and rewritten to shared strings), and small
// files that expand past the budget.
class RealWorkbooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // pointer to a literal. Each test gets a directory of its own and can run beside others.
    char tmpl[] = "/tmp/rilo-xlsx-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Runs after a failed test body as well, so generated workbooks do not pile up.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // which: "prices" or "bombs" (make_workbooks.py).
  void make(const std::string& which) {
    // A failed ASSERT in a helper leaves only the helper. Callers therefore wrap make in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on to read files that were never made.
    auto made = testing::make_real_workbooks(RILO_XLSX_MAKE_WORKBOOKS, dir_, which);
    ASSERT_TRUE(made) << made.error().message;
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string dir_;
};

TEST_F(RealWorkbooks, InlineAndSharedStringsReadAlike) {
  ASSERT_NO_FATAL_FAILURE(make("prices"));
  // One expectation for all the writers below. Rows differ in length because each ends at its last
  // stored cell, and a price typed as text, such as "1 250,50 тг", comes through untouched while
  // the numeric one reads 1250.5.
  const std::vector<Row> price_rows = {
      {"Прайс-лист"},
      {},
      {"Штрих-код", "Наименование", "Атауы", "Бағасы, тг", "Ед. изм.", "НДС %", "Категория", "Категория 2",
       "Маркировка"},
      {"4870001234560", "Молоко 2,5%", "Сүт 2,5%", "1250.5", "шт", "16", "Молочные", "Молоко"},
      {},
      {"2000000000015", "Соль поваренная", "", "0.001", "кг", "", "Бакалея"},
      {"1234565", "Қымыз", "Қымыз", "1 250,50 тг"},
      {"4607001234567", "Кефир"},
      {"4870009999997", "Сигареты", "", "900", "шт", "16", "Табак", "", "табак", "последняя"},
  };
  // The same workbook as openpyxl writes it, moved to shared strings, and
  // saved again by LibreOffice.
  for (const auto& file : {path("prices.xlsx"), path("prices_shared.xlsx"),
                           std::string(RILO_XLSX_TESTDATA "/libreoffice/prices_resaved.xlsx")}) {
    const char* name = file.c_str();
    const std::string bytes = testing::slurp(file);
    // Reading from memory and reading from the path must give the same sheets.
    for (auto got : {ReadBytes(bytes), ReadFile(file)}) {
      ASSERT_TRUE(got) << name << ": " << got.error().message;
      ASSERT_EQ(got->size(), 2u) << name;
      EXPECT_EQ((*got)[0].Name, "Справка");
      EXPECT_EQ((*got)[0].Rows, std::vector<Row>{{"Цены на 1 декабря"}}) << name;
      EXPECT_EQ((*got)[1].Name, "Прайс");
      EXPECT_EQ((*got)[1].Rows, price_rows) << name;
    }
  }
}

// Old prices on a hidden sheet, numbers as openpyxl and Gnumeric store
// them, VAT formatted as a percentage, codes stored as numbers; the same
// list saved again by LibreOffice. Gnumeric does not keep the hidden state.
TEST_F(RealWorkbooks, HiddenSheetsNumbersAndPercentages) {
  ASSERT_NO_FATAL_FAILURE(make("formats"));
  // Codes stored as numbers survive only up to 15 digits: the 13-digit ones read back whole, while
  // the one in the last row has 17 and comes out in exponent form.
  const std::vector<Row> price_rows = {
      {"Штрихкод", "Наименование", "Цена", "ҚҚС", "Өлшем бірлігі"},
      {"4870001234560", "Молоко", "518.18", "16%", "кг."},
      {"1230000000000", "Кефир", "899.9", "12.5%", "Кг"},
      {"1.23456789012346E+16", "Сыр", "0", "0", "шт"},
  };
  struct Case {
    std::string file;
    // False where the program that saved the file dropped the hidden state; the first two sheets
    // are then expected to be visible.
    bool hidden_kept;
  } cases[] = {
      {path("formats.xlsx"), true},
      {RILO_XLSX_TESTDATA "/libreoffice/formats_lo.xlsx", true},
      {RILO_XLSX_TESTDATA "/gnumeric/formats_gnumeric.xlsx", false},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().message;
    // Hidden sheets are returned in their place with the flag set, not left out, so it is up to
    // the caller to pass over them.
    ASSERT_EQ(got->size(), 3u) << c.file;
    EXPECT_EQ((*got)[0].Name, "Старые цены");
    EXPECT_EQ((*got)[0].Hidden, c.hidden_kept) << c.file;
    EXPECT_EQ((*got)[1].Hidden, c.hidden_kept) << c.file;
    EXPECT_FALSE((*got)[2].Hidden) << c.file;
    EXPECT_EQ((*got)[2].Rows, price_rows) << c.file;
  }
}

// Files staff pick by mistake, told apart so that they can be told what to
// do; the English text stays for the log.
TEST(Refusals, FilesThatAreNoWorkbookByKind) {
  // The kind is checked apart from the message because the message alone does not settle it: a
  // picture and a workbook cut short both end in "Not a zip archive", yet one is kNotWorkbook and
  // the other kDamaged. A ZIP keeps its directory at the end, so the first 300 bytes have lost it
  // but still begin like a ZIP. The picture's length is given explicitly because its bytes include
  // zeros.
  struct Case {
    std::string name, bytes;
    std::string_view kind;
    std::string error;
  } cases[] = {
      {"a workbook saved with a password by LibreOffice",
       testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices_encrypted.xlsx"), kEncrypted,
       "xlsx: this workbook is encrypted with a password"},
      {"an old .xls saved by LibreOffice", testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices.xls"), kOldWorkbook,
       "xlsx: this is an Excel 97-2003 workbook (.xls, application/vnd.ms-excel), not .xlsx"},
      {"an .ods saved by LibreOffice", testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices.ods"), kOpenDocument,
       "xlsx: this is an OpenDocument file (application/vnd.oasis.opendocument.spreadsheet), not .xlsx"},
      {"a CSV", testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices_lo.csv"), kText,
       "xlsx: this is a text file (text/csv), not an .xlsx workbook"},
      {"a picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), kNotWorkbook,
       "xlsx: this file is not a readable .xlsx workbook: Not a zip archive"},
      {"another zip", zip_of({{"word/document.xml", "<w/>"}}), kNotWorkbook,
       "xlsx: this file is not a workbook (no xl/workbook.xml)"},
      {"a workbook cut short", one_sheet("<row><c><v>1</v></c></row>").substr(0, 300), kDamaged,
       "xlsx: this file is not a readable .xlsx workbook: Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto got = ReadBytes(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
  // The same from a file.
  auto xls = ReadFile(RILO_XLSX_TESTDATA "/libreoffice/prices.xls");
  // Reading from a path must keep the kind too, not only the text.
  ASSERT_FALSE(xls);
  EXPECT_EQ(xls.error().kind, kOldWorkbook);
}

TEST(LibreOffice, ACsvSavedAsAWorkbook) {
  auto got = ReadFile(RILO_XLSX_TESTDATA "/libreoffice/prices_lo.xlsx");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "prices_lo");
  EXPECT_EQ((*got)[0].Rows, (std::vector<Row>{
                                {"Прайс-лист на декабрь"},
                                {},
                                {"Штрих-код", "Наименование", "Атауы", "Цена, тг", "Ед. изм.", "Категория"},
                                {"4870001234560", "Молоко 2,5%", "Сүт 2,5%", "1250.5", "шт", "Молочные"},
                                {},
                                {"2000000000015", "Соль поваренная", "", "0.001", "кг", "Бакалея"},
                                {"1234565", "Қымыз", "Қымыз", "1 250 тг"},
                                {"4607001234567", "Кефир", "", "99", "шт"},
                            }));
}

TEST_F(RealWorkbooks, ExpansionPastTheBudgetStops) {
  ASSERT_NO_FATAL_FAILURE(make("bombs"));
  // The prefix "xlsx: " appears twice because the budget error is wrapped whole by the step that
  // was reading. The budget is 256 MiB of expanded data.
  EXPECT_EQ(message(ReadFile(path("bomb_strings.xlsx"))),
            "xlsx: reading the shared strings: xlsx: this workbook expands to more than 268435456 bytes");
  // Neither part alone is past the budget: together they are.
  EXPECT_EQ(message(ReadFile(path("bomb_together.xlsx"))),
            "xlsx: sheet \"S\": xlsx: this workbook expands to more than 268435456 bytes");
}

TEST_F(RealWorkbooks, AMissingFile) {
  EXPECT_EQ(message(ReadFile(path("absent.xlsx"))),
            "xlsx: this file is not a readable .xlsx workbook: No such file");
}

// Inputs the fuzzer kept (scripts/fuzz_xlsx.sh): each reads to sheets or an
// error, under the sanitizers of this build.
TEST(FuzzInputs, ReadWithoutCrashing) {
  // Counted so that an empty directory, or one holding nothing but the README, fails instead of
  // passing with nothing read.
  std::size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RILO_XLSX_TESTDATA "/fuzz")) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    auto got = ReadBytes(testing::slurp(entry.path().string()));
    if (!got) {
      // Either outcome is fine, so only the form of an error is checked; a crash or a sanitizer
      // report would end the run by itself.
      EXPECT_THAT(got.error().message, ::testing::StartsWith("xlsx: ")) << entry.path();
    }
    ++read;
  }
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace rilo::xlsx
