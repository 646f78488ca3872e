/*
 * Checks Parse end to end: rows of text are packed into workbooks in memory, parsed, and compared
 * by recognised columns, articles, repairs, rejections and refusal texts. The small helpers at the
 * top build one-sheet books and pull out error messages; the cases are mostly tables walked by one
 * loop. Later tests read files made or saved by real spreadsheet programs, because those store
 * numbers, percentages and hidden sheets in their own ways. The Russian texts are compared word
 * for word or by their beginning, so rewording a message in the importer means changing it here
 * too. The RILO_XLSX_TESTDATA macro must expand to a string literal, since paths are formed by
 * joining it to the literal that follows.
 */
#include "core/sheetimport/sheetimport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/xlsx/testing/testing.h"
#include "core/xlsx/xlsx.h"

namespace rilo::sheetimport {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using xlsx::testing::Table;
using xlsx::testing::workbook_of;

// Check digit: the 1st, 3rd ... 11th digits sum to 20, the 2nd, 4th ... 12th to 20, and 20 + 3 *
// 20 = 80 is a multiple of ten, so the last digit is 0.
constexpr const char* kMilk = "4870001234560";  // a valid EAN-13
// The same code padded to 14 digits, the form an article's barcode takes and its SKU too when the
// sheet gives none. A leading zero adds nothing to the weighted sum, so the check digit still
// holds. This widening is not reported as a repair.
constexpr const char* kMilk14 = "04870001234560";

// Row n of the table is sheet row n, counted from 1, so with the header first the first article is
// on row 2. The source is left empty, which gives the feed the label "Excel".
rilo::Result<Result> parse_sheet(const Table& rows, std::string_view sheet = "") {
  return Parse(workbook_of({{"S", rows}}), sheet, "");
}

// Gives an empty string for a success, so a Parse that unexpectedly succeeds shows up as a plain
// mismatch with the expected text.
std::string error_of(const rilo::Result<Result>& r) { return r ? "" : r.error().message; }

// Each header row is parsed together with one article, and the test looks at which columns were
// given a field and which were reported as ignored.
TEST(Header, WordsUnitsAndNumbering) {
  // The order in ignored matters: a category level dropped for a gap comes after the headers that
  // were not understood, so "level2_x" in column E is listed before "Категория 3" in column D. A
  // blank header is in neither list, and nor is a level column replaced by a later one of the same
  // level. A category header without a number means level 1.
  struct Case {
    std::string name;
    std::vector<std::string> header;
    std::map<std::string, std::string> recognised;
    std::vector<std::string> ignored;
  } cases[] = {
      {"usual headers",
       {"Штрих-код", "Наименование товара", "Цена, тг", "Ед. изм.", "НДС %", "Категория", "Категория 2"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "price"}, {"D", "unit"}, {"E", "vat"}, {"F", "category 1"},
        {"G", "category 2"}},
       {}},
      {"the first of two price columns",
       {"Штрихкод", "Наименование", "Цена", "Цена (тг)"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "price"}},
       {"Цена (тг)"}},
      {"1С with a Cyrillic С only",
       {"Штрихкод", "Наименование", "Код 1С", "Код 1C"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "posId"}},
       {"Код 1C"}},
      {"groups that are no levels",
       {"Штрихкод", "Наименование", "Группа товаров", "Группа 6", " "},
       {{"A", "barcode"}, {"B", "name"}},
       {"Группа товаров", "Группа 6"}},
      {"levels stop at the first missing one",
       {"Штрихкод", "Наименование", "Категория", "Категория 3", "level2_x"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "category 1"}},
       {"level2_x", "Категория 3"}},
      {"a later column of the same level wins",
       {"Штрихкод", "Наименование", "Группа", "category_1", "LEVEL2"},
       {{"A", "barcode"}, {"B", "name"}, {"D", "category 1"}, {"E", "category 2"}},
       {}},
      {"Kazakh price in both spellings", {"Штрихкод", "Атауы", "Бағасы, ₸"}, {{"A", "barcode"}, {"B", "name"}, {"C", "price"}}, {}},
      {"Kazakh price without Kazakh letters", {"Штрихкод", "Атауы", "Багасы"}, {{"A", "barcode"}, {"B", "name"}, {"C", "price"}}, {}},
      {"Kazakh VAT and unit", {"Штрихкод", "Атауы", "ҚҚС, %", "Өлшем бірлігі"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "vat"}, {"D", "unit"}}, {}},
      {"ё, underscores and unit words",
       {"barcode", "Наименование рус", "Макс_количество шт", "Вес от, г", "Фото", "Наименование KK", "ITEMCODE"},
       {{"A", "barcode"}, {"B", "name"}, {"C", "maxQty"}, {"D", "minWeight"}, {"E", "photo"}, {"F", "nameKk"},
        {"G", "itemCode"}},
       {}},
  };
  for (const auto& c : cases) {
    // Parse fails when a sheet yields no article, so a good row is needed under each header. In
    // these cases A is the barcode and B the name; the remaining cells stay blank so that no
    // price, VAT or limit can get the row refused.
    auto got = parse_sheet({c.header, {kMilk, "Молоко", "", "", "", "", ""}});
    // ASSERT returns from the whole test, so a refused header ends the loop here, before got is
    // dereferenced. The EXPECT lines below let the remaining cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->Recognised, c.recognised) << c.name;
    EXPECT_EQ(got->Ignored, c.ignored) << c.name;
  }
}

TEST(Header, FoundInTheFirstEightRowsOfTheChosenSheet) {
  const std::vector<std::string> header = {"Штрихкод", "Наименование"};
  const std::vector<std::string> milk = {kMilk, "Молоко"};
  // Seven filler rows put the header on row 8, the last one searched; eight put it on row 9, just
  // out of reach.
  Table on_row_8(7, {"Прайс"}), on_row_9(8, {"Прайс"});
  on_row_8.insert(on_row_8.end(), {header, milk});
  on_row_9.insert(on_row_9.end(), {header, milk});

  auto found = parse_sheet(on_row_8);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->HeaderRow, 8);
  EXPECT_EQ(found->Feed.Items.size(), 1u);

  // Neither sheet has a header within reach: the first has none at all, the second has it on row
  // 9. The error for an unnamed search must therefore list both names in workbook order.
  const std::string two = workbook_of({{"Заметки", {{"нет"}}}, {"Прайс", on_row_9}});
  struct Case {
    std::string sheet, error;
  } cases[] = {
      {"", "sheetimport: ни на одном листе (Заметки, Прайс) не найдена строка заголовков — нужны столбцы «Штрихкод» и "
           "«Наименование» в одной из первых 8 строк"},
      {" прайс ", "sheetimport: на листе « прайс » не найдена строка заголовков со столбцами «Штрихкод» и "
                  "«Наименование» (её ищут в первых 8 строках)"},
      {"Склад", "sheetimport: на листе «Склад» не найдена строка заголовков со столбцами «Штрихкод» и «Наименование» "
                "(её ищут в первых 8 строках)"},
  };
  // A sheet asked for by name is quoted just as the caller typed it, spaces included. A name that
  // is not in the workbook, such as «Склад», gets the same message as a sheet without a header.
  for (const auto& c : cases) EXPECT_EQ(error_of(Parse(two, c.sheet, "")), c.error) << c.sheet;

  // Hidden sheets are passed over unless asked for by name.
  const std::string book = workbook_of({{"Старые цены", {header, {"1234565", "Старое"}}}, {"Прайс", {header, milk}}});
  std::string hidden_first = book;
  {
    xlsx::testing::Parts parts = xlsx::testing::frame({"Старые цены", "Прайс"});
    // This refers to an entry inside parts, so the edit must be finished before anything is
    // appended, as appending can move the entries.
    auto& wb = parts[1].second;
    // Replaces just the six characters of "<sheet", leaving the name and the other attributes in
    // place behind the new state. The searched text must match what frame writes, otherwise find
    // returns npos and replace throws.
    wb.replace(wb.find("<sheet name=\"Старые цены\""), 6, "<sheet state=\"hidden\"");
    // The hidden sheet holds a complete price list, so only its state can keep it from being
    // chosen. Its barcode is a numeric cell, unlike the inline strings around it.
    parts.emplace_back("xl/worksheets/sheet1.xml", xlsx::testing::sheet_xml(
        "<row><c t=\"inlineStr\"><is><t>Штрихкод</t></is></c><c t=\"inlineStr\"><is><t>Наименование</t></is></c></row>"
        "<row><c><v>1234565</v></c><c t=\"inlineStr\"><is><t>Старое</t></is></c></row>"));
    // The visible sheet is left empty so that the search finds nothing and the error has to
    // mention the hidden sheet that was passed over.
    parts.emplace_back("xl/worksheets/sheet2.xml", xlsx::testing::sheet_xml(""));
    hidden_first = xlsx::testing::zip_of(parts);
  }
  // Only visible sheets are listed in the brackets; the hidden ones are named separately at the
  // end, which tells staff where their list may be.
  EXPECT_EQ(error_of(Parse(hidden_first, "", "")),
            "sheetimport: ни на одном листе (Прайс) не найдена строка заголовков — нужны столбцы «Штрихкод» и "
            "«Наименование» в одной из первых 8 строк; скрытые листы не просматриваются: «Старые цены»");
  // Asking by name reaches a hidden sheet, and the match ignores case for Cyrillic letters as
  // well.
  auto asked = Parse(hidden_first, "старые цены", "");
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->Feed.Items[0].Name, "Старое");

  // A sheet asked for by name, ignoring case and surrounding spaces.
  const std::string later = workbook_of({{"Первый", {header, milk}}, {"ПРАЙС", {header, {"1234565", "Кефир"}}}});
  // Both sheets would do, so getting Кефир proves that the name decided and not the order of the
  // sheets. The result carries the workbook's own spelling of the name, and the source label is
  // trimmed.
  auto chosen = Parse(later, "  прайс", " 1С выгрузка ");
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->Sheet, "ПРАЙС");
  EXPECT_EQ(chosen->Feed.Source, "1С выгрузка");
  EXPECT_EQ(chosen->Feed.Items[0].Name, "Кефир");
}

TEST(Rows, ArticlesAndRejections) {
  // Columns run from A to K in this order; the cells named in the rejections follow from it, such
  // as D for the price, F for VAT and G for marking. Inserting a column shifts those letters and
  // the positions in the rows below.
  const std::vector<std::string> header = {"Штрихкод", "Наименование", "Артикул", "Цена", "Ед. изм.", "НДС",
                                           "Маркировка", "Макс количество", "Категория", "Категория 2", "Фото"};
  // A field left out of a case is expected to be empty, or 0 for the limit. So a limit of "-1" or
  // "2000000" must leave MaxQty at 0 without the row being refused.
  struct Want {
    std::string sku, price, unit, vat, marking;
    std::int64_t max_qty = 0;
    // A single category fills both fields. With two, the first is the group and the second the
    // shelf.
    std::string group, shelf;
  };
  // A case sets either rejected or want, and the loop below branches on whether rejected is empty.
  // Rows may be shorter than the header; the missing cells count as blank.
  struct Case {
    std::string name;
    std::vector<std::string> row;
    std::string rejected;  // a reason, or empty for an article
    Want want;
    std::string cell;  // of a rejection, when it names one
  } cases[] = {
      {"no name", {kMilk, ""}, "нет наименования", {}, "B2"},
      {"no barcode", {" ", "Молоко"}, "нет штрихкода", {}, "A2"},
      {"letters in the barcode", {"12AB", "Молоко"}, "штрихкод «12AB» не проходит проверку", {}, "A2"},
      {"a bad check digit", {"4607001234567", "Молоко"}, "штрихкод «4607001234567» не проходит проверку", {}},
      {"barcode as SKU", {kMilk, "Молоко"}, "", {.sku = kMilk14}},
      {"own SKU", {kMilk, "Молоко", " M-1 "}, "", {.sku = "M-1"}},
      {"price with grouping and ₸", {kMilk, "Молоко", "", "1 250,50 ₸"}, "", {.sku = kMilk14, .price = "1250.50"}},
      {"price with тг", {kMilk, "Молоко", "", "1 250,50 тг"}, "", {.sku = kMilk14, .price = "1250.50"}},
      {"price with тенге", {kMilk, "Молоко", "", "100 тенге"}, "", {.sku = kMilk14, .price = "100"}},
      {"price with ₸ attached", {kMilk, "Молоко", "", "99₸"}, "", {.sku = kMilk14, .price = "99"}},
      {"price with no-break spaces", {kMilk, "Молоко", "", "1\u00a0250\u202f000 ТГ"}, "", {.sku = kMilk14, .price = "1250000"}},
      {"units", {kMilk, "Молоко", "", "", "Кг"}, "", {.sku = kMilk14, .unit = "kg"}},
      {"kilograms with a full stop", {kMilk, "Молоко", "", "", "кг."}, "", {.sku = kMilk14, .unit = "kg"}},
      {"kilograms in full", {kMilk, "Молоко", "", "", " Килограмм "}, "", {.sku = kMilk14, .unit = "kg"}},
      {"sold by weight", {kMilk, "Молоко", "", "", "на  вес"}, "", {.sku = kMilk14, .unit = "kg"}},
      {"a price of 0 stays 0 (the feed holds it)", {kMilk, "Молоко", "", "0,00"}, "", {.sku = kMilk14, .price = "0.00"}},
      {"any other unit is a piece", {kMilk, "Молоко", "", "", "шт"}, "", {.sku = kMilk14, .unit = "piece"}},
      {"VAT and marking", {kMilk, "Молоко", "", "", "", " 16 ", "Tobacco"}, "",
       {.sku = kMilk14, .vat = "16", .marking = "tobacco"}},
      {"fraction of a limit dropped", {kMilk, "Молоко", "", "", "", "", "", "2,9"}, "", {.sku = kMilk14, .max_qty = 2}},
      {"negative limit", {kMilk, "Молоко", "", "", "", "", "", "-1"}, "", {.sku = kMilk14}},
      {"limit too large", {kMilk, "Молоко", "", "", "", "", "", "2000000"}, "", {.sku = kMilk14}},
      {"one category", {kMilk, "Молоко", "", "", "", "", "", "", "Молочные"}, "",
       {.sku = kMilk14, .group = "Молочные", .shelf = "Молочные"}},
      {"categories stop at a blank", {kMilk, "Молоко", "", "", "", "", "", "", "", "Молоко"}, "", {.sku = kMilk14}},
      // VAT as staff write it.
      {"VAT with a per cent sign", {kMilk, "Молоко", "", "", "", "16%"}, "", {.sku = kMilk14, .vat = "16"}},
      {"VAT with a spaced per cent sign", {kMilk, "Молоко", "", "", "", "10 %"}, "", {.sku = kMilk14, .vat = "10"}},
      {"VAT as a percentage cell", {kMilk, "Молоко", "", "", "", "16%"}, "", {.sku = kMilk14, .vat = "16"}},
      {"VAT as a fraction", {kMilk, "Молоко", "", "", "", "0.16"}, "", {.sku = kMilk14, .vat = "16"}},
      {"VAT 0 %", {kMilk, "Хлеб", "", "", "", "0%"}, "", {.sku = kMilk14, .vat = "0"}},
      {"no VAT", {kMilk, "Хлеб", "", "", "", "Без НДС"}, "", {.sku = kMilk14, .vat = "exempt"}},
      {"no VAT in lower case", {kMilk, "Хлеб", "", "", "", "без  ндс"}, "", {.sku = kMilk14, .vat = "exempt"}},
      // Values the catalogue would not take are refused here, not stored,
      // in Russian and with their cell.
      {"a rate no longer in force", {kMilk, "Молоко", "", "", "", "12 %"},
       "ставка НДС «12 %» не принимается — пишите 16 %, 10 %, 5 %, 0 % или «Без НДС»", {}, "F2"},
      {"VAT that is no rate", {kMilk, "Молоко", "", "", "", "НДС"}, "ставка НДС «НДС» не принимается", {}, "F2"},
      {"price in exponent form", {kMilk, "Молоко", "", "1E-3"},
       "цена «1E-3» записана в экспоненциальной форме — запишите её обычным числом, например 1250,50", {}, "D2"},
      {"price with three decimals", {kMilk, "Молоко", "", "518,179"},
       "цена «518,179» — больше двух знаков после запятой; округлите до тиынов", {}, "D2"},
      {"a weight mark left in the price", {kMilk, "Молоко", "", "100 г"},
       "цена «100 г» — не сумма в тенге; пишите число, например 1250,50", {}, "D2"},
      {"a negative price", {kMilk, "Молоко", "", "-5"}, "цена «-5» меньше нуля", {}, "D2"},
      {"marking in Russian", {kMilk, "Сигареты", "", "", "", "", "табак"},
       "маркировка «табак» не распознана — пишите tobacco, beer, motor-oil, textile или none", {}, "G2"},
      {"a barcode stored as a long number", {"4,87866E+12", "Молоко"},
       "штрихкод «4,87866E+12» записан числом и потерял цифры — храните коды в таблице как текст", {}, "A2"},
      {"an SKU stored as a long number", {kMilk, "Молоко", "1.23456789012346E+16"},
       "артикул «1.23456789012346E+16» записан числом и потерял цифры", {}, "C2"},
  };
  for (const auto& c : cases) {
    // The salt on row 3 is a valid article (2 + 3 * 1 = 5, and check digit 5 makes 10). Without it
    // a refused case row would leave no articles, and Parse would return an error in place of the
    // rejection to be checked.
    auto got = parse_sheet({header, c.row, {"2000000000015", "Соль"}});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    if (!c.rejected.empty()) {
      ASSERT_EQ(got->Rejected.size(), 1u) << c.name;
      EXPECT_EQ(got->Rejected[0].Row, 2) << c.name;
      // Only the beginning is compared, so the table may leave off the advice that follows, as it
      // does for «НДС» as a rate.
      EXPECT_THAT(got->Rejected[0].Reason, StartsWith(c.rejected)) << c.name;
      // The name is reported even when another cell is at fault, so staff can find the goods. Each
      // refused row in the table needs at least two cells for this index.
      EXPECT_EQ(got->Rejected[0].Name, c.row[1]) << c.name;
      EXPECT_THAT(got->Rejected[0].Reason, ::testing::Not(::testing::HasSubstr(":"))) << c.name;  // no English chains
      if (!c.cell.empty()) {
        EXPECT_EQ(got->Rejected[0].Cell, c.cell) << c.name;
      }
      // Only the salt is left: a refused row must not reach the feed as well.
      EXPECT_EQ(got->Feed.Items.size(), 1u) << c.name;
      continue;
    }
    EXPECT_THAT(got->Rejected, IsEmpty()) << c.name << ": " << (got->Rejected.empty() ? "" : got->Rejected[0].Reason);
    ASSERT_EQ(got->Feed.Items.size(), 2u) << c.name;
    const auto& it = got->Feed.Items[0];
    EXPECT_EQ(it.SKU, c.want.sku) << c.name;
    // The barcode is stored in its 14-digit form even when the row brings its own SKU, as "M-1"
    // does.
    EXPECT_EQ(it.Barcodes, std::vector<std::string>{kMilk14}) << c.name;
    // Prices are compared as text, so the decimals stay as written: "0,00" becomes "0.00" and not
    // "0".
    EXPECT_EQ(it.Price, c.want.price) << c.name;
    EXPECT_EQ(it.Unit, c.want.unit) << c.name;
    EXPECT_EQ(it.VAT, c.want.vat) << c.name;
    EXPECT_EQ(it.Marking, c.want.marking) << c.name;
    EXPECT_EQ(it.MaxQty, c.want.max_qty) << c.name;
    EXPECT_EQ(it.Group, c.want.group) << c.name;
    EXPECT_EQ(it.Shelf, c.want.shelf) << c.name;
  }
}

TEST(Rows, RepairsDuplicatesPathsAndPhotos) {
  // Blank rows, including one with only a space and a no-break space, are skipped without a
  // rejection but still count in the numbering: milk is on row 5, the repeated kefir on row 6 and
  // the last kefir on row 8.
  auto got = parse_sheet({
      {"Штрихкод", "Наименование", "Артикул", "Категория", "Категория 2", "Фото"},
      {"1234565", "Кефир", "", "Молочные", "Кисломолочные", "https://img.example/kefir.jpg"},
      {},
      {" ", "\u00a0"},
      {kMilk, "Молоко", "", "Молочные", "Молоко"},
      {"01234565", "Кефир снова", "", "Бакалея"},  // the same SKU as row 2
      {kMilk, "Молоко 2", "M-2", "Бакалея"},
      {"1234565", "Кефир ещё", "K"},
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Feed.Mode, "partial");
  EXPECT_EQ(got->Feed.Source, "Excel");
  EXPECT_TRUE(got->Feed.HoldWithoutPrice);
  EXPECT_FALSE(got->Feed.ConfirmTruncation);
  std::vector<std::string> skus;
  for (const auto& it : got->Feed.Items) skus.push_back(it.SKU);
  // Duplicates are judged by SKU and not by barcode. "1234565" and "01234565" both become
  // 00000001234565, so row 6 clashes with row 2; rows 7 and 8 repeat barcodes too but are kept,
  // because they bring their own SKUs.
  EXPECT_THAT(skus, ElementsAre("00000001234565", kMilk14, "M-2", "K"));
  ASSERT_EQ(got->Repaired.size(), 2u);
  EXPECT_EQ(got->Repaired[0].Row, 2);
  EXPECT_EQ(got->Repaired[0].Was, "1234565");
  EXPECT_EQ(got->Repaired[0].Now, "00000001234565");
  EXPECT_EQ(got->Repaired[0].Name, "Кефир");
  // A repair is listed for each accepted row that needed one, even when the same barcode was
  // already repaired higher up.
  EXPECT_EQ(got->Repaired[1].Row, 8);
  ASSERT_EQ(got->Rejected.size(), 1u);
  EXPECT_EQ(got->Rejected[0].Row, 6);
  EXPECT_EQ(got->Rejected[0].Reason, "тот же товар уже есть в строке 2");
  EXPECT_EQ(got->Rejected[0].Name, "Кефир снова");
  // The path is listed once although two rows name Бакалея, and the last row, with no category,
  // adds none.
  EXPECT_THAT(got->Categories, ElementsAre("Бакалея", "Молочные / Кисломолочные", "Молочные / Молоко"));
  ASSERT_EQ(got->Photos.size(), 1u);
  EXPECT_EQ(got->Photos[0].SKU, "00000001234565");
  EXPECT_EQ(got->Photos[0].URL, "https://img.example/kefir.jpg");

  // The report's keys: "ignored" is left out when empty, the feed never travels.
  std::vector<std::string> keys;
  const auto report = json::to_value(*got);
  for (const auto& kv : report.as_object()) keys.emplace_back(kv.key());
  // The order checked is the order of the calls in the fields function for Result, so moving a
  // line there fails this test. The key hiddenSheets is missing as well, since no sheet was
  // hidden.
  EXPECT_THAT(keys, ElementsAre("sheet", "headerRow", "recognised", "repaired", "repairedTotal", "rejected",
                                "rejectedTotal", "photos", "categories"));
}

TEST(Parse, WholeWorkbookFailures) {
  // The "\x7f" literal is kept apart from "ELF" because E is a hex digit and would otherwise be
  // read as part of the escape. In the last case the row is refused, and with no article left the
  // caller gets only this error, not a result listing the rejection.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"not a workbook", "\x7f" "ELF\x02\x01\x01", "xlsx: this file is not a readable .xlsx workbook: Not a zip archive"},
      {"only blank rows", workbook_of({{"S", {{"Штрихкод", "Наименование"}, {}, {" ", ""}}}}),
       "sheetimport: лист «S»: ни одной строки с товаром не найдено"},
      {"only rejected rows", workbook_of({{"S", {{"Штрихкод", "Наименование"}, {"1", ""}}}}),
       "sheetimport: лист «S»: ни одной строки с товаром не найдено"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Parse(c.bytes, "", "")), c.error) << c.name;
}

TEST(Numbers, CleaningAndWholeNumbers) {
  // The currency words go from either end, but "г" stays, so "100 г" is no number and gives 0. The
  // limit of 1000000 is itself accepted and one more gives 0, as does a value too long for 64
  // bits, although its cleaned text is kept whole.
  struct Case {
    std::string in, number;
    std::int64_t whole;
  } cases[] = {
      {"", "", 0},
      {" 1 250,50 ₸ ", "1250.50", 1250},
      {"100 тг", "100", 100},
      {"100 ТЕНГЕ", "100", 100},
      {"тг 15", "15", 15},
      {"100 г", "100г", 0},  // a weight mark is no currency
      {"1000000", "1000000", 1000000},
      {"1000001", "1000001", 0},
      {"99999999999999999999999", "99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_number(c.in), c.number) << c.in;
    // whole_number gets the raw text and cleans it itself: " 1 250,50 ₸ " passes through "1250.50"
    // to 1250.
    EXPECT_EQ(whole_number(c.in), c.whole) << c.in;
  }
}

TEST(Columns, Letters) {
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  EXPECT_EQ(column_letters(26), "AA");
  // 255 is 9 * 26 + 21. The last letter counts from 0, so 21 is V; the one before it counts from
  // 1, so 9 is I.
  EXPECT_EQ(column_letters(255), "IV");
}

// A price list written by openpyxl, as it writes it and with shared strings.
TEST(RealWorkbook, PriceListOnItsOwnSheet) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/rilo-sheetimport-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto made = xlsx::testing::make_real_workbooks(RILO_XLSX_MAKE_WORKBOOKS, dir, "prices");
  ASSERT_TRUE(made) << made.error().message;
  // Both files must give the same result, whether texts sit in the cells or in the shared string
  // table.
  for (auto name : {"prices.xlsx", "prices_shared.xlsx"}) {
    SCOPED_TRACE(name);
    auto got = Parse(xlsx::testing::slurp(dir + "/" + name), "", "Excel");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Sheet, "Прайс");
    EXPECT_EQ(got->HeaderRow, 3);
    EXPECT_EQ(got->Recognised, (std::map<std::string, std::string>{{"A", "barcode"}, {"B", "name"}, {"D", "price"},
                                                                   {"E", "unit"}, {"F", "vat"}, {"G", "category 1"},
                                                                   {"H", "category 2"}, {"I", "marking"}}));
    // Атауы is taken as the name when it is the only such column, as in the header cases above.
    // Here column B already gives the name, so C is ignored and its letter is missing from
    // Recognised.
    EXPECT_THAT(got->Ignored, ElementsAre("Атауы"));
    ASSERT_EQ(got->Feed.Items.size(), 2u);
    const auto& milk = got->Feed.Items[0];
    EXPECT_EQ(milk.SKU, kMilk14);  // written as a number
    // Decimals are neither added nor trimmed: this price stays "1250.5", while the next article's
    // keeps its final zero as "1250.50".
    EXPECT_EQ(milk.Price, "1250.5");
    EXPECT_EQ(milk.VAT, "16");
    EXPECT_EQ(milk.Unit, "piece");
    EXPECT_EQ(milk.Group, "Молочные");
    EXPECT_EQ(milk.Shelf, "Молоко");
    EXPECT_EQ(got->Feed.Items[1].Name, "Қымыз");
    EXPECT_EQ(got->Feed.Items[1].Price, "1250.50");
    ASSERT_EQ(got->Repaired.size(), 1u);
    EXPECT_EQ(got->Repaired[0].Row, 7);
    std::vector<int> rows;
    for (const auto& r : got->Rejected) rows.push_back(r.Row);
    EXPECT_THAT(rows, ElementsAre(6, 8, 9));  // 0.001 tenge, a bad check digit, marking "табак"
    EXPECT_THAT(got->Categories, ElementsAre("Молочные / Молоко"));  // the salt's row was refused
  }
  std::filesystem::remove_all(dir);
}

// Old prices on a hidden sheet in front, numbers as openpyxl and Gnumeric
// store them, VAT formatted as a percentage under a Kazakh header, weight
// written "кг.", codes stored as numbers; the same list saved by
// LibreOffice. Gnumeric drops the hidden state, so its list is asked for by
// name.
TEST(RealWorkbook, NumbersVatAndUnitsAsProgramsWriteThem) {
  char tmpl[] = "/tmp/rilo-sheetimport-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto made = xlsx::testing::make_real_workbooks(RILO_XLSX_MAKE_WORKBOOKS, dir, "formats");
  ASSERT_TRUE(made) << made.error().message;
  // An empty sheet means the list must be found by the search, past the hidden ones; hidden is
  // what HiddenSheets must then hold.
  struct Case {
    std::string file, sheet;
    std::vector<std::string> hidden;
  } cases[] = {
      {dir + "/formats.xlsx", "", {"Старые цены", "Служебный"}},
      {RILO_XLSX_TESTDATA "/libreoffice/formats_lo.xlsx", "", {"Старые цены", "Служебный"}},
      {RILO_XLSX_TESTDATA "/gnumeric/formats_gnumeric.xlsx", "Прайс", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = Parse(xlsx::testing::slurp(c.file), c.sheet, "Excel");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Sheet, "Прайс");
    EXPECT_EQ(got->HiddenSheets, c.hidden);
    EXPECT_EQ(got->Recognised, (std::map<std::string, std::string>{
                                   {"A", "barcode"}, {"B", "name"}, {"C", "price"}, {"D", "vat"}, {"E", "unit"}}));
    ASSERT_EQ(got->Feed.Items.size(), 1u);
    const auto& milk = got->Feed.Items[0];
    EXPECT_EQ(milk.Name, "Молоко");
    EXPECT_EQ(milk.Price, "518.18");
    EXPECT_EQ(milk.VAT, "16");
    EXPECT_EQ(milk.Unit, "kg");
    std::vector<std::string> reasons;
    // Joining the cell to its reason checks both at once, along with the order of the rejections,
    // which follows the rows.
    for (const auto& r : got->Rejected) reasons.push_back(r.Cell + " " + r.Reason);
    // E+16 means a number of 17 digits, of which only 15 are left here. The last two cannot be
    // recovered, so the code is refused and not padded or rounded.
    EXPECT_THAT(reasons, ElementsAre("D3 ставка НДС «12.5%» не принимается — пишите 16 %, 10 %, 5 %, 0 % или «Без НДС»",
                                     "A4 штрихкод «1.23456789012346E+16» записан числом и потерял цифры — храните "
                                     "коды в таблице как текст"));
  }
  std::filesystem::remove_all(dir);
}

// What staff are told of a file that is no workbook: what it is and what
// to do, in Russian.
TEST(Parse, RefusalsStaffCanActOn) {
  const std::string save = "сохраните файл в формате .xlsx (Excel 2007 и новее)";
  // The first 200 bytes of a workbook still begin like a zip archive, but a zip keeps its
  // directory at the end, so it is reported as damaged and not as some other kind of file.
  struct Case {
    std::string name, bytes, text;
  } cases[] = {
      {"a workbook with a password", xlsx::testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices_encrypted.xlsx"),
       "файл защищён паролем — снимите пароль и сохраните снова"},
      {"an old .xls", xlsx::testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices.xls"),
       "это книга старого формата Excel 97–2003 (.xls) — " + save},
      {"an .ods", xlsx::testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices.ods"),
       "это таблица OpenDocument (.ods) — " + save},
      {"a CSV renamed", xlsx::testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices_lo.csv"),
       "это текстовый файл (например, CSV), а не книга Excel — " + save},
      {"a program", "\x7f" "ELF\x02\x01\x01", "это не книга Excel — выберите файл .xlsx с прайс-листом"},
      {"a workbook cut short", workbook_of({{"S", {{"Штрихкод", "Наименование"}}}}).substr(0, 200),
       "файл .xlsx повреждён и не читается — откройте его в Excel или LibreOffice и сохраните снова"},
      {"no header", workbook_of({{"S", {{"Цена"}}}}),
       "ни на одном листе (S) не найдена строка заголовков — нужны столбцы «Штрихкод» и «Наименование» в одной из "
       "первых 8 строк"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.bytes, "", "");
    ASSERT_FALSE(got) << c.name;
    // The "sheetimport: " prefix that the errors carry in the tests above must be gone from what
    // staff see, as the case without a header shows.
    EXPECT_EQ(refusal_text(got.error()), c.text) << c.name << ": " << got.error().message;
  }
  // The error's kind picks the text, so the English message must not show through, and no sheet of
  // that size has to be built.
  EXPECT_THAT(refusal_text(Error{"this sheet has more than 200000 rows", std::string(xlsx::kTooLarge)}),
              StartsWith("книга слишком велика: не больше 200000 строк на листе"));
}

// Saved by LibreOffice from a CSV: shared strings, the seven-digit barcode
// turned into a number, the price with its currency mark.
TEST(RealWorkbook, SavedByLibreOffice) {
  auto got = Parse(xlsx::testing::slurp(RILO_XLSX_TESTDATA "/libreoffice/prices_lo.xlsx"), "", "");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->HeaderRow, 3);
  ASSERT_EQ(got->Feed.Items.size(), 2u);
  EXPECT_EQ(got->Feed.Items[0].Price, "1250.5");
  EXPECT_EQ(got->Feed.Items[1].SKU, "00000001234565");
  // The currency mark is stripped and no decimals are made up, so the price is "1250".
  EXPECT_EQ(got->Feed.Items[1].Price, "1250");
  ASSERT_EQ(got->Repaired.size(), 1u);
  EXPECT_EQ(got->Repaired[0].Was, "1234565");
  std::vector<std::string> reasons;
  for (const auto& r : got->Rejected) reasons.push_back(std::to_string(r.Row) + " " + r.Reason);
  ASSERT_EQ(reasons.size(), 2u);
  // Three decimals are refused and not rounded, since the result would be a price of 0.
  EXPECT_EQ(reasons[0], "6 цена «0.001» — больше двух знаков после запятой; округлите до тиынов");
  // For 460700123456 the sum is 13 + 3 * 25 = 88, which calls for a check digit of 2, but the code
  // ends in 7. Zero-padding is no help to a code that already has 13 digits.
  EXPECT_EQ(reasons[1], "8 штрихкод «4607001234567» не проходит проверку");
}

}  // namespace
}  // namespace rilo::sheetimport
