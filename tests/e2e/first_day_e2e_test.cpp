// A new shop's first day, as a technician with curl would live it: set the
// server up, sign in, read the configuration, let the first lane upload its
// catalogue, then look articles up the way lanes do while selling.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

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
  EXPECT_EQ(r.body, "{\"needed\":true}\n");

  // 2. Name the shop and its first manager; the PIN is shown once.
  r = fetch(addr_, "POST", "/api/setup", {}, R"({"store":"Магазин у дома","manager":"Алия"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto setup = parse(r.body);
  std::string uid = text(setup, "uid"), pin = text(setup, "pin");
  EXPECT_EQ(text(setup, "store"), "Магазин у дома");
  EXPECT_EQ(text(setup, "name"), "Алия");
  ASSERT_FALSE(uid.empty());
  ASSERT_FALSE(pin.empty());
  EXPECT_EQ(fetch(addr_, "GET", "/api/setup").body, "{\"needed\":false}\n");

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

}  // namespace
}  // namespace rilo
