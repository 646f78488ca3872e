// Barcodes and embedded-barcode templates.
//
// Every barcode the system stores or indexes is a GTIN: 14 digits with a
// valid GS1 check digit, shorter standard codes zero-padded on the left, so
// that a code typed by hand, exported without its leading zeros or scanned at
// a lane finds the same article. Templates describe the codes that scales and
// labellers print (an item code plus a weight or price inside one EAN/UPC
// shaped code); a set of them is checked before the catalogue takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace rilo::catalog {

// 14 decimal digits, the last one a correct GS1 check digit.
using GTIN = std::string;

// What the lenient normaliser had to do to accept a code.
enum class Repair : int { None = 0, ZeroPadded = 1 };
// "none" or "zero-padded"; any other value prints "none".
std::string String(Repair r);

struct Lenient {
  GTIN gtin;
  Repair repair = Repair::None;
};

// 8, 12, 13 or 14: the lengths of EAN-8, UPC-A, EAN-13 and GTIN-14.
constexpr bool standard_length(std::size_t n) { return n == 8 || n == 12 || n == 13 || n == 14; }

// Strict: only 8, 12, 13 or 14 digits with a correct check digit. Used for
// the catalogue and lane lookups.
Result<GTIN> Normalize(std::string_view text);

// As Normalize, but a code of another length up to 14 digits is zero-padded
// to the next standard length (8 or 12) and taken when its check digit then
// holds. Used for price lists, spreadsheets and stored barcodes.
Result<Lenient> NormalizeLenient(std::string_view text);

// The GS1 modulo-10 check digit ('0'..'9') of a body of 1 to 13 digits.
Result<char> CheckDigit(std::string_view body);

// What the value digits of an embedded code mean. As wide as the JSON number
// it is read from, so that an out-of-range kind stays invalid instead of
// wrapping onto a valid one.
enum class ValueKind : std::int64_t { WeightGrams = 1, PriceTenge = 2, PriceTiyn = 3 };
// "weight-grams", "price-tenge", "price-tiyn", or "unknown".
std::string String(ValueKind k);

// One template. Pattern characters: a digit is a literal the code must
// have, I an item code digit, V a value digit, X an ignored digit, C the
// check digit (exactly one, last).
struct EmbeddedTemplate {
  std::string Name;
  std::string Pattern;
  ValueKind Value{};
};

// Tried by lanes from first to last; the first match wins.
using EmbeddedSet = std::vector<EmbeddedTemplate>;

// The first error of one template, or nothing.
Result<void> Validate(const EmbeddedTemplate& t);
// The first error of any template, then the first pair in which an earlier
// template accepts every code a later one would (the later could never be
// chosen).
Result<void> Validate(const EmbeddedSet& set);

// As sent unchanged to lanes: {"Name", "Pattern", "Value": kind number}.
template <json::FieldsOf<EmbeddedTemplate> R, class V>
void fields(R& t, V& v) {
  v("Name", t.Name);
  v("Pattern", t.Pattern);
  v("Value", t.Value);
}

}  // namespace rilo::catalog
