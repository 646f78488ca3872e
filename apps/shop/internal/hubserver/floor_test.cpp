/*
 * Exercises the four staff routes of the floor feature through requests to a started service,
 * comparing JSON, CSV and workbook replies with exact values. Each test records receipts, and
 * where needed refunds or lane commands, straight through the store functions, then reads them
 * back through a route as a signed-in member of staff. The clock stands still and the shop's zone
 * is five hours ahead of UTC, so receipts placed seconds or minutes around 19:00 UTC show which
 * shop day they are counted in. Amounts are recorded in hundredths and expected as decimal text.
 */
#include "apps/shop/internal/hubserver/floor.h"

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/approvals.h"
#include "core/store/sales.h"
#include "core/store/testing_sales.h"
#include "core/xlsx/xlsx.h"

namespace rilo::hubserver {
namespace {

using namespace testing;
using store::testutil::line;
using store::testutil::paid;
using store::testutil::receipt;

// Gives each test its own service and staff session. Nothing is sold in advance, so every receipt
// a test expects is one it recorded itself.
class FloorTest : public ::testing::Test {
 protected:
  // The zone goes into the configuration before it is seeded, and the clock is set before the
  // service starts and the session is made, so all of them share the same fixed moment.
  void SetUp() override {
    config::SharedConfig doc = shop_doc();
    doc.Store.Timezone = "Asia/Almaty";  // UTC+5
    seed(svc, doc);
    // With this offset, the shop's 20 August runs from 19 August 19:00 UTC up to, but not
    // including, 20 August 19:00 UTC.
    svc.clock.set(*parse_rfc3339("2026-08-20T10:00:00Z"));  // 15:00 in the shop
    svc.start();
    staff = session_for(svc, attendant());
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on without
  // the receipt.
  void sell(const sales::Sale& s) { ASSERT_TRUE(store::RecordSale(*svc.db, s)); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A wrong status
  // is reported with the reply's body, and a body that does not parse gives an empty value.
  // Requests meant to fail go through svc.call instead.
  json::value get(const std::string& target) {
    auto r = svc.call("GET", target, {}, staff);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = json::parse_first(r.body);
    return v ? *v : json::value();
  }

  Service svc;
  httpd::testing::Headers staff;
};

TEST_F(FloorTest, AnEmptyShop) {
  auto v = get("/api/floor").as_object();
  EXPECT_EQ(v.at("store"), "Ромашка");
  EXPECT_EQ(v.at("now"), "15:00");
  EXPECT_EQ(v.at("version"), "2.8.3");
  // Lanes stay an array even when there are none, while shifts and sales below turn to null when
  // empty.
  EXPECT_EQ(json::write(v.at("lanes")), "[]");
  EXPECT_EQ(v.at("articles"), 0);
  EXPECT_EQ(json::write(v.at("today")), R"({"sales":0,"salesTotal":"0.00","refunds":0,"refundsTotal":"0.00"})");
  EXPECT_EQ(json::write(v.at("release")), R"({"enabled":false})");
  EXPECT_TRUE(v.at("shifts").is_null());
  EXPECT_TRUE(v.at("sales").is_null());
  // These keys are added only when there is something to show, so they are missing rather than
  // null.
  for (auto absent : {"response", "topArticles", "stuck", "approvals"}) EXPECT_FALSE(v.contains(absent)) << absent;
  // The same request without the session headers is refused by the route's staff guard.
  EXPECT_EQ(svc.call("GET", "/api/floor").status, 401);
}

// Today is the shop's day: a receipt of yesterday 23:59 local time is not in
// it, though it is today in UTC.
TEST_F(FloorTest, TodayByPaymentKindInTheShopsZone) {
  sell(receipt("F1", "L1", "S1", "2026-08-20T03:00:00Z", {line(1, "A", 100000)}, {paid(1, 100000)}));
  sell(receipt("F2", "L1", "S1", "2026-08-20T04:00:00Z", {line(1, "B", 25050)}, {paid(2, 25050)}));
  sell(receipt("F3", "L2", "S2", "2026-08-20T05:00:00Z", {line(1, "C", 1)}, {paid(3, 1)}));
  // Payment kind 7 has no name of its own, so its sum is expected under the bare number.
  sell(receipt("F4", "L2", "S2", "2026-08-20T06:00:00Z", {line(1, "D", 700)}, {paid(7, 700)}));
  sell(receipt("OLD", "L1", "S0", "2026-08-19T18:59:00Z", {line(1, "A", 99999)}));
  auto v = get("/api/floor").as_object();
  // 100000 + 25050 + 1 + 700 = 125751 hundredths, or 1257.51; adding OLD would make five sales.
  EXPECT_EQ(json::write(v.at("today")),
            R"({"sales":4,"salesTotal":"1257.51","refunds":0,"refundsTotal":"0.00",)"
            R"("byKind":{"7":"7.00","картой":"250.50","наличными":"1000.00","по QR":"0.01"}})");
  ASSERT_TRUE(v.at("sales").is_array());
  auto newest = v.at("sales").as_array().front().as_object();
  EXPECT_EQ(newest.at("fiscalId"), "F4");
  EXPECT_EQ(newest.at("at"), "11:00");
  EXPECT_EQ(newest.at("total"), "7.00");
  ASSERT_TRUE(v.contains("topArticles"));
  // A took 1000.00 today, more than B, C or D, so it leads the best sellers.
  EXPECT_EQ(v.at("topArticles").as_array().front().at("name"), "Товар A");
}

// The day's takings by the shop's hour and the refunds done today of older
// receipts, which the day's totals leave on their receipt's day.
TEST_F(FloorTest, HoursAndRefundsOfEarlierReceiptsBesideTheDaysTotals) {
  sell(receipt("F1", "L1", "S1", "2026-08-20T03:00:00Z", {line(1, "A", 100000)}));  // 08:00
  sell(receipt("F2", "L1", "S1", "2026-08-20T03:59:00Z", {line(1, "B", 25050)}));   // 08:59
  sell(receipt("F3", "L1", "S1", "2026-08-20T09:30:00Z", {line(1, "C", 1)}));       // 14:30
  sell(receipt("OLD", "L1", "S0", "2026-08-19T18:59:00Z", {line(1, "A", 99999)}));  // yesterday 23:59
  // The refund is begun and finished today, but its receipt belongs to yesterday; that mismatch is
  // what earlierRefunds counts.
  auto r = store::testutil::refund("R1", "OLD", {1}, 99999, "2026-08-20T09:00:00Z");
  ASSERT_TRUE(store::BeginRefund(*svc.db, r));
  ASSERT_TRUE(store::FinishRefund(*svc.db, store::testutil::ended(r, sales::kDone, "2026-08-20T09:05:00Z")));

  auto v = get("/api/floor").as_object();
  std::vector<std::string> hours;
  for (const auto& h : v.at("hours").as_array()) hours.emplace_back(h.as_string());
  // All 24 hours are expected, with zeros where nothing sold. F1 and F2 share hour 8: 1000.00 +
  // 250.50 = 1250.50.
  std::vector<std::string> want(24, "0.00");
  want[8] = "1250.50";
  want[14] = "0.01";
  EXPECT_EQ(hours, want);
  EXPECT_EQ(json::write(v.at("earlierRefunds")), R"({"count":1,"total":"999.99"})");
  EXPECT_EQ(v.at("today").at("refunds"), 0) << "the totals keep the refund on its receipt's day";
  EXPECT_EQ(v.at("at"), "2026-08-20T10:00:00Z");
}

TEST_F(FloorTest, JournalSearchesTwoWeeksAndMarksRefundedLines) {
  sell(receipt("F1", "lane-01", "S1", "2026-08-20T03:00:00Z",
               {line(1, "MILK", 45000, 1000, "МОЛОКО Домик", "04870001234560"), line(2, "BREAD", 18000)}));
  sell(receipt("F2", "lane-02", "S1", "2026-08-07T19:00:00Z", {line(1, "X", 100)}));  // 8 Aug, 00:00 local
  // The default window is 14 days including today, so it opens on 7 August at 00:00 local, 6
  // August 19:00 UTC. This receipt misses it by one second.
  sell(receipt("F3", "lane-02", "S1", "2026-08-06T18:59:59Z", {line(1, "X", 100)}));  // 6 Aug: too old
  auto r = store::testutil::refund("R1", "F1", {2});
  ASSERT_TRUE(store::ClaimRefund(*svc.db, r));

  auto all = get("/api/admin/receipts").as_object();
  EXPECT_EQ(all.at("from"), "2026-08-07");
  EXPECT_EQ(all.at("days"), 14);
  auto receipts = all.at("receipts").as_array();
  ASSERT_EQ(receipts.size(), 2u);
  auto f1 = receipts[0].as_object();
  EXPECT_EQ(f1.at("issuedAt"), "20.08.2026 08:00:00");
  // BREAD was sold without a barcode, so its gtin key is left out rather than written empty. A
  // quantity of 1000 is one whole unit.
  EXPECT_EQ(json::write(f1.at("lines")),
            R"([{"index":1,"sku":"MILK","gtin":"04870001234560","name":"МОЛОКО Домик","qty":"1","total":"450.00","refundable":true},)"
            R"({"index":2,"sku":"BREAD","name":"Товар BREAD","qty":"1","total":"180.00","refundable":false}])");

  // The query is trimmed and lowercased before matching, Cyrillic included, and part of a lane id
  // is enough: "lane-0" finds both lanes.
  const std::pair<std::string, std::vector<std::string>> searches[] = {
      {"%D0%BC%D0%BE%D0%BB%D0%BE%D0%BA%D0%BE", {"F1"}},  // "молоко"
      {"lane-02", {"F2"}},
      {"%20%20LANE-0%20", {"F1", "F2"}},
      {"nothing", {}},
  };
  for (const auto& [q, want] : searches) {
    std::vector<std::string> got;
    // Kept in a named variable because the loop below refers into it; looping over the call's
    // result directly would leave the array dangling.
    const auto found = get("/api/admin/receipts?q=" + q);
    for (const auto& s : found.at("receipts").as_array())
      got.emplace_back(s.at("fiscalId").as_string());
    EXPECT_EQ(got, want) << q;
  }
}

// The days asked for in the shop's zone, a page at a time, newest first.
TEST_F(FloorTest, JournalTakesTheDaysAskedForAPageAtATime) {
  sell(receipt("D20b", "L1", "S1", "2026-08-20T03:00:00Z", {line(1, "MILK", 100)}));
  sell(receipt("D20a", "L1", "S1", "2026-08-19T19:00:00Z", {line(1, "X", 100)}));   // 20 Aug, 00:00 local
  sell(receipt("D19", "L1", "S1", "2026-08-19T18:59:59Z", {line(1, "MILK", 100)}));  // 19 Aug, 23:59:59
  sell(receipt("D18", "L1", "S1", "2026-08-17T19:00:00Z", {line(1, "MILK", 100)}));  // 18 Aug
  sell(receipt("D01", "L1", "S1", "2026-07-31T19:00:00Z", {line(1, "X", 100)}));     // 1 Aug
  // Lists the receipt ids in reply order, then a marker for the "more" flag. Only requests with a
  // limit carry that flag, so the first two expectations have no marker.
  const auto ids = [&](const std::string& target) {
    std::vector<std::string> got;
    const auto v = get(target);
    for (const auto& s : v.at("receipts").as_array()) got.emplace_back(s.at("fiscalId").as_string());
    if (v.as_object().contains("more")) got.push_back(v.at("more").as_bool() ? "+more" : "+end");
    return got;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-19&to=2026-08-19"), V({"D19"}));
  // Days given in reverse are swapped, not refused.
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-20&to=2026-08-18"), V({"D20b", "D20a", "D19", "D18"}));
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-01&to=2026-08-20&limit=2"), V({"D20b", "D20a", "+more"}));
  // The store reads offset + limit + 1 = 5 receipts; the fifth, D01, is not shown but proves that
  // more follow.
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-01&to=2026-08-20&limit=2&offset=2"), V({"D19", "D18", "+more"}));
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-01&to=2026-08-20&limit=2&offset=4"), V({"D01", "+end"}));
  // With a search, the offset counts matches: of D20b, D19 and D18 the first is skipped, and D20a,
  // which does not match, takes no place.
  EXPECT_EQ(ids("/api/admin/receipts?from=2026-08-01&to=2026-08-20&limit=2&offset=1&q=milk"), V({"D19", "D18", "+end"}));
  EXPECT_EQ(get("/api/admin/receipts?from=2026-08-18&to=2026-08-20").at("days"), 3);
  // Covers a wrong date format, a day that does not exist, limits just outside 1 to 500, a
  // negative offset, and a number with trailing text.
  for (const auto* bad : {"?to=20.08.2026", "?from=2026-02-30", "?limit=0", "?limit=501", "?offset=-1", "?limit=2x"})
    EXPECT_EQ(svc.call("GET", std::string("/api/admin/receipts") + bad, {}, staff).status, 422) << bad;
}

// A receipt as its refund needs it: its payments by name, and the lines that
// refund commands still waiting for the lane will take.
TEST_F(FloorTest, OneReceiptSaysHowItWasPaidAndWhatIsQueuedForRefund) {
  sell(receipt("F1", "lane-01", "S1", "2026-08-20T03:00:00Z", {line(1, "A", 60000), line(2, "B", 40000), line(3, "C", 500)},
               {paid(2, 100000), paid(1, 500)}));
  auto held = store::testutil::refund("R1", "F1", {3});
  ASSERT_TRUE(store::ClaimRefund(*svc.db, held));
  // The kind joins the refund prefix and the receipt's id, which is how the route finds the
  // commands waiting for this receipt.
  hub::Command asked{.id = "C1", .lane_id = "lane-01", .kind = "refund:F1", .staff_id = "m", .lines = {2}};
  ASSERT_TRUE(store::AskLane(*svc.db, asked));
  EXPECT_EQ(json::write(get("/api/admin/receipt?id=F1")),
            R"({"fiscalId":"F1","laneId":"lane-01","payments":[{"kind":"картой","amount":"1000.00"},)"
            R"({"kind":"наличными","amount":"5.00"}],"queued":[2]})");
  // A command for whatever is left takes every line no refund holds.
  sell(receipt("F2", "lane-02", "S1", "2026-08-20T03:00:00Z", {line(1, "A", 100), line(2, "B", 100), line(3, "C", 100)}));
  auto held2 = store::testutil::refund("R2", "F2", {1});
  ASSERT_TRUE(store::ClaimRefund(*svc.db, held2));
  hub::Command rest{.id = "C2", .lane_id = "lane-02", .kind = "refund:F2", .staff_id = "m"};
  ASSERT_TRUE(store::AskLane(*svc.db, rest));
  EXPECT_EQ(json::write(get("/api/admin/receipt?id=F2").at("queued")), "[2,3]");
  EXPECT_EQ(svc.call("GET", "/api/admin/receipt?id=NONE", {}, staff).status, 404);
}

TEST_F(FloorTest, ExportCoversTheDaysAskedForInEitherOrder) {
  sell(receipt("F1", "L1", "S1", "2026-08-17T19:00:00Z", {line(1, "A", 12550, 1000, "Имя; \"в кавычках\"")}));  // 18th
  // 23:59 local on the 20th, still inside the range; F3, a minute later, falls on the 21st and
  // must not appear.
  sell(receipt("F2", "L1", "S1", "2026-08-20T18:59:00Z", {line(1, "A", 12550, 1000, "Имя; \"в кавычках\"")}));  // 20th
  sell(receipt("F3", "L1", "S1", "2026-08-20T19:00:00Z", {line(1, "B", 100)}));  // 21st
  auto r = svc.call("GET", "/api/admin/export/sales?from=2026-08-20&to=2026-08-18", {}, staff);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"sales-2026-08-18_2026-08-20.csv\"");
  // Both sales of A merge into one row: 2 × 125,50 = 251,00. The name holds a semicolon and
  // quotes, so it is quoted with its inner quotes doubled.
  EXPECT_EQ(r.body,
            "\xEF\xBB\xBF"
            "Код 1С;Штрихкод;Наименование;Цена;Количество;Сумма\n"
            "A;;\"Имя; \"\"в кавычках\"\"\";125,50;2;251,00\n");
  EXPECT_TRUE(svc.logs.contains("msg=\"a sales export was downloaded\" from=2026-08-18 to=2026-08-20 articles=1"));

  // Without dates the export covers today alone, and the file name carries one date instead of
  // two.
  r = svc.call("GET", "/api/admin/export/sales", {}, staff);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"sales-2026-08-20.csv\"");

  const std::pair<std::string, std::string> bad[] = {
      {"from=20.08.2026", "from: нужна дата вида 2026-08-20"},
      {"from=2026-08-20&to=2026-02-30", "to: нужна дата вида 2026-08-20"},
  };
  // The second query has a valid "from", so the message must name "to" as the bad key.
  for (const auto& [q, detail] : bad) {
    r = svc.call("GET", "/api/admin/export/sales?" + q, {}, staff);
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_EQ(r.body, R"({"error":"bad_date","detail":")" + detail + "\"}\n") << q;
  }
}

TEST_F(FloorTest, ExportComesAsAWorkbookToo) {
  sell(receipt("F1", "L1", "S1", "2026-08-17T19:00:00Z", {line(1, "A", 12550, 1000, "=1+2 Акция")}));
  // With no "to", the range ends on the "from" day.
  auto r = svc.call("GET", "/api/admin/export/sales?from=2026-08-18&format=xlsx", {}, staff);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"sales-2026-08-18.xlsx\"");
  auto book = xlsx::ReadBytes(r.body);
  ASSERT_TRUE(book) << book.error().message;
  ASSERT_EQ(book->size(), 1u);
  // The name starting with "=" must come back as the same text, and prices read 125.5 here, not
  // 125,50 as in the CSV.
  EXPECT_EQ((*book)[0].Rows, (std::vector<xlsx::Row>{{"Код 1С", "Штрихкод", "Наименование", "Цена", "Количество", "Сумма"},
                                                     {"A", "", "=1+2 Акция", "125.5", "1", "125.5"}}));
  EXPECT_TRUE(svc.logs.contains("articles=1 format=xlsx"));

  // An unknown format is refused rather than falling back to CSV.
  r = svc.call("GET", "/api/admin/export/sales?format=pdf", {}, staff);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"bad_format","detail":"format: выгрузка бывает csv или xlsx"})" "\n");
}

}  // namespace
}  // namespace rilo::hubserver
