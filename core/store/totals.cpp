// Totals of shifts and periods, recent shifts, best sellers, the export.
#include "core/store/totals.h"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <date/tz.h>

#include "core/store/adding.h"
#include "core/store/sales_rows.h"
#include "core/store/sums.h"
#include "core/store/shared.h"

namespace rilo::store {

namespace {

using namespace adding;

constexpr std::string_view kStop = "stop";  // ends a query early on purpose

// The lines of [from, to) added up per key_of(line), in key order: SKU,
// the name on the latest receipt, quantity and total; each row's own fields by more(row,
// line, first line of the row).
template <class Row, class KeyOf, class More>
Result<std::vector<Row>> add_up_lines(DB& db, Time from, Time to, LineDetail detail, std::string_view context,
                                      KeyOf key_of, More more) {
  // The map gives the key order promised above and holds one row per distinct key, so memory grows
  // with the keys sold rather than with the lines.
  std::map<std::invoke_result_t<KeyOf, const sales::Line&>, Row> rows;
  auto r = each_line(db, from, to, detail, context, [&](const sales::Line& line, std::string_view) -> Result<void> {
    // An empty row is made the first time a key is seen; added is true just then, for fields that
    // are set once.
    auto [it, added] = rows.try_emplace(key_of(line));
    Row& row = it->second;
    if (added) row.sku = line.sku;
    // Overwritten by each line, so the last line read leaves its name; that this is the latest
    // receipt's depends on the order in which each_line reads.
    row.name = line.name;
    more(row, line, added);
    // One sum past 64 bits fails the whole call: no partial list is returned.
    if (!add_to(row.qty, line.qty) || !add_to(row.total, line.total)) return too_large("what sold");
    return {};
  });
  if (!r) return std::unexpected(r.error());
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace

// Goes through add_up rather than reading shift_sums as Shifts does. A shift id used on several
// lanes is added up as one; ShiftTotalsForLane keeps them apart.
Result<sales::Totals> ShiftTotals(DB& db, std::string_view shift_id) {
  sales::Totals t{.shift_id = std::string(shift_id)};
  if (auto r = add_up(db, "s.shift_id = ?", {shift_id}, {"store: adding up sales", "store: adding up refunds"}, t);
      !r)
    return std::unexpected(r.error());
  return t;
}

// Narrows by lane too, for shift ids that lanes share. The values are bound in the order of the
// question marks.
Result<sales::Totals> ShiftTotalsForLane(DB& db, std::string_view shift_id, std::string_view lane_id) {
  sales::Totals t{.shift_id = std::string(shift_id)};
  if (auto r = add_up(db, "s.shift_id = ? AND s.lane_id = ?", {shift_id, lane_id}, {}, t); !r)
    return std::unexpected(r.error());
  return t;
}

Result<sales::Totals> TotalsBetween(DB& db, Time from, Time to) {
  // Used in the error texts; the query itself is given stamp_key values.
  const std::string a = stamp(from), b = stamp(to);
  sales::Totals t;
  if (auto r = add_up(db, kInRange, {stamp_key(from), stamp_key(to)},
                      {fmt::format("store: adding up {}..{}", a, b), fmt::format("store: adding up refunds {}..{}", a, b)},
                      t);
      !r)
    return std::unexpected(r.error());
  return t;
}

Result<sales::Totals> TodayTotals(DB& db) {
  // The day is the local one at the store's location, by the database's clock, so a test clock
  // moves it too.
  const Period today = day_of(location(db), db.now());
  return TotalsBetween(db, today.from, today.to);
}

Result<std::vector<sales::ShiftSummary>> Shifts(DB& db, int limit) {
  // Out of range falls back to 60, not to the nearest bound: 0 and 400 both give 60, while 365 is
  // kept.
  if (limit < 1 || limit > 365) limit = 60;
  // The shifts in order of their latest receipt, from the sums kept as
  // receipts are recorded.
  std::vector<sales::ShiftSummary> out;
  bool overflowed = false;
  // SQLite turns an integer addition that leaves 64 bits into a floating-point result, which
  // typeof then reports as 'real'. Testing the type is how an overflow in the kept sums is noticed
  // when they are read. Shifts whose last receipts share an instant are ordered by last_rowid, the
  // higher first.
  auto r = db.query("SELECT shift_id, lane_id, first_at, last_at, sales, sales_total, refunds, refunds_total, "
                    "typeof(sales_total) = 'integer' AND typeof(refunds_total) = 'integer' "
                    "FROM shift_sums ORDER BY last_at DESC, last_rowid DESC LIMIT ?",
                    {limit}, [&](const Row& row) {
                      // Stays true once set, so one bad shift fails the list instead of showing a
                      // wrong figure.
                      overflowed = overflowed || !row.flag(8);
                      out.push_back(sales::ShiftSummary{.shift_id = row.text(0),
                                                        .lane_id = row.text(1),
                                                        .started_at = read_stamp(row.text(2) + "Z"),
                                                        .last_sale_at = read_stamp(row.text(3) + "Z"),
                                                        .sales = row.int64(4),
                                                        .sales_total = money::Amount(row.int64(5)),
                                                        .refunds = row.int64(6),
                                                        .refunds_total = money::Amount(row.int64(7))});
                    });
  if (!r) return fail_wrap(r.error(), "store: reading shifts");
  if (overflowed) return too_large("a shift");
  // Runs after the first query has ended, with one query per shift, at most 365. Both ids are
  // needed, since the sums are kept per shift of a lane.
  for (auto& s : out) {
    r = db.query("SELECT kind, amount, typeof(amount) = 'integer' FROM shift_kind_sums "
                 "WHERE shift_id = ? AND lane_id = ? ORDER BY kind",
                 {s.shift_id, s.lane_id}, [&](const Row& row) {
                   overflowed = overflowed || !row.flag(2);
                   s.by_kind[row.int64(0)] = money::Amount(row.int64(1));
                 });
    if (!r) return fail_wrap(r.error(), "store: reading shifts");
    if (overflowed) return too_large("the payments");
    // The net may be negative: 1000 taken and 1200 refunded give -200. The subtraction is checked
    // because signed overflow is undefined in C++. The average below is of takings before refunds.
    std::int64_t net = 0;
    if (__builtin_sub_overflow(s.sales_total.Tiyn(), s.refunds_total.Tiyn(), &net)) return too_large("a shift");
    s.net_total = money::Amount(net);
    // Integer division truncates toward zero: 1000 over 3 receipts is 333.
    if (s.sales > 0) s.average_check = money::Amount(s.sales_total.Tiyn() / s.sales);
  }
  return out;
}

// Reads the day from the kept sums, so its receipts are not added up again once it has been built.
// keep_day goes first because it fills the rows that the four reads select. It also drops the days
// of another zone, so calls that alternate between two zones build their days anew each time.
Result<DaySales> SalesOfDay(DB& db, const date::time_zone* zone, date::year_month_day day, int top_limit) {
  if (top_limit < 1 || top_limit > 500) top_limit = 20;
  // Settled before keep_day and before the zone's name is taken for the key.
  if (!zone) zone = date::locate_zone("UTC");
  if (auto k = sums::keep_day(db, zone, day); !k) return std::unexpected(k.error());
  // Zone name and ISO day, such as Asia/Almaty and 2026-03-01, select the rows in all four tables.
  const std::string name(zone->name()), key = date::format("%F", day);
  DaySales out;
  bool overflowed = false;
  auto r = db.query_one("SELECT sales, sales_total, refunds, refunds_total, "
                        "typeof(sales_total) = 'integer' AND typeof(refunds_total) = 'integer' "
                        "FROM day_sums WHERE zone = ? AND day = ?",
                        {name, key}, [&](const Row& row) {
                          out.totals.sales = row.int64(0);
                          out.totals.sales_total = money::Amount(row.int64(1));
                          out.totals.refunds = row.int64(2);
                          out.totals.refunds_total = money::Amount(row.int64(3));
                          overflowed = !row.flag(4);
                        });
  if (!r) return fail_wrap(r.error(), "store: reading the day's sums");
  // After an overflow the remaining reads are skipped, as their figures would be thrown away, and
  // the error is returned at the end.
  if (!overflowed) {
    auto k = db.query("SELECT kind, amount, typeof(amount) = 'integer' FROM day_kind_sums "
                      "WHERE zone = ? AND day = ? ORDER BY kind",
                      {name, key}, [&](const Row& row) {
                        overflowed = overflowed || !row.flag(2);
                        out.totals.by_kind[row.int64(0)] = money::Amount(row.int64(1));
                      });
    if (!k) return fail_wrap(k.error(), "store: reading the day's sums");
  }
  if (!overflowed) {
    // Hours without a row do not appear, unlike TakingsByHour, which gives all 24.
    auto h = db.query("SELECT hour, sales, total, typeof(total) = 'integer' FROM day_hour_sums "
                      "WHERE zone = ? AND day = ? ORDER BY hour",
                      {name, key}, [&](const Row& row) {
                        overflowed = overflowed || !row.flag(3);
                        out.hours.push_back({row.int32(0), row.int64(1), money::Amount(row.int64(2))});
                      });
    if (!h) return fail_wrap(h.error(), "store: reading the day's sums");
  }
  if (!overflowed) {
    // Equal totals are ordered by SKU, so the limit cuts off the same articles on each read of the
    // same sums.
    auto t = db.query("SELECT sku, name, lines, qty, total, typeof(qty) = 'integer' AND typeof(total) = 'integer' "
                      "FROM day_article_sums WHERE zone = ? AND day = ? ORDER BY total DESC, sku LIMIT ?",
                      {name, key, top_limit}, [&](const Row& row) {
                        overflowed = overflowed || !row.flag(5);
                        out.top.push_back({.sku = row.text(0),
                                           .name = row.text(1),
                                           .count = row.int64(2),
                                           .qty = money::Qty(row.int64(3)),
                                           .total = money::Amount(row.int64(4))});
                      });
    if (!t) return fail_wrap(t.error(), "store: reading the day's sums");
  }
  if (overflowed) return too_large("the day");
  return out;
}

// Adds up the whole range before cutting to the limit, since an article's total is known only
// after its last line is read. The count goes up once per line, so a receipt that lists an article
// on two lines counts two.
Result<std::vector<ArticleSales>> TopArticles(DB& db, Time from, Time to, int limit) {
  auto out = add_up_lines<ArticleSales>(
      db, from, to, LineDetail::Listed, "store: reading what sold", [](const sales::Line& line) { return line.sku; },
      [](ArticleSales& a, const sales::Line&, bool) { ++a.count; });
  if (!out) return out;
  // By SKU already: a stable sort by total keeps equal totals in SKU order.
  std::stable_sort(out->begin(), out->end(),
                   [](const ArticleSales& a, const ArticleSales& b) { return a.total > b.total; });
  // Same fallback as SalesOfDay: 0 or 501 gives 20.
  if (limit < 1 || limit > 500) limit = 20;
  if (out->size() > static_cast<std::size_t>(limit)) out->resize(static_cast<std::size_t>(limit));
  return out;
}

// The price is part of the key, so an article sold at 100 and at 120 fills two rows, each with its
// own quantity and total.
Result<std::vector<ExportRow>> SalesExport(DB& db, Time from, Time to) {
  // By SKU, then unit price: the order of the export.
  return add_up_lines<ExportRow>(
      db, from, to, LineDetail::Whole, "store: reading sales for export",
      [](const sales::Line& line) { return std::pair{line.sku, line.unit_price.Tiyn()}; },
      [](ExportRow& row, const sales::Line& line, bool added) {
        // Set once, as all lines of a row share the price.
        if (added) row.price = line.unit_price;
        // Keeps the first code found; lines without one leave the field empty for a later line to
        // fill.
        if (row.barcode.empty()) row.barcode = line.gtin;
      });
}

}  // namespace rilo::store
