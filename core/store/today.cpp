/*
 * Answers two questions about a stretch of time straight from the sales and refunds rows: takings
 * per local hour, and refunds of receipts issued before the stretch began. SQL picks the rows and
 * the callbacks add them up with an overflow check, so an amount too large ends in an error.
 * Nothing is kept between calls.
 */
#include "core/store/today.h"

#include <chrono>

#include <date/tz.h>

namespace rilo::store {

Result<std::array<money::Amount, 24>> TakingsByHour(DB& db, Time from, Time to, const date::time_zone* zone) {
  if (!zone) zone = date::locate_zone("UTC");
  std::array<money::Amount, 24> hours{};
  Result<void> bad;
  // The Z is trimmed because stamps compare as text: '.' sorts before 'Z', so 05:00:00.5Z would
  // come before 05:00:00Z.
  auto r = db.query("SELECT s.total, s.issued_at FROM sales s "
                    "WHERE rtrim(s.issued_at, 'Z') >= ? AND rtrim(s.issued_at, 'Z') < ?",
                    {stamp_key(from), stamp_key(to)}, [&](const Row& row) -> Result<void> {
                      const auto local = zone->to_local(read_stamp(row.view(1)));
                      // Time since local midnight, so the index stays within 0 to 23: 05:59:59.5Z
                      // in Almaty is 10:59:59.5, hour 10.
                      const auto hour = date::make_time(local - date::floor<date::days>(local)).hours().count();
                      if (!add_to(hours[static_cast<std::size_t>(hour)], money::Amount(row.int64(0))))
                        return bad = failf("store: the takings of {}:00 leave the 64-bit range", hour);
                      return {};
                    });
  // Checked before r, so an overflow keeps its own message unwrapped.
  if (!bad) return std::unexpected(bad.error());
  if (!r) return fail_wrap(r.error(), "store: adding up takings by hour");
  return hours;
}

// The from bound serves twice: refunds must finish at or after it, and their receipts must be
// issued before it.
Result<EarlierRefunds> RefundsOfEarlierReceipts(DB& db, Time from, Time to) {
  EarlierRefunds out;
  Result<void> bad;
  // refunds_state narrows to the done ones; their receipts are looked up by key.
  auto r = db.query("SELECT r.amount FROM refunds r JOIN sales s ON s.fiscal_id = r.fiscal_id "
                    "WHERE r.state = 'done' AND rtrim(r.finished_at, 'Z') >= ? AND rtrim(r.finished_at, 'Z') < ? "
                    "AND rtrim(s.issued_at, 'Z') < ?",
                    {stamp_key(from), stamp_key(to), stamp_key(from)}, [&](const Row& row) -> Result<void> {
                      ++out.count;
                      if (!add_to(out.total, money::Amount(row.int64(0))))
                        return bad = failf("store: the refunds of earlier receipts leave the 64-bit range");
                      return {};
                    });
  if (!bad) return std::unexpected(bad.error());
  if (!r) return fail_wrap(r.error(), "store: adding up refunds of earlier receipts");
  return out;
}

}  // namespace rilo::store
