// Receipts, and every read of refunds.
#include "core/store/sales.h"

#include <map>

#include "core/json/record.h"
#include "core/store/sales_rows.h"
#include "core/store/sums.h"

namespace rilo::store {

namespace {

constexpr std::string_view kSaleColumns =
    "fiscal_id, lane_id, transaction_id, shift_id, issued_at, doc_number, total, lines, payments";

// Newest first; receipts of one instant in reverse order of recording.
constexpr std::string_view kNewestFirst = " ORDER BY rtrim(issued_at, 'Z') DESC, rowid DESC";

std::string sale_query(std::string_view where_and_order) {
  return fmt::format("SELECT {} FROM sales{}", kSaleColumns, where_and_order);
}

std::string refund_query(std::string_view where) {
  return fmt::format("SELECT {} FROM refunds{} ORDER BY rtrim(started_at, 'Z'), rowid", kRefundColumns, where);
}

// How much of a receipt a read decodes.
enum class Detail { Whole, Listed };

Result<sales::Sale> scan_sale(const Row& row, Detail detail = Detail::Whole) {
  sales::Sale s;
  s.fiscal_id = row.text(0);
  s.lane_id = row.text(1);
  s.transaction_id = row.text(2);
  s.shift_id = row.text(3);
  s.issued_at = read_stamp(row.view(4));
  s.doc_number = row.int64(5);
  s.total = money::Amount(row.int64(6));
  auto lines = detail == Detail::Whole ? decode_list(row.view(7), s.lines)
                                       : sales::read_listed_lines(row.view(7), s.lines);
  if (!lines) return failf("store: the lines of {} are unreadable: {}", s.fiscal_id, lines.error().message);
  if (detail == Detail::Listed) return s;
  if (auto r = decode_list(row.view(8), s.payments); !r)
    return failf("store: the payments of {} are unreadable: {}", s.fiscal_id, r.error().message);
  return s;
}

// The receipts a query gives, each with its refunds. Each row says whether
// its receipt has refunds, so the refunds are then read for those receipts
// alone, in one statement.
Result<std::vector<sales::Sale>> sales_with_refunds(DB& db, std::string_view where, Args args,
                                                    std::string_view context) {
  std::vector<sales::Sale> out;
  json::array refunded;  // fiscal ids of the listed receipts that have refunds
  Result<void> bad;      // a row that does not decode ends the read with its own error
  auto r = db.query(fmt::format("SELECT {}, EXISTS (SELECT 1 FROM refunds WHERE refunds.fiscal_id = sales.fiscal_id) "
                                "FROM sales{}{} LIMIT ?",
                                kSaleColumns, where, kNewestFirst),
                    args, [&](const Row& row) -> Result<void> {
                      auto s = scan_sale(row);
                      if (!s) return bad = std::unexpected(s.error());
                      if (row.int64(9) != 0) refunded.emplace_back(s->fiscal_id);
                      out.push_back(std::move(*s));
                      return {};
                    });
  if (!bad) return std::unexpected(bad.error());
  if (!r) return fail_wrap(r.error(), context);
  if (refunded.empty()) return out;

  std::map<std::string, std::vector<sales::Refund>, std::less<>> by_sale;
  auto refunds = db.query(refund_query(" WHERE fiscal_id IN (SELECT value FROM json_each(?))"),
                          {json::write(refunded)}, [&](const Row& row) {
                            auto refund = scan_refund(row);
                            by_sale[refund.fiscal_id].push_back(std::move(refund));
                          });
  if (!refunds) return fail_wrap(refunds.error(), "store: reading refunds");
  for (auto& s : out) {
    if (auto it = by_sale.find(s.fiscal_id); it != by_sale.end()) s.refunds = std::move(it->second);
  }
  return out;
}

}  // namespace

sales::Refund scan_refund(const Row& row) {
  sales::Refund r;
  r.request_id = row.text(0);
  r.fiscal_id = row.text(1);
  r.lane_id = row.text(2);
  r.by = row.text(3);
  r.by_name = row.text(4);
  r.state = row.text(5);
  r.started_at = read_stamp(row.view(6));
  if (!row.view(7).empty()) r.finished_at = read_stamp(row.view(7));
  r.amount = money::Amount(row.int64(8));
  // Unreadable lines never fail a read: the refund just holds none.
  if (!decode_list(row.view(9), r.lines)) r.lines.clear();
  r.reason = row.text(10);
  r.refund_fiscal_id = row.text(11);
  r.rrn = row.text(12);
  r.note = row.text(13);
  return r;
}

namespace {

// Upserts the receipt, keeping the takings' sums; whether a row was
// written (false for an identical repeat).
Result<bool> upsert_sale(Tx& tx, const sales::Sale& s) {
  auto before = sums::stored(tx, s.fiscal_id);
  if (!before) return std::unexpected(before.error());
  std::string lines, payments;
  json::append_json(lines, s.lines);
  json::append_json(payments, s.payments);
  // A repeated report (a lane resending after a lost answer) leaves the row
  // as it is and writes nothing.
  auto r = tx.exec(
      "INSERT INTO sales (fiscal_id, lane_id, transaction_id, shift_id, issued_at, doc_number, total, lines, "
      "payments) VALUES (?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(fiscal_id) DO UPDATE SET lane_id = excluded.lane_id, transaction_id = excluded.transaction_id, "
      "shift_id = excluded.shift_id, issued_at = excluded.issued_at, doc_number = excluded.doc_number, "
      "total = excluded.total, lines = excluded.lines, payments = excluded.payments "
      "WHERE lane_id <> excluded.lane_id OR transaction_id <> excluded.transaction_id "
      "OR shift_id <> excluded.shift_id OR issued_at <> excluded.issued_at "
      "OR doc_number <> excluded.doc_number OR total <> excluded.total OR lines <> excluded.lines "
      "OR payments <> excluded.payments",
      {s.fiscal_id, s.lane_id, s.transaction_id, s.shift_id, stamp(s.issued_at), s.doc_number, s.total.Tiyn(),
       lines, payments});
  if (!r) return failf("store: recording sale {}: {}", s.fiscal_id, r.error().message);
  if (r->rows == 0) return false;
  auto kept = *before ? sums::sale_changed(tx, **before, s) : sums::sale_added(tx, s, r->last_id);
  if (!kept) return failf("store: recording sale {}: {}", s.fiscal_id, kept.error().message);
  return true;
}

}  // namespace

Result<void> RecordSale(DB& db, const sales::Sale& s, const OutboxItem* queue) {
  if (s.fiscal_id.empty()) return fail("store: a sale needs a fiscal id");
  return db.transact([&](Tx& tx) -> Result<void> {
    auto written = upsert_sale(tx, s);
    if (!written) return std::unexpected(written.error());
    if (!queue) return {};
    // A receipt already delivered and reported again unchanged is the
    // lane's resend after a lost answer: delivering it again would book
    // the sale twice.
    return *written ? enqueue_in(tx, *queue) : requeue_if_queued(tx, *queue);
  });
}

Result<std::optional<sales::Sale>> read_sale(Queries& q, std::string_view fiscal_id) {
  std::optional<sales::Sale> out;
  Result<void> bad;
  auto found = q.query_one(sale_query(" WHERE fiscal_id = ?"), {fiscal_id}, [&](const Row& row) {
    auto s = scan_sale(row);
    if (!s) bad = std::unexpected(s.error());
    else out = std::move(*s);
  });
  if (!found) return failf("store: reading sale {}: {}", fiscal_id, found.error().message);
  if (!bad) return std::unexpected(bad.error());
  if (!out) return out;
  auto r = q.query(refund_query(" WHERE fiscal_id = ?"), {fiscal_id},
                   [&](const Row& row) { out->refunds.push_back(scan_refund(row)); });
  if (!r) return failf("store: reading refunds for {}: {}", fiscal_id, r.error().message);
  return out;
}

Result<std::optional<sales::Sale>> Sale(DB& db, std::string_view fiscal_id) { return read_sale(db, fiscal_id); }

Result<std::vector<sales::Sale>> RecentSales(DB& db, int limit) {
  if (limit < 1 || limit > 500) limit = 50;
  return sales_with_refunds(db, "", {limit}, "store: reading recent sales");
}

Result<void> ListedSalesSince(DB& db, Time since, int limit, const std::function<void(sales::Sale&)>& each) {
  if (limit < 1 || limit > 10000) limit = 5000;
  return ListedSalesBetween(db, since, kZeroTime, limit, each);
}

Result<void> ListedSalesBetween(DB& db, Time from_time, Time to_time, int limit,
                                const std::function<void(sales::Sale&)>& each) {
  if (limit < 1) limit = 1;
  const std::string from = stamp_key(from_time);
  // No end: a key after every stamp.
  const std::string to = is_zero(to_time) ? std::string("~") : stamp_key(to_time);
  constexpr std::string_view kRange = "rtrim(issued_at, 'Z') >= ? AND rtrim(issued_at, 'Z') < ?";
  // Refunds first (few receipts have any), so that each receipt can be
  // handed on as it is read instead of holding thousands of them.
  std::map<std::string, std::vector<sales::Refund>, std::less<>> by_sale;
  auto refunds = db.query(
      refund_query(fmt::format(" WHERE fiscal_id IN (SELECT fiscal_id FROM sales WHERE {})", kRange)), {from, to},
      [&](const Row& row) {
        auto refund = scan_refund(row);
        by_sale[refund.fiscal_id].push_back(std::move(refund));
      });
  constexpr std::string_view context = "store: reading sales journal";
  if (!refunds) return fail_wrap(refunds.error(), context);

  Result<void> bad;
  // The page is chosen on the sort key and rowid alone: sorting whole rows
  // (their lines) of a long range to keep a hundred cost several times more.
  auto r = db.query(sale_query(fmt::format(" WHERE rowid IN (SELECT rowid FROM sales WHERE {}{} LIMIT ?){}", kRange,
                                           kNewestFirst, kNewestFirst)),
                    {from, to, limit}, [&](const Row& row) -> Result<void> {
                      auto s = scan_sale(row, Detail::Listed);
                      if (!s) return bad = std::unexpected(s.error());
                      if (auto it = by_sale.find(s->fiscal_id); it != by_sale.end()) s->refunds = std::move(it->second);
                      each(*s);
                      return {};
                    });
  if (!bad) return bad;
  if (!r) return fail_wrap(r.error(), context);
  return {};
}

Result<std::vector<sales::Sale>> ListedSalesSince(DB& db, Time since, int limit) {
  std::vector<sales::Sale> out;
  auto r = ListedSalesSince(db, since, limit, [&](sales::Sale& s) { out.push_back(std::move(s)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<sales::Refund>> UnfinishedRefunds(DB& db) {
  std::vector<sales::Refund> out;
  auto r = db.query(refund_query(" WHERE state NOT IN ('done', 'failed')"), {},
                    [&](const Row& row) { out.push_back(scan_refund(row)); });
  if (!r) return fail_wrap(r.error(), "store: reading unfinished refunds");
  return out;
}

Result<std::optional<sales::Refund>> FindRefund(DB& db, std::string_view request_id) {
  std::optional<sales::Refund> out;
  auto r = db.query(refund_query(" WHERE request_id = ?"), {request_id},
                    [&](const Row& row) { out = scan_refund(row); });
  if (!r) return failf("store: reading refund {}: {}", request_id, r.error().message);
  return out;
}

}  // namespace rilo::store
