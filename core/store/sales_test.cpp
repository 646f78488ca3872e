/*
 * Exercises the store of receipts and refunds through its public calls against a real database,
 * reading rows back with plain SQL where the calls would hide a detail. Receipts go in through the
 * recording helper or straight SQL, refunds are opened on them, claimed and closed, and the lists
 * are then checked for order, limits and attached refunds. Several tests build on rows left by
 * their earlier steps, so the order of statements, and of the cases in a table, is part of what
 * they check.
 */
#include "core/store/sales.h"

#include <atomic>
#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/testing_sales.h"

namespace rilo::store {
namespace {

using namespace testutil;  // the receipt builders

class SalesTest : public testutil::SalesDBTest {
 protected:

  // ASSERT macros need a function returning void, so failures here are recorded with the non-fatal
  // kind and an empty receipt is returned. The calling test is marked failed but goes on running
  // with that empty receipt.
  sales::Sale read(std::string_view fiscal_id) {
    auto s = Sale(*db, fiscal_id);
    EXPECT_TRUE(s) << s.error().message;
    if (!s || !*s) {
      ADD_FAILURE() << "no receipt " << fiscal_id;
      return {};
    }
    return **s;
  }

  // A failed read gives an empty list besides its recorded failure, so a comparison with expected
  // ids fails too instead of reading an error as a value.
  std::vector<std::string> ids(const Result<std::vector<sales::Sale>>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list)
      for (const auto& s : *list) out.push_back(s.fiscal_id);
    return out;
  }

  // Receipts F0..F(n-1), written in one go; F(i) issued i seconds after 08:00.
  void many(int n) {
    // Plain SQL in a single transaction keeps hundreds of rows cheap, but it bypasses RecordSale,
    // so the takings' sums are not updated. Only the id and the time are given; the other columns
    // take the table's defaults, which must still decode as lines and payments for RecentSales to
    // list these rows.
    ASSERT_TRUE(db->transact([&](Tx& tx) -> Result<void> {
      for (int i = 0; i < n; ++i) {
        auto r = tx.exec("INSERT INTO sales (fiscal_id, issued_at) VALUES (?, ?)",
                         {"F" + std::to_string(i), stamp(at("2026-03-01T08:00:00Z") + std::chrono::seconds(i))});
        if (!r) return std::unexpected(r.error());
      }
      return {};
    }));
  }

  // Two lines, paid by card and cash.
  sales::Sale sample(std::string fiscal_id = "F1") {
    // The amounts agree: 45050 + 62500 on the lines and 100000 + 7550 in payments both make
    // 107550. The fraction of a second and the optional fields set below are there so that a round
    // trip which drops one of them shows up.
    auto s = receipt(std::move(fiscal_id), "L1", "SH1", "2026-03-01T10:20:30.25Z",
                     {line(1, "MILK", 45050, 1000, "Молоко", "04600000000011"), line(2, "CHEESE", 62500, 250)},
                     {paid(2, 100000), paid(1, 7550)});
    s.doc_number = 17;
    s.payments[0].rrn = "123456789012";
    s.payments[0].card_mask = "4400****1234";
    s.lines[0].vat_rate = money::VATRate(1600);
    s.lines[0].vat_amount = money::Amount(6214);
    s.lines[0].marking_codes = {"0104600000000011215abc"};
    return s;
  }
};

TEST_F(SalesTest, AReceiptReadsBackAsTheLaneSentIt) {
  const sales::Sale s = sample();
  record(s);
  EXPECT_EQ(wire(read("F1")), wire(s));
  // A missing receipt is not an error: the Result holds a value, and that value is an empty
  // optional. The two checks below test these two layers apart.
  auto none = Sale(*db, "F2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SalesTest, ReportingAReceiptAgainKeepsOneRowWithTheLatestReport) {
  record(sample());
  // The refund is opened before the repeats so that the end of the test can tell an update of the
  // row from anything that would lose what hangs on it.
  ASSERT_TRUE(BeginRefund(*db, refund("R1", "F1", {1})));

  // The same report after a lost answer writes nothing at all.
  const auto before = number("SELECT total_changes()");
  record(sample());
  EXPECT_EQ(number("SELECT total_changes()"), before);

  sales::Sale changed = sample();
  changed.total = money::Amount(99900);
  record(changed);
  EXPECT_EQ(number("SELECT count(*) FROM sales"), 1);
  const sales::Sale got = read("F1");
  EXPECT_EQ(got.total, money::Amount(99900));
  ASSERT_EQ(got.refunds.size(), 1u) << "its refunds stay";
  EXPECT_EQ(got.refunds[0].request_id, "R1");
}

// The outbox item a receipt is queued with.
OutboxItem queued_as(const sales::Sale& s) {
  // The fiscal id is the reference, so every report of one receipt points at the same item, while
  // the payload is the whole receipt and differs as soon as any field on the wire does.
  return {.Kind = "tarvo-sale", .Ref = s.fiscal_id, .Payload = wire(s), .At = s.issued_at};
}

TEST_F(SalesTest, AReceiptIsQueuedWithItsRecordOnceAndNotAgainAfterDelivery) {
  const sales::Sale s = sample();
  const OutboxItem item = queued_as(s);
  ASSERT_TRUE(RecordSale(*db, s, &item));
  auto queue = Pending(*db, 10);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].Ref, "F1");
  EXPECT_EQ((*queue)[0].At, s.issued_at);
  EXPECT_EQ((*queue)[0].Payload, wire(s));

  // The lane repeats while the receipt waits: one more try, same place.
  ASSERT_TRUE(Retry(*db, (*queue)[0], "кабинет не отвечает", false));
  // The row is unchanged, so RecordSale takes the requeue_if_queued branch. Retry counted the
  // first try and left a note; this repeat makes it two and clears the note.
  ASSERT_TRUE(RecordSale(*db, s, &item));
  queue = Pending(*db, 10);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].Tries, 2);
  EXPECT_EQ((*queue)[0].Note, "");

  // Delivered, then repeated unchanged after a lost answer: not again.
  ASSERT_TRUE(Sent(*db, (*queue)[0]));
  // Same branch as the repeat above, but the item has left the queue, so there is nothing to count
  // and nothing is added.
  ASSERT_TRUE(RecordSale(*db, s, &item));
  EXPECT_TRUE(Pending(*db, 10)->empty());

  // A changed receipt is news for 1C.
  sales::Sale changed = s;
  // One differing column, 17 to 18, is enough for the upsert to write the row, which sends
  // RecordSale to enqueue_in even though this fiscal id was delivered before.
  changed.doc_number = 18;
  const OutboxItem again = queued_as(changed);
  ASSERT_TRUE(RecordSale(*db, changed, &again));
  queue = Pending(*db, 10);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].Payload, wire(changed));
}

TEST_F(SalesTest, AReceiptThatCannotBeQueuedIsNotStored) {
  const sales::Sale s = sample();
  const OutboxItem bad{.Kind = "tarvo-sale"};  // no reference
  // The receipt is written before the item is queued, so the empty tables below show that the
  // queue's error rolls back the whole transaction.
  auto r = RecordSale(*db, s, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "store: an outbox item needs a kind and a reference");
  EXPECT_EQ(number("SELECT count(*) FROM sales"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM outbox"), 0);
}

TEST_F(SalesTest, ReceiptFailures) {
  auto empty = RecordSale(*db, sales::Sale{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "store: a sale needs a fiscal id");

  record(sample("F1"));
  // A second, readable receipt shows that one broken row fails the whole list rather than being
  // left out of it.
  record(sample("F2"));
  struct Case {
    std::string column, want;
  };
  const Case cases[] = {
      {"lines", "store: the lines of F1 are unreadable: "},
      {"payments", "store: the payments of F1 are unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // The text is cut-off JSON, written past RecordSale because that call can only store lists it
    // has serialized itself.
    ASSERT_TRUE(db->exec("UPDATE sales SET " + c.column + " = '[{' WHERE fiscal_id = 'F1'"));
    auto one = Sale(*db, "F1");
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error().message, ::testing::StartsWith(c.want));
    auto recent = RecentSales(*db, 10);
    ASSERT_FALSE(recent);
    EXPECT_THAT(recent.error().message, ::testing::StartsWith(c.want));
    auto since = ListedSalesSince(*db, kZeroTime, 10);
    // ListedSalesSince scans with Detail::Listed, which returns before the payments column is
    // decoded, so only broken lines can fail it.
    if (c.column == "payments") {
      EXPECT_TRUE(since) << "a list leaves payments unread";
    } else {
      ASSERT_FALSE(since);
      EXPECT_THAT(since.error().message, ::testing::StartsWith(c.want));
    }
    // Repairs the row for the next case: the broken text differs from the report's, so this is a
    // change and not an identical repeat. It also shows that an unreadable row can be recorded
    // over.
    ASSERT_TRUE(RecordSale(*db, sample("F1")));
  }

  // With the database closed the query itself fails, not the decoding of a row, so the error
  // carries the context of the list being read instead of a fiscal id.
  ASSERT_TRUE(db->Close());
  auto closed = RecentSales(*db, 10);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message, ::testing::StartsWith("store: reading recent sales: "));
  auto journal = ListedSalesSince(*db, kZeroTime, 10);
  ASSERT_FALSE(journal);
  EXPECT_THAT(journal.error().message, ::testing::StartsWith("store: reading sales journal: "));
}

TEST_F(SalesTest, RecentSalesLimits) {
  // One more than the largest limit accepted, so 500 is seen to cut the list, and a limit of 501
  // is seen to fall back to 50 rather than to 500. F500 is the newest and must lead whatever the
  // limit.
  many(501);
  struct Case {
    int limit;
    size_t want;
  };
  const Case cases[] = {{0, 50}, {-1, 50}, {501, 50}, {1, 1}, {500, 500}};
  for (const auto& c : cases) {
    auto list = RecentSales(*db, c.limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << c.limit;
    EXPECT_EQ(list->front().fiscal_id, "F500");
  }
  // Both 0 and 10001 are out of range and become 5000, which is more than the 501 rows stored, so
  // all of them come back; 7 is in range and is used as given.
  auto since = ListedSalesSince(*db, kZeroTime, 0);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 501u) << "up to 5000 by default";
  since = ListedSalesSince(*db, kZeroTime, 10001);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 501u);
  since = ListedSalesSince(*db, kZeroTime, 7);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 7u);
}

TEST_F(SalesTest, NewestFirstByInstantNotByText) {
  // As text, 10:00:00Z sorts after 10:00:00.5Z; in time it comes before.
  record(receipt("A", "L1", "", "2026-03-01T10:00:00Z", {}));
  record(receipt("B", "L1", "", "2026-03-01T10:00:00.5Z", {}));
  record(receipt("C", "L1", "", "2026-03-01T10:00:00.25Z", {}));
  record(receipt("D", "L1", "", "2026-03-01T10:00:01Z", {}));
  // Two receipts of one instant: the later recorded first.
  record(receipt("E", "L1", "", "2026-03-01T09:00:00Z", {}));
  record(receipt("F", "L1", "", "2026-03-01T09:00:00Z", {}));
  // The sort key is the stamp without its Z. "10:00:00" is then a prefix of "10:00:00.5" and sorts
  // before it, whereas with the Z kept, '.' sorts before 'Z' and A would come out ahead of B and
  // C.
  EXPECT_THAT(ids(RecentSales(*db, 10)), ::testing::ElementsAre("D", "B", "C", "A", "F", "E"));
  EXPECT_THAT(ids(ListedSalesSince(*db, at("2026-03-01T10:00:00.25Z"), 10)), ::testing::ElementsAre("D", "B", "C"));
  // The lower bound has to be compared by the same trimmed key: against "10:00:00Z" as raw text, B
  // and C would fall below the bound and be lost.
  EXPECT_THAT(ids(ListedSalesSince(*db, at("2026-03-01T10:00:00Z"), 10)), ::testing::ElementsAre("D", "B", "C", "A"));
}

TEST_F(SalesTest, AJournalRangeTakesItsFirstInstantNotItsLastWithTheirRefundsOnly) {
  record(receipt("BEFORE", "L1", "", "2026-03-01T09:59:59.9Z", {line(1, "A", 100)}));
  record(receipt("FIRST", "L1", "", "2026-03-01T10:00:00Z", {line(1, "A", 100)}));
  record(receipt("INSIDE", "L1", "", "2026-03-01T10:30:00.5Z", {line(1, "A", 100)}));
  record(receipt("END", "L1", "", "2026-03-01T11:00:00Z", {line(1, "A", 100)}));
  // One refund lies inside the range and one on the receipt at its end, so the counts printed
  // after each id show which refunds were attached.
  ASSERT_TRUE(BeginRefund(*db, refund("R1", "INSIDE", {1}, 100)));
  ASSERT_TRUE(BeginRefund(*db, refund("R2", "END", {1}, 100)));
  const auto between = [&](Time from, Time to, int limit) {
    std::vector<std::string> out;
    auto r = ListedSalesBetween(*db, from, to, limit, [&](sales::Sale& s) {
      out.push_back(s.fiscal_id + ":" + std::to_string(s.refunds.size()));
    });
    EXPECT_TRUE(r) << r.error().message;
    return out;
  };
  EXPECT_THAT(between(at("2026-03-01T10:00:00Z"), at("2026-03-01T11:00:00Z"), 100),
              ::testing::ElementsAre("INSIDE:1", "FIRST:0"));
  // The limit keeps the newest receipts of the range, so FIRST is the one dropped.
  EXPECT_THAT(between(at("2026-03-01T10:00:00Z"), at("2026-03-01T11:00:00Z"), 1), ::testing::ElementsAre("INSIDE:1"));
  // A zero end becomes the key "~", which sorts after any stamp's digits, so END is now included
  // and brings its refund R2.
  EXPECT_THAT(between(at("2026-03-01T10:00:00Z"), kZeroTime, 100), ::testing::ElementsAre("END:1", "INSIDE:1", "FIRST:0"));
}

TEST_F(SalesTest, RefundsComeWithTheirReceiptOldestFirst) {
  record(sample("F1"));
  record(sample("F2"));
  // R2 is stored first but starts half a second after R1, so the expected R1, R2 can come only
  // from the start time and not from the order of insertion.
  ASSERT_TRUE(BeginRefund(*db, refund("R2", "F1", {2}, 500, "2026-03-01T12:00:00.5Z")));
  ASSERT_TRUE(BeginRefund(*db, refund("R1", "F1", {1}, 400, "2026-03-01T12:00:00Z")));
  ASSERT_TRUE(BeginRefund(*db, refund("R3", "F2", {}, 0)));
  // BeginRefund does not look for the receipt, so this succeeds; the refund simply appears under
  // none of the receipts read below.
  ASSERT_TRUE(BeginRefund(*db, refund("R4", "GONE", {1})));  // a receipt never reported

  auto refunds_of = [](const sales::Sale& s) {
    std::vector<std::string> out;
    for (const auto& r : s.refunds) out.push_back(r.request_id);
    return out;
  };
  EXPECT_THAT(refunds_of(read("F1")), ::testing::ElementsAre("R1", "R2"));
  auto recent = RecentSales(*db, 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Both samples have the same issue time, so F2, recorded later, comes first.
  EXPECT_THAT(refunds_of((*recent)[0]), ::testing::ElementsAre("R3"));
  EXPECT_THAT(refunds_of((*recent)[1]), ::testing::ElementsAre("R1", "R2"));

  // Unreadable refund lines or times never fail a read.
  ASSERT_TRUE(db->exec("UPDATE refunds SET lines = 'x', started_at = '' WHERE request_id = 'R2'"));
  const auto r2 = read("F1").refunds[0];
  EXPECT_EQ(r2.request_id, "R2") << "an unreadable time reads as the zero time, first";
  EXPECT_TRUE(r2.lines.empty());
  EXPECT_TRUE(is_zero(r2.started_at));
}

TEST_F(SalesTest, BeginRefundOpensAPendingClaim) {
  auto r = refund("R1", "F1", {1, 2}, 1000);
  // The insert binds kPending in place of this state, so a caller cannot open a refund that is
  // already final.
  r.state = "done";
  r.reason = "брак";
  ASSERT_TRUE(BeginRefund(*db, r));
  EXPECT_EQ(text("SELECT state FROM refunds WHERE request_id = 'R1'"), "pending");
  EXPECT_EQ(text("SELECT finished_at FROM refunds WHERE request_id = 'R1'"), "");
  EXPECT_EQ(text("SELECT lines FROM refunds WHERE request_id = 'R1'"), "[1,2]");

  // The other receipt and line make no difference: the request id alone must be unique. The error
  // gains a prefix but keeps its kind, which callers can test without reading the message.
  auto again = BeginRefund(*db, refund("R1", "F2", {3}));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, ::testing::StartsWith("store: opening refund R1: "));
  EXPECT_TRUE(again.error().is(kConstraint));
  for (auto bad : {refund("", "F1", {1}), refund("R9", "", {1})}) {
    auto e = BeginRefund(*db, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "store: a refund needs a request id and a sale");
  }
}

TEST_F(SalesTest, AFinishedOutcomeIsFinal) {
  struct Case {
    std::string name;
    std::vector<std::string> reports;  // states reported one after another
    std::string want_state;
    std::string refused;  // the error of the last report; empty: accepted
  };
  const Case cases[] = {
      {"done", {"done"}, "done", ""},
      {"done twice", {"done", "done"}, "done", ""},
      {"failed twice", {"failed", "failed"}, "failed", ""},
      {"through a lane's own state", {"printing", "pending", "done"}, "done", ""},
      {"done, then failed", {"done", "failed"}, "done", "store: refund R1 has already ended as done"},
      {"failed, then done", {"failed", "done"}, "failed", "store: refund R1 has already ended as failed"},
      {"failed, then pending", {"failed", "pending"}, "failed", "store: refund R1 has already ended as failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, which lets all of them use the id R1.
    ASSERT_TRUE(db->exec("DELETE FROM refunds"));
    ASSERT_TRUE(BeginRefund(*db, refund("R1", "F1", {1})));
    Result<void> last;
    std::int64_t amount = 100;
    for (const auto& state : c.reports) {
      // The amount grows with every report, 100 for the first and 101 for the second, so a refused
      // second report that had still written something would show in the amount checked below.
      auto report = ended(refund("R1", "F1", {1}, amount++), state);
      report.refund_fiscal_id = "RF-" + state;
      last = FinishRefund(*db, report);
    }
    EXPECT_EQ(text("SELECT state FROM refunds"), c.want_state);
    if (c.refused.empty()) {
      EXPECT_TRUE(last) << last.error().message;
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message, c.refused);
      EXPECT_TRUE(last.error().is(kRefundFinished));
      // The first outcome's details stand.
      EXPECT_EQ(text("SELECT refund_fiscal_id FROM refunds"), "RF-" + c.want_state);
      EXPECT_EQ(number("SELECT amount FROM refunds"), 100);
    }
  }
  // The row of the last case is still there: its "failed" report set the finish time, and the
  // refused "pending" did not clear it.
  EXPECT_EQ(text("SELECT finished_at FROM refunds"), "2026-03-01T12:05:00Z");

  auto unknown = FinishRefund(*db, ended(refund("R404", "F1", {}), "done"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "store: no refund R404 to close");
  EXPECT_TRUE(unknown.error().is(kNoRefund));
}

TEST_F(SalesTest, AnUnfinishedReportKeepsTheFinishTimeEmpty) {
  ASSERT_TRUE(BeginRefund(*db, refund("R1", "F1", {1})));
  auto report = refund("R1", "F1", {1});
  report.state = "printing";
  // FinishRefund also records states that are not outcomes. A zero finish time is stored as empty
  // text, which scan_refund skips, so the field reads back as the zero time.
  ASSERT_TRUE(FinishRefund(*db, report));
  EXPECT_EQ(text("SELECT finished_at FROM refunds"), "");
  EXPECT_EQ(text("SELECT state FROM refunds"), "printing");
}

TEST_F(SalesTest, ClaimsCheckTheReceiptsLines) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", 100), line(2, "B", 200), line(3, "C", 300)}));
  ASSERT_TRUE(BeginRefund(*db, refund("HELD", "F1", {2})));
  ASSERT_TRUE(BeginRefund(*db, refund("LOOSE", "F1", {3})));
  ASSERT_TRUE(FinishRefund(*db, ended(refund("LOOSE", "F1", {3}), "failed")));

  struct Case {
    std::string name;
    sales::Refund claim;
    Claim want;
    std::int64_t line;
  };
  const Case cases[] = {
      {"no such receipt", refund("R1", "F9", {1}), Claim::NoSale, 0},
      {"a line the receipt lacks", refund("R1", "F1", {1, 9}), Claim::NoLine, 9},
      {"a held line", refund("R1", "F1", {1, 2}), Claim::Taken, 2},
      {"the lines given first are checked first", refund("R1", "F1", {2, 9}), Claim::Taken, 2},
      {"a line a failed refund let go", refund("R1", "F1", {3}), Claim::Claimed, 0},
      {"nothing claimed holds nothing", refund("R2", "F1", {}), Claim::Claimed, 0},
      {"the free line", refund("R3", "F1", {1}), Claim::Claimed, 0},
      {"then nothing is left", refund("R4", "F1", {1}), Claim::Taken, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClaimRefund(*db, c.claim);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->outcome, c.want);
    EXPECT_EQ(got->line, c.line);
  }
  EXPECT_EQ(number("SELECT count(*) FROM refunds"), 5);
  EXPECT_FALSE(sales::refundable(read("F1")));

  auto twice = ClaimRefund(*db, refund("R3", "F1", {}));
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message, ::testing::StartsWith("store: opening refund R3: "));
}

TEST_F(SalesTest, OfConcurrentClaimsOfALineExactlyOneWins) {
  record(receipt("F1", "L1", "SH1", "2026-03-01T10:00:00Z", {line(1, "A", 100), line(2, "B", 200)}));
  constexpr int kLanes = 12;
  // Holds every thread until all twelve are running, so that the claims really overlap.
  std::barrier start(kLanes);
  std::atomic<int> won{0}, taken{0}, failed{0};
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    // The index is captured by value because the loop changes it while threads run. It gives each
    // lane its own request id, so no claim can pass as a repeat of another's.
    lanes.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = ClaimRefund(*db, refund("R" + std::to_string(i), "F1", {2, 1}));
      if (!r) ++failed;
      else if (r->outcome == Claim::Claimed) ++won;
      else if (r->outcome == Claim::Taken) ++taken;
    });
  }
  for (auto& t : lanes) t.join();
  EXPECT_EQ(won.load(), 1);
  // The losers must all see the winner's lines as held. A NoSale or NoLine outcome is counted
  // nowhere and would leave this short of 11, and contention on the database must not surface as
  // an error.
  EXPECT_EQ(taken.load(), kLanes - 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM refunds"), 1);
}

TEST_F(SalesTest, UnfinishedRefundsAreEveryClaimWithoutAnOutcome) {
  // Start times run against the order of insertion, so the oldest-first result cannot come from
  // row order. R1 and R2 differ only by half a second, which checks the trimmed key for refunds as
  // well.
  for (auto [id, started] : {std::pair{"R1", "2026-03-01T12:00:00.5Z"}, {"R2", "2026-03-01T12:00:00Z"},
                             {"R3", "2026-03-01T11:00:00Z"}, {"R4", "2026-03-01T10:00:00Z"},
                             {"R5", "2026-03-01T09:00:00Z"}}) {
    ASSERT_TRUE(BeginRefund(*db, refund(id, "F1", {}, 0, started)));
  }
  ASSERT_TRUE(FinishRefund(*db, ended(refund("R3", "F1", {}), "done")));
  ASSERT_TRUE(FinishRefund(*db, ended(refund("R4", "F1", {}), "failed")));
  auto printing = refund("R5", "F1", {});
  printing.state = "printing";
  // "printing" is not an outcome, so R5 stays listed, and closing leaves started_at alone, so it
  // keeps its place as the oldest.
  ASSERT_TRUE(FinishRefund(*db, printing));

  auto stuck = UnfinishedRefunds(*db);
  ASSERT_TRUE(stuck);
  std::vector<std::string> got;
  for (const auto& r : *stuck) got.push_back(r.request_id + ":" + r.state);
  EXPECT_THAT(got, ::testing::ElementsAre("R5:printing", "R2:pending", "R1:pending"));
  // Index 1 is R2, which was only opened: it carries the staff name from its opening and has no
  // finish time.
  EXPECT_EQ((*stuck)[1].by_name, "Айгерим");
  EXPECT_TRUE(is_zero((*stuck)[1].finished_at));
}

}  // namespace
}  // namespace rilo::store
