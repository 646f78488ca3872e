/*
 * Receipts and refunds are put into a test database and the sums read back are compared, mostly as
 * JSON text, with figures worked out by hand. The first tests cover what counts towards a shift, a
 * lane and a period, where ranges begin and end, and what happens when a sum overflows or a read
 * fails. The later ones turn to the sums kept per day and per shift. There added_up and kept print
 * the same day by two routes in one format, so that a plain string comparison shows a difference
 * in totals, hours or articles.
 */
#include "core/store/totals.h"

#include <limits>
#include <map>
#include <random>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/sales.h"
#include "core/store/shared.h"
#include "core/store/testing_sales.h"
#include "core/clock/calendar.h"

namespace rilo::store {
namespace {

using namespace testutil;  // the receipt builders

class TotalsTest : public testutil::SalesDBTest {
 protected:

  // A refund of the receipt's first line, ended as state (or left pending).
  void refunded(const std::string& request_id, const std::string& fiscal_id, std::int64_t amount,
                std::string_view state) {
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
    // goes on. The amount is free and need not match the line's total; the first test refunds
    // 20000 of a line of 100000. A refund meant to stay pending needs no more than this step.
    ASSERT_TRUE(BeginRefund(*db, refund(request_id, fiscal_id, {1}, amount)));
    if (state != sales::kPending) {
      // Finishing repeats the request id, receipt, line and amount given at the start; only the
      // state is new.
      ASSERT_TRUE(FinishRefund(*db, ended(refund(request_id, fiscal_id, {1}, amount), state)));
    }
  }

  // The message after << is evaluated only when the check fails, so a good result is not asked for
  // an error it lacks. The word returned on failure matches no expected JSON, so the caller's
  // comparison fails too.
  std::string totals(const Result<sales::Totals>& t) {
    EXPECT_TRUE(t) << t.error().message;
    return t ? wire(*t) : "error";
  }
};

// Three refunds are made and only R1 is done, so the refunds come to 20000, not 32000. The sums by
// kind stay at 60000 and 40000 although part of the money went back.
TEST_F(TotalsTest, ASaleSplitBetweenCashAndCardWithOneDoneRefund) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", 100000)}, {paid(1, 60000), paid(2, 40000)}));
  refunded("R1", "F1", 20000, sales::kDone);
  refunded("R2", "F1", 5000, sales::kPending);
  refunded("R3", "F1", 7000, sales::kFailed);

  // The text starts after the shift id, so one string serves the shift, the lane and the period. A
  // period has no shift id, and its JSON leaves the field out instead of writing it empty.
  const std::string want_counts = R"("sales":1,"salesTotal":100000,"refunds":1,"refundsTotal":20000,)"
                                  R"("byKind":{"1":60000,"2":40000}})";
  EXPECT_EQ(totals(ShiftTotals(*db, "SH1")), R"({"shiftId":"SH1",)" + want_counts);
  EXPECT_EQ(totals(ShiftTotalsForLane(*db, "SH1", "L1")), R"({"shiftId":"SH1",)" + want_counts);
  EXPECT_EQ(totals(TotalsBetween(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"))), "{" + want_counts);
  // A lane without receipts gives zeros and no error. The shift id asked for is still written,
  // while an empty byKind is left out.
  EXPECT_EQ(totals(ShiftTotalsForLane(*db, "SH1", "L2")), R"({"shiftId":"SH1","sales":0,"salesTotal":0,"refunds":0,"refundsTotal":0})");
  // An empty id selects only receipts without a shift. It is no wildcard, so F1 of SH1 must not be
  // counted.
  EXPECT_EQ(totals(ShiftTotals(*db, "")), R"({"sales":0,"salesTotal":0,"refunds":0,"refundsTotal":0})");
}

TEST_F(TotalsTest, AShiftAddsUpEveryLaneAndReceiptsWithoutAShiftAddUpUnderNone) {
  // No payments are given here, and the expected sums show such a receipt paid whole under kind 1:
  // F1 puts 300 there.
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", 300)}));
  record(receipt("F2", "L2", "SH1", "2026-03-01T10:01:00Z", {line(1, "A", 500)}, {paid(3, 500)}));
  record(receipt("F3", "L1", "SH2", "2026-03-01T10:02:00Z", {line(1, "A", 700)}));
  record(receipt("F4", "L3", "", "2026-03-01T10:03:00Z", {line(1, "A", 900)}));
  refunded("R1", "F2", 500, sales::kDone);
  // This refund belongs to a receipt of SH2. Counted under SH1 it would raise that shift's refunds
  // from 500 to 1200.
  refunded("R2", "F3", 700, sales::kDone);

  EXPECT_EQ(totals(ShiftTotals(*db, "SH1")),
            R"({"shiftId":"SH1","sales":2,"salesTotal":800,"refunds":1,"refundsTotal":500,"byKind":{"1":300,"3":500}})");
  EXPECT_EQ(totals(ShiftTotalsForLane(*db, "SH1", "L2")),
            R"({"shiftId":"SH1","sales":1,"salesTotal":500,"refunds":1,"refundsTotal":500,"byKind":{"3":500}})");
  EXPECT_EQ(totals(ShiftTotals(*db, "")), R"({"sales":1,"salesTotal":900,"refunds":0,"refundsTotal":0,"byKind":{"1":900}})");
}

TEST_F(TotalsTest, SumsAreExactWhereFloatingPointWouldDrift) {
  // Ten receipts of 0.10 tenge: as binary fractions they add up to
  // 0.9999999999999999.
  for (int i = 0; i < 10; ++i)
    record(receipt("D" + std::to_string(i), "L1", "DIMES", "2026-03-01T10:00:00Z", {line(1, "A", 10)}));
  EXPECT_EQ(totals(ShiftTotals(*db, "DIMES")),
            R"({"shiftId":"DIMES","sales":10,"salesTotal":100,"refunds":0,"refundsTotal":0,"byKind":{"1":100}})");

  // Past 2^53 tiyn a double has no room for the last tiyn: 2^53 + 1 + 1
  // would come out as 2^53.
  constexpr std::int64_t k2p53 = std::int64_t{1} << 53;
  // 2^53 + 1 is 9007199254740993, which a double cannot hold, so a single pass through floating
  // point would already lose a tiyn. The final sum, 2^53 + 2, does fit a double; the loss would
  // come from the parts on the way.
  record(receipt("BIG", "L1", "BIG", "2026-03-01T11:00:00Z", {line(1, "A", k2p53 + 1)}));
  record(receipt("ONE", "L1", "BIG", "2026-03-01T11:00:01Z", {line(1, "A", 1)}));
  // Both receipts are refunded in full, which puts the refund sum through the same test as the
  // sales.
  refunded("R1", "BIG", k2p53 + 1, sales::kDone);
  refunded("R2", "ONE", 1, sales::kDone);
  const std::string sum = std::to_string(k2p53 + 2);
  EXPECT_EQ(totals(ShiftTotals(*db, "BIG")), R"({"shiftId":"BIG","sales":2,"salesTotal":)" + sum +
                                                 R"(,"refunds":2,"refundsTotal":)" + sum + R"(,"byKind":{"1":)" +
                                                 sum + "}}");
  // The range opens at 11:00 to keep out the ten receipts of 10:00. They sell the same SKU and
  // would add another 100 to the row. Lines of one SKU from two receipts come back as one row.
  auto top = TopArticles(*db, at("2026-03-01T11:00:00Z"), at("2026-03-01T12:00:00Z"), 5);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().total.Tiyn(), k2p53 + 2);
}

TEST_F(TotalsTest, SumsPastTheIntegerRangeFailInsteadOfWrapping) {
  // This is 2^62. One such amount fits, and two make 2^63, one more than the largest signed 64-bit
  // value, so the overflow can only come from the adding.
  constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", kHalf)}));
  record(receipt("F2", "L1", "SH1", "2026-03-01T10:00:01Z", {line(1, "A", kHalf)}));
  struct Case {
    std::string name;
    Result<void> got;
  };
  // The reads return different value types. Dropping the value and keeping the error lets them
  // share one table.
  auto failed = [](const auto& r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Time from = at("2026-03-01T00:00:00Z"), to = at("2026-03-02T00:00:00Z");
  const Case cases[] = {
      {"shift", failed(ShiftTotals(*db, "SH1"))},
      {"period", failed(TotalsBetween(*db, from, to))},
      {"shifts", failed(Shifts(*db, 10))},
      {"best sellers", failed(TopArticles(*db, from, to, 10))},
      {"export", failed(SalesExport(*db, from, to))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops at a case that succeeded, since it would have no error to read on the next line.
    ASSERT_FALSE(c.got);
    // MatchesRegex must match the whole message, not a part of it. Only the words naming the sums
    // may differ from case to case.
    EXPECT_THAT(c.got.error().message, ::testing::MatchesRegex("store: the sums of .* leave the 64-bit range"));
  }
}

TEST_F(TotalsTest, ARangeTakesItsFirstInstantAndNotItsLast) {
  // The half second guards against comparing stamps as plain text. There 00:00:00.5Z sorts before
  // 00:00:00Z, because '.' comes before 'Z', and the receipt would drop out of its own day. The
  // last nanosecond of the day must still count.
  for (auto [id, issued] : {std::pair{"before", "2026-02-28T23:59:59.999Z"}, {"first", "2026-03-01T00:00:00Z"},
                            {"half a second in", "2026-03-01T00:00:00.5Z"}, {"last", "2026-03-01T23:59:59.999999999Z"},
                            {"next", "2026-03-02T00:00:00Z"}}) {
    record(receipt(id, "L1", "", issued, {line(1, "A", 100)}));
  }
  // The receipts counted are "first", "half a second in" and "last". The one issued exactly at the
  // end of the range belongs to the next day.
  EXPECT_EQ(totals(TotalsBetween(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"))),
            R"({"sales":3,"salesTotal":300,"refunds":0,"refundsTotal":0,"byKind":{"1":300}})");
}

TEST_F(TotalsTest, ReadFailuresNameTheirStep) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", 100)}));
  // The broken JSON is written straight into the column, so the row is found and read, and only
  // the decoding of its payments can fail.
  ASSERT_TRUE(db->exec("UPDATE sales SET payments = '{' WHERE fiscal_id = 'F1'"));
  auto t = ShiftTotals(*db, "SH1");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message, ::testing::StartsWith("store: decoding payments while adding up sales: "));

  // Closing the database makes all the reads below fail, so it has to come after the decoding
  // check, which needs the database open.
  ASSERT_TRUE(db->Close());
  // The half second in the end shows up in the expected message: a period's bounds are printed
  // with their fraction when they have one, and without it otherwise.
  const Time from = at("2026-03-01T00:00:00Z"), to = at("2026-03-02T00:00:00.5Z");
  struct Case {
    std::string name, got, want;
  };
  // A read that wrongly succeeds gives "no error", which fails the prefix check instead of reading
  // a missing error.
  auto message = [](const auto& r) { return r ? std::string("no error") : r.error().message; };
  const Case cases[] = {
      {"shift", message(ShiftTotals(*db, "SH1")), "store: adding up sales: "},
      {"period", message(TotalsBetween(*db, from, to)),
       "store: adding up 2026-03-01T00:00:00Z..2026-03-02T00:00:00.5Z: "},
      {"shifts", message(Shifts(*db, 5)), "store: reading shifts: "},
      {"best sellers", message(TopArticles(*db, from, to, 5)), "store: reading what sold: "},
      {"export", message(SalesExport(*db, from, to)), "store: reading sales for export: "},
  };
  // Only the prefix naming the step is compared; the rest of the message is left open.
  for (const auto& c : cases) EXPECT_THAT(c.got, ::testing::StartsWith(c.want)) << c.name;
}

// SH1 was worked on two lanes and must give two rows, each with its own start, last sale and sums.
// F6 is the latest receipt of all, but it has no shift and so no row.
TEST_F(TotalsTest, RecentShiftsOnePerLane) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T08:00:00Z", {line(1, "A", 400)}));
  record(receipt("F2", "L1", "SH1", "2026-03-01T09:00:00Z", {line(1, "A", 300)}, {paid(2, 300)}));
  record(receipt("F3", "L1", "SH1", "2026-03-01T09:30:00.5Z", {line(1, "A", 300)}));
  record(receipt("F4", "L2", "SH1", "2026-03-01T08:30:00Z", {line(1, "A", 1000)}));
  record(receipt("F5", "L2", "SH7", "2026-03-01T10:00:00Z", {line(1, "A", 50)}));
  record(receipt("F6", "L3", "", "2026-03-01T11:00:00Z", {line(1, "A", 70)}));  // no shift
  refunded("R1", "F2", 250, sales::kDone);

  // Zero lies outside 1..365 and so means 60, enough for the three rows expected.
  auto shifts = Shifts(*db, 0);
  ASSERT_TRUE(shifts) << shifts.error().message;
  std::vector<std::string> got;
  for (const auto& s : *shifts) got.push_back(wire(s));
  // The order follows the last sale: 10:00, 09:30:00.5, 08:30. On lane L1 the receipts of 400, 300
  // and 300 make 1000, and the refund of 250 leaves a net of 750. The average check is taken
  // before refunds, otherwise it would be 250.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       R"({"shiftId":"SH7","laneId":"L2","startedAt":"2026-03-01T10:00:00Z",)"
                       R"("lastSaleAt":"2026-03-01T10:00:00Z","sales":1,"salesTotal":50,"refunds":0,)"
                       R"("refundsTotal":0,"netTotal":50,"averageCheck":50,"byKind":{"1":50}})",
                       // 1000 over 3 receipts: 333, truncated.
                       R"({"shiftId":"SH1","laneId":"L1","startedAt":"2026-03-01T08:00:00Z",)"
                       R"("lastSaleAt":"2026-03-01T09:30:00.5Z","sales":3,"salesTotal":1000,"refunds":1,)"
                       R"("refundsTotal":250,"netTotal":750,"averageCheck":333,"byKind":{"1":700,"2":300}})",
                       R"({"shiftId":"SH1","laneId":"L2","startedAt":"2026-03-01T08:30:00Z",)"
                       R"("lastSaleAt":"2026-03-01T08:30:00Z","sales":1,"salesTotal":1000,"refunds":0,)"
                       R"("refundsTotal":0,"netTotal":1000,"averageCheck":1000,"byKind":{"1":1000}})"));

  // The limit cuts from the old end, so the row lost is SH1 on lane L2, last active at 08:30.
  auto two = Shifts(*db, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].lane_id, "L1");
}

// BREAD sells twice for 300 and ties with APPLE at 600, so the SKU decides and APPLE comes first.
// BREAD's count is 2 although both lines stand on one receipt, and its name is the later of the
// two.
TEST_F(TotalsTest, BestSellersByTotalThenSku) {
  const std::string_view noon = "2026-03-01T12:00:00Z";
  record(receipt("F1", "L1", "", noon,
                 {line(1, "BREAD", 300, 1000, "Хлеб"), line(2, "MILK", 500, 1000), line(3, "BREAD", 300, 1000, "Хлеб белый")}));
  record(receipt("F2", "L1", "", noon, {line(1, "APPLE", 600, 1500), line(2, "ZUCCHINI", 50)}));
  record(receipt("F3", "L1", "", "2026-03-02T12:00:00Z", {line(1, "MILK", 9999)}));  // the next day
  record(receipt("F4", "L1", "", noon, {line(1, "MILK", 100)}));
  // Only the lines are spoiled. Were F4 still counted, MILK would reach 600 and join the tie at
  // the top.
  ASSERT_TRUE(db->exec("UPDATE sales SET lines = 'broken' WHERE fiscal_id = 'F4'"));  // passed over

  // Zero lies outside 1..500 and means 20, so none of the four articles is cut off.
  auto top = TopArticles(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"), 0);
  ASSERT_TRUE(top) << top.error().message;
  std::vector<std::string> got;
  for (const auto& a : *top) got.push_back(wire(a));
  EXPECT_THAT(got, ::testing::ElementsAre(R"({"sku":"APPLE","name":"Товар APPLE","count":1,"qty":1500,"total":600})",
                                          R"({"sku":"BREAD","name":"Хлеб белый","count":2,"qty":2000,"total":600})",
                                          R"({"sku":"MILK","name":"Товар MILK","count":1,"qty":1000,"total":500})",
                                          R"({"sku":"ZUCCHINI","name":"Товар ZUCCHINI","count":1,"qty":1000,"total":50})"));
  auto two = TopArticles(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

// Lines are grouped by unit price, not by line total. Milk at 240.00 for 2 costs 120.00 each and
// joins the line of 120.00 for 1, giving quantity 3 and 360.00. That row keeps the first GTIN it
// met but the last name. Milk at 150.00 had no GTIN, so its barcode stays empty.
TEST_F(TotalsTest, TheExportHasARowPerArticleAndPrice) {
  const std::string_view noon = "2026-03-01T12:00:00Z";
  record(receipt("F1", "L1", "", noon,
                 {line(1, "MILK", 15000, 1000, "Молоко"), line(2, "MILK", 12000, 1000, "Молоко акция", "04600000000011")}));
  record(receipt("F2", "L1", "", noon,
                 {line(1, "MILK", 24000, 2000, "Молоко 2,5%", "04600000000028"), line(2, "CHEESE", 625, 250)}));
  // A receipt without lines is accepted and must add no row to the export.
  ASSERT_TRUE(RecordSale(*db, receipt("F3", "L1", "", noon, {})));  // nothing sold

  auto rows = SalesExport(*db, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z"));
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(fmt::format("{};{};{};{};{};{}", r.sku, r.barcode, r.name, r.price.String(), r.qty.String(),
                              r.total.String()));
  EXPECT_THAT(got, ::testing::ElementsAre("CHEESE;;Товар CHEESE;25.00;0.25;6.25",
                                          "MILK;04600000000011;Молоко 2,5%;120.00;3;360.00",
                                          "MILK;;Молоко;150.00;1;150.00"));
}

TEST_F(TotalsTest, ADayInTheShopsZoneAcrossAClockChange) {
  // Today's totals by the test clock in the shop's zone: the spring-forward
  // day in Berlin runs from 23:00 to 22:00 UTC.
  ASSERT_TRUE(SaveSharedConfiguration(*db, R"({"store":{"name":"Угловой","timezone":"Europe/Berlin"}})"));
  // The local day lasts 23 hours. An end reckoned as midnight plus 24 hours would fall at 23:00
  // UTC and count the fifth receipt as well, giving 4 instead of 3.
  for (auto [id, issued] : {std::pair{"yesterday 23:59:59 CET", "2026-03-28T22:59:59Z"},
                            {"00:00 CET", "2026-03-28T23:00:00Z"}, {"03:00 CEST", "2026-03-29T01:00:00Z"},
                            {"23:59:59 CEST", "2026-03-29T21:59:59Z"}, {"tomorrow 00:00 CEST", "2026-03-29T22:00:00Z"}}) {
    record(receipt(id, "L1", "", issued, {line(1, "A", 100)}));
  }
  // 21:30 UTC is 23:30 in Berlin, still the 29th.
  clock.set(at("2026-03-29T21:30:00Z"));
  EXPECT_EQ(totals(TodayTotals(*db)), R"({"sales":3,"salesTotal":300,"refunds":0,"refundsTotal":0,"byKind":{"1":300}})");
  // This is exactly local midnight, the first instant of the 30th, so only the fifth receipt
  // counts.
  clock.set(at("2026-03-29T22:00:00Z"));
  EXPECT_EQ(totals(TodayTotals(*db)), R"({"sales":1,"salesTotal":100,"refunds":0,"refundsTotal":0,"byKind":{"1":100}})");
}

// What the kept sums must equal: the same day added up from the receipts.
std::string added_up(DB& db, const date::time_zone* zone, date::year_month_day day) {
  // The same day given as first and last makes a period of one local day, whatever its length in
  // hours.
  const Period p = local_days(zone, day, day);
  auto t = TotalsBetween(db, p.from, p.to);
  // 500 is the largest limit taken as it stands; 501 would fall back to 20 and cut the list.
  auto top = TopArticles(db, p.from, p.to, 500);
  if (!t || !top) return "error";
  // Sorted by hour, with a count and a sum in tiyn for each. Hours without receipts never get an
  // entry, just as DaySales leaves them out. The query compares stamps without their closing Z, so
  // that a whole second sorts before its own fractions.
  std::map<int, std::pair<std::int64_t, std::int64_t>> hours;
  (void)db.query("SELECT issued_at, total FROM sales WHERE rtrim(issued_at, 'Z') >= ? AND rtrim(issued_at, 'Z') < ?",
                 {stamp_key(p.from), stamp_key(p.to)}, [&](const Row& row) {
                   const auto local = date::zoned_time<std::chrono::nanoseconds>(zone, read_stamp(row.view(0)))
                                          .get_local_time();
                   // Taking away local midnight leaves the wall-clock time of day, and rounding
                   // that down gives the hour: 03:20 gives 3. On a clock-change day this is the
                   // hour shown on the clock, not the hours elapsed.
                   const int hour = static_cast<int>(
                       std::chrono::floor<std::chrono::hours>(local - std::chrono::floor<date::days>(local)).count());
                   hours[hour].first += 1;
                   hours[hour].second += row.int64(1);
                 });
  // Totals, then hours, then articles. kept must write the same parts in the same order and
  // format, or equal sums would compare as different.
  std::string out = wire(*t);
  for (const auto& [h, sum] : hours) out += fmt::format(" {}h:{}/{}", h, sum.first, sum.second);
  for (const auto& a : *top) out += " " + wire(a);
  return out;
}

// The day as SalesOfDay gives it, printed as added_up prints it. On failure the message itself is
// returned, so the failed comparison shows the cause.
std::string kept(DB& db, const date::time_zone* zone, date::year_month_day day) {
  auto d = SalesOfDay(db, zone, day, 500);
  if (!d) return d.error().message;
  std::string out = wire(d->totals);
  for (const auto& h : d->hours) out += fmt::format(" {}h:{}/{}", h.hour, h.sales, h.total.Tiyn());
  for (const auto& a : d->top) out += " " + wire(a);
  return out;
}

TEST_F(TotalsTest, KeptSumsAgreeWithAddingUpTheReceipts) {
  // Receipts around two local days in Almaty (UTC+5), on three lanes and
  // two shifts, paid in parts; the day is asked for early, so later
  // receipts, refunds and resends are added to what is kept.
  ASSERT_TRUE(SaveSharedConfiguration(*db, R"({"store":{"name":"Угловой","timezone":"Asia/Almaty"}})"));
  const auto* almaty = date::locate_zone("Asia/Almaty");
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const date::year_month_day first{date::year(2026), date::month(3), date::day(1)};
  const date::year_month_day second{date::year(2026), date::month(3), date::day(2)};
  // The fixed seed repeats the same receipts on each run of a build. Adding or moving a call of
  // pick changes everything drawn after it.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto some_receipt = [&](int i) {
    const std::string issued = fmt::format("2026-03-01T{:02d}:{:02d}:{:02d}.{}Z", 15 + pick(12), pick(60), pick(60), pick(10));
    std::vector<sales::Line> lines;
    // One to four lines are drawn from six SKUs, so an article often appears twice on a receipt.
    // That tells a count of lines from a count of receipts.
    for (int l = 0, n = 1 + pick(4); l < n; ++l)
      lines.push_back(line(l + 1, fmt::format("SKU{}", pick(6)), 100 + pick(5000), 1000 + pick(3) * 250,
                           fmt::format("Товар {}", pick(3))));
    // About one receipt in five has no shift. It belongs in the day's sums but in no row of
    // Shifts.
    auto s = receipt(fmt::format("F{}", i), fmt::format("L{}", pick(3)), pick(5) == 0 ? "" : fmt::format("SH{}", pick(2)),
                     issued, lines);
    if (pick(3) == 0) {
      // The division drops the remainder, and the second part takes what is left, so the parts add
      // up exactly: 1000 splits into 333 and 667.
      const auto cash = s.total.Tiyn() / 3;
      s.payments = {paid(1, cash), paid(2 + pick(2), s.total.Tiyn() - cash)};
    }
    return s;
  };
  // Compares both days with the receipts, then each shift row with ShiftTotalsForLane. It can run
  // after any step, and the trace names the step that broke the agreement.
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& day : {first, second}) {
      EXPECT_EQ(kept(*db, almaty, day), added_up(*db, almaty, day));
    }
    // Two shifts on three lanes make at most six rows, far below the limit.
    auto shifts = Shifts(*db, 365);
    ASSERT_TRUE(shifts) << shifts.error().message;
    for (const auto& s : *shifts) {
      auto t = ShiftTotalsForLane(*db, s.shift_id, s.lane_id);
      ASSERT_TRUE(t);
      EXPECT_EQ(s.sales, t->sales) << s.shift_id << s.lane_id;
      EXPECT_EQ(s.sales_total, t->sales_total);
      EXPECT_EQ(s.refunds, t->refunds);
      EXPECT_EQ(s.refunds_total, t->refunds_total);
      EXPECT_EQ(s.by_kind, t->by_kind);
    }
  };

  for (int i = 0; i < 20; ++i) record(some_receipt(i));
  // This check must come before the later receipts. It asks for the days for the first time, which
  // builds their sums; without it the next check would only see sums freshly built, not sums added
  // to.
  check("kept from the receipts");
  // F1000 does not exist yet, so the refund has nothing to count under. Its 300 must appear once
  // the receipt is recorded.
  refunded("R-early", "F1000", 300, sales::kDone);  // before its receipt arrives
  for (int i = 20; i < 120; ++i) record(some_receipt(i));
  // 20:00 UTC is 01:00 on 2 March in Almaty, so both the sale and its early refund belong to the
  // second day.
  auto late = receipt("F1000", "L1", "SH1", "2026-03-01T20:00:00Z", {line(1, "SKU1", 900)});
  record(late);
  // Ten refunds end done, ten failed and ten stay pending; only the done ones may change a sum.
  // The receipts are drawn at random, so one may be refunded more than once.
  for (int i = 0; i < 30; ++i) refunded(fmt::format("R{}", i), fmt::format("F{}", pick(120)), 50 + pick(500),
                                        i % 3 == 0 ? sales::kDone : i % 3 == 1 ? sales::kFailed : sales::kPending);
  check("added to as receipts and refunds arrive");

  // The same fiscal id sent again with other contents, on another day and
  // shift: its old day and shift give it up.
  auto resent = receipt("F5", "L2", "SH0", "2026-03-02T03:00:00Z", {line(1, "SKU3", 4321)}, {paid(3, 4321)});
  record(resent);
  // An unchanged resend must leave the sums alone; adding it again would count 4321 twice.
  record(resent);  // and once more unchanged
  check("after a changed resend");

  // Another zone: its days are added up afresh; coming back rebuilds
  // Almaty's instead of reading what was left from before.
  EXPECT_EQ(kept(*db, berlin, first), added_up(*db, berlin, first));
  // F500 arrives after the move to Berlin's days. Almaty's sums from the last check know nothing
  // of it, so the final check would fail if they were simply read again.
  record(some_receipt(500));
  EXPECT_EQ(kept(*db, berlin, first), added_up(*db, berlin, first));
  check("back in the shop's own zone");
}

TEST_F(TotalsTest, AnOlderFileGainsItsShiftSumsOnOpening) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T08:00:00Z", {line(1, "A", 400)}));
  record(receipt("F2", "L1", "SH1", "2026-03-01T09:00:00Z", {line(1, "A", 300)}, {paid(2, 300)}));
  record(receipt("F3", "L2", "SH1", "2026-03-01T08:30:00Z", {line(1, "A", 1000)}));
  refunded("R1", "F2", 250, sales::kDone);
  // Read before the tables are dropped, as the yardstick for the sums made on reopening.
  auto want = Shifts(*db, 10);
  ASSERT_TRUE(want);
  // A file written before the sums were kept has none of their tables.
  ASSERT_TRUE(db->script("DROP TABLE shift_sums; DROP TABLE shift_kind_sums; DROP TABLE day_sums; "
                         "DROP TABLE day_kind_sums; DROP TABLE day_hour_sums; DROP TABLE day_article_sums"));
  // Opening the file has to create the missing tables and fill the shift sums from the receipts
  // and refunds already in it.
  reopen();
  auto got = Shifts(*db, 10);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> a, b;
  for (const auto& s : *want) a.push_back(wire(s));
  for (const auto& s : *got) b.push_back(wire(s));
  EXPECT_EQ(b, a);
  // Two empty lists would also be equal, so the two rows, lanes L1 and L2, are counted as well.
  EXPECT_EQ(b.size(), 2u);
}

TEST_F(TotalsTest, KeptSumsPastTheIntegerRangeFailInsteadOfWrapping) {
  constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  const auto* utc = date::locate_zone("UTC");
  const date::year_month_day day{date::year(2026), date::month(3), date::day(1)};
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", kHalf)}));
  // Asking for the day now builds its sums with F1 alone. F2 then has to be added to a kept sum,
  // which takes a different path from adding up both receipts afresh.
  ASSERT_TRUE(SalesOfDay(*db, utc, day, 5));
  // Again two halves of 2^62, together 2^63. The failure is expected from the reads that follow,
  // of the day and of the shifts.
  record(receipt("F2", "L1", "SH1", "2026-03-01T10:00:01Z", {line(1, "A", kHalf)}));
  auto d = SalesOfDay(*db, utc, day, 5);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message, ::testing::MatchesRegex("store: the sums of .* leave the 64-bit range"));
  auto s = Shifts(*db, 5);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, ::testing::MatchesRegex("store: the sums of .* leave the 64-bit range"));
}

}  // namespace
}  // namespace rilo::store
