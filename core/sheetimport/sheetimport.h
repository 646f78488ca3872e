// A shop's price list kept as a workbook, read into a feed. The header row
// is found by its words (Russian, Kazakh or English, with units and
// numbering tolerated) in the first rows of a sheet; every row under it
// becomes an article or a rejection with its reason, and the barcode
// repairs, category paths and photo links met on the way are reported.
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
};

struct PhotoRef {
  std::string SKU;
  std::string URL;  // as written in the sheet
};

struct Result {
  std::string Sheet;
  int HeaderRow = 0;  // 1-based
  feed::Feed Feed;  // partial, held without price
  std::map<std::string, std::string> Recognised;  // column letter -> field or "category N"
  std::vector<std::string> Ignored;
  std::vector<Repair> Repaired;
  std::vector<Rejection> Rejected;
  std::vector<PhotoRef> Photos;
  std::vector<std::string> Categories;  // distinct "a / b" paths, sorted
};

// Reads the workbook. sheet names the sheet to use (empty: the first with a
// header row); source labels the feed ("Excel" when empty).
rilo::Result<Result> Parse(std::string_view bytes, std::string_view sheet, std::string_view source);

// The column's letters: 0 "A", 25 "Z", 26 "AA".
std::string column_letters(int index);

// The cleaning applied to number cells ("1 250,50 тг" -> "1250.50").
std::string normalize_number(std::string_view text);

// "kg" for the weight words, "piece" for any other text, empty for empty.
std::string normalize_unit(std::string_view text);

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
  v("recognised", r.Recognised);
  v.omit("ignored", r.Ignored);
  v.omit("repaired", r.Repaired);
  v.omit("rejected", r.Rejected);
  v.omit("photos", r.Photos);
  v.omit("categories", r.Categories);
}

}  // namespace rilo::sheetimport
