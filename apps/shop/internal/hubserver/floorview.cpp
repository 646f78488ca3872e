/*
 * Turns sales records into the text and JSON a manager reads, and into the CSV and workbook
 * exports. The functions keep no state: callers pass the records and the time zone, and get
 * strings or JSON objects back. In the views, instants go through local_text, sums through
 * String() and payment kinds through by_kind_view. The two exports share one header row and column
 * order; the CSV escapes its texts itself, while the workbook relies on the format of its columns.
 */
#include "apps/shop/internal/hubserver/floorview.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/text/text.h"
#include "core/xlsxwrite/xlsxwrite.h"

namespace rilo::hubserver::floor {

namespace {

using std::chrono::floor;

// A null zone falls back to UTC, so callers may pass null when there is no zone.
date::zoned_time<std::chrono::nanoseconds> zoned(const date::time_zone* zone, Time t) {
  return date::zoned_time<std::chrono::nanoseconds>(zone ? zone : date::locate_zone("UTC"), t);
}

// Sorted by the written name, not by the kind number: kinds 1, 2, 3 and 7 come out as "7",
// "картой", "наличными", "по QR".
json::object by_kind_view(const sales::ByKind& by_kind) {
  json::object out;
  for (const auto& [kind, amount] : by_kind) out[paymentName(kind)] = amount.String();
  return json::sorted(out);
}

// Only the haystack is lowered here, so an upper-case letter in the needle keeps it from matching.
// An empty needle matches everything.
bool has(std::string_view haystack, std::string_view lowered_needle) {
  return text::lower(haystack).find(lowered_needle) != std::string::npos;
}

// Decimal point to the comma the back office's spreadsheet expects.
std::string with_comma(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// A text a spreadsheet program would run as a formula: what OWASP's
// CSV-injection advice lists, a lone tab and carriage return included.
bool formula_like(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}

// A text cell: quoted when it holds a quote, ";" or a line break (a lone CR
// ends a row for every reader), and kept from running as a formula by a
// leading apostrophe inside the quotes.
void append_text(std::string& out, std::string_view cell) {
  // A formula-like text takes the quoted path even without a special character: =1+2 is written as
  // "'=1+2", while B;2 becomes "B;2".
  const bool formula = formula_like(cell);
  if (!formula && cell.find_first_of("\";\n\r") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : cell) {
    // A quote inside a quoted cell is doubled, or it would end the cell: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string paymentName(std::int64_t kind) {
  switch (kind) {
    case 1: return "наличными";
    case 2: return "картой";
    case 3: return "по QR";
    // A kind without a name still shows up, as its number.
    default: return std::to_string(kind);
  }
}

std::string humanMillis(std::int64_t ms) {
  // Seconds are cut, not rounded, so 59'999 ms is 59 s. From an hour on the minutes are dropped:
  // 7'199'999 ms is 7199 s and reads as 1 hour.
  const std::int64_t seconds = ms / 1000;
  if (seconds < 60) return fmt::format("{} с", seconds);
  if (seconds >= 3600) return fmt::format("{} ч", seconds / 3600);
  return fmt::format("{} мин {:02d} с", seconds / 60, seconds % 60);
}

std::optional<date::year_month_day> parse_day(std::string_view text) {
  // Exactly year-month-day with a real calendar date.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto number = [&](std::size_t at, std::size_t len, auto& out) {
    // Digits are checked first because from_chars would accept a leading minus for the signed
    // year.
    for (std::size_t i = at; i < at + len; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return std::from_chars(text.data() + at, text.data() + at + len, out).ec == std::errc{};
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(m), date::day(d)};
  // Catches what digits alone let through, such as 2026-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string day_text(date::year_month_day d) { return date::format("%F", d); }

// Formatted by fmt, not date::format: its iostreams and locale lookups cost
// several times more over a journal of thousands of receipts.
std::string local_text(const date::time_zone* zone, Time t, LocalFormat format) {
  // The "no time" instant is 0001-01-01 as sent: outside what nanoseconds
  // since 1970 can hold, a zone's offset would wrap it.
  if (is_zero(t)) {
    // tm counts years from 1900 and months from 0, so year 1 is -1899 and the zeroed tm_mon
    // already means January.
    std::tm tm{};
    tm.tm_year = 1 - 1900;
    tm.tm_mday = 1;
    tm.tm_wday = 1;  // a Monday
    return fmt::format(format, std::as_const(tm));
  }
  // Flooring rounds toward the past, so instants before 1970 keep their own second and day.
  // 2026-12-31T19:00:05.9Z in Almaty is local 2027-01-01 00:00:05.9 and is shown as 00:00:05.
  const auto local = floor<std::chrono::seconds>(zoned(zone, t).get_local_time());
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> time(local - day);
  std::tm tm{};
  tm.tm_year = int(ymd.year()) - 1900;
  tm.tm_mon = int(unsigned(ymd.month())) - 1;
  tm.tm_mday = int(unsigned(ymd.day()));
  tm.tm_hour = int(time.hours().count());
  tm.tm_min = int(time.minutes().count());
  tm.tm_sec = int(time.seconds().count());
  // Sunday is 0 both in c_encoding and in tm_wday. tm_yday is not filled, so formats must not ask
  // for the day of the year.
  tm.tm_wday = int(date::weekday(day).c_encoding());
  return fmt::format(format, std::as_const(tm));
}

json::object toTotalsView(const sales::Totals& t) {
  json::object out{{"sales", t.sales},
                   {"salesTotal", t.sales_total.String()},
                   {"refunds", t.refunds},
                   {"refundsTotal", t.refunds_total.String()}};
  // The key is left out when there are no kinds; shift_view writes byKind even then.
  if (!t.by_kind.empty()) out["byKind"] = by_kind_view(t.by_kind);
  return out;
}

json::object shift_view(const sales::ShiftSummary& s, const date::time_zone* zone) {
  return json::object{{"shiftId", s.shift_id},
                      {"laneId", s.lane_id},
                      {"startedAt", local_text(zone, s.started_at, "{:%d.%m.%Y %H:%M}")},
                      {"sales", s.sales},
                      {"salesTotal", s.sales_total.String()},
                      {"refunds", s.refunds},
                      {"refundsTotal", s.refunds_total.String()},
                      {"netTotal", s.net_total.String()},
                      {"averageCheck", s.average_check.String()},
                      {"byKind", by_kind_view(s.by_kind)}};
}

json::object sale_view(const sales::Sale& s, bool refundable, const date::time_zone* zone) {
  // "items" counts receipt lines, not pieces: one line with a quantity of 3 adds 1.
  json::object out{{"fiscalId", s.fiscal_id},
                   {"laneId", s.lane_id},
                   {"at", local_text(zone, s.issued_at, "{:%H:%M}")},
                   {"total", s.total.String()},
                   {"items", static_cast<std::int64_t>(s.lines.size())}};
  if (!refundable) out["refunded"] = true;
  return out;
}

bool saleMatches(std::string_view search, const sales::Sale& s) {
  if (has(s.fiscal_id, search) || has(s.lane_id, search)) return true;
  return std::any_of(s.lines.begin(), s.lines.end(), [&](const sales::Line& l) {
    return has(l.name, search) || has(l.sku, search) || has(l.gtin, search);
  });
}

namespace {

// Both exports write their cells in this order, and export_xlsx pairs its formats and widths with
// these names by index. A new column has to be added in all of these places.
constexpr std::string_view kExportHeader[] = {"Код 1С", "Штрихкод", "Наименование", "Цена", "Количество", "Сумма"};

}  // namespace

std::string export_csv(const std::vector<ExportLine>& lines) {
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < std::size(kExportHeader); ++i) out.append(i ? ";" : "").append(kExportHeader[i]);
  out += '\n';
  for (const auto& l : lines) {
    append_text(out, l.sku);
    out += ';';
    append_text(out, l.barcode);
    out += ';';
    append_text(out, l.name);
    out += ';';
    // Figures bypass append_text: a negative price such as -1,00 starts with "-" and would
    // otherwise be quoted as a formula.
    out += with_comma(l.price.String());
    out += ';';
    out += with_comma(l.qty.String());
    out += ';';
    out += with_comma(l.total.String());
    out += '\n';
  }
  return out;
}

Result<std::string> export_xlsx(const std::vector<ExportLine>& lines, std::time_t modified) {
  using xlsxwrite::Format;
  const Format formats[] = {Format::Text, Format::Text, Format::Text, Format::Money, Format::Number, Format::Money};
  const double widths[] = {14, 16, 48, 12, 12, 14};
  std::vector<xlsxwrite::Column> columns;
  for (size_t i = 0; i < std::size(kExportHeader); ++i) columns.push_back({std::string(kExportHeader[i]), formats[i], widths[i]});
  xlsxwrite::Sheet sheet("Продажи", std::move(columns));
  for (const auto& l : lines) {
    // Figures keep String()'s decimal point here, and texts get no apostrophe. The first row that
    // is refused ends the export with its error, and no partial file is returned.
    if (auto r = sheet.add({l.sku, l.barcode, l.name, l.price.String(), l.qty.String(), l.total.String()}); !r)
      return std::unexpected(r.error());
  }
  return sheet.finish(modified);
}

std::string export_file_name(date::year_month_day first, date::year_month_day last, std::string_view extension) {
  std::string name = "sales-" + day_text(first);
  // A single day is named once: sales-2026-08-18.csv, against sales-2026-08-18_2026-08-20.csv for
  // a range.
  if (last != first) name += "_" + day_text(last);
  return fmt::format("{}.{}", name, extension);
}

}  // namespace rilo::hubserver::floor
