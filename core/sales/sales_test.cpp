/*
 * Pins the JSON form of the sales records and the rules for refunds and receipts. The record tests
 * pass text through reencode, which reads it into a record and writes it back, and compare whole
 * strings, so key order and omitted keys count as much as values. The listing tests hold the
 * streaming line reader against the one that works from a parsed document. The rule tests start
 * each case from the consistent receipt of three_lines, change that copy, and compare the held
 * lines or the exact Russian message.
 */
#include "core/sales/sales.h"

#include <functional>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/testing.h"

namespace rilo::sales {
namespace {

using json::reencode;

// The run member holds one instantiation of reencode, so a single table can mix record types. The
// rule tests below declare their own local Case, which hides this one.
struct Case {
  std::string name;
  std::function<std::string(std::string_view)> run;
  std::string in, want;
};

// Has every key of a line, none empty and in wire order, so it must come back unchanged. The sums
// agree with each other: 2000 thousandths at 49000 is 98000, less the 1000 discount is 97000, and
// 97000 * 1600 / 11600 gives the VAT of 13379.
const std::string kFullLine =
    R"({"index":1,"sku":"A1","ntin":"NT1","gtin":"04600000000011","name":"Beer","unit":"pcs",)"
    R"("qty":2000,"unitPrice":49000,"discount":1000,"total":97000,"vatRate":1600,)"
    R"("vatAmount":13379,"markingCodes":["010460000000001121abc","010460000000001121abd"]})";
const std::string kFullPayment =
    R"({"kind":2,"amount":97000,"rrn":"123456789012","authCode":"A1B2","cardMask":"4400****1234",)"
    R"("orderNumber":"O-7","method":1})";
// The finish time has a fraction of .25, which must come back with just those digits, neither
// padded nor cut.
const std::string kDoneRefund =
    R"({"requestId":"R1","fiscalId":"F1","laneId":"L2","by":"S1","byName":"Aigerim","state":"done",)"
    R"("startedAt":"2026-03-01T11:00:00Z","finishedAt":"2026-03-01T11:01:30.25Z","amount":49000,)"
    R"("lines":[1],"reason":"broken","refundFiscalId":"F9","rrn":"998877","note":"ok"})";

TEST(SaleRecords, KeyOrderOmissionsAndUnknownKeys) {
  const std::string full_sale =
      R"({"fiscalId":"F1","laneId":"L2","transactionId":"T1","shiftId":"SH1",)"
      R"("issuedAt":"2026-03-01T10:20:30.5Z","docNumber":17,"total":97000,)"
      R"("lines":[)" + kFullLine + R"(],"payments":[)" + kFullPayment + R"(],)"
      R"("refunds":[)" + kDoneRefund + R"(]})";

  // Where want differs from in, the row shows a rule: an unknown key such as printer is dropped,
  // an empty refunds list vanishes while empty lines and payments stay as [], and an empty sales
  // list turns into null. In the totals row the kinds must come out in text order, "1", "10", "2",
  // not in the numeric order 1, 2, 10 in which the ByKind map holds them.
  Case cases[] = {
      {"full sale", reencode<Sale>, full_sale, full_sale},
      {"bare sale writes its lists", reencode<Sale>,
       R"({"fiscalId":"F2","refunds":[],"printer":{"model":"x"}})",
       R"({"fiscalId":"F2","laneId":"","transactionId":"","shiftId":"",)"
       R"("issuedAt":"0001-01-01T00:00:00Z","total":0,"lines":[],"payments":[]})"},
      {"bare line and payment", reencode<SaleList>,
       R"({"sales":[{"fiscalId":"F3","lines":[{"sku":"B2","discount":0,"markingCodes":[]}],)"
       R"("payments":[{"kind":1,"amount":500,"rrn":""}]}]})",
       R"({"sales":[{"fiscalId":"F3","laneId":"","transactionId":"","shiftId":"",)"
       R"("issuedAt":"0001-01-01T00:00:00Z","total":0,)"
       R"("lines":[{"index":0,"sku":"B2","name":"","unit":"","qty":0,"unitPrice":0,"total":0,)"
       R"("vatRate":0,"vatAmount":0}],"payments":[{"kind":1,"amount":500}]}]})"},
      {"no sales", reencode<SaleList>, R"({"sales":[]})", R"({"sales":null})"},
      {"unfinished refund", reencode<Refund>,
       R"({"requestId":"R2","fiscalId":"F1","state":"pending","startedAt":"2026-03-01T11:00:00Z"})",
       R"({"requestId":"R2","fiscalId":"F1","laneId":"","by":"","state":"pending",)"
       R"("startedAt":"2026-03-01T11:00:00Z","finishedAt":"0001-01-01T00:00:00Z","amount":0,)"
       R"("lines":[]})"},
      {"totals by payment kind", reencode<Totals>,
       R"({"byKind":{"2":3000,"10":50,"1":7000},"sales":3,"salesTotal":10050,"refunds":1,)"
       R"("refundsTotal":-500,"shiftId":"SH1"})",
       R"({"shiftId":"SH1","sales":3,"salesTotal":10050,"refunds":1,"refundsTotal":-500,)"
       R"("byKind":{"1":7000,"10":50,"2":3000}})"},
      {"empty totals", reencode<Totals>, R"({"byKind":{}})",
       R"({"sales":0,"salesTotal":0,"refunds":0,"refundsTotal":0})"},
      {"shift summary", reencode<ShiftSummary>,
       R"({"shiftId":"","laneId":"L1","startedAt":"2026-03-01T08:00:00Z",)"
       R"("lastSaleAt":"2026-03-01T19:00:00Z","sales":2,"salesTotal":1001,"refunds":0,)"
       R"("refundsTotal":0,"netTotal":1001,"averageCheck":500,"byKind":{"1":1001}})",
       R"({"shiftId":"","laneId":"L1","startedAt":"2026-03-01T08:00:00Z",)"
       R"("lastSaleAt":"2026-03-01T19:00:00Z","sales":2,"salesTotal":1001,"refunds":0,)"
       R"("refundsTotal":0,"netTotal":1001,"averageCheck":500,"byKind":{"1":1001}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.want) << c.name;
}

TEST(ReceiptRecords, KeyOrderOmissionsAndUnknownKeys) {
  const std::string full =
      R"({"to":"buyer@example.kz","store":"Market 7","language":"kk","receipt":{)"
      R"("fiscalId":"F1","total":"970.00","issuedAt":"01.03.2026 16:20","taxpayerName":"TOO Market",)"
      R"("taxpayerIn":"123456789012","registrationNumber":"RN1","cashboxNumber":"K2",)"
      R"("shiftNumber":14,"docNumber":17,"rounding":"0.02","vatTotal":"103.93",)"
      R"("vatNote":"incl. VAT","verifyUrl":"https://check.example.kz/?i=1\u0026f=2","offline":true,)"
      R"("lines":[{"name":"Beer","qty":"2","unitPrice":"490.00","total":"980.00","vatRate":"16%",)"
      R"("vatAmount":"105.00"},{"name":"Bag","qty":"1","total":"-10.00"}],)"
      R"("payments":[{"name":"Card","sum":"970.00"}]}})";
  // The second row leaves out the receipt, which must still be written, with its two keys that are
  // not omitted when empty.
  Case cases[] = {
      {"full receipt e-mail", reencode<ReceiptEmail>, full, full},
      {"bare receipt e-mail keeps its receipt", reencode<ReceiptEmail>,
       R"({"to":"a@b.kz","store":"","copy":true})",
       R"({"to":"a@b.kz","receipt":{"fiscalId":"","total":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.want) << c.name;
}

TEST(SaleRecords, RefusesKeysThatAreNoNumbers) {
  auto v = json::parse_first(R"({"byKind":{"card":100}})");
  // Stops here if the text itself does not parse, so the failure expected below can only come from
  // reading the key "card" into the integer-keyed map.
  ASSERT_TRUE(v);
  Totals t;
  auto r = json::read(*v, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "field byKind: dictionary key \"card\" is not a number");
}

// The listing reader must agree with the full reader on every field it keeps.
TEST(ListedLines, KeepsWhatListsShowAndAgreesWithTheFullReader) {
  const std::string stored = "[" + kFullLine + R"(,{"index":2,"sku":"B\"2","name":"\u041c\u043e\u043b\u043e\u043a\u043e \\ 1\n",)"
                             R"("unit":"kg","qty":1500,"unitPrice":100,"total":150,"vatRate":-1,"vatAmount":0,)"
                             R"("extra":{"deep":[1,"x",null,true,1.5]}}])";
  std::vector<Line> listed;
  ASSERT_TRUE(read_listed_lines(stored, listed));
  auto doc = json::parse_first(stored);
  ASSERT_TRUE(doc);
  std::vector<Line> full;
  ASSERT_TRUE(json::read(*doc, full));
  ASSERT_EQ(listed.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].index, full[i].index);
    EXPECT_EQ(listed[i].sku, full[i].sku);
    EXPECT_EQ(listed[i].gtin, full[i].gtin);
    EXPECT_EQ(listed[i].name, full[i].name);
    EXPECT_EQ(listed[i].qty, full[i].qty);
    EXPECT_EQ(listed[i].total, full[i].total);
    // The first stored line does carry marking codes, so an empty list here shows they were passed
    // over.
    EXPECT_TRUE(listed[i].marking_codes.empty());  // not a listed field
  }
  // Agreement alone would also hold if both readers decoded an escape wrongly in the same way, so
  // the decoded texts are checked literally too.
  EXPECT_EQ(listed[1].name, "Молоко \\ 1\n");
  EXPECT_EQ(listed[1].sku, "B\"2");

  // The vector still holds two lines from above, so the reader has to replace its contents, not
  // append to them.
  ASSERT_TRUE(read_listed_lines("[]", listed));
  EXPECT_TRUE(listed.empty());
}

TEST(ListedLines, RefusesWhatIsNoListOfLines) {
  // Covers a wrong outer value, wrong elements, fields of the wrong type, an unclosed list, a
  // second value after the list, and 18446744073709551615, which does not fit a signed 64-bit
  // index.
  for (std::string bad : {"", "{}", "7", R"("x")", "[1]", "[[]]", R"([{"index":"1"}])", R"([{"name":5}])",
                          R"([{"total":1.5}])", R"([{"qty":null}])", R"([{"index":1})", "[] []",
                          R"([{"index":18446744073709551615}])"}) {
    SCOPED_TRACE(bad);
    // Starts with one line in it, so the last check proves that a failed read empties the output,
    // even when a line was already read, as in the unclosed list.
    std::vector<Line> out{Line{}};
    EXPECT_FALSE(read_listed_lines(bad, out));
    EXPECT_TRUE(out.empty());
  }
}

Refund refund(std::string state, std::vector<std::int64_t> lines) {
  Refund r;
  // The id is built before state is moved from on the next line; swapped, it could lose the
  // state's name.
  r.request_id = "R-" + state;
  r.state = std::move(state);
  r.lines = std::move(lines);
  return r;
}

Sale three_lines() {
  Sale s;
  s.fiscal_id = "F1";
  s.lane_id = "L1";
  for (std::int64_t i = 1; i <= 3; ++i) {
    Line l;
    l.index = i;
    l.total = money::Amount(100 * i);
    s.lines.push_back(l);
  }
  s.total = money::Amount(600);
  s.payments = {Payment{.kind = 1, .amount = money::Amount(600)}};
  return s;
}

TEST(RefundRules, OnlyFailedRefundsLetGoOfTheirLines) {
  struct Case {
    std::string name;
    std::vector<Refund> refunds;
    std::set<std::int64_t> held;
    bool refundable;
  };
  // A receipt stays refundable while at least one of its three lines is free: claims on {1} and
  // {2, 3} together close it, a claim on {1, 2} does not. The "printing" row pins that a state the
  // code does not know holds its lines just as pending does.
  const Case cases[] = {
      {"no refunds", {}, {}, true},
      {"pending holds", {refund("pending", {1, 2})}, {1, 2}, true},
      {"done and pending hold everything", {refund("done", {1}), refund("pending", {2, 3})}, {1, 2, 3}, false},
      {"failed holds nothing", {refund("failed", {1, 2, 3})}, {}, true},
      {"an unknown state holds", {refund("printing", {3})}, {3}, true},
      {"an empty claim holds nothing", {refund("pending", {})}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sale s = three_lines();
    s.refunds = c.refunds;
    EXPECT_EQ(refunded_lines(s), c.held);
    EXPECT_EQ(refundable(s), c.refundable);
  }
  Sale empty;
  EXPECT_FALSE(refundable(empty)) << "a receipt without lines";
}

TEST(ReceiptCheck, ReceiptsMustAddUp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    std::function<void(Sale&)> change;
    std::string want;  // empty: accepted
  };
  // The expected text also fixes the order of the checks. The negative line leaves a sum of 100 -
  // 200 + 300 = 200, which differs from 600 as well, yet the sign must be what is reported. Sums
  // are given in tiyn and printed with two decimals, so 599 reads 5.99.
  const Case cases[] = {
      {"consistent", [](Sale&) {}, ""},
      {"nothing sold, nothing paid", [](Sale& s) { s.lines.clear(), s.payments.clear(), s.total = {}; }, ""},
      {"split payment", [](Sale& s) {
         s.payments = {Payment{.kind = 1, .amount = money::Amount(250)}, Payment{.kind = 2, .amount = money::Amount(350)}};
       }, ""},
      {"no lane", [](Sale& s) { s.lane_id = " "; }, "в чеке не указана касса"},
      {"negative total", [](Sale& s) { s.total = money::Amount(-600); }, "сумма чека отрицательная"},
      {"index twice", [](Sale& s) { s.lines[2].index = 1; }, "позиция 1 указана в чеке дважды"},
      {"negative line", [](Sale& s) { s.lines[1].total = money::Amount(-200); },
       "позиция 2: отрицательное количество или сумма"},
      {"negative quantity", [](Sale& s) { s.lines[0].qty = money::Qty(-1000); },
       "позиция 1: отрицательное количество или сумма"},
      {"lines short by a tiyn", [](Sale& s) { s.lines[0].total = money::Amount(99); },
       "позиции чека дают 5.99, а его сумма 6.00"},
      {"no lines", [](Sale& s) { s.lines.clear(); }, "позиции чека дают 0.00, а его сумма 6.00"},
      {"overpaid", [](Sale& s) { s.payments[0].amount = money::Amount(601); },
       "оплаты чека дают 6.01, а его сумма 6.00"},
      {"not paid", [](Sale& s) { s.payments.clear(); }, "оплаты чека дают 0.00, а его сумма 6.00"},
      {"negative payment", [](Sale& s) {
         // 700 - 100 still makes 600, so only the check on each payment's sign can refuse this
         // receipt.
         s.payments = {Payment{.kind = 1, .amount = money::Amount(700)}, Payment{.kind = 2, .amount = money::Amount(-100)}};
       }, "в чеке оплата с отрицательной суммой"},
      {"lines past the 64-bit range", [](Sale& s) {
         // Two maximal totals cannot be added in 64 bits; the check has to notice this instead of
         // wrapping round to a wrong sum.
         s.lines[0].total = s.lines[1].total = money::Amount(kMax);
       }, "суммы чека слишком велики"},
      {"payments past the 64-bit range", [](Sale& s) {
         s.payments = {Payment{.kind = 1, .amount = money::Amount(kMax)}, Payment{.kind = 2, .amount = money::Amount(kMax)}};
       }, "суммы чека слишком велики"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sale s = three_lines();
    c.change(s);
    auto r = check_receipt(s);
    // Success is mapped to an empty string, which is what the accepted cases have in want.
    EXPECT_EQ(r ? std::string() : r.error().message, c.want);
  }
}

}  // namespace
}  // namespace rilo::sales
