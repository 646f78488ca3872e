/*
 * Sends requests to the back-office endpoints of a running Service and checks the replies, the
 * stored rows, the catalogue version and the log. The fixture seeds a shop with two regulated
 * categories, starts the server and opens a manager's session. stock() writes articles straight to
 * the store, import() speaks as 1C with its key, and console() speaks as the manager, whose
 * changes also need a PIN from with_pin(). Refusal tests compare the version or the article count
 * afterwards to show that nothing was written. Where the version is expected to move, the test
 * clock is advanced by hand first.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/catalog/catalog.h"
#include "core/store/mappings.h"
#include "core/store/products.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

using namespace testing;

// Builds an article that the catalogue accepts, so a test can spoil one field and know what was
// refused. The name reads p.SKU, which has to be set first because sku is moved from by then.
products::Product article(std::string sku, std::string pos_id, std::string barcode, std::string price = "100") {
  products::Product p;
  p.SKU = std::move(sku);
  p.PosID = std::move(pos_id);
  p.Names = {{"ru", "Товар " + p.SKU}};
  p.Price = std::move(price);
  p.VAT = "16";
  p.Unit = "piece";
  if (!barcode.empty()) p.Barcodes = {std::move(barcode)};
  return p;
}

// Overwrites a pin already in the body, so a case with a wrong PIN in its body must not pass
// through here.
std::string with_pin(json::object body, std::string_view pin = kManagerPIN) {
  body["pin"] = std::string(pin);
  return json::write(body);
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SharedConfig doc = shop_doc();
    // tobacco has a Russian name and energy has none, so the mapping page shows both the name and
    // the fallback to the id.
    doc.Rules.Categories = {config::Category{.ID = "tobacco", .Bit = 4, .Names = {{"ru", "Табак"}}, .MinAge = 21},
                            config::Category{.ID = "energy", .Bit = 256, .MinAge = 18}};
    seed(svc, doc);
    svc.start();
    manager_cookie = session_for(svc, manager());
  }

  // Writes past the HTTP routes and so past their rebuild of the live catalogue. A failed ASSERT
  // here ends only this helper; the test that called it runs on.
  void stock(std::vector<products::Product> items) {
    ASSERT_TRUE(store::ReplaceAll(*svc.db, std::move(items), std::nullopt));
  }

  // An unreadable version comes back as "?" and does not stop the test.
  std::string version() { return store::CatalogVersion(*svc.db).value_or("?"); }

  // The key can be replaced to test a refusal; a request with no key at all has to go through
  // svc.call.
  httpd::testing::Reply import(const std::string& body, std::string key = std::string(kImportKey)) {
    return svc.call("POST", "/api/v1/import/products", body, {{"Authorization", "Bearer " + key}});
  }

  // The session cookie alone is enough for reads. Changes also need the PIN in the body, which the
  // caller adds.
  httpd::testing::Reply console(const std::string& method, const std::string& target, const std::string& body = {}) {
    return svc.call(method, target, body, manager_cookie);
  }

  Service svc;
  httpd::testing::Headers manager_cookie;
};

// --- The 1C upload ------------------------------------------------------------

TEST_F(AdminTest, ImportRefusesBadKeysAndBodiesAndChangesNothing) {
  stock({article("A", "1c-a", ean("460000000001"))});
  const std::string before = version();
  auto r = import(R"({"mode":"partial","items":[]})", "wrong");
  EXPECT_EQ(r.status, 401);
  // No Authorization header at all gets the same 401 as a wrong key.
  r = svc.call("POST", "/api/v1/import/products", R"({"mode":"partial","items":[]})");
  EXPECT_EQ(r.status, 401);

  // Not JSON: the decoder's text alone, without the usual prefix.
  r = import("this is not json");
  EXPECT_EQ(r.status, 400);
  auto detail = std::string(parse(r.body).at("detail").as_string());
  EXPECT_EQ(detail.find("не удалось разобрать запрос"), std::string::npos) << detail;
  EXPECT_FALSE(detail.empty());

  // Longer than 64 MiB: cut at the limit, so it no longer decodes.
  std::string huge = R"({"mode":"partial","source":")" + std::string(64 << 20, 'x') + R"(","items":[]})";
  // The 28 bytes before the run of x push its end past the limit, so the cut falls inside the
  // string and leaves it without a closing quote.
  r = import(huge);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_EQ(parse(r.body).at("error"), "bad_request");
  // One comparison at the end covers all four requests above.
  EXPECT_EQ(version(), before);
}

TEST_F(AdminTest, PartialImportOfUnknownArticlesCreatesNothing) {
  stock({article("A", "1c-a", ean("460000000001"))});
  const std::string before = version();
  // The row is complete enough to make an article, so it is skipped only because its SKU is
  // unknown. That is a normal outcome, answered 200 with zero counts.
  auto r = import(R"({"mode":"partial","source":"1c","items":[{"sku":"NEW","name":"Новый","price":"10","vat":"16","unit":"piece"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("created").as_int64(), 0);
  EXPECT_EQ(v.at("updated").as_int64(), 0);
  // A failed count gives -1, which can never equal the expected number, so a store error fails the
  // check too.
  EXPECT_EQ(store::Count(*svc.db).value_or(-1), 1);
}

TEST_F(AdminTest, ImportAppliesAKnownArticleAndMovesTheVersion) {
  stock({article("A", "1c-a", ean("460000000001"))});
  const std::string before = version();
  svc.clock.advance(std::chrono::seconds(1));
  // Name, VAT and unit repeat what article() set; the price goes from 100 to 150.
  auto r = import(R"({"mode":"partial","source":"1c","items":[{"sku":"A","posId":"1c-a","name":"Товар A","price":"150","vat":"16","unit":"piece"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("updated").as_int64(), 1);
  EXPECT_NE(version(), before);
  auto rows = store::Products(*svc.db);
  // The size is asserted before front() is used below, which needs a row to exist.
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().Price, "150");
  EXPECT_TRUE(svc.logs.contains("msg=\"catalogue updated\" source=1c mode=partial"));
}

// The writer waits for the live catalogue, so the first lane lookup after a
// change does not; a refused feed builds nothing.
TEST_F(AdminTest, AnAppliedImportRebuildsTheLiveCatalogueBeforeAnswering) {
  stock({article("A", "1c-a", ean("460000000001"))});
  const std::string lookup = "/api/v1/catalog/item?gtin=" + ean("460000000001");
  // Looks the article up once before counting, so that the live catalogue is already built and the
  // later difference comes from the import alone.
  ASSERT_EQ(svc.lane("GET", lookup).status, 200);
  const int builds = svc.server->catalogue().live_builds();
  svc.clock.advance(std::chrono::seconds(1));
  // The row carries the barcode because the lookup afterwards goes by it.
  auto r = import(R"({"mode":"partial","items":[{"sku":"A","posId":"1c-a","name":"Товар A","price":"150",)"
                  R"("barcodes":[")" + ean("460000000001") + R"("]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked before the next lookup, so the one extra build must have happened inside the import
  // request. The same number after the lookup shows that the lane did not trigger another.
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 1);
  r = svc.lane("GET", lookup);
  // The lane gets the price in hundredths: "150" becomes 15000.
  EXPECT_EQ(parse(r.body).at("item").at("UnitPrice"), 15000) << r.body;
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 1);

  // A full list without items would delist the whole stock, so it is refused, and a refusal must
  // not cost a rebuild.
  EXPECT_EQ(import(R"({"mode":"full","items":[]})").status, 409);
  EXPECT_EQ(svc.server->catalogue().live_builds(), builds + 1);
}

TEST_F(AdminTest, TruncatedFullImportIsRefusedAndChangesNothing) {
  std::vector<products::Product> items;
  for (int i = 0; i < 10; ++i) items.push_back(article("S" + std::to_string(i), "1c-" + std::to_string(i), ""));
  stock(items);
  const std::string before = version();
  // Five of ten articles with a back-office id would go: more than 40 %.
  json::array rows;
  // S0 to S4 are in the list; S5 to S9 are missing and would be delisted.
  for (int i = 0; i < 5; ++i)
    rows.push_back(json::object{{"sku", "S" + std::to_string(i)}, {"posId", "1c-" + std::to_string(i)},
                                {"name", "Товар"}, {"price", "100"}, {"vat", "16"}, {"unit", "piece"}});
  auto r = import(json::write(json::object{{"mode", "full"}, {"source", "1c"}, {"items", rows}}));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(parse(r.body).at("error").as_string(), "refused");
  EXPECT_EQ(version(), before);
  EXPECT_TRUE(svc.logs.contains("msg=\"a feed was refused\" source=1c"));
  // A refused list leaves its trace in the log only, not in the import history that the mapping
  // page shows.
  auto history = store::Imports(*svc.db, 10);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

// --- The catalogue editor -----------------------------------------------------

TEST_F(AdminTest, CatalogueReadGivesAnEmptyListOnAnEmptyServer) {
  // Nothing is stocked here, so this takes the handler's branch for an empty catalogue.
  auto r = console("GET", "/api/admin/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_TRUE(v.at("products").is_array());
  // That branch replaces only the products key; templates stay null when there are none.
  EXPECT_TRUE(v.at("embeddedBarcodes").is_null());
}

// Builds the editor's save body without a PIN or a version; with_pin() adds the first, and leaving
// out the second skips the version check.
json::object catalog_of(const std::vector<products::Product>& items) {
  json::array rows;
  for (const auto& p : items) rows.push_back(json::to_value(p));
  return json::object{{"catalog", json::object{{"products", rows}}}};
}

TEST_F(AdminTest, CatalogueSaveRefusals) {
  // The code is the badge of the seeded employee m1. An article must not share it, or a scan could
  // mean either.
  auto badge = article("A", "", "STAFF-M1");
  // The wrong PIN comes with an empty catalogue and still gives 401, so the PIN is checked before
  // the content. 4600000000001 fails on its check digit: 4 + 6×3 = 22, so the last digit would
  // have to be 8.
  struct Case {
    std::string name;
    json::object body;
    int status;
    std::string error;
    std::string detail;
  } cases[] = {
      {"wrong pin", json::object{{"pin", "0000"}, {"catalog", json::object{}}}, 401, "unauthorised", ""},
      {"empty", json::object{{"catalog", json::object{{"products", json::array()}}}}, 422, "empty_catalog",
       "пустой каталог остановит все кассы"},
      {"staff badge", json::object{{"catalog", json::object{{"products", json::array{json::to_value(badge)}}}}},
       422, "invalid_catalog", "штрихкод \"STAFF-M1\" принадлежит сотруднику \"m1\""},
      {"duplicate sku", catalog_of({article("A", "", ""), article("A", "", "")}), 422, "invalid_catalog",
       "products: duplicate sku \"A\""},
      {"invalid barcode", catalog_of({article("A", "", "4600000000001")}), 422, "invalid_catalog", ""},
      {"negative price", catalog_of({article("A", "", "", "-5")}), 422, "invalid_catalog",
       "products: A: negative price -5.00"},
      {"malformed price", catalog_of({article("A", "", "", "12,50")}), 422, "invalid_catalog", ""},
      {"not a catalogue", json::object{{"catalog", "всё"}}, 400, "bad_request", ""},
  };
  for (auto& c : cases) {
    // The wrong-PIN case brings its own pin, which with_pin() would overwrite with the manager's.
    std::string body = c.body.contains("pin") ? json::write(c.body) : with_pin(c.body);
    auto r = console("PUT", "/api/admin/catalog", body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.name;
    // A case without a detail fixes only the status and the error code, leaving the wording free
    // to change.
    if (!c.detail.empty()) {
      EXPECT_EQ(v.at("detail").as_string(), c.detail) << c.name;
    }
  }
  // The store was empty at the start, so a count of 0 shows that none of the cases saved anything.
  EXPECT_EQ(store::Count(*svc.db).value_or(-1), 0);
}

TEST_F(AdminTest, CatalogueSaveReplacesAllAndKeepsTemplatesWhenLeftOut) {
  // Written directly because stock() passes no templates, and this test needs one in the store.
  ASSERT_TRUE(store::ReplaceAll(*svc.db, {article("OLD", "", "")},
                                std::vector<products::EmbeddedBarcode>{{"Весы", "22IIIIIVVVVVC", "weight-grams"}}));
  json::array list{json::to_value(article("A", "", ean("460000000001"))), json::to_value(article("B", "", ""))};
  auto r = console("PUT", "/api/admin/catalog", with_pin(json::object{{"catalog", json::object{{"products", list}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact text is compared, so the order of the keys and the closing newline count too.
  EXPECT_EQ(r.body, "{\"articles\":2,\"ok\":true}\n");
  EXPECT_EQ(store::Count(*svc.db).value_or(-1), 2);
  // The request's catalog has no template key at all, which must leave the stored template in
  // place while the articles are replaced.
  EXPECT_EQ(store::EmbeddedBarcodes(*svc.db).value_or(std::vector<products::EmbeddedBarcode>{}).size(), 1u);
  EXPECT_TRUE(svc.logs.contains("msg=\"central catalogue changed\" by=m1 articles=2"));
}

// A manager who opened the editor before 1C changed a price must not put
// the old price back by saving.
TEST_F(AdminTest, CatalogueSaveBasedOnAnOlderVersionIsRefused) {
  stock({article("A", "1c-a", ""), article("B", "1c-b", "")});
  // Stands for the editor being opened: both the articles and the version are kept from this
  // moment.
  auto loaded = parse(console("GET", "/api/admin/catalog").body);
  const std::string loaded_version(loaded.at("version").as_string());
  svc.clock.advance(std::chrono::seconds(3));
  // 1C moves the price of A from 100 to 777 while the editor still holds 100.
  ASSERT_EQ(import(R"({"mode":"partial","items":[{"sku":"A","posId":"1c-a","name":"А","price":"777"}]})").status,
            200);

  // Sends the loaded articles back unedited; saving them would silently return A to 100.
  json::object save{{"catalog", json::object{{"products", loaded.at("products")}}}, {"version", loaded_version}};
  auto r = console("PUT", "/api/admin/catalog", with_pin(save));
  ASSERT_EQ(r.status, 409) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("error").as_string(), "catalog_changed");
  // The message counts the articles changed since loading: only A was, so it says one.
  EXPECT_EQ(v.at("detail").as_string(),
            "С тех пор как каталог был открыт, изменён 1 товар; правки не сохранены — обновите каталог и внесите "
            "их снова");
  EXPECT_EQ(store::Products(*svc.db)->front().Price, "777");

  // Based on the catalogue as it is now, the save goes through.
  auto current = parse(console("GET", "/api/admin/catalog").body);
  // Articles and version must come from the same read; a new version with the old articles would
  // pass the check and undo the change by 1C.
  save = {{"catalog", json::object{{"products", current.at("products")}}}, {"version", current.at("version")}};
  r = console("PUT", "/api/admin/catalog", with_pin(save));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store::Products(*svc.db)->front().Price, "777");
}

// The editor alone learns whose price moved today, by the shop's calendar;
// lanes download the catalogue as before.
TEST_F(AdminTest, CatalogueReadNamesTodaysPriceChangesToTheEditorOnly) {
  stock({article("A", "1c-a", ""), article("B", "1c-b", "")});
  svc.clock.advance(std::chrono::minutes(1));
  // Only A is in the list, so B must not be named below.
  ASSERT_EQ(import(R"({"mode":"partial","items":[{"sku":"A","posId":"1c-a","name":"А","price":"777"}]})").status,
            200);
  auto editor = parse(console("GET", "/api/admin/catalog").body);
  EXPECT_EQ(json::write(editor.at("priceChangedToday")), R"(["A"])");
  auto lanes = svc.lane("GET", "/api/v1/catalog");
  ASSERT_EQ(lanes.status, 200) << lanes.body;
  EXPECT_FALSE(parse(lanes.body).as_object().contains("priceChangedToday"));
  // Searches the whole text, so the field would also be caught inside an article and not only at
  // the top level.
  EXPECT_EQ(lanes.body.find("priceChanged"), std::string::npos);

  // A full day ahead is the next calendar day whatever the hour. The key then disappears instead
  // of holding an empty list.
  svc.clock.advance(std::chrono::hours(24));
  editor = parse(console("GET", "/api/admin/catalog").body);
  EXPECT_FALSE(editor.as_object().contains("priceChangedToday"));
}

// An unchanged 1C list moves nothing lanes watch.
TEST_F(AdminTest, AnUnchangedPriceListLeavesTheVersion) {
  stock({article("A", "1c-a", "")});
  const std::string list = R"({"mode":"partial","items":[{"sku":"A","posId":"1c-a","name":"А","price":"5"}]})";
  // The first import does change the price, from 100 to 5; the version is taken after it so that
  // only the repeat is measured.
  ASSERT_EQ(import(list).status, 200);
  const std::string after_first = version();
  // Time passes between the two imports, so an equal version cannot be put down to a clock that
  // stood still.
  svc.clock.advance(std::chrono::minutes(5));
  auto r = import(list);
  ASSERT_EQ(r.status, 200) << r.body;
  // updated counts the rows matched to known articles, not the ones that differed, so it is 1 even
  // though nothing moved.
  EXPECT_EQ(parse(r.body).at("updated").as_int64(), 1);
  EXPECT_EQ(version(), after_first);
}

TEST_F(AdminTest, OneArticleSaveAppendsANewSKUAndReplacesAKnownOneInPlace) {
  stock({article("A", "", ""), article("B", "", "")});
  auto fresh = article("C", "", ean("460000000009"), "300");
  auto r = console("POST", "/api/admin/product", with_pin(json::object{{"product", json::to_value(fresh)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("product").at("sku").as_string(), "C");
  EXPECT_EQ(v.at("photo").as_string(), "");
  // Answered as sent; kept in the 14-digit form every stored code has.
  EXPECT_EQ(v.at("product").at("barcodes").at(0).as_string(), ean("460000000009"));
  // Read straight from the table to see the stored form: a 13-digit code gets one zero in front. A
  // failed query and a missing row both end as an empty text, which fails the comparison.
  EXPECT_EQ(svc.db->query_text("SELECT code FROM barcodes WHERE sku='C'").value_or(std::nullopt).value_or(""),
            "0" + ean("460000000009"));

  auto changed = article("A", "", "", "999");
  r = console("POST", "/api/admin/product", with_pin(json::object{{"product", json::to_value(changed)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = store::Products(*svc.db);
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& p : *rows) order.push_back(p.SKU);
  // Replacing A keeps it in first place, and the new SKU goes to the end.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rows->front().Price, "999");
}

TEST_F(AdminTest, OneArticleSaveRefusesPhotosItCannotKeep) {
  stock({article("A", "", "")});
  const std::string before = version();
  // The first three photos stop in decode_photo: no data header, text that is not base64, and no
  // bytes at all. The last decodes to "hello" and is refused further on, by the catalogue service.
  struct Case {
    std::string photo;
    int status;
    std::string error;
    std::string detail;
  } cases[] = {
      {"aGVsbG8=", 422, "invalid_photo", "неверный формат фотографии"},
      {"data:image/jpeg;base64,@@@", 422, "invalid_photo", "не удалось прочитать фотографию"},
      {"data:image/jpeg;base64,", 422, "invalid_photo", "не удалось прочитать фотографию"},
      // A readable photograph is refused too while there is nowhere to keep it.
      {"data:image/jpeg;base64,aGVsbG8=", 503, "photos_off", "локальное хранилище фотографий не настроено"},
  };
  for (const auto& c : cases) {
    // The price sent is 5 against the stocked 100, so saving the article without its photo would
    // show up as a moved version.
    auto r = console("POST", "/api/admin/product",
                     with_pin(json::object{{"product", json::to_value(article("A", "", "", "5"))}, {"photoData", c.photo}}));
    EXPECT_EQ(r.status, c.status) << c.photo;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.photo;
    EXPECT_EQ(v.at("detail").as_string(), c.detail) << c.photo;
  }
  EXPECT_EQ(version(), before);
}

TEST_F(AdminTest, EmptyingNeedsTheWordAndTakesACopyFirst) {
  stock({article("A", "", ""), article("B", "", "")});
  std::vector<std::string> asked;
  // Takes the place of the real copy: records the reason it was asked for and returns a made-up
  // path.
  svc.server->OnSnapshot([&](std::string_view reason) -> Result<std::string> {
    asked.emplace_back(reason);
    return std::string("/data/backups/snapshot-2026-03-02-1500-before-wipe.db");
  });
  auto r = console("DELETE", "/api/admin/products", with_pin(json::object{{"confirm", "удалить"}}));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r.body).at("error").as_string(), "not_confirmed");
  // The word is checked before the copy is made, so a wrong one leaves no stray file behind.
  EXPECT_TRUE(asked.empty());

  r = console("DELETE", "/api/admin/products", with_pin(json::object{{"confirm", "  УДАЛИТЬ "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The hook returned a full path, but the reply shows only its last part.
  EXPECT_EQ(r.body, R"({"articles":2,"photos":0,"snapshot":"snapshot-2026-03-02-1500-before-wipe.db"})"
                    "\n");
  // Exactly one copy was asked for, and the refused attempt asked for none.
  EXPECT_EQ(asked, std::vector<std::string>{"before-wipe"});
  EXPECT_EQ(store::Count(*svc.db).value_or(-1), 0);
}

TEST_F(AdminTest, EmptyingIsRefusedWhenTheCopyFails) {
  stock({article("A", "", "")});
  svc.server->OnSnapshot([](std::string_view) -> Result<std::string> {
    return fail("store: /srv/shop/data/backups/x.db already exists");
  });
  auto r = console("DELETE", "/api/admin/products", with_pin(json::object{{"confirm", "УДАЛИТЬ"}}));
  EXPECT_EQ(r.status, 500);
  auto v = parse(r.body);
  EXPECT_EQ(v.at("error").as_string(), "no_snapshot");
  // The cause, with the server's paths, goes to the log only.
  EXPECT_EQ(v.at("detail").as_string(), "не удалось сделать копию базы перед удалением — каталог не тронут");
  EXPECT_TRUE(svc.logs.contains("/srv/shop/data/backups/x.db already exists"));
  // A failed copy stops the wipe before it deletes anything.
  EXPECT_EQ(store::Count(*svc.db).value_or(-1), 1);
}

// --- Mappings and the 1C key --------------------------------------------------

TEST_F(AdminTest, MappingPageAndDecisions) {
  // An article held back because nobody has yet decided what its group means; the decision below
  // should release it.
  auto held = article("BEER", "", "");
  held.SourceGroup = "Пиво";
  held.NeedsReview = true;
  held.ReviewReason = "группа не сопоставлена";
  // What the group's articles carried before is offered as the decision.
  held.Categories = {"energy"};
  stock({held});

  auto r = console("GET", "/api/admin/mappings");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(json::write(v.at("categories")),
            R"([{"id":"tobacco","name":"Табак","minAge":21},{"id":"energy","name":"energy","minAge":18}])");
  EXPECT_EQ(json::write(v.at("waiting")),
            R"([{"sourceGroup":"Пиво","articles":1,"categories":["energy"],"examples":["Товар BEER"]}])");
  EXPECT_EQ(json::write(v.at("mappings")), "[]");
  EXPECT_EQ(json::write(v.at("imports")), "[]");

  // wine is not among the two seeded categories, so the decision is refused and the group keeps
  // waiting.
  r = console("PUT", "/api/admin/mapping", with_pin(json::object{{"sourceGroup", "Пиво"}, {"categories", json::array{"wine"}}}));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r.body).at("detail").as_string(), "неизвестная категория «wine»");
  // A group of spaces counts as none once trimmed.
  r = console("PUT", "/api/admin/mapping", with_pin(json::object{{"sourceGroup", "  "}, {"categories", json::array{}}}));
  EXPECT_EQ(parse(r.body).at("error").as_string(), "no_group");

  const std::string before = version();
  svc.clock.advance(std::chrono::seconds(1));
  // The spaces around the name are trimmed, so the decision still finds the group of the held
  // article.
  r = console("PUT", "/api/admin/mapping", with_pin(json::object{{"sourceGroup", " Пиво "}, {"categories", json::array{"energy"}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"released\":1}\n");
  // Releasing an article changes what the lanes may sell, so the version has to move.
  EXPECT_NE(version(), before);
  EXPECT_TRUE(svc.logs.contains("group=Пиво categories=[energy] released=1"));
}

TEST_F(AdminTest, IntegrationShowsTheKeyToAManagerOnly) {
  // The session is the manager's and only the PIN is an attendant's: the PIN decides who acts, not
  // the cookie.
  auto r = console("POST", "/api/admin/integration", with_pin(json::object{}, kAttendantPIN));
  EXPECT_EQ(r.status, 401);
  r = console("POST", "/api/admin/integration", with_pin(json::object{}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":true,\"path\":\"/api/v1/import/products\",\"token\":\"" + std::string(kImportKey) +
                        "\",\"urls\":[]}\n");
  // The log notes that the key was shown but must not contain it.
  EXPECT_FALSE(svc.logs.contains(std::string(kImportKey)));
  // 1C on another machine gets the shop network's addresses.
  svc.server->context().shop_urls = {"http://192.168.1.20:8090", "http://10.0.0.4:8090"};
  r = console("POST", "/api/admin/integration", with_pin(json::object{}));
  // The import path is added to each address, and their order is kept.
  EXPECT_EQ(json::write(parse(r.body).at("urls")),
            R"(["http://192.168.1.20:8090/api/v1/import/products","http://10.0.0.4:8090/api/v1/import/products"])");
}

// Uses a Service of its own because the fixture's is built with a key.
TEST(AdminNoKey, IntegrationWithoutAnImportKey) {
  Service svc("");
  seed(svc);
  svc.start();
  auto r = svc.call("POST", "/api/admin/integration", with_pin(json::object{}), session_for(svc, manager()));
  // Having no key is a state for the page to show, not an error, so the answer is still 200.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"enabled\":false,\"path\":\"/api/v1/import/products\",\"token\":\"\",\"urls\":[]}\n");
}

}  // namespace
}  // namespace rilo::hubserver
