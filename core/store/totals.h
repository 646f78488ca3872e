// Takings added up from the receipts: shift totals, a period's totals, the
// recent shifts, the best sellers and the sales export. Every sum is whole
// tiyn in 64-bit integers; a sum that would leave that range fails instead
// of wrapping. Refunds count by the receipt they refund (a refund today of
// yesterday's receipt counts yesterday), and only once "done"; they never
// reduce the sums by payment kind, the best sellers or the export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/calendar.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/sales/sales.h"
#include "core/store/store.h"

namespace date {
class time_zone;
}

namespace rilo::store {

// One article's sales in a period.
struct ArticleSales {
  std::string sku;
  std::string name;        // the name on the last line read
  std::int64_t count = 0;  // lines, not receipts
  money::Qty qty;
  money::Amount total;
};

template <json::FieldsOf<ArticleSales> S, class V>
void fields(S& a, V& v) {
  v("sku", a.sku);
  v("name", a.name);
  v("count", a.count);
  v("qty", a.qty);
  v("total", a.total);
}

// One article at one unit price in the sales export.
struct ExportRow {
  std::string sku;
  std::string barcode;  // the first GTIN met among its lines
  std::string name;     // the name on the last line read
  money::Amount price;
  money::Qty qty;
  money::Amount total;
};

// Takings of one local hour of a day.
struct HourSales {
  int hour = 0;  // 0..23
  std::int64_t sales = 0;
  money::Amount total;
};

// A local day's takings: totals with refunds and payments by kind, the
// takings by hour (hours without receipts left out) and the best sellers.
struct DaySales {
  sales::Totals totals;
  std::vector<HourSales> hours;
  std::vector<ArticleSales> top;
};

// The day's takings in the zone, read from the sums kept as receipts are
// recorded (built from the receipts the first time a day is asked for), so
// that the cost does not grow with the day's receipts. The best sellers as
// TopArticles orders them; a limit outside 1..500 means 20.
Result<DaySales> SalesOfDay(DB& db, const date::time_zone* zone, date::year_month_day day, int top_limit);

// Totals of the receipts of a shift on every lane ("" adds up the receipts
// without a shift).
Result<sales::Totals> ShiftTotals(DB& db, std::string_view shift_id);
// The same on one lane.
Result<sales::Totals> ShiftTotalsForLane(DB& db, std::string_view shift_id, std::string_view lane_id);
// Totals of the receipts issued in [from, to).
Result<sales::Totals> TotalsBetween(DB& db, Time from, Time to);
// Totals of the receipts issued today in the shop's zone (store::location)
// by the database's clock.
Result<sales::Totals> TodayTotals(DB& db);

// The shifts (per lane) with receipts, most recently active first; a limit
// outside 1..365 means 60. Receipts without a shift id are left out.
Result<std::vector<sales::ShiftSummary>> Shifts(DB& db, int limit);

// The best sellers of [from, to) by total, then SKU; a limit outside 1..500
// means 20. Receipts whose lines do not decode are passed over.
Result<std::vector<ArticleSales>> TopArticles(DB& db, Time from, Time to, int limit);

// What sold in [from, to), one row per article and unit price, by SKU then
// price. Receipts whose lines do not decode are passed over.
Result<std::vector<ExportRow>> SalesExport(DB& db, Time from, Time to);

}  // namespace rilo::store
