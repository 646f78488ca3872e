// The outbox: a durable queue of items the server must hand to an outside
// service (receipts for 1C) and must not lose across restarts or failed
// attempts. An item is known by its kind and reference (a receipt's fiscal
// id), so queueing the same thing again keeps one item and counts a try. It
// leaves the queue only when its consumer says it was delivered.
//
// Queue order: items the service has not refused, oldest first; then the
// refused ones, least tried first, so that refusals never hold back the
// items behind them and each refused item gets its turn again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/store/store.h"

namespace rilo::store {

struct OutboxItem {
  std::int64_t ID = 0;  // the row's id: queue position among its peers
  std::string Kind;     // "tarvo-sale" for receipts to 1C
  std::string Ref;      // identity within the kind: a receipt's fiscal id
  std::string Payload;  // the document to deliver
  Time At = kZeroTime;  // first queued (a receipt's issue time)
  std::int64_t Tries = 0;  // times queued again or failed after the first
  std::string Note;        // the last failure's text
  bool Refused = false;    // the service answered and refused the last try
};

// Queues an item (its ID, Tries and Refused are ignored); a zero At becomes
// the database clock's now. An item of the same kind and reference keeps its
// id and time and takes the new payload and note, one more try, and its
// place among the items not refused. Errors: "store: an outbox item needs a
// kind and a reference", "store: queueing <kind> <ref> for the shop server:
// <cause>".
Result<void> Enqueue(DB& db, const OutboxItem& item);
// The same inside a transaction.
Result<void> enqueue_in(Tx& tx, const OutboxItem& item);
// Inside a transaction: when the item is still queued, the repeat counts as
// Enqueue's does; when it is not, nothing is queued.
Result<void> requeue_if_queued(Tx& tx, const OutboxItem& item);

// Up to limit items in queue order, of one kind (all kinds when empty); a
// limit outside 1..500 means 100. Error: "store: reading the outbox: <cause>".
Result<std::vector<OutboxItem>> Pending(DB& db, int limit, std::string_view kind = {});

// Removes a delivered item, unless it was queued again since it was read
// (then it stays, with its new payload, for the next delivery). An item no
// longer there is not an error. Error: "store: clearing outbox item <id>:
// <cause>".
Result<void> Sent(DB& db, const OutboxItem& item);

// Records a failed delivery of the item as read: one more try, the note,
// and whether the service refused it. An item queued again since it was read
// keeps the state that re-queueing gave it.
Result<void> Retry(DB& db, const OutboxItem& item, std::string_view note, bool refused);

// How many items of a kind are queued, and the first `limit` of them by
// age (oldest first), for people to look at.
struct OutboxSummary {
  std::int64_t Count = 0;
  std::vector<OutboxItem> Oldest;
};
Result<OutboxSummary> Queued(DB& db, std::string_view kind, int limit);

}  // namespace rilo::store
