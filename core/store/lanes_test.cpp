/*
 * Checks how lane rows are stored and read back, mostly against a real database made by the
 * fixture. The database tests write through SeeLane or SeeHeartbeats, or through raw SQL for
 * values those would not write, and then compare what Lanes returns or what a count query finds.
 * The last two tests need no database: they check the staleness limit and the conversions from
 * heartbeat to row to lane state.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/store/lanes.h"
#include "core/store/testing.h"

namespace rilo::store {
namespace {

using namespace std::chrono_literals;

class LanesTest : public testutil::DBTest {
 protected:
  // A failed read is reported here and yields an empty list, so a test that asserts the size first
  // stops before it indexes into nothing.
  std::vector<Lane> lanes() {
    auto r = Lanes(*db);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<Lane>{};
  }
};

// Every field but health differs from its default, so a column that is lost or not cleared shows
// up. The quarter second in last_seen checks that fractions survive the stored text.
Lane full_lane(std::string id) {
  return Lane{.lane_id = std::move(id),
              .store_name = "Ромашка",
              .version = "3.1.0",
              .online = true,
              .health = "",
              .shift_open = true,
              .phase = "paying",
              .total = "1234.50",
              .items = 3,
              .requests = 1,
              .catalog = "v7",
              .backlog = 2,
              .last_seen = *parse_rfc3339("2026-03-01T10:00:00.25Z")};
}

TEST_F(LanesTest, ALaneWithoutAnIdIsRefused) {
  auto r = SeeLane(*db, Lane{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "store: a heartbeat needs a lane id");
  // The refusal must come before the insert, so the table stays empty.
  EXPECT_EQ(number("SELECT count(*) FROM lanes"), 0);
}

TEST_F(LanesTest, ALaterHeartbeatReplacesEveryColumn) {
  ASSERT_TRUE(SeeLane(*db, full_lane("lane-01")));
  // The second report clears what the first one had: nothing is kept.
  Lane quiet{.lane_id = "lane-01", .health = "нет бумаги", .last_seen = kZeroTime};
  ASSERT_TRUE(SeeLane(*db, quiet));

  auto got = lanes();
  ASSERT_EQ(got.size(), 1u);
  const Lane& l = got[0];
  EXPECT_EQ(l.store_name, "");
  EXPECT_EQ(l.version, "");
  EXPECT_FALSE(l.online);
  // Health changes the other way from the rest: empty in the first report, filled in the second.
  EXPECT_EQ(l.health, "нет бумаги");
  EXPECT_FALSE(l.shift_open);
  EXPECT_EQ(l.phase, "");
  EXPECT_EQ(l.total, "");
  EXPECT_EQ(l.items, 0);
  EXPECT_EQ(l.requests, 0);
  EXPECT_EQ(l.catalog, "");
  EXPECT_EQ(l.backlog, 0);
  // A zero last seen takes the store's clock.
  EXPECT_EQ(l.last_seen, clock.now());
}

TEST_F(LanesTest, RowsReadBackInLaneOrderWithEveryField) {
  // Stored in descending order, so that insertion order alone would not pass the checks below.
  ASSERT_TRUE(SeeLane(*db, full_lane("lane-10")));
  ASSERT_TRUE(SeeLane(*db, full_lane("lane-02")));
  auto got = lanes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].lane_id, "lane-02");
  EXPECT_EQ(got[1].lane_id, "lane-10");
  Lane want = full_lane("lane-10");
  const Lane& l = got[1];
  EXPECT_EQ(l.store_name, want.store_name);
  EXPECT_EQ(l.version, want.version);
  EXPECT_TRUE(l.online);
  EXPECT_TRUE(l.shift_open);
  EXPECT_EQ(l.phase, want.phase);
  EXPECT_EQ(l.total, want.total);
  EXPECT_EQ(l.items, 3);
  EXPECT_EQ(l.requests, 1);
  EXPECT_EQ(l.catalog, "v7");
  EXPECT_EQ(l.backlog, 2);
  EXPECT_EQ(l.last_seen, want.last_seen);
  // A count is never -1, so a failed query cannot pass as a result.
  EXPECT_EQ(lane_count(*db).value_or(-1), 2);
}

// Rows written by another program: flags count only as 1, a time that does
// not parse reads as the zero time, and neither fails the list.
TEST_F(LanesTest, OddStoredValuesReadSafely) {
  // Raw SQL is needed because SeeLane writes flags from bools and last_seen from a Time, and so
  // could not produce a 2 or this text.
  testutil::raw_sql(file, "INSERT INTO lanes (lane_id, online, shift_open, last_seen) VALUES ('x', 2, 1, 'вчера')");
  auto got = lanes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].online);
  EXPECT_TRUE(got[0].shift_open);
  EXPECT_TRUE(is_zero(got[0].last_seen));
}

TEST_F(LanesTest, HeartbeatsOfSeveralLanesAreStoredTogetherOrNotAtAll) {
  hub::ApprovalRequest ask{.id = "r1", .lane_id = "lane-01", .kind = "age", .can_approve = true};
  hub::Response answer{.request_id = "r0", .lane_id = "lane-01", .kind = "age", .waited_ms = 900};
  std::vector<Sighting> batch{{full_lane("lane-01"), {ask}, {answer}}, {full_lane("lane-02"), {}, {}}};
  ASSERT_TRUE(SeeHeartbeats(*db, batch));
  EXPECT_EQ(lanes().size(), 2u);
  EXPECT_EQ(number("SELECT count(*) FROM approval_requests WHERE state = 'open'"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM responses"), 1);

  // lane-01 lists nothing now, but lane-03 is faulty: the batch keeps nothing.
  batch = {{full_lane("lane-01"), {}, {}}, {full_lane("lane-03"), {ask}, {}}};
  // The stored phase is "paying", so a different value here reveals whether lane-01's write was
  // undone. Lane-01 comes first in the batch and succeeds before lane-03 fails.
  batch[0].lane.phase = "shopping";
  auto r = SeeHeartbeats(*db, batch);
  ASSERT_FALSE(r);
  // The request still carries lane_id "lane-01" but is listed under lane-03, and that mismatch is
  // what gets refused.
  EXPECT_EQ(r.error().message, "store: invalid approval request for lane \"lane-03\"");
  // Still two: lane-03's own row is written before its requests are checked, so it has to be
  // rolled back as well.
  EXPECT_EQ(lanes().size(), 2u);
  EXPECT_EQ(lanes()[0].phase, "paying");
  // The request from the first batch stays open although lane-01's list was empty this time.
  EXPECT_EQ(number("SELECT count(*) FROM approval_requests WHERE state = 'open'"), 1);
}

TEST(StaleRule, MoreThanThirtyFiveSeconds) {
  const Time seen = *parse_rfc3339("2026-03-01T10:00:00Z");
  struct Case {
    Duration since;
    bool stale;
  } cases[] = {
      {0s, false}, {35s, false}, {35s + 1ms, true}, {35s + 1ns, true}, {10min, true},
      {-5s, false},  // a lane clock ahead of the server's is not stale
  };
  // The printed count identifies the failing case, as the loop goes on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(stale(seen, seen + c.since), c.stale) << c.since.count();
}

TEST(LaneRecords, AHeartbeatBecomesARowAndTheRowALaneState) {
  hub::Heartbeat hb;
  hb.lane_id = "lane-01";
  hb.online = true;
  hb.total = "10.00";
  hb.items = 1;
  // Six years before the time passed to lane_of, so a mix-up of the two would fail the checks on
  // last_seen and at.
  hb.at = *parse_rfc3339("2020-01-01T00:00:00Z");  // the lane's own time is not kept
  hb.lines = {{.name = "Хлеб", .qty = "1", .total = "10.00"}};
  const Time at = *parse_rfc3339("2026-03-01T10:00:00Z");
  Lane row = lane_of(hb, at);
  EXPECT_EQ(row.last_seen, at);
  hub::LaneState s = state_of(row);
  EXPECT_EQ(s.lane_id, "lane-01");
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.total, "10.00");
  EXPECT_EQ(s.at, at);
  EXPECT_EQ(s.last_seen, at);
  // Lane has no field for lines, so the one set above cannot come back through the row.
  EXPECT_TRUE(s.lines.empty());
  // state_of leaves the flag at its default and does not compare times; whoever needs staleness
  // has to call stale with a current time.
  EXPECT_FALSE(s.stale);
}

}  // namespace
}  // namespace rilo::store
