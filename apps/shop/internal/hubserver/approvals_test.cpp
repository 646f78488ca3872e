/*
 * Drives the approval, command and refund routes from outside, as a console with a session cookie
 * and as a lane with its header, and checks replies, stored rows and log lines. Most tests follow
 * one path: set up a sale or a heartbeat, ask or decide as staff, poll as the lane, then answer.
 * Time comes from a test clock that stands at nine o'clock until a test moves it, so whole JSON
 * records can be compared as text. Random ids are read from replies first and then put into the
 * expected text.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/approvals.h"
#include "core/store/sales.h"

namespace rilo::hubserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using httpd::testing::Reply;

// The code is meant for programs and the detail for people, so the two are compared separately.
std::string error_of(const Reply& r) { return std::string(parse(r.body).at("error").as_string()); }
std::string detail_of(const Reply& r) { return std::string(parse(r.body).at("detail").as_string()); }

// A refusal with its status, code and, when one is given, its detail.
void expect_refusal(const Reply& r, int status, std::string_view error, std::string_view detail,
                    std::string_view what) {
  // These checks do not stop the test, so a table of cases runs to its end, and the label tells
  // which case failed.
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(error_of(r), error) << what;
  // An empty detail means the text is not compared. It is used where the wording is not the point,
  // as with a body that cannot be read.
  if (!detail.empty()) {
    EXPECT_EQ(detail_of(r), detail) << what;
  }
}

// Each test gets a new fixture and with it a new service, so rows, log lines and clock changes do
// not carry over. Row counts in the tests are therefore absolute.
class ApprovalsTest : public ::testing::Test {
 protected:
  // Both sessions are opened once here, so a test picks who is calling by passing a cookie.
  void SetUp() override {
    seed(svc);
    svc.start();
    manager_cookie = session_for(svc, manager());
    attendant_cookie = session_for(svc, attendant());
  }

  // A heartbeat of the lane listing these open requests.
  void listed(std::string lane, json::array approvals) {
    // The list stands for the whole state of the lane: a request left out of a later heartbeat is
    // closed on the server. A heartbeat with an empty list is still useful, since it makes the
    // lane known.
    auto r = svc.lane("POST", "/api/v1/lanes",
                      json::write(json::object{{"laneId", lane}, {"approvals", approvals}}));
    // A failure here leaves this helper but not the test that called it, which goes on with its
    // next step.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Session and PIN are separate arguments so a test can pair one member's cookie with another's
  // PIN.
  Reply decide(json::object body, const httpd::testing::Headers& who, std::string_view pin) {
    body["pin"] = std::string(pin);
    return svc.call("POST", "/api/admin/approval", json::write(body), who);
  }

  // The session is always the manager's and just the PIN can vary. A test of an attendant has to
  // make the call itself.
  Reply ask(json::object body, std::string_view pin = kManagerPIN) {
    body["pin"] = std::string(pin);
    return svc.call("POST", "/api/admin/lane/command", json::write(body), manager_cookie);
  }

  // The lane name is sent as given, with its blanks or empty, because several tests are about how
  // the server treats those.
  Reply from_lane(const std::string& method, const std::string& target, std::string lane,
                  const std::string& body = {}) {
    return svc.lane(method, target, body, {{"X-Lane", lane}});
  }

  // Uses a check that does not stop the test, since the stopping kind cannot be used in a function
  // that returns a value.
  json::value polled(const std::string& target, std::string lane) {
    auto r = from_lane("GET", target, std::move(lane));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }

  json::array history(std::string lane) {
    // The name goes into the address unescaped, so pass plain names here; a blank must be written
    // as %20.
    auto r = svc.call("GET", "/api/admin/lane/commands?lane=" + lane, {}, manager_cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).at("commands").as_array();
  }

  // Gives -1 when the query fails or yields no value. No count is negative, so a broken query
  // cannot pass for an expected zero.
  std::int64_t rows(std::string_view sql) {
    auto n = svc.db->query_int(sql);
    return n && *n ? **n : -1;
  }

  // Lines are numbered from 1, so three lines get the indexes 1, 2 and 3. With zero lines the
  // receipt exists but has nothing to refund.
  void sold(std::string fiscal_id, std::string lane, int lines) {
    sales::Sale s{.fiscal_id = std::move(fiscal_id), .lane_id = std::move(lane), .issued_at = svc.clock.now()};
    for (int i = 1; i <= lines; ++i) s.lines.push_back(sales::Line{.index = i, .sku = "S", .name = "Товар"});
    ASSERT_TRUE(store::RecordSale(*svc.db, s));
  }

  Service svc;
  httpd::testing::Headers manager_cookie, attendant_cookie;
};

json::object request(std::string id, bool can_approve, bool can_deny, std::string lane = "lane-01") {
  return json::object{{"id", id}, {"laneId", lane}, {"kind", "age"}, {"lineId", 3}, {"item", "Пиво"},
                      {"minAge", 21}, {"canApprove", can_approve}, {"canDeny", can_deny},
                      {"since", "2026-03-02T08:59:00Z"}};
}

// --- Approvals -------------------------------------------------------------------

TEST_F(ApprovalsTest, AnAttendantDecidesTheLaneCollectsAndAcknowledges) {
  // The request can be denied but not approved, so the first attempt fails on the flag although
  // the session, PIN and request are all good.
  listed("lane-01", {request("r1", false, true)});
  auto r = decide({{"requestId", "r1"}, {"action", "approve"}}, attendant_cookie, kAttendantPIN);
  expect_refusal(r, 422, "invalid_action", "это действие для запроса недоступно", "");
  EXPECT_EQ(rows("SELECT count(*) FROM approval_decisions"), 0);

  // Moves the clock so that the decision carries a time of its own: nine o'clock plus 1500 ms is
  // written as 09:00:01.5. A handler using the real time would not match.
  svc.clock.advance(1500ms);
  r = decide({{"requestId", "r1"}, {"action", "deny"}, {"reason", "нет документа"}}, attendant_cookie, kAttendantPIN);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(svc.logs.contains(
      "msg=\"central approval recorded\" lane=lane-01 request=r1 action=deny by=a1"));

  // Offered on every poll until acknowledged; another lane sees nothing.
  for (int i = 0; i < 2; ++i) {
    auto list = polled("/api/v1/decisions", "lane-01").at("decisions").as_array();
    ASSERT_EQ(list.size(), 1u);
    auto d = list[0].as_object();
    // The id is random, so its length is checked here and it is left out of the comparison that
    // follows.
    EXPECT_EQ(d.at("id").as_string().size(), 32u);
    EXPECT_EQ(json::write(json::object{{"requestId", d.at("requestId")}, {"laneId", d.at("laneId")},
                                       {"kind", d.at("kind")}, {"lineId", d.at("lineId")},
                                       {"action", d.at("action")}, {"staffId", d.at("staffId")},
                                       {"staffName", d.at("staffName")}, {"role", d.at("role")},
                                       {"reason", d.at("reason")}, {"at", d.at("at")}}),
              R"({"requestId":"r1","laneId":"lane-01","kind":"age","lineId":3,"action":"deny","staffId":"a1",)"
              R"("staffName":"Ерлан","role":"attendant","reason":"нет документа","at":"2026-03-02T09:00:01.5Z"})");
  }
  // With nothing to offer, the list is written as null, not as []. The console's history differs
  // in this and gives an empty list.
  EXPECT_EQ(polled("/api/v1/decisions", " lane-02 ").at("decisions"), nullptr);

  const std::string id(polled("/api/v1/decisions", "lane-01").at("decisions").at(0).at("id").as_string());
  const std::string ack = "/api/v1/decisions/" + id + "/ack";
  // The id is right and the lane is wrong, so this shows that knowing an id is not enough. The
  // decision must survive the attempt for the next step to succeed.
  r = from_lane("POST", ack, "lane-02");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail_of(r), "решение не найдено");
  // The blanks around the name are removed by the server, so this is the same lane that was asked.
  ASSERT_EQ(from_lane("POST", ack, " lane-01 ").status, 200);
  EXPECT_EQ(polled("/api/v1/decisions", "lane-01").at("decisions"), nullptr);
  // Repeating a finished acknowledgement is an error for the lane, not a second success.
  r = from_lane("POST", ack, "lane-01");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "not_found");
}

TEST_F(ApprovalsTest, ARequestThatIsGoneOrDecidedCannotBeDecided) {
  listed("lane-01", {request("r1", true, true), request("r2", true, true)});
  listed("lane-01", {request("r2", true, true)});  // r1 is gone from the lane
  auto r = decide({{"requestId", "r1"}, {"action", "approve"}}, manager_cookie, kManagerPIN);
  expect_refusal(r, 409, "gone", "запрос уже исчез с кассы", "");

  // The first decision closes the request, so the denial after it finds nothing open, and the
  // single stored row is the approval.
  ASSERT_EQ(decide({{"requestId", "r2"}, {"action", "approve"}}, manager_cookie, kManagerPIN).status, 200);
  r = decide({{"requestId", "r2"}, {"action", "deny"}}, manager_cookie, kManagerPIN);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "gone");
  EXPECT_EQ(rows("SELECT count(*) FROM approval_decisions"), 1);
}

TEST_F(ApprovalsTest, DecidingNeedsASignedInMemberWithTheirOwnPINAndABody) {
  listed("lane-01", {request("r1", true, true)});
  // The replies are collected while the table is built, in the order written, so all the calls
  // have been made before the first check runs.
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string error, detail;
  } cases[] = {
      {"no session", svc.call("POST", "/api/admin/approval", R"({"requestId":"r1","action":"approve"})"), 401,
       "not_signed_in", "войдите с PIN"},
      {"another member's PIN", decide({{"requestId", "r1"}, {"action", "approve"}}, attendant_cookie, kManagerPIN),
       401, "unauthorised", "неверный код сотрудника или PIN"},
      {"not JSON", svc.call("POST", "/api/admin/approval", "{", manager_cookie), 400, "bad_request", ""},
      {"an unknown action", decide({{"requestId", "r1"}, {"action", "maybe"}}, manager_cookie, kManagerPIN), 422,
       "invalid_action", "это действие для запроса недоступно"},
  };
  for (const auto& c : cases) expect_refusal(c.reply, c.status, c.error, c.detail, c.name);
  // Counting both tables shows that the refusals left no trace: nothing was decided, and the
  // request can still be decided.
  EXPECT_EQ(rows("SELECT count(*) FROM approval_decisions"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM approval_requests WHERE state = 'open'"), 1);
}

// --- Commands ----------------------------------------------------------------------

TEST_F(ApprovalsTest, ACommandIsCollectedUntilAnsweredAndThenShowsAsDone) {
  // The blanks around the reason are there on purpose; the lane should get it trimmed.
  auto r = ask({{"laneId", "lane-01"}, {"kind", "xreport"}, {"reason", "  сверка  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  const std::string id(v.at("id").as_string());
  EXPECT_EQ(r.body, "{\"id\":\"" + id + "\",\"ok\":true}\n");
  EXPECT_TRUE(svc.logs.contains(
      "msg=\"the back room asked a till to do something\" staff=m1 lane=lane-01 kind=xreport"));

  // The first poll marks the command taken, yet the second must still return it: a command leaves
  // the list when it is answered, not when it is collected.
  for (int i = 0; i < 2; ++i) {
    auto list = polled("/api/v1/commands", "lane-01").at("commands").as_array();
    ASSERT_EQ(list.size(), 1u);
    // Comparing the whole text also shows what is absent: a command that is not a refund carries
    // neither "lines" nor "refundId".
    EXPECT_EQ(json::write(list[0]),
              R"({"id":")" + id + R"(","laneId":"lane-01","kind":"xreport","staffId":"m1","staffName":"Алма",)"
              R"("createdAt":"2026-03-02T09:00:00Z","reason":"сверка"})");
  }
  EXPECT_EQ(polled("/api/v1/commands", "lane-02").at("commands"), nullptr);

  svc.clock.advance(1min);
  r = from_lane("PUT", "/api/v1/commands/" + id, "lane-01", R"({"ok":true,"detail":"X-отчёт №5"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(svc.logs.contains("msg=\"a till answered the back room\" lane=lane-01 command=" + id + " ok=true"));
  EXPECT_EQ(polled("/api/v1/commands", "lane-01").at("commands"), nullptr);

  // Once answered, the command is gone from the lane's list but kept in the history with its
  // outcome.
  auto done = history("lane-01");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("done"), true);
  EXPECT_EQ(done[0].at("ok"), true);
  EXPECT_EQ(done[0].at("detail"), "X-отчёт №5");

  // Answered once.
  r = from_lane("PUT", "/api/v1/commands/" + id, "lane-01", R"({"ok":false})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail_of(r), "поручение не найдено или уже закрыто");
}

TEST_F(ApprovalsTest, OnlyTheAskedLaneAnswersAndOnlyWithAReadableBody) {
  const std::string id(parse(ask({{"laneId", "lane-01"}, {"kind", "zclose"}}).body).at("id").as_string());
  const std::string path = "/api/v1/commands/" + id;
  // The first two cases have a good body and fail on the lane, an empty name being treated like a
  // wrong one. The last two come from the right lane and fail on the body.
  struct Case {
    const char* lane;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"lane-02", R"({"ok":true})", 404, "not_found"},
      {"", R"({"ok":true})", 404, "not_found"},
      {"lane-01", R"({"ok":"да"})", 400, "bad_request"},
      {"lane-01", "", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    expect_refusal(from_lane("PUT", path, c.lane, c.body), c.status, c.error, "",
                   std::string(c.lane) + " " + c.body);
  }
  // An empty done_at marks a command still waiting, so none of the four attempts closed it.
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands WHERE done_at = ''"), 1);
}

TEST_F(ApprovalsTest, OneWaitingCommandOfAKindPerLane) {
  // The limit holds for one lane and one kind together. The same kind goes through for lane-02,
  // which makes two rows and not three.
  ASSERT_EQ(ask({{"laneId", "lane-01"}, {"kind", "zclose"}}).status, 200);
  auto r = ask({{"laneId", "lane-01"}, {"kind", "zclose"}});
  expect_refusal(r, 409, "refused", "эта касса уже получила такое поручение и ещё не ответила", "");
  EXPECT_EQ(ask({{"laneId", "lane-02"}, {"kind", "zclose"}}).status, 200);
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 2);
}

TEST_F(ApprovalsTest, CommandsAManagerCannotAsk) {
  // The cases without a lane use a valid kind, because the kind is checked first and would
  // otherwise hide the refusal they are after.
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string error, detail;
  } cases[] = {
      {"an attendant",
       svc.call("POST", "/api/admin/lane/command",
                json::write(json::object{{"laneId", "lane-01"}, {"kind", "xreport"}, {"pin", kAttendantPIN}}),
                attendant_cookie),
       401, "unauthorised", "нужен PIN менеджера"},
      {"a wrong PIN", ask({{"laneId", "lane-01"}, {"kind", "xreport"}}, "0000"), 401, "unauthorised",
       "неверный код сотрудника или PIN"},
      {"not JSON", svc.call("POST", "/api/admin/lane/command", "[", manager_cookie), 400, "bad_request", ""},
      {"lines as text", ask({{"laneId", "lane-01"}, {"kind", "refund:F-1"}, {"lines", "1,2"}}), 400, "bad_request",
       ""},
      {"an unknown kind", ask({{"laneId", "lane-01"}, {"kind", "reboot"}}), 422, "unknown_command",
       "эта касса не умеет такого поручения"},
      {"a terminal check without a terminal", ask({{"laneId", "lane-01"}, {"kind", "checkterminal:"}}), 422,
       "unknown_command", "эта касса не умеет такого поручения"},
      {"a refund without a receipt", ask({{"laneId", "lane-01"}, {"kind", "refund:"}}), 422, "unknown_command",
       "эта касса не умеет такого поручения"},
      {"a kind in capitals", ask({{"laneId", "lane-01"}, {"kind", "XREPORT"}}), 422, "unknown_command",
       "эта касса не умеет такого поручения"},
      {"no lane", ask({{"kind", "xreport"}}), 422, "no_lane", "не указана касса"},
      {"a blank lane", ask({{"laneId", " \t "}, {"kind", "xreport"}}), 422, "no_lane", "не указана касса"},
  };
  for (const auto& c : cases) expect_refusal(c.reply, c.status, c.error, c.detail, c.name);
  // Checked before the accepted kinds are asked below. Those four differ from each other, so the
  // limit of one waiting command of a kind does not stop them.
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 0);
  // Every kind a lane knows is accepted.
  for (auto kind : {"xreport", "zclose", "openshift", "checkterminal:T1"})
    EXPECT_EQ(ask({{"laneId", "lane-01"}, {"kind", kind}}).status, 200) << kind;
}

TEST_F(ApprovalsTest, ARefundIsAskedOfTheLaneThatIssuedTheReceiptForLinesStillLeft) {
  // One receipt with lines to refund, one issued by another lane and one with no lines at all;
  // each feeds a different refusal below.
  sold("F-1", "lane-01", 3);
  sold("F-2", "lane-02", 1);
  sold("F-3", "lane-01", 0);
  struct Case {
    const char* kind;
    json::array lines;
    std::string detail;
  } cases[] = {
      {"refund:F-2", {}, "этот чек выдала касса lane-02 — возврат делает она"},
      {"refund:NOPE", {}, "чека NOPE нет в журнале магазина"},
      {"refund:   ", {}, "не указан чек"},
      {"refund:F-3", {}, "по этому чеку возвращать уже нечего"},
      {"refund:F-1", {9}, "выбранная позиция уже возвращена или отсутствует в чеке"},
      {"refund:F-1", {2, 2}, "выбранная позиция уже возвращена или отсутствует в чеке"},
  };
  for (const auto& c : cases) {
    expect_refusal(ask({{"laneId", "lane-01"}, {"kind", c.kind}, {"lines", c.lines}}), 422, "not_refundable",
                   c.detail, c.kind);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 0);

  ASSERT_EQ(ask({{"laneId", "lane-01"}, {"kind", "refund:F-1"}, {"lines", {1, 3}}}).status, 200);
  auto list = polled("/api/v1/commands", "lane-01").at("commands").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0].at("lines")), "[1,3]");
  // The same receipt again waits for the first.
  EXPECT_EQ(ask({{"laneId", "lane-01"}, {"kind", "refund:F-1"}, {"lines", {2}}}).status, 409);
}

// When the receipt's own lane cannot sell, the manager may send its refund
// to another lane the server knows; every other check still holds, and one
// receipt has one waiting refund across all lanes.
TEST_F(ApprovalsTest, AManagerMaySendARefundToAnotherKnownLane) {
  // The empty heartbeat is what makes lane-01 known to the server. Without it the refund sent
  // there would be refused, as it is for lane-09, which never reports.
  sold("F-2", "lane-02", 2);
  listed("lane-01", {});
  const json::object other{{"laneId", "lane-01"}, {"kind", "refund:F-2"}, {"otherLane", true}};
  struct Case {
    const char* name;
    json::object body;
    std::string detail;
  } cases[] = {
      {"not chosen on purpose", {{"laneId", "lane-01"}, {"kind", "refund:F-2"}},
       "этот чек выдала касса lane-02 — возврат делает она"},
      {"a lane never seen", {{"laneId", "lane-09"}, {"kind", "refund:F-2"}, {"otherLane", true}},
       "касса lane-09 ещё ни разу не выходила на связь с сервером"},
      {"a line the receipt lacks", {{"laneId", "lane-01"}, {"kind", "refund:F-2"}, {"otherLane", true}, {"lines", {3}}},
       "выбранная позиция уже возвращена или отсутствует в чеке"},
  };
  for (const auto& c : cases) expect_refusal(ask(c.body), 422, "not_refundable", c.detail, c.name);
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 0);

  auto with_lines = other;
  with_lines["lines"] = json::array{2};
  auto r = ask(with_lines);
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = polled("/api/v1/commands", "lane-01").at("commands").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("kind"), "refund:F-2");
  // The receipt no longer offers the line, and its own lane cannot be asked
  // for the same receipt while the other lane has it.
  auto detail = svc.call("GET", "/api/admin/receipt?id=F-2", {}, manager_cookie);
  EXPECT_EQ(json::write(parse(detail.body).at("queued")), "[2]") << detail.body;
  expect_refusal(ask({{"laneId", "lane-02"}, {"kind", "refund:F-2"}, {"lines", {1}}}), 409, "refused",
                 "по этому чеку уже ждёт команда на возврат на кассе lane-01", "the issuer");
  // A receipt's own lane needs no choice and no heartbeat.
  sold("F-3", "lane-03", 1);
  // lane-03 has sent no heartbeat. The request passes because the receipt is its own, and so the
  // question whether the lane is known is not reached.
  EXPECT_EQ(ask({{"laneId", "lane-03"}, {"kind", "refund:F-3"}, {"otherLane", true}}).status, 200);
}

// A refund a lane claimed and never finished is sent to that lane again
// under the same claim; one that ended is never sent again.
TEST_F(ApprovalsTest, AnUnfinishedRefundIsAskedAgainUnderItsOwnClaim) {
  sold("F-1", "lane-01", 3);
  // Sends the claim as the lane does. Just the lines vary between calls, while the id R-1, the
  // receipt and the amount stay the same.
  auto claim = [&](std::string lines) {
    return from_lane("POST", "/api/v1/refunds", "lane-01",
                     R"({"requestId":"R-1","fiscalId":"F-1","laneId":"lane-01","by":"m1","state":"pending",)"
                     R"("startedAt":"2026-03-02T08:00:00Z","finishedAt":"0001-01-01T00:00:00Z","amount":500,)"
                     R"("reason":"брак","lines":)" + lines + "}");
  };
  ASSERT_EQ(claim("[1,2]").status, 200);
  // The body carries the claim id and the PIN alone; whatever else the command holds must come
  // from the stored refund.
  auto again = [&](std::string id, const httpd::testing::Headers& who, std::string_view pin = kManagerPIN) {
    return svc.call("POST", "/api/admin/refund/again",
                    json::write(json::object{{"requestId", id}, {"pin", std::string(pin)}}), who);
  };
  expect_refusal(again("R-1", attendant_cookie, kAttendantPIN), 401, "unauthorised", "нужен PIN менеджера",
                 "an attendant");
  expect_refusal(again("R-9", manager_cookie), 404, "not_found", "такого возврата нет", "unknown");

  auto r = again("R-1", manager_cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(parse(r.body).at("id").as_string());
  auto list = polled("/api/v1/commands", "lane-01").at("commands").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0]),
            R"({"id":")" + id + R"(","laneId":"lane-01","kind":"refund:F-1","staffId":"m1","staffName":"Алма",)"
            R"("createdAt":"2026-03-02T09:00:00Z","reason":"брак","lines":[1,2],"refundId":"R-1"})");
  expect_refusal(again("R-1", manager_cookie), 409, "refused",
                 "эта касса уже получила такое поручение и ещё не ответила", "twice");
  // The floor shows the refund as sent again while the command waits.
  auto stuck = parse(svc.call("GET", "/api/floor", {}, manager_cookie).body).at("stuck").as_array();
  // The refund is still unfinished, so it stays in the list while its command waits.
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].at("again"), true);

  // The lane claims under the same id: the same lines stand, others do not.
  EXPECT_EQ(claim("[1,2]").status, 200);
  expect_refusal(claim("[1]"), 409, "already_refunded", "", "other lines");
  EXPECT_EQ(rows("SELECT count(*) FROM refunds"), 1);

  // The lane reports twice: here that the refund is done, and then that the command is answered.
  // It is the refund's state that later stops another attempt.
  ASSERT_EQ(from_lane("PUT", "/api/v1/refunds/R-1", "lane-01",
                      R"({"state":"done","finishedAt":"2026-03-02T09:01:00Z","amount":500})")
                .status,
            200);
  ASSERT_EQ(from_lane("PUT", "/api/v1/commands/" + id, "lane-01", R"({"ok":true})").status, 200);
  // With no unfinished refund left, the field is absent from the reply, so the test looks for the
  // key and not for an empty list.
  EXPECT_FALSE(parse(svc.call("GET", "/api/floor", {}, manager_cookie).body).as_object().contains("stuck"));
  expect_refusal(again("R-1", manager_cookie), 409, "refund_ended", "этот возврат уже сделан", "done");
  // A finished claim is not claimed again either.
  expect_refusal(claim("[1,2]"), 409, "already_refunded", "", "after done");
}

// A lane id typed with blanks around it names the same lane: the refund check,
// the stored command and the lane's poll all use it trimmed.
TEST_F(ApprovalsTest, ALaneIdWithBlanksIsTheSameLane) {
  // The sale is stored under the plain name. Were the typed name not trimmed before the refund
  // check, the receipt would look like another lane's.
  sold("F-1", "lane-01", 2);
  auto r = ask({{"laneId", " lane-01\t"}, {"kind", "refund:F-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ask({{"laneId", "lane-01 "}, {"kind", "xreport"}}).status, 200);
  auto list = polled("/api/v1/commands", "lane-01").at("commands").as_array();
  // The two commands are of different kinds, so both may wait on one lane at once.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& c : list) EXPECT_EQ(c.at("laneId"), "lane-01");
  EXPECT_EQ(history("lane-01").size(), 2u);
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands WHERE lane_id = 'lane-01'"), 2);
}

TEST_F(ApprovalsTest, LanePollsNeedTheLaneToNameItself) {
  for (auto path : {"/api/v1/decisions", "/api/v1/commands"}) {
    // A name made of blanks is trimmed to nothing and must be refused just like an empty one.
    for (auto lane : {"", "   "}) {
      auto r = from_lane("GET", path, lane);
      expect_refusal(r, 400, "no_lane", "касса не передала свой идентификатор", path);
    }
  }
}

TEST_F(ApprovalsTest, LaneRoutesNeedTheLaneKey) {
  // Makes a real decision and a real command first, so the addresses below point at things that
  // exist and a 401 cannot be mistaken for something not found.
  listed("lane-01", {request("r1", true, true)});
  ASSERT_EQ(decide({{"requestId", "r1"}, {"action", "approve"}}, manager_cookie, kManagerPIN).status, 200);
  const std::string decision(polled("/api/v1/decisions", "lane-01").at("decisions").at(0).at("id").as_string());
  const std::string command(parse(ask({{"laneId", "lane-01"}, {"kind", "xreport"}}).body).at("id").as_string());
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/decisions"},
      {"POST", "/api/v1/decisions/" + decision + "/ack"},
      {"GET", "/api/v1/commands"},
      {"PUT", "/api/v1/commands/" + command},
      {"POST", "/api/v1/reports"},
  };
  const std::string report = R"({"id":"z-1","kind":"zclose","generatedAt":"2026-03-01T23:00:00Z","detail":"Z"})";
  for (const auto& [method, path] : routes) {
    // The key sent is a real one of this service, but not the lanes' key. Header and bodies are
    // otherwise in order, which leaves the key as the reason to refuse.
    auto r = svc.call(method, path, method == "PUT" ? R"({"ok":true})" : report,
                      {{"Authorization", "Bearer " + std::string(kImportKey)}, {"X-Lane", "lane-01"}});
    expect_refusal(r, 401, "unauthorised", "нужен ключ кассы", path);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM approval_decisions WHERE delivered_at = ''"), 1);
  // A poll marks a command taken, so an empty taken_at shows that the refused call never reached
  // the handler. A single row in the next check shows the same for the report.
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands WHERE taken_at = '' AND done_at = ''"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 1);
}

TEST_F(ApprovalsTest, HistoryIsNewestFirstWithAutomaticReportsAndNeverNull) {
  // A lane with no history, even one never seen, gets an empty list and not null or an error.
  EXPECT_EQ(svc.call("GET", "/api/admin/lane/commands?lane=lane-09", {}, manager_cookie).body, "{\"commands\":[]}\n");
  // %20 is a blank, which the server trims away before it checks for a lane.
  auto r = svc.call("GET", "/api/admin/lane/commands?lane=%20", {}, manager_cookie);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail_of(r), "не указана касса");
  EXPECT_EQ(svc.call("GET", "/api/admin/lane/commands?lane=lane-01").status, 401);

  // The report was made at 23:00 the evening before, ahead of the command asked at nine, so newest
  // first puts the command on top although the report was stored first as well.
  auto report = json::object{{"id", "z-1"}, {"kind", "zclose"}, {"generatedAt", "2026-03-01T23:00:00Z"},
                             {"detail", "Z-отчёт №1"}};
  ASSERT_EQ(from_lane("POST", "/api/v1/reports", "lane-01", json::write(report)).status, 200);
  ASSERT_EQ(ask({{"laneId", "lane-01"}, {"kind", "openshift"}}).status, 200);
  auto list = history("lane-01");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("kind"), "openshift");
  // A report sent by the lane itself is kept as a command already done, with a fixed staff name
  // and reason, so the history needs no separate kind of entry.
  EXPECT_EQ(json::write(list[1]),
            R"({"id":"z-1","laneId":"lane-01","kind":"zclose","staffId":"scheduler","staffName":"Автоматически",)"
            R"("createdAt":"2026-03-01T23:00:00Z","reason":"окончание времени работы","done":true,"ok":true,)"
            R"("detail":"Z-отчёт №1"})");
}

TEST_F(ApprovalsTest, AnAutomaticReportIsAZReportOfANamedLane) {
  // Starts from a report that would be accepted and replaces the given fields, so each case is
  // wrong in one way; an empty change leaves it valid.
  auto report = [](json::object change) {
    json::object r{{"id", "z-1"}, {"kind", "zclose"}, {"generatedAt", "2026-03-01T23:00:00Z"}, {"detail", "Z"}};
    for (auto& [k, v] : change) r[k] = v;
    return json::write(r);
  };
  // This text comes from the store, so the cases that expect it have got past the handler's own
  // check of the kind.
  const std::string incomplete = "store: an automatic report needs a lane, id, kind and document";
  struct Case {
    const char* name;
    std::string lane, body;
    int status;
    std::string error, detail;
  } cases[] = {
      {"an X-report", "lane-01", report({{"kind", "xreport"}}), 422, "bad_kind", "ожидался Z-отчёт"},
      {"no lane", "", report({}), 422, "report", incomplete},
      {"no id", "lane-01", report({{"id", ""}}), 422, "report", incomplete},
      {"no document", "lane-01", report({{"detail", ""}}), 422, "report", incomplete},
      {"a bad time", "lane-01", report({{"generatedAt", "вчера"}}), 400, "bad_request", ""},
  };
  for (const auto& c : cases) {
    expect_refusal(from_lane("POST", "/api/v1/reports", c.lane, c.body), c.status, c.error, c.detail, c.name);
  }
  // Reports land in the table of commands, so a zero there shows that no refused report was kept.
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 0);

  // Sent twice after a lost answer: stored once.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(from_lane("POST", "/api/v1/reports", "lane-01", report({})).status, 200);
  EXPECT_EQ(rows("SELECT count(*) FROM lane_commands"), 1);
  EXPECT_TRUE(svc.logs.contains("msg=\"an automatic fiscal report arrived\" lane=lane-01 report=z-1"));
}

}  // namespace
}  // namespace rilo::hubserver
