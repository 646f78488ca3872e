#include "core/clock/calendar.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace rilo {
namespace {

Time at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// "Today" is the shop's calendar day, whatever the computer's zone.
TEST(Calendar, DaysFollowTheShopsZone) {
  struct Case {
    const char* zone;  // nullptr: none
    const char *now, *from, *to;
  } cases[] = {
      // Kazakhstan keeps one offset all year.
      {"Asia/Almaty", "2026-08-20T18:59:59Z", "2026-08-19T19:00:00Z", "2026-08-20T19:00:00Z"},
      {"Asia/Almaty", "2026-08-20T19:00:00Z", "2026-08-20T19:00:00Z", "2026-08-21T19:00:00Z"},
      // Spring forward: a 23-hour day; autumn back: 25 hours.
      {"Europe/Berlin", "2026-03-29T12:00:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"},
      {"Europe/Berlin", "2026-10-25T12:00:00Z", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z"},
      // Chile skips midnight itself: the day starts when the clocks jump.
      {"America/Santiago", "2026-09-06T12:00:00Z", "2026-09-06T04:00:00Z", "2026-09-07T03:00:00Z"},
      {nullptr, "2026-08-20T00:00:00Z", "2026-08-20T00:00:00Z", "2026-08-21T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone ? c.zone : "no zone") + " " + c.now);
    const auto* zone = c.zone ? date::locate_zone(c.zone) : nullptr;
    const Period day = day_of(zone, at(c.now));
    EXPECT_EQ(day.from, at(c.from));
    EXPECT_EQ(day.to, at(c.to));
    const auto date = local_day(zone, at(c.now));
    const Period same = local_days(zone, date, date);
    EXPECT_EQ(same.from, day.from);
    EXPECT_EQ(same.to, day.to);
  }
  // A receipt of yesterday 23:59 in Almaty is 17:59 UTC today: not today.
  const auto* almaty = date::locate_zone("Asia/Almaty");
  EXPECT_LT(at("2026-08-19T18:59:00Z"), day_of(almaty, at("2026-08-20T10:00:00Z")).from);
}

TEST(Calendar, SeveralDays) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const Period week = local_days(berlin, date::year_month_day{date::year(2026), date::month(3), date::day(23)},
                                 date::year_month_day{date::year(2026), date::month(3), date::day(29)});
  EXPECT_EQ(week.from, at("2026-03-22T23:00:00Z"));
  EXPECT_EQ(week.to, at("2026-03-29T22:00:00Z"));  // 7 days less the skipped hour
}

}  // namespace
}  // namespace rilo
