#include "core/tarvo/tarvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/tarvo/testing.h"

namespace rilo::tarvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StandIn;

// Settings that are enough for pulling but not for pushing receipts, as no sales script is named.
// The cabinet must already be listening, because its address goes into BaseURL.
Config account(const StandIn& cabinet) {
  return {.Login = std::string(testing::kLogin),
          .Password = std::string(testing::kPassword),
          .ScriptID = testing::kPriceScript,
          .OrganizationID = testing::kOrganization,
          .BaseURL = cabinet.url()};
}

TEST(Config, ConfiguredAndSalesConfigured) {
  // The spaces around the login are deliberate: padding still counts as configured, while the
  // "blank login" case below, with spaces alone, does not.
  const Config pull{.Login = " shop ", .ScriptID = 1, .OrganizationID = 2};
  Config sales = pull;
  sales.SalesScriptID = 3;
  sales.KKMByLane = {{"lane-01", "k"}};
  sales.CardPaymentTypeUID = "c";
  struct Case {
    std::string name;
    Config cfg;
    bool configured, sales_configured;
  } cases[] = {
      {"empty", {}, false, false},
      {"blank login", {.Login = "  ", .ScriptID = 1, .OrganizationID = 2}, false, false},
      {"no organisation", {.Login = "shop", .ScriptID = 1}, false, false},
      {"pulling only", pull, true, false},
      {"pulling and pushing", sales, true, true},
  };
  for (auto c : cases) {
    EXPECT_EQ(c.cfg.Configured(), c.configured) << c.name;
    EXPECT_EQ(c.cfg.SalesConfigured(), c.sales_configured) << c.name;
  }
  // Sales need a register and a payment type as well as the script, so removing either one from a
  // complete setup must switch pushing off. A type id of one space counts as absent.
  Config no_type = sales;
  no_type.CardPaymentTypeUID = " ";
  EXPECT_FALSE(no_type.SalesConfigured());
  Config no_register = sales;
  no_register.KKMByLane.clear();
  EXPECT_FALSE(no_register.SalesConfigured());
}

TEST(Config, TheFileRecordLeavesEmptyKeysOut) {
  Config c{.Login = "shop", .Password = "p", .ScriptID = 5, .BaseURL = "http://127.0.0.1:9"};
  // organizationId is written even though it is 0, because the first four keys are unconditional;
  // the other keys appear only when they hold something. Reading the record back must restore the
  // same settings, so a skipped key has to mean the default value.
  EXPECT_EQ(json::write(json::to_value(c)),
            R"({"login":"shop","password":"p","scriptId":5,"organizationId":0,"baseUrl":"http://127.0.0.1:9"})");
  Config back;
  ASSERT_TRUE(json::read(json::to_value(c), back));
  EXPECT_EQ(back, c);
}

// The spelling is kept apart from trimming and the comma: "1250,50" becomes "1250.50", not 1250.5.
// Zero, signed numbers (even "+7"), exponents and a second point give an empty text, which means
// no price.
TEST(Price, TextsAboveZeroWithAPoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1250,50", "1250.50"}, {" 99.9 ", "99.9"}, {"1250.5", "1250.5"}, {"0", ""},    {"0,00", ""},
      {"-5", ""},             {"abc", ""},        {"", ""},             {"1e3", ""},  {"1.2.3", ""},
      {".5", ".5"},           {"+7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(price(c.in), c.want) << c.in;
}

// Wraps a JSON list in the envelope of a script run. The items are pasted in unchecked, so a test
// can supply values of the wrong type.
std::string answer(std::string items) {
  return R"({"result":{"ok":true,"results":{"products":{"items":)" + items + "}}}}";
}

// Seven rows go in and five come out. A-3 has no name and one row has a blank code, so both are
// dropped; a row whose price is unusable stays, with an empty price. The milk row also shows one
// barcode text being split at commas and semicolons, and a numeric id and PLU being read as text.
TEST(PriceList, ArticlesBecomeFeedRows) {
  auto feed = read_price_list(answer(R"([
      {"Id1C": 1, "Name": " Молоко 2,5% ", "Category": " Молочные ", "Barcode": "4600000000011, 4600000000028;4600000000035",
       "Price": "1250,50", "PLU": 17, "Stock": 12.5},
      {"Id1C": "A-2", "Name": "Хлеб", "Price": 180.5, "Barcode": null},
      {"Id1C": "A-3", "Name": "", "Price": 10},
      {"Id1C": " ", "Name": "Без кода"},
      {"Id1C": "A-4", "Name": "Нулевая", "Price": 0},
      {"Id1C": "A-5", "Name": "Отрицательная", "Price": "-3"},
      {"Id1C": "A-6", "Name": "Текст", "Price": "дорого"}])"),
                              true);
  ASSERT_TRUE(feed) << feed.error().message;
  EXPECT_EQ(feed->Mode, "full");
  EXPECT_EQ(feed->Source, "Кабинет Tarvo (1С)");
  EXPECT_TRUE(feed->HoldWithoutPrice);
  EXPECT_FALSE(feed->ConfirmTruncation);
  ASSERT_EQ(feed->Items.size(), 5u);
  const auto& milk = feed->Items[0];
  EXPECT_EQ(milk.SKU, "1");
  EXPECT_EQ(milk.PosID, "1");
  EXPECT_EQ(milk.Name, "Молоко 2,5%");
  EXPECT_EQ(milk.Group, "Молочные");
  EXPECT_EQ(milk.PLU, "17");
  EXPECT_EQ(milk.Price, "1250.50");
  EXPECT_EQ(milk.Barcodes, (std::vector<std::string>{"4600000000011", "4600000000028", "4600000000035"}));
  EXPECT_EQ(feed->Items[1].Price, "180.5") << "a number keeps its spelling";
  EXPECT_TRUE(feed->Items[1].Barcodes.empty());
  // With A-3 and the row without a code gone, indexes 2 to 4 are A-4, A-5 and A-6: a zero, a
  // negative and a worded price.
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(feed->Items[i].Price, "") << feed->Items[i].SKU;
}

// An empty partial list is a normal answer, meaning that nothing changed since the cursor, and so
// is one with no "results" at all. The same emptiness in a full list is an error, also when rows
// came but none was usable, such as one with a code and no name.
TEST(PriceList, EmptyAnswersAndUnreadableOnes) {
  auto partial = read_price_list(answer("[]"), false);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(partial->Mode, "partial");
  EXPECT_TRUE(partial->Items.empty());
  auto missing = read_price_list(R"({"result":{"ok":true}})", false);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->Items.empty());

  struct Case {
    std::string name, body;
    bool full;
    std::string want;  // the error's beginning
  } cases[] = {
      {"empty full list", answer("[]"), true, "кабинет ответил, но товаров в ответе нет"},
      {"only unusable rows", answer(R"([{"Id1C": "1"}])"), true, "кабинет ответил, но товаров в ответе нет"},
      {"price as true", answer(R"([{"Id1C": "1", "Name": "x", "Price": true}])"), false,
       "не удалось разобрать ответ кабинета: "},
      {"name as an object", answer(R"([{"Id1C": "1", "Name": {}}])"), false, "не удалось разобрать ответ кабинета: "},
      {"not JSON", "<html>", false, "не удалось разобрать ответ кабинета: "},
      {"result as a text", R"({"result":"x"})", false, "не удалось разобрать ответ кабинета: "},
  };
  for (const auto& c : cases) {
    auto r = read_price_list(c.body, c.full);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.want)) << c.name;
  }
}

TEST(IsRefID, OneCReferenceIds) {
  // Either letter case is accepted. The refusals that follow are one digit short, an underscore in
  // place of a hyphen, a letter beyond f, and a plain code.
  EXPECT_TRUE(is_ref_id("4f1c2d3e-aaaa-BBBB-cccc-0123456789ab"));
  EXPECT_FALSE(is_ref_id("4f1c2d3e-aaaa-bbbb-cccc-0123456789a"));
  EXPECT_FALSE(is_ref_id("4f1c2d3e_aaaa-bbbb-cccc-0123456789ab"));
  EXPECT_FALSE(is_ref_id("4f1c2d3g-aaaa-bbbb-cccc-0123456789ab"));
  EXPECT_FALSE(is_ref_id("00042"));
}

// Member order matters: the cabinet is built first because the client's settings take its address,
// and the stop source comes before the cancel that holds its token. Destruction runs the other
// way, so the server outlives the client.
class ClientTest : public ::testing::Test {
 protected:
  StandIn cabinet;
  Client client{account(cabinet)};
  std::stop_source stop;
  httpclient::Cancel cancel{.stop = stop.get_token()};

  void SetUp() override { cabinet.set_price_list(R"([{"Id1C": "A-1", "Name": "Молоко", "Price": "450"}])"); }
};

TEST_F(ClientTest, APullWithoutACursorAsksForEverything) {
  auto feed = client.Fetch(cancel, kZeroTime);
  ASSERT_TRUE(feed) << feed.error().message;
  EXPECT_EQ(feed->Mode, "full");
  ASSERT_EQ(feed->Items.size(), 1u);
  EXPECT_EQ(feed->Items[0].SKU, "A-1");

  auto runs = cabinet.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].body, "{}");
  EXPECT_EQ(runs[0].script, testing::kPriceScript);
  EXPECT_EQ(runs[0].organization, testing::kOrganization);
  EXPECT_EQ(runs[0].authorization, "Bearer access-1");
  EXPECT_EQ(cabinet.logins(), 1);
}

TEST_F(ClientTest, APullWithACursorAsksForChangesSinceIt) {
  // 16:20:30.75 at +06:00 is 10:20:30.75 UTC. The script receives it in UTC with the fraction
  // dropped, as whole seconds.
  auto feed = client.Fetch(cancel, *parse_rfc3339("2026-03-01T16:20:30.75+06:00"));
  ASSERT_TRUE(feed) << feed.error().message;
  EXPECT_EQ(feed->Mode, "partial");
  EXPECT_EQ(cabinet.runs().at(0).body, R"({"vars":{"since":"@date:2026-03-01T10:20:30Z"}})");
}

// Two pulls share one sign-in. After expiry the third pull makes two runs: runs[2] is refused with
// access-1, the client renews, and runs[3] succeeds with access-2. That is why three pulls leave
// four runs.
TEST_F(ClientTest, TheTokenIsKeptAndRenewedOnceWhenItExpires) {
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  EXPECT_EQ(cabinet.logins(), 1);

  cabinet.expire_tokens();
  auto feed = client.Fetch(cancel, kZeroTime);
  ASSERT_TRUE(feed) << feed.error().message;
  EXPECT_EQ(cabinet.refreshes(), 1);
  EXPECT_EQ(cabinet.logins(), 1);
  auto runs = cabinet.runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2].authorization, "Bearer access-1");
  EXPECT_EQ(runs[3].authorization, "Bearer access-2");

  // A refused renewal falls back to signing in.
  cabinet.expire_tokens();
  cabinet.expire_refresh_tokens();
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  EXPECT_EQ(cabinet.refreshes(), 2);
  EXPECT_EQ(cabinet.logins(), 2);
}

TEST_F(ClientTest, ASecondRefusalOfTheRunIsTheAnswer) {
  for (int status : {401, 403}) {
    StandIn other;
    Client c(account(other));
    other.fail_with(status);
    auto r = c.Fetch(cancel, kZeroTime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("кабинет ответил {} на запуск скрипта 7", status));
    EXPECT_EQ(other.runs().size(), 2u) << "one retry after renewing";
  }
  cabinet.fail_with(500);
  auto r = client.Fetch(cancel, kZeroTime);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "кабинет ответил 500 на запуск скрипта 7");
  EXPECT_EQ(cabinet.runs().size(), 1u) << "no retry for other statuses";
}

TEST_F(ClientTest, SignInFailures) {
  Config wrong = account(cabinet);
  wrong.Password = "not-it";
  auto r = Client(wrong).Fetch(cancel, kZeroTime);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "кабинет не принял логин или пароль");

  // No script or organisation is set, so the pull must fail on the settings themselves. BaseURL is
  // empty here, which would otherwise mean the built-in address.
  auto off = Client(Config{.Login = "shop"}).Fetch(cancel, kZeroTime);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "кабинет не настроен: нужны логин, номер скрипта и организация");
  EXPECT_TRUE(cabinet.runs().empty());
}

// BaseURL is changed after the client was built, so the slash has to be removed when a request is
// made, not only in the constructor.
TEST_F(ClientTest, ATrailingSlashDoesNotDoubleTheSlash) {
  client.BaseURL = cabinet.url() + "/";
  auto feed = client.Fetch(cancel, kZeroTime);
  ASSERT_TRUE(feed) << feed.error().message;
}

TEST_F(ClientTest, PlainHttpGoesNowhereButThisMachine) {
  // The second address merely begins like loopback, so the whole host has to be compared, not a
  // prefix. The last one is on this machine but carries a query, which is refused as well.
  for (std::string url : {"http://cabinet.example.com", "http://127.0.0.1.example.com:1", "ftp://127.0.0.1/",
                          "http://127.0.0.1:1/?x=1"}) {
    client.BaseURL = url;
    auto r = client.Fetch(cancel, kZeroTime);
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().message, StartsWith("адрес кабинета ")) << url;
  }
  EXPECT_EQ(cabinet.logins(), 0);
}

// The garbage arrives with status 200, so only parsing can reveal it.
TEST_F(ClientTest, GarbageIsNotAPriceList) {
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  cabinet.set_mode(testing::Mode::Garbage);
  auto r = client.Fetch(cancel, kZeroTime);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("не удалось разобрать ответ кабинета: "));
}

TEST_F(ClientTest, ACabinetThatNeverAnswersIsLeftAfterTheTimeOut) {
  // Signing in beforehand leaves the script run as the only request that the short time-out below
  // has to cover.
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  cabinet.set_mode(testing::Mode::Silent);
  client.Timeout = 500ms;
  auto r = client.Fetch(cancel, kZeroTime);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("кабинет не отвечает: "));
  EXPECT_TRUE(r.error().is(httpclient::kTimedOut));
}

TEST_F(ClientTest, AStopEndsAPullThatWaits) {
  ASSERT_TRUE(client.Fetch(cancel, kZeroTime));
  cabinet.set_mode(testing::Mode::Silent);
  std::thread stopper([&] {
    // The stop is sent only once the cabinet holds the run, so it interrupts a request in progress
    // rather than one that has not begun.
    ASSERT_TRUE(cabinet.wait_until([](const StandIn& s) { return s.held() > 0; }));
    stop.request_stop();
  });
  auto r = client.Fetch(cancel, kZeroTime);  // the client's own time-out is two minutes away
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpclient::kStopped)) << r.error().message;
}

// Four threads start without a token. The client keeps its lock for the whole sign-in, so the
// later ones find the token already stored; a lock around the stored strings alone would let
// several sign in.
TEST_F(ClientTest, CallersAtOnceSignInOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client.Fetch(cancel, kZeroTime)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(cabinet.logins(), 1);
}

}  // namespace
}  // namespace rilo::tarvo
