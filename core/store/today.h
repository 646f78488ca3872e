// What the floor's day shows beside its totals: the takings of each local
// hour, and refunds finished in the day of receipts issued before it (they
// count on their receipt's day in the totals, so the day's own figures
// never show them).
#pragma once

#include <array>
#include <cstdint>

#include "core/clock/clock.h"
#include "core/money/money.h"
#include "core/store/store.h"

namespace date {
class time_zone;
}

namespace rilo::store {

// The receipts issued in [from, to) added up by their hour in the zone
// (UTC when null): index 0 is 00:00–00:59. A day the clocks go back adds
// both of its repeated hours into the one hour.
Result<std::array<money::Amount, 24>> TakingsByHour(DB& db, Time from, Time to, const date::time_zone* zone);

struct EarlierRefunds {
  std::int64_t count = 0;
  money::Amount total;
};

// Refunds done in [from, to) whose receipt was issued before from.
Result<EarlierRefunds> RefundsOfEarlierReceipts(DB& db, Time from, Time to);

}  // namespace rilo::store
