#include "apps/shop/internal/hubserver/tarvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "core/store/lanes.h"
#include "core/store/outbox.h"
#include "core/store/products.h"
#include "core/tarvo/sales.h"
#include "core/tarvo/testing.h"

namespace rilo::hubserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarvo::testing::StandIn;
namespace cab = tarvo::testing;

std::string text(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o || !o->contains(key) || !o->at(key).is_string()) return "<none>";
  return std::string(o->at(key).get_string());
}

products::Product article(std::string sku, std::string price) {
  products::Product p;
  p.SKU = std::move(sku);
  p.PosID = p.SKU;
  p.Names = {{"ru", "Товар " + p.SKU}};
  p.Price = std::move(price);
  p.VAT = "16";
  p.Unit = "piece";
  return p;
}

// A receipt of one line (SKU A-1, 4.50) paid in cash on the stand-in's lane.
std::string receipt(const std::string& fiscal_id, const std::string& lane = std::string(cab::kLane),
                    std::int64_t doc_number = 1) {
  // Money is in hundredths and the quantity in thousandths: 1000 is one piece, so 1 x 450 gives
  // the line total, the receipt total and the cash payment alike. The transaction id follows the
  // fiscal id, so two receipts differ in both.
  return json::write(json::object{
      {"fiscalId", fiscal_id},
      {"laneId", lane},
      {"transactionId", "T-" + fiscal_id},
      {"shiftId", "SH1"},
      {"issuedAt", "2026-03-02T08:30:00Z"},
      {"docNumber", doc_number},
      {"total", 450},
      {"lines", json::array{json::object{{"index", 1}, {"sku", "A-1"}, {"name", "Молоко"}, {"unit", "piece"},
                                         {"qty", 1000}, {"unitPrice", 450}, {"total", 450}}}},
      {"payments", json::array{json::object{{"kind", 1}, {"amount", 450}}}}});
}

// A pusher that answers each receipt as told and remembers the order.
class FakePusher final : public tarvo::Puller, public tarvo::SalePusher {
 public:
  Result<feed::Feed> Fetch(const httpclient::Cancel&, Time) override { return fail("no price list here"); }
  // The offer is recorded before its outcome is chosen, so failed attempts count too. Flaky
  // failures come first, then a fixed outcome, and a receipt with neither succeeds. With flaky at
  // 2 the first two offers fail and the third goes through.
  Result<void> SendSale(const httpclient::Cancel&, const sales::Sale& sale, const tarvo::Articles&) override {
    std::lock_guard lock(mu);
    offered.push_back(sale.fiscal_id);
    if (auto f = flaky.find(sale.fiscal_id); f != flaky.end() && f->second > 0) {
      --f->second;
      return fail("кабинет не отвечает при отправке чека: timeout");
    }
    auto it = outcome.find(sale.fiscal_id);
    if (it == outcome.end()) return {};
    return std::unexpected(it->second);
  }
  std::mutex mu;
  // Fixed answers by fiscal id. The error's code decides what the queue does: kRejected sets the
  // receipt aside, while an empty code counts as a transport failure and is retried.
  std::map<std::string, Error> outcome;
  std::map<std::string, int> flaky;  // transport failures left before the receipt goes through
  std::vector<std::string> offered;
};

class TarvoTest : public ::testing::Test {
 protected:
  // The save hook is set before the service starts listening. The catalogue holds A-1 and B-2 but
  // not the NEW-9 of the price list, and A-1's new price has a decimal comma, so a pull has to
  // convert a price and skip an unknown article.
  void SetUp() override {
    seed(svc);
    ASSERT_TRUE(store::ReplaceAll(*svc.db, {article("A-1", "100"), article("B-2", "200")}, std::nullopt));
    // Runs on the server's threads while the test reads saved from its own, hence the lock. A
    // failure is returned before the settings are recorded, so saved holds successful saves only.
    cabinet().OnTarvoSave([this](const tarvo::Config& c) -> Result<void> {
      std::lock_guard lock(mu);
      if (hook_fails) return fail("disk full");
      saved.push_back(c);
      return {};
    });
    svc.start();
    manager_cookie = session_for(svc, manager());
    stand_in.set_price_list(R"([{"Id1C": "A-1", "Name": "Молоко", "Price": "450,50"},
                                {"Id1C": "B-2", "Name": "Хлеб", "Price": "200"},
                                {"Id1C": "NEW-9", "Name": "Новинка", "Price": "10"}])");
  }

  Cabinet& cabinet() { return svc.server->cabinet(); }

  // Pulling and pushing through the stand-in.
  tarvo::Config account() {
    return {.Login = std::string(cab::kLogin),
            .Password = std::string(cab::kPassword),
            .ScriptID = cab::kPriceScript,
            .OrganizationID = cab::kOrganization,
            .SalesScriptID = cab::kSalesScript,
            .CashPaymentTypeUID = std::string(cab::kCashType),
            .KKMByLane = {{std::string(cab::kLane), std::string(cab::kRegister)}},
            .BaseURL = stand_in.url()};
  }
  // Replaces the client and the live settings directly, without the console or the save hook, so
  // saves() stays empty until a request or a pull saves something.
  void use(const tarvo::Config& c) { cabinet().UseTarvo(Cabinet::client_for(c), c); }

  httpd::testing::Reply console(const std::string& method, const std::string& target, json::object body) {
    // A PIN already in the body is kept, which lets a test send another person's PIN under the
    // manager's session.
    if (!body.contains("pin")) body["pin"] = std::string(kManagerPIN);
    return svc.call(method, target, json::write(body), manager_cookie);
  }
  httpd::testing::Reply save(json::object body) { return console("PUT", "/api/admin/tarvo", std::move(body)); }
  httpd::testing::Reply sync() { return console("POST", "/api/admin/tarvo/sync", {}); }

  // Reads the live settings and queue as the console sees them, which may differ from what the
  // hook was last given.
  json::value status() {
    auto r = svc.call("GET", "/api/admin/mappings", "", manager_cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).at("tarvo");
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void sell(const std::string& fiscal_id, const std::string& lane = std::string(cab::kLane)) {
    auto r = svc.lane("POST", "/api/v1/sales", receipt(fiscal_id, lane));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::vector<store::OutboxItem> queue() {
    // The limit lies well above the 108 receipts that the largest test sells before its first run.
    // Items come in the order they would be offered, with refused ones last.
    auto items = store::Pending(*svc.db, 500, exchange::kTarvoSale);
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<store::OutboxItem>{};
  }

  // Makes one delivery run in the test's own thread, with a token that never stops, so the queue
  // can be checked as soon as it returns. It needs an account that can send receipts.
  void drain() {
    auto pusher = cabinet().tarvoState().pusher;
    ASSERT_TRUE(pusher);
    cabinet().drainTarvoSales({}, *pusher);
  }

  std::string price_of(const std::string& sku) {
    auto p = svc.db->query_text("SELECT price FROM products WHERE sku = ?", {sku});
    return p && *p ? **p : "<none>";
  }

  std::vector<tarvo::Config> saves() {
    std::lock_guard lock(mu);
    return saved;
  }

  Service svc;
  StandIn stand_in;
  httpd::testing::Headers manager_cookie;
  // Guards hook_fails and saved, which the hook uses on server threads.
  std::mutex mu;
  bool hook_fails = false;  // guarded by mu
  // Newest last. A pull that moves its cursor saves through the same hook, so entries come from
  // pulls as well as from the console.
  std::vector<tarvo::Config> saved;
};

json::object settings_body() {
  // The spaces around the login are for the server to trim. The form has no field for the
  // cabinet's address.
  return {{"login", " " + std::string(cab::kLogin) + " "},
          {"password", std::string(cab::kPassword)},
          {"scriptId", cab::kPriceScript},
          {"organizationId", cab::kOrganization},
          {"everyMinutes", 30},
          {"salesScriptId", cab::kSalesScript},
          {"postSales", true},
          {"timeZone", "Asia/Almaty"},
          {"cashPaymentTypeUid", std::string(cab::kCashType)},
          {"cardPaymentTypeUid", ""},
          {"mobilePaymentTypeUid", ""},
          {"kkmByLane", json::object{{std::string(cab::kLane), std::string(cab::kRegister)}}},
          {"terminalByLane", json::object{}}};
}

// --- Settings ----------------------------------------------------------------

TEST_F(TarvoTest, ASavedAccountIsWrittenBackAndShownWithoutItsPassword) {
  tarvo::Config before = account();
  // Without a login the cabinet is off, yet the address stays in the live settings, and the save
  // has to carry it over.
  before.Login.clear();
  use(before);  // the stand-in's address came from server.json

  auto r = save(settings_body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = saves();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Login, cab::kLogin);
  EXPECT_EQ(got[0].Password, cab::kPassword);
  EXPECT_EQ(got[0].EveryMinutes, 30);
  EXPECT_EQ(got[0].TimeZone, "Asia/Almaty");
  EXPECT_EQ(got[0].BaseURL, stand_in.url()) << "the console keeps the address";

  auto v = parse(r.body);
  EXPECT_EQ(v, status());
  // Comparing the whole text pins the set of keys, so a password added to the reply would fail
  // here. The empty terminalByLane that was sent comes back as null.
  EXPECT_EQ(json::write(v),
            R"({"cardPaymentTypeUid":"","cashPaymentTypeUid":")" + std::string(cab::kCashType) +
                R"(","configured":true,"editable":true,"everyMinutes":30,"hasPassword":true,)"
                R"("kkmByLane":{"lane-01":")" + std::string(cab::kRegister) +
                R"("},"lanes":[],"lastSuccessfulAt":"","login":"shop-17","mobilePaymentTypeUid":"",)"
                R"("organizationId":42,"postSales":true,"salesConfigured":true,"salesQueue":[],"salesQueued":0,)"
                R"("salesScriptId":8,"scriptId":7,"terminalByLane":null,"timeZone":"Asia/Almaty"})");
  for (const auto& line : svc.logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(cab::kPassword)));
  EXPECT_TRUE(svc.logs.contains("the cabinet account was changed in the back room"));

  // The new client works.
  r = sync();
  // The account before the save had no login, so a 200 means the save replaced the client along
  // with the settings.
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(TarvoTest, AnEmptyPasswordKeepsTheStoredOneAndOnlyAnotherAccountClearsTheCursor) {
  tarvo::Config c = account();
  c.LastSuccessfulAt = "2026-03-01T10:00:00Z";
  use(c);

  json::object body = settings_body();
  // An empty password means "unchanged": the form is told only that a password exists and cannot
  // send it back.
  body["password"] = "";
  ASSERT_EQ(save(body).status, 200);
  EXPECT_EQ(saves().back().Password, cab::kPassword);
  EXPECT_EQ(saves().back().LastSuccessfulAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "2026-03-01T10:00:00Z");
  EXPECT_TRUE(status().at("hasPassword").as_bool());

  body["password"] = "new-pass";
  ASSERT_EQ(save(body).status, 200);
  EXPECT_EQ(saves().back().Password, "new-pass");
  EXPECT_EQ(saves().back().LastSuccessfulAt, "2026-03-01T10:00:00Z");

  // Going from organisation 42 to 43 makes it another account. With the old cursor the next pull
  // would ask only for recent changes from a list that was never pulled in full.
  body["organizationId"] = 43;
  ASSERT_EQ(save(body).status, 200);
  EXPECT_EQ(saves().back().LastSuccessfulAt, "");
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "");
}

TEST_F(TarvoTest, BadSettingsAreRefusedBeforeAnythingIsSaved) {
  use(account());
  // Changes one field of a valid body, so that a refusal can only come from that field.
  auto with = [](std::string key, json::value value) {
    json::object b = settings_body();
    b[key] = std::move(value);
    return b;
  };
  struct Case {
    std::string name;
    json::object body;
    int status;
    // The detail is compared as a prefix, because some messages go on with further text; an empty
    // one matches anything.
    std::string error, detail;
  } cases[] = {
      {"no script", with("scriptId", 0), 422, "invalid_tarvo", "нужны логин, номер скрипта и номер организации"},
      {"no organisation", with("organizationId", -1), 422, "invalid_tarvo",
       "нужны логин, номер скрипта и номер организации"},
      {"unknown zone", with("timeZone", "Asia/Nowhere"), 422, "invalid_tarvo",
       "неверный часовой пояс \"Asia/Nowhere\": "},
      {"register that is no 1C id", with("kkmByLane", json::object{{"lane-01", "касса 1"}}), 422, "invalid_tarvo",
       "UID 1С \"касса 1\" должен выглядеть как 00000000-0000-0000-0000-000000000000"},
      {"payment type that is no 1C id", with("cardPaymentTypeUid", "card"), 422, "invalid_tarvo", "UID 1С \"card\""},
      {"negative sales script", with("salesScriptId", -8), 422, "invalid_tarvo", "неверный номер скрипта чеков"},
      {"a text for a number", with("scriptId", "7"), 400, "bad_request", "не удалось разобрать запрос"},
      {"an attendant's PIN", with("pin", boost::json::string(std::string(kAttendantPIN))), 401, "unauthorised", ""},
  };
  for (const auto& c : cases) {
    auto r = save(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(text(v, "error"), c.error) << c.name;
    EXPECT_THAT(text(v, "detail"), StartsWith(c.detail)) << c.name;
  }
  EXPECT_TRUE(saves().empty());

  {
    std::lock_guard lock(mu);
    hook_fails = true;
  }
  // These settings pass the checks and fail only in the hook. The period stays 0 and does not
  // become 5, so the hook has to succeed before the live settings change.
  auto r = save(with("everyMinutes", 5));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(parse(r.body), "error"), "save");
  EXPECT_EQ(text(parse(r.body), "detail"), "disk full");
  EXPECT_EQ(status().at("everyMinutes").as_int64(), 0) << "the live settings stay";
}

TEST_F(TarvoTest, AnEmptyLoginSwitchesTheCabinetOffAndANegativePeriodIsNone) {
  use(account());
  json::object body = settings_body();
  body["everyMinutes"] = -5;
  ASSERT_EQ(save(body).status, 200);
  EXPECT_EQ(saves().back().EveryMinutes, 0);

  // Trimmed, this login is empty, which switches the cabinet off. The script number 0, refused
  // when there is a login, is then accepted.
  body["login"] = "  ";
  body["scriptId"] = 0;
  auto r = save(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(parse(r.body).at("configured").as_bool());
  r = sync();
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(text(parse(r.body), "detail"), "кабинет не настроен — заполните форму «Кабинет Tarvo» на этом экране");
}

TEST(TarvoSettings, AServerWithoutASaveHookCannotSaveThem) {
  // Built without the fixture, so no save hook is set. The status has to say so through
  // "editable", and a save is answered with 501.
  Service svc;
  seed(svc);
  svc.start();
  json::object body = settings_body();
  body["pin"] = kManagerPIN;
  auto r = svc.call("PUT", "/api/admin/tarvo", json::write(body), session_for(svc, manager()));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(text(parse(r.body), "error"), "tarvo_off");
  EXPECT_EQ(text(parse(r.body), "detail"), "этот сервер не умеет сохранять настройки кабинета");
  EXPECT_FALSE(parse(svc.call("GET", "/api/admin/mappings", "", session_for(svc, manager())).body)
                   .at("tarvo")
                   .at("editable")
                   .as_bool());
}

// --- Pulls -------------------------------------------------------------------

TEST_F(TarvoTest, APullBecomesAFeedOfKnownArticlesAndMovesTheCursor) {
  use(account());
  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(text(v, "mode"), "full");
  // The list has three articles and the shop knows two of them: NEW-9 is left out and counted
  // neither as updated nor as created.
  EXPECT_EQ(v.at("updated").as_int64(), 2);
  EXPECT_EQ(v.at("created").as_int64(), 0);
  EXPECT_FALSE(v.as_object().contains("warning"));
  EXPECT_EQ(price_of("A-1"), "450.50");
  EXPECT_EQ(price_of("NEW-9"), "<none>") << "the cabinet never adds articles";
  // With no cursor the request carries no variables, which asks for the full list.
  EXPECT_EQ(stand_in.runs().at(0).body, "{}");
  EXPECT_EQ(saves().back().LastSuccessfulAt, "2026-03-02T09:00:00Z");
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "2026-03-02T09:00:00Z");
  EXPECT_TRUE(svc.logs.contains("the catalogue was pulled from the cabinet by hand"));

  // The next pull asks for the changes since the start of this one.
  svc.clock.advance(1h);
  stand_in.set_price_list(R"([{"Id1C": "B-2", "Name": "Хлеб", "Price": 250}])");
  r = sync();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r.body), "mode"), "partial");
  // The lower bound is the time of the first pull, 09:00, though the clock now stands at 10:00;
  // the new cursor becomes 10:00.
  EXPECT_EQ(stand_in.runs().at(1).body, R"({"vars":{"since":"@date:2026-03-02T09:00:00Z"}})");
  EXPECT_EQ(price_of("B-2"), "250");
  EXPECT_EQ(price_of("A-1"), "450.50") << "a partial list leaves the others";
  EXPECT_EQ(saves().back().LastSuccessfulAt, "2026-03-02T10:00:00Z");
}

TEST_F(TarvoTest, AFailedPullLeavesTheCatalogueAndTheCursor) {
  tarvo::Config c = account();
  c.LastSuccessfulAt = "2026-03-01T10:00:00Z";
  use(c);
  stand_in.set_mode(cab::Mode::Garbage);
  auto r = sync();
  EXPECT_EQ(r.status, 502);
  auto v = parse(r.body);
  EXPECT_EQ(text(v, "error"), "tarvo_failed");
  EXPECT_THAT(text(v, "detail"), StartsWith("не удалось разобрать ответ кабинета: "));
  EXPECT_EQ(price_of("A-1"), "100");
  EXPECT_TRUE(saves().empty());
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "2026-03-01T10:00:00Z");

  // A stored cursor that cannot be read fails the pull; it does not quietly turn into a full one.
  c.LastSuccessfulAt = "yesterday";
  use(c);
  r = sync();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(parse(r.body), "detail").rfind("неверное время последней выгрузки Tarvo \"yesterday\": ", 0), 0u)
      << r.body;
}

TEST_F(TarvoTest, ACursorThatCannotBeSavedIsAWarningBesideThePullsResult) {
  use(account());
  {
    std::lock_guard lock(mu);
    hook_fails = true;
  }
  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  // The prices are already in the catalogue when saving the cursor fails, so the pull counts as
  // done. With the old cursor kept, the next pull asks for the same changes again and misses none.
  EXPECT_EQ(v.at("updated").as_int64(), 2);
  EXPECT_EQ(text(v, "warning"), "не удалось сохранить время выгрузки Tarvo: disk full");
  EXPECT_EQ(price_of("A-1"), "450.50");
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "") << "the live cursor stays";
}

TEST_F(TarvoTest, ASettingsSaveDuringAPullIsNotUndoneByItsCursor) {
  use(account());
  stand_in.set_mode(cab::Mode::Silent);
  auto pull = std::async(std::launch::async, [&] { return sync(); });
  // Without this wait the save could come first, and the pull would simply run with the new
  // settings.
  ASSERT_TRUE(stand_in.wait_until([](const StandIn& s) { return s.held() > 0; }));
  json::object body = settings_body();
  body["organizationId"] = 43;
  ASSERT_EQ(save(body).status, 200);
  stand_in.release();
  auto r = pull.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(saves().back().OrganizationID, 43);
  // The pull began for organisation 42, so the time it would record must not be attached to 43,
  // whose next pull has to be a full one.
  EXPECT_EQ(saves().back().LastSuccessfulAt, "") << "another account's cursor";
  EXPECT_EQ(status().at("organizationId").as_int64(), 43);
}

TEST_F(TarvoTest, TimedPullsComeOncePerPeriodAndAFailedOneWaitsAWholePeriod) {
  tarvo::Config c = account();
  c.SalesScriptID = 0;  // pulling only
  c.EveryMinutes = 10;
  use(c);
  auto pulls = [&] { return stand_in.runs().size(); };
  // The first tick pulls at once, at 09:00, and starts the ten-minute period.
  cabinet().tick({});
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(price_of("A-1"), "450.50");
  cabinet().tick({});
  svc.clock.advance(9min);
  cabinet().tick({});
  EXPECT_EQ(pulls(), 1u);
  svc.clock.advance(1min);
  // At 09:10 the period is over and the pull fails. The cursor stays at 09:00, but the next
  // attempt is due only at 09:20, so the tick at 09:15 does nothing.
  stand_in.set_mode(cab::Mode::Garbage);
  cabinet().tick({});
  EXPECT_EQ(pulls(), 2u);
  EXPECT_TRUE(svc.logs.contains("the cabinet pull failed; the shop keeps its current price list"));
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "2026-03-02T09:00:00Z");
  svc.clock.advance(5min);
  cabinet().tick({});
  EXPECT_EQ(pulls(), 2u);
  svc.clock.advance(5min);
  stand_in.set_mode(cab::Mode::Normal);
  cabinet().tick({});
  EXPECT_EQ(pulls(), 3u);
  EXPECT_EQ(text(status(), "lastSuccessfulAt"), "2026-03-02T09:20:00Z");

  // A pull by hand does not move the timer.
  ASSERT_EQ(sync().status, 200);
  svc.clock.advance(9min);
  cabinet().tick({});
  // Three timed pulls and the one by hand make four. It is 09:29, one minute short of the period
  // begun at 09:20.
  EXPECT_EQ(pulls(), 4u);

  // A period of 0 turns timed pulls off, however much time passes.
  c.EveryMinutes = 0;
  use(c);
  svc.clock.advance(24h);
  cabinet().tick({});
  EXPECT_EQ(pulls(), 4u);
}

TEST_F(TarvoTest, AStopEndsAPullThatWaitsForTheCabinet) {
  use(account());
  stand_in.set_mode(cab::Mode::Silent);
  auto pull = std::async(std::launch::async, [&] { return sync(); });
  ASSERT_TRUE(stand_in.wait_until([](const StandIn& s) { return s.held() > 0; }));
  cabinet().stop();
  auto r = pull.get();
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(text(parse(r.body), "detail"), StartsWith("кабинет не отвечает: "));
}

// --- Receipts ----------------------------------------------------------------

TEST_F(TarvoTest, ARecordedReceiptIsQueuedAndDeliveredAtOnce) {
  use(account());
  // The worker's own interval is an hour, so the delivery below must come from the sale waking it.
  cabinet().start(1h);
  sell("FK-1");
  ASSERT_TRUE(stand_in.wait_until([&](const StandIn&) { return queue().empty(); }));
  auto sent = stand_in.sales();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0], "fiscal_id"), "FK-1");
  // The document id is computed from the fiscal id alone, so a receipt offered again carries the
  // same id.
  EXPECT_EQ(text(sent[0], "doc_uid"), tarvo::document_id("FK-1"));
  EXPECT_EQ(text(sent[0].at("items").at(0), "code"), "A-1");
  cabinet().stop();
  EXPECT_EQ(stand_in.created(), (std::vector<std::string>{"FK-1"}));
  EXPECT_TRUE(svc.logs.contains("msg=\"receipt reached 1C\" receipt=FK-1 lane=lane-01"));

  // The lane repeats the receipt after a lost answer: 1C has it already.
  sell("FK-1");
  EXPECT_TRUE(queue().empty());
}

TEST_F(TarvoTest, AReceiptRecordedWhileThePushIsOffIsNeverSent) {
  tarvo::Config pulling = account();
  pulling.SalesScriptID = 0;
  use(pulling);
  sell("FK-1");
  EXPECT_TRUE(queue().empty());
  // Switching sending on does not go back over earlier sales: the queue is filled when a receipt
  // is recorded and at no later point.
  use(account());
  drain();
  EXPECT_TRUE(stand_in.sales().empty());
}

TEST_F(TarvoTest, ATransientFailureKeepsTheReceiptForALaterRun) {
  use(account());
  sell("FK-1");
  sell("FK-2");
  stand_in.fail_with(500);
  drain();
  auto items = queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ref, "FK-1");
  // Offered again three times within the run before it ends there.
  EXPECT_EQ(items[0].Tries, 4);
  EXPECT_EQ(items[0].Note, "кабинет ответил 500 на создание чека");
  EXPECT_EQ(items[1].Tries, 0) << "later receipts wait behind it";
  // All four runs were for FK-1: the first offer and three repeats. FK-2 was not offered, which
  // keeps the receipts in order.
  EXPECT_EQ(stand_in.runs().size(), 4u);
  auto shown = status();
  EXPECT_EQ(shown.at("salesQueued").as_int64(), 2);
  // The time shown is the receipt's own issue time, 08:30, and not the 09:00 at which it was
  // queued.
  EXPECT_EQ(json::write(shown.at("salesQueue").at(0)),
            R"({"receipt":"FK-1","at":"2026-03-02T08:30:00Z","tries":4,"note":"кабинет ответил 500 на создание чека"})");

  stand_in.set_mode(cab::Mode::Normal);
  drain();
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(stand_in.created(), (std::vector<std::string>{"FK-1", "FK-2"}));
}

TEST_F(TarvoTest, RefusalsWaitWithTheirReasonAndNeverHoldBackLaterReceipts) {
  use(account());
  // The refusals stand ahead of the good receipts. A run that ended at a refusal, or after a
  // limited number of them, would not reach FK-1.
  for (int i = 0; i < 105; ++i) {
    const std::string id = "REF-" + std::to_string(1000 + i);
    // The note is worked out from these counts: 1 line expected less 0 found leaves 1 of 1
    // missing.
    stand_in.refuse(id, R"({"Resolved": 0, "Expected": 1})");
    sell(id);
  }
  for (auto id : {"FK-1", "FK-2", "FK-3"}) sell(id);
  drain();
  EXPECT_EQ(stand_in.created(), (std::vector<std::string>{"FK-1", "FK-2", "FK-3"}));
  auto items = queue();
  ASSERT_EQ(items.size(), 105u);
  for (const auto& item : items) {
    EXPECT_TRUE(item.Refused) << item.Ref;
    // Unlike a transport failure, a refusal is not repeated within the same run.
    EXPECT_EQ(item.Tries, 1) << item.Ref;
    EXPECT_EQ(item.Note, "1С не нашла 1 из 1 строк чека — этих товаров нет в её номенклатуре") << item.Ref;
  }
  EXPECT_TRUE(svc.logs.contains("1C refused a receipt; it waits with its reason and does not block the queue"));

  // Later receipts go first; the refused ones are offered again after them.
  sell("FK-4");
  const auto before = stand_in.sales().size();
  drain();
  auto sales = stand_in.sales();
  ASSERT_GT(sales.size(), before + 1);
  EXPECT_EQ(text(sales[before], "fiscal_id"), "FK-4");
  EXPECT_THAT(text(sales[before + 1], "fiscal_id"), StartsWith("REF-"));
  EXPECT_EQ(queue().size(), 105u);
}

TEST_F(TarvoTest, QueueOrderWithARefusalAndAnUnreachableCabinet) {
  auto fake = std::make_shared<FakePusher>();
  tarvo::Config c = account();
  cabinet().UseTarvo({fake, fake}, c);
  for (auto id : {"A", "B", "C"}) sell(id);
  fake->outcome.emplace("A", Error{"1С отклонила чек: условие рецепта не выполнено", std::string(tarvo::kRejected)});
  fake->outcome.emplace("B", Error{"кабинет не отвечает при отправке чека: timeout", ""});
  cabinet().drainTarvoSales({}, *fake);
  // A is refused once and set aside, B uses up its first offer and three repeats, and the run ends
  // there without trying C.
  EXPECT_EQ(fake->offered, (std::vector<std::string>{"A", "B", "B", "B", "B"}));
  auto items = queue();
  ASSERT_EQ(items.size(), 3u);
  // A was sold first but now stands behind B and C, because refused receipts sort after the
  // waiting ones.
  EXPECT_EQ(items[0].Ref, "B");
  EXPECT_EQ(items[1].Ref, "C");
  EXPECT_EQ(items[2].Ref, "A");
  EXPECT_EQ(items[2].Note, "1С отклонила чек: условие рецепта не выполнено");
  EXPECT_EQ(items[2].Tries, 1);

  fake->outcome.clear();
  fake->offered.clear();
  cabinet().drainTarvoSales({}, *fake);
  EXPECT_EQ(fake->offered, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_TRUE(queue().empty());
}

// A flaky link: a receipt the cabinet failed to take goes through within the
// same run, ahead of the later ones; a stop during a pause ends the run.
TEST_F(TarvoTest, TransportFailuresAreRetriedWithinTheRun) {
  auto fake = std::make_shared<FakePusher>();
  cabinet().UseTarvo({fake, fake}, account());
  for (auto id : {"A", "B"}) sell(id);
  fake->flaky["A"] = 2;
  cabinet().drainTarvoSales({}, *fake);
  EXPECT_EQ(fake->offered, (std::vector<std::string>{"A", "A", "A", "B"}));
  EXPECT_TRUE(queue().empty());

  sell("C");
  fake->offered.clear();
  // Ten failures are more than the four offers a run makes, so C cannot succeed in this run.
  fake->flaky["C"] = 10;
  std::stop_source stop;
  // Joins when the scope ends; stop is declared before it and so outlives the thread that uses it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  cabinet().drainTarvoSales(stop.get_token(), *fake);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A single offer means the stop arrived in the pause after the first failure and no repeat
  // followed.
  EXPECT_EQ(fake->offered, (std::vector<std::string>{"C"}));
  ASSERT_EQ(queue().size(), 1u);
}

TEST_F(TarvoTest, AReceiptTheSettingsCannotDescribeWaitsWithoutBlocking) {
  use(account());
  sell("FK-9", "lane-09");  // no register for this lane
  sell("FK-1");
  drain();
  EXPECT_EQ(stand_in.created(), (std::vector<std::string>{"FK-1"}));
  auto items = queue();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Note, "для кассы lane-09 не указан UID КассыККМ");
}

TEST_F(TarvoTest, AnUnreadableQueueItemIsRemovedWithAnError) {
  use(account());
  // A payload that cannot be parsed would fail on each run, so it is dropped and logged as an
  // error.
  ASSERT_TRUE(store::Enqueue(*svc.db, {.Kind = "tarvo-sale", .Ref = "BROKEN", .Payload = "{not json"}));
  ASSERT_TRUE(store::Enqueue(*svc.db, {.Kind = "other", .Ref = "X", .Payload = "{}"}));
  sell("FK-1");
  drain();
  EXPECT_EQ(stand_in.created(), (std::vector<std::string>{"FK-1"}));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(svc.logs.contains("level=ERROR msg=\"an invalid 1C receipt was removed from the queue\" ref=BROKEN"));
  // Counted without a kind, so the item of the other kind is seen; it is the one left.
  EXPECT_EQ(store::Pending(*svc.db, 10)->size(), 1u) << "other kinds are left alone";
}

TEST_F(TarvoTest, ALaneRepeatingAQueuedReceiptKeepsItsPlace) {
  use(account());
  stand_in.fail_with(503);
  sell("FK-1");
  sell("FK-2");
  drain();
  // The same fiscal id with document number 2: the stored payload is replaced and the old note
  // cleared, while the place in the queue and the count of tries are kept.
  auto r = svc.lane("POST", "/api/v1/sales", receipt("FK-1", std::string(cab::kLane), 2));
  ASSERT_EQ(r.status, 200);
  auto items = queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ref, "FK-1");
  // Four offers in the first run; the worker the repeat wakes may be trying
  // it again meanwhile.
  EXPECT_GE(items[0].Tries, 4);
  EXPECT_EQ(items[0].Note, "");
  EXPECT_THAT(items[0].Payload, HasSubstr("\"docNumber\":2"));
}

TEST_F(TarvoTest, AStopEndsADeliveryInFlightAndTheReceiptStaysQueued) {
  use(account());
  stand_in.set_mode(cab::Mode::Silent);
  cabinet().start(1h);
  sell("FK-1");
  ASSERT_TRUE(stand_in.wait_until([](const StandIn& s) { return s.held() > 0; }));
  cabinet().stop();
  auto items = queue();
  ASSERT_EQ(items.size(), 1u);
  // The offer that was cut short counts as a try, and no repeat follows it.
  EXPECT_EQ(items[0].Tries, 1);
  EXPECT_THAT(items[0].Note, StartsWith("кабинет не отвечает при отправке чека: "));
}

TEST_F(TarvoTest, TheStatusListsTheLanesTheServerKnows) {
  use(account());
  // Recorded in reverse order, so that the sorted list below does not come from the order of
  // insertion.
  for (auto lane : {"lane-02", "lane-01"})
    ASSERT_TRUE(store::SeeLane(*svc.db, {.lane_id = lane, .last_seen = svc.clock.now()}));
  EXPECT_EQ(json::write(status().at("lanes")), R"(["lane-01","lane-02"])");
  EXPECT_EQ(json::write(status().at("terminalByLane")), "null");
}

}  // namespace
}  // namespace rilo::hubserver
