// The shop's calendar: local days in its time zone (UTC when there is
// none). A day runs from its midnight to the next one, 23 or 25 hours when
// the clocks change that day; a midnight the clocks skip is taken as the
// instant they jump.
#pragma once

#include <date/date.h>

#include "core/clock/clock.h"

namespace date {
class time_zone;
}

namespace rilo {

// A span of time [from, to).
struct Period {
  Time from = kZeroTime;
  Time to = kZeroTime;
};

// The local date of an instant; the "no time" instant is 0001-01-01.
date::year_month_day local_day(const date::time_zone* zone, Time t);
// The local days from first to last, both included.
Period local_days(const date::time_zone* zone, date::year_month_day first, date::year_month_day last);
// The local day that holds t.
Period day_of(const date::time_zone* zone, Time t);

}  // namespace rilo
