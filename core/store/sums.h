// Takings kept as receipts and refunds are recorded, so that the floor view
// costs the same at 1,000 receipts of the day as at 50,000: per local day
// of the shop's zone (totals, payments by kind, takings by hour, each
// article's sales) and per shift of a lane. These are derived from the
// sales and refunds tables and always agree with adding those up:
//
// - A day's sums are built from its receipts the first time they are asked
//   for (the zone and day are then "kept"); from then on every receipt and
//   every refund that ends "done" inside a writer's transaction adds to
//   them. Only one zone is kept at a time: asking for another drops the
//   first one's days. Days older than kKeptDays are dropped.
// - Shift sums are built from every receipt when the tables are made, then
//   added to the same way.
// - A receipt sent again with different contents drops its days' sums
//   (rebuilt at the next read) and recomputes its shifts'.
//
// Not part of the store's interface: sales.cpp and refunds.cpp call the
// writers inside their transactions; totals.cpp reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/calendar.h"
#include "core/sales/sales.h"
#include "core/store/store.h"

namespace rilo::store::sums {

inline constexpr int kKeptDays = 62;

// What the sums need to know of a receipt already stored.
struct Stored {
  std::int64_t rowid = 0;
  Time issued_at = kZeroTime;
  std::string shift_id, lane_id;
};

// Creates the tables; fills the shift sums from every receipt when the
// tables are new (an older file).
Result<void> prepare(DB& db);

// Builds the sums of the local day in the zone unless they are kept
// already; the zone's days are kept from then on.
Result<void> keep_day(DB& db, const date::time_zone* zone, date::year_month_day day);

// The stored receipt with this fiscal id, if any.
Result<std::optional<Stored>> stored(Queries& q, std::string_view fiscal_id);

// Inside the transaction that wrote the receipt: a new one (rowid as
// inserted), or one whose stored contents changed.
Result<void> sale_added(Tx& tx, const sales::Sale& s, std::int64_t rowid);
Result<void> sale_changed(Tx& tx, const Stored& before, const sales::Sale& after);

// Inside the transaction that ended a refund "done".
Result<void> refund_done(Tx& tx, std::string_view fiscal_id, money::Amount amount);

}  // namespace rilo::store::sums
