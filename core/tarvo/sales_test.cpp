#include "core/tarvo/sales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tarvo/testing.h"

namespace rilo::tarvo {
namespace {

using ::testing::StartsWith;
using testing::StandIn;

constexpr std::string_view kMobileType = "aaaaaaaa-0000-0000-0000-000000000003";
constexpr std::string_view kMilkRef = "4f1c2d3e-aaaa-bbbb-cccc-0123456789ab";

Config pushing(std::string base = "") {
  return {.Login = std::string(testing::kLogin),
          .Password = std::string(testing::kPassword),
          .ScriptID = testing::kPriceScript,
          .OrganizationID = testing::kOrganization,
          .SalesScriptID = testing::kSalesScript,
          .CashPaymentTypeUID = std::string(testing::kCashType),
          .CardPaymentTypeUID = " " + std::string(testing::kCardType) + " ",
          .KKMByLane = {{std::string(testing::kLane), " " + std::string(testing::kRegister)}},
          .TerminalByLane = {{std::string(testing::kLane), std::string(testing::kTerminal)}},
          .BaseURL = std::move(base)};
}

// Money is in hundredths and quantity in thousandths, hence the division by 1000: 45000 * 2000 /
// 1000 = 90000, which is 900.00 for two pieces at 450.00.
sales::Line line(std::int64_t index, std::string sku, std::int64_t price, std::int64_t qty, std::string gtin = "") {
  sales::Line l;
  l.index = index;
  l.sku = std::move(sku);
  l.name = "Товар";
  l.gtin = std::move(gtin);
  l.qty = money::Qty(qty);
  l.unit_price = money::Amount(price);
  l.total = money::Amount(price * qty / 1000);
  return l;
}

// Two lines paid 500.00 in cash and 700.00 by card on the stand-in's lane.
sales::Sale two_lines() {
  sales::Sale s;
  s.fiscal_id = "FK-000123";
  s.lane_id = std::string(testing::kLane);
  // The fraction of a second must be dropped and not rounded: the expected document has :00, not
  // :01.
  s.issued_at = *parse_rfc3339("2026-03-02T16:30:00.9Z");
  s.lines = {line(1, "MILK", 45000, 2000, " 4600000000011 "), line(2, "BREAD", 30000, 1000)};
  // Set after line() has worked out the total, so the line stays at 300.00 and 900.00 + 300.00
  // matches the receipt's 1200.00. The amount is negative and must go out with its sign, as
  // -50.00.
  s.lines[1].discount = money::Amount(-5000);
  s.lines[1].marking_codes = {"010460000000001121abc"};
  s.total = money::Amount(120000);
  s.payments = {{.kind = 1, .amount = money::Amount(50000), .order_number = "ord-1"},
                {.kind = 2, .amount = money::Amount(70000), .rrn = "123456789012", .card_mask = "4400****1234",
                 .order_number = "ord-2"}};
  return s;
}

// The catalogue: MILK has a 1C reference, BREAD a plain code and barcodes.
const products::Product* article(std::string_view sku) {
  // Static, because the caller gets a pointer that must outlive the call.
  static const products::Product milk{.SKU = "MILK", .PosID = std::string(kMilkRef)};
  // This PosID does not have the form of a 1C id, so it is sent as a code, without the spaces but
  // with its leading zeros.
  static const products::Product bread{.SKU = "BREAD", .PosID = " 00042 ", .Barcodes = {"4600000000028", "4600000000035"}};
  if (sku == "MILK") return &milk;
  if (sku == "BREAD") return &bread;
  return nullptr;
}

// A text value as it is, anything else as JSON.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::write(v); }

// The ASSERT macros of gtest work only in functions that return void, so a body that does not
// parse is recorded with EXPECT and a default value is returned.
json::value vars_of(const std::string& body) {
  auto v = json::parse_first(body);
  EXPECT_TRUE(v) << body;
  return v ? v->at("vars") : json::value();
}

TEST(SaleDocument, CarriesTheReceiptAsOneCWantsIt) {
  Config cfg = pushing();
  cfg.TimeZone = "Asia/Tashkent";  // five hours ahead of UTC
  cfg.PostSales = true;
  auto body = sale_document(cfg, two_lines(), article);
  ASSERT_TRUE(body) << body.error().message;
  // Sums are JSON numbers written as decimals.
  EXPECT_THAT(*body, ::testing::HasSubstr(R"("doc_total":1200.00)"));
  // Checked in the raw text, since 500.00 and 500 are the same number once parsed.
  EXPECT_THAT(*body, ::testing::HasSubstr(R"("cash_total":500.00)"));
  // One stretch of text fixes the order of the keys too. A quantity of 2000 thousandths is written
  // as a plain 2, while sums keep two decimals even at zero.
  EXPECT_THAT(*body, ::testing::HasSubstr(R"("qty":2,"price":450.00,"amount":900.00,"discount_amount":0.00,)"
                                          R"("discount_percent":0)"));
  EXPECT_THAT(*body, ::testing::HasSubstr(R"("discount_amount":-50.00)"));

  const json::value v = vars_of(*body);
  EXPECT_EQ(str(v.at("fiscal_id")), "FK-000123");
  EXPECT_EQ(str(v.at("doc_uid")), document_id("FK-000123"));
  // 16:30 UTC is 21:30 in the zone set above. The text holds that local time with the offset
  // +00:00, so it carries the wall clock of the shop and not the same instant.
  EXPECT_EQ(str(v.at("now")), "@date:2026-03-02T21:30:00+00:00");
  // str() gives the number 1 and the text "1" alike, so these comparisons hold for either JSON
  // type.
  EXPECT_EQ(str(v.at("post")), "1");
  EXPECT_EQ(str(v.at("lines_expected")), "2");
  EXPECT_EQ(str(v.at("kkm")), "@object:Справочники.КассыККМ@uuid:" + std::string(testing::kRegister));

  const auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(str(items[0].at("link_key")), "1");
  // An article is named in one of two ways. MILK's PosID has the form of a 1C id and goes to
  // nom_uid with an empty code; BREAD's does not, so nom_uid is kZeroID and the PosID becomes the
  // code.
  EXPECT_EQ(str(items[0].at("nom_uid")), kMilkRef);
  EXPECT_EQ(str(items[0].at("code")), "");
  EXPECT_EQ(str(items[0].at("barcode")), "4600000000011");
  EXPECT_EQ(str(items[0].at("marking_codes")), "[]");
  EXPECT_EQ(str(items[1].at("link_key")), "2");
  EXPECT_EQ(str(items[1].at("nom_uid")), kZeroID);
  EXPECT_EQ(str(items[1].at("code")), "00042");
  EXPECT_EQ(str(items[1].at("barcode")), "4600000000028") << "the article's first barcode when the line has none";
  EXPECT_EQ(str(items[1].at("marking_codes")), R"(["010460000000001121abc"])");

  const auto& payments = v.at("payments").as_array();
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(str(payments[0].at("type_uid")), testing::kCashType);
  // A cash payment carries no terminal although the lane has one in TerminalByLane; the card
  // payment below gets it.
  EXPECT_EQ(str(payments[0].at("terminal_uid")), kZeroID);
  EXPECT_EQ(str(payments[0].at("rrn")), "ord-1") << "the order number when there is no RRN";
  EXPECT_EQ(str(payments[1].at("type_uid")), testing::kCardType);
  EXPECT_EQ(str(payments[1].at("terminal_uid")), testing::kTerminal);
  EXPECT_EQ(str(payments[1].at("card_number")), "4400****1234");
  EXPECT_EQ(str(payments[1].at("rrn")), "123456789012");
}

TEST(SaleDocument, UnknownArticlesAndDefaults) {
  sales::Sale s = two_lines();
  // With its gtin left in place the line would still carry a barcode of its own, and the empty
  // barcode expected below would not appear.
  s.lines[0].gtin.clear();
  s.lines[0].sku = "GONE";
  Config cfg = pushing();
  cfg.TerminalByLane.clear();
  auto body = sale_document(cfg, s, article);
  ASSERT_TRUE(body) << body.error().message;
  const json::value v = vars_of(*body);
  EXPECT_EQ(str(v.at("post")), "0");
  EXPECT_EQ(str(v.at("items").at(0).at("nom_uid")), kZeroID);
  EXPECT_EQ(str(v.at("items").at(0).at("code")), "");
  EXPECT_EQ(str(v.at("items").at(0).at("barcode")), "");
  EXPECT_EQ(str(v.at("payments").at(1).at("terminal_uid")), kZeroID) << "no terminal for the lane";

  // Without a cash payment the cash sum is still written, as 0.00, and not left out.
  s.payments = {{.kind = 2, .amount = s.total}};
  body = sale_document(cfg, s, article);
  ASSERT_TRUE(body);
  EXPECT_THAT(*body, ::testing::HasSubstr(R"("cash_total":0.00)"));
}

// Two of the cases concern one receipt, by its lane or its payment kind, and must be of kind
// kUnsendable. A missing script number or an unknown zone would stop the other receipts as well
// and must not be. The zone's message is compared only up to the colon, after which the cause
// follows.
TEST(SaleDocument, SettingsErrorsComeFirst) {
  sales::Sale qr = two_lines();
  qr.payments = {{.kind = 3, .amount = qr.total}};
  sales::Sale other_lane = two_lines();
  other_lane.lane_id = "lane-09";
  Config zone = pushing();
  zone.TimeZone = "Mars/Olympus";
  Config off = pushing();
  off.SalesScriptID = 0;
  struct Case {
    std::string name;
    Config cfg;
    sales::Sale sale;
    std::string want;
  } cases[] = {
      {"not configured", off, two_lines(), "выгрузка чеков в 1С не настроена"},
      {"lane without a register", pushing(), other_lane, "для кассы lane-09 не указан UID КассыККМ"},
      {"unknown zone", zone, two_lines(), "неверный часовой пояс \"Mars/Olympus\": "},
      {"QR without a type", pushing(), qr, "для вида оплаты 3 не указан UID 1С"},
  };
  for (const auto& c : cases) {
    auto r = sale_document(c.cfg, c.sale, article);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.want)) << c.name;
    // What fails for one receipt alone must not stop the others.
    EXPECT_EQ(r.error().is(kUnsendable), c.name == "lane without a register" || c.name == "QR without a type")
        << c.name;
  }
  // The same receipt of kind 3 passes once the mobile type is set, so that setting alone was what
  // it lacked.
  Config mobile = pushing();
  mobile.MobilePaymentTypeUID = std::string(kMobileType);
  EXPECT_TRUE(sale_document(mobile, qr, article));
}

TEST(DocumentID, IsAStableReferenceIdOfTheFiscalId) {
  EXPECT_EQ(document_id("FK-1"), document_id("FK-1"));
  EXPECT_NE(document_id("FK-1"), document_id("FK-2"));
  EXPECT_TRUE(is_ref_id(document_id("FK-1")));
  // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and holds the
  // UUID version. Version 8 is the one the standard leaves to custom contents, here a hash.
  EXPECT_EQ(document_id("FK-1")[14], '8');
}

// The lists are pasted in as raw JSON, so a caller must pass a valid array, "[]" for none. The
// four closing braces end why, results, result and the whole answer.
std::string sale_answer(bool ok, std::string created, std::string why) {
  return R"({"result":{"ok":)" + std::string(ok ? "true" : "false") + R"(,"results":{"created":{"items":)" +
         created + R"(},"why":{"items":)" + why + "}}}}";
}

// A non-empty created list decides first, even when ok is false; with nothing created, ok
// separates a refusal from a failure. In a refusal, 5 expected less 3 resolved gives 2 unknown
// lines, while 0 of 0 leaves it to the alcohol hours, where 23 lies outside 10 to 22. "5.0" counts
// as 0, so no line seems missing and the general message is given. An answer with even one gate
// field of the wrong type is a failure, not a refusal.
TEST(SaleAnswer, CreatedRefusedOrFailed) {
  struct Case {
    std::string name, answer;
    bool created, rejected;
    std::string want;
  } cases[] = {
      {"created", sale_answer(true, R"(["ЧекККМ 1"])", "[]"), true, false, ""},
      {"created though not ok", sale_answer(false, R"([{"ref": 1}])", "[]"), true, false, ""},
      {"unknown articles", sale_answer(true, "[]", R"([{"Resolved": 3, "Expected": "5"}])"), false, true,
       "1С не нашла 2 из 5 строк чека — этих товаров нет в её номенклатуре"},
      {"alcohol", sale_answer(true, "[]", R"([{"Resolved": 0, "Expected": 0, "AlcoLines": 1, "Hour": 23, "AlcoFrom": 10, "AlcoTo": "22"}])"),
       false, true, "в чеке алкоголь (строк: 1), а 1С принимает его только с 10:00 до 22:00 — чек пробит в 23:00"},
      {"decimals are not whole", sale_answer(true, "[]", R"([{"Resolved": 3.0, "Expected": "5.0"}])"), false, true,
       "1С отклонила чек: условие рецепта не выполнено"},
      {"only the first gate", sale_answer(true, "[]", R"([{}, {"Resolved": 1, "Expected": 2}])"), false, true,
       "1С отклонила чек: условие рецепта не выполнено"},
      {"no gate", sale_answer(true, "[]", "[]"), false, true, "1С не создала чек и не сказала почему"},
      {"not ok", sale_answer(false, "[]", "[]"), false, false, "1С не выполнила рецепт создания чека"},
      {"garbage", "<html>", false, false, "не удалось разобрать ответ создания чека: "},
      {"a gate as a list", sale_answer(true, "[]", R"([{"Hour": [1]}])"), false, false,
       "не удалось разобрать ответ создания чека: "},
  };
  for (const auto& c : cases) {
    auto r = read_sale_answer(c.answer);
    EXPECT_EQ(r.has_value(), c.created) << c.name;
    // A created receipt has no error to look at, so the checks below are for the other cases.
    if (r) continue;
    EXPECT_EQ(r.error().is(kRejected), c.rejected) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.want)) << c.name;
  }
}

// Zero stands both for a real 0 and for text that is not a whole number, so a caller cannot tell
// them apart. A fraction is not cut off: "12.0" does not give 12.
TEST(Whole, DecimalIntegersOnly) {
  EXPECT_EQ(whole(" 12 "), 12);
  EXPECT_EQ(whole("+7"), 7);
  EXPECT_EQ(whole("-3"), -3);
  EXPECT_EQ(whole("12.0"), 0);
  EXPECT_EQ(whole(""), 0);
  EXPECT_EQ(whole("x"), 0);
}

class SendSaleTest : public ::testing::Test {
 protected:
  // Must be declared before client, whose initializer asks it for its address: members are built
  // in the order of their declaration.
  StandIn cabinet;
  Client client{pushing(cabinet.url())};
  httpclient::Cancel cancel;
};

TEST_F(SendSaleTest, AReceiptIsCreatedInOneC) {
  ASSERT_TRUE(client.SendSale(cancel, two_lines(), article));
  EXPECT_EQ(cabinet.created(), (std::vector<std::string>{"FK-000123"}));
  auto runs = cabinet.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].script, testing::kSalesScript);
  EXPECT_EQ(runs[0].organization, testing::kOrganization);
  // The body sent can be compared with a document built afterwards because "now" is the receipt's
  // time of issue and not the current clock.
  EXPECT_EQ(runs[0].body, *sale_document(client.settings(), two_lines(), article));
}

TEST_F(SendSaleTest, ARefusalIsARejectionWithTheReason) {
  cabinet.refuse("FK-000123", R"({"Resolved": 1, "Expected": 2})");
  auto r = client.SendSale(cancel, two_lines(), article);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kRejected));
  EXPECT_EQ(r.error().message, "1С не нашла 1 из 2 строк чека — этих товаров нет в её номенклатуре");
}

TEST_F(SendSaleTest, AnExpiredTokenIsRenewedOnceAndASecondRefusalIsTheAnswer) {
  ASSERT_TRUE(client.SendSale(cancel, two_lines(), article));
  cabinet.expire_tokens();
  ASSERT_TRUE(client.SendSale(cancel, two_lines(), article));
  EXPECT_EQ(cabinet.refreshes(), 1);
  // One run for the first sending, then two for the second: the try with the expired token and the
  // repeat with the renewed one.
  EXPECT_EQ(cabinet.runs().size(), 3u);

  cabinet.fail_with(403);
  auto r = client.SendSale(cancel, two_lines(), article);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kRejected));
  EXPECT_EQ(r.error().message, "кабинет ответил 403 на создание чека");
  // The 403 is tried twice as well, so 3 + 2 = 5, and then reported instead of being tried again.
  // The cabinet refused here and not 1C, hence no kRejected.
  EXPECT_EQ(cabinet.runs().size(), 5u);
}

TEST_F(SendSaleTest, SettingsErrorsSendNothing) {
  sales::Sale qr = two_lines();
  qr.payments = {{.kind = 3, .amount = qr.total}};
  auto r = client.SendSale(cancel, qr, article);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "для вида оплаты 3 не указан UID 1С");
  // No sign-in either: the document must be built before a token is asked for.
  EXPECT_EQ(cabinet.logins(), 0);
  EXPECT_TRUE(cabinet.runs().empty());
}

TEST_F(SendSaleTest, ACabinetThatDoesNotAnswerIsNotARefusal) {
  // Cut short so that the silent cabinet does not hold the test up for the client's usual timeout.
  client.Timeout = std::chrono::milliseconds(300);
  cabinet.set_mode(testing::Mode::Silent);
  auto r = client.SendSale(cancel, two_lines(), article);
  ASSERT_FALSE(r);
  // Without an answer it is unknown whether 1C booked the receipt, so it must not count as
  // refused.
  EXPECT_FALSE(r.error().is(kRejected));
  EXPECT_THAT(r.error().message, StartsWith("кабинет не отвечает при отправке чека: "));
}

}  // namespace
}  // namespace rilo::tarvo
