// The vocabulary of regulated sales: which categories an article belongs to,
// which marking scheme it falls under, and a shop's complete sale rules.
// Lanes take the selling decisions with these rules; the server validates
// them, hands them out and labels catalogue entries with them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"

namespace date {
class time_zone;
}

namespace rilo::policy {

// A set of regulated categories, one bit per category; 0 means unrestricted.
struct Restriction {
  std::uint32_t value = 0;

  constexpr Restriction() = default;
  constexpr Restriction(std::uint32_t v) : value(v) {}  // NOLINT: a bit set reads as its number

  // The names of the set bits, lowest first, joined by "+"; "none" for 0.
  std::string String() const;
  // The single-bit values that are set, lowest first.
  std::vector<Restriction> Bits() const;
  // Whether the given bit is set.
  constexpr bool Has(Restriction bit) const { return (value & bit.value) != 0; }
  constexpr bool Any() const { return value != 0; }

  constexpr Restriction operator|(Restriction o) const { return Restriction(value | o.value); }
  constexpr Restriction operator&(Restriction o) const { return Restriction(value & o.value); }
  constexpr Restriction& operator|=(Restriction o) {
    value |= o.value;
    return *this;
  }
  constexpr bool operator==(const Restriction&) const = default;
};

// JSON: a restriction set travels as its number.
json::value to_value(Restriction r);
Result<void> read(const json::value& v, Restriction& out);
inline void append_json(std::string& out, Restriction r) { json::append_json(out, std::int64_t{r.value}); }

// The three bits with fixed meaning; other bits belong to categories a shop adds.
inline constexpr Restriction kAlcoholStrong{1};
inline constexpr Restriction kAlcoholLight{2};
inline constexpr Restriction kTobacco{4};

// The marking scheme an article is subject to. Values outside the named ones
// can arrive from stored data and still print.
enum class MarkingType : int {
  None = 0,
  Tobacco = 1,
  Beer = 2,
  MotorOil = 3,
  Textile = 4,
};

// "none", "tobacco", "beer", "motor-oil", "textile", or "marking(N)".
std::string String(MarkingType t);

// The marking type of a name, matched after trimming white space and
// lower-casing (ASCII); nothing for an unknown name. Callers write their own message.
std::optional<MarkingType> parse_marking_type(std::string_view name);

// One regulated category of a shop.
struct Category {
  std::string ID;
  Restriction Bit;                          // exactly one bit
  std::map<std::string, std::string> Names;  // language -> display name
  int MinAge = 0;                           // 0..30; 0: no age limit of its own
};

// Block codes a lane reports for a sale stopped by a window.
inline constexpr std::string_view kAlcoholTimeWindow = "alcohol_time_window";
inline constexpr std::string_view kTimeWindow = "time_window";

// A daily period in which the categories of Applies may not be sold. When
// FromMin is later than ToMin the period runs over midnight.
struct SaleWindow {
  Restriction Applies;
  int FromMin = 0;  // minutes after midnight, 0..1439
  int ToMin = 0;
  std::string Citation;   // legal note or generated description
  std::vector<int> Days;  // 0 = Sunday .. 6 = Saturday; empty: every day
  std::string Code;       // kAlcoholTimeWindow or kTimeWindow
};

// When lanes start asking for, and start insisting on, marking codes.
struct MarkingRule {
  MarkingType Type = MarkingType::None;
  Time RequestFrom = kZeroTime;
  Time EnforceFrom = kZeroTime;
};

// A shop's complete sale rules.
struct RuleSet {
  std::string Version;
  const date::time_zone* Location = nullptr;  // the shop's zone (date/tz)
  int MinAge = 0;                              // shop default, 1..30
  std::vector<Category> Categories;
  std::vector<SaleWindow> Windows;
  std::vector<MarkingRule> Marking;  // at most one per type
  Restriction Denied;                // never sold in this shop
  int MaxBasketItems = 0;            // 0: no limit

  // The highest MinAge among the categories whose bit is in r; 0 when none.
  // The shop default is deliberately not a fallback.
  int MinAgeFor(Restriction r) const;

  // The first problem found, in a fixed order of checks.
  Result<void> Validate() const;
};

}  // namespace rilo::policy
