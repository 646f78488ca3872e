/*
 * Checks the hourly takings and the refunds of earlier receipts against rows recorded through the
 * store's own calls in a temporary database. The tests pass their bounds in UTC and place receipts
 * and refunds on or near the edges of an hour or a day, so that a wrong zone, an inclusive end or
 * a dropped condition changes an expected figure. The time zone database must know Almaty and
 * Berlin.
 */
#include "core/store/today.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "core/store/sales.h"
#include "core/store/testing_sales.h"

namespace rilo::store {
namespace {

using namespace testutil;

class TodayTest : public testutil::SalesDBTest {};

TEST_F(TodayTest, TakingsFallIntoTheShopsLocalHours) {
  // Almaty is UTC+5: 04:59:59Z is 09:59 local, 05:00Z is 10:00.
  record(receipt("F1", "L1", "", "2026-03-01T04:59:59Z", {line(1, "A", 100)}));
  record(receipt("F2", "L1", "", "2026-03-01T05:00:00Z", {line(1, "A", 250)}));
  // Half a second before 11:00 local, so it joins F2 in hour 10: 250 + 1 = 251.
  record(receipt("F3", "L1", "", "2026-03-01T05:59:59.5Z", {line(1, "A", 1)}));
  record(receipt("F4", "L1", "", "2026-03-01T18:59:00Z", {line(1, "A", 700)}));  // 23:59
  record(receipt("F5", "L1", "", "2026-03-01T19:00:00Z", {line(1, "A", 900)}));  // the next day
  const auto* almaty = date::locate_zone("Asia/Almaty");
  // Midnight to midnight in Almaty. F5 sits exactly on the end, which is left out.
  auto h = TakingsByHour(*db, at("2026-02-28T19:00:00Z"), at("2026-03-01T19:00:00Z"), almaty);
  ASSERT_TRUE(h) << h.error().message;
  // Compared whole, so the other 21 hours must be zero.
  std::array<money::Amount, 24> want{};
  want[9] = money::Amount(100);
  want[10] = money::Amount(251);
  want[23] = money::Amount(700);
  EXPECT_EQ(*h, want);

  // Without a zone the hours are UTC, and F5 now lies inside the range, at 19.
  auto utc = TakingsByHour(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"), nullptr);
  ASSERT_TRUE(utc);
  EXPECT_EQ((*utc)[4], money::Amount(100));
  EXPECT_EQ((*utc)[19], money::Amount(900));
}

TEST_F(TodayTest, TheRepeatedHourOfAnAutumnDayAddsUpInOneHour) {
  // Berlin goes back at 03:00 CEST to 02:00 CET on 2026-10-25.
  record(receipt("F1", "L1", "", "2026-10-25T00:30:00Z", {line(1, "A", 100)}));  // 02:30 CEST
  record(receipt("F2", "L1", "", "2026-10-25T01:30:00Z", {line(1, "A", 200)}));  // 02:30 CET
  // This local day lasts 25 hours, from 22:00Z in summer time to 23:00Z in winter time.
  auto h = TakingsByHour(*db, at("2026-10-24T22:00:00Z"), at("2026-10-25T23:00:00Z"), date::locate_zone("Europe/Berlin"));
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[2], money::Amount(300));
}

TEST_F(TodayTest, RefundsOfEarlierReceiptsAreThoseDoneTodayOfReceiptsBeforeToday) {
  record(receipt("OLD", "L1", "", "2026-02-28T12:00:00Z",
                 {line(1, "A", 5000), line(2, "B", 3000), line(3, "C", 3000), line(4, "D", 3000)}));
  record(receipt("NEW", "L1", "", "2026-03-01T09:00:00Z", {line(1, "A", 4000)}));
  // Every refund begins as pending; one that stays so skips the second step, so R5's empty time is
  // never parsed.
  const auto finish = [&](std::string id, std::string fiscal, std::int64_t line, std::int64_t amount,
                          std::string_view state, std::string_view when) {
    ASSERT_TRUE(BeginRefund(*db, refund(id, fiscal, {line}, amount, "2026-02-28T13:00:00Z")));
    if (state != sales::kPending)
      ASSERT_TRUE(FinishRefund(*db, ended(refund(id, fiscal, {line}, amount), state, when)));
  };
  finish("R1", "OLD", 1, 5000, sales::kDone, "2026-03-01T10:00:00Z");    // counts
  finish("R2", "NEW", 1, 4000, sales::kDone, "2026-03-01T10:00:00Z");    // today's own receipt
  finish("R3", "OLD", 2, 3000, sales::kFailed, "2026-03-01T10:00:00Z");  // not done
  finish("R4", "OLD", 3, 3000, sales::kDone, "2026-02-28T23:59:59Z");    // done yesterday
  finish("R5", "OLD", 4, 3000, sales::kPending, "");
  // Of the five, just R1 meets all three conditions: done, finished in the range, receipt issued
  // before it.
  auto r = RefundsOfEarlierReceipts(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(r->total, money::Amount(5000));
}

}  // namespace
}  // namespace rilo::store
