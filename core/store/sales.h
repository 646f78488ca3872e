// Receipts and their refunds. A receipt is stored once per fiscal id however
// often a lane reports it; its refunds are kept beside it and attached,
// oldest first, whenever it is read. A refund claims lines of one receipt
// ("pending") until the lane reports how it ended; "done" and "failed" are
// final, and only "failed" lets go of the lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sales/sales.h"
#include "core/store/outbox.h"
#include "core/store/store.h"

namespace rilo::store {

// --- Receipts -------------------------------------------------------------

// Stores the receipt, replacing every column of an earlier report of the
// same fiscal id (its refunds stay). A report identical to the stored one
// writes nothing. Error: "store: a sale needs a fiscal id", or
// "store: recording sale <id>: <cause>".
//
// With an outbox item the receipt is queued for delivery in the same
// transaction, so a stored receipt is never left unqueued: a new or changed
// receipt is queued (Enqueue), an identical repeat only counts a try while
// the receipt is still queued and is not queued again once delivered. A
// failure to queue stores nothing.
Result<void> RecordSale(DB& db, const sales::Sale& sale, const OutboxItem* queue = nullptr);

// The receipt with its refunds; nullopt when there is none. A row whose lines
// or payments do not decode fails ("store: the lines of <id> are
// unreadable: ...").
Result<std::optional<sales::Sale>> Sale(DB& db, std::string_view fiscal_id);
// The same through a transaction's handle.
Result<std::optional<sales::Sale>> read_sale(Queries& q, std::string_view fiscal_id);

// The newest receipts first (by issue time, then latest recorded), with
// their refunds; a limit outside 1..500 means 50.
Result<std::vector<sales::Sale>> RecentSales(DB& db, int limit);
// Receipts issued at or after since, newest first, with their refunds; a
// limit outside 1..10000 means 5000. For listing them: lines keep only
// index, SKU, GTIN, name, quantity and total, and payments are left out
// (read several times faster than whole receipts).
Result<std::vector<sales::Sale>> ListedSalesSince(DB& db, Time since, int limit);
// The same receipts handed to each one at a time as they are read, so a
// long listing is never held whole.
Result<void> ListedSalesSince(DB& db, Time since, int limit, const std::function<void(sales::Sale&)>& each);
// The same for the receipts issued in [from, to) (a zero to: no end), at
// most limit of them (at least one).
Result<void> ListedSalesBetween(DB& db, Time from, Time to, int limit, const std::function<void(sales::Sale&)>& each);

// --- Refunds --------------------------------------------------------------

// Error kinds of FinishRefund.
inline constexpr std::string_view kNoRefund = "no_refund";              // no such request id
inline constexpr std::string_view kRefundFinished = "refund_finished";  // ended otherwise already

// Opens a refund as "pending" whatever its state says. No check of the
// receipt's lines (ClaimRefund makes them). Errors: "store: a refund needs a
// request id and a sale", "store: opening refund <id>: <cause>" (an existing
// request id among them, with the kind kConstraint).
Result<void> BeginRefund(DB& db, const sales::Refund& refund);

// How a claim of refund lines ended.
enum class Claim {
  Claimed,   // opened as "pending"
  NoSale,    // no receipt with that fiscal id
  NoLine,    // a line index the receipt does not have (line says which)
  Taken,     // a line a blocking refund holds (line says which)
};
struct ClaimResult {
  Claim outcome = Claim::Claimed;
  std::int64_t line = 0;
};

// Checks the receipt's lines and opens the refund in one transaction, so
// that of concurrent claims of a line exactly one wins. Lines are checked in
// the order given. Errors as BeginRefund's (an existing request id among
// them).
Result<ClaimResult> ClaimRefund(DB& db, const sales::Refund& refund);

// Records how the refund ended: state, finish time (empty text for the zero
// time), refund fiscal id, RRN, note and amount. A refund that has ended as
// "done" or "failed" keeps that outcome: the same outcome again is accepted
// and changes nothing, another one fails with kind kRefundFinished
// ("store: refund <id> has already ended as <state>"). Other states replace
// each other. Unknown id: kind kNoRefund, "store: no refund <id> to close".
Result<void> FinishRefund(DB& db, const sales::Refund& refund);

// Refunds that have not ended as "done" or "failed" (the floor's stuck
// refunds: they hold their lines), oldest first.
Result<std::vector<sales::Refund>> UnfinishedRefunds(DB& db);

// The refund with this request id, if there is one.
Result<std::optional<sales::Refund>> FindRefund(DB& db, std::string_view request_id);

// Whether a state is an outcome that never changes again.
bool final_state(std::string_view state);

}  // namespace rilo::store
