// Totals of shifts and periods, recent shifts, best sellers, the export.
#include "core/store/totals.h"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <date/tz.h>

#include "core/store/sales_rows.h"
#include "core/store/shared.h"

namespace rilo::store {

namespace {

constexpr std::string_view kStop = "stop";  // ends a query early on purpose
constexpr std::string_view kInRange = "rtrim(s.issued_at, 'Z') >= ? AND rtrim(s.issued_at, 'Z') < ?";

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

std::unexpected<Error> wrapped(const Error& e, const std::string& context) {
  return context.empty() ? std::unexpected(e) : fail_wrap(e, context);
}

std::unexpected<Error> too_large(std::string_view what) {
  return failf("store: the sums of {} leave the 64-bit range", what);
}

// Adds the receipts that match `where` (over sales s) into t: their count,
// totals and payments by kind, then the count and amounts of their refunds
// that are done.
Result<void> add_up(DB& db, std::string_view where, const std::vector<Arg>& args, const Contexts& ctx,
                    sales::Totals& t, Span* span = nullptr) {
  Result<void> bad;  // a failure of the row's own, returned as it is
  std::vector<sales::Payment> payments;
  auto r = db.query(fmt::format("SELECT s.total, s.payments, rtrim(s.issued_at, 'Z') FROM sales s WHERE {}", where),
                    Args(args), [&](const Row& row) -> Result<void> {
                      ++t.sales;
                      if (!add_to(t.sales_total, money::Amount(row.int64(0)))) return bad = too_large("the receipts");
                      if (auto d = decode_list(row.view(1), payments); !d)
                        return bad = fail_wrap(d.error(), "store: decoding payments while adding up sales");
                      for (const auto& p : payments) {
                        if (!add_to(t.by_kind[p.kind], p.amount)) return bad = too_large("the payments");
                      }
                      if (span) span->see(row.view(2));
                      return {};
                    });
  if (!bad) return bad;
  if (!r) return wrapped(r.error(), ctx.sales);

  // Receipts first, then each one's refunds by fiscal id: a shift or a day
  // holds far fewer receipts than the shop has done refunds over the years.
  // CROSS JOIN fixes that order and "+" keeps the state index out of it.
  r = db.query(fmt::format("SELECT r.amount FROM sales s CROSS JOIN refunds r ON r.fiscal_id = s.fiscal_id "
                           "WHERE {} AND +r.state = 'done'",
                           where),
               Args(args), [&](const Row& row) -> Result<void> {
                 ++t.refunds;
                 if (!add_to(t.refunds_total, money::Amount(row.int64(0)))) return bad = too_large("the refunds");
                 return {};
               });
  if (!bad) return bad;
  if (!r) return wrapped(r.error(), ctx.refunds);
  return {};
}

// How much of each line a sum needs: Listed is SKU, GTIN, name, quantity
// and total, read several times faster than whole lines.
enum class LineDetail { Whole, Listed };

// Calls fn with every line of the receipts issued in [from, to); receipts
// whose lines do not decode are passed over.
template <class F>
Result<void> each_line(DB& db, Time from, Time to, LineDetail detail, std::string_view context, F&& fn) {
  std::vector<sales::Line> lines;
  Result<void> bad;
  auto r = db.query(fmt::format("SELECT s.lines FROM sales s WHERE {}", kInRange), {stamp_key(from), stamp_key(to)},
                    [&](const Row& row) -> Result<void> {
                      const auto read = detail == LineDetail::Listed ? sales::read_listed_lines(row.view(0), lines)
                                                                     : decode_list(row.view(0), lines);
                      if (!read) return {};
                      for (const auto& line : lines) {
                        if (auto f = fn(line); !f) return bad = f;
                      }
                      return {};
                    });
  if (!bad) return bad;
  if (!r) return fail_wrap(r.error(), context);
  return {};
}

// The lines of [from, to) added up per key_of(line), in key order: SKU,
// the last name read, quantity and total; each row's own fields by more(row,
// line, first line of the row).
template <class Row, class KeyOf, class More>
Result<std::vector<Row>> add_up_lines(DB& db, Time from, Time to, LineDetail detail, std::string_view context,
                                      KeyOf key_of, More more) {
  std::map<std::invoke_result_t<KeyOf, const sales::Line&>, Row> rows;
  auto r = each_line(db, from, to, detail, context, [&](const sales::Line& line) -> Result<void> {
    auto [it, added] = rows.try_emplace(key_of(line));
    Row& row = it->second;
    if (added) row.sku = line.sku;
    row.name = line.name;
    more(row, line, added);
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

Result<sales::Totals> ShiftTotals(DB& db, std::string_view shift_id) {
  sales::Totals t{.shift_id = std::string(shift_id)};
  if (auto r = add_up(db, "s.shift_id = ?", {shift_id}, {"store: adding up sales", "store: adding up refunds"}, t);
      !r)
    return std::unexpected(r.error());
  return t;
}

Result<sales::Totals> ShiftTotalsForLane(DB& db, std::string_view shift_id, std::string_view lane_id) {
  sales::Totals t{.shift_id = std::string(shift_id)};
  if (auto r = add_up(db, "s.shift_id = ? AND s.lane_id = ?", {shift_id, lane_id}, {}, t); !r)
    return std::unexpected(r.error());
  return t;
}

Result<sales::Totals> TotalsBetween(DB& db, Time from, Time to) {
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
  const Period today = day_of(location(db), db.now());
  return TotalsBetween(db, today.from, today.to);
}

Result<std::vector<sales::ShiftSummary>> Shifts(DB& db, int limit) {
  if (limit < 1 || limit > 365) limit = 60;
  // Newest receipts first: a shift's first receipt met is its last one, so
  // the shifts come in order of their latest sale and the walk stops at the
  // limit instead of grouping every receipt ever kept.
  std::vector<std::pair<std::string, std::string>> groups;
  std::set<std::pair<std::string, std::string>> seen;
  auto r = db.query("SELECT shift_id, lane_id FROM sales WHERE shift_id <> '' ORDER BY rtrim(issued_at, 'Z') DESC, rowid DESC",
                    {}, [&](const Row& row) -> Result<void> {
                      std::pair<std::string, std::string> key{row.text(0), row.text(1)};
                      if (seen.insert(key).second) groups.push_back(std::move(key));
                      if (groups.size() == static_cast<std::size_t>(limit)) return fail("", std::string(kStop));
                      return {};
                    });
  if (!r && !r.error().is(kStop)) return fail_wrap(r.error(), "store: reading shifts");

  std::vector<sales::ShiftSummary> out;
  out.reserve(groups.size());
  for (const auto& [shift, lane] : groups) {
    sales::Totals t{.shift_id = shift};
    Span span;
    if (auto a = add_up(db, "s.shift_id = ? AND s.lane_id = ?", {shift, lane}, {}, t, &span); !a)
      return std::unexpected(a.error());
    sales::ShiftSummary s{.shift_id = shift,
                          .lane_id = lane,
                          .started_at = read_stamp(span.first + "Z"),
                          .last_sale_at = read_stamp(span.last + "Z"),
                          .sales = t.sales,
                          .sales_total = t.sales_total,
                          .refunds = t.refunds,
                          .refunds_total = t.refunds_total,
                          .by_kind = std::move(t.by_kind)};
    std::int64_t net = 0;
    if (__builtin_sub_overflow(t.sales_total.Tiyn(), t.refunds_total.Tiyn(), &net)) return too_large("a shift");
    s.net_total = money::Amount(net);
    // Integer division truncates toward zero: 1000 over 3 receipts is 333.
    if (t.sales > 0) s.average_check = money::Amount(t.sales_total.Tiyn() / t.sales);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ArticleSales>> TopArticles(DB& db, Time from, Time to, int limit) {
  auto out = add_up_lines<ArticleSales>(
      db, from, to, LineDetail::Listed, "store: reading what sold", [](const sales::Line& line) { return line.sku; },
      [](ArticleSales& a, const sales::Line&, bool) { ++a.count; });
  if (!out) return out;
  // By SKU already: a stable sort by total keeps equal totals in SKU order.
  std::stable_sort(out->begin(), out->end(),
                   [](const ArticleSales& a, const ArticleSales& b) { return a.total > b.total; });
  if (limit < 1 || limit > 500) limit = 20;
  if (out->size() > static_cast<std::size_t>(limit)) out->resize(static_cast<std::size_t>(limit));
  return out;
}

Result<std::vector<ExportRow>> SalesExport(DB& db, Time from, Time to) {
  // By SKU, then unit price: the order of the export.
  return add_up_lines<ExportRow>(
      db, from, to, LineDetail::Whole, "store: reading sales for export",
      [](const sales::Line& line) { return std::pair{line.sku, line.unit_price.Tiyn()}; },
      [](ExportRow& row, const sales::Line& line, bool added) {
        if (added) row.price = line.unit_price;
        if (row.barcode.empty()) row.barcode = line.gtin;
      });
}

}  // namespace rilo::store
