// Refunds: opening a claim on a receipt's lines, and closing it.
#include <set>

#include "core/store/sales.h"
#include "core/store/sales_rows.h"
#include "core/store/sums.h"

namespace rilo::store {

namespace {

Result<void> check_keys(const sales::Refund& r) {
  if (r.request_id.empty() || r.fiscal_id.empty()) return fail("store: a refund needs a request id and a sale");
  return {};
}

// Inserts the refund as "pending", whatever state it names.
Result<void> open_refund(Queries& q, const sales::Refund& r) {
  std::string lines;
  json::append_json(lines, r.lines);
  auto done = q.exec(
      "INSERT INTO refunds (request_id, fiscal_id, lane_id, by_staff, by_name, state, started_at, amount, lines, "
      "reason) VALUES (?,?,?,?,?,?,?,?,?,?)",
      {r.request_id, r.fiscal_id, r.lane_id, r.by, r.by_name, sales::kPending, stamp(r.started_at),
       r.amount.Tiyn(), lines, r.reason});
  // The kind stays: an existing request id is a constraint failure.
  if (!done) return fail_wrap(done.error(), fmt::format("store: opening refund {}", r.request_id));
  return {};
}

// Whether the refund is the same unfinished claim of the same receipt's
// lines, already stored under its request id.
Result<bool> claimed_before(Tx& tx, const sales::Refund& r) {
  bool same = false;
  auto q = tx.query("SELECT fiscal_id, state, lines FROM refunds WHERE request_id = ?", {r.request_id},
                    [&](const Row& row) {
                      std::vector<std::int64_t> lines;
                      if (!decode_list(row.view(2), lines)) return;
                      same = row.text(0) == r.fiscal_id && !final_state(row.view(1)) && lines == r.lines;
                    });
  if (!q) return failf("store: opening refund {}: {}", r.request_id, q.error().message);
  return same;
}

}  // namespace

bool final_state(std::string_view state) { return state == sales::kDone || state == sales::kFailed; }

Result<void> BeginRefund(DB& db, const sales::Refund& refund) {
  if (auto r = check_keys(refund); !r) return r;
  return open_refund(db, refund);
}

Result<ClaimResult> ClaimRefund(DB& db, const sales::Refund& refund) {
  if (auto r = check_keys(refund); !r) return std::unexpected(r.error());
  // Reading the held lines and writing the claim in one transaction: a
  // second claim of the same line sees the first one.
  return db.transact([&](Tx& tx) -> Result<ClaimResult> {
    // A lane asked to refund again claims under the unfinished refund's
    // own id: the claim it already holds stands.
    auto again = claimed_before(tx, refund);
    if (!again) return std::unexpected(again.error());
    if (*again) return ClaimResult{Claim::Claimed};
    auto sale = read_sale(tx, refund.fiscal_id);
    if (!sale) return std::unexpected(sale.error());
    if (!*sale) return ClaimResult{Claim::NoSale};
    std::set<std::int64_t> on_receipt;
    for (const auto& line : (*sale)->lines) on_receipt.insert(line.index);
    const auto held = sales::refunded_lines(**sale);
    for (auto line : refund.lines) {
      if (!on_receipt.contains(line)) return ClaimResult{Claim::NoLine, line};
      if (held.contains(line)) return ClaimResult{Claim::Taken, line};
    }
    if (auto r = open_refund(tx, refund); !r) return std::unexpected(r.error());
    return ClaimResult{Claim::Claimed};
  });
}

Result<void> FinishRefund(DB& db, const sales::Refund& refund) {
  const std::string& id = refund.request_id;
  const std::string finished = is_zero(refund.finished_at) ? std::string() : stamp(refund.finished_at);
  return db.transact([&](Tx& tx) -> Result<void> {
    auto state = tx.query_text("SELECT state FROM refunds WHERE request_id = ?", {id});
    if (!state) return failf("store: closing refund {}: {}", id, state.error().message);
    if (!*state) return fail(fmt::format("store: no refund {} to close", id), std::string(kNoRefund));
    // An outcome is final: a refund that failed has let go of its lines,
    // which another claim may hold now, and one that is done has been paid
    // out. A lane repeating the same outcome is told it is recorded.
    if (final_state(**state)) {
      if (**state == refund.state) return {};
      return fail(fmt::format("store: refund {} has already ended as {}", id, **state),
                  std::string(kRefundFinished));
    }
    auto r = tx.exec(
        "UPDATE refunds SET state = ?, finished_at = ?, refund_fiscal_id = ?, rrn = ?, note = ?, amount = ? "
        "WHERE request_id = ?",
        {refund.state, finished, refund.refund_fiscal_id, refund.rrn, refund.note, refund.amount.Tiyn(), id});
    if (!r) return failf("store: closing refund {}: {}", id, r.error().message);
    if (refund.state != sales::kDone) return {};
    auto sale = tx.query_text("SELECT fiscal_id FROM refunds WHERE request_id = ?", {id});
    if (!sale) return failf("store: closing refund {}: {}", id, sale.error().message);
    if (auto kept = sums::refund_done(tx, sale->value_or(""), refund.amount); !kept)
      return failf("store: closing refund {}: {}", id, kept.error().message);
    return {};
  });
}

}  // namespace rilo::store
