/*
 * Checks the product catalogue from the building of its data to the answers a lane gets, and the
 * JSON forms of its types. Tests that need a catalogue make articles with product(), change a few
 * fields and build through Catalog::FromRows; the name and JSON tests work on the plain structs.
 * Lookups and Picking each build one catalogue in SetUp and keep it in an optional, which their
 * tests then query. Most other tests walk a table of cases and print the case's name or input when
 * one fails. Error texts are compared in full, so rewording a message in the catalogue, or in the
 * barcode and money code it quotes, means changing the tables here too.
 */
#include "core/products/products.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>

namespace rilo::products {
namespace {

using money::Amount;
using money::Qty;

// The bits combine by OR: an article in both "alcohol-strong" (1) and "energy" (8) is expected to
// carry 9. An id absent from this map, such as "vodka", makes the build fail.
const CategoryBits kCategories = {{"alcohol-strong", policy::kAlcoholStrong},
                                  {"tobacco", policy::kTobacco},
                                  {"energy", policy::Restriction(8)}};

// Uses the same bits as kCategories, so that an article's restrictions meet their rule. The ages
// differ on purpose: 21 for strong alcohol shows that the category's own age wins over the general
// 18, and 0 for energy drinks gives a category that is restricted without an age.
policy::RuleSet rules() {
  policy::RuleSet r;
  r.Version = "t";
  r.MinAge = 18;
  r.Categories = {{"alcohol-strong", policy::kAlcoholStrong, {}, 21},
                  {"tobacco", policy::kTobacco, {}, 18},
                  {"energy", policy::Restriction(8), {}, 0}};
  return r;
}

// Gives the least an article needs to pass the build: SKU, a name, price, VAT and unit. The name
// is stored under "ru" only, so asking for another language exercises the fallback.
Product product(std::string sku, std::string name, std::string price,
                std::vector<std::string> barcodes = {}) {
  Product p;
  p.SKU = std::move(sku);
  p.Names = {{"ru", std::move(name)}};
  p.Price = std::move(price);
  p.VAT = "16";
  p.Unit = "piece";
  p.Barcodes = std::move(barcodes);
  return p;
}

// The hour is in UTC, not in the shop's zone, so a late hour here can already be the next day in
// Almaty.
Time at(int y, unsigned m, unsigned d, int hour = 12) {
  return Time(date::sys_days(date::year(y) / m / d)) + std::chrono::hours(hour);
}

// Each case spoils one rule in an otherwise valid pair of articles and expects the first message
// the build reports. For the bad barcode, the first twelve digits of 4006381333932 weighted 1, 3,
// 1, 3... sum to 89, so the check digit must be 1, not 2. The leading-zero case clashes because
// both spellings normalise to the same 14 digits. The duplicate with a stray PromoTo pins the
// order: an article's own promotion is read before its SKU is compared with earlier ones.
TEST(Products, BuildRefusals) {
  // Milk holds a barcode, an item code and a PLU so that a case can give bread the same one and
  // provoke a clash.
  auto base = [] {
    auto milk = product("milk", "Молоко", "450", {"4006381333931"});
    milk.ItemCode = "00042";
    milk.PLU = "12";
    return std::vector<Product>{milk, product("bread", "Хлеб", "200", {"96385074"})};
  };
  struct Case {
    const char* name;
    // Edits the list in place before the build; index 0 is milk and index 1 is bread.
    std::function<void(std::vector<Product>&)> change;
    const char* want;
  } cases[] = {
      {"no sku", [](auto& ps) { ps[1].SKU = ""; }, "products: entry 1 has no sku"},
      {"duplicate sku", [](auto& ps) { ps[1].SKU = "milk"; }, R"(products: duplicate sku "milk")"},
      {"promotion read before the duplicate",
       [](auto& ps) { ps[1].SKU = "milk"; ps[1].PromoTo = "2026-01-01"; },
       "products: milk: promotion dates without a promotional price"},
      {"bad price", [](auto& ps) { ps[0].Price = "4,50"; },
       R"(products: milk: price: money: bad amount "4,50": strconv.ParseInt: parsing "4,50": invalid syntax)"},
      {"negative price", [](auto& ps) { ps[0].Price = "-1.5"; }, "products: milk: negative price -1.50"},
      {"empty vat", [](auto& ps) { ps[0].VAT = ""; },
       R"(products: milk: unknown VAT rate "" (16, 10, 5, 0, exempt))"},
      {"odd vat", [](auto& ps) { ps[0].VAT = " 12 "; },
       R"(products: milk: unknown VAT rate " 12 " (16, 10, 5, 0, exempt))"},
      {"no unit", [](auto& ps) { ps[0].Unit = ""; }, "products: milk: unit is required (piece, kg)"},
      {"unit case counts", [](auto& ps) { ps[0].Unit = "Kg"; },
       R"(products: milk: unknown unit "Kg" (piece, kg))"},
      {"no names", [](auto& ps) { ps[0].Names.clear(); }, "products: milk: has no names"},
      {"unknown category", [](auto& ps) { ps[0].Categories = {"tobacco", "vodka"}; },
       R"(products: milk: unknown category "vodka" — add it to config.json or fix the spelling)"},
      {"unknown marking", [](auto& ps) { ps[0].Marking = "cigars"; },
       R"(products: milk: unknown marking "cigars" (none, tobacco, beer, motor-oil, textile))"},
      {"negative maxQty", [](auto& ps) { ps[0].MaxQty = -1; }, "products: milk: negative maxQty"},
      {"huge maxQty", [](auto& ps) { ps[0].MaxQty = std::int64_t(1) << 62; },
       "products: milk: maxQty 4611686018427387904 is too large"},
      {"negative weight", [](auto& ps) { ps[0].MaxWeight = -1; },
       "products: milk: negative weight bound"},
      {"weights crossed", [](auto& ps) { ps[0].MinWeight = 200; ps[0].MaxWeight = 100; },
       "products: milk: minWeight 200 is above maxWeight 100"},
      {"bad barcode", [](auto& ps) { ps[0].Barcodes.push_back("4006381333932"); },
       R"(products: milk: barcode "4006381333932": catalog: barcode "4006381333932" has check digit 2, want 1)"},
      {"barcode differing only by leading zeros", [](auto& ps) { ps[1].Barcodes = {"04006381333931"}; },
       R"(products: barcode "04006381333931" belongs to both "milk" and "bread")"},
      {"item code taken", [](auto& ps) { ps[1].ItemCode = "00042"; },
       R"(products: scale item code "00042" belongs to both "milk" and "bread")"},
      {"PLU taken", [](auto& ps) { ps[1].PLU = "12"; },
       R"(products: PLU "12" belongs to both "milk" and "bread")"},
      {"disabled article is still checked", [](auto& ps) { ps[1].Disabled = true; ps[1].Unit = "pcs"; },
       R"(products: bread: unknown unit "pcs" (piece, kg))"},
      {"promo bad price", [](auto& ps) { ps[0].PromoPrice = "x"; },
       R"(products: milk: promoPrice: money: bad amount "x": strconv.ParseInt: parsing "x": invalid syntax)"},
      {"promo negative", [](auto& ps) { ps[0].PromoPrice = "-3"; },
       "products: milk: negative promotional price"},
      {"promo from", [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoFrom = "2026-8-12"; },
       R"(products: milk: promoFrom must be a date like 2026-08-12: parsing time "2026-8-12" as "2006-01-02": cannot parse "8-12" as "01")"},
      {"promo from with time", [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoFrom = "2026-08-12T00:00"; },
       R"(products: milk: promoFrom must be a date like 2026-08-12: parsing time "2026-08-12T00:00": extra text: "T00:00")"},
      {"promo from month", [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoFrom = "2026-13-01"; },
       R"(products: milk: promoFrom must be a date like 2026-08-12: parsing time "2026-13-01": month out of range)"},
      {"promo to", [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoTo = "2026-02-30"; },
       R"(products: milk: promoTo must be a date like 2026-08-18: parsing time "2026-02-30": day out of range)"},
      {"promo to text", [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoTo = "12.08.2026"; },
       R"(products: milk: promoTo must be a date like 2026-08-18: parsing time "12.08.2026" as "2006-01-02": cannot parse "12.08.2026" as "2006")"},
      {"promo reversed",
       [](auto& ps) { ps[0].PromoPrice = "3"; ps[0].PromoFrom = "2026-08-18"; ps[0].PromoTo = "2026-08-12"; },
       "products: milk: the promotion ends (2026-08-12) before it starts (2026-08-18)"},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, so that one case's damage never reaches the next.
    auto products = base();
    c.change(products);
    auto cat = Catalog::FromRows(products, {}, kCategories);
    // Must be an ASSERT: error() may only be read when the build has failed.
    ASSERT_FALSE(cat) << c.name;
    EXPECT_EQ(cat.error().message, c.want) << c.name;
  }
  // The unchanged list builds, which proves that each refusal above comes from its change alone.
  EXPECT_TRUE(Catalog::FromRows(base(), {}, kCategories));
}

// The value kind is accepted in any case and with blanks around it, as " Weight-Grams " shows.
// Order matters between templates: X stands for any digit, so "2X..." placed before "22..." would
// take every code meant for the second, and the build refuses that; the reverse order passes.
// Positions in messages count from 0, which puts the C of "22IIIIIVVVVCV" at 11.
TEST(Products, EmbeddedBarcodes) {
  struct Case {
    std::vector<EmbeddedBarcode> embedded;
    const char* want;  // empty when accepted
  } cases[] = {
      {{{"weight", "22IIIIIVVVVVC", " Weight-Grams "}, {"price", "2XIIIIIVVVVVC", "price-tiyn"}}, ""},
      {{{"w", "22IIIIIVVVVVC", "kilos"}},
       R"(products: embedded barcode "w": unknown value kind "kilos" (weight-grams, price-tenge, price-tiyn))"},
      {{{"any", "2XIIIIIVVVVVC", "price-tenge"}, {"w", "22IIIIIVVVVVC", "weight-grams"}},
       R"(catalog: template "any" shadows "w"; order the more specific prefix first)"},
      {{{"w", "22IIIIIVVVVCV", "weight-grams"}},
       R"(catalog: template "w" has 'C' at position 11, must be last)"},
  };
  for (const auto& c : cases) {
    auto cat = Catalog::FromRows({}, c.embedded, kCategories);
    if (!*c.want) {
      ASSERT_TRUE(cat) << cat.error().message;
      const auto& t = cat->EmbeddedTemplates();
      // Stops here on a wrong count, since the lines below index both templates.
      ASSERT_EQ(t.size(), 2u);
      EXPECT_EQ(t[0].Value, catalog::ValueKind::WeightGrams);
      EXPECT_EQ(t[1].Name, "price");
      EXPECT_EQ(t[1].Value, catalog::ValueKind::PriceTiyn);
    } else {
      ASSERT_FALSE(cat);
      EXPECT_EQ(cat.error().message, c.want);
    }
  }
}

// Holds two sellable articles and two that are not, with the unsellable ones reusing the barcodes,
// PLU and item code of the others. A build that indexed them would either report a clash or answer
// with the wrong article.
class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the barcodes matters: a lookup by SKU or PLU reports the first one as the
    // item's GTIN.
    auto vodka = product("vodka", "Водка", "4990.50", {"4006381333931", "5901234123457"});
    vodka.NTIN = "0200001";
    // VAT and marking are read without regard to case, and VAT also without its outer blanks,
    // unlike the unit, where "Kg" is refused.
    vodka.VAT = " EXEMPT ";
    vodka.Categories = {"alcohol-strong", "energy"};
    vodka.Marking = "Beer";
    vodka.MaxQty = 2;
    vodka.PLU = "77";
    auto apples = product("apples", "Яблоки", "899", {});
    apples.Unit = "kg";
    apples.ItemCode = "00042";
    // Switched off and under review: never found, so their codes may clash.
    auto old = product("old-vodka", "Водка старая", "10", {"4006381333931"});
    old.Disabled = true;
    old.PLU = "77";
    // Barcodes of a disabled article are not even parsed, though its other fields, such as the
    // unit, are still checked.
    old.Barcodes.push_back("not a barcode");
    auto held = product("held", "Новинка", "10", {"5901234123457"});
    held.NeedsReview = true;
    held.ItemCode = "00042";
    // The disabled article comes first, so its barcode and PLU are met before the vodka's and
    // would win if they were indexed.
    auto cat = Catalog::FromRows({old, vodka, apples, held}, {}, kCategories);
    ASSERT_TRUE(cat) << cat.error().message;
    // Catalog has no public default constructor, so the fixture keeps an empty optional and moves
    // the built catalogue into it. If the ASSERT above fails, GoogleTest skips the test body and
    // the empty optional is never read.
    cat_.emplace(std::move(*cat));
  }
  std::optional<Catalog> cat_;
};

TEST_F(Lookups, FindsSellableArticlesOnly) {
  // Lookups take the 14-digit form: the document's 4006381333931 is found as 04006381333931.
  auto item = cat_->ByGTIN("04006381333931");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->SKU, "vodka");
  EXPECT_EQ(item->NTIN, "0200001");
  EXPECT_EQ(item->GTIN, "04006381333931");
  EXPECT_EQ(item->Name, "Водка");
  EXPECT_EQ(item->Unit, "796");
  // Quantities count thousandths, so one piece is 1000 and the MaxQty of 2 below becomes 2000.
  // Money counts tiyn: "4990.50" becomes 499050.
  EXPECT_EQ(item->Qty, Qty(1000));
  EXPECT_EQ(item->UnitPrice, Amount(499050));
  EXPECT_EQ(item->ListPrice, Amount(0));
  EXPECT_EQ(item->VATRate, money::kExempt);
  EXPECT_EQ(item->Restrictions, policy::Restriction(1 | 8));
  EXPECT_EQ(item->Marking, policy::MarkingType::Beer);
  EXPECT_EQ(item->MaxQty, Qty(2000));
  EXPECT_FALSE(item->Weighed);

  // The second barcode finds the vodka as well, although the article under review lists the same
  // code.
  EXPECT_EQ(cat_->ByGTIN("05901234123457")->SKU, "vodka");
  EXPECT_FALSE(cat_->ByGTIN("4006381333931"));  // callers normalise first

  auto apples = cat_->ByItemCode("00042");
  ASSERT_TRUE(apples);
  EXPECT_EQ(apples->SKU, "apples");
  EXPECT_EQ(apples->GTIN, "");
  EXPECT_EQ(apples->Unit, "166");
  // Set by the catalogue itself for goods sold by the kilogram; the piece article above leaves it
  // false.
  EXPECT_TRUE(apples->Weighed);
  EXPECT_FALSE(cat_->ByItemCode("42"));  // exact text only

  auto by_sku = cat_->BySKU("vodka");
  ASSERT_TRUE(by_sku);
  EXPECT_EQ(by_sku->GTIN, "04006381333931");
  EXPECT_EQ(cat_->BySKU("apples")->GTIN, "");

  auto by_plu = cat_->ByPLU(" 77\t");
  ASSERT_TRUE(by_plu);
  EXPECT_EQ(by_plu->SKU, "vodka");
  EXPECT_EQ(by_plu->GTIN, "04006381333931");

  for (const char* sku : {"old-vodka", "held", "missing"}) EXPECT_FALSE(cat_->BySKU(sku)) << sku;

  // They still exist as articles of the document.
  ASSERT_NE(cat_->Find("held"), nullptr);
  EXPECT_EQ(cat_->Document().Products.size(), 4u);
  EXPECT_EQ(cat_->Document().Version, 1);
  // Names are answered even for a disabled article, and "kk" falls back to the Russian name
  // because no Kazakh one is given.
  EXPECT_EQ(cat_->NameIn("old-vodka", "kk"), "Водка старая");
  EXPECT_FALSE(cat_->NameIn("missing", "ru"));
}

// An empty name counts as missing at every step: with "kk" absent and "ru" empty the English name
// is taken, and when no name has text the SKU stands in.
TEST(Products, NameFallbacks) {
  Product p;
  p.SKU = "sku-1";
  struct Case {
    std::map<std::string, std::string> names;
    const char* lang;
    const char* want;
  } cases[] = {
      {{{"ru", "Сүт ru"}, {"kk", "Сүт"}}, "kk", "Сүт"},
      {{{"ru", "Молоко"}, {"kk", ""}}, "kk", "Молоко"},
      {{{"en", "Milk"}, {"ru", ""}}, "kk", "Milk"},
      {{{"en", ""}}, "en", "sku-1"},
      {{}, "ru", "sku-1"},
  };
  for (const auto& c : cases) {
    p.Names = c.names;
    EXPECT_EQ(p.Name(c.lang), c.want) << c.lang;
  }
}

// A promotion counts only while today lies within its days, both ends included, and only if it is
// below the regular price: 399 against 450 sells at 39900 tiyn with 45000 as the list price, while
// 450 or 500 leaves 45000 and a list price of 0.
TEST(Products, Promotions) {
  // The rows rely on Almaty being at UTC+5 in August 2026. 18:00 UTC on the 18th is then 23:00,
  // still the last day, and 20:00 UTC is 01:00 on the 19th, when the promotion is over. A zone
  // database that still has UTC+6 would fail the "last day" row.
  const auto* almaty = date::locate_zone("Asia/Almaty");
  struct Case {
    const char* name;
    const char* promo;
    const char* from;
    const char* to;
    Time now;
    std::int64_t unit, list;  // tiyn
  } cases[] = {
      {"inside", "399", "2026-08-12", "2026-08-18", at(2026, 8, 15), 39900, 45000},
      {"first day", "399", "2026-08-12", "2026-08-18", at(2026, 8, 12, 0), 39900, 45000},
      {"last day", "399", "2026-08-12", "2026-08-18", at(2026, 8, 18, 18), 39900, 45000},
      // 19:30 UTC on the 11th is already the 12th in the shop's zone.
      {"by the zone's calendar", "399", "2026-08-12", "", at(2026, 8, 11, 19), 39900, 45000},
      {"after the last day", "399", "", "2026-08-18", at(2026, 8, 18, 20), 45000, 0},
      {"before the first day", "399", "2026-08-12", "", at(2026, 8, 11, 6), 45000, 0},
      {"open ended", "399", "", "", at(2030, 1, 1), 39900, 45000},
      {"not below the price", "450", "", "", at(2026, 8, 15), 45000, 0},
      {"above the price", "500", "2026-08-12", "2026-08-18", at(2026, 8, 15), 45000, 0},
  };
  for (const auto& c : cases) {
    auto p = product("milk", "Молоко", "450", {"4006381333931"});
    p.InPicker = true;
    p.PromoPrice = c.promo;
    p.PromoFrom = c.from;
    p.PromoTo = c.to;
    auto cat = Catalog::FromRows({p}, {}, kCategories);
    ASSERT_TRUE(cat) << c.name << ": " << cat.error().message;
    // The catalogue refers to this clock rather than owning it, so the clock must stay in scope
    // until the last query below.
    TestClock clock(c.now);
    cat->UseClock(clock, almaty);
    auto item = cat->BySKU("milk");
    EXPECT_EQ(item->UnitPrice, Amount(c.unit)) << c.name;
    EXPECT_EQ(item->ListPrice, Amount(c.list)) << c.name;
    // The picker must show the same price as the lookup, only as text, and leave WasPrice empty
    // when no promotion is in force.
    auto picker = cat->Picker("ru", rules());
    ASSERT_EQ(picker.size(), 1u);
    const Entry& e = picker[0].Entries.at(0);
    EXPECT_EQ(e.Price, Amount(c.unit).String()) << c.name;
    EXPECT_EQ(e.WasPrice, c.list ? Amount(c.list).String() : "") << c.name;
  }
}

// Holds picker goods chosen so that groups, ranks and exclusions can be told apart: five can be
// shown or searched, and three, all with names beginning "Батон", must stay hidden.
class Picking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto add = [&](std::string sku, std::map<std::string, std::string> names, std::string group,
                   std::function<void(Product&)> more = {}) {
      auto p = product(std::move(sku), "", "100");
      p.Names = std::move(names);
      p.Group = std::move(group);
      p.InPicker = true;
      // Runs last so that it can override what was set above, as "shelf" does when it takes itself
      // out of the picker.
      if (more) more(p);
      products_.push_back(std::move(p));
    };
    // This PLU equals the SKU of a later article, which lets a search for "101" hit two goods
    // exactly.
    add("b1", {{"ru", "Батон нарезной"}, {"kk", "Ақ нан"}}, "Хлеб", [](Product& p) { p.PLU = "101"; });
    add("tomato", {{"ru", "Помидоры"}}, "Овощи", [](Product& p) {
      p.Unit = "kg";
      p.Barcodes = {"2200001000001"};
    });
    add("101", {{"ru", "Багет"}}, "Хлеб", [](Product& p) { p.Categories = {"energy"}; });
    // Upper-case Kazakh letters test case mapping beyond the Russian alphabet. The promotion has
    // no dates, so it runs although the fixture never sets a clock.
    add("flour", {{"ru", "Мука"}, {"kk", "ҰН БИДАЙ"}}, "", [](Product& p) {
      p.Categories = {"alcohol-strong"};
      p.PromoPrice = "50";
    });
    // This article and the next two each fail one condition for the picker: not disabled, not
    // under review, and marked InPicker.
    add("off", {{"ru", "Батон старый"}}, "Хлеб", [](Product& p) { p.Disabled = true; });
    add("new", {{"ru", "Батон новый"}}, "Хлеб", [](Product& p) { p.NeedsReview = true; });
    add("shelf", {{"ru", "Батон в шкафу"}}, "Хлеб", [](Product& p) { p.InPicker = false; });
    add("roll", {{"ru", "Булка с батоном"}}, "", [](Product& p) { p.Group = ""; });
    auto cat = Catalog::FromRows(products_, {}, kCategories);
    ASSERT_TRUE(cat) << cat.error().message;
    cat_.emplace(std::move(*cat));
    cat_->UsePhotos([](std::string_view sku) { return sku == "b1" ? "/photos/b1.jpg" : ""; });
  }
  // Reduces entries to their SKUs, so that one comparison covers both which goods came back and
  // their order.
  std::vector<std::string> skus(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.SKU);
    return out;
  }
  std::vector<Product> products_;
  std::optional<Catalog> cat_;
};

// The bread group leads because "b1" is the first article, and "101" joins it although a tomato
// stands between them in the document. "flour" and "roll" have no group and share the "—" shelf.
TEST_F(Picking, GroupsInOrderOfFirstArticle) {
  auto groups = cat_->Picker("kk", rules());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "Хлеб");
  EXPECT_EQ(skus(groups[0].Entries), (std::vector<std::string>{"b1", "101"}));
  EXPECT_EQ(groups[1].Name, "Овощи");
  EXPECT_EQ(groups[2].Name, "—");
  EXPECT_EQ(skus(groups[2].Entries), (std::vector<std::string>{"flour", "roll"}));

  const Entry& b1 = groups[0].Entries[0];
  EXPECT_EQ(json::write(json::to_value(b1)),
            R"({"sku":"b1","name":"Ақ нан","price":"100.00","unit":"piece","byWeight":false,)"
            R"("group":"Хлеб","plu":"101","photo":"/photos/b1.jpg"})");
  // The dash is only the shelf's heading: the entry's own group stays empty, so the "group" key is
  // left out. The age of 21 comes from the strong alcohol rule.
  const Entry& flour = groups[2].Entries[0];
  EXPECT_EQ(json::write(json::to_value(flour)),
            R"({"sku":"flour","name":"ҰН БИДАЙ","price":"50.00","wasPrice":"100.00","unit":"piece",)"
            R"("byWeight":false,"restricted":true,"minAge":21})");
  // A category without an age of its own is still restricted.
  EXPECT_TRUE(groups[0].Entries[1].Restricted);
  // The rule set's general age of 18 is not filled in when the category's own age is 0.
  EXPECT_EQ(groups[0].Entries[1].MinAge, 0);
  EXPECT_TRUE(groups[1].Entries[0].ByWeight);

  EXPECT_TRUE(cat_->InPicker("b1"));
  // "off" is marked for the picker but disabled, so the answer depends on more than the article's
  // flag.
  EXPECT_FALSE(cat_->InPicker("off"));
  EXPECT_FALSE(cat_->InPicker("shelf"));
  EXPECT_FALSE(cat_->InPicker("missing"));
}

// Names in every language are searched whatever language is asked for: "нан" finds "b1" by its
// Kazakh name under "ru". For "батон", "b1" begins with the word and ranks above "roll", which
// only contains it, and a limit of 1 keeps the better match. A query of blanks finds nothing
// rather than everything.
TEST_F(Picking, SearchRanks) {
  struct Case {
    const char* query;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      // A PLU equal to another article's SKU: both at rank 0, document order.
      {"101", 0, {"b1", "101"}},
      {"2200001000001", 0, {"tomato"}},
      // Starts-with ranks above contains; disabled, held and shelf goods never show.
      {"  БАТОН ", 0, {"b1", "roll"}},
      {"батон", 1, {"b1"}},
      {"нан", 0, {"b1"}},
      {"ұн", 0, {"flour"}},
      {"Ұн бидай", 0, {"flour"}},
      {"FLOUR", 0, {"flour"}},
      {"помидоры", 0, {"tomato"}},
      {"  ", 0, {}},
      {"молоко", 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skus(cat_->SearchPicker(c.query, "ru", c.limit, rules())), c.want) << c.query;
}

// All forty names begin with the query, so they share one rank and must keep document order.
// Sorting by SKU text would put "s10" right after "s1" and end the first thirty at "s35" instead
// of "s29".
TEST_F(Picking, SearchLimitDefaultsToThirty) {
  std::vector<Product> many;
  for (int i = 0; i < 40; ++i) {
    auto p = product("s" + std::to_string(i), "Сок " + std::to_string(i), "1");
    p.InPicker = true;
    many.push_back(p);
  }
  auto cat = Catalog::FromRows(many, {}, kCategories);
  ASSERT_TRUE(cat);
  auto all = cat->SearchPicker("сок", "ru", 0, rules());
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().SKU, "s0");
  EXPECT_EQ(all.back().SKU, "s29");
  EXPECT_EQ(cat->SearchPicker("сок", "ru", -5, rules()).size(), 30u);
  EXPECT_EQ(cat->SearchPicker("сок", "ru", 35, rules()).size(), 35u);
}

// Decoding and encoding again gives the keys in their order, with the
// empty optional ones left out.
TEST(Products, JsonGoldens) {
  struct Case {
    const char* name;
    std::string text;
    // Reads the value into its own type and writes it back, which lets one table serve types that
    // share no base.
    std::function<Result<std::string>(const json::value&)> round_trip;
  } cases[] = {
      {"file",
       R"({"version":3,"embeddedBarcodes":[{"name":"w","pattern":"22IIIIIVVVVVC","value":"weight-grams"}],)"
       R"("products":[{"sku":"vodka","ntin":"0200001","posId":"1c-17","names":{"en":"Vodka","ru":"Водка \u003c0.5\u003e"},)"
       R"("barcodes":["4006381333931"],"itemCode":"00042","plu":"77","price":"4990.50","promoPrice":"3999",)"
       R"("promoFrom":"2026-08-12","promoTo":"2026-08-18","vat":"16","unit":"piece",)"
       R"("categories":["alcohol-strong"],"marking":"beer","maxQty":2,"minWeight":100,"maxWeight":900,)"
       R"("group":"Напитки","inPicker":true,"disabled":true,"sourceGroup":"Алкоголь","needsReview":true,)"
       R"("reviewReason":"new"},)"
       R"({"sku":"bare","names":{},"price":"","vat":"","unit":""}]})",
       [](const json::value& v) -> Result<std::string> {
         File f;
         // Reading checks only the shape of the JSON: the "bare" article passes with an empty
         // price and unit, which only building a Catalog would refuse.
         if (auto r = json::read(v, f); !r) return std::unexpected(r.error());
         return json::write(json::to_value(f));
       }},
      {"item",
       R"({"SKU":"vodka","NTIN":"0200001","GTIN":"04006381333931","Name":"Водка","Unit":"796",)"
       R"("Qty":1500,"UnitPrice":399900,"ListPrice":499050,"Discount":-100,"VATRate":-1,)"
       R"("Restrictions":9,"Marking":2,"MaxQty":2000,"MinWeight":0,"MaxWeight":0,"Packaging":false,)"
       R"("Weighed":true,"EmbeddedTemplate":"w","ScannedCode":"2200042001509","WeightSource":"scale"})",
       [](const json::value& v) -> Result<std::string> {
         ItemToAdd item;
         if (auto r = json::read(v, item); !r) return std::unexpected(r.error());
         return json::write(json::to_value(item));
       }},
  };
  for (const auto& c : cases) {
    auto v = json::parse_first(c.text);
    ASSERT_TRUE(v) << c.name;
    auto out = c.round_trip(*v);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    // Compares text, not values, so key order, the omission of unset keys and the escaping of <
    // and > are all part of the check.
    EXPECT_EQ(*out, c.text) << c.name;
  }

  File f;
  // A null list is accepted as an empty one, and a missing version reads as 1.
  ASSERT_TRUE(json::read(*json::parse_first(R"({"products":null})"), f));
  EXPECT_EQ(f.Version, 1);
  ItemToAdd item;
  // Restrictions are a set of bits and refuse a negative number. Money in an item must be an
  // integer, so the decimal text that documents use for prices is refused below.
  EXPECT_FALSE(json::read(*json::parse_first(R"({"Restrictions":-1})"), item));
  EXPECT_FALSE(json::read(*json::parse_first(R"({"UnitPrice":"1.00"})"), item));
}

}  // namespace
}  // namespace rilo::products
