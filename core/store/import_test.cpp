/*
 * Runs price lists through Apply and Preview against a fixture database and checks both the answer
 * and the rows that are left. A typical test stores a catalogue, builds a feed in memory, applies
 * it, then compares counts, refusals and renames with what the tables hold. The fixture shares one
 * database and one hand-moved clock among its helpers, so a test moves the clock before a step
 * whose stamps it wants to tell apart. Refusals are checked by comparing a text snapshot and the
 * catalogue version from before and after. The feed's JSON forms are tested here too, without
 * touching the tables.
 */
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/record.h"
#include "core/products/products.h"
#include "core/store/import.h"
#include "core/store/mappings.h"
#include "core/store/products.h"
#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/testing_catalogue.h"

namespace rilo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using feed::Feed;
using feed::Item;
using products::Product;
using testutil::article;
// Records of other modules are written by their own to_value, found here or by
// argument-dependent lookup.
using json::to_value;

// Stored word for word in review_reason when a row without a price is held. The tests compare the
// whole text, so a change of wording in the import has to be made here as well.
constexpr std::string_view kPriceReason =
    "цена не указана — товар не продаётся, пока менеджер её не поставит";

// The reason stored for a row whose group has no entry in the category map. When the price is
// missing too, this text follows the price reason after "; ".
std::string group_reason(std::string_view group) {
  return fmt::format(
      "группа «{}» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение", group);
}

// Valid GTINs: the same article's code in its 13- and 14-digit forms.
constexpr std::string_view kCodeA = "04006381333931";
// One leading zero turns this into kCodeA. Tests that store one form and send the other prove that
// codes are compared after normalising, not as text.
constexpr std::string_view kCodeA13 = "4006381333931";
// The 8-digit code 96385074 padded with six zeros to 14 digits. It sorts before kCodeA, which
// matters wherever stored codes are read back in order.
constexpr std::string_view kCodeB = "00000096385074";
constexpr std::string_view kCodeC = "05901234123457";

// The smallest row the import accepts: SKU, name and price, with no group, so nothing holds it for
// review. The tests of unchanged lists rely on these defaults matching what article() stores for
// the same SKU; if the two drift apart, a repeated list starts to count as a change.
Item item(std::string sku, std::string price = "100") {
  Item i;
  i.SKU = std::move(sku);
  i.Name = "Товар " + i.SKU;
  i.Price = std::move(price);
  return i;
}

// Takes the row by value and returns the edited copy, so a variation can be written inside a
// braced list of rows without a named variable.
Item with(Item i, const std::function<void(Item&)>& change) {
  change(i);
  return i;
}

// Leaves ConfirmTruncation, HoldWithoutPrice and UpdateKnownOnly at their defaults; a test that
// needs one sets it on the returned feed.
Feed feed_of(std::string_view mode, std::vector<Item> items) {
  Feed f;
  f.Mode = std::string(mode);
  f.Source = "test";
  f.Items = std::move(items);
  return f;
}

Product with_id(Product p, std::string pos_id) {
  p.PosID = std::move(pos_id);
  return p;
}

// Flattens the refusals to "SKU: reason" in the order the import reported them. An entry does not
// always mean the row was dropped: an unreadable barcode is listed here while its article is still
// written.
std::vector<std::string> rejected(const feed::Result& r) {
  std::vector<std::string> out;
  for (const auto& x : r.Rejected) out.push_back(x.SKU + ": " + x.Reason);
  return out;
}

// Flattens renames to "old->new", in the order they happened, so a chain such as A->B, B->C can be
// checked step by step.
std::vector<std::string> renamed(const feed::Result& r) {
  std::vector<std::string> out;
  for (const auto& x : r.Renamed) out.push_back(x.From + "->" + x.To);
  return out;
}

// The helpers read the database afresh at each call and cache nothing, so a value taken before a
// feed can be compared with one taken after it.
class ImportTest : public testutil::DBTest {
 protected:
  // Replaces the whole catalogue, which lets a loop call it once per case to start from the same
  // articles. The ASSERT inside leaves only this helper: after a failure the calling test still
  // runs on.
  void catalogue(std::vector<Product> ps) {
    auto r = ReplaceAll(*db, std::move(ps), std::nullopt);
    // gtest evaluates the streamed message only when the check fails, so error() is not reached on
    // a result that holds a value.
    ASSERT_TRUE(r) << r.error().message;
  }

  // A catalogue of n listed articles "L000".."L<n-1>"; the first `with_ids`
  // carry back-office ids "id-L000"...
  void listed(int n, int with_ids = 0) {
    // For example listed(25, 10) stores L000 to L024, of which L000 to L009 carry ids. The
    // three-digit padding keeps text order equal to creation order.
    std::vector<Product> ps;
    for (int i = 0; i < n; ++i) {
      auto sku = fmt::format("L{:03}", i);
      ps.push_back(i < with_ids ? with_id(article(sku), "id-" + sku) : article(sku));
    }
    catalogue(std::move(ps));
  }

  // For feeds that must succeed. A failure is reported without ending the test, and the empty
  // result returned then usually makes the later count checks fail too. Tests that expect a
  // refusal call Apply themselves to look at the error.
  feed::Result apply(const Feed& f) {
    auto r = Apply(*db, f);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(feed::Result{});
  }

  std::vector<Product> products() {
    auto r = Products(*db);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<Product>{});
  }

  // Returns a copy, so it stays valid after the temporary list is gone. Several tests dereference
  // the result unchecked, so they must ask only for an article that has to exist.
  std::optional<Product> product(std::string_view sku) {
    for (auto& p : products())
      if (p.SKU == sku) return p;
    return std::nullopt;
  }

  // The order is part of what is tested: it is the catalogue's own order, delisted articles
  // included, so an ElementsAre on it also shows whether an article kept its place.
  std::vector<std::string> skus() {
    std::vector<std::string> out;
    for (const auto& p : products()) out.push_back(p.SKU);
    return out;
  }

  // A failed read gives an empty string beside the reported failure, so comparing two versions
  // means something only when neither read failed.
  std::string version() {
    auto v = CatalogVersion(*db);
    EXPECT_TRUE(v) << v.error().message;
    return v.value_or("");
  }

  std::int64_t imports() { return number("SELECT count(*) FROM imports"); }

  // Everything a feed can change, to compare before and after.
  std::string snapshot() {
    // Four parts joined by "|": the products as JSON, the barcodes in code order, the photo SKUs
    // and the number of history rows. The history count must stay last, because one test cuts it
    // off at the final "|" to compare the rest. Of a photo record only the SKU is included, so a
    // changed path would not show here.
    return json::write(json::to_value(products())) + "|" +
           text("SELECT group_concat(code || '=' || sku) FROM (SELECT * FROM barcodes ORDER BY code)") +
           "|" + text("SELECT coalesce(group_concat(sku), '') FROM product_photos") + "|" +
           std::to_string(imports());
  }

  // The lane catalogue as it would be built from the stored rows.
  Result<products::Catalog> live_catalogue() {
    // Builds the catalogue the way a lane would, which fails if a stored row breaks its rules or
    // two sellable articles share a code. Only the two categories these tests use are given bits;
    // a test that maps a group to another one must add it here.
    auto ps = Products(*db);
    if (!ps) return std::unexpected(ps.error());
    const products::CategoryBits bits = {{"alcohol-light", 1u}, {"tobacco", 2u}};
    return products::Catalog::FromRows(std::move(*ps), {}, bits);
  }
};

// --- JSON --------------------------------------------------------------

// Every key of a row, as the 1C upload sends it (blanks included).
constexpr std::string_view kFullRow =
    R"({"sku":" A-1 ","posId":" p1 ","ntin":" 0200 ","name":" Пиво ","nameKk":"Сыра","nameEn":"Beer",)"
    R"("group":" Напитки ","barcodes":["4006381333931"],"plu":"17","itemCode":" 00017",)"
    R"("price":" 450.50 ","promoPrice":" 399 ","promoFrom":" 2026-03-01 ","promoTo":" 2026-03-31 ",)"
    R"("vat":" exempt ","unit":" kg ","marking":"beer","maxQty":6,"minWeight":100,"maxWeight":900,)"
    R"("shelf":"Полка","delisted":true})";

// An empty item still writes sku, name and price, while the other keys vanish when empty. The
// second half sends a row full of blanks through decode and back and expects identical text:
// decoding trims nothing, since trimming belongs to Apply.
TEST_F(ImportTest, ItemJsonLeavesOutEmptyKeysButSkuNameAndPrice) {
  EXPECT_EQ(json::write(json::to_value(Item{})), R"({"sku":"","name":"","price":""})");
  auto full = json::decode<Item>(kFullRow);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(json::write(json::to_value(*full)), kFullRow);
}

// The flag is set by the calling code alone. Neither spelling of the key in the JSON switches it
// on or makes decoding fail, and a flag set in code is not written out, so a feed that is stored
// or passed on as JSON loses it.
TEST_F(ImportTest, FeedJsonNeverCarriesUpdateKnownOnly) {
  auto f = json::decode<Feed>(
      R"({"mode":"full","source":"1C","items":[{"sku":"A","name":"a","price":"1"}],)"
      R"("confirmTruncation":true,"holdWithoutPrice":true,"updateKnownOnly":true,"UpdateKnownOnly":true})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Mode, "full");
  EXPECT_EQ(f->Source, "1C");
  ASSERT_EQ(f->Items.size(), 1u);
  EXPECT_TRUE(f->ConfirmTruncation);
  EXPECT_TRUE(f->HoldWithoutPrice);
  EXPECT_FALSE(f->UpdateKnownOnly);
  f->UpdateKnownOnly = true;
  EXPECT_EQ(json::write(json::to_value(*f)),
            R"({"mode":"full","source":"1C","items":[{"sku":"A","name":"a","price":"1"}],)"
            R"("confirmTruncation":true,"holdWithoutPrice":true})");
}

// Counts are written even at 0, so a reader can rely on the five numbers being there; only the
// three lists disappear when empty. Reading the text back and writing it again must give the same
// bytes.
TEST_F(ImportTest, ResultJsonLeavesOutEmptyLists) {
  feed::Result r;
  r.Mode = "partial";
  r.Items = 3;
  EXPECT_EQ(json::write(json::to_value(r)),
            R"({"mode":"partial","items":3,"created":0,"updated":0,"delisted":0,"review":0})");
  r.Created = 1;
  r.Updated = 2;
  r.Delisted = 4;
  r.Review = 5;
  r.NewGroups = {"Пиво"};
  r.Rejected = {{"X", "no price"}};
  r.Renamed = {{"A", "B"}};
  const std::string text = json::write(json::to_value(r));
  EXPECT_EQ(text,
            R"({"mode":"partial","items":3,"created":1,"updated":2,"delisted":4,"review":5,)"
            R"("newGroups":["Пиво"],"rejected":[{"sku":"X","reason":"no price"}],)"
            R"("renamed":[{"from":"A","to":"B"}]})");
  auto back = json::decode<feed::Result>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(json::write(json::to_value(*back)), text);
}

// --- Refused feeds ------------------------------------------------------

TEST_F(ImportTest, RefusedFeedsChangeNothing) {
  listed(3);
  struct Case {
    const char* name;
    Feed feed;
    std::string error;
  };
  // The mode is compared exactly, so capitals are refused rather than folded. An empty full feed
  // has its own message, separate from the truncation error.
  const Case cases[] = {
      {"no mode", feed_of("", {item("N")}), R"(store: mode must be "full" or "partial", got "")"},
      {"mode in capitals", feed_of("FULL", {item("N")}),
       R"(store: mode must be "full" or "partial", got "FULL")"},
      {"empty full feed", feed_of("full", {}), "store: an empty full feed would delist the whole catalogue"},
  };
  const std::string before = snapshot();
  const std::string version_before = version();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the clock gives a stray write a new stamp, so it would show up in the version even if
    // the values happened to be equal.
    clock.advance(std::chrono::milliseconds(10));
    for (bool preview : {false, true}) {
      // Preview and Apply must refuse with the same text. The snapshot includes the history count,
      // so a refused feed must not leave an import row either.
      auto r = preview ? Preview(*db, c.feed) : Apply(*db, c.feed);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(version(), version_before);
  }
}

TEST_F(ImportTest, EmptyFullFeedWithConfirmationDelistsEverything) {
  listed(3);
  Feed f = feed_of("full", {});
  // The confirmation lifts the refusal of an empty full feed as well as the guard on the share.
  // Delisting switches articles off with disabled=1 and deletes nothing, so the three rows are
  // still there to count.
  f.ConfirmTruncation = true;
  auto r = apply(f);
  EXPECT_EQ(r.Delisted, 3);
  EXPECT_EQ(number("SELECT count(*) FROM products WHERE disabled=1"), 3);
  EXPECT_EQ(text("SELECT mode || ' ' || items || ' ' || delisted FROM imports"), "full 0 3");
}

// --- Resolution ---------------------------------------------------------

TEST_F(ImportTest, CreatesArticlesFromRows) {
  auto row = json::decode<Item>(kFullRow);
  ASSERT_TRUE(row) << row.error().message;
  // The mapping is stored under the trimmed name while the row carries blanks around it, so the
  // lookup has to trim. The categories are given in reverse order and come back sorted.
  ASSERT_TRUE(SetMapping(*db, "Напитки", {"tobacco", "alcohol-light"}, "boss"));

  auto r = apply(feed_of("partial", {*row}));
  EXPECT_EQ(r.Created, 1);
  EXPECT_THAT(rejected(r), IsEmpty());
  auto got = product("A-1");
  ASSERT_TRUE(got);
  // Shows field by field what is trimmed: sku, posId, price, promotion, vat, unit and group are,
  // while ntin, itemCode and name keep their blanks. The row's shelf ends up as the article's
  // group and the row's group as sourceGroup; delisted becomes disabled, and the 13-digit barcode
  // gets its 14-digit form.
  EXPECT_EQ(json::write(to_value(*got)),
            R"({"sku":"A-1","ntin":" 0200 ","posId":"p1","names":{"en":"Beer","kk":"Сыра","ru":" Пиво "},)"
            R"("barcodes":["04006381333931"],"itemCode":" 00017","plu":"17","price":"450.50",)"
            R"("promoPrice":"399","promoFrom":"2026-03-01","promoTo":"2026-03-31","vat":"exempt",)"
            R"("unit":"kg","categories":["alcohol-light","tobacco"],"marking":"beer","maxQty":6,)"
            R"("minWeight":100,"maxWeight":900,"group":"Полка","inPicker":true,"disabled":true,)"
            R"("sourceGroup":"Напитки"})");
}

TEST_F(ImportTest, FillsWhatRowsLeaveOut) {
  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    std::string want;  // vat|unit|shelf|in picker
  };
  // The picker flag follows from a PLU or from the unit being exactly "kg". " kg" is stored
  // trimmed but compared as written, so it gives 0.
  const Case cases[] = {
      {"defaults", [](Item&) {}, "16|piece||0"},
      {"shelf before group", [](Item& i) { i.Shelf = "Полка"; i.Group = "Группа"; }, "16|piece|Полка|0"},
      {"blank shelf gives the group", [](Item& i) { i.Shelf = "  "; i.Group = "Группа"; }, "16|piece|Группа|0"},
      {"a PLU puts it in the picker", [](Item& i) { i.PLU = "5"; }, "16|piece||1"},
      {"sold by weight", [](Item& i) { i.Unit = "kg"; }, "16|kg||1"},
      {"unit with blanks is trimmed but not picked", [](Item& i) { i.Unit = " kg"; }, "16|kg||0"},
      {"vat as sent", [](Item& i) { i.VAT = " 0 "; }, "0|piece||0"},
  };
  ASSERT_TRUE(SetMapping(*db, "Группа", {}, "boss"));
  // Every case updates the same article A, which is why the query needs no WHERE. It also proves
  // that a row replaces the earlier values: after the PLU case has set the picker flag, the " kg"
  // case must bring it back to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(feed_of("partial", {with(item("A"), c.change)}));
    EXPECT_THAT(rejected(r), IsEmpty());
    EXPECT_EQ(text("SELECT vat || '|' || unit || '|' || shelf_group || '|' || in_picker FROM products"),
              c.want);
  }
}

// A row the lane catalogue would refuse is rejected here, so the live
// catalogue keeps building.
TEST_F(ImportTest, RejectsRowsTheCatalogueWouldRefuse) {
  struct Case {
    std::function<void(Item&)> change;
    std::string reason;
  };
  // The order matters: the position in this list gives the row its SKU, and the expected messages
  // name it, so "R3" is the fourth entry. A case inserted in the middle shifts the names in all
  // the later messages. Reasons are compared as prefixes, since some end in the parser's own
  // words.
  const Case cases[] = {
      {[](Item& i) { i.SKU = "  "; }, "no sku"},
      {[](Item& i) { i.Name = " "; }, "no name"},
      {[](Item& i) { i.Price = " "; }, "no price"},
      {[](Item& i) { i.Price = "12,50"; }, "products: R3: price: "},
      {[](Item& i) { i.Price = "-5"; }, "products: R4: negative price -5.00"},
      {[](Item& i) { i.VAT = "17"; }, R"(products: R5: unknown VAT rate "17" (16, 10, 5, 0, exempt))"},
      {[](Item& i) { i.Unit = "Kg"; }, R"(products: R6: unknown unit "Kg" (piece, kg))"},
      {[](Item& i) { i.Marking = "wine"; }, R"(products: R7: unknown marking "wine")"},
      {[](Item& i) { i.PromoPrice = "x"; }, "products: R8: promoPrice: "},
      {[](Item& i) { i.PromoTo = "2026-02-30"; }, "products: R9: promotion dates without a promotional price"},
      {[](Item& i) {
         i.MaxWeight = 10;
         i.MinWeight = 20;
       },
       "products: R10: minWeight 20 is above maxWeight 10"},
      {[](Item& i) { i.MaxQty = -1; }, "products: R11: negative maxQty"},
  };
  std::vector<Item> items;
  for (std::size_t k = 0; k < std::size(cases); ++k) items.push_back(with(item("R" + std::to_string(k)), cases[k].change));
  items.push_back(item("GOOD"));

  auto r = apply(feed_of("partial", items));
  EXPECT_EQ(r.Created, 1);
  ASSERT_EQ(r.Rejected.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].reason);
    EXPECT_EQ(r.Rejected[k].SKU, items[k].SKU);  // as written
    EXPECT_THAT(r.Rejected[k].Reason, ::testing::StartsWith(cases[k].reason));
    // The row's own values are refused the same way before any feed runs
    // (a missing price is held, not refused, when asked).
    auto checked = feed::check_values(items[k]);
    // Row 2 has no price. check_values lets it through because, without the feed's flags, it
    // cannot tell whether a missing price will be held or refused; Apply decides that.
    if (k == 2) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, r.Rejected[k].Reason);
    }
  }
  EXPECT_TRUE(feed::check_values(items.back()));
  // Twelve refusals do not stop the thirteenth row. Building the live catalogue afterwards shows
  // that what was let in is acceptable to the lanes.
  EXPECT_THAT(skus(), ElementsAre("GOOD"));
  EXPECT_EQ(text("SELECT note FROM imports"), "12 rows rejected");
  auto live = live_catalogue();
  EXPECT_TRUE(live) << live.error().message;
}

TEST_F(ImportTest, HoldsRowsWithoutPriceOrDecidedGroup) {
  // An empty list of categories is a decision in itself: the group is known and needs no
  // restriction. Only a group with no mapping at all holds its rows.
  ASSERT_TRUE(SetMapping(*db, "Соки", {}, "boss"));
  ASSERT_TRUE(SetMapping(*db, "Пиво", {"alcohol-light"}, "boss"));
  Feed f = feed_of("partial", {
                                  with(item("NOPRICE", ""), [](Item& i) { i.Group = "Соки"; }),
                                  with(item("BEER"), [](Item& i) { i.Group = " Пиво "; }),
                                  with(item("CIG"), [](Item& i) { i.Group = "Сигареты"; }),
                                  with(item("BOTH", " "), [](Item& i) { i.Group = "Вино"; }),
                                  with(item("CIG2"), [](Item& i) { i.Group = "Сигареты"; }),
                                  item("PLAIN"),
                              });
  auto refused = apply(f);
  // Without HoldWithoutPrice the two rows lacking a price are refused. BOTH is refused before its
  // group counts as new, which is why the note of this first run names only Сигареты.
  EXPECT_THAT(rejected(refused), ElementsAre("NOPRICE: no price", "BOTH: no price"));

  f.HoldWithoutPrice = true;
  auto r = apply(f);
  EXPECT_THAT(rejected(r), IsEmpty());
  // NOPRICE, CIG, BOTH and CIG2 are held. The new groups come back sorted and once each, although
  // Сигареты stands first in the feed and appears twice.
  EXPECT_EQ(r.Review, 4);
  EXPECT_THAT(r.NewGroups, ElementsAre("Вино", "Сигареты"));
  struct Want {
    const char* sku;
    std::string held;  // price|needs_review|review_reason|categories
  };
  // A held article is stored with price 0 when the price was missing, and with its real price when
  // only the group is undecided. PLAIN has no group at all, and that is not a reason to hold it.
  const Want wants[] = {
      {"NOPRICE", "0|1|" + std::string(kPriceReason) + "|[]"},
      {"BEER", "100|0||[\"alcohol-light\"]"},
      {"CIG", "100|1|" + group_reason("Сигареты") + "|[]"},
      {"BOTH", "0|1|" + std::string(kPriceReason) + "; " + group_reason("Вино") + "|[]"},
      {"PLAIN", "100|0||[]"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.sku);
    EXPECT_EQ(text("SELECT price || '|' || needs_review || '|' || review_reason || '|' || categories "
                   "FROM products WHERE sku=?",
                   {w.sku}),
              w.held);
  }
  // Two imports have been recorded by now: descending order puts the second run first, ascending
  // order the first.
  EXPECT_EQ(text("SELECT note FROM imports ORDER BY id DESC"), "new groups: Вино, Сигареты");
  EXPECT_EQ(text("SELECT note FROM imports ORDER BY id"), "2 rows rejected; new groups: Сигареты");

  // A later feed with a price releases the article.
  r = apply(feed_of("partial", {with(item("NOPRICE", "80"), [](Item& i) { i.Group = "Соки"; })}));
  EXPECT_EQ(r.Review, 0);
  // Reads as price 80, needs_review 0 and an empty reason, run together to "800". The same form is
  // used for ZERO further down.
  EXPECT_EQ(text("SELECT price || needs_review || review_reason FROM products WHERE sku='NOPRICE'"), "800");
}

// A price of 0 in a spreadsheet is a price nobody set: held as a missing
// one is. The 1C upload, which refuses a missing price, keeps its 0.
TEST_F(ImportTest, HoldsAPriceOf0WhereAMissingOneIsHeld) {
  Feed f = feed_of("partial", {item("ZERO", "0"), item("ZERO2", " 0.00 "), item("CHEAP", "0.01")});
  auto one_c = apply(f);
  EXPECT_EQ(one_c.Review, 0);
  EXPECT_EQ(text("SELECT price || '|' || needs_review FROM products WHERE sku='ZERO'"), "0|0");

  // The flag that holds missing prices also decides about zeros. Without it the 0 just stored is
  // an ordinary price; with it the same row on the same article is held for review.
  f.HoldWithoutPrice = true;
  auto r = apply(f);
  EXPECT_THAT(rejected(r), IsEmpty());
  EXPECT_EQ(r.Review, 2);
  // The price is judged by value but stored as written apart from blanks, so " 0.00 " is held as
  // zero and kept as "0.00". CHEAP at 0.01 is not held.
  for (auto [sku, price] : {std::pair{"ZERO", "0"}, std::pair{"ZERO2", "0.00"}}) {
    EXPECT_EQ(text("SELECT price || '|' || needs_review || '|' || review_reason FROM products WHERE sku=?", {sku}),
              std::string(price) + "|1|" + std::string(feed::kZeroPriceReason))
        << sku;
  }
  EXPECT_EQ(text("SELECT needs_review FROM products WHERE sku='CHEAP'"), "0");

  // A later feed with a price releases the article.
  r = apply(feed_of("partial", {item("ZERO", "80")}));
  EXPECT_EQ(r.Review, 0);
  EXPECT_EQ(text("SELECT price || needs_review || review_reason FROM products WHERE sku='ZERO'"), "800");
}

// --- Barcodes -----------------------------------------------------------

TEST_F(ImportTest, KeepsReadableBarcodesOnce) {
  // Of the four codes, the first and third are one barcode in two forms and the last is padded to
  // kCodeB. The second fails its check digit: the weighted sum of 400638133393 is 89, which calls
  // for a final 1, not 2. The article is created without that code, and the refusal list says so.
  // Stored codes read back sorted, hence kCodeB first.
  auto r = apply(feed_of("partial", {with(item("A"), [](Item& i) {
                                        i.Barcodes = {" 4006381333931 ", "4006381333932", std::string(kCodeA),
                                                      "96385074"};
                                      })}));
  EXPECT_EQ(r.Created, 1);
  EXPECT_THAT(rejected(r), ElementsAre("A: штрихкод «4006381333932» не проходит проверку и не сохранён"));
  EXPECT_THAT(product("A")->Barcodes, ElementsAre(kCodeB, kCodeA));
}

// A later feed writes only the codes that changed; what is stored must still
// be exactly the row's codes, in their 14-digit form.
TEST_F(ImportTest, AnUpdatedArticleHasExactlyTheRowsCodes) {
  catalogue({article("A", {std::string(kCodeA13), std::string(kCodeB)})});
  // The stored codes are A and B and the row has C and A, so B must go, C must come and A must
  // stay.
  apply(feed_of("partial", {with(item("A"), [&](Item& i) { i.Barcodes = {std::string(kCodeC), std::string(kCodeA)}; })}));
  EXPECT_EQ(text("SELECT group_concat(code || ':' || sku) FROM (SELECT * FROM barcodes ORDER BY code)"),
            fmt::format("{}:A,{}:A", kCodeA, kCodeC));
  // A row without barcodes means that the article has none: its codes are removed, not kept from
  // before.
  apply(feed_of("partial", {item("A")}));
  EXPECT_EQ(text("SELECT count(*) FROM barcodes"), "0");
}

TEST_F(ImportTest, RefusesABarcodeOfAnotherArticle) {
  catalogue({article("OWNER", {std::string(kCodeA)}), article("OLD13")});
  // Another writer left a code unnormalised: still the same barcode.
  ASSERT_TRUE(db->exec("INSERT INTO barcodes (code, sku) VALUES ('96385074', 'OLD13')"));
  // NEW sends the owner's code in its 13-digit form, and NEW2 needs the stored code padded before
  // the two compare equal. OWNER repeats its own code, which is no conflict and counts as an
  // update.
  auto r = apply(feed_of("partial", {
                                        with(item("NEW"), [](Item& i) { i.Barcodes = {std::string(kCodeA13)}; }),
                                        with(item("NEW2"), [](Item& i) { i.Barcodes = {std::string(kCodeB)}; }),
                                        with(item("OWNER"), [](Item& i) { i.Barcodes = {std::string(kCodeA13)}; }),
                                    }));
  EXPECT_THAT(rejected(r), ElementsAre("NEW: barcode 04006381333931 already belongs to OWNER; free it there first",
                                       "NEW2: barcode 00000096385074 already belongs to OLD13; free it there first"));
  EXPECT_EQ(r.Created, 0);
  EXPECT_EQ(r.Updated, 1);
  EXPECT_THAT(skus(), ElementsAre("OWNER", "OLD13"));
}

// A code freed by an earlier row of the same feed may be taken by a later one.
TEST_F(ImportTest, ACodeFreedEarlierInTheFeedIsFree) {
  catalogue({article("X", {std::string(kCodeA)})});
  // Ownership is followed row by row. X trades kCodeA for kCodeB, so Y may take A, while Z is
  // refused B, which was free when the feed began but belongs to X by the time Z is read.
  auto r = apply(feed_of("partial", {
                                        with(item("X"), [](Item& i) { i.Barcodes = {std::string(kCodeB)}; }),
                                        with(item("Y"), [](Item& i) { i.Barcodes = {std::string(kCodeA)}; }),
                                        with(item("Z"), [](Item& i) { i.Barcodes = {std::string(kCodeB)}; }),
                                    }));
  EXPECT_THAT(rejected(r), ElementsAre("Z: barcode 00000096385074 already belongs to X; free it there first"));
  EXPECT_THAT(product("X")->Barcodes, ElementsAre(kCodeB));
  EXPECT_THAT(product("Y")->Barcodes, ElementsAre(kCodeA));
}

// --- Identity and renames -------------------------------------------------

// Lanes find sellable articles by PLU and scale item code; articles that are
// held or switched off are not indexed and may share them.
TEST_F(ImportTest, RefusesAPluOrItemCodeOfAnotherSellableArticle) {
  Product a = article("A");
  a.PLU = "17";
  a.ItemCode = "00123";
  Product held = article("H"), off = article("D");
  held.PLU = "99";
  held.NeedsReview = true;
  off.PLU = "55";
  off.Disabled = true;
  catalogue({a, held, off});
  const auto plu = [](std::string p) { return [p](Item& i) { i.PLU = p; }; };

  // H2 and Z may share a PLU because H is held and D is off; W may take 17 because W itself
  // arrives delisted. V then takes 18, so A's first row is refused and A keeps 17. A's second row
  // moves it to 20, which frees 17 for U. Changing the order of the rows changes who is refused.
  auto r = apply(feed_of("partial", {
                                        with(item("X"), plu("17")),
                                        with(item("Y"), [](Item& i) { i.ItemCode = "00123"; }),
                                        with(item("H2"), plu("99")),
                                        with(item("Z"), plu("55")),
                                        with(item("W"), [](Item& i) { i.PLU = "17"; i.Delisted = true; }),
                                        with(item("V"), plu("18")),
                                        with(item("A"), plu("18")),
                                        with(item("A"), plu("20")),
                                        with(item("U"), plu("17")),  // A let it go just above
                                    }));
  EXPECT_THAT(rejected(r), ElementsAre("X: PLU 17 already belongs to A; free it there first",
                                       "Y: scale item code 00123 already belongs to A; free it there first",
                                       "A: PLU 18 already belongs to V; free it there first"));
  EXPECT_EQ(text("SELECT group_concat(sku || '=' || plu) FROM (SELECT * FROM products WHERE plu <> '' ORDER BY sku)"),
            "A=20,D=55,H=99,H2=99,U=17,V=18,W=17,Z=55");
  // The shared PLUs left in the table (17, 55 and 99) must not stop the lanes' catalogue from
  // building, since at most one article in each pair is sellable.
  auto live = live_catalogue();
  EXPECT_TRUE(live) << live.error().message;
}

TEST_F(ImportTest, FollowsTheBackOfficeRenamingACode) {
  struct Case {
    const char* name;
    Item row;
    std::vector<std::string> renames;
  };
  const std::vector<std::string> code = {std::string(kCodeC)};
  // An id is matched first and after trimming. An id the shop has not stored falls back to
  // barcodes, where one shared code is enough (here kCodeC beside an unknown kCodeA), or to the
  // PLU. The last case checks that an unchanged code reports no rename.
  const Case cases[] = {
      {"by back-office id", with(item("B"), [&](Item& i) { i.PosID = " id-a "; i.Barcodes = code; }), {"A->B"}},
      {"by barcode for an id not seen yet",
       with(item("B"), [&](Item& i) { i.PosID = "new-id"; i.Barcodes = {std::string(kCodeA), std::string(kCodeC)}; }),
       {"A->B"}},
      {"by PLU for an id not seen yet", with(item("B"), [](Item& i) { i.PosID = "new-id"; i.PLU = " 17 "; }),
       {"A->B"}},
      {"same code, no rename", with(item("A"), [&](Item& i) { i.PosID = "id-a"; i.Barcodes = code; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Product a = with_id(article("A", {std::string(kCodeC)}), "id-a");
    a.PLU = "17";
    // A stands between two others so that a rename which removed and re-added the article would
    // show up as a changed order.
    catalogue({article("FIRST"), a, article("LAST")});
    // Clears the photo record left by the previous case, so that the single-row queries below see
    // only this case's record.
    ASSERT_TRUE(db->exec("DELETE FROM product_photos"));
    ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path) VALUES ('A', 'a.jpg')"));

    const Item& row = c.row;
    auto r = apply(feed_of("partial", {row}));
    EXPECT_THAT(renamed(r), ::testing::ElementsAreArray(c.renames));
    EXPECT_THAT(rejected(r), IsEmpty());
    EXPECT_EQ(r.Updated, 1);
    EXPECT_EQ(r.Created, 0);
    const std::string to = row.SKU;
    EXPECT_THAT(skus(), ElementsAre("FIRST", to, "LAST"));  // keeps its place
    auto want_codes = row.Barcodes;
    // Codes read back in sorted order whatever order the row had. In the PLU case the row has
    // none, so the article loses the code it was stored with.
    std::sort(want_codes.begin(), want_codes.end());
    EXPECT_EQ(product(to)->Barcodes, want_codes);
    EXPECT_EQ(text("SELECT sku FROM product_photos"), to);
    // The record moves with the file, which the renamed article's code names.
    EXPECT_EQ(text("SELECT path FROM product_photos"), c.renames.empty() ? "a.jpg" : "photos/" + to + ".jpg");
    EXPECT_FALSE(product(to)->PosID.empty());
  }
}

// Barcodes and PLUs recognise an article only for rows with an id the shop
// has not seen; a row without an id is known by its SKU alone.
TEST_F(ImportTest, RowsWithoutAnIdAreKnownBySkuOnly) {
  Product a = article("A");
  a.PLU = "17";
  a.NeedsReview = true;  // so that B may share its PLU
  catalogue({a});
  // The same row with an unseen id would have renamed A to B by its PLU. Without an id it creates
  // a second article.
  auto r = apply(feed_of("partial", {with(item("B"), [](Item& i) { i.PLU = "17"; })}));
  EXPECT_THAT(renamed(r), IsEmpty());
  EXPECT_EQ(r.Created, 1);
  EXPECT_THAT(skus(), ElementsAre("A", "B"));
}

// A later row matched through a key of an article renamed earlier in the same
// feed finds it under its new code.
TEST_F(ImportTest, LaterRowsFollowRenamesOfTheSameFeed) {
  Product a = with_id(article("A"), "id-a");
  a.PLU = "17";
  catalogue({a});
  // Row B carries no PLU, so C can only be matched by the 17 that A had before the feed. That key
  // leads to A, and the import must follow it on to B, giving B->C rather than a rename from a
  // code that no longer exists. Updated counts rows, so it is 2 for a single article.
  auto r = apply(feed_of("partial", {
                                        with(item("B"), [](Item& i) { i.PosID = "id-a"; }),
                                        with(item("C"), [](Item& i) { i.PosID = "id-c"; i.PLU = "17"; }),
                                    }));
  EXPECT_THAT(renamed(r), ElementsAre("A->B", "B->C"));
  EXPECT_EQ(r.Updated, 2);
  EXPECT_THAT(skus(), ElementsAre("C"));
  EXPECT_EQ(product("C")->PosID, "id-c");
}

TEST_F(ImportTest, RefusesARenameOntoAnotherArticle) {
  catalogue({with_id(article("A", {std::string(kCodeA)}), "id-a"), article("B", {std::string(kCodeB)})});
  ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path) VALUES ('B', 'b.jpg')"));
  const std::string before = snapshot();
  // The id points to A while the SKU names B, and merging them would lose one of the two. The
  // price of 999 is there to show that neither article takes any value from the refused row.
  auto r = apply(feed_of("partial", {with(item("B", "999"), [](Item& i) { i.PosID = "id-a"; })}));
  EXPECT_THAT(rejected(r), ElementsAre("B: the back office renamed A to B, but B is another article here; "
                                       "free that code there first"));
  EXPECT_THAT(renamed(r), IsEmpty());
  EXPECT_EQ(r.Updated + r.Created, 0);
  // Both articles, their codes and the photograph record are as they were.
  auto after = snapshot();
  // The feed as a whole succeeded and is in the history, so the import count after the last "|"
  // differs by one and is cut off before comparing.
  EXPECT_EQ(after.substr(0, after.rfind('|')), before.substr(0, before.rfind('|')));
}

// --- Known articles only (the 1C upload) ----------------------------------

TEST_F(ImportTest, UpdateKnownOnlySkipsUnknownRowsAndSparesTheShopsOwn) {
  catalogue({with_id(article("K1"), "id-1"), with_id(article("K2"), "id-2"), article("OWN")});
  Feed f = feed_of("full", {
                               item("NEW"),
                               with(item("K1-NEW"), [](Item& i) { i.PosID = "id-1"; }),
                               item("OWN", "250"),
                               item("K2"),
                           });
  f.UpdateKnownOnly = true;
  // NEW matches nothing and is passed over without a refusal, so the 4 items give 3 updates, no
  // creation and an empty refusal list. K1-NEW is still recognised through its id and renamed.
  auto r = apply(f);
  EXPECT_EQ(r.Items, 4);
  EXPECT_EQ(r.Created, 0);
  EXPECT_EQ(r.Updated, 3);
  EXPECT_THAT(rejected(r), IsEmpty());
  EXPECT_THAT(renamed(r), ElementsAre("K1->K1-NEW"));
  EXPECT_THAT(skus(), ElementsAre("K1-NEW", "K2", "OWN"));

  // The next list names only K2: K1-NEW goes, the shop's own article stays.
  f = feed_of("full", {item("K2")});
  f.UpdateKnownOnly = true;
  // Dropping K1-NEW is 1 of the 2 articles with an id, or 50%, so the confirmation keeps the share
  // guard out of this check.
  f.ConfirmTruncation = true;
  r = apply(f);
  EXPECT_EQ(r.Delisted, 1);
  EXPECT_EQ(text("SELECT group_concat(sku || disabled) FROM (SELECT * FROM products ORDER BY sku)"),
            "K1-NEW1,K20,OWN0");
}

// --- Truncation guards ------------------------------------------------------

TEST_F(ImportTest, RefusesAFullFeedThatLooksCutShort) {
  listed(200);
  // The feed has 102 rows but the message must say 100: the repeated N000 and the row without a
  // SKU add nothing. None of the names match, so all 200 listed articles would go.
  std::vector<Item> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(item(fmt::format("N{:03}", i)));
  rows.push_back(item("N000"));  // counted once
  rows.push_back(item(""));      // not counted
  Feed f = feed_of("full", rows);
  const std::string before = snapshot();
  auto r = Apply(*db, f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(feed::kTruncated));
  EXPECT_EQ(r.error().message,
            "store: this full feed lists 100 articles against 200 in the catalogue and would delist 200 of "
            "them; that usually means the export was cut short. Send it again, or set confirmTruncation if "
            "the assortment really did shrink");
  EXPECT_EQ(snapshot(), before);

  f.ConfirmTruncation = true;
  auto done = apply(f);
  EXPECT_EQ(done.Delisted, 200);
  EXPECT_EQ(done.Created, 100);
  // The second N000 row finds the article its first row created and counts as an update. The row
  // without a SKU is refused and changes nothing.
  EXPECT_EQ(done.Updated, 1);
}

TEST_F(ImportTest, DelistsUpToFortyPerCent) {
  struct Case {
    int keep;  // of 10 listed articles, how many the feed names
    bool applied;
  };
  // Keeping 6 of 10 drops 4, exactly 40%, which still passes; keeping 5 drops 50% and is refused.
  const Case cases[] = {{10, true}, {6, true}, {5, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    listed(10);
    // Already switched off, so it must count neither among the 10 listed articles nor among those
    // to delist.
    ASSERT_TRUE(db->exec("INSERT INTO products (sku, price, vat, unit, disabled) VALUES ('OFF', '1', '16', 'piece', 1)"));
    // Keeps the feed from being empty when nothing is kept; otherwise the refusal of empty feeds
    // would answer instead of the truncation guard. As a new article it does not raise the 10 in
    // the message.
    std::vector<Item> rows = {item("EXTRA")};
    for (int i = 0; i < c.keep; ++i) rows.push_back(item(fmt::format("L{:03}", i)));
    auto r = Apply(*db, feed_of("full", rows));
    // Here the check can also fail while r holds a value, so the message has to test r before
    // reading the error.
    ASSERT_EQ(r.has_value(), c.applied) << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_TRUE(r.error().is(feed::kTruncated));
      EXPECT_THAT(r.error().message, HasSubstr(fmt::format("against 10 in the catalogue and would delist {} ", 10 - c.keep)));
      continue;
    }
    EXPECT_EQ(r->Delisted, 10 - c.keep);
    EXPECT_EQ(number("SELECT count(*) FROM products WHERE disabled=0"), c.keep + 1);
  }
}

// Rows refused one by one can make a full feed delist too much after all:
// the second guard rolls back what was written.
TEST_F(ImportTest, SecondGuardRollsBackTheWrittenRows) {
  listed(10);
  std::vector<Item> rows;
  // All ten articles are named, so the count by SKU sees nothing to delist. The first five lack a
  // price and are refused, and a refused row does not keep its article listed: 5 of 10 would go,
  // above the 40% limit.
  for (int i = 0; i < 10; ++i) rows.push_back(item(fmt::format("L{:03}", i), i < 5 ? "" : "7"));
  const std::string before = snapshot();
  const std::string version_before = version();
  clock.advance(std::chrono::seconds(1));
  feed::Result partial;
  auto r = Apply(*db, feed_of("full", rows), &partial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(feed::kTruncated));
  EXPECT_THAT(r.error().message, HasSubstr("lists 10 articles against 10 in the catalogue and would delist 5 "));
  // The caller's partial result survives the rollback and describes work that was not kept: five
  // rows updated, five refused.
  EXPECT_EQ(partial.Updated, 5);
  EXPECT_EQ(partial.Rejected.size(), 5u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(version(), version_before);
}

// A back-office list can only delist articles with a back-office id, so only
// those count towards its share: the shop's own articles must not let a
// cut-short list slip through.
TEST_F(ImportTest, BackOfficeGuardCountsOnlyArticlesWithAnId) {
  struct Case {
    int named;  // of the 10 articles with ids, how many the list names
    bool applied;
  };
  const Case cases[] = {{6, true}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    // Dropping 5 is 50% of the 10 articles with an id and is refused. Measured against all 25 it
    // would be 20% and pass.
    listed(25, 10);  // 10 from the back office, 15 the shop's own
    std::vector<Item> rows;
    for (int i = 0; i < c.named; ++i) rows.push_back(item(fmt::format("L{:03}", i)));
    Feed f = feed_of("full", rows);
    f.UpdateKnownOnly = true;
    auto r = Apply(*db, f);
    ASSERT_EQ(r.has_value(), c.applied) << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_THAT(r.error().message,
                  HasSubstr(fmt::format("lists {} articles against 10 in the catalogue and would delist {} ",
                                        c.named, 10 - c.named)));
      continue;
    }
    EXPECT_EQ(r->Delisted, 10 - c.named);
    // Even in the run that is applied, nothing without an id may be switched off.
    EXPECT_EQ(number("SELECT count(*) FROM products WHERE disabled=1 AND pos_id=''"), 0);
  }
}

// --- Delisting and positions ------------------------------------------------

TEST_F(ImportTest, FullFeedDelistsWhatItNoLongerNamesAndRelistsLater) {
  listed(5);
  auto r = apply(feed_of("partial", {item("L000")}));
  EXPECT_EQ(r.Delisted, 0);

  // Gives the full list its own stamp, so the query on updated_at finds exactly the articles this
  // import switched off.
  clock.advance(std::chrono::seconds(1));
  std::vector<Item> rows = {item("L000"), item("L001"), item("L002"), item("NEW1"), item("NEW2")};
  r = apply(feed_of("full", rows));
  EXPECT_EQ(r.Delisted, 2);
  EXPECT_EQ(r.Created, 2);
  EXPECT_EQ(text("SELECT group_concat(sku) FROM products WHERE disabled=1 AND updated_at=?", {stamp(clock.now())}),
            "L003,L004");
  // Delisted articles keep their row and their place; the new ones follow after them.
  EXPECT_THAT(skus(), ElementsAre("L000", "L001", "L002", "L003", "L004", "NEW1", "NEW2"));

  // Naming a delisted article again switches it back on. L004 is still missing from the list but
  // is not counted a second time.
  rows.push_back(item("L003"));
  r = apply(feed_of("full", rows));
  EXPECT_EQ(r.Delisted, 0);  // L004 was off already
  EXPECT_EQ(number("SELECT disabled FROM products WHERE sku='L003'"), 0);
}

// --- History, preview and the catalogue version -------------------------------

TEST_F(ImportTest, ApplyRecordsTheImport) {
  listed(2);
  clock.advance(std::chrono::milliseconds(20));
  // L000 is updated, L001 is refused for its price and therefore delisted, and G is created and
  // held for its group. Losing 1 of 2 articles is 50%, hence the confirmation.
  Feed f = feed_of("full", {item("L000"), item("L001", ""), with(item("G"), [](Item& i) { i.Group = "Пиво"; })});
  f.Source = "1C";
  f.ConfirmTruncation = true;
  auto r = apply(f);
  ASSERT_EQ(imports(), 1);
  auto history = Imports(*db, 10);
  ASSERT_TRUE(history);
  // The time is that of the moved clock, not of the fixture's start, and the note puts the
  // refusals before the new groups.
  EXPECT_EQ(json::write(to_value(history->front())),
            R"({"at":"2026-03-01T10:20:30.52Z","source":"1C","mode":"full","items":3,"created":1,)"
            R"("updated":1,"delisted":1,"review":1,"note":"1 rows rejected; new groups: Пиво"})");
}

TEST_F(ImportTest, PreviewAnswersAsApplyWithoutKeepingAnything) {
  catalogue({with_id(article("A", {std::string(kCodeA)}), "id-a"), article("B"), article("C")});
  ASSERT_TRUE(db->exec("INSERT INTO product_photos (sku, path, fetched_at) VALUES ('A', 'a.jpg', 'x')"));
  Feed f = feed_of("full", {
                               with(item("A2"), [](Item& i) { i.PosID = "id-a"; }),
                               item("B", "5"),
                               item("C", ""),
                               with(item("N"), [](Item& i) { i.Group = "Пиво"; i.Barcodes = {"12"}; }),
                           });
  const std::string before = snapshot();
  const std::string version_before = version();
  clock.advance(std::chrono::milliseconds(20));

  auto preview = Preview(*db, f);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(version(), version_before);
  // A second preview with the same answer shows that the first left nothing behind, such as the
  // rename of A or the new article N, that would change the outcome.
  auto again = Preview(*db, f);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(json::to_value(*again)), json::write(json::to_value(*preview)));

  auto applied = apply(f);
  EXPECT_EQ(json::write(json::to_value(applied)), json::write(json::to_value(*preview)));
  // C is refused and so delisted, 1 of 3 and within the limit. N appears among the refusals only
  // for its barcode, and is still counted as created and held.
  EXPECT_EQ(json::write(json::to_value(applied)),
            R"({"mode":"full","items":4,"created":1,"updated":2,"delisted":1,"review":1,"newGroups":["Пиво"],)"
            R"("rejected":[{"sku":"C","reason":"no price"},)"
            R"({"sku":"N","reason":"штрихкод «12» не проходит проверку и не сохранён"}],)"
            R"("renamed":[{"from":"A","to":"A2"}]})");
  EXPECT_NE(version(), version_before);
  EXPECT_EQ(imports(), 1);
}

// A price list marks the prices it moved, and only those; the same list
// again marks nothing.
TEST_F(ImportTest, PriceChangesAreMarkedByTheListThatMadeThem) {
  catalogue({article("A"), article("B")});
  clock.advance(std::chrono::minutes(5));
  // Taken after the clock has moved past the stamps of the stored catalogue, so only the feeds
  // below can match. They run at exactly this time, so the query has to include its starting
  // moment.
  const Time at = clock.now();
  // A failed query gives the list "failed", which cannot be mistaken for an empty answer.
  auto changed = [&] { return PriceChangedSince(*db, at).value_or(std::vector<std::string>{"failed"}); };
  apply(feed_of("partial", {item("A", "100"), with(item("B", "100"), [](Item& i) { i.Name = "Новое имя"; }),
                            item("N", "50")}));
  // A changed name and a newly created article do not count as price changes; in the next list a
  // new price and a new promotional price do.
  EXPECT_THAT(changed(), ElementsAre());
  apply(feed_of("partial", {item("A", "120"), with(item("B", "100"), [](Item& i) { i.PromoPrice = "80"; })}));
  EXPECT_THAT(changed(), ElementsAre("A", "B"));
  const std::string stamps = text("SELECT group_concat(price_changed_at) FROM products");
  const std::string before = version();
  clock.advance(std::chrono::minutes(5));
  apply(feed_of("partial", {item("A", "120"), with(item("B", "100"), [](Item& i) { i.PromoPrice = "80"; })}));
  EXPECT_EQ(text("SELECT group_concat(price_changed_at) FROM products"), stamps);
  EXPECT_EQ(version(), before);
}

// Lanes tell a changed catalogue by its version: every applied write moves
// it, even within the same second; nothing else does.
TEST_F(ImportTest, VersionMovesWithEveryAppliedWriteOnly) {
  using std::chrono::milliseconds;
  // Starts on a whole second. Nine steps of 20 ms reach only 180 ms, so the version has to move
  // without the help of the seconds.
  clock.set(*parse_rfc3339("2026-03-01T10:20:30Z"));
  catalogue({with_id(article("A"), "p"), article("B")});
  struct Step {
    const char* name;
    std::function<void()> run;
    bool moves;
  };
  // The steps build on each other and cannot be reordered: each "again" step is unchanged only
  // because of the one before it. In the delisting step A is refused for its price and B is not
  // named, so both go and no row is written for its values.
  const std::vector<Step> steps = {
      {"update within the second", [&] { apply(feed_of("partial", {item("A", "1")})); }, true},
      // An unchanged list must not send every lane the whole catalogue again.
      {"the same list again", [&] { apply(feed_of("partial", {item("A", "1")})); }, false},
      {"a barcode only",
       [&] { apply(feed_of("partial", {with(item("A", "1"), [](Item& i) { i.Barcodes = {"4006381333931"}; })})); },
       true},
      {"the same codes again",
       [&] { apply(feed_of("partial", {with(item("A", "1"), [](Item& i) { i.Barcodes = {"4006381333931"}; })})); },
       false},
      {"preview", [&] { ASSERT_TRUE(Preview(*db, feed_of("partial", {item("A", "2"), item("N")}))); }, false},
      {"refused", [&] { ASSERT_FALSE(Apply(*db, feed_of("full", {item("X")}))); }, false},
      {"every row rejected", [&] { apply(feed_of("partial", {item("A", "")})); }, false},
      {"delisting only",
       [&] {
         Feed f = feed_of("full", {item("A", "")});
         f.ConfirmTruncation = true;
         EXPECT_EQ(apply(f).Delisted, 2);
       },
       true},
      {"rename",
       [&] { apply(feed_of("partial", {with(item("A2", "3"), [](Item& i) { i.PosID = "p"; })})); }, true},
  };
  std::string before = version();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(milliseconds(20));
    s.run();
    const std::string after = version();
    if (s.moves) EXPECT_NE(after, before);
    else EXPECT_EQ(after, before);
    // Each step is compared with the one just before it, so a version that moved wrongly is
    // reported once, at the step that caused it.
    before = after;
  }
}

// Only rows that differ are written: the others keep their stamps, so the
// lanes' catalogue stays as it is; the upload is still in the history.
TEST_F(ImportTest, WritesOnlyTheRowsThatChange) {
  clock.set(*parse_rfc3339("2026-03-01T10:00:00Z"));
  listed(5, 5);
  auto stamps = [&] { return text("SELECT group_concat(sku || '@' || updated_at) FROM products ORDER BY sku"); };
  std::vector<Item> rows;
  // The id must equal the stored "id-L000" form; otherwise every row would differ from its article
  // and be written.
  for (int i = 0; i < 5; ++i) rows.push_back(with(item(fmt::format("L{:03}", i)), [&](Item& it) { it.PosID = "id-" + it.SKU; }));
  const std::string before = stamps(), version_before = version();
  const auto history = imports();

  clock.advance(std::chrono::minutes(1));
  feed::Result same = apply(feed_of("full", rows));
  // Updated counts the rows matched to an article, not the rows written: five here, though no
  // stamp moves.
  EXPECT_EQ(same.Updated, 5);
  EXPECT_EQ(stamps(), before);
  EXPECT_EQ(version(), version_before);
  EXPECT_EQ(imports(), history + 1);

  clock.advance(std::chrono::minutes(1));
  rows[2].Price = "120";
  apply(feed_of("full", rows));
  EXPECT_EQ(text("SELECT group_concat(sku) FROM products WHERE updated_at = ?", {stamp(clock.now())}), "L002");
  EXPECT_NE(version(), version_before);

  // A row seen twice in one list: the later one holds, even when it is the
  // stored value again.
  Item changed_first = rows[3];
  changed_first.Price = "555";
  // The second row equals what is stored in the table. Comparing it with the stored article alone
  // would skip it and leave 555 in place; it has to be compared with what the first row made of
  // the article.
  apply(feed_of("partial", {changed_first, rows[3]}));
  EXPECT_EQ(product("L003")->Price, "100");

  // A rename that changes nothing else still moves the version.
  clock.advance(std::chrono::minutes(1));
  const std::string before_rename = version();
  Item renamed = rows[4];
  renamed.SKU = "L004-NEW";
  feed::Result r = apply(feed_of("partial", {renamed}));
  // The full name is needed because the local row called renamed hides the helper function.
  EXPECT_THAT(::rilo::store::renamed(r), ::testing::ElementsAre("L004->L004-NEW"));
  EXPECT_NE(version(), before_rename);
}

TEST_F(ImportTest, NewArticlesFollowTheExistingOnesInFeedOrder) {
  catalogue({article("M"), article("A")});
  // Leaves a gap after A at position 1. New articles must continue from the highest position in
  // use, giving 41 and 42, and not from the number of articles, which would put Z in front of M.
  ASSERT_TRUE(db->exec("UPDATE products SET position = 40 WHERE sku='M'"));
  apply(feed_of("partial", {item("Z"), item("A"), item("B")}));
  EXPECT_EQ(text("SELECT group_concat(sku || ':' || position) FROM (SELECT * FROM products ORDER BY position)"),
            "A:1,M:40,Z:41,B:42");
}

}  // namespace
}  // namespace rilo::store
