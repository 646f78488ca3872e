// Receipts added up straight from the sales and refunds tables: what the
// totals read when nothing is kept, and what the kept sums are built from.
// Not part of the store's interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sales/sales.h"
#include "core/store/store.h"

namespace rilo::store::adding {

// Receipts issued in [?, ?) as stamp keys, over sales s.
inline constexpr std::string_view kInRange = "rtrim(s.issued_at, 'Z') >= ? AND rtrim(s.issued_at, 'Z') < ?";

// What to put before a failed statement's cause; empty: the cause as it is.
struct Contexts {
  std::string sales, refunds;
};

// The earliest and latest issue times of the receipts added up.
struct Span {
  std::string first, last;  // stamp keys
  void see(std::string_view key) {
    if (first.empty() || key < first) first = key;
    if (last.empty() || key > last) last = key;
  }
};

std::unexpected<Error> too_large(std::string_view what);

// Adds the receipts that match `where` (over sales s) into t: their count,
// totals and payments by kind, then the count and amounts of their refunds
// that are done.
Result<void> add_up(Queries& q, std::string_view where, const std::vector<Arg>& args, const Contexts& ctx,
                    sales::Totals& t, Span* span = nullptr);

// How much of each line a sum needs: Listed is SKU, GTIN, name, quantity
// and total, read several times faster than whole lines.
enum class LineDetail { Whole, Listed };

// A line and the stamp key of its receipt's issue time.
using LineFn = std::function<Result<void>(const sales::Line&, std::string_view issued)>;

// Calls fn with every line of the receipts issued in [from, to), in order
// of issue; receipts whose lines do not decode are passed over.
Result<void> each_line(Queries& q, Time from, Time to, LineDetail detail, std::string_view context,
                       const LineFn& fn);

}  // namespace rilo::store::adding
