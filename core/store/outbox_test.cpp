/*
 * Checks the order of the queue, and what happens when an item is queued again between being read
 * and being reported as sent or failed. The tests queue items, keep the copies that Pending
 * returned, change the queue, and then pass those older copies to Sent or Retry. Such a copy must
 * not remove or mark the newer content. The last test opens a database file whose outbox table has
 * no refused column.
 */
#include "core/store/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/testing.h"

namespace rilo::store {
namespace {

constexpr std::string_view kSale = "tarvo-sale";

class OutboxTest : public testutil::DBTest {
 protected:
  // A failed read is recorded as a failure and gives an empty list, so the test goes on to its own
  // checks.
  std::vector<OutboxItem> pending(int limit = 100, std::string_view kind = {}) {
    auto r = Pending(*db, limit, kind);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<OutboxItem>{};
  }

  // Leaves At zero, so a new item gets the time of the database clock.
  void queue(std::string ref, std::string payload = "{}", std::string kind = std::string(kSale)) {
    auto r = Enqueue(*db, {.Kind = std::move(kind), .Ref = std::move(ref), .Payload = std::move(payload)});
    ASSERT_TRUE(r) << r.error().message;
  }

  static std::vector<std::string> refs(const std::vector<OutboxItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Ref);
    return out;
  }
};

// F-1 is queued three times, so its tries goes 0, 1, 2. Payload and note come from the last call,
// while the id and the time stay those of the first, even though the third call passes a later
// time.
TEST_F(OutboxTest, QueueingTheSameItemAgainCountsATryAndKeepsItsPlace) {
  const Time first = *parse_rfc3339("2026-03-01T08:00:00.125Z");
  ASSERT_TRUE(Enqueue(*db, {.Kind = "tarvo-sale", .Ref = "F-1", .Payload = "one", .At = first, .Note = "n1"}));
  queue("F-2");
  ASSERT_TRUE(Enqueue(*db, {.Kind = "tarvo-sale", .Ref = "F-1", .Payload = "two", .Note = "n2"}));
  ASSERT_TRUE(Enqueue(*db, {.Kind = "tarvo-sale", .Ref = "F-1", .Payload = "three",
                            .At = *parse_rfc3339("2026-03-05T00:00:00Z"), .Note = "n3"}));

  auto items = pending();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ref, "F-1");
  EXPECT_EQ(items[0].Tries, 2);
  EXPECT_EQ(items[0].At, first);
  EXPECT_EQ(items[0].Payload, "three");
  EXPECT_EQ(items[0].Note, "n3");
  // F-2 was queued before F-1 was repeated, so the smaller id shows that the repeat didn't create
  // a new row.
  EXPECT_LT(items[0].ID, items[1].ID);
  // A zero time is the database clock's.
  EXPECT_EQ(items[1].At, clock.now());
  EXPECT_EQ(items[1].Tries, 0);
}

TEST_F(OutboxTest, AnItemNeedsAKindAndAReference) {
  // Each item lacks one of the two required fields.
  for (const OutboxItem& bad : {OutboxItem{.Kind = "tarvo-sale"}, OutboxItem{.Ref = "F-1"}}) {
    auto r = Enqueue(*db, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "store: an outbox item needs a kind and a reference");
  }
  EXPECT_EQ(number("SELECT count(*) FROM outbox"), 0);
}

TEST_F(OutboxTest, PendingLimitsOutsideTheRangeMeanAHundred) {
  // With 120 items, a fallback to 100 can be told apart from returning everything; the first
  // hundred are F-1000 to F-1099.
  for (int i = 0; i < 120; ++i) queue("F-" + std::to_string(1000 + i));
  for (int limit : {0, -1, 501}) {
    auto items = pending(limit);
    ASSERT_EQ(items.size(), 100u) << limit;
    EXPECT_EQ(items.front().Ref, "F-1000");
    EXPECT_EQ(items.back().Ref, "F-1099");
  }
  // 500 is the upper bound and still valid, so all 120 items come back.
  EXPECT_EQ(pending(500).size(), 120u);
  EXPECT_EQ(pending(3).size(), 3u);
}

TEST_F(OutboxTest, PendingReadsOneKindOrAll) {
  queue("F-1");
  queue("x-1", "{}", "other");
  queue("F-2");
  EXPECT_EQ(refs(pending(100, kSale)), (std::vector<std::string>{"F-1", "F-2"}));
  // Without a kind the order is by id across kinds, so x-1 stays between the two sales.
  EXPECT_EQ(refs(pending()), (std::vector<std::string>{"F-1", "x-1", "F-2"}));
}

TEST_F(OutboxTest, RefusedItemsGoBehindTheOthersAndTakeTurns) {
  for (auto ref : {"A", "B", "C", "D"}) queue(ref);
  auto items = pending();
  // A and B are refused; C failed for a passing reason and keeps its place.
  ASSERT_TRUE(Retry(*db, items[0], "нет товара", true));
  ASSERT_TRUE(Retry(*db, items[1], "нет товара", true));
  ASSERT_TRUE(Retry(*db, items[2], "кабинет не отвечает", false));
  // A and B both have one try now, so their ids decide between them.
  EXPECT_EQ(refs(pending()), (std::vector<std::string>{"C", "D", "A", "B"}));

  // A is offered again and refused again: B has had fewer turns.
  items = pending();
  // After the reordering index 2 is A, whose tries becomes 2; B still has 1 and moves ahead of it.
  ASSERT_TRUE(Retry(*db, items[2], "нет товара", true));
  items = pending();
  EXPECT_EQ(refs(items), (std::vector<std::string>{"C", "D", "B", "A"}));
  EXPECT_EQ(items[3].Tries, 2);
  EXPECT_EQ(items[3].Note, "нет товара");
  EXPECT_TRUE(items[3].Refused);
  EXPECT_FALSE(items[0].Refused);
  EXPECT_EQ(items[0].Note, "кабинет не отвечает");

  // The lane sends A again: it is new content, back in its own place.
  queue("A", "{\"changed\":true}");
  // Queueing clears the refusal, and A has the smallest id, so it comes first. B is still refused
  // and stays last.
  EXPECT_EQ(refs(pending()), (std::vector<std::string>{"A", "C", "D", "B"}));
}

TEST_F(OutboxTest, SentRemovesTheItemAsReadButNotOneQueuedAgainSince) {
  queue("F-1", "one");
  queue("F-2", "one");
  // Both copies are read with tries 0, and the deletes below depend on that value.
  auto items = pending();
  ASSERT_TRUE(Sent(*db, items[0]));
  // F-2 was sent while the lane posted a changed copy: the copy still goes.
  queue("F-2", "two");
  // The row has tries 1 by now and this copy has 0, so nothing is deleted.
  ASSERT_TRUE(Sent(*db, items[1]));
  auto left = pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Ref, "F-2");
  EXPECT_EQ(left[0].Payload, "two");
  // Clearing an item that has gone is not an error.
  ASSERT_TRUE(Sent(*db, items[0]));
  // This copy was read after the repeat and carries tries 1, so it does remove the row.
  ASSERT_TRUE(Sent(*db, left[0]));
  EXPECT_TRUE(pending().empty());
}

TEST_F(OutboxTest, ARetryOfAnItemQueuedAgainSinceLeavesTheNewCopyFresh) {
  queue("F-1", "one");
  auto read = pending();
  queue("F-1", "two");
  // The copy was read with tries 0, but the repeat made it 1, so the refusal isn't recorded. The
  // single try counted below comes from the repeat, not from this call.
  ASSERT_TRUE(Retry(*db, read[0], "нет товара", true));
  auto items = pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Refused);
  EXPECT_EQ(items[0].Tries, 1);
  EXPECT_EQ(items[0].Payload, "two");
}

// F-9 was never queued: the call for it succeeds without adding a row, and F-1 gets the new
// payload and one more try.
TEST_F(OutboxTest, RequeueOnlyTouchesAnItemStillQueued) {
  queue("F-1", "one");
  auto r = db->transact([&](Tx& tx) -> Result<void> {
    if (auto q = requeue_if_queued(tx, {.Kind = "tarvo-sale", .Ref = "F-1", .Payload = "again"}); !q) return q;
    return requeue_if_queued(tx, {.Kind = "tarvo-sale", .Ref = "F-9", .Payload = "gone"});
  });
  ASSERT_TRUE(r) << r.error().message;
  auto items = pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Payload, "again");
  EXPECT_EQ(items[0].Tries, 1);
}

TEST_F(OutboxTest, QueuedCountsEveryItemOfAKindAndListsTheOldest) {
  for (int i = 0; i < 30; ++i) queue("F-" + std::to_string(100 + i));
  queue("x", "{}", "other");
  auto items = pending();
  // Refusing the oldest item would put it last in Pending's order, so finding it first below shows
  // that Queued sorts by age.
  ASSERT_TRUE(Retry(*db, items[0], "нет товара", true));
  auto summary = Queued(*db, kSale, 20);
  ASSERT_TRUE(summary) << summary.error().message;
  // The count covers all 30 sales although only 20 are listed, and leaves out the item of the
  // other kind.
  EXPECT_EQ(summary->Count, 30);
  ASSERT_EQ(summary->Oldest.size(), 20u);
  // By age, refused or not.
  EXPECT_EQ(summary->Oldest[0].Ref, "F-100");
  EXPECT_EQ(summary->Oldest[0].Note, "нет товара");
  EXPECT_EQ(summary->Oldest[19].Ref, "F-119");
}

TEST_F(OutboxTest, AnOlderFileGainsTheRefusedColumnAndKeepsItsItems) {
  // The fixture's database is closed before its file is removed, so that an older table can be
  // built under the same name.
  db.reset();
  std::filesystem::remove(file);
  testutil::raw_sql(file,
                    "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
                    " ref TEXT NOT NULL, payload TEXT NOT NULL, at TEXT NOT NULL,"
                    " tries INTEGER NOT NULL DEFAULT 0, note TEXT NOT NULL DEFAULT '');"
                    "CREATE UNIQUE INDEX outbox_item ON outbox(kind, ref);"
                    "INSERT INTO outbox (kind, ref, payload, at, tries, note) VALUES"
                    " ('tarvo-sale', 'F-1', '{}', '2026-01-01T00:00:00Z', 3, 'нет товара');");
  // Opening the file adds the missing column: the stored item is then read as not refused, with
  // its three tries and its time unchanged.
  db = open();
  ASSERT_TRUE(db);
  auto items = pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Tries, 3);
  EXPECT_FALSE(items[0].Refused);
  EXPECT_EQ(items[0].At, *parse_rfc3339("2026-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace rilo::store
