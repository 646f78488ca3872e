// A new shop's first day, as a technician with curl would live it: set the
// server up, sign in, read the configuration, let the first lane upload its
// catalogue, then look articles up the way lanes do while selling. And the
// days after: 1C sends price lists, lanes follow them, a manager decides a
// back-office group and at last empties the catalogue.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using e2e::parse;
using e2e::text;
using httpd::testing::fetch;
using httpd::testing::Headers;
using httpd::testing::Reply;

class FirstDay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.errors();
    addr_ = server_.addr();
  }

  void TearDown() override { EXPECT_TRUE(server_.stop()) << server_.errors(); }

  e2e::ServerProcess server_{"rilo-firstday"};
  std::string addr_;
};

TEST_F(FirstDay, SetUpSignInSeedAndSell) {
  // 1. The server asks to be set up.
  Reply r = fetch(addr_, "GET", "/api/setup");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"needed\":true,\"signedIn\":false}\n");

  // 2. Name the shop and its first manager; the PIN is shown once.
  r = fetch(addr_, "POST", "/api/setup", {}, R"({"store":"Магазин у дома","manager":"Алия"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto setup = parse(r.body);
  std::string uid = text(setup, "uid"), pin = text(setup, "pin");
  EXPECT_EQ(text(setup, "store"), "Магазин у дома");
  EXPECT_EQ(text(setup, "name"), "Алия");
  ASSERT_FALSE(uid.empty());
  ASSERT_FALSE(pin.empty());
  EXPECT_EQ(fetch(addr_, "GET", "/api/setup").body, "{\"needed\":false,\"signedIn\":false}\n");

  // 3. Sign in with the code and PIN.
  r = fetch(addr_, "POST", "/api/admin/login", {},
            "{\"uid\":\"" + uid + "\",\"pin\":\"" + pin + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string cookie = r.header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("rilo_shop=", 0), 0u) << cookie;
  cookie = cookie.substr(0, cookie.find(';'));

  // 4. The console reads the configuration.
  r = fetch(addr_, "GET", "/api/admin/config", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Магазин у дома"), std::string::npos);
  EXPECT_EQ(r.body.find("pinHash"), std::string::npos);

  // 5. The first lane uploads its catalogue.
  const Headers lane = server_.lane();
  const std::string catalogue = R"({"products":[
    {"sku":"MILK","names":{"ru":"Молоко 3,2%","kk":"Сүт"},"barcodes":["4870001234560"],
     "price":"450.00","vat":"16","unit":"piece","inPicker":true,"group":"Молочное"},
    {"sku":"APPLE","names":{"ru":"Яблоки"},"itemCode":"00123","plu":"17",
     "price":"890","vat":"16","unit":"kg","inPicker":true,"group":"Фрукты"},
    {"sku":"BREAD","names":{"ru":"Хлеб"},"barcodes":["96385074"],"price":"180","vat":"exempt","unit":"piece"}
  ]})";
  r = fetch(addr_, "POST", "/api/v1/catalog", lane, catalogue);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"articles\":3,\"ok\":true}\n");

  // After a restart the live catalogue is built before any lane asks.
  ASSERT_TRUE(server_.stop()) << server_.errors();
  ASSERT_TRUE(server_.start()) << server_.errors();
  addr_ = server_.addr();
  bool built = false;
  for (int i = 0; i < 200 && !built; ++i) {
    built = server_.errors().find("msg=\"live catalogue ready\" articles=3") != std::string::npos;
    if (!built) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(built) << server_.errors();
  r = fetch(addr_, "POST", "/api/admin/login", {}, "{\"uid\":\"" + uid + "\",\"pin\":\"" + pin + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  cookie = r.header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  // 6. A lane with the current version is told nothing changed.
  r = fetch(addr_, "GET", "/api/v1/catalog", lane);
  ASSERT_EQ(r.status, 200);
  std::string version = text(parse(r.body), "version");
  ASSERT_FALSE(version.empty());
  std::string have;
  for (unsigned char c : version) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      have += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      have += buf;
    }
  }
  r = fetch(addr_, "GET", "/api/v1/catalog?have=" + have, lane);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // 7. Lookups the way lanes make them while selling.
  struct Case {
    std::string query;
    bool found;
    std::string sku;
  } cases[] = {
      {"gtin=4870001234560", true, "MILK"},
      {"gtin=04870001234560", true, "MILK"},
      {"gtin=96385074", true, "BREAD"},
      {"gtin=123", false, ""},
      {"itemcode=00123", true, "APPLE"},
      {"sku=APPLE", true, "APPLE"},
      {"sku=BREAD", false, ""},  // not in the picker
      {"plu=17", true, "APPLE"},
  };
  for (const auto& c : cases) {
    r = fetch(addr_, "GET", "/api/v1/catalog/item?" + c.query + "&lang=kk", lane);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto answer = parse(r.body);
    EXPECT_EQ(answer.at("found").as_bool(), c.found) << c.query;
    EXPECT_EQ(text(answer.at("item"), "SKU"), c.sku) << c.query;
  }
  r = fetch(addr_, "GET", "/api/v1/catalog/item?gtin=4870001234560&lang=kk", lane);
  EXPECT_EQ(text(parse(r.body), "name"), "Сүт");
  r = fetch(addr_, "GET", "/api/v1/catalog/item", lane);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("нужен gtin, itemcode, sku или plu"), std::string::npos);

  // 8. Without the lane key nothing is answered.
  EXPECT_EQ(fetch(addr_, "GET", "/api/v1/catalog/item?gtin=4870001234560").status, 401);
}

// The price of each article of a lane's download, by SKU.
std::map<std::string, std::string> prices(const json::value& catalogue) {
  std::map<std::string, std::string> out;
  if (const auto* list = catalogue.at("products").if_array())
    for (const auto& p : *list) out[text(p, "sku")] = text(p, "price");
  return out;
}

TEST_F(FirstDay, PriceListsRenamesGroupsAndAnEmptyCatalogue) {
  const e2e::Manager manager = e2e::set_up_and_sign_in(addr_);
  ASSERT_FALSE(manager.cookie.empty());
  const Headers lane = server_.lane(), back_office = server_.back_office();
  const Headers console = {{"Cookie", manager.cookie}};

  // The first lane's catalogue carries the back office's own ids.
  Reply r = fetch(addr_, "POST", "/api/v1/catalog", lane, R"({"products":[
    {"sku":"MILK","posId":"1c-milk","names":{"ru":"Молоко 3,2%"},"barcodes":["4870001234560"],
     "price":"450.00","vat":"16","unit":"piece"},
    {"sku":"APPLE","posId":"1c-apple","names":{"ru":"Яблоки"},"itemCode":"00123","plu":"17",
     "price":"890","vat":"16","unit":"kg","inPicker":true},
    {"sku":"BREAD","posId":"1c-bread","names":{"ru":"Хлеб"},"barcodes":["96385074"],
     "price":"180","vat":"exempt","unit":"piece"},
    {"sku":"BEER","posId":"1c-beer","names":{"ru":"Пиво светлое"},"barcodes":["4870002000003"],
     "price":"600","vat":"16","unit":"piece"}
  ]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string first_version = text(parse(fetch(addr_, "GET", "/api/v1/catalog", lane).body), "version");

  // 1. 1C sends new prices. Beer arrives in a group nobody has decided yet
  // and is held; an article the shop does not have is left out.
  r = fetch(addr_, "POST", "/api/v1/import/products", back_office, R"({"mode":"partial","source":"1С:Розница","items":[
    {"sku":"MILK","posId":"1c-milk","name":"Молоко 3,2%","barcodes":["4870001234560"],"price":"470.00"},
    {"sku":"APPLE","posId":"1c-apple","name":"Яблоки","itemCode":"00123","plu":"17","price":"950","unit":"kg"},
    {"sku":"BEER","posId":"1c-beer","name":"Пиво светлое","group":"Пиво","barcodes":["4870002000003"],"price":"650"},
    {"sku":"KEFIR","posId":"1c-kefir","name":"Кефир","price":"390"}
  ]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body), parse(R"({"mode":"partial","items":4,"created":0,"updated":3,"delisted":0,
                                     "review":1,"newGroups":["Пиво"],
                                     "withheld":[{"group":"Пиво","articles":1}]})"))
      << r.body;
  EXPECT_EQ(fetch(addr_, "POST", "/api/v1/import/products", lane, "{}").status, 401);

  // 2. A lane downloads the new version, plain or gzip.
  r = fetch(addr_, "GET", "/api/v1/catalog", lane);
  ASSERT_EQ(r.status, 200);
  auto download = parse(r.body);
  EXPECT_NE(text(download, "version"), first_version);
  EXPECT_EQ(prices(download), (std::map<std::string, std::string>{
                                  {"APPLE", "950"}, {"BEER", "650"}, {"BREAD", "180"}, {"MILK", "470.00"}}));
  Headers gzip_lane = lane;
  gzip_lane.emplace_back("Accept-Encoding", "gzip");
  Reply zipped = fetch(addr_, "GET", "/api/v1/catalog", gzip_lane);
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(httpd::testing::gunzip(zipped.body), r.body);

  // 3. Lookups sell at the new prices (in tiyn); the held beer is not sold.
  struct Case {
    std::string query;
    std::string sku;  // empty: not found
    std::int64_t price;
  };
  auto look_up = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Reply got = fetch(addr_, "GET", "/api/v1/catalog/item?" + c.query, lane);
      ASSERT_EQ(got.status, 200) << c.query << " " << got.body;
      auto answer = parse(got.body);
      EXPECT_EQ(answer.at("found").as_bool(), !c.sku.empty()) << c.query << " " << got.body;
      if (c.sku.empty()) continue;
      EXPECT_EQ(text(answer.at("item"), "SKU"), c.sku) << c.query;
      EXPECT_EQ(answer.at("item").at("UnitPrice").to_number<std::int64_t>(), c.price) << c.query;
    }
  };
  look_up({{"gtin=4870001234560", "MILK", 47000},
           {"plu=17", "APPLE", 95000},
           {"gtin=96385074", "BREAD", 18000},
           {"gtin=4870002000003", "", 0}});

  // 4. The back office renames bread's code: the stored article follows,
  // barcode and all.
  r = fetch(addr_, "POST", "/api/v1/import/products", back_office, R"({"mode":"partial","source":"1С:Розница","items":[
    {"sku":"BREAD-WHITE","posId":"1c-bread","name":"Хлеб белый","barcodes":["96385074"],"price":"185","vat":"exempt"}
  ]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body), parse(R"({"mode":"partial","items":1,"created":0,"updated":1,"delisted":0,
                                     "review":0,"renamed":[{"from":"BREAD","to":"BREAD-WHITE"}]})"))
      << r.body;
  look_up({{"gtin=96385074", "BREAD-WHITE", 18500}});
  EXPECT_EQ(parse(fetch(addr_, "GET", "/api/v1/catalog/name?sku=BREAD&lang=ru", lane).body).at("found"), false);
  EXPECT_EQ(text(parse(fetch(addr_, "GET", "/api/v1/catalog/name?sku=BREAD-WHITE&lang=ru", lane).body), "name"),
            "Хлеб белый");

  // 5. The manager sees the waiting group and both imports, decides the
  // group, and the beer goes on sale restricted to adults.
  r = fetch(addr_, "GET", "/api/admin/mappings", console);
  ASSERT_EQ(r.status, 200) << r.body;
  auto page = parse(r.body);
  EXPECT_EQ(page.at("waiting"), parse(R"([{"sourceGroup":"Пиво","articles":1,"categories":[],"examples":["Пиво светлое"]}])"));
  EXPECT_EQ(page.at("mappings"), json::array());
  const auto& imports = page.at("imports").as_array();
  ASSERT_EQ(imports.size(), 2u) << r.body;
  EXPECT_EQ(imports[0].at("items"), 1);  // newest first
  EXPECT_EQ(text(imports[1], "note"), "new groups: Пиво");
  EXPECT_EQ(text(imports[1], "source"), "1С:Розница");

  r = fetch(addr_, "PUT", "/api/admin/mapping", console,
            R"({"pin":")" + manager.pin + R"(","sourceGroup":" Пиво ","categories":["alcohol-light"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body), parse(R"({"ok":true,"released":1})"));
  page = parse(fetch(addr_, "GET", "/api/admin/mappings", console).body);
  EXPECT_EQ(page.at("waiting"), json::array());
  ASSERT_EQ(page.at("mappings").as_array().size(), 1u);
  EXPECT_EQ(text(page.at("mappings").at(0), "sourceGroup"), "Пиво");
  EXPECT_EQ(page.at("mappings").at(0).at("categories"), parse(R"(["alcohol-light"])"));
  look_up({{"gtin=4870002000003", "BEER", 65000}});
  r = fetch(addr_, "GET", "/api/v1/catalog/item?gtin=4870002000003", lane);
  EXPECT_EQ(parse(r.body).at("item").at("Restrictions"), 2) << r.body;  // alcohol-light

  // 6. Emptying the catalogue takes the exact word, and a copy first.
  const std::string wipe = R"({"pin":")" + manager.pin + R"(","confirm":)";
  r = fetch(addr_, "DELETE", "/api/admin/products", console, wipe + R"("удалить"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(text(parse(r.body), "error"), "not_confirmed");
  r = fetch(addr_, "DELETE", "/api/admin/products", console, wipe + R"(" УДАЛИТЬ "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto wiped = parse(r.body);
  EXPECT_EQ(wiped.at("articles"), 4);
  EXPECT_EQ(wiped.at("photos"), 0);
  const std::string snapshot = text(wiped, "snapshot");
  EXPECT_TRUE(snapshot.starts_with("snapshot-") && snapshot.ends_with("-before-wipe.db")) << snapshot;
  const auto copy = server_.dir() / "data" / "backups" / snapshot;
  ASSERT_TRUE(std::filesystem::is_regular_file(copy)) << copy;
  EXPECT_EQ(e2e::query_file(copy, "SELECT group_concat(sku || '=' || price, ' ') FROM "
                                  "(SELECT sku, price FROM products ORDER BY sku)"),
            "APPLE=950 BEER=650 BREAD-WHITE=185 MILK=470.00");

  // 7. Lanes now download an empty catalogue and find nothing.
  download = parse(fetch(addr_, "GET", "/api/v1/catalog", lane).body);
  EXPECT_TRUE(prices(download).empty()) << download;
  look_up({{"gtin=4870001234560", "", 0}, {"plu=17", "", 0}, {"gtin=96385074", "", 0}});
}

}  // namespace
}  // namespace rilo
