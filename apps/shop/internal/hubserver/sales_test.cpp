/*
 * Plays the lanes against a running service: receipts are posted, read back, claimed for refunds
 * and summed by shift, and the status and body are compared as text. Small builders make the JSON
 * for a receipt, a claim and an outcome, and a test bends one field to reach one refusal. Steps
 * within a test build on the records left by the earlier ones, so their order matters. One test
 * sends claims from many threads to check that a line is given to a single lane.
 */
#include "apps/shop/internal/hubserver/sales.h"

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/sales.h"

namespace rilo::hubserver {
namespace {

using testing::Service;
using testing::parse;

// A receipt of lines 1..3 (1.00, 2.00 and 3.50 tenge) on lane L1, shift SH1,
// paid in cash; change adjusts it before it is written.
std::string receipt(const std::string& fiscal_id, const std::function<void(json::object&)>& change = {}) {
  json::array lines;
  // In tiyn: 100 + 200 + 350 = 650, the same as the total and the cash payment below, so an
  // unchanged receipt passes check_receipt.
  const std::int64_t totals[] = {100, 200, 350};
  for (std::int64_t i = 0; i < 3; ++i) {
    lines.push_back(json::object{{"index", i + 1},      {"sku", "SKU" + std::to_string(i + 1)},
                                 {"name", "Товар"},     {"unit", "piece"},
                                 {"qty", 1000},         {"unitPrice", totals[i]},
                                 {"total", totals[i]},  {"vatRate", 1600},
                                 {"vatAmount", 0}});
  }
  json::object s{{"fiscalId", fiscal_id},
                 {"laneId", "L1"},
                 {"transactionId", "T-" + fiscal_id},
                 {"shiftId", "SH1"},
                 {"issuedAt", "2026-03-02T08:30:00Z"},
                 {"docNumber", 7},
                 {"total", 650},
                 {"lines", lines},
                 {"payments", json::array{json::object{{"kind", 1}, {"amount", 650}}}}};
  // Runs last, on the finished object, so that a test can overwrite or erase one field while the
  // rest still adds up.
  if (change) change(s);
  return json::write(s);
}

std::string claim(const std::string& request_id, const std::string& fiscal_id, json::array lines,
                  const std::string& lane = "L1") {
  return json::write(json::object{{"requestId", request_id}, {"fiscalId", fiscal_id},      {"laneId", lane},
                                  {"by", "S1"},              {"byName", "Айгерим"},        {"state", "pending"},
                                  {"startedAt", "2026-03-02T09:00:00Z"}, {"amount", 300}, {"lines", lines}});
}

std::string outcome(const std::string& state, std::int64_t amount = 300) {
  // Carries no request id: finishRefund takes it from the path and writes it over whatever the
  // body says.
  return json::write(json::object{{"state", state},
                                  {"finishedAt", "2026-03-02T09:01:00Z"},
                                  {"amount", amount},
                                  {"refundFiscalId", "RF-1"}});
}

class SalesService : public ::testing::Test {
 protected:
  void SetUp() override { s.start(); }

  // Status and body in one text, for short comparisons.
  std::string ask(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = s.lane(method, target, body);
    std::string text = r.body;
    // write_json_text ends each body with a newline; it is dropped here so that the expected texts
    // can do without it.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return std::to_string(r.status) + " " + text;
  }

  std::int64_t rows(std::string_view table) {
    auto n = s.db->query_int("SELECT count(*) FROM " + std::string(table));
    // A failed query gives -1, so that it cannot pass for an empty table where a test expects 0.
    return n && *n ? **n : -1;
  }

  Service s;
};

TEST_F(SalesService, AReceiptIsStoredOnceAndReadBack) {
  const std::string body = receipt("F1");
  EXPECT_EQ(ask("POST", "/api/v1/sales", body), R"(200 {"ok":true})");
  EXPECT_EQ(ask("POST", "/api/v1/sales", body), R"(200 {"ok":true})") << "a resend after a lost answer";
  EXPECT_EQ(rows("sales"), 1);

  auto r = s.lane("GET", "/api/v1/sales/F1");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole text is compared, so a field lost, added or changed in the store would show. With no
  // refunds yet, the reply has no key for them.
  EXPECT_EQ(json::write(parse(r.body)), body) << "as the lane sent it";
  EXPECT_EQ(ask("GET", "/api/v1/sales/F2"), R"(404 {"error":"not_found","detail":"такого чека нет"})");
}

TEST_F(SalesService, BadReceiptsAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // status and the start of the body
  };
  // The cases follow the order of recordSale: decoding (400), the receipt number (400), then
  // check_receipt (422). Each sum is off in one place: a total of 651 against lines of 650 reads
  // as 6.50 and 6.51, and a payment of 600 against 650 as 6.00 and 6.50. The doubled index leaves
  // the sums right, so only the index check can refuse it.
  const Case cases[] = {
      {"not JSON", "{\"fiscalId\":", R"(400 {"error":"bad_request","detail":"не удалось разобрать запрос: )"},
      {"not a record", "[1,2]", R"(400 {"error":"bad_request","detail":"не удалось разобрать запрос: )"},
      {"money as text", receipt("F1", [](json::object& s) { s["total"] = "6.50"; }),
       R"(400 {"error":"bad_request","detail":"не удалось разобрать запрос: field total: )"},
      {"a fractional sum", receipt("F1", [](json::object& s) { s["total"] = 650.5; }),
       R"(400 {"error":"bad_request","detail":"не удалось разобрать запрос: field total: )"},
      {"no fiscal id", receipt("", {}), R"(400 {"error":"no_receipt","detail":"чек без номера"})"},
      {"a blank fiscal id", receipt("  ", {}), R"(400 {"error":"no_receipt","detail":"чек без номера"})"},
      {"no lane", receipt("F1", [](json::object& s) { s.erase("laneId"); }),
       R"(422 {"error":"bad_receipt","detail":"в чеке не указана касса"})"},
      {"lines short of the total", receipt("F1", [](json::object& s) { s["total"] = 651; }),
       R"(422 {"error":"bad_receipt","detail":"позиции чека дают 6.50, а его сумма 6.51"})"},
      {"paid short of the total",
       receipt("F1", [](json::object& s) { s["payments"] = json::array{json::object{{"kind", 2}, {"amount", 600}}}; }),
       R"(422 {"error":"bad_receipt","detail":"оплаты чека дают 6.00, а его сумма 6.50"})"},
      {"a line index twice",
       receipt("F1", [](json::object& s) { s["lines"].as_array()[2].as_object()["index"] = 1; }),
       R"(422 {"error":"bad_receipt","detail":"позиция 1 указана в чеке дважды"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the start is compared, because the decoding errors go on with the parser's own words.
    EXPECT_THAT(ask("POST", "/api/v1/sales", c.body), ::testing::StartsWith(c.want));
  }
  EXPECT_TRUE(s.logs.contains("a receipt was refused"));

  // A body past 8 MiB is cut at the limit and does not decode.
  std::string big = receipt("F1", [](json::object& s) { s["transactionId"] = std::string(9 << 20, 'x'); });
  // The one field alone takes 9 MiB, so the cut falls inside its string and leaves the JSON
  // unclosed.
  EXPECT_THAT(ask("POST", "/api/v1/sales", big), ::testing::StartsWith(R"(400 {"error":"bad_request")"));

  // Without the lane key nothing is read at all.
  for (const auto& key : {std::string(), std::string("wrong-key")}) {
    httpd::testing::Headers h;
    // An empty key stands for a request with no header at all. The other goes without the "Bearer
    // " prefix, which presented_key allows, so it is refused for its value and not for its form.
    if (!key.empty()) h.emplace_back("Authorization", key);
    auto r = s.call("POST", "/api/v1/sales", receipt("F1"), h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"unauthorised\",\"detail\":\"нужен ключ кассы\"}\n");
  }
  // Covers every refusal above: none of them left a row.
  EXPECT_EQ(rows("sales"), 0);
}

TEST_F(SalesService, RecentReceiptsNewestFirst) {
  // An empty list is written as null, not as [], and a reader of this route has to accept that.
  EXPECT_EQ(ask("GET", "/api/v1/sales"), R"(200 {"sales":null})");
  // 55 receipts a minute apart, from 08:00 to 08:54: more than the default page of 50, with F54
  // the newest.
  for (int i = 0; i < 55; ++i) {
    auto body = receipt("F" + std::to_string(i), [&](json::object& s) {
      s["issuedAt"] = fmt::format("2026-03-02T08:{:02d}:00Z", i);
    });
    ASSERT_EQ(s.lane("POST", "/api/v1/sales", body).status, 200);
  }
  struct Case {
    std::string query;
    size_t want;
  };
  // decimal turns a missing or unreadable limit into 0, and the store answers 0 with its default
  // of 50. A limit of 501 also falls back to 50; were it cut to a nearby maximum, all 55 would
  // come back.
  const Case cases[] = {{"", 50}, {"?limit=abc", 50}, {"?limit=0", 50}, {"?limit=501", 50}, {"?limit=3", 3}};
  for (const auto& c : cases) {
    auto r = s.lane("GET", "/api/v1/sales" + c.query);
    ASSERT_EQ(r.status, 200);
    // Kept in a variable because list refers into it.
    const json::value doc = parse(r.body);
    const auto& list = doc.at("sales").as_array();
    EXPECT_EQ(list.size(), c.want) << c.query;
    EXPECT_EQ(list[0].at("fiscalId"), "F54");
  }
}

TEST_F(SalesService, ClaimingAndFinishingRefunds) {
  ASSERT_EQ(s.lane("POST", "/api/v1/sales", receipt("F1")).status, 200);
  struct Step {
    std::string name, method, target, body, want;
  };
  const std::string taken = R"(409 {"error":"already_refunded","detail":"эти позиции уже возвращают на другой кассе"})";
  const Step steps[] = {
      {"claim lines 1 and 2", "POST", "/api/v1/refunds", claim("R1", "F1", {1, 2}), R"(200 {"ok":true})"},
      {"line 2 on another lane", "POST", "/api/v1/refunds", claim("R2", "F1", {2}, "L2"), taken},
      {"the same request id", "POST", "/api/v1/refunds", claim("R1", "F1", {3}),
       R"(409 {"error":"refund_exists","detail":"store: opening refund R1: UNIQUE constraint failed: refunds.request_id"})"},
      {"a receipt the shop lacks", "POST", "/api/v1/refunds", claim("R3", "F9", {1}),
       R"(404 {"error":"not_found","detail":"такого чека нет в магазине"})"},
      {"a line the receipt lacks", "POST", "/api/v1/refunds", claim("R3", "F1", {3, 9}),
       R"(422 {"error":"no_such_line","detail":"позиции 9 нет в этом чеке"})"},
      {"no lane", "POST", "/api/v1/refunds", claim("R3", "F1", {3}, ""),
       R"(422 {"error":"no_lane","detail":"не указана касса"})"},
      {"no request id", "POST", "/api/v1/refunds", claim("", "F1", {3}),
       R"(400 {"error":"no_request","detail":"возврат без номера запроса"})"},
      {"not a refund", "POST", "/api/v1/refunds", R"({"lines":"all"})",
       R"(400 {"error":"bad_request","detail":"не удалось разобрать запрос: field lines: cannot read string as a list"})"},
      {"the first one failed", "PUT", "/api/v1/refunds/R1", outcome("failed"), R"(200 {"ok":true})"},
      {"so line 2 is free again", "POST", "/api/v1/refunds", claim("R2", "F1", {2}, "L2"), R"(200 {"ok":true})"},
      {"which is done", "PUT", "/api/v1/refunds/R2", outcome("done", 200), R"(200 {"ok":true})"},
      {"done is reported again", "PUT", "/api/v1/refunds/R2", outcome("done", 200), R"(200 {"ok":true})"},
      {"and cannot become failed", "PUT", "/api/v1/refunds/R2", outcome("failed"),
       R"(409 {"error":"refund_finished","detail":"возврат уже завершён с другим исходом"})"},
      {"so line 2 stays refunded", "POST", "/api/v1/refunds", claim("R4", "F1", {2}), taken},
      {"an outcome without a state", "PUT", "/api/v1/refunds/R2", outcome(""),
       R"(422 {"error":"no_state","detail":"не указано, чем закончился возврат"})"},
      {"an unknown refund", "PUT", "/api/v1/refunds/R404", outcome("done"),
       R"(404 {"error":"not_found","detail":"store: no refund R404 to close"})"},
      {"an empty claim holds nothing", "POST", "/api/v1/refunds", claim("R5", "F1", {}), R"(200 {"ok":true})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ask(step.method, step.target, step.body), step.want);
  }
  EXPECT_TRUE(s.logs.contains("a refund was refused: the lines are already claimed"));
  EXPECT_TRUE(s.logs.contains("msg=\"refund claimed\" receipt=F1 lane=L1 lines=\"[1 2]\" by=S1"));
  // The amount comes from the outcome, 200 or 2.00, not from the 300 of the claim.
  EXPECT_TRUE(s.logs.contains("msg=\"refund finished\" refund=R2 state=done amount=2.00"));

  auto r = s.lane("GET", "/api/v1/sales/F1");
  ASSERT_EQ(r.status, 200);
  const json::value doc = parse(r.body);
  const auto& refunds = doc.at("refunds").as_array();
  // The claims that were opened: R1 failed, R2 done, and R5 pending without lines. Refused claims
  // are not listed.
  ASSERT_EQ(refunds.size(), 3u);
  EXPECT_EQ(refunds[0].at("state"), "failed");
  EXPECT_EQ(refunds[1].at("state"), "done");
  EXPECT_EQ(refunds[2].at("state"), "pending");
}

TEST_F(SalesService, ConcurrentClaimsOfOneReceiptHaveOneWinnerAndCountOnce) {
  ASSERT_EQ(s.lane("POST", "/api/v1/sales", receipt("F1")).status, 200);
  constexpr int kLanes = 16;
  // Holds each thread until all 16 have their request ready, so that the claims overlap instead of
  // arriving one by one.
  std::barrier start(kLanes);
  std::atomic<int> won{0}, refused{0}, other{0};
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    // i is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    lanes.emplace_back([&, i] {
      // Every lane wants line 3, each with some other line.
      const std::string body = claim("R" + std::to_string(i), "F1", {i % 2 + 1, 3}, "L" + std::to_string(i));
      start.arrive_and_wait();
      // Anything but 200 and 409 is counted apart, so that a database error under load, a 500, is
      // not taken for an ordinary refusal.
      auto r = s.lane("POST", "/api/v1/refunds", body);
      (r.status == 200 ? won : r.status == 409 ? refused : other)++;
    });
  }
  for (auto& t : lanes) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kLanes - 1);
  EXPECT_EQ(other.load(), 0);
  // The 15 losers left no row: the check of the lines and the opening of the claim are one
  // transaction.
  EXPECT_EQ(rows("refunds"), 1);

  // Unfinished, the winner is stuck for the floor to see, and counts nothing.
  auto stuck = store::UnfinishedRefunds(*s.db);
  ASSERT_TRUE(stuck);
  ASSERT_EQ(stuck->size(), 1u);
  // Which lane wins depends on timing, so the id is taken from the store.
  const std::string winner = stuck->front().request_id;
  EXPECT_EQ(ask("GET", "/api/v1/totals?shift=SH1"),
            R"(200 {"shiftId":"SH1","sales":1,"salesTotal":650,"refunds":0,"refundsTotal":0,"byKind":{"1":650}})");

  // Done, reported twice (a lost answer), it counts once.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ask("PUT", "/api/v1/refunds/" + winner, outcome("done")), R"(200 {"ok":true})");
  // 300 and not 600, although done was reported twice. The refund stands beside the sales:
  // salesTotal and byKind keep the full 650.
  EXPECT_EQ(ask("GET", "/api/v1/totals?shift=SH1"),
            R"(200 {"shiftId":"SH1","sales":1,"salesTotal":650,"refunds":1,"refundsTotal":300,"byKind":{"1":650}})");
  stuck = store::UnfinishedRefunds(*s.db);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->empty());
}

TEST_F(SalesService, ShiftTotalsOverEveryLane) {
  constexpr std::int64_t k2p53 = std::int64_t{1} << 53;  // past it a double loses tiyn
  auto on = [](std::string lane, std::string shift, std::int64_t amount, std::int64_t kind) {
    // Captures by copy, since the returned function outlives the arguments. The total, the single
    // line and the single payment all get the same amount, so check_receipt passes whatever it is.
    return [=](json::object& s) {
      s["laneId"] = lane;
      s["shiftId"] = shift;
      s["total"] = amount;
      s["lines"] = json::array{json::object{{"index", 1}, {"sku", "A"}, {"total", amount}}};
      s["payments"] = json::array{json::object{{"kind", kind}, {"amount", amount}}};
    };
  };
  // SH1 is shared by two lanes, F3 belongs to another shift and F4 to none. F1 is
  // 9007199254740993, which a double cannot hold exactly, so a sum or a reply that went through
  // one would come out wrong.
  const std::pair<std::string, std::function<void(json::object&)>> receipts[] = {
      {"F1", on("L1", "SH1", k2p53 + 1, 1)},
      {"F2", on("L2", "SH1", 1, 2)},
      {"F3", on("L2", "SH2", 500, 1)},
      {"F4", on("L3", "", 700, 3)},
  };
  for (const auto& [id, change] : receipts) ASSERT_EQ(ask("POST", "/api/v1/sales", receipt(id, change)), R"(200 {"ok":true})");
  // The claim names no shift, and the refund is counted under SH1, the shift of receipt F2. Its
  // total below is the 1 of the outcome, not the 300 claimed.
  ASSERT_EQ(ask("POST", "/api/v1/refunds", claim("R1", "F2", {1})), R"(200 {"ok":true})");
  ASSERT_EQ(ask("PUT", "/api/v1/refunds/R1", outcome("done", 1)), R"(200 {"ok":true})");
  ASSERT_EQ(ask("POST", "/api/v1/refunds", claim("R2", "F1", {1})), R"(200 {"ok":true})");  // still pending

  // F1 and F2 together: 2^53 + 1 and 1 make 2^53 + 2.
  const std::string sum = std::to_string(k2p53 + 2);
  EXPECT_EQ(ask("GET", "/api/v1/totals?shift=SH1"),
            R"(200 {"shiftId":"SH1","sales":2,"salesTotal":)" + sum +
                R"(,"refunds":1,"refundsTotal":1,"byKind":{"1":)" + std::to_string(k2p53 + 1) + R"(,"2":1}})");
  // Without a shift the route does not sum everything: it answers for the receipts that have none,
  // here F4 alone, and leaves shiftId out.
  EXPECT_EQ(ask("GET", "/api/v1/totals"),
            R"(200 {"sales":1,"salesTotal":700,"refunds":0,"refundsTotal":0,"byKind":{"3":700}})");
  // An unknown shift is no error: it gets 200 with zeros, and byKind is left out when there is
  // nothing to list.
  EXPECT_EQ(ask("GET", "/api/v1/totals?shift=SH9"), R"(200 {"shiftId":"SH9","sales":0,"salesTotal":0,"refunds":0,"refundsTotal":0})");
}

}  // namespace
}  // namespace rilo::hubserver
