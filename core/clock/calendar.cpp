/*
 * Turns instants into local dates and local dates into spans of instants; day_of goes through both
 * steps in turn.
 */
#include "core/clock/calendar.h"

#include <date/tz.h>

namespace rilo {

namespace {

const date::time_zone* or_utc(const date::time_zone* zone) { return zone ? zone : date::locate_zone("UTC"); }

Time midnight(const date::time_zone* zone, date::local_days day) {
  return std::chrono::time_point_cast<Duration>(or_utc(zone)->to_sys(day, date::choose::earliest));
}

}  // namespace

date::year_month_day local_day(const date::time_zone* zone, Time t) {
  if (is_zero(t)) return date::year_month_day{date::year(1), date::January, date::day(1)};
  const auto local = or_utc(zone)->to_local(std::chrono::floor<std::chrono::seconds>(t));
  return date::year_month_day(date::floor<date::days>(local));
}

Period local_days(const date::time_zone* zone, date::year_month_day first, date::year_month_day last) {
  // The day is added to the local date before conversion, so the end is resolved with its own
  // offset rather than set 24 hours after the last midnight.
  return {midnight(zone, date::local_days(first)), midnight(zone, date::local_days(last) + date::days(1))};
}

Period day_of(const date::time_zone* zone, Time t) {
  const auto day = local_day(zone, t);
  return local_days(zone, day, day);
}

}  // namespace rilo
