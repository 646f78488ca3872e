// The console's floor view, receipt journal and sales export as text: the
// pieces that turn stored records into what the manager reads, in the shop's
// time zone. No I/O; the floor feature (floor.h) gathers the records.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <fmt/chrono.h>

#include "core/clock/clock.h"
#include "core/json/json.h"
#include "core/money/money.h"
#include "core/sales/sales.h"

namespace rilo::hubserver::floor {

// A payment kind as the console names it.
std::string paymentName(std::int64_t kind);
// A duration in milliseconds as "12 с", "3 мин 05 с" or "2 ч".
std::string humanMillis(std::int64_t ms);

// A date written year-month-day; nullopt when it is not one.
std::optional<date::year_month_day> parse_day(std::string_view text);
// year-month-day
std::string day_text(date::year_month_day d);
// An instant in the shop's zone, written by fmt's time format
// ("{:%d.%m.%Y %H:%M}" ...).
using LocalFormat = fmt::format_string<const std::tm&>;
std::string local_text(const date::time_zone* zone, Time t, LocalFormat format);

json::object toTotalsView(const sales::Totals& t);
json::object shift_view(const sales::ShiftSummary& s, const date::time_zone* zone);
// refundable: a line is left to refund.
json::object sale_view(const sales::Sale& s, bool refundable, const date::time_zone* zone);

// True when the lower-cased search text occurs in the receipt's fiscal id or
// lane id, or in any line's name, SKU or GTIN, ignoring case.
bool saleMatches(std::string_view search, const sales::Sale& s);

// One article of the sales export.
struct ExportLine {
  std::string sku, barcode, name;
  money::Amount price;
  money::Qty qty;
  money::Amount total;
};
// The CSV file the back office reads: a UTF-8 byte order mark, ";" between
// cells, decimal commas; texts with a quote, ";", CR or LF quoted, and texts
// a spreadsheet would take for a formula (leading "=", "+", "-", "@", tab or
// CR) quoted with an apostrophe before them. Figures are written as numbers.
std::string export_csv(const std::vector<ExportLine>& lines);
// The same as a workbook: codes and barcodes as text cells (their leading
// zeros kept), prices and sums as numbers shown with two decimals, the
// quantity as a number, the header row frozen. modified: the time its
// entries carry.
Result<std::string> export_xlsx(const std::vector<ExportLine>& lines, std::time_t modified);
// "sales-<first>[_<last>].<extension>"
std::string export_file_name(date::year_month_day first, date::year_month_day last, std::string_view extension = "csv");

}  // namespace rilo::hubserver::floor
