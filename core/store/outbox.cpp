/*
 * Stores the queue as one row for each kind and reference, and hands rows out for delivery.
 * Pending reads items, and the consumer passes each one back to Sent or Retry exactly as it was
 * read. The tries column also serves as a version: queueing again and failed deliveries both raise
 * it, and Sent and Retry touch a row only while its tries still equals the value read. A write
 * that repeats an item must therefore keep raising tries.
 */
#include "core/store/outbox.h"

namespace rilo::store {
namespace {

// scan reads these columns by position, so a change of order here needs the same change there.
constexpr std::string_view kColumns = "id, kind, ref, payload, at, tries, note, refused";
// Items not refused by age; refused ones after them, least tried first.
constexpr std::string_view kQueueOrder = " ORDER BY refused, CASE WHEN refused THEN tries ELSE 0 END, id";

OutboxItem scan(const Row& row) {
  return {.ID = row.int64(0),
          .Kind = row.text(1),
          .Ref = row.text(2),
          .Payload = row.text(3),
          .At = read_stamp(row.view(4)),
          .Tries = row.int64(5),
          .Note = row.text(6),
          .Refused = row.flag(7)};
}

Result<void> check(const OutboxItem& item) {
  if (item.Kind.empty() || item.Ref.empty()) return fail("store: an outbox item needs a kind and a reference");
  return {};
}

Error queueing_error(const OutboxItem& item, const Error& cause) {
  return wrap(cause, fmt::format("store: queueing {} {} for the shop server", item.Kind, item.Ref));
}

// Serves both the database and a transaction, with the matching clock passed in. On a repeat the
// row keeps its id and at, so its age doesn't change, and clearing refused moves it back among the
// items not refused.
Result<void> insert(Queries& q, Time now, const OutboxItem& item) {
  if (auto r = check(item); !r) return r;
  // The time matters only for a new row, as the conflict branch leaves at alone.
  const Time at = is_zero(item.At) ? now : item.At;
  auto r = q.exec(
      "INSERT INTO outbox (kind, ref, payload, at, tries, note, refused) VALUES (?,?,?,?,0,?,0) "
      "ON CONFLICT(kind, ref) DO UPDATE SET payload = excluded.payload, note = excluded.note, "
      "tries = tries + 1, refused = 0",
      {item.Kind, item.Ref, item.Payload, stamp(at), item.Note});
  if (!r) return std::unexpected(queueing_error(item, r.error()));
  return {};
}

}  // namespace

Result<void> Enqueue(DB& db, const OutboxItem& item) { return insert(db, db.now(), item); }

Result<void> enqueue_in(Tx& tx, const OutboxItem& item) { return insert(tx, tx.now(), item); }

Result<void> requeue_if_queued(Tx& tx, const OutboxItem& item) {
  if (auto r = check(item); !r) return r;
  // An UPDATE that matches no row still succeeds, so an item already delivered isn't brought back.
  auto r = tx.exec("UPDATE outbox SET payload = ?, note = ?, tries = tries + 1, refused = 0 WHERE kind = ? AND ref = ?",
                   {item.Payload, item.Note, item.Kind, item.Ref});
  if (!r) return std::unexpected(queueing_error(item, r.error()));
  return {};
}

Result<std::vector<OutboxItem>> Pending(DB& db, int limit, std::string_view kind) {
  // A limit out of range falls back to 100 and isn't clamped: 501 gives 100, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  std::vector<OutboxItem> out;
  auto collect = [&](const Row& row) { out.push_back(scan(row)); };
  auto r = kind.empty()
               ? db.query(fmt::format("SELECT {} FROM outbox{} LIMIT ?", kColumns, kQueueOrder), {limit}, collect)
               : db.query(fmt::format("SELECT {} FROM outbox WHERE kind = ?{} LIMIT ?", kColumns, kQueueOrder),
                          {kind, limit}, collect);
  if (!r) return fail_wrap(r.error(), "store: reading the outbox");
  return out;
}

Result<void> Sent(DB& db, const OutboxItem& item) {
  // If the item was read with tries 0 and queued again meanwhile, the row has tries 1 and the
  // DELETE matches nothing.
  auto r = db.exec("DELETE FROM outbox WHERE id = ? AND tries = ?", {item.ID, item.Tries});
  if (!r) return fail_wrap(r.error(), fmt::format("store: clearing outbox item {}", item.ID));
  return {};
}

Result<void> Retry(DB& db, const OutboxItem& item, std::string_view note, bool refused) {
  // The update raises tries, so the caller's copy is out of date afterwards: a second Retry or
  // Sent with it changes nothing until the item is read again.
  auto r = db.exec("UPDATE outbox SET tries = tries + 1, note = ?, refused = ? WHERE id = ? AND tries = ?",
                   {note, refused, item.ID, item.Tries});
  if (!r) return std::unexpected(queueing_error(item, r.error()));
  return {};
}

Result<OutboxSummary> Queued(DB& db, std::string_view kind, int limit) {
  OutboxSummary out;
  auto count = db.query_int("SELECT count(*) FROM outbox WHERE kind = ?", {kind});
  if (!count) return fail_wrap(count.error(), "store: reading the outbox");
  out.Count = count->value_or(0);
  // Sorted by id alone, unlike Pending, so a refused item keeps its place by age.
  auto r = db.query(fmt::format("SELECT {} FROM outbox WHERE kind = ? ORDER BY id LIMIT ?", kColumns), {kind, limit},
                    [&](const Row& row) { out.Oldest.push_back(scan(row)); });
  if (!r) return fail_wrap(r.error(), "store: reading the outbox");
  return out;
}

}  // namespace rilo::store
