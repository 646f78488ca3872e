/*
 * Drives the lane-facing catalogue routes of a running hub server through requests and checks
 * status, body and side effects. A test stores a shop configuration, uploads or writes articles,
 * then asks for downloads, single items, names, templates, the picker or searches. Two caches are
 * under test, the download body and the live catalogue behind lookups, and their build counters
 * show when a request caused work and when it reused a result. Counters are compared with a
 * baseline read inside the same test, so the order of seed, first lookup and baseline matters.
 * Tests that write an article again move the service clock first or set a new update time
 * themselves.
 */
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/catalog/catalog.h"
#include "core/hub/hub.h"
#include "core/store/store.h"
#include "core/store/shared.h"
#include "core/store/products.h"

namespace rilo::hubserver {
namespace {

using testing::Service;
using testing::parse;
using testing::ean;

// A valid EAN-13 for a 12-digit body.
// A shop document with one regulated category, "tobacco" on the given bit.
std::string shop_config(int tobacco_bit = 4, std::string_view zone = "Asia/Almaty") {
  // Doubled braces are literal braces to fmt. The placeholders are filled by position, zone first
  // and bit second, the reverse of the parameter order. The bit goes out as the value that lookups
  // later report: 4 here gives Restrictions 4, and 8 gives 8.
  return fmt::format(
      R"({{"store":{{"name":"Тест","timezone":"{}"}},"rules":{{"version":"1","defaultMinAge":18,)"
      R"("categories":[{{"id":"tobacco","bit":{},"names":{{"ru":"Табак"}},"minAge":21}}],"windows":[]}},)"
      R"("staff":[],"languages":["ru","kk"],"maxBasketItems":0,"manualWeight":""}})",
      zone, tobacco_bit);
}

// Prices are decimal strings in the document, while item lookups answer in hundredths: "450.50"
// becomes 45050.
json::object product(std::string sku, std::string barcode, std::string price = "100") {
  json::object p{{"sku", sku}, {"names", json::object{{"ru", "Товар " + sku}}}, {"price", price},
                 {"vat", "16"}, {"unit", "piece"}};
  // An article with no barcode leaves the key out rather than sending an empty list, which is how
  // CHEESE can be found by item code but has no barcode.
  if (!barcode.empty()) p["barcodes"] = json::array{json::value(barcode)};
  return p;
}

// The catalogue most tests sell from.
json::object sample_catalog() {
  // Positions matter here: tests reach into this list by index, with MILK at 0 and CHEESE at 1.
  // Insert new articles at the end, and expect the counts of 6 articles and 1 unresolved to change
  // with them.
  json::array products;
  auto milk = product("MILK", ean("460000000001"), "450.50");
  milk["names"] = json::object{{"ru", "Молоко"}, {"kk", "Сүт"}};
  milk["inPicker"] = true;
  milk["group"] = "Молочное";
  milk["plu"] = "11";
  products.push_back(milk);
  // Sold by weight and without a barcode, it carries the itemCode that the itemcode lookups use.
  // The leading zeros are part of the value.
  auto cheese = product("CHEESE", "", "2500");
  cheese["unit"] = "kg";
  cheese["itemCode"] = "00042";
  cheese["inPicker"] = true;
  cheese["group"] = "Молочное";
  products.push_back(cheese);
  auto cigs = product("CIGS", ean("460000000002"), "1200");
  cigs["categories"] = json::array{"tobacco"};
  cigs["inPicker"] = true;
  products.push_back(cigs);
  auto hidden = product("HIDDEN", ean("460000000003"));  // sold by barcode, not in the picker
  products.push_back(hidden);
  // In the picker and disabled at once, so a lookup that misses it proves the disabled flag wins
  // over inPicker.
  auto off = product("OFF", ean("460000000004"));
  off["disabled"] = true;
  off["inPicker"] = true;
  products.push_back(off);
  // The one article that makes "unresolved" 1 in a download.
  auto held = product("HELD", ean("460000000005"));
  held["needsReview"] = true;
  held["reviewReason"] = "нет цены";
  products.push_back(held);
  // The version sent by the lane is not kept: downloads are compared with the version computed by
  // the store.
  return json::object{
      {"version", "lane-copy"},
      {"products", products},
      {"embeddedBarcodes", json::array{json::object{{"name", "Весы"}, {"pattern", "22IIIIIVVVVVC"},
                                                    {"value", "weight-grams"}}}}};
}

// Gives each test its own service, started over an empty database, plus shortcuts for storing data
// and reading replies. Tests that need a fresh service for every table row use plain TEST and
// build their own.
class LaneCatalog : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }

  // A failed ASSERT in a helper leaves the helper but not the test that called it, so the steps
  // after the call still run.
  void save_config(const std::string& doc) { ASSERT_TRUE(store::SaveSharedConfiguration(*svc.db, doc)); }

  // The configuration goes in first because an upload without one is refused with 409. Call it at
  // most once in a test: a second upload finds a filled catalogue and gets 409 as well.
  void seed(const json::object& doc = sample_catalog()) {
    save_config(shop_config());
    auto r = svc.lane("POST", "/api/v1/catalog", json::write(doc), {{"X-Lane", "lane-02"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // GET a lane route that answers 200 with JSON.
  json::value get(const std::string& target) {
    // EXPECT is used because the function returns a value, and the ASSERT macros work only in
    // functions returning void. A wrong status is therefore reported and the body is parsed all
    // the same.
    auto r = svc.lane("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse(r.body);
  }

  // Replaces one stored article as a back-office edit would.
  void write_product(json::object p) {
    // Goes straight to the store, past the upload route, which would refuse a second catalogue.
    // The article passed in replaces the stored one, so callers repeat every field they still
    // need.
    products::Product prod;
    ASSERT_TRUE(json::read(p, prod));
    auto r = svc.db->transact([&](store::Tx& tx) { return store::upsert(tx, 99, tx.now(), prod); });
    ASSERT_TRUE(r) << r.error().message;
  }

  Service svc;
};

TEST_F(LaneCatalog, EmptyDatabaseDownload) {
  auto r = svc.lane("GET", "/api/v1/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared byte for byte: an empty catalogue has null for both lists, no "unresolved" key, and a
  // newline at the end.
  EXPECT_EQ(r.body, "{\"version\":\"0--0-\",\"products\":null,\"embeddedBarcodes\":null}\n");
}

TEST_F(LaneCatalog, SeedDownloadAndConditionalFetch) {
  save_config(shop_config());
  auto first = svc.lane("POST", "/api/v1/catalog", json::write(sample_catalog()), {{"X-Lane", "lane-02"}});
  ASSERT_EQ(first.status, 201) << first.body;
  // The count takes in the disabled and the held article, 6 in all.
  EXPECT_EQ(first.body, "{\"articles\":6,\"ok\":true}\n");
  EXPECT_TRUE(svc.logs.contains("msg=\"catalogue bootstrapped from the first lane\" lane=lane-02 articles=6"))
      << ::testing::PrintToString(svc.logs.lines());

  // The same valid document under the same configuration, so the 409 can only come from the
  // articles already stored.
  auto again = svc.lane("POST", "/api/v1/catalog", json::write(sample_catalog()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parse(again.body), parse(R"({"error":"catalog_exists","detail":"каталог сервера уже заполнен"})"));

  auto doc = get("/api/v1/catalog").as_object();
  std::string version(doc.at("version").as_string());
  EXPECT_EQ(version, *store::CatalogVersion(*svc.db));
  ASSERT_EQ(doc.at("products").as_array().size(), 6u);
  EXPECT_EQ(doc.at("products").as_array()[0].at("sku"), "MILK");  // upload order kept
  EXPECT_EQ(doc.at("embeddedBarcodes").as_array().size(), 1u);
  EXPECT_EQ(doc.at("unresolved"), 1);  // HELD
  EXPECT_FALSE(doc.contains("photos"));

  struct Case {
    std::string have;
    int status;
  };
  // Just the exact version under the right parameter name saves the download. An empty value, one
  // extra character or another parameter name brings the full document with 200.
  for (const auto& c : std::vector<Case>{{"have=" + version, 204},
                                          {"have=", 200},
                                          {"have=" + version + "x", 200},
                                          {"other=" + version, 200}}) {
    auto r = svc.lane("GET", "/api/v1/catalog?" + c.have);
    EXPECT_EQ(r.status, c.status) << c.have;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// Downloads of one version share one body, built once and written exactly
// as the Catalog record encodes; a write moves the version and the next
// download carries it.
TEST_F(LaneCatalog, DownloadsOfAVersionShareOneBody) {
  seed();
  auto& download = svc.server->context().catalog_download;
  // Read before any download, so the first build after seeding is counted as builds + 1.
  const int builds = download.builds();
  constexpr int kCrowd = 8;
  // Holds the eight threads until all have arrived, so their requests overlap while no body has
  // been built yet. Started one by one, the first could finish early and the rest would only show
  // plain reuse.
  std::barrier start(kCrowd);
  // Sized before the threads start and never resized, so each thread can write its own element
  // through a reference without a lock.
  std::vector<httpd::testing::Reply> replies(kCrowd);
  std::vector<std::thread> crowd;
  for (auto& reply : replies) {
    crowd.emplace_back([&] {
      start.arrive_and_wait();
      reply = svc.lane("GET", "/api/v1/catalog");
    });
  }
  // The replies may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : crowd) t.join();
  EXPECT_EQ(download.builds(), builds + 1);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, replies[0].body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  // The expected body is put together from the store itself, with 1 for the held article, and
  // encoded by the same JSON writer. The route adds the final newline.
  hub::Catalog doc{.version = *store::CatalogVersion(*svc.db),
                   .products = *store::Products(*svc.db),
                   .embedded_barcodes = *store::EmbeddedBarcodes(*svc.db),
                   .unresolved = 1};
  EXPECT_EQ(replies[0].body, json::write(json::to_value(doc)) + "\n");
  EXPECT_EQ(svc.lane("GET", "/api/v1/catalog").body, replies[0].body);
  EXPECT_EQ(download.builds(), builds + 1);

  // Moves time on so that the coming write is stamped later than the seeded rows.
  svc.clock.advance(std::chrono::seconds(1));
  write_product(product("MILK", ean("460000000001"), "999"));
  auto moved = get("/api/v1/catalog");
  const std::string version(moved.at("version").as_string());
  EXPECT_NE(version, doc.version);
  EXPECT_EQ(version, *store::CatalogVersion(*svc.db));
  // The edited article is still at position 0, so saving an article again keeps its place in the
  // list.
  EXPECT_EQ(moved.at("products").at(0).at("price"), "999");
  // One build for the old version and one for the new; the repeated downloads in between added
  // none.
  EXPECT_EQ(download.builds(), builds + 2);
}

TEST_F(LaneCatalog, DownloadIsGzippedWhenTheLaneAcceptsIt) {
  seed();
  // Fetched without an Accept-Encoding header, this is the text that the other replies must yield,
  // unpacked or as they stand.
  const std::string plain = svc.lane("GET", "/api/v1/catalog").body;
  struct Case {
    std::string accept;  // empty: no header
    bool gzip;
  } cases[] = {
      {"gzip, deflate", true}, {"gzip;q=0", false}, {"", false}, {"*", true}, {"deflate", false},
  };
  // "gzip;q=0" names gzip in order to refuse it, so looking for the word alone would get that row
  // wrong, while "*" accepts it without naming it.
  for (const auto& c : cases) {
    httpd::testing::Headers headers;
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    auto r = svc.lane("GET", "/api/v1/catalog", {}, headers);
    ASSERT_EQ(r.status, 200) << c.accept;
    // Expected on the uncompressed replies too: a cache must know that the body depends on the
    // request header, or it could give a gzipped copy to a lane that cannot read it.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    EXPECT_EQ(c.gzip ? httpd::testing::gunzip(r.body) : r.body, plain) << c.accept;
  }
  // A current "have" still answers 204 with nothing to compress.
  auto version = *store::CatalogVersion(*svc.db);
  auto current = svc.lane("GET", "/api/v1/catalog?have=" + version, {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(current.status, 204);
  EXPECT_EQ(current.body, "");
}

TEST(LaneCatalogSeed, Refusals) {
  // Each bad document is a full copy with one fault, and the index decides the article named in
  // the error: 1 is CHEESE here, 0 is MILK in the next.
  auto bad_price = sample_catalog();
  bad_price["products"].as_array()[1].as_object()["price"] = "abc";
  auto unknown_category = sample_catalog();
  unknown_category["products"].as_array()[0].as_object()["categories"] = json::array{"vodka"};
  // COPY is a new SKU with MILK's barcode, so the refusal comes from the clash of barcodes and not
  // from a repeated SKU.
  auto duplicate_barcode = sample_catalog();
  duplicate_barcode["products"].as_array().push_back(product("COPY", ean("460000000001")));
  struct Case {
    std::string name;
    std::optional<std::string> config;  // stored document
    std::string body;
    int status;
    std::string error;
    std::string detail;  // a prefix
  };
  const std::string good = json::write(sample_catalog());
  // The rows cover the stages of an upload: configuration missing, body unreadable, list empty,
  // configuration undecodable, articles invalid. The document {"store": 7} can be stored, since it
  // is valid JSON, and fails only when the upload decodes it, hence a 500 and not a 4xx.
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, good, 409, "config_required",
       "сначала серверу нужна конфигурация магазина"},
      {"unreadable body", shop_config(), "{\"products\": [", 400, "bad_request", "не удалось разобрать запрос: "},
      {"products not a list", shop_config(), R"({"products": 5})", 400, "bad_request",
       "не удалось разобрать запрос: "},
      {"no products", shop_config(), R"({"version":"x","products":[]})", 400, "empty_catalog",
       "касса прислала пустой каталог"},
      {"null products", shop_config(), R"({"products":null})", 400, "empty_catalog", "касса прислала пустой каталог"},
      {"configuration does not decode", R"({"store": 7})", good, 500, "bad_config", ""},
      {"bad price", shop_config(), json::write(bad_price), 422, "invalid_catalog", "products: CHEESE: price"},
      {"unknown category", shop_config(), json::write(unknown_category), 422, "invalid_catalog",
       "products: MILK: unknown category \"vodka\""},
      {"barcode on two articles", shop_config(), json::write(duplicate_barcode), 422, "invalid_catalog",
       "products: barcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row keeps the stored configuration of one case out of the next.
    Service svc;
    svc.start();
    if (c.config) {
      ASSERT_TRUE(store::SaveSharedConfiguration(*svc.db, *c.config));
    }
    auto r = svc.lane("POST", "/api/v1/catalog", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("error"), c.error.c_str());
    // The tail of a parse or validation message is left open. An empty prefix matches any detail,
    // as in the bad_config row.
    EXPECT_THAT(std::string(v.at("detail").as_string()), ::testing::StartsWith(c.detail));
    // A refused upload must leave no articles behind, even when just one of them was bad.
    EXPECT_EQ(*store::Count(*svc.db), 0);
  }
}

// A lane that sends no templates keeps the server's; an empty list clears them.
TEST(LaneCatalogSeed, TemplatesAbsentKeepEmptyClears) {
  struct Case {
    std::string name;
    std::optional<json::value> templates;  // nullopt: key left out
    size_t want;
  };
  // An explicit null counts as absent and keeps both rows; only a list, even an empty one,
  // replaces them.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 2}, {"null", json::value(nullptr), 2}, {"empty", json::array{}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    svc.start();
    ASSERT_TRUE(store::SaveSharedConfiguration(*svc.db, shop_config()));
    // The two rows are written by SQL because the upload that follows must still find a catalogue
    // without articles.
    for (auto name : {"A", "B"})
      ASSERT_TRUE(svc.db->exec("INSERT INTO embedded_barcodes (name, pattern, value) VALUES (?, ?, ?)",
                               {name, std::string(name) == "A" ? "21IIIIIVVVVVC" : "22IIIIIVVVVVC", "price-tenge"}));
    json::object doc{{"products", json::array{product("P1", ean("460000000009"))}}};
    if (c.templates) doc["embeddedBarcodes"] = *c.templates;
    ASSERT_EQ(svc.lane("POST", "/api/v1/catalog", json::write(doc)).status, 201);
    EXPECT_EQ(store::EmbeddedBarcodes(*svc.db)->size(), c.want);
  }
}

TEST_F(LaneCatalog, ItemLookups) {
  seed();
  struct Case {
    std::string query;
    bool found;
    std::string sku;
    std::string name;  // the "name" key; empty: left out
  };
  const std::string milk = ean("460000000001");
  // Parameters differ in how strictly they are read: a gtin may have 13 or 14 digits and a plu is
  // trimmed, but an itemcode must match character for character. A blank lang counts as none, so
  // the reply has no name.
  const std::vector<Case> cases = {
      {"gtin=" + milk, true, "MILK", ""},
      {"gtin=0" + milk, true, "MILK", ""},  // the 14-digit form
      {"gtin=" + milk + "&lang=kk", true, "MILK", "Сүт"},
      {"gtin=" + milk + "&lang=en", true, "MILK", "Молоко"},  // falls back to Russian
      {"gtin=" + milk + "&lang=%20", true, "MILK", ""},
      {"gtin=123", false, "", ""},                       // not a barcode: simply not found
      {"gtin=" + ean("460000000099"), false, "", ""},   // nobody's barcode
      {"gtin=123&sku=MILK", false, "", ""},              // the first parameter given decides
      {"gtin=&sku=MILK", true, "MILK", ""},              // an empty one does not count
      {"gtin=" + ean("460000000003"), true, "HIDDEN", ""},
      {"gtin=" + ean("460000000004"), false, "", ""},   // disabled
      {"gtin=" + ean("460000000005"), false, "", ""},   // held for review
      {"itemcode=00042", true, "CHEESE", ""},
      {"itemcode=42", false, "", ""},  // exactly as sent
      {"sku=MILK&lang=kk", true, "MILK", "Сүт"},
      {"sku=HIDDEN", false, "", ""},  // exists, but not in the picker
      {"sku=OFF", false, "", ""},     // in the picker, but disabled
      {"sku=NOPE", false, "", ""},
      {"plu=11", true, "MILK", ""},
      {"plu=%2011%20", true, "MILK", ""},
      {"plu=12", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = get("/api/v1/catalog/item?" + c.query).as_object();
    EXPECT_EQ(v.at("found"), c.found);
    // The item is present even when nothing was found, with an empty SKU, so a lane can decode one
    // shape for both answers.
    ASSERT_TRUE(v.contains("item"));
    EXPECT_EQ(v.at("item").at("SKU"), c.sku.c_str());
    if (c.name.empty())
      EXPECT_FALSE(v.contains("name"));
    else
      EXPECT_EQ(v.at("name"), c.name.c_str());
  }
  auto milk_item = get("/api/v1/catalog/item?gtin=" + milk).at("item");
  EXPECT_EQ(milk_item.at("UnitPrice"), 45050);
  // A 13-digit barcode is reported in its 14-digit form, with a zero in front.
  EXPECT_EQ(milk_item.at("GTIN"), ("0" + milk).c_str());
  EXPECT_EQ(get("/api/v1/catalog/item?sku=CIGS").at("item").at("Restrictions"), 4);
  auto missing = get("/api/v1/catalog/item?gtin=123").at("item");
  EXPECT_EQ(missing.at("UnitPrice"), 0);

  // The second target has parameters, but lang does not identify an article and the empty gtin and
  // plu do not count, so it fails like the bare one.
  for (auto target : {"/api/v1/catalog/item", "/api/v1/catalog/item?lang=ru&gtin=&plu="}) {
    auto r = svc.lane("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(parse(r.body), parse(R"({"error":"bad_request","detail":"нужен gtin, itemcode, sku или plu"})"));
  }
}

TEST_F(LaneCatalog, NamesAndTemplates) {
  // Before any upload the templates are null, whereas the picker and the search answer an empty
  // list.
  EXPECT_EQ(svc.lane("GET", "/api/v1/catalog/templates").body, "null\n");
  seed();
  struct Case {
    std::string query;
    std::string body;
  };
  // Names are answered for articles that the item lookup hides, because this route asks only
  // whether the SKU exists. The SKU is not trimmed, so a leading space misses.
  const std::vector<Case> cases = {
      {"sku=MILK&lang=kk", R"({"found":true,"name":"Сүт"})"},
      {"sku=MILK&lang=en", R"({"found":true,"name":"Молоко"})"},
      {"sku=OFF&lang=ru", R"({"found":true,"name":"Товар OFF"})"},    // disabled ones too
      {"sku=HELD&lang=ru", R"({"found":true,"name":"Товар HELD"})"},  // and held ones
      {"sku=NOPE&lang=ru", R"({"found":false})"},
      {"sku=%20MILK", R"({"found":false})"},  // as sent
  };
  for (const auto& c : cases) {
    auto r = svc.lane("GET", "/api/v1/catalog/name?" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body + "\n") << c.query;
  }
  // The template was uploaded with the value "weight-grams" and comes back as the number 1, under
  // capitalised keys.
  EXPECT_EQ(svc.lane("GET", "/api/v1/catalog/templates").body,
            "[{\"Name\":\"Весы\",\"Pattern\":\"22IIIIIVVVVVC\",\"Value\":1}]\n");
}

TEST_F(LaneCatalog, PickerAndFind) {
  EXPECT_EQ(svc.lane("GET", "/api/v1/catalog/picker").body, "[]\n");
  EXPECT_EQ(svc.lane("GET", "/api/v1/catalog/find?q=x").body, "[]\n");

  auto doc = sample_catalog();
  auto& list = doc["products"].as_array();
  // Seventy articles whose names begin like MILK's give the search 71 matches, more than the 60 it
  // returns by default.
  for (int i = 0; i < 70; ++i) {
    auto p = product(fmt::format("M{:02}", i), ean(fmt::format("4600000010{:02}", i)));
    p["names"] = json::object{{"ru", fmt::format("Молочный коктейль {}", i)}};
    p["inPicker"] = true;
    list.push_back(p);
  }
  seed(doc);

  auto picker = get("/api/v1/catalog/picker?lang=ru").as_array();
  // Stops the test before picker[0] is read from an empty list.
  ASSERT_GE(picker.size(), 2u);
  EXPECT_EQ(picker[0].at("name"), "Молочное");
  EXPECT_EQ(picker[0].at("entries").as_array().size(), 2u);  // MILK, CHEESE
  // The checks on CIGS run only if it turns up in the loop; without this flag a picker that lost
  // it would pass.
  bool saw_cigs = false;
  for (const auto& g : picker)
    for (const auto& e : g.at("entries").as_array()) {
      EXPECT_NE(e.at("sku"), "OFF");
      EXPECT_NE(e.at("sku"), "HIDDEN");
      if (e.at("sku") == "CIGS") {
        saw_cigs = true;
        EXPECT_EQ(e.at("restricted"), true);
        EXPECT_EQ(e.at("minAge"), 21);  // from the shop's rules
      }
    }
  EXPECT_TRUE(saw_cigs);

  struct Case {
    std::string limit;
    size_t want;
  };
  // The query is "мол" in lower case, so matching ignores case. A limit of 200 is honoured and
  // shows all 71; 500, zero, negative numbers and text that is not wholly a number fall back to
  // 60.
  for (const auto& c : std::vector<Case>{{"500", 60}, {"5", 5}, {"200", 71}, {"0", 60}, {"-3", 60},
                                          {"abc", 60}, {"7x", 60}, {"", 60}}) {
    auto found = get("/api/v1/catalog/find?q=%D0%BC%D0%BE%D0%BB&lang=ru&limit=" + c.limit).as_array();
    EXPECT_EQ(found.size(), c.want) << "limit=" << c.limit;
  }
  // Article M11 has 11 in its name too, so the test checks which comes first and not merely that
  // MILK is found.
  auto exact = get("/api/v1/catalog/find?q=11").as_array();  // PLU first
  ASSERT_FALSE(exact.empty());
  EXPECT_EQ(exact[0].at("sku"), "MILK");
}

TEST_F(LaneCatalog, RebuiltOnlyWhenTheCatalogueOrConfigurationChanges) {
  seed();
  const std::string target = "/api/v1/catalog/item?sku=CIGS";
  EXPECT_EQ(get(target).at("item").at("UnitPrice"), 120000);
  // Taken after the first lookup, so the build which that one caused is already in the baseline.
  const int builds = svc.server->catalogue().live_builds();
  for (int i = 0; i < 5; ++i) get(target);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds);

  // An article saved in the back office: the next lookup sees it.
  svc.clock.advance(std::chrono::seconds(1));
  // The whole article is written again; without its category the Restrictions checks below would
  // have nothing to report.
  auto cigs = product("CIGS", ean("460000000002"), "1300");
  cigs["categories"] = json::array{"tobacco"};
  cigs["inPicker"] = true;
  write_product(cigs);
  EXPECT_EQ(get(target).at("item").at("UnitPrice"), 130000);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 1);

  // A new revision of the shop document moves the category to another bit.
  save_config(shop_config(8));
  // No article changed here, so the new bit shows that the configuration revision alone is enough
  // to cause a rebuild.
  EXPECT_EQ(get(target).at("item").at("Restrictions"), 8);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 2);
  save_config(shop_config(8));  // same text, same revision
  get(target);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 2);

  // Dropping it forces one rebuild of the same data.
  svc.server->catalogue().drop_live();
  EXPECT_EQ(get(target).at("item").at("Restrictions"), 8);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 3);
}

// With no good catalogue built yet (a server started over data that does
// not build), every lookup fails until the data is fixed.
TEST_F(LaneCatalog, BuildFailureAnswersDb) {
  save_config(shop_config());
  products::Product milk;
  milk.SKU = "MILK";
  milk.Names = {{"ru", "Молоко"}};
  // Not a number. ReplaceAll stores it as it is, while the upload route would have refused it with
  // 422.
  milk.Price = "много";
  milk.VAT = "16";
  milk.Unit = "piece";
  milk.PLU = "11";
  ASSERT_TRUE(store::ReplaceAll(*svc.db, {milk}, std::nullopt));
  for (auto target : {"/api/v1/catalog/item?plu=11", "/api/v1/catalog/name?sku=MILK",
                      "/api/v1/catalog/templates", "/api/v1/catalog/picker", "/api/v1/catalog/find?q=a"}) {
    auto r = svc.lane("GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(parse(r.body).at("error"), "db");
    EXPECT_THAT(r.body, ::testing::HasSubstr("products: MILK: price"));
  }
  // Raw SQL goes past the store's own writes, so the statement sets the price and a new updated_at
  // together. The price "1" is then answered as 100.
  ASSERT_TRUE(svc.db->exec("UPDATE products SET price = '1', updated_at = '2027-01-02T00:00:00Z' WHERE sku = 'MILK'"));
  EXPECT_EQ(get("/api/v1/catalog/item?plu=11").at("item").at("UnitPrice"), 100);
}

// Data that does not build never takes lookups down once a good catalogue
// was built: the last good one answers, and the failure is logged once.
TEST_F(LaneCatalog, BuildFailureKeepsTheLastGoodCatalogue) {
  seed();
  // This lookup builds the good catalogue. Without it there would be nothing to fall back on, and
  // the next lookups would fail as in the test above.
  EXPECT_EQ(get("/api/v1/catalog/item?plu=11").at("item").at("UnitPrice"), 45050);
  ASSERT_TRUE(svc.db->exec("UPDATE products SET price = 'много', updated_at = '2027-01-01T00:00:00Z' WHERE sku = 'MILK'"));
  // Three lookups over the same bad data, so that one log line in the end proves the failure is
  // not reported for every request.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/v1/catalog/item?plu=11").at("item").at("UnitPrice"), 45050);
  int logged = 0;
  for (const auto& line : svc.logs.lines()) logged += line.find("the catalogue does not build") != std::string::npos;
  EXPECT_EQ(logged, 1);
  // Dated a day after the bad write, so the repaired row counts as another change and the old
  // catalogue is replaced.
  ASSERT_TRUE(svc.db->exec("UPDATE products SET price = '1', updated_at = '2027-01-02T00:00:00Z' WHERE sku = 'MILK'"));
  EXPECT_EQ(get("/api/v1/catalog/item?plu=11").at("item").at("UnitPrice"), 100);
}

// Promotions start by the shop's calendar: at 20:00 UTC it is already the
// next day in Almaty.
TEST_F(LaneCatalog, PromotionsRunInTheShopsZone) {
  // Set before seeding, so the rows and the lookups share this moment: 2 March in Almaty, still 1
  // March in UTC.
  svc.clock.set(*parse_rfc3339("2026-03-01T20:00:00Z"));
  auto doc = sample_catalog();
  auto& milk = doc["products"].as_array()[0].as_object();
  milk["promoPrice"] = "400";
  milk["promoFrom"] = "2026-03-02";
  seed(doc);
  struct Case {
    std::string zone;
    std::int64_t price;
  };
  // Saving the other zone changes the configuration, and the same article at the same instant goes
  // from the promotional 400, answered as 40000, to the regular 45050.
  for (const auto& c : std::vector<Case>{{"Asia/Almaty", 40000}, {"UTC", 45050}}) {
    save_config(shop_config(4, c.zone));
    EXPECT_EQ(get("/api/v1/catalog/item?plu=11").at("item").at("UnitPrice"), c.price) << c.zone;
  }
}

// Lookups racing catalogue replacements each see one whole catalogue; once
// the writes stop, a crowd of requests shares a single rebuild.
TEST_F(LaneCatalog, ConcurrentRequestsSeeOneCatalogue) {
  constexpr int kArticles = 40;
  // Makes the same 40 articles with a single price for all of them. That is what lets a reader
  // spot a mixture: two prices in one reply can only come from two catalogues.
  auto priced = [&](const std::string& price) {
    std::vector<products::Product> out;
    for (int i = 0; i < kArticles; ++i) {
      auto p = product(fmt::format("S{:02}", i), ean(fmt::format("4600000020{:02}", i)), price);
      p["inPicker"] = true;
      products::Product prod;
      EXPECT_TRUE(json::read(p, prod));
      out.push_back(prod);
    }
    return out;
  };
  auto one = priced("1"), two = priced("2");
  // The upload takes JSON, so the articles already decoded for ReplaceAll are turned back into it.
  json::array seed_list;
  for (auto& p : one) seed_list.push_back(json::to_value(p));
  seed(json::object{{"products", seed_list}});

  std::atomic<bool> stop{false};
  // Threads only count what they see, and the main thread judges the totals after joining them.
  std::atomic<int> torn{0}, failed{0}, replies{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = svc.lane("GET", "/api/v1/catalog/picker");
        if (r.status != 200) {
          ++failed;
          continue;
        }
        std::set<std::string> prices;
        size_t entries = 0;
        const auto reply = parse(r.body);
        for (const auto& g : reply.as_array())
          for (const auto& e : g.at("entries").as_array()) {
            prices.insert(std::string(e.at("price").as_string()));
            ++entries;
          }
        // A whole catalogue gives exactly one price and 40 entries. A second price means two
        // versions were mixed, and another count means articles were lost or doubled.
        if (prices.size() != 1 || entries != kArticles) ++torn;
        ++replies;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    svc.clock.advance(std::chrono::seconds(1));
    // Even rounds write price 2 and odd ones price 1. The seed had price 1, so round 0 already
    // changes it, and the last round, 29, leaves price 1.
    ASSERT_TRUE(store::ReplaceAll(*svc.db, i % 2 ? one : two, std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Without a single good reply the zero counts above would prove nothing.
  EXPECT_GT(replies.load(), 0);

  // A write that nobody has looked at yet.
  svc.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(store::ReplaceAll(*svc.db, one, std::nullopt));
  constexpr int kCrowd = 12;
  // Read after the write and before the crowd, with the readers already gone, so the one build
  // expected below belongs to the crowd.
  const int builds = svc.server->catalogue().live_builds();
  std::barrier start(kCrowd);
  std::vector<std::thread> crowd;
  std::atomic<int> current{0};
  for (int t = 0; t < kCrowd; ++t) {
    // The number is captured by value because the loop goes on changing t while the threads run.
    crowd.emplace_back([&, t] {
      start.arrive_and_wait();
      // Numbers 0 to 11 lie within the 40 stored articles, so every thread asks for a different
      // article that exists.
      auto r = svc.lane("GET", fmt::format("/api/v1/catalog/item?gtin={}", ean(fmt::format("4600000020{:02}", t))));
      if (r.status == 200 && parse(r.body).at("item").at("UnitPrice") == 100) ++current;
    });
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(current.load(), kCrowd);
  // Twelve requests for different articles share one build, since what is built is the whole
  // catalogue and not an item.
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 1);
}

}  // namespace
}  // namespace rilo::hubserver
