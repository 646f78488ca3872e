/*
 * Checks the catalogue service against a real store database and photograph store in a temporary
 * directory, with a clock the tests move by hand. The fixture opens both stores and builds the
 * service on them. A test then stocks articles, calls the service, and reads the outcome back
 * through SQL or the photograph store as well as from the returned result. The cases cover refused
 * saves, photographs that follow their articles, whole saves based on a version, wiping, two
 * writers at once, and articles held back from sale. The small builders at the top make valid
 * input, so a test changes only the part it is about.
 */
#include "apps/shop/internal/catalogue/catalogue.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/catalog/catalog.h"
#include "core/photos/photos.h"
#include "core/photos/testing/testing.h"
#include "core/platform/testing.h"
#include "core/store/products.h"
#include "core/store/store.h"

namespace rilo::catalogue {
namespace {

using ::testing::HasSubstr;
using products::Product;
using feed::Feed;
using feed::Item;

// A complete article that save_article accepts as it stands. A refusal in a test therefore comes
// from the field that test altered, not from something left out here.
Product article(std::string sku, std::string price = "100") {
  Product p;
  p.SKU = std::move(sku);
  p.Names = {{"ru", "Товар " + p.SKU}};
  p.Price = std::move(price);
  p.VAT = "16";
  p.Unit = "piece";
  return p;
}

// The check digit is dereferenced without a test, so body has to be one that CheckDigit accepts.
std::string ean(std::string body) { return body + *catalog::CheckDigit(body); }

// UpdateKnownOnly limits the list to articles the shop already has. Items for other articles are
// passed over instead of being created, and the tests on held groups rely on that.
Feed partial(std::vector<Item> items) {
  return Feed{.Mode = "partial", .Source = "1c", .Items = std::move(items), .UpdateKnownOnly = true};
}

// An empty price stands for a list that sends none. The pos_id matters where an article must be
// recognised although its SKU changed.
Item priced(std::string sku, std::string price, std::string pos_id = {}) {
  return Item{.SKU = std::move(sku), .PosID = std::move(pos_id), .Name = "Товар", .Price = std::move(price)};
}

// The one staff member's badge code is the same number that SaveArticleRefusals puts on an
// article, and the id m1 is the one later given to decide_group.
config::SharedConfig shop() {
  config::Config cfg = config::Default();
  cfg.Staff = {{.ID = "m1", .Name = "Алма", .Barcode = "2000000000015", .Role = "manager"}};
  return cfg.Document();
}

class CatalogueServiceTest : public ::testing::Test {
 protected:
  // The order matters: the service is given the database and a raw pointer to the photograph
  // store, so both must be open first. A failed ASSERT here makes GoogleTest skip the test body
  // but still run TearDown.
  void SetUp() override {
    auto opened = store::DB::Open((dir.path / "store.db").string(), &clock);
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    auto gallery = photos::Store::Open(dir.path / "photos");
    ASSERT_TRUE(gallery);
    photo_store = std::move(*gallery);
    service = std::make_unique<Service>(*db, logger, clock, photo_store.get());
  }
  // The service goes before the database it refers to is closed. The check on db covers a SetUp
  // that failed before the store was opened.
  void TearDown() override {
    service.reset();
    if (db) (void)db->Close();
  }

  // Replaces the whole catalogue, so a test may call it again to start afresh. A failed ASSERT
  // returns only from this helper; the calling test is marked failed but runs on.
  void stock(std::vector<Product> items) { ASSERT_TRUE(store::ReplaceAll(*db, std::move(items), std::nullopt)); }

  // The first value_or absorbs a failed query and the second a missing row or a NULL. Each reads
  // as an empty string, which matches none of the prices the tests expect.
  std::string price_of(std::string_view sku) {
    return db->query_text("SELECT price FROM products WHERE sku=?", {sku}).value_or(std::nullopt).value_or("");
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the stores
  // whose files lie in it.
  platform::testing::TempDir dir{"rilo-catalogue"};
  TestClock clock{*parse_rfc3339("2026-03-02T09:00:00Z")};
  log::Logger logger{clock};
  std::unique_ptr<store::DB> db;
  std::unique_ptr<photos::Store> photo_store;
  std::unique_ptr<Service> service;
};

// Each row spoils one thing in an otherwise valid new article N and names the error kind and a
// part of the message staff would see. N must be absent afterwards, which shows that a refusal
// writes nothing, even when only the photograph was at fault.
TEST_F(CatalogueServiceTest, SaveArticleRefusals) {
  stock({article("A")});
  struct Case {
    const char* name;
    std::function<void(Product&)> change;
    std::string photo;
    std::string_view kind;
    std::string_view says;
  };
  const Case cases[] = {
      {"a staff badge", [](Product& p) { p.Barcodes = {"2000000000015"}; }, "", kInvalid, "сотруднику"},
      {"no price", [](Product& p) { p.Price = ""; }, "", kInvalid, "укажите цену"},
      {"an unknown category", [](Product& p) { p.Categories = {"nonesuch"}; }, "", kInvalid, "nonesuch"},
      {"not a picture", [](Product&) {}, "not a picture", kBadPhoto, "это текстовый файл, а принимаются фотографии JPEG, PNG и WebP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Product p = article("N");
    c.change(p);
    auto r = service->save_article(p, c.photo, shop());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().kind << ": " << r.error().message;
    EXPECT_THAT(r.error().message, HasSubstr(std::string(c.says)));
    EXPECT_FALSE(*store::article_exists(*db, "N"));
  }
  // With no photograph store a save that brings a picture is refused as kNoPhotos. The bytes here
  // are no picture either, so the missing store is what gets reported, not kBadPhoto.
  Service without_photos(*db, logger, clock, nullptr);
  auto r = without_photos.save_article(article("N"), "bytes", shop());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNoPhotos));
}

TEST_F(CatalogueServiceTest, SaveArticleKeepsItsPhotographWithIt) {
  stock({article("A")});
  const std::string picture = photos::testing::jpeg(photos::testing::solid(40, 30, {200, 10, 10, 255}));
  // The same SKU as the stocked article, so this save is an edit: the price goes from 100 to 350
  // and the article gains a barcode.
  Product a = article("A", "350");
  a.Barcodes = {ean("460000000001")};
  auto saved = service->save_article(a, picture, shop());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(price_of("A"), "350");
  EXPECT_THAT(saved->photo, HasSubstr("/photos/A.jpg?v="));
  EXPECT_TRUE(photo_store->has("A"));
  // The file and its database row are separate records, so both are checked. The row holds the
  // plain path, while the address returned to the caller also carries a v parameter.
  EXPECT_EQ(db->query_text("SELECT path FROM product_photos WHERE sku='A'").value_or(std::nullopt).value_or(""),
            "photos/A.jpg");

  // A code another article holds refuses the whole save, photograph and all.
  Product b = article("B");
  b.Barcodes = a.Barcodes;
  auto refused = service->save_article(b, picture, shop());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kInvalid));
  EXPECT_THAT(refused.error().message, HasSubstr("belongs to both \"A\" and \"B\""));
  EXPECT_FALSE(photo_store->has("B"));
}

// A whole save names the version it was loaded from. The feed changes A and B after loading, so
// the stale save must be refused with a count of 2, and its new price for C must not slip in.
// Loading again and repeating the edit succeeds and keeps the feed's 120 for A.
TEST_F(CatalogueServiceTest, WholeSaveBasedOnAnOlderCatalogueIsRefusedInRussian) {
  stock({article("A"), article("B"), article("C")});
  auto loaded = service->document();
  ASSERT_TRUE(loaded);
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(service->apply_feed(partial({priced("A", "120"), priced("B", "130")})));

  WholeSave stale{.products = loaded->products, .based_on = loaded->version};
  // Index 2 is C, the third article stocked and one the feed left alone. The refusal therefore
  // does not depend on both writers touching the same article.
  stale.products[2].Price = "999";
  auto r = service->save_whole(stale, shop());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kChanged));
  EXPECT_THAT(r.error().message, HasSubstr("каталог был открыт, изменены 2 товара;"));
  EXPECT_EQ(price_of("A"), "120");
  EXPECT_EQ(price_of("C"), "100");

  auto fresh = service->document();
  ASSERT_TRUE(fresh);
  WholeSave current{.products = fresh->products, .based_on = fresh->version};
  current.products[2].Price = "999";
  auto saved = service->save_whole(current, shop());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(price_of("A"), "120");
  EXPECT_EQ(price_of("C"), "999");
}

// The item carries a new SKU but the stocked article's PosID, p-1, so it counts as a rename of
// OLD. That is why NEW exists afterwards although the list may only update known articles. The
// file and the path in its row must both move to the new SKU.
TEST_F(CatalogueServiceTest, RenamedArticlesTakeTheirPhotographsAlong) {
  Product a = article("OLD");
  a.PosID = "p-1";
  stock({a});
  ASSERT_TRUE(service->save_photo("OLD", photos::testing::png(photos::testing::solid(8, 8, {0, 0, 255, 255}))));
  auto done = service->apply_feed(partial({priced("NEW", "100", "p-1")}));
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->Renamed.size(), 1u);
  EXPECT_TRUE(photo_store->has("NEW"));
  EXPECT_FALSE(photo_store->has("OLD"));
  EXPECT_EQ(db->query_text("SELECT path FROM product_photos WHERE sku='NEW'").value_or(std::nullopt).value_or(""),
            "photos/NEW.jpg");
}

TEST_F(CatalogueServiceTest, PhotographsOnlyForArticlesThatAreThere) {
  stock({article("A")});
  const std::string picture = photos::testing::png(photos::testing::solid(8, 8, {0, 255, 0, 255}));
  auto r = service->save_photo("GONE", picture);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kUnknown));
  EXPECT_FALSE(photo_store->has("GONE"));
  // The logo is stored under a reserved key and belongs to no article, so the check that the
  // article exists must let it through.
  EXPECT_TRUE(service->save_photo(photos::kLogo, picture));

  // A spreadsheet's picture that arrives after its article went is not kept.
  ASSERT_TRUE(photo_store->Save("GONE", picture));
  auto recorded = service->sheet_catalogue().RecordPhoto({.SKU = "GONE", .Path = "photos/GONE.jpg"});
  EXPECT_FALSE(recorded);
  EXPECT_FALSE(photo_store->has("GONE"));
}

TEST_F(CatalogueServiceTest, WipeKeepsTheLogoAndSaysWhenTheCopyFailed) {
  stock({article("A")});
  const std::string picture = photos::testing::png(photos::testing::solid(8, 8, {0, 255, 0, 255}));
  ASSERT_TRUE(service->save_photo("A", picture));
  ASSERT_TRUE(service->save_photo(photos::kLogo, picture));

  // This service shares the stores but its snapshot function fails. The wipe must stop before
  // deleting anything, and the error handed to the caller must not show the file path that the
  // underlying message contains.
  Service failing(*db, logger, clock, photo_store.get(),
                  [](std::string_view) -> Result<std::string> { return fail("disk full at /secret/path"); });
  auto refused = failing.wipe();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNoSnapshot));
  EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("/secret")));
  EXPECT_TRUE(*store::article_exists(*db, "A"));

  auto wiped = service->wipe();
  ASSERT_TRUE(wiped) << wiped.error().message;
  EXPECT_EQ(wiped->articles, 1);
  // Two pictures were saved, but the logo is neither removed nor counted, so the result is 1.
  EXPECT_EQ(wiped->photos, 1);
  EXPECT_TRUE(photo_store->has(photos::kLogo));
}

// The lost write the console's save used to cause: a 1C list acknowledged
// while a console save ran was put back by it. Both now change only their
// own articles, each in one transaction, so every acknowledged change stays.
TEST_F(CatalogueServiceTest, ConcurrentConsoleSaveAndPriceListLoseNothing) {
  constexpr int kArticles = 100'000;
  constexpr int kRounds = 50;
  std::vector<Product> items;
  items.reserve(kArticles);
  for (int i = 0; i < kArticles; ++i) {
    // The SKUs run from A000000 to A099999. The PosID is the SKU with a p in front, and both
    // writers below send the same pair, so their rows match the stocked articles and rename
    // nothing.
    Product p = article(fmt::format("A{:06}", i));
    p.PosID = "p" + p.SKU;
    items.push_back(std::move(p));
  }
  stock(std::move(items));
  const config::SharedConfig doc = shop();
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // The console edits an article of its own; 1C sends new prices for
    // three others, one of them next to the console's.
    const std::string console_sku = fmt::format("A{:06}", (round * 7919) % kArticles);
    std::vector<std::string> feed_skus;
    // Offsets of 13, 26 and 39 keep the four articles of a round distinct. Round 1 edits A007919
    // and reprices A007932, A007945 and A007958; in round 13 the product 102947 wraps round to
    // A002947.
    for (int k = 1; k <= 3; ++k) feed_skus.push_back(fmt::format("A{:06}", (round * 7919 + k * 13) % kArticles));
    // Prices differ from round to round, 1001 to 1050 for the console and 2001 to 2050 for the
    // feed, so a value left by an earlier round cannot pass for this one's.
    const std::string console_price = std::to_string(1000 + round);
    const std::string feed_price = std::to_string(2000 + round);
    std::vector<Item> rows;
    for (const auto& sku : feed_skus) rows.push_back(priced(sku, feed_price, "p" + sku));

    std::atomic<int> ready{0};
    // Both start as failures, so the assertions after the joins hold only if the threads really
    // stored a success.
    Result<SavedArticle> saved = fail("not run");
    Result<feed::Result> applied = fail("not run");
    // Each thread counts itself in and then yields until the count is 2. This brings the two calls
    // close together, so that they overlap as often as possible.
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::jthread console([&] {
      Product p = article(console_sku, console_price);
      p.PosID = "p" + console_sku;
      start_together();
      saved = service->save_article(p, {}, doc);
    });
    std::jthread back_office([&] {
      start_together();
      applied = service->apply_feed(partial(rows));
    });
    // The results are plain variables written by the threads, so they may be read only after both
    // joins.
    console.join();
    back_office.join();
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(price_of(console_sku), console_price);
    for (const auto& sku : feed_skus) EXPECT_EQ(price_of(sku), feed_price) << sku;
  }
  // Neither writer may add or drop an article, whatever the interleaving.
  EXPECT_EQ(*store::Count(*db), kArticles);
}

}  // namespace
}  // namespace rilo::catalogue

namespace rilo::catalogue {
namespace {

// A price list whose group nobody decided: the articles on sale it holds are
// counted by group before the load, and they keep their age categories.
TEST_F(CatalogueServiceTest, AnUndecidedGroupSaysWhatStopsSellingAndKeepsTheCategories) {
  auto beer = article("BEER");
  beer.Categories = {"alcohol-light"};
  auto held = article("CHOC");
  held.NeedsReview = true;
  held.ReviewReason = feed::kNoPriceReason;
  stock({beer, article("MILK"), held});
  // The item names a group that no decision covers, which is what puts the article on hold. An
  // empty group, as for MILK, asks for no decision.
  auto in_group = [](std::string sku, std::string group, std::string price = "100") {
    Item it = priced(std::move(sku), std::move(price));
    it.Group = std::move(group);
    return it;
  };
  Feed list = partial({in_group("BEER", "Пиво"), in_group("MILK", ""), in_group("CHOC", "Сладости"),
                       in_group("NEW", "Пиво")});
  list.HoldWithoutPrice = true;
  list.Items.push_back(priced("MILK2", ""));

  auto seen = service->preview_feed(list);
  ASSERT_TRUE(seen) << seen.error().message;
  // Only BEER was on sale: CHOC was held already, NEW and MILK2 are not there.
  ASSERT_EQ(seen->Withheld.size(), 1u);
  EXPECT_EQ(seen->Withheld[0].Group, "Пиво");
  EXPECT_EQ(seen->Withheld[0].Articles, 1);
  // Pins the member names and their order in the JSON, not just the values in the struct.
  EXPECT_EQ(json::write(json::to_value(*seen)).find("\"withheld\":[{\"group\":\"Пиво\",\"articles\":1}]") !=
                std::string::npos,
            true);

  ASSERT_TRUE(service->apply_feed(list));
  EXPECT_EQ(db->query_text("SELECT categories FROM products WHERE sku='BEER'").value_or(std::nullopt).value_or(""),
            R"(["alcohol-light"])");
  // The fallback of -1 keeps a failed query or a missing row apart from a stored 0.
  EXPECT_EQ(db->query_int("SELECT needs_review FROM products WHERE sku='BEER'").value_or(std::nullopt).value_or(-1), 1);

  // A price that leaves goes to the missing-price line.
  Feed unpriced = partial({priced("MILK", "")});
  unpriced.HoldWithoutPrice = true;
  auto off = service->preview_feed(unpriced);
  ASSERT_TRUE(off);
  ASSERT_EQ(off->Withheld.size(), 1u);
  // An empty group name marks the line for articles withheld for want of a price; MILK was on sale
  // and is now the one article in it.
  EXPECT_EQ(off->Withheld[0].Group, "");
}

// A held article comes back on sale once what held it is mended, or when
// the manager says so; other holds stay.
TEST_F(CatalogueServiceTest, SavingAHeldArticleReleasesItWhenItsReasonIsMended) {
  // A reason may have several parts joined by "; ", and a save drops just the parts that are
  // mended. With both reasons present and a price of 650, the price part goes and the group part
  // still holds the article. With release set, the whole reason goes even though the group is
  // undecided.
  struct Case {
    std::string name, price, reason;
    bool release;
    bool held_after;
    std::string reason_after;
  } cases[] = {
      {"price given", "650", std::string(feed::kNoPriceReason), false, false, ""},
      {"still no price", "0", std::string(feed::kNoPriceReason), false, true, std::string(feed::kNoPriceReason)},
      {"group undecided", "650",
       "группа «Пиво» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение", false, true,
       "группа «Пиво» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение"},
      {"both, price given", "650",
       std::string(feed::kNoPriceReason) +
           "; группа «Пиво» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение",
       false, true, "группа «Пиво» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение"},
      {"released by hand", "650", "группа «Пиво» не сопоставлена", true, false, ""},
  };
  for (const auto& c : cases) {
    auto p = article("HELD", c.price);
    p.SourceGroup = "Пиво";
    p.NeedsReview = true;
    p.ReviewReason = c.reason;
    // Every case starts from a fresh catalogue, so a release in one row cannot affect the next.
    // OTHER is there for the competing feed after the loop.
    stock({p, article("OTHER")});
    const std::string before = store::CatalogVersion(*db).value_or("");
    clock.advance(std::chrono::seconds(1));
    // Passing the version loaded beforehand lets the service tell whether anyone else wrote in
    // between. Nobody did here, so the reply must carry the new version.
    auto saved = service->save_article(p, "", shop(), c.release, before);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    EXPECT_EQ(saved->product.NeedsReview, c.held_after) << c.name;
    EXPECT_EQ(saved->product.ReviewReason, c.reason_after) << c.name;
    EXPECT_EQ(db->query_int("SELECT needs_review FROM products WHERE sku='HELD'").value_or(std::nullopt).value_or(-1),
              c.held_after ? 1 : 0)
        << c.name;
    // The editor's next whole save is based on the version this one left.
    EXPECT_EQ(saved->version, store::CatalogVersion(*db).value_or("")) << c.name;
    if (!c.held_after) EXPECT_NE(saved->version, before) << c.name;  // a release is a change lanes must learn
  }
  // Another writer between loading and saving: no version is handed out,
  // so the editor's whole save stays refused.
  const std::string loaded = store::CatalogVersion(*db).value_or("");
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(service->apply_feed(partial({priced("OTHER", "130")})));
  auto after_feed = service->save_article(article("HELD", "660"), "", shop(), false, loaded);
  ASSERT_TRUE(after_feed);
  EXPECT_EQ(after_feed->version, "");
  // A decided group no longer holds its articles when they are saved.
  ASSERT_TRUE(service->decide_group("Пиво", {}, "m1"));
  auto p = article("HELD");
  p.SourceGroup = "Пиво";
  p.NeedsReview = true;
  p.ReviewReason = "группа «Пиво» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение";
  auto saved = service->save_article(p, "", shop());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->product.NeedsReview);
  // Nothing goes back on sale at no price.
  auto free = article("HELD", "0");
  free.NeedsReview = true;
  auto refused = service->save_article(free, "", shop(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "укажите цену — без неё товар нельзя вернуть в продажу");
  // An empty price is refused in staff's words.
  auto empty = service->save_article(article("X", " "), "", shop());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "укажите цену товара — без неё его нельзя продать");
}

}  // namespace
}  // namespace rilo::catalogue
