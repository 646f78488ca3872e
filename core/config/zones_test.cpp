// The shop's zone by its IANA name gives the same local days on every
// system: Linux reads its own zoneinfo, the Windows build the zone data
// shipped beside the program. The instants sit on the changes that matter
// here (Kazakhstan's moves to +05, Germany's summer time).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <date/tz.h>

#include "core/config/config.h"

namespace rilo::config {
namespace {

using std::chrono::seconds;

date::sys_seconds utc(int y, unsigned m, unsigned d, int h, int min) {
  return date::sys_days(date::year{y} / m / d) + std::chrono::hours(h) + std::chrono::minutes(min);
}

TEST(Zones, LocalDaysAreTheSameEverywhere) {
  struct Case {
    const char* zone;
    date::sys_seconds at;
    const char* local;  // wall clock there
  };
  const Case cases[] = {
      {"Asia/Almaty", utc(2024, 2, 29, 17, 30), "2024-02-29 23:30 +06"},
      {"Asia/Almaty", utc(2024, 2, 29, 18, 30), "2024-02-29 23:30 +05"},  // +06 would make it March
      {"Asia/Almaty", utc(2024, 3, 1, 18, 30), "2024-03-01 23:30 +05"},
      {"Asia/Almaty", utc(2026, 6, 1, 19, 30), "2026-06-02 00:30 +05"},
      {"Asia/Qyzylorda", utc(2018, 12, 20, 17, 30), "2018-12-20 23:30 +06"},
      {"Asia/Qyzylorda", utc(2018, 12, 21, 18, 30), "2018-12-21 23:30 +05"},
      {"Asia/Qyzylorda", utc(2026, 1, 15, 19, 30), "2026-01-16 00:30 +05"},
      {"Europe/Berlin", utc(2026, 3, 29, 0, 30), "2026-03-29 01:30 CET"},
      {"Europe/Berlin", utc(2026, 3, 29, 1, 30), "2026-03-29 03:30 CEST"},
      {"Europe/Berlin", utc(2026, 10, 24, 22, 30), "2026-10-25 00:30 CEST"},
      {"Europe/Berlin", utc(2026, 10, 25, 1, 30), "2026-10-25 02:30 CET"},
  };
  for (const Case& c : cases) {
    auto zone = load_location(c.zone);
    ASSERT_TRUE(zone) << c.zone << ": " << zone.error().message;
    const date::zoned_seconds local(*zone, c.at);
    EXPECT_EQ(date::format("%F %R %Z", local), c.local) << c.zone;
  }
}

TEST(Zones, AnUnknownNameIsRefusedAndEmptyIsUtc) {
  EXPECT_FALSE(load_location("Asia/Nowhere"));
  auto utc_zone = load_location("");
  ASSERT_TRUE(utc_zone) << utc_zone.error().message;
  EXPECT_EQ((*utc_zone)->get_info(utc(2026, 7, 1, 12, 0)).offset, seconds(0));
}

}  // namespace
}  // namespace rilo::config
