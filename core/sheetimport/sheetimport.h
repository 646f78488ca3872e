// A shop's price list kept as a workbook, read into a feed. The header row
// is found by its words (Russian, Kazakh or English, with units and
// numbering tolerated) in the first eight rows of a visible sheet; every
// row under it becomes an article or a rejection with its Russian reason
// and the cell that caused it, and the barcode repairs, category paths and
// photo links met on the way are reported. VAT and units are read in the
// forms staff write them ("16 %", "Без НДС", "кг."). Staff read every text
// of a refusal: refusal_text gives the Russian for any error of Parse.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/record.h"
#include "core/feed/feed.h"

namespace rilo::sheetimport {

// A barcode that was accepted after zero-padding.
struct Repair {
  int Row = 0;  // 1-based sheet row
  std::string Was;
  std::string Now;
  std::string Name;
};

struct Rejection {
  int Row = 0;
  std::string Reason;  // Russian
  std::string Name;
  std::string Cell;    // "D7" when one cell is at fault
};

// How many rejections and repairs a result lists; past it they are counted.
inline constexpr std::size_t kListed = 1000;

struct PhotoRef {
  std::string SKU;
  std::string URL;  // as written in the sheet
};

struct Result {
  std::string Sheet;
  int HeaderRow = 0;  // 1-based
  std::vector<std::string> HiddenSheets;  // skipped while looking for the list
  feed::Feed Feed;  // partial, held without price
  std::map<std::string, std::string> Recognised;  // column letter -> field or "category N"
  std::vector<std::string> Ignored;
  std::vector<Repair> Repaired;  // the first kListed
  std::int64_t RepairedTotal = 0;
  std::vector<Rejection> Rejected;  // the first kListed
  std::int64_t RejectedTotal = 0;
  std::vector<PhotoRef> Photos;
  std::vector<std::string> Categories;  // distinct "a / b" paths, sorted
};

// Reads the workbook. sheet names the sheet to use (empty: the first visible
// one with a header row); source labels the feed ("Excel" when empty).
rilo::Result<Result> Parse(std::string_view bytes, std::string_view sheet, std::string_view source);

// What staff are told of a failed Parse: the workbook reader's refusals by
// kind, in Russian; Parse's own texts are Russian already.
std::string refusal_text(const Error& e);

// The column's letters: 0 "A", 25 "Z", 26 "AA".
std::string column_letters(int index);

// The cleaning applied to number cells ("1 250,50 тг" -> "1250.50").
std::string normalize_number(std::string_view text);

// "kg" for the weight words ("кг", "кг.", "килограмм", "по весу"), "piece"
// for any other text, empty for empty.
std::string normalize_unit(std::string_view text);

// A VAT cell as the catalogue writes rates: "16 %", "16%" and a fraction
// such as 0.16 give "16"; "Без НДС" gives "exempt"; other text is kept.
std::string normalize_vat(std::string_view text);

// A whole number from a cell: the fraction dropped, 0 for anything else or
// above 1,000,000.
std::int64_t whole_number(std::string_view text);

// JSON (the feed is never written).
template <json::FieldsOf<Repair> S, class V>
void fields(S& r, V& v) {
  v("row", r.Row);
  v("was", r.Was);
  v("now", r.Now);
  v.omit("name", r.Name);
}

template <json::FieldsOf<Rejection> S, class V>
void fields(S& r, V& v) {
  v("row", r.Row);
  v("reason", r.Reason);
  v.omit("name", r.Name);
  v.omit("cell", r.Cell);
}

template <json::FieldsOf<PhotoRef> S, class V>
void fields(S& p, V& v) {
  v("sku", p.SKU);
  v("url", p.URL);
}

template <json::FieldsOf<Result> S, class V>
void fields(S& r, V& v) {
  v("sheet", r.Sheet);
  v("headerRow", r.HeaderRow);
  v.omit("hiddenSheets", r.HiddenSheets);
  v("recognised", r.Recognised);
  v.omit("ignored", r.Ignored);
  v.omit("repaired", r.Repaired);
  v.omit("repairedTotal", r.RepairedTotal);
  v.omit("rejected", r.Rejected);
  v.omit("rejectedTotal", r.RejectedTotal);
  v.omit("photos", r.Photos);
  v.omit("categories", r.Categories);
}

}  // namespace rilo::sheetimport
