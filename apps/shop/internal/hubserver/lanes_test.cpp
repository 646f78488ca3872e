/*
 * Drives the lane routes through a running service and checks the replies, the database rows and
 * the baskets in memory. Each test gets its own Service, whose clock the tests move by hand, so
 * times can be compared exactly. Usually beat() posts a variation of busy_lane() and lanes() reads
 * the list back, while rows() asks the database directly. Tests that end the server shut HTTP down
 * first and keep the database, which is where the stored rows are then looked for.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/lanes.h"
#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/approvals.h"
#include "core/store/lanes.h"
#include "core/store/products.h"

namespace rilo::hubserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;

json::object basket_line(std::string name, std::string total) {
  return json::object{{"name", name}, {"qty", "1"}, {"total", total}};
}

// The default lane is the one busy_lane() reports for, since a heartbeat carrying another lane's
// request is refused.
json::object approval(std::string id, std::string lane = "lane-01") {
  return json::object{{"id", id}, {"laneId", lane}, {"kind", "age"}, {"canApprove", true},
                      {"canDeny", true}, {"since", "2026-03-02T08:59:00Z"}};
}

// A heartbeat of lane-01 selling two articles.
json::object busy_lane() {
  // The figures agree with each other: two lines of 200.00 and 400.00, a total of 600.00 and 2
  // items. Tests change or erase single fields of this object.
  return json::object{{"laneId", "lane-01"},
                      {"storeName", "Ромашка"},
                      {"version", "3.1.0"},
                      {"online", true},
                      {"shiftOpen", true},
                      {"phase", "scanning"},
                      {"total", "600.00"},
                      {"items", 2},
                      {"catalog", "v1"},
                      {"lines", json::array{basket_line("Хлеб", "200.00"), basket_line("Сыр", "400.00")}},
                      {"at", "2026-03-02T09:00:00Z"}};
}

class LanesTest : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }

  httpd::testing::Reply beat(const json::object& hb) {
    return svc.lane("POST", "/api/v1/lanes", json::write(hb), {{"X-Lane", "lane-01"}});
  }

  json::array lanes() {
    auto r = svc.lane("GET", "/api/v1/lanes");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    // A failed read is answered with null; it becomes an empty array here, so a size check in the
    // test reports it.
    return v.at("lanes").is_array() ? v.at("lanes").as_array() : json::array{};
  }

  std::int64_t rows(std::string_view sql) {
    auto n = svc.db->query_int(sql);
    // -1 stands for a failed query or a missing value, which no expected count equals.
    return n && *n ? **n : -1;
  }

  Service svc;
};

TEST_F(LanesTest, AHeartbeatIsStoredAndListedWithItsBasket) {
  auto r = beat(busy_lane());
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, its final line feed included. "now" is the server's time, and
  // receiptEmail is what mailReady() says, false in this setup.
  EXPECT_EQ(r.body, "{\"now\":\"2026-03-02T09:00:00Z\",\"ok\":true,\"receiptEmail\":false}\n");

  // Two seconds on, lastSeen must still be the time of the heartbeat and not that of the listing.
  svc.clock.advance(2s);
  auto list = lanes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0]),
            R"({"laneId":"lane-01","storeName":"Ромашка","version":"3.1.0","online":true,"shiftOpen":true,)"
            R"("phase":"scanning","total":"600.00","items":2,"catalog":"v1",)"
            R"("lines":[{"name":"Хлеб","qty":"1","total":"200.00"},{"name":"Сыр","qty":"1","total":"400.00"}],)"
            R"("at":"2026-03-02T09:00:00Z","lastSeen":"2026-03-02T09:00:00Z","stale":false})");
}

TEST_F(LanesTest, TheLastSeenTimeIsTheServersNotTheLanes) {
  auto hb = busy_lane();
  // The lane's clock is an hour behind, while the server's stands at 09:00:00.25 when the
  // heartbeat arrives. Both times in the list must come from the server.
  hb["at"] = "2026-03-02T08:00:00Z";
  svc.clock.advance(250ms);
  ASSERT_EQ(beat(hb).status, 200);
  auto list = lanes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("lastSeen"), "2026-03-02T09:00:00.25Z");
  EXPECT_EQ(list[0].at("at"), "2026-03-02T09:00:00.25Z");
}

TEST_F(LanesTest, ALaneIsStaleAfterMoreThanThirtyFiveSeconds) {
  ASSERT_EQ(beat(busy_lane()).status, 200);
  // Exactly 35 s still counts as fresh; one more millisecond makes the lane stale.
  svc.clock.advance(35s);
  EXPECT_EQ(lanes()[0].at("stale"), false);
  svc.clock.advance(1ms);
  EXPECT_EQ(lanes()[0].at("stale"), true);
  // The next heartbeat makes it fresh again.
  ASSERT_EQ(beat(busy_lane()).status, 200);
  EXPECT_EQ(lanes()[0].at("stale"), false);
}

TEST_F(LanesTest, AHeartbeatWithoutLinesForgetsTheBasket) {
  ASSERT_EQ(beat(busy_lane()).status, 200);
  auto hb = busy_lane();
  // A heartbeat replaces the earlier one as a whole, so fields it lacks must disappear and not
  // keep their old values.
  hb.erase("lines");
  hb.erase("items");
  hb.erase("total");
  ASSERT_EQ(beat(hb).status, 200);
  auto lane = lanes().at(0).as_object();
  EXPECT_FALSE(lane.contains("lines"));
  EXPECT_FALSE(lane.contains("items"));
  // Looks at the remembered basket itself, beyond what the list chooses to show.
  EXPECT_TRUE(svc.server->context().baskets.basketOf("lane-01").empty());
}

TEST_F(LanesTest, AfterARestartEveryLaneIsListedWithoutItsBasket) {
  ASSERT_EQ(beat(busy_lane()).status, 200);
  auto other = busy_lane();
  other["laneId"] = "lane-02";
  ASSERT_EQ(beat(other).status, 200);

  // HTTP ends before the server behind it is replaced. The database stays open, so the new server
  // finds the rows, while the baskets go with the old server's context.
  ASSERT_TRUE(svc.http->shutdown());
  svc.http.reset();
  svc.server = std::make_unique<Server>(*svc.db, svc.logger, "Тест", std::string(kLaneKey),
                                        std::string(kImportKey), &svc.clock, "2.8.3");
  svc.server->context().heartbeat_wait = std::chrono::minutes(1);
  svc.start();
  auto list = lanes();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& l : list) {
    EXPECT_FALSE(l.as_object().contains("lines")) << json::write(l);
    // The item count belongs to the stored row and survives, though the lines do not.
    EXPECT_EQ(l.at("items"), 2);
  }
}

// A 1C price list holds the database for seconds: lanes reporting meanwhile
// are answered without waiting for it, and their reports stored after it.
TEST_F(LanesTest, AHeartbeatDuringALongWriteIsAnsweredAndStoredAfterIt) {
  // Short enough for the reply to come while the transaction below still holds the database.
  svc.server->context().heartbeat_wait = 1ms;
  auto held = svc.db->transact([&](store::Tx&) -> Result<void> {
    // Posted from inside the transaction: the writer cannot store the row until this function
    // returns, so a reply at this point shows that the lane was not kept waiting.
    auto r = beat(busy_lane());
    EXPECT_EQ(r.status, 200) << r.body;
    // The basket goes to memory before the wait, so it is visible although the row is not stored
    // yet.
    EXPECT_EQ(svc.server->context().baskets.basketOf("lane-01").size(), 2u);
    return {};
  });
  ASSERT_TRUE(held);
  // What still waits is stored before the service goes.
  ASSERT_TRUE(svc.http->shutdown());
  svc.http.reset();
  // Destroying the server destroys the writer, which stores its queue and joins its thread. Only
  // after that is the row certain to be in the database.
  svc.server.reset();
  auto rows = store::Lanes(*svc.db);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().phase, "scanning");
}

TEST_F(LanesTest, NoLanesIsAnEmptyList) {
  auto r = svc.lane("GET", "/api/v1/lanes");
  ASSERT_EQ(r.status, 200);
  // An empty array and not null, which would mean a failed read.
  EXPECT_EQ(r.body, "{\"lanes\":[]}\n");
}

TEST_F(LanesTest, ApprovalRequestsAreMirroredAndAnswerTimesRecorded) {
  auto hb = busy_lane();
  hb["approvals"] = json::array{approval("r1"), approval("r2")};
  // r0 names no lane and has to be filed under lane-01. r9 names lane-07 and keeps it: unlike
  // approval requests, answer times may belong to another lane than the one reporting.
  hb["responses"] = json::array{
      json::object{{"requestId", "r0"}, {"kind", "age"}, {"staffId", "a1"}, {"action", "approve"},
                   {"waitedMs", 4200}, {"at", "2026-03-02T08:58:00Z"}},
      json::object{{"requestId", "r9"}, {"laneId", "lane-07"}, {"kind", "age"}, {"staffId", "a1"},
                   {"action", "deny"}, {"waitedMs", 100}, {"at", "2026-03-02T08:58:00Z"}}};
  ASSERT_EQ(beat(hb).status, 200);
  auto open = store::OpenApprovals(*svc.db);
  ASSERT_TRUE(open && open->size() == 2);
  // An answer without a lane belongs to the lane that reported it.
  EXPECT_EQ(rows("SELECT count(*) FROM responses WHERE request_id = 'r0' AND lane_id = 'lane-01'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM responses WHERE request_id = 'r9' AND lane_id = 'lane-07'"), 1);

  // The same answers again, and only r2 still open at the lane.
  hb["approvals"] = json::array{approval("r2")};
  // The open requests are replaced by the reported ones, so r1, no longer sent, is gone from the
  // open list.
  ASSERT_EQ(beat(hb).status, 200);
  open = store::OpenApprovals(*svc.db);
  ASSERT_TRUE(open && open->size() == 1);
  EXPECT_EQ(open->front().id, "r2");
  // hb still carries both answers, so the count staying at 2 shows that a repeated answer is not
  // stored twice.
  EXPECT_EQ(rows("SELECT count(*) FROM responses"), 2);
}

// Whatever is wrong with a heartbeat, nothing of it is kept: the lane's row,
// its basket, its mirrored requests and the answer times stay as they were.
TEST_F(LanesTest, ARefusedHeartbeatChangesNothing) {
  auto first = busy_lane();
  first["approvals"] = json::array{approval("r1")};
  ASSERT_EQ(beat(first).status, 200);

  // Apart from the one thing a case breaks, the heartbeat is valid and differs from the first in
  // phase, basket, requests and answer times, so a part kept by mistake would show. The change is
  // applied last and can overwrite or extend these fields.
  auto with = [](auto change) {
    auto hb = busy_lane();
    hb["lines"] = json::array{basket_line("Водка", "5000.00")};
    hb["phase"] = "paying";
    hb["approvals"] = json::array{approval("r2")};  // r1 missing: would close it
    hb["responses"] = json::array{json::object{{"requestId", "r1"}, {"kind", "age"}, {"waitedMs", 5}}};
    change(hb);
    return json::write(hb);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error, detail;
  } cases[] = {
      {"not JSON", "{\"laneId\":", 400, "bad_request", ""},
      {"a number as text", with([](json::object& hb) { hb["items"] = "два"; }), 400, "bad_request", ""},
      {"no lane", with([](json::object& hb) { hb["laneId"] = ""; }), 400, "no_lane", "касса без идентификатора"},
      {"another lane's request",
       with([](json::object& hb) { hb["approvals"].as_array().push_back(approval("r3", "lane-02")); }), 422,
       "bad_heartbeat", "запрос подтверждения без номера или от другой кассы"},
      {"a request without an id",
       with([](json::object& hb) { hb["approvals"].as_array().push_back(approval("")); }), 422,
       "bad_heartbeat", "запрос подтверждения без номера или от другой кассы"},
      {"an answer without a kind",
       with([](json::object& hb) { hb["responses"].as_array().push_back(json::object{{"waitedMs", 1}}); }), 422,
       "bad_heartbeat", "время ответа без вида запроса"},
  };
  for (const auto& c : cases) {
    // Sent without beat(), as the body is already text and one case is not valid JSON.
    auto r = svc.lane("POST", "/api/v1/lanes", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.name;
    // An empty detail means the text is not compared, as for the two bodies that cannot be read as
    // a heartbeat.
    if (!c.detail.empty()) {
      EXPECT_EQ(v.at("detail").as_string(), c.detail) << c.name;
    }

    // The first heartbeat's state must still stand after each case. The cases share one service,
    // so a change let through by one would also fail those after it.
    auto lane = lanes().at(0);
    EXPECT_EQ(lane.at("phase"), "scanning") << c.name;
    EXPECT_EQ(lane.at("lines").as_array().size(), 2u) << c.name;
    auto open = store::OpenApprovals(*svc.db);
    ASSERT_TRUE(open && open->size() == 1) << c.name;
    EXPECT_EQ(open->front().id, "r1") << c.name;
    EXPECT_EQ(rows("SELECT count(*) FROM responses"), 0) << c.name;
  }
  // Still one lane: the case with an empty lane id added no row.
  EXPECT_EQ(rows("SELECT count(*) FROM lanes"), 1);
  // The log keeps the reason.
  EXPECT_TRUE(svc.logs.contains("store: invalid approval request for lane"));
}

TEST_F(LanesTest, LaneRoutesNeedTheLaneKey) {
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/v1/lanes"}, {"GET", "/api/v1/lanes"}, {"GET", "/api/v1/health"}};
  for (const auto& [method, path] : routes) {
    // The body is a valid heartbeat, so the wrong key is the only reason left for the 401.
    auto r = svc.call(method, path, json::write(busy_lane()), {{"Authorization", "wrong"}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(parse(r.body).at("detail"), "нужен ключ кассы");
  }
  // The refused POST must not have stored its lane.
  EXPECT_EQ(rows("SELECT count(*) FROM lanes"), 0);
}

TEST_F(LanesTest, HealthCountsLanesAndArticles) {
  auto r = svc.lane("GET", "/api/v1/health");
  ASSERT_EQ(r.status, 200) << r.body;
  // Without a shop document the name comes from server.json.
  EXPECT_EQ(r.body,
            R"({"ok":true,"store":"Тест","version":"2.8.3","lanes":0,"articles":0,)"
            R"("now":"2026-03-02T09:00:00Z","startedAt":"2026-03-02T09:00:00Z"})"
            "\n");

  // From here on the shop's name comes from the seeded document, so "Ромашка" replaces "Тест".
  seed(svc);
  products::Product p;
  p.SKU = "A";
  p.Names = {{"ru", "Товар"}};
  p.Price = "100";
  p.VAT = "16";
  p.Unit = "piece";
  ASSERT_TRUE(store::ReplaceAll(*svc.db, {p}, std::nullopt));
  ASSERT_EQ(beat(busy_lane()).status, 200);
  // Tells the two times apart, which were equal in the first reply: "now" moves on to 09:01 and
  // startedAt stays.
  svc.clock.advance(1min);
  auto v = parse(svc.lane("GET", "/api/v1/health").body);
  EXPECT_EQ(v.at("store"), "Ромашка");
  EXPECT_EQ(v.at("lanes"), 1);
  EXPECT_EQ(v.at("articles"), 1);
  EXPECT_EQ(v.at("now"), "2026-03-02T09:01:00Z");
  EXPECT_EQ(v.at("startedAt"), "2026-03-02T09:00:00Z");
}

TEST_F(LanesTest, LaneStatesAreWhatTheFloorViewReads) {
  ASSERT_EQ(beat(busy_lane()).status, 200);
  // Past the 35 s limit: the lane must be marked stale, yet still be listed with its basket.
  svc.clock.advance(40s);
  auto states = laneStates(svc.server->context());
  ASSERT_TRUE(states && states->size() == 1);
  EXPECT_EQ(states->front().lane_id, "lane-01");
  EXPECT_EQ(states->front().lines.size(), 2u);
  EXPECT_TRUE(states->front().stale);
  // busy_lane() sends no approval requests, so none may appear.
  EXPECT_TRUE(states->front().approvals.empty());
}

}  // namespace
}  // namespace rilo::hubserver
