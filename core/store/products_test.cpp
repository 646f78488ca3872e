/*
 * Runs the catalogue functions against a database file and checks what each write leaves in the
 * tables. Tests write through ReplaceAll, SaveArticle, upsert or plain SQL, then read back through
 * the store's own readers and through direct queries, so a wrong reader cannot hide a wrong
 * writer. The fixture's db and clock are shared by every step of a test. Stamps come from that
 * clock, which stands still until a test advances it, so a write that must look later than another
 * needs an advance in between. The last tests close the database, alter the file directly and open
 * it again, because stored barcodes are repaired on opening.
 */
#include <atomic>
#include <map>
#include <thread>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/testing_catalogue.h"
#include "core/store/mappings.h"
#include "core/store/products.h"

namespace rilo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using products::EmbeddedBarcode;
using products::Product;
using testutil::raw_sql;
using testutil::article;

// Helpers over the db and clock of DBTest. The readers record a failed read with EXPECT and return
// an empty value, so a test goes on to its own comparison instead of dereferencing an error.
class CatalogueTest : public testutil::DBTest {
 protected:
  std::vector<Product> products() {
    auto r = Products(*db);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<Product>{};
  }

  // Keeps the order Products returned, so a comparison with ElementsAre also checks the catalogue
  // order.
  std::vector<std::string> skus() {
    std::vector<std::string> out;
    for (const auto& p : products()) out.push_back(p.SKU);
    return out;
  }

  std::string version() {
    auto v = CatalogVersion(*db);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : "";
  }

  // The stamp of the latest instant in one column, compared as parsed times.
  std::string latest(std::string_view sql) {
    // Stays empty when the query gives no rows or no text that parses, which is what leaves the
    // stamp parts blank in 0--0-.
    std::string best;
    std::optional<Time> best_at;
    EXPECT_TRUE(db->query(sql, {}, [&](const Row& row) {
      // SQL max() would not do here: as text 10:20:30Z sorts after 10:20:30.5Z, because Z is
      // greater than the dot, although it is half a second earlier.
      auto at = parse_rfc3339(row.text(0));
      if (at && (!best_at || *at > *best_at)) {
        best_at = *at;
        best = row.text(0);
      }
    }));
    return best;
  }

  // The version as its definition computes it, straight from the tables.
  std::string version_by_sql() {
    // Two articles last written at the starting clock and no photographs give
    // 2-2026-03-01T10:20:30.5Z-0-. Computed without CatalogVersion, so it shows when the version
    // held in memory has fallen behind the tables.
    return fmt::format("{}-{}-{}-{}", number("SELECT count(*) FROM products"),
                       latest("SELECT updated_at FROM products"),
                       number("SELECT count(*) FROM product_photos"),
                       latest("SELECT fetched_at FROM product_photos"));
  }

  // Leaving templates out passes nullopt, which keeps the stored ones. The ASSERT inside leaves
  // only this helper, so after a failed replace the test still runs on with whatever rows were
  // there before.
  void replace(std::vector<Product> ps,
               std::optional<std::vector<EmbeddedBarcode>> templates = std::nullopt) {
    auto r = ReplaceAll(*db, std::move(ps), templates);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Takes a copy because upsert sorts the categories in place and needs a modifiable article.
  // Barcodes go in as given, so tests using this helper pass them in the 14-digit form; position
  // matters only for a SKU not yet stored.
  Result<void> write(Product p, std::int64_t position = 0) {
    return db->transact([&](Tx& tx) { return upsert(tx, position, tx.now(), p); });
  }
};

TEST_F(CatalogueTest, EmptyDatabaseVersion) {
  EXPECT_EQ(version(), "0--0-");
  EXPECT_EQ(*Count(*db), 0);
}

TEST_F(CatalogueTest, ReplaceAllRoundTripsEveryField) {
  // The codes are given in descending order and the categories below out of order, so that the
  // sorting on the way through is visible in the result.
  Product full = article("A-1", {"04006381333931", "00000096385074"});
  full.PosID = "pos-1";
  full.NTIN = "0200000001234";
  full.Names = {{"ru", "Пиво"}, {"kk", "Сыра"}, {"en", "Beer"}};
  full.ItemCode = "00123";
  full.PLU = "17";
  full.Price = "450.50";
  full.PromoPrice = "399";
  full.PromoFrom = "2026-03-01";
  full.PromoTo = "2026-03-31";
  full.VAT = "exempt";
  full.Unit = "kg";
  full.Categories = {"tobacco", "alcohol-light"};
  full.Marking = "beer";
  full.MaxQty = 6;
  full.MinWeight = 100;
  full.MaxWeight = 5000;
  full.Group = "Напитки";
  full.InPicker = true;
  full.Disabled = true;
  full.SourceGroup = "Пиво";
  full.NeedsReview = true;
  full.ReviewReason = "проверить";
  replace({article("Z"), full, article("B")});

  auto got = products();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(skus(), ElementsAre("Z", "A-1", "B"));  // list order, not SKU order
  Product want = full;
  want.Categories = {"alcohol-light", "tobacco"};
  want.Barcodes = {"00000096385074", "04006381333931"};
  // Comparing the written JSON covers every field to_value emits in one check, and a failure
  // prints both articles whole.
  EXPECT_EQ(json::write(json::to_value(got[1])), json::write(json::to_value(want)));
  // Read straight from the column: the categories are already sorted when stored, not merely when
  // read.
  EXPECT_EQ(text("SELECT categories FROM products WHERE sku='A-1'"), R"(["alcohol-light","tobacco"])");
  EXPECT_EQ(text("SELECT updated_at FROM products WHERE sku='A-1'"), "2026-03-01T10:20:30.5Z");
  EXPECT_EQ(*Count(*db), 3);
}

TEST_F(CatalogueTest, UnreadableJsonColumnsReadAsEmpty) {
  replace({article("A")});
  // The first text is not JSON at all, the second is valid JSON but a number instead of a list.
  // Either way the field reads as empty and the article is still returned.
  ASSERT_TRUE(db->exec("UPDATE products SET names='{oops', categories='7'"));
  auto got = products();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Names.empty());
  EXPECT_TRUE(got[0].Categories.empty());
}

TEST_F(CatalogueTest, FlagsAreTrueOnlyForOne) {
  replace({article("A")});
  // Neither 2 nor -1 counts as set, so a reader testing for non-zero would fail here.
  ASSERT_TRUE(db->exec("UPDATE products SET in_picker=2, disabled=1, needs_review=-1"));
  auto got = products();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].InPicker);
  EXPECT_TRUE(got[0].Disabled);
  EXPECT_FALSE(got[0].NeedsReview);
}

TEST_F(CatalogueTest, TemplatesAbsentKeepEmptyRemove) {
  const std::vector<EmbeddedBarcode> two = {{"weight", "20IIIIIVVVVVC", "weight-grams"},
                                            {"price", "21IIIIIVVVVVC", "price-tenge"}};
  struct Case {
    const char* name;
    std::optional<std::vector<EmbeddedBarcode>> templates;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"absent keeps", std::nullopt, {"weight", "price"}},
      {"empty removes", std::vector<EmbeddedBarcode>{}, {}},
      {"list replaces", std::vector<EmbeddedBarcode>{{"other", "22IIIIIVVVVVC", "price-tiyn"}}, {"other"}},
  };
  // Each round first stores both templates again, so the result depends only on its own second
  // replace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace({article("A")}, two);
    replace({article("B")}, c.templates);
    auto got = EmbeddedBarcodes(*db);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> names;
    for (const auto& t : *got) names.push_back(t.Name);
    EXPECT_EQ(names, c.want);
  }
  // Looks at what the last case left stored, so a case added after "list replaces" would change
  // what these lines see.
  auto got = EmbeddedBarcodes(*db);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Pattern, "22IIIIIVVVVVC");
  EXPECT_EQ((*got)[0].Value, "price-tiyn");
}

TEST_F(CatalogueTest, FailedReplaceLeavesPreviousCatalogue) {
  replace({article("OLD", {"04006381333931"})}, std::vector<EmbeddedBarcode>{{"t", "20IIIIIVVVVVC", "weight-grams"}});
  // The second article claims the first one's code: the primary key refuses.
  auto r = ReplaceAll(*db, {article("A", {"00000096385074"}), article("B", {"00000096385074"})},
                          std::vector<EmbeddedBarcode>{});
  // The refused save also carried an empty template list. The old template surviving below shows
  // that templates roll back together with the articles.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("store: barcode \"00000096385074\" on \"B\": "));
  EXPECT_THAT(skus(), ElementsAre("OLD"));
  EXPECT_THAT(products()[0].Barcodes, ElementsAre("04006381333931"));
  EXPECT_EQ(EmbeddedBarcodes(*db)->size(), 1u);
  // The refused save must not leave a version of its own in memory either.
  EXPECT_EQ(version(), version_by_sql());
}

TEST_F(CatalogueTest, UpsertKeepsPositionAndBackOfficeId) {
  replace({article("A"), article("B"), article("C")});
  Product b = article("B", {"04006381333931"});
  b.PosID = "id-b";
  b.Price = "200";
  // B got position 1 from the list order A=0, B=1, C=2; the 99 passed here is ignored because the
  // row exists.
  ASSERT_TRUE(write(b, 99));
  EXPECT_EQ(number("SELECT position FROM products WHERE sku='B'"), 1);
  EXPECT_EQ(text("SELECT pos_id FROM products WHERE sku='B'"), "id-b");

  b.PosID = "";  // the back office stopped sending it
  b.Price = "250";
  b.Barcodes = {"00000096385074"};
  // Without this step the second write would carry the same stamp as the first, and the expected
  // 10:20:31.5 could not show that the row was stamped anew.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(write(b, 99));
  EXPECT_EQ(text("SELECT pos_id || ' ' || price || ' ' || updated_at FROM products WHERE sku='B'"),
            "id-b 250 2026-03-01T10:20:31.5Z");
  EXPECT_THAT(skus(), ElementsAre("A", "B", "C"));
  EXPECT_THAT(products()[1].Barcodes, ElementsAre("00000096385074"));  // codes replaced

  b.PosID = "id-b2";
  // Only an empty pos_id keeps the stored one; a different non-empty id replaces it.
  ASSERT_TRUE(write(b));
  EXPECT_EQ(text("SELECT pos_id FROM products WHERE sku='B'"), "id-b2");

  ASSERT_TRUE(write(article("D"), 7));  // a new article takes the given place
  EXPECT_EQ(number("SELECT position FROM products WHERE sku='D'"), 7);
}

// Rows written out of catalogue order, codes rewritten after other
// articles': articles still come by position then SKU, each article's codes
// in ascending order.
TEST_F(CatalogueTest, ProductsComeInCatalogueOrder) {
  // Positions end up as D=0, B=2, C=2, A=5. C is inserted before B, so B coming first shows that
  // the SKU decides between equal positions.
  ASSERT_TRUE(write(article("C", {"04006381333931"}), 2));
  ASSERT_TRUE(write(article("A", {"05901234123457", "00000096385074"}), 5));
  ASSERT_TRUE(write(article("B"), 2));
  ASSERT_TRUE(write(article("D", {"04600000000015"}), 0));
  // The second code of C is inserted after the codes of A and D, so the codes of one article do
  // not lie together in insertion order.
  ASSERT_TRUE(write(article("C", {"04006381333931", "04600000000022"}), 2));
  auto got = products();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(skus(), ElementsAre("D", "B", "C", "A"));
  EXPECT_THAT(got[0].Barcodes, ElementsAre("04600000000015"));
  EXPECT_TRUE(got[1].Barcodes.empty());
  EXPECT_THAT(got[2].Barcodes, ElementsAre("04006381333931", "04600000000022"));
  EXPECT_THAT(got[3].Barcodes, ElementsAre("00000096385074", "05901234123457"));
}

TEST_F(CatalogueTest, UpsertRefusesACodeOfAnotherArticle) {
  replace({article("A", {"04006381333931"})});
  auto r = write(article("B", {"04006381333931"}));
  ASSERT_FALSE(r);
  // Through upsert the clash surfaces as a failed barcode write naming the code and the article,
  // where SaveArticle reports kCodeTaken.
  EXPECT_THAT(r.error().message, ::testing::StartsWith("store: barcode \"04006381333931\" on \"B\": "));
  EXPECT_THAT(skus(), ElementsAre("A"));  // the whole write rolled back
}

// Shelf labels are reprinted by the time a price last moved: a first price,
// a name or a save that repeats the price is no change, in any writer.
TEST_F(CatalogueTest, PriceChangeIsStampedOnlyWhenAPriceMoves) {
  // Returns the SKUs whose price moved at or after the given time, or an empty list after
  // recording a failed read.
  auto since = [&](Time from) {
    auto r = PriceChangedSince(*db, from);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<std::string>{});
  };
  const Time start = clock.now();
  replace({article("A"), article("B"), article("C")});
  EXPECT_THAT(since(start), ElementsAre());

  clock.advance(std::chrono::minutes(1));
  const Time first = clock.now();
  // B gets a new name at its old price and C a new price at the same instant, so only the price
  // can explain why C alone is listed.
  Product b = article("B");
  b.Names = {{"ru", "Хлеб"}};
  ASSERT_TRUE(SaveArticle(*db, b));
  Product c = article("C");
  c.Price = "300";
  ASSERT_TRUE(SaveArticle(*db, c));
  EXPECT_THAT(since(start), ElementsAre("C"));

  clock.advance(std::chrono::minutes(1));
  const Time second = clock.now();
  Product a = article("A");
  // A promotional price counts as a price change even though the regular price stays the same.
  a.PromoPrice = "90";
  // A whole save writes every row anew: C keeps the time its price moved.
  replace({a, b, c, article("D")});
  // The bound is inclusive: A changed exactly at second and is found from second, but no longer
  // from one second later. C keeps its stamp from first, so it appears only in the wider query.
  EXPECT_THAT(since(second), ElementsAre("A"));
  EXPECT_THAT(since(first), ElementsAre("A", "C"));
  EXPECT_THAT(since(second + std::chrono::seconds(1)), ElementsAre());

  clock.advance(std::chrono::minutes(1));
  // The clock is a minute past second, so a stamp wrongly taken by either of these repeated prices
  // would show up in the next query.
  ASSERT_TRUE(write(a));  // the same price again
  ASSERT_TRUE(write(article("D")));
  EXPECT_THAT(since(second + std::chrono::seconds(1)), ElementsAre());
  Product d = article("D");
  d.Price = "101";
  ASSERT_TRUE(write(d));
  EXPECT_THAT(since(second + std::chrono::seconds(1)), ElementsAre("D"));
}

// --- One article at a time ---------------------------------------------

TEST_F(CatalogueTest, SaveArticleTouchesNoOtherArticle) {
  replace({article("A", {"4006381333931"}), article("B"), article("C")});
  // Joins SKU and stamp of the other articles into one text, so a rewritten stamp on either A or C
  // makes the later comparison fail.
  const std::string others = text("SELECT group_concat(sku || '@' || updated_at) FROM products WHERE sku <> 'B'");
  clock.advance(std::chrono::minutes(1));
  // The first two entries are the same code, once with spaces around it, and become the single
  // 04006381333948; the 8-digit code is padded to 00000096385074. SaveArticle changes b itself,
  // keeping the order of first appearance.
  Product b = article("B", {" 4006381333948 ", "4006381333948", "96385074"});
  b.Price = "250";
  ASSERT_TRUE(SaveArticle(*db, b));
  EXPECT_EQ(text("SELECT group_concat(sku || '@' || updated_at) FROM products WHERE sku <> 'B'"), others);
  EXPECT_EQ(text("SELECT price FROM products WHERE sku='B'"), "250");
  // Codes in their 14-digit form, once.
  EXPECT_THAT(b.Barcodes, ElementsAre("04006381333948", "00000096385074"));
  // The inner ORDER BY fixes the order of the joined text, which would otherwise depend on how the
  // rows happen to be read.
  EXPECT_EQ(text("SELECT group_concat(code) FROM (SELECT code FROM barcodes WHERE sku='B' ORDER BY code)"),
            "00000096385074,04006381333948");

  Product n = article("N");
  ASSERT_TRUE(SaveArticle(*db, n));
  EXPECT_THAT(skus(), ElementsAre("A", "B", "C", "N"));  // a new article goes last
}

TEST_F(CatalogueTest, SaveArticleRefusesCodesOfOtherArticles) {
  // W is sellable and holds PLU 17 and item code 00017, while OFF is disabled and holds PLU 18. A
  // PLU clashes only when both articles are sellable, so each side gets a case where it is the one
  // not sold.
  Product scale = article("W");
  scale.PLU = "17";
  scale.ItemCode = "00017";
  Product off = article("OFF");
  off.PLU = "18";
  off.Disabled = true;
  replace({article("A", {"04006381333931"}), scale, off});
  struct Case {
    const char* name;
    std::function<void(Product&)> change;
    bool refused;
  };
  const Case cases[] = {
      {"a barcode of another article", [](Product& p) { p.Barcodes = {"04006381333931"}; }, true},
      {"the same barcode in its 13-digit form", [](Product& p) { p.Barcodes = {"4006381333931"}; }, true},
      {"a PLU of a sellable article", [](Product& p) { p.PLU = "17"; }, true},
      {"a scale item code of a sellable article", [](Product& p) { p.ItemCode = "00017"; }, true},
      {"a PLU, but this one is not sold", [](Product& p) { p.PLU = "17", p.Disabled = true; }, false},
      {"a PLU of an article not sold", [](Product& p) { p.PLU = "18"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Product p = article("X");
    c.change(p);
    auto r = SaveArticle(*db, p);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kCodeTaken)) << r.error().message;
      EXPECT_EQ(number("SELECT count(*) FROM products WHERE sku='X'"), 0);
    } else {
      EXPECT_TRUE(r) << r.error().message;
      // Removes X so that the next case again saves a new article, and so that a later refusal can
      // be recognised by the row count of 0.
      ASSERT_TRUE(db->exec("DELETE FROM products WHERE sku='X'"));
    }
  }
}

TEST_F(CatalogueTest, SaveArticleKeepsNothingWhenItsLastStepFails) {
  replace({article("A")});
  Product a = article("A", {"4006381333931"});
  a.Price = "999";
  // The callback runs after the article's own write, in the same transaction. Its failure has to
  // undo three things: the new price, the added barcode and the photograph row it inserted itself.
  auto r = SaveArticle(*db, a, [](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO product_photos (sku, path) VALUES ('A', 'photos/A.jpg')"));
    return fail("the photograph did not store");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(text("SELECT price FROM products WHERE sku='A'"), "100");
  EXPECT_EQ(number("SELECT count(*) FROM barcodes"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM product_photos"), 0);
}

// --- Saves based on an earlier version ----------------------------------

TEST_F(CatalogueTest, ChangedSinceCountsArticlesWrittenOrRemoved) {
  replace({article("A"), article("B"), article("C")});
  struct Case {
    const char* name;
    std::function<void()> change;
    std::int64_t changed;
  };
  // The cases run in order on one database and build on each other: "one removed" takes away A,
  // "one added" creates N, and the last case saves that same N again unchanged, which counts as 0.
  const Case cases[] = {
      {"nothing", [] {}, 0},
      {"a photograph only",
       [&] { ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path, fetched_at) VALUES ('A', 'a.jpg', 'x')")); },
       0},
      {"one price", [&] { Product b = article("B"); b.Price = "5"; ASSERT_TRUE(SaveArticle(*db, b)); }, 1},
      {"two prices",
       [&] {
         for (auto sku : {"A", "C"}) {
           Product p = article(sku);
           p.Price = "7";
           ASSERT_TRUE(SaveArticle(*db, p));
         }
       },
       2},
      {"one removed", [&] { ASSERT_TRUE(db->exec("DELETE FROM products WHERE sku='A'")); }, 1},
      {"one added", [&] { Product n = article("N"); ASSERT_TRUE(SaveArticle(*db, n)); }, 1},
      {"an article saved as it was", [&] { Product n = article("N"); ASSERT_TRUE(SaveArticle(*db, n)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, so every count covers only that round's change and not those of
    // earlier cases.
    const std::string loaded = version();
    // Puts the coming write later than the stamp inside loaded; a write at the same instant could
    // not be told apart from one the version already includes.
    clock.advance(std::chrono::milliseconds(30));
    c.change();
    auto n = db->transact([&](Tx& tx) { return changed_since(tx, loaded); });
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.changed);
  }
  // An unreadable version counts as a change, so a save based on one is refused instead of
  // overwriting articles.
  for (std::string_view bad : {"", "x", "3-", "3-2026-03-01T10:00:00", "-1--0-"}) {
    SCOPED_TRACE(bad);
    auto n = db->transact([&](Tx& tx) { return changed_since(tx, bad); });
    ASSERT_TRUE(n);
    EXPECT_GE(*n, 1);
  }
}

TEST_F(CatalogueTest, ReplaceAllBasedOnAnOlderVersionIsRefused) {
  replace({article("A"), article("B")});
  const std::string loaded = version();
  clock.advance(std::chrono::seconds(1));
  Product b = article("B");
  b.Price = "555";  // another writer's change while the editor was open
  ASSERT_TRUE(SaveArticle(*db, b));

  // The list saved below still carries B at its old price, so accepting it would silently undo the
  // 555.
  std::int64_t changed = 0;
  auto r = ReplaceAll(*db, {article("A"), article("B"), article("C")}, std::nullopt, loaded, &changed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCatalogChanged)) << r.error().message;
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(text("SELECT price FROM products WHERE sku='B'"), "555");
  EXPECT_THAT(skus(), ElementsAre("A", "B"));

  // Starts at -1 so that the 0 afterwards proves the successful save wrote the count too.
  changed = -1;
  // Based on the current version, the same kind of save goes through, and B disappears because it
  // is not in the list.
  ASSERT_TRUE(ReplaceAll(*db, {article("A"), article("C")}, std::nullopt, version(), &changed));
  EXPECT_EQ(changed, 0);
  EXPECT_THAT(skus(), ElementsAre("A", "C"));
}

TEST_F(CatalogueTest, ClearCatalogueKeepsTemplatesMappingsAndHistory) {
  replace({article("A", {"04006381333931"}), article("B")},
          std::vector<EmbeddedBarcode>{{"t", "20IIIIIVVVVVC", "weight-grams"}});
  ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path, fetched_at) VALUES ('A', 'a.jpg', 'x')"));
  ASSERT_TRUE(SetMapping(*db, "Пиво", {"alcohol-light"}, "boss"));
  ASSERT_TRUE(db->exec("INSERT INTO imports (at, source, mode) VALUES ('t', '1c', 'full')"));

  auto n = ClearCatalogue(*db);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM products) + (SELECT count(*) FROM barcodes) + "
                   "(SELECT count(*) FROM product_photos)"),
            0);
  EXPECT_EQ(number("SELECT count(*) FROM embedded_barcodes"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM category_map"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM imports"), 1);
  EXPECT_EQ(version(), "0--0-");
  // Clearing an empty catalogue is no error and reports 0 articles.
  EXPECT_EQ(*ClearCatalogue(*db), 0);
}

TEST_F(CatalogueTest, VersionFollowsEveryKindOfWrite) {
  using std::chrono::milliseconds;
  // A step with changes set to false must leave the version exactly as it was, not merely
  // consistent with the tables.
  struct Step {
    const char* name;
    std::function<void()> write;
    bool changes = true;
  };
  // The steps share one database and depend on their order: the mapping needs article A, the
  // refetch needs its photograph, and the deletion needs C from the upsert step.
  const std::vector<Step> steps = {
      {"replace all", [&] { replace({article("A"), article("B")}); }},
      {"upsert", [&] { ASSERT_TRUE(write(article("C"))); }},
      {"mapping", [&] { ASSERT_TRUE(SetMapping(*db, "", {}, "x").has_value() == false); }, false},
      {"mapping of a group",
       [&] {
         // This update leaves updated_at alone, so the new version expected after this step has to
         // come from SetMapping stamping the article of the group.
         ASSERT_TRUE(db->exec("UPDATE products SET source_group='Пиво' WHERE sku='A'"));
         clock.advance(milliseconds(5));
         auto r = SetMapping(*db, "Пиво", {"alcohol-light"}, "boss");
         ASSERT_TRUE(r) << r.error().message;
       }},
      {"photograph recorded",
       [&] {
         ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path, fetched_at) VALUES ('A', 'a.jpg', ?)",
                              {stamp(clock.now())}));
       }},
      {"photograph refetched",
       [&] {
         ASSERT_TRUE(db->exec("UPDATE product_photos SET fetched_at=? WHERE sku='A'", {stamp(clock.now())}));
       }},
      {"another writer's bulk delete",
       [&] {
         // The version is served from memory until a writer invalidates it, so this transaction
         // does so itself after deleting the photograph records.
         ASSERT_TRUE(db->transact([&](Tx& tx) -> Result<void> {
           if (auto r = tx.exec("DELETE FROM product_photos"); !r) return std::unexpected(r.error());
           tx.invalidate_catalog_version();
           return {};
         }));
       }},
      {"rolled back write",
       [&] {
         // Both a new article and a deletion happen before the failure, so a version computed from
         // the abandoned state would differ from the one before.
         auto r = db->transact([&](Tx& tx) -> Result<void> {
           Product d = article("D");
           if (auto u = upsert(tx, 0, tx.now(), d); !u) return u;
           EXPECT_TRUE(tx.exec("DELETE FROM products WHERE sku='A'"));
           return fail("changed my mind");
         });
         ASSERT_FALSE(r);
       },
       false},
      {"delisting", [&] { ASSERT_TRUE(db->exec("UPDATE products SET disabled=1, updated_at=? WHERE sku='B'", {stamp(clock.now())})); }},
      {"delete one", [&] { ASSERT_TRUE(db->exec("DELETE FROM products WHERE sku='C'")); }},
      {"clear", [&] { ASSERT_TRUE(ClearCatalogue(*db)); }},
  };
  std::string before = version();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Gives each step a later stamp than the one before; without it a write that keeps the article
    // count, such as the delisting, would leave the version text unchanged.
    clock.advance(milliseconds(10));
    s.write();
    std::string after = version();
    // Checked against the tables first: a version that moved but moved to the wrong value would
    // pass the next comparison alone.
    EXPECT_EQ(after, version_by_sql());
    if (s.changes) EXPECT_NE(after, before);
    else EXPECT_EQ(after, before);
    EXPECT_EQ(version(), after);  // served again without a write
    before = after;
  }
}

// Stamps drop trailing zeros, so text order is not time order within a
// second: the version must still move with every later write.
TEST_F(CatalogueTest, VersionTakesTheLatestStampByTime) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Time first, second;
  };
  // As text, 30.5Z sorts after 30.52Z and 30Z after 30.5Z, so a text maximum would stay on the
  // first stamp. In the third case the second stamp is 10:20:31.123456789, later although its
  // fraction is smaller.
  const Time whole = *parse_rfc3339("2026-03-01T10:20:30Z");
  const Case cases[] = {
      {".5 then .52", whole + milliseconds(500), whole + milliseconds(520)},
      {"whole second then .5", whole, whole + milliseconds(500)},
      {".9 then .123456789", whole + milliseconds(900), whole + std::chrono::nanoseconds(1'123'456'789)},
      {"nanoseconds apart", whole + std::chrono::nanoseconds(100), whole + std::chrono::nanoseconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace({article("A"), article("B")});
    // Each write changes its article: a row written as it was keeps its stamp.
    ASSERT_TRUE(db->transact([&](Tx& tx) -> Result<void> {
      // Both articles must move to c.first: replace stamped them at the clock's 10:20:30.5, which
      // is later than c.first in some cases and would otherwise remain the latest.
      Product a = article("A"), b = article("B");
      a.Price = b.Price = "11.00";
      if (auto r = upsert(tx, 0, c.first, a); !r) return r;
      return upsert(tx, 1, c.first, b);
    }));
    std::string before = version();
    EXPECT_EQ(before, "2-" + stamp(c.first) + "-0-");

    // Only B moves on to c.second; A stays at c.first, so the version has to choose between the
    // two stamps.
    Product b = article("B");
    b.Price = "12.00";
    ASSERT_TRUE(db->transact([&](Tx& tx) { return upsert(tx, 1, c.second, b); }));
    EXPECT_EQ(version(), "2-" + stamp(c.second) + "-0-");

    // The later stamp goes to the first row inserted, so taking the last row instead of the latest
    // time would fail.
    ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path, fetched_at) VALUES ('A', 'a.jpg', ?), "
                         "('B', 'b.jpg', ?)",
                         {stamp(c.second), stamp(c.first)}));
    EXPECT_EQ(version(), "2-" + stamp(c.second) + "-2-" + stamp(c.second));
    EXPECT_EQ(version(), version_by_sql());
    ASSERT_TRUE(db->exec("DELETE FROM product_photos"));
    // The next round expects a photograph count of 0 again, so the version held in memory must not
    // outlive this deletion.
    db->invalidate_catalog_version();
  }
}

TEST_F(CatalogueTest, VersionInsideATransactionIsRefused) {
  // The inner read has to return an error, not wait for the connection its own transaction holds.
  // The outer transaction succeeds only when it was refused.
  auto r = db->transact([&](Tx&) -> Result<void> {
    auto v = CatalogVersion(*db);
    if (v) return fail("read the version while holding the connection");
    return {};
  });
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(CatalogueTest, VersionReadDuringWritesEndsCurrent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three writers save 40 articles each under SKUs of their own, W0-0 to W2-39, which gives the
  // 120 expected at the end.
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_TRUE(write(article("W" + std::to_string(w) + "-" + std::to_string(i))));
      }
    });
  }
  // Keeps asking for the version while rows change. A version computed before a write but stored
  // after it would stay in memory, and the final comparison with the tables would expose it.
  std::thread reader([&] {
    while (!stop.load()) EXPECT_TRUE(CatalogVersion(*db));
  });
  // The writers are joined before stop is set, so the reader keeps running through the last write.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(version(), version_by_sql());
  EXPECT_THAT(version(), ::testing::StartsWith("120-"));
}

TEST_F(CatalogueTest, VersionSurvivesReopening) {
  replace({article("A")});
  std::string v = version();
  // A version kept in memory is gone after this, so the same text must come out of the tables
  // again.
  reopen();
  EXPECT_EQ(version(), v);
  EXPECT_EQ(v, "1-2026-03-01T10:20:30.5Z-0-");
}

// Stored codes as older programs or unnormalised writers left them, and what
// the next opening keeps.
TEST_F(CatalogueTest, OpeningRepairsStoredBarcodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // code, sku in rowid order
    std::vector<std::pair<std::string, std::string>> want;    // code, sku in rowid order
  };
  // With digits 400638133393 weighted 1 and 3 in turn the sum is 89, so the check digit is 1 and
  // the code ending in 2 is deleted. Where the earlier row is still in 13 digits, the later
  // duplicate must go before the rewrite, since it occupies the same 14-digit key.
  const Case cases[] = {
      {"normal codes untouched",
       {{"04006381333931", "A"}, {"00000096385074", "B"}},
       {{"04006381333931", "A"}, {"00000096385074", "B"}}},
      {"13 digits rewritten", {{"4006381333931", "A"}}, {{"04006381333931", "A"}}},
      {"short code zero-padded", {{"6385071", "A"}}, {{"00000006385071", "A"}}},
      {"letters deleted", {{"40063813339AB", "A"}, {"00000096385074", "A"}}, {{"00000096385074", "A"}}},
      {"bad check digit deleted", {{"4006381333932", "A"}}, {}},
      {"earlier of two alike wins, rewritten",
       {{"4006381333931", "A"}, {"04006381333931", "B"}},
       {{"04006381333931", "A"}}},
      {"earlier of two alike wins, already normal",
       {{"04006381333931", "B"}, {"4006381333931", "A"}},
       {{"04006381333931", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the database so that the rows can be put into the file behind its back; the repair
    // then runs in open().
    db.reset();
    std::string sql = "DELETE FROM barcodes; DELETE FROM products;"
                      "INSERT INTO products (sku, price, vat, unit) VALUES ('A','1','16','piece'),"
                      "('B','1','16','piece');";
    // Insertion order sets the rowid, which decides which of two equal codes counts as the earlier
    // one.
    for (const auto& [code, sku] : c.stored)
      sql += "INSERT INTO barcodes (code, sku) VALUES ('" + code + "','" + sku + "');";
    raw_sql(file, sql);
    db = open();
    ASSERT_TRUE(db);
    std::vector<std::pair<std::string, std::string>> got;
    // Reading by rowid shows that a rewritten code keeps its place, and that the surviving code
    // stays with its own article.
    ASSERT_TRUE(db->query("SELECT code, sku FROM barcodes ORDER BY rowid", {},
                          [&](const Row& r) { got.emplace_back(r.text(0), r.text(1)); }));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CatalogueTest, FailedRepairEndsOpeningAndKeepsTheRows) {
  // The unreadable XX is to be deleted and the 13-digit code rewritten, but the trigger refuses
  // every update, so the repair fails halfway.
  db.reset();
  raw_sql(file,
          "INSERT INTO products (sku, price, vat, unit) VALUES ('A','1','16','piece');"
          "INSERT INTO barcodes (code, sku) VALUES ('XX', 'A'), ('4006381333931', 'A');"
          "CREATE TRIGGER no_update BEFORE UPDATE ON barcodes BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Opened directly instead of through the fixture, because the error of the failed opening is
  // what is checked.
  auto d = DB::Open(file.string(), &clock);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "store: normalising a barcode: refused");
  // The deletion that came first was rolled back with the rest.
  raw_sql(file, "DROP TRIGGER no_update; CREATE TABLE seen AS SELECT count(*) AS n FROM barcodes;");
  db = open();
  ASSERT_TRUE(db);
  // The count was taken in the file before the second opening could repair anything, so 2 means
  // that XX was still there after the failure.
  EXPECT_EQ(number("SELECT n FROM seen"), 2);
  // With the trigger gone the repair completes: XX is removed and only the rewritten code remains.
  EXPECT_EQ(number("SELECT count(*) FROM barcodes"), 1);
}

}  // namespace
}  // namespace rilo::store
