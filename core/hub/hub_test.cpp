/*
 * Pins down the exact JSON text of the lane records. A table of cases decodes a document into a
 * record, encodes it again and compares the whole string, so key order, omitted keys and nulls all
 * count. Further tests encode records built in code, check the error messages for wrongly typed
 * heartbeats, and compare the two ways of writing an ItemAnswer.
 */
#include "core/hub/hub.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/testing.h"

namespace rilo::hub {
namespace {

using json::reencode;

// run holds the reencode of one record type behind a common signature, which lets a single table
// mix different records.
struct Case {
  std::string name;
  std::function<std::string(std::string_view)> run;
  std::string in, want;
};

TEST(LaneRecords, KeyOrderOmissionsAndUnknownKeys) {
  const std::string full_heartbeat_keys =
      R"("laneId":"L2","storeName":"Market 7","version":"3.1.0","online":true,)"
      R"("health":"printer offline","shiftOpen":true,"phase":"paying","total":"1234.50",)"
      R"("items":3,"requests":1,)"
      R"("approvals":[{"id":"A1","laneId":"L2","transactionId":"T9","kind":"age","lineId":2,)"
      R"("item":"Beer \u003c0.5\u003e","category":"alcohol","minAge":21,"detail":"check ID",)"
      R"("canApprove":true,"canDeny":true,"urgent":true,"since":"2026-03-01T10:20:30.5Z"}],)"
      R"("catalog":"v42","backlog":2,)"
      R"("lines":[{"name":"Bread","qty":"1","total":"250.00"},)"
      R"({"name":"Beer","qty":"2","total":"980.00","restricted":true,"minAge":21}],)"
      R"("responses":[{"requestId":"A0","laneId":"L2","kind":"age","staffId":"S1",)"
      R"("staffName":"Aigerim","action":"approve","waitedMs":4200,"at":"2026-03-01T10:19:00Z"}],)"
      R"("at":"2026-03-01T10:20:31.123456789Z")";
  const std::string full_heartbeat = "{" + full_heartbeat_keys + "}";

  // Serves as both input and expected output inside the decisions case, next to a second decision
  // that has only an id and an unknown key.
  const std::string full_decision =
      R"({"id":"D1","requestId":"A1","laneId":"L2","kind":"age","lineId":2,"action":"approve",)"
      R"("staffId":"S1","staffName":"Aigerim","role":"manager","reason":"ID seen",)"
      R"("at":"2026-03-01T10:21:00Z"})";
  // Both flags are true here because false ones are not written; the C2 command beside it in the
  // table sends "done":false and loses the key.
  const std::string full_command =
      R"({"id":"C1","laneId":"L2","kind":"refund","staffId":"S1","staffName":"Aigerim",)"
      R"("createdAt":"2026-03-01T10:22:00Z","reason":"broken bottle","lines":[1,3],)"
      R"("done":true,"ok":true,"detail":"printed"})";

  // Several inputs are deliberately out of order: the lane state starts with "stale" yet comes out
  // with the heartbeat's keys first, and photos B2, A1 come out as A1, B2 because a std::map sorts
  // them. The heartbeat without a basket gives its empty values explicitly, as "", 0, [] and null,
  // and all of them disappear. The item that was not found takes its expected text from a default
  // ItemToAdd, so changes to that record's keys do not break the case.
  Case cases[] = {
      {"full heartbeat, unknown keys dropped", reencode<Heartbeat>,
       R"({"future":{"x":1},)" + full_heartbeat_keys + R"(,"scale":"ok"})", full_heartbeat},
      {"heartbeat without a basket", reencode<Heartbeat>,
       R"({"laneId":"L1","online":false,"shiftOpen":false,"total":"","items":0,"lines":[],)"
       R"("approvals":null,"responses":[]})",
       R"({"laneId":"L1","online":false,"shiftOpen":false,"at":"0001-01-01T00:00:00Z"})"},
      {"lane state", reencode<LaneState>,
       R"({"stale":true,"lastSeen":"2026-03-01T10:20:31Z","laneId":"L3","online":true,)"
       R"("shiftOpen":false,"at":"2026-03-01T10:20:31Z"})",
       R"({"laneId":"L3","online":true,"shiftOpen":false,"at":"2026-03-01T10:20:31Z",)"
       R"("lastSeen":"2026-03-01T10:20:31Z","stale":true})"},
      {"bare approval request", reencode<ApprovalRequest>,
       R"({"id":"A2","laneId":"L1","kind":"weight"})",
       R"({"id":"A2","laneId":"L1","kind":"weight","canApprove":false,"canDeny":false,)"
       R"("since":"0001-01-01T00:00:00Z"})"},
      {"decisions", reencode<DecisionList>,
       R"({"decisions":[)" + full_decision + R"(,{"id":"D2","unknown":[1]}]})",
       R"({"decisions":[)" + full_decision +
           R"(,{"id":"D2","requestId":"","laneId":"","kind":"","action":"","staffId":"",)"
           R"("role":"","at":"0001-01-01T00:00:00Z"}]})"},
      // Lanes read an empty poll as null.
      {"no decisions", reencode<DecisionList>, R"({"decisions":[]})", R"({"decisions":null})"},
      {"no commands", reencode<CommandList>, R"({})", R"({"commands":null})"},
      {"commands", reencode<CommandList>,
       R"({"commands":[)" + full_command + R"(,{"id":"C2","lines":[],"done":false}]})",
       R"({"commands":[)" + full_command +
           R"(,{"id":"C2","laneId":"","kind":"","staffId":"","createdAt":"0001-01-01T00:00:00Z"}]})"},
      {"command result", reencode<CommandResult>, R"({"ok":false,"detail":""})", R"({"ok":false})"},
      {"automatic report", reencode<AutomaticReport>,
       R"({"detail":"","kind":"x","id":"R1","generatedAt":"2026-03-01T23:59:59.9Z"})",
       R"({"id":"R1","kind":"x","generatedAt":"2026-03-01T23:59:59.9Z","detail":""})"},
      {"health", reencode<Health>,
       R"({"ok":true,"store":"Market 7","version":"2.8.3","lanes":4,"articles":1200,)"
       R"("now":"2026-03-01T10:20:30Z","startedAt":"2026-03-01T08:00:00Z"})",
       R"({"ok":true,"store":"Market 7","version":"2.8.3","lanes":4,"articles":1200,)"
       R"("now":"2026-03-01T10:20:30Z","startedAt":"2026-03-01T08:00:00Z"})"},
      {"name not found", reencode<NameAnswer>, R"({"found":false,"name":""})", R"({"found":false})"},
      {"item not found still carries an item", reencode<ItemAnswer>, R"({"found":false})",
       R"({"found":false,"item":)" + json::write(json::to_value(products::ItemToAdd{})) + "}"},
      {"catalogue", reencode<Catalog>,
       R"({"unresolved":1,"photos":{"B2":"/photos/B2.jpg","A1":"/photos/A1.jpg"},)"
       R"("embeddedBarcodes":[{"name":"w","pattern":"22IIIIIWWWWWC","value":"weight-grams"}],)"
       R"("products":[{"sku":"A1","names":{"ru":"Хлеб"},"price":"250.00","vat":"12","unit":"piece"}],)"
       R"("version":"v1"})",
       R"({"version":"v1",)"
       R"("products":[{"sku":"A1","names":{"ru":"Хлеб"},"price":"250.00","vat":"12","unit":"piece"}],)"
       R"("embeddedBarcodes":[{"name":"w","pattern":"22IIIIIWWWWWC","value":"weight-grams"}],)"
       R"("photos":{"A1":"/photos/A1.jpg","B2":"/photos/B2.jpg"},"unresolved":1})"},
      {"empty catalogue", reencode<Catalog>,
       R"({"version":"v0","products":[],"photos":{},"unresolved":0})",
       R"({"version":"v0","products":null,"embeddedBarcodes":null})"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rest; the name tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.want) << c.name;
}

// Covers members that no document has set, where the output rests on the defaults in the structs
// alone.
TEST(LaneRecords, ZeroValuesAreWrittenAsTheRecordsSay) {
  // A record built in code, not decoded: times default to the zero time.
  Heartbeat hb;
  hb.lane_id = "L1";
  EXPECT_EQ(json::write(json::to_value(hb)),
            R"({"laneId":"L1","online":false,"shiftOpen":false,"at":"0001-01-01T00:00:00Z"})");
  // Of an untouched Command five keys remain: four empty texts and the zero time.
  Command c;
  EXPECT_EQ(json::write(json::to_value(c)),
            R"({"id":"","laneId":"","kind":"","staffId":"","createdAt":"0001-01-01T00:00:00Z"})");
}

// Each input is valid JSON with one wrong type. The message gives the path from the outside in,
// with list items counted from 0: "field approvals: item 0: field minAge" is the first request's
// age.
TEST(LaneRecords, WrongTypesAreRefused) {
  struct Bad {
    std::string in, want;
  } cases[] = {
      {R"({"laneId":"L1","online":"yes"})", "field online: cannot read string as a bool"},
      {R"({"laneId":"L1","at":"yesterday"})", "field at: "},
      {R"({"approvals":[{"id":"A1","minAge":"18"}]})",
       "field approvals: item 0: field minAge: cannot read string as an integer"},
      {R"(["laneId"])", "cannot read array as an object"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_first(c.in);
    // Must stop the test on failure, as the next step dereferences v.
    ASSERT_TRUE(v) << c.in;
    // A new record for each row, so nothing read from an earlier row carries over.
    Heartbeat hb;
    auto r = json::read(*v, hb);
    ASSERT_FALSE(r) << c.in;
    // Only the start is compared: the bad time row expects just "field at: " and leaves the rest
    // of the wording open.
    EXPECT_THAT(r.error().message, ::testing::StartsWith(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace rilo::hub

namespace rilo::hub {
namespace {

// The item answer is also written straight to text; both encodings agree.
TEST(LaneRecords, ItemAnswerTextMatchesDocument) {
  // Left at its defaults to cover the answer for an article that was not found.
  ItemAnswer missing;
  ItemAnswer found;
  found.found = true;
  // Mixes Cyrillic letters, angle brackets, an ampersand and quotes, and the item's name below
  // adds a line break, because escaping is where two writers could easily differ.
  found.name = "Сүт <2,5%> & \"кефир\"";
  found.item.SKU = "MILK";
  found.item.GTIN = "04870001234560";
  found.item.Name = "Молоко\n3,2%";
  found.item.Qty = money::Qty(1000);
  found.item.UnitPrice = money::Amount(45000);
  // Negative values check that both writers treat the sign, or any special meaning of -1, alike.
  found.item.ListPrice = money::Amount(-1);
  found.item.VATRate = money::VATRate(-1);
  // Sets the highest and lowest of 32 bits: 2147483649 is above the signed limit of 2147483647, so
  // a writer that went through a signed 32-bit integer would print something else.
  found.item.Restrictions = policy::Restriction(0x80000001u);
  found.item.Weighed = true;
  for (const ItemAnswer* a : {&missing, &found}) {
    std::string text;
    json::append_json(text, *a);
    // Compares the two encodings with each other, not with a fixed text, so new item fields need
    // no change here.
    EXPECT_EQ(text, json::write(json::to_value(*a)));
  }
}

}  // namespace
}  // namespace rilo::hub
