/*
 * Exercises the store's approval, lane command and response time functions against a test
 * database, with a clock the tests move by hand. A lane's listed requests go in through
 * SeeApprovals, a staff decision closes one, and the lane then polls for that decision until it
 * acknowledges it. Commands run the same way: asked, offered on each poll, answered once. Tests
 * check both what the store's functions return and the raw table columns, so a right answer over a
 * wrong row still fails. Order matters throughout: a request must be seen before it can be
 * decided, and expected timestamps are taken from the clock's current position.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/approvals.h"
#include "core/store/testing.h"

namespace rilo::store {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The lane here must match the lane whose list carries the request, or SeeApprovals refuses the
// list. The since field stays unset, so the store fills it in unless a test sets it.
hub::ApprovalRequest request(std::string id, std::string lane = "lane-01") {
  return hub::ApprovalRequest{.id = std::move(id),
                              .lane_id = std::move(lane),
                              .transaction_id = "t-1",
                              .kind = "age",
                              .line_id = 2,
                              .item = "Пиво",
                              .category = "alcohol",
                              .min_age = 21,
                              .detail = "проверьте документ",
                              .can_approve = true,
                              .can_deny = true};
}

// Lane, kind and line are left blank on purpose: DecideApproval copies them from the stored
// request.
hub::ApprovalDecision decision(std::string id, std::string request_id, Time at) {
  return hub::ApprovalDecision{.id = std::move(id),
                               .request_id = std::move(request_id),
                               .action = "approve",
                               .staff_id = "a1",
                               .staff_name = "Ерлан",
                               .role = "attendant",
                               .reason = "паспорт",
                               .at = at};
}

// No created_at is given, because AskLane stamps the asking time itself.
hub::Command command(std::string id, std::string kind, std::string lane = "lane-01") {
  return hub::Command{.id = std::move(id), .lane_id = std::move(lane), .kind = std::move(kind),
                      .staff_id = "m1", .staff_name = "Алма"};
}

// Wraps the store calls so that a failed call is reported as a test failure and not mistaken for
// an empty result.
class ApprovalsTest : public testutil::DBTest {
 protected:
  // Passes the lane's complete current list: open requests of that lane that are absent from it
  // get closed, so an empty list closes them all. A failed ASSERT leaves this helper but not the
  // test that called it.
  void see(std::string_view lane, std::vector<hub::ApprovalRequest> list) {
    auto r = SeeApprovals(*db, lane, list);
    ASSERT_TRUE(r) << r.error().message;
  }

  std::string state(std::string_view id) {
    return text("SELECT state FROM approval_requests WHERE request_id = ?", {id});
  }

  // The ids of a list the store read, in its order.
  template <class T>
  static std::vector<std::string> ids(const Result<std::vector<T>>& r) {
    // ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and
    // yields an empty list. A check such as pending_ids(...).empty() therefore cannot hide an
    // error.
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().message;
    if (r) {
      for (const auto& item : *r) out.push_back(item.id);
    }
    return out;
  }

  std::vector<std::string> open_ids() { return ids(OpenApprovals(*db)); }
  std::vector<std::string> pending_ids(std::string_view lane) { return ids(PendingDecisions(*db, lane)); }
  // This read has a side effect: LaneCommands stamps taken_at on commands collected for the first
  // time.
  std::vector<std::string> waiting_ids(std::string_view lane) { return ids(LaneCommands(*db, lane)); }

  Result<void> decide(std::string id, std::string request_id) {
    // The decision needs a name of its own because DecideApproval writes the request's lane, kind
    // and line back into it.
    auto d = decision(std::move(id), std::move(request_id), clock.now());
    return DecideApproval(*db, d);
  }
};

// --- Mirroring ---------------------------------------------------------------

TEST_F(ApprovalsTest, AMissingRequestClosesAndReopensWithItsFirstSighting) {
  auto first = request("r1");
  first.since = *parse_rfc3339("2026-03-01T10:15:00Z");
  see("lane-01", {first});
  EXPECT_EQ(state("r1"), "open");

  // Moving the clock gives each sighting its own time, so the final last_seen_at check can tell
  // the third sighting from the first.
  clock.advance(5s);
  see("lane-01", {});
  EXPECT_EQ(state("r1"), "closed");
  EXPECT_TRUE(open_ids().empty());

  // Listed again with other details: only the state and the sighting move.
  clock.advance(5s);
  auto again = request("r1");
  again.item = "Вино";
  again.since = *parse_rfc3339("2026-03-01T10:20:00Z");
  see("lane-01", {again});
  auto open = OpenApprovals(*db);
  // Checks the result and its size before front() is used, which would be undefined on a failed or
  // empty read.
  ASSERT_TRUE(open && open->size() == 1);
  EXPECT_EQ(open->front().item, "Пиво");
  // The first since, 10:15, survives although the second listing says 10:20, so closing and
  // reopening does not make a request look younger.
  EXPECT_EQ(open->front().since, first.since);
  EXPECT_EQ(text("SELECT last_seen_at FROM approval_requests"), stamp(clock.now()));
}

TEST_F(ApprovalsTest, ARequestWithoutASinceTakesTheTimeOfItsFirstSighting) {
  see("lane-01", {request("r1")});
  auto open = OpenApprovals(*db);
  ASSERT_TRUE(open && open->size() == 1);
  // The clock has not moved since the sighting, so its current time is exactly the moment the
  // store should have filled in.
  EXPECT_EQ(open->front().since, clock.now());
}

TEST_F(ApprovalsTest, AHeartbeatOnlyClosesItsOwnLanesRequests) {
  see("lane-01", {request("r1")});
  see("lane-02", {request("r2", "lane-02")});
  // Lane-02 now lists nothing, which closes r2; r1 belongs to lane-01 and must not be affected by
  // another lane's list.
  see("lane-02", {});
  EXPECT_EQ(state("r1"), "open");
  EXPECT_EQ(state("r2"), "closed");
}

TEST_F(ApprovalsTest, AFaultyListIsRefusedWholeAndChangesNothing) {
  see("lane-01", {request("r1")});
  struct Case {
    const char* name;
    hub::ApprovalRequest bad;
  } cases[] = {
      {"another lane's request", request("r3", "lane-02")},
      {"a request without a lane", request("r3", "")},
      {"a request without an id", request("", "lane-01")},
  };
  for (const auto& c : cases) {
    // r2 is new and r1 missing: neither may be kept nor closed.
    auto r = SeeApprovals(*db, "lane-01", {request("r2"), c.bad});
    // The valid r2 stands before the faulty entry, so a store that wrote entries as it went would
    // leave r2 behind.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "store: invalid approval request for lane \"lane-01\"") << c.name;
    EXPECT_THAT(open_ids(), ElementsAre("r1")) << c.name;
    // The count covers rows in any state; open_ids alone would miss an r2 that was stored but not
    // open.
    EXPECT_EQ(number("SELECT count(*) FROM approval_requests"), 1) << c.name;
  }
}

TEST_F(ApprovalsTest, OpenRequestsComeUrgentFirstThenOldestFirst) {
  // Times a second apart and half a second apart: "…:00Z" is older than
  // "…:00.5Z" although it sorts after it as text.
  auto at = [](const char* t) { return *parse_rfc3339(t); };
  auto a = request("a"), b = request("b"), c = request("c"), d = request("d");
  a.since = at("2026-03-01T10:00:01Z");
  b.since = at("2026-03-01T10:00:00.5Z");
  c.since = at("2026-03-01T10:00:00Z");
  d.since = at("2026-03-01T10:00:02Z");
  d.urgent = true;
  // Inserted as a, b, c, d, yet expected in exactly the reverse order, so neither insertion order
  // nor id order can pass. By time they run c (0 s), b (0.5 s), a (1 s), d (2 s); d is the newest
  // and still leads because it is urgent.
  see("lane-01", {a, b, c, d});
  EXPECT_THAT(open_ids(), ElementsAre("d", "c", "b", "a"));
}

TEST_F(ApprovalsTest, RequestsReadBackWithEveryField) {
  auto r = request("r1");
  r.urgent = true;
  // Flags are flipped away from the helper's defaults and since has milliseconds, so a field that
  // is dropped, defaulted or rounded shows up in the comparison.
  r.can_deny = false;
  r.since = *parse_rfc3339("2026-03-01T10:00:00.125Z");
  see("lane-01", {r});
  auto open = OpenApprovals(*db);
  ASSERT_TRUE(open && open->size() == 1);
  const auto& got = open->front();
  // Comparing the JSON forms checks all the fields that conversion writes in one step.
  EXPECT_EQ(json::write(json::to_value(got)), json::write(json::to_value(r)));
}

// --- Decisions -----------------------------------------------------------------

TEST_F(ApprovalsTest, ADecisionTakesItsLaneKindAndLineFromTheRequest) {
  see("lane-01", {request("r1")});
  auto d = decision("d1", "r1", clock.now());
  // The caller's lane must not count: it is overwritten from the request, so a decision cannot be
  // sent to another lane.
  d.lane_id = "forged";
  ASSERT_TRUE(DecideApproval(*db, d));
  EXPECT_EQ(d.lane_id, "lane-01");
  EXPECT_EQ(d.kind, "age");
  EXPECT_EQ(d.line_id, 2);
  EXPECT_EQ(state("r1"), "decided");
  EXPECT_TRUE(open_ids().empty());

  auto pending = PendingDecisions(*db, "lane-01");
  ASSERT_TRUE(pending && pending->size() == 1);
  EXPECT_EQ(json::write(json::to_value(pending->front())), json::write(json::to_value(d)));
  // A decision without lines is stored as an empty JSON array, not as an empty text.
  EXPECT_EQ(text("SELECT lines FROM approval_decisions"), "[]");
}

TEST_F(ApprovalsTest, OnlyAnOpenRequestCanBeDecided) {
  see("lane-01", {request("open"), request("closed")});
  // The second list leaves out the request called "closed", which closes it, while "open" stays
  // open for d1 to decide.
  see("lane-01", {request("open")});
  ASSERT_TRUE(decide("d1", "open"));
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {"open", "запрос уже обработан или исчез с кассы"},    // decided already
      {"closed", "запрос уже обработан или исчез с кассы"},  // gone from the lane
      {"never", "запрос уже исчез с кассы"},
  };
  for (const auto& c : cases) {
    // The id d2 can be reused in each case because a refused decision stores nothing; the count of
    // 1 below is d1 alone.
    auto r = decide("d2", c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().message, c.error) << c.request;
  }
  EXPECT_EQ(number("SELECT count(*) FROM approval_decisions"), 1);
  EXPECT_EQ(state("closed"), "closed");
}

TEST_F(ApprovalsTest, ADecidedRequestStaysDecidedAndItsDecisionWaitsForTheLane) {
  see("lane-01", {request("r1")});
  ASSERT_TRUE(decide("d1", "r1"));
  // Decided is a final state here: dropping out of the lane's list does not turn it into closed,
  // and being listed again does not reopen it.
  see("lane-01", {});
  EXPECT_EQ(state("r1"), "decided");
  see("lane-01", {request("r1")});
  EXPECT_EQ(state("r1"), "decided");
  // Offered on every poll until acknowledged.
  EXPECT_THAT(pending_ids("lane-01"), ElementsAre("d1"));
  EXPECT_THAT(pending_ids("lane-01"), ElementsAre("d1"));
  EXPECT_TRUE(pending_ids("lane-02").empty());
}

TEST_F(ApprovalsTest, OnlyTheOwningLaneAcknowledgesADecisionAndOnlyOnce) {
  see("lane-01", {request("r1"), request("r2")});
  ASSERT_TRUE(decide("d1", "r1"));
  // Half a second between the decisions gives them different times, so the expected order d1, d2
  // does not depend on how a tie is broken.
  clock.advance(500ms);
  ASSERT_TRUE(decide("d2", "r2"));
  EXPECT_THAT(pending_ids("lane-01"), ElementsAre("d1", "d2"));

  // The rows run in order against the same database. The wrong lane, the empty lane and the
  // unknown id must fail while d1 still waits; then the owner succeeds, and the identical call
  // after it fails because d1 is already delivered.
  struct Case {
    const char* lane;
    const char* id;
    bool ok;
  } cases[] = {
      {"lane-02", "d1", false}, {"", "d1", false}, {"lane-01", "nope", false},
      {"lane-01", "d1", true},  {"lane-01", "d1", false},
  };
  for (const auto& c : cases) {
    auto r = AckDecision(*db, c.lane, c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.lane << " " << c.id;
    if (!r) {
      EXPECT_EQ(r.error().message, "решение не найдено");
    }
  }
  EXPECT_THAT(pending_ids("lane-01"), ElementsAre("d2"));
  // The clock has stood still since d2 was decided, so the acknowledgement carries the current
  // time.
  EXPECT_EQ(text("SELECT delivered_at FROM approval_decisions WHERE decision_id = 'd1'"), stamp(clock.now()));
}

// --- Commands ------------------------------------------------------------------

TEST_F(ApprovalsTest, ACommandNeedsAnIdALaneAndAKind) {
  // Each command lacks exactly one of the three parts, so each check is exercised by itself.
  for (auto c : {command("", "xreport"), command("c1", "", "lane-01"), command("c1", "xreport", "")}) {
    auto r = AskLane(*db, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "store: a command needs an id, a lane and a kind");
  }
  EXPECT_EQ(number("SELECT count(*) FROM lane_commands"), 0);
}

TEST_F(ApprovalsTest, OneWaitingCommandPerLaneAndKind) {
  const std::string busy = "эта касса уже получила такое поручение и ещё не ответила";
  ASSERT_TRUE(AskLane(*db, command("x1", "xreport")));
  auto again = AskLane(*db, command("x2", "xreport"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, busy);
  // Another lane, or another kind, is not held up.
  EXPECT_TRUE(AskLane(*db, command("x3", "xreport", "lane-02")));
  EXPECT_TRUE(AskLane(*db, command("z1", "zclose")));
  // Refunds of two receipts wait together; a second of the same does not.
  EXPECT_TRUE(AskLane(*db, command("r1", "refund:F-1")));
  EXPECT_TRUE(AskLane(*db, command("r2", "refund:F-2")));
  auto same = AskLane(*db, command("r3", "refund:F-1"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, busy);

  // Once answered, the kind may be asked again.
  ASSERT_TRUE(LaneAnswered(*db, "lane-01", "x1", true, "X-отчёт"));
  EXPECT_TRUE(AskLane(*db, command("x4", "xreport")));
}

TEST_F(ApprovalsTest, ACommandIdIsUsedOnce) {
  ASSERT_TRUE(AskLane(*db, command("c1", "xreport")));
  // The second command has another kind, so the waiting-command rule cannot be what refuses it;
  // the repeated id is. Only the start of the message is compared, as the rest is the cause
  // reported from below.
  auto r = AskLane(*db, command("c1", "zclose"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("store: recording a lane command: "));
}

TEST_F(ApprovalsTest, WaitingCommandsComeBackUntilAnsweredAndKeepTheirFirstCollection) {
  auto refund = command("c2", "refund:F-9");
  refund.lines = {3, 1};
  refund.reason = "брак";
  refund.created_at = *parse_rfc3339("2001-01-01T00:00:00Z");  // the asking time is the store's
  ASSERT_TRUE(AskLane(*db, command("c1", "xreport")));
  clock.advance(500ms);
  const Time asked = clock.now();
  ASSERT_TRUE(AskLane(*db, refund));
  ASSERT_TRUE(AskLane(*db, command("c3", "xreport", "lane-02")));
  // Asking leaves taken_at empty; it is filled when the lane first collects the command.
  EXPECT_EQ(text("SELECT taken_at FROM lane_commands WHERE command_id = 'c1'"), "");

  clock.advance(1s);
  const Time first = clock.now();
  auto got = LaneCommands(*db, "lane-01");
  ASSERT_TRUE(got && got->size() == 2);
  EXPECT_EQ((*got)[0].id, "c1");
  const hub::Command& c = (*got)[1];
  EXPECT_EQ(c.id, "c2");
  EXPECT_EQ(c.kind, "refund:F-9");
  // The lines come back as 3, 1: the order given is kept, not sorted.
  EXPECT_THAT(c.lines, ElementsAre(3, 1));
  EXPECT_EQ(c.reason, "брак");
  EXPECT_EQ(c.staff_name, "Алма");
  EXPECT_EQ(c.created_at, asked);
  EXPECT_FALSE(c.done);

  clock.advance(1s);
  EXPECT_THAT(waiting_ids("lane-01"), ElementsAre("c1", "c2"));
  // With c1 asked at t, c2 is asked at t+0.5 s, the first poll comes at t+1.5 s and the second at
  // t+2.5 s. taken_at must still read t+1.5 s.
  EXPECT_EQ(text("SELECT taken_at FROM lane_commands WHERE command_id = 'c2'"), stamp(first));
  // Polling lane-01 must not mark lane-02's command as collected.
  EXPECT_EQ(text("SELECT taken_at FROM lane_commands WHERE command_id = 'c3'"), "");

  // An answer reporting failure closes the command just as a success does; it is not offered
  // again.
  ASSERT_TRUE(LaneAnswered(*db, "lane-01", "c1", false, "нет бумаги"));
  EXPECT_THAT(waiting_ids("lane-01"), ElementsAre("c2"));
}

TEST_F(ApprovalsTest, ACommandIsAnsweredOnceByItsOwnLane) {
  ASSERT_TRUE(AskLane(*db, command("c1", "xreport")));
  struct Case {
    const char* lane;
    const char* id;
    bool ok;
  } cases[] = {
      {"lane-02", "c1", false}, {"lane-01", "nope", false}, {"lane-01", "c1", true}, {"lane-01", "c1", false},
  };
  // As with decisions, row order matters: the two failing calls must leave c1 waiting for the
  // successful one, and the repeat then finds it closed.
  for (const auto& c : cases) {
    auto r = LaneAnswered(*db, c.lane, c.id, true, "готово");
    EXPECT_EQ(r.has_value(), c.ok) << c.lane << " " << c.id;
    if (!r) {
      EXPECT_EQ(r.error().message, "поручение не найдено или уже закрыто");
    }
  }
  auto history = RecentCommands(*db, "lane-01", 20);
  ASSERT_TRUE(history && history->size() == 1);
  EXPECT_TRUE(history->front().done);
  EXPECT_TRUE(history->front().ok);
  EXPECT_EQ(history->front().detail, "готово");
}

TEST_F(ApprovalsTest, AnAutomaticReportIsADoneCommandStoredOnce) {
  const Time made = *parse_rfc3339("2026-03-01T23:00:00Z");
  ASSERT_TRUE(RecordLaneReport(*db, "lane-01", "z-77", "zclose", made, "Z-отчёт №77"));
  // The repeat succeeds, so a lane can safely send a report again, but the first text is kept and
  // no second row appears.
  ASSERT_TRUE(RecordLaneReport(*db, "lane-01", "z-77", "zclose", made, "Z-отчёт №77 (повтор)"));
  EXPECT_EQ(number("SELECT count(*) FROM lane_commands"), 1);
  EXPECT_EQ(text("SELECT staff_id || '|' || staff_name || '|' || reason || '|' || lines || '|' || ok || '|' || "
                 "detail FROM lane_commands"),
            "scheduler|Автоматически|окончание времени работы|[]|1|Z-отчёт №77");
  // Asked, collected and done all take the report's own time, not the time it was filed.
  EXPECT_EQ(text("SELECT created_at || taken_at || done_at FROM lane_commands"),
            stamp(made) + stamp(made) + stamp(made));
  // Never offered to the lane as work to do.
  EXPECT_TRUE(waiting_ids("lane-01").empty());

  // A report without a time is filed now.
  ASSERT_TRUE(RecordLaneReport(*db, "lane-01", "z-78", "zclose", kZeroTime, "Z-отчёт №78"));
  EXPECT_EQ(text("SELECT done_at FROM lane_commands WHERE command_id = 'z-78'"), stamp(clock.now()));
}

TEST_F(ApprovalsTest, AnAutomaticReportNeedsALaneIdKindAndDocument) {
  struct Case {
    const char *lane, *id, *kind, *doc;
  } cases[] = {
      {"", "z", "zclose", "doc"}, {"l", "", "zclose", "doc"}, {"l", "z", "", "doc"}, {"l", "z", "zclose", ""},
  };
  // Each row blanks one argument and fills the others, so each required value is tested
  // separately.
  for (const auto& c : cases) {
    auto r = RecordLaneReport(*db, c.lane, c.id, c.kind, clock.now(), c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "store: an automatic report needs a lane, id, kind and document");
  }
  EXPECT_EQ(number("SELECT count(*) FROM lane_commands"), 0);
}

TEST_F(ApprovalsTest, HistoryIsNewestFirstWithinItsLimit) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(RecordLaneReport(*db, "lane-01", "z" + std::to_string(i), "zclose", clock.now(), "Z"));
    // The clock also moves after the last report, so "last" is strictly newer than z24.
    clock.advance(500ms);
  }
  ASSERT_TRUE(AskLane(*db, command("last", "xreport")));
  ASSERT_TRUE(AskLane(*db, command("other", "xreport", "lane-02")));
  struct Case {
    int limit;
    std::size_t rows;
  } cases[] = {{0, 20}, {101, 20}, {-1, 20}, {1, 1}, {100, 26}};
  for (const auto& c : cases) {
    auto got = RecentCommands(*db, "lane-01", c.limit);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), c.rows) << c.limit;
    EXPECT_EQ(got->front().id, "last") << c.limit;
    // A limit of 1 returns a single row, so the next two are looked at only when they exist.
    // Expecting z24 and then z23 also rules out sorting by id, where "z9" would come first.
    if (c.rows > 2) {
      EXPECT_EQ((*got)[1].id, "z24");
      EXPECT_EQ((*got)[2].id, "z23");
    }
  }
}

TEST_F(ApprovalsTest, UnreadableCommandLinesFailTheRead) {
  // The row is written straight into the database file, because it needs lines that are not JSON.
  testutil::raw_sql(file,
                    "INSERT INTO lane_commands (command_id, lane_id, kind, staff_id, created_at, lines) "
                    "VALUES ('c1', 'lane-01', 'xreport', 'm1', '2026-03-01T10:00:00Z', 'not json')");
  // One bad row fails the whole read in both functions; it is neither skipped nor returned with
  // empty lines.
  for (auto r : {LaneCommands(*db, "lane-01"), RecentCommands(*db, "lane-01", 20)}) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::StartsWith("store: decoding command lines: "));
  }
}

// --- Response times ------------------------------------------------------------

hub::Response answer(std::string request_id, std::string staff, std::int64_t ms, Time at,
                     std::string kind = "age") {
  // staff is copied, not moved, because the next field still reads it: "a1" gives "Имя a1", and an
  // empty id gives an empty name.
  return hub::Response{.request_id = std::move(request_id), .lane_id = "lane-01", .kind = std::move(kind),
                       .staff_id = staff, .staff_name = staff.empty() ? "" : "Имя " + staff,
                       .action = "approve", .waited_ms = ms, .at = at};
}

TEST_F(ApprovalsTest, AnAnswerReportedTwiceIsStoredOnce) {
  const Time t = clock.now();
  ASSERT_TRUE(RecordResponse(*db, answer("r1", "a1", 100, t)));
  ASSERT_TRUE(RecordResponse(*db, answer("r1", "a1", 999, t)));
  ASSERT_TRUE(RecordResponse(*db, answer("", "a1", 200, t)));
  ASSERT_TRUE(RecordResponse(*db, answer("", "a1", 200, t)));
  // Responses are matched by request id, so r1 is kept once. The two with an empty id cannot be
  // matched and are both stored: 1 + 2 = 3.
  EXPECT_EQ(number("SELECT count(*) FROM responses"), 3);
  // The first report wins: the later 999 does not replace 100.
  EXPECT_EQ(number("SELECT waited_ms FROM responses WHERE request_id = 'r1'"), 100);

  auto r = RecordResponse(*db, answer("r2", "a1", 1, t, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "store: a response needs a kind");
  ASSERT_TRUE(RecordResponse(*db, answer("r3", "a1", 1, kZeroTime)));
  EXPECT_EQ(text("SELECT at FROM responses WHERE request_id = 'r3'"), stamp(clock.now()));
}

TEST_F(ApprovalsTest, ResponseStatisticsOfAPeriod) {
  const Time from = *parse_rfc3339("2026-03-01T00:00:00Z");
  const Time to = from + 24h;
  // Inside: 100 and 300 by a1, 400 by a2, 200 without a member. Outside: at
  // "to" itself and just before "from".
  ASSERT_TRUE(RecordResponse(*db, answer("r1", "a1", 300, from)));
  ASSERT_TRUE(RecordResponse(*db, answer("r2", "a2", 400, from + 1h, "weight")));
  ASSERT_TRUE(RecordResponse(*db, answer("r3", "", 200, from + 2h)));
  // The period includes its start and excludes its end, so one nanosecond before the end still
  // counts. This needs stored times to keep nanoseconds.
  ASSERT_TRUE(RecordResponse(*db, answer("r4", "a1", 100, to - 1ns)));
  ASSERT_TRUE(RecordResponse(*db, answer("r5", "a1", 9000, to)));
  ASSERT_TRUE(RecordResponse(*db, answer("r6", "a1", 9000, from - 1ms)));

  auto s = Responses(*db, from, to);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->count, 4);
  // The sorted waits are 100, 200, 300, 400. The results are measured values, not averages: the
  // median is the lower middle one, 200 and not 250. The expected figures fit index
  // floor((n-1)*p): 1 for the median and floor(2.7) = 2 for p90, giving 300.
  EXPECT_EQ(s->median_ms, 200);
  EXPECT_EQ(s->p90_ms, 300);
  EXPECT_EQ(s->worst_ms, 400);
  EXPECT_EQ(s->by_kind, (std::map<std::string, std::int64_t>{{"age", 3}, {"weight", 1}}));
  // The answer without a member counts in the totals and by kind but gets no staff entry, so the
  // staff counts add up to 3, not 4.
  ASSERT_EQ(s->staff.size(), 2u);
  EXPECT_EQ(s->staff[0].staff_id, "a2");  // slowest median first
  EXPECT_EQ(s->staff[0].median_ms, 400);
  EXPECT_EQ(s->staff[1].staff_id, "a1");
  EXPECT_EQ(s->staff[1].name, "Имя a1");
  EXPECT_EQ(s->staff[1].count, 2);
  // With two values, 100 and 300, the lower one is again the median.
  EXPECT_EQ(s->staff[1].median_ms, 100);

  auto one = Responses(*db, to - 1ns, to);
  ASSERT_TRUE(one);
  // A single answer is its own median, p90 and worst value.
  EXPECT_EQ(one->count, 1);
  EXPECT_EQ(one->median_ms, 100);
  EXPECT_EQ(one->p90_ms, 100);
  EXPECT_EQ(one->worst_ms, 100);

  auto none = Responses(*db, to + 1h, to + 2h);
  // A period without answers is a successful, empty result, not an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0);
  EXPECT_TRUE(none->staff.empty());
  EXPECT_TRUE(none->by_kind.empty());
}

// As text "…T00:00:00.5Z" sorts before "…T00:00:00Z": the range is read by
// instant, so an answer half a second after midnight belongs to the new day.
TEST_F(ApprovalsTest, ResponseRangesAreInstantsNotTexts) {
  const Time midnight = *parse_rfc3339("2026-03-01T00:00:00Z");
  ASSERT_TRUE(RecordResponse(*db, answer("in", "a1", 100, midnight + 500ms)));
  // Compared as text, this answer would sort before the end of the first day and be counted in it,
  // raising worst_ms to 900.
  ASSERT_TRUE(RecordResponse(*db, answer("after", "a1", 900, midnight + 24h + 500ms)));
  auto day = Responses(*db, midnight, midnight + 24h);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->count, 1);
  EXPECT_EQ(day->worst_ms, 100);
  // The opposite mistake: as text, the answer at 00:00:00.5 would fall before midnight and land in
  // the previous day.
  auto before = Responses(*db, midnight - 24h, midnight);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->count, 0);
}

}  // namespace
}  // namespace rilo::store
