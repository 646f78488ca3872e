/*
 * Checks how deciding a group changes the stored articles, and how mappings, waiting groups and
 * imports are read back. Most tests load a catalogue of held articles, call SetMapping, then
 * compare the article rows, the waiting list or the map with exact values. Time comes from the
 * fixture's clock, which the tests move themselves, so stamps can be compared to the fraction of a
 * second. Rows that SetMapping wouldn't write, such as unreadable lists, are inserted with plain
 * SQL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/mappings.h"
#include "core/store/products.h"

namespace rilo::store {
namespace {

using ::testing::ElementsAre;
using products::Product;

// The text is spelled out here instead of using feed::kNoPriceReason, so a change to the stored
// wording fails a test.
constexpr std::string_view kPriceReason =
    "цена не указана — товар не продаётся, пока менеджер её не поставит";

// Builds an article as it stands before its group is decided: held, with a reason naming the group
// and with no categories. An article with an empty group isn't held. The sku doubles as the
// Russian name.
Product in_group(std::string sku, std::string group, std::string price = "100") {
  Product p;
  p.SKU = sku;
  p.Names = {{"ru", sku}};
  p.Price = price;
  p.VAT = "16";
  p.Unit = "piece";
  p.SourceGroup = group;
  if (!group.empty()) {
    p.NeedsReview = true;
    p.ReviewReason = "группа «" + group + "» не сопоставлена ни с одной категорией";
  }
  return p;
}

class MappingTest : public testutil::DBTest {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it.
  void catalogue(std::vector<Product> ps) {
    auto r = ReplaceAll(*db, std::move(ps), std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Joins three columns so that one comparison covers them: "0||[]" means not held, no reason and
  // no categories.
  std::string review_of(std::string_view sku) {
    return text("SELECT needs_review || '|' || review_reason || '|' || categories FROM products WHERE sku=?",
                {sku});
  }

  // Gives each group as name and article count, such as "Пиво:1", in the order UnmappedGroups
  // returned them. A failed read is recorded as a failure and gives an empty list.
  std::vector<std::string> waiting() {
    auto r = UnmappedGroups(*db);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    for (const auto& g : r.value_or(std::vector<GroupWaiting>{}))
      out.push_back(g.SourceGroup + ":" + std::to_string(g.Articles));
    return out;
  }
};

// Of the eleven prices five are released and six stay held, but all eleven articles get the new
// categories and a new stamp. The reason about the undecided group gives way to the price reason
// or to none.
TEST_F(MappingTest, DecidingReleasesArticlesWithAPrice) {
  struct Case {
    const char* price;
    bool held;
  };
  const Case cases[] = {
      {"450", false}, {" 12.50 ", false}, {"+7", false},
      {"abc", false}, {"+-5", false},  // not a number: left to the catalogue checks
      {"", true},     {"  ", true},       {"0", true},     {"0.00", true}, {"-5", true}, {"+0", true},
  };
  std::vector<Product> ps;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    ps.push_back(in_group("P" + std::to_string(i), "Пиво", cases[i].price));
  ps.push_back(in_group("OTHER", "Сигареты"));
  catalogue(ps);

  // Moves the clock off the loading time, so an updated article shows 32.5 seconds and an
  // untouched one 30.5.
  clock.advance(std::chrono::seconds(2));
  auto n = SetMapping(*db, "Пиво", {"tobacco", "alcohol-light"}, "boss");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].price);
    std::string want = cases[i].held ? "1|" + std::string(kPriceReason) : "0|";
    // The categories were passed as tobacco, alcohol-light; the stored list is sorted.
    EXPECT_EQ(review_of("P" + std::to_string(i)), want + R"(|["alcohol-light","tobacco"])");
    EXPECT_EQ(text("SELECT updated_at FROM products WHERE sku=?", {"P" + std::to_string(i)}),
              "2026-03-01T10:20:32.5Z");
  }
  // Another group's article is untouched.
  EXPECT_EQ(review_of("OTHER"), "1|группа «Сигареты» не сопоставлена ни с одной категорией|[]");
  EXPECT_EQ(text("SELECT updated_at FROM products WHERE sku='OTHER'"), "2026-03-01T10:20:30.5Z");
}

TEST_F(MappingTest, TheSameDecisionAgainWritesNoArticle) {
  catalogue({in_group("A", "Пиво"), in_group("B", "Пиво")});
  ASSERT_TRUE(SetMapping(*db, "Пиво", {"alcohol-light"}, "boss"));
  // The version is taken after the first decision, because that one does change the articles.
  auto version = CatalogVersion(*db);
  ASSERT_TRUE(version);
  // Without this step an article written again would get the stamp it already had, and the write
  // could go unnoticed.
  clock.advance(std::chrono::seconds(5));
  auto n = SetMapping(*db, "Пиво", {"alcohol-light"}, "boss");
  ASSERT_TRUE(n) << n.error().message;
  // Both articles are counted as not held, although this call changed neither.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(CatalogVersion(*db).value_or(""), *version);
  // Another decision does write.
  ASSERT_TRUE(SetMapping(*db, "Пиво", {}, "boss"));
  EXPECT_EQ(review_of("A"), "0||[]");
  EXPECT_NE(CatalogVersion(*db).value_or(""), *version);
}

TEST_F(MappingTest, EmptyListIsADecision) {
  // D carries no group, so it must not appear among the waiting ones.
  catalogue({in_group("A", "Хлеб"), in_group("B", "Хлеб"), in_group("C", "Пиво"), in_group("D", "")});
  EXPECT_THAT(waiting(), ElementsAre("Хлеб:2", "Пиво:1"));

  auto n = SetMapping(*db, "Хлеб", {}, "boss");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(review_of("A"), "0||[]");
  // The group has left the list although its decision has no categories: the map row alone settles
  // it.
  EXPECT_THAT(waiting(), ElementsAre("Пиво:1"));
  auto maps = Mappings(*db);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ(json::write(json::to_value((*maps)[0])),
            R"({"sourceGroup":"Хлеб","categories":[],"decidedBy":"boss","decidedAt":"2026-03-01T10:20:30.5Z"})");
}

// The groups a and b tie with one article each and are loaded in the order b, a, so the expected
// a, b can come only from sorting by name.
TEST_F(MappingTest, WaitingGroupsByCountThenName) {
  catalogue({in_group("1", "b"), in_group("2", "a"), in_group("3", "c"), in_group("4", "c"),
             in_group("5", "")});
  EXPECT_THAT(waiting(), ElementsAre("c:2", "a:1", "b:1"));
}

TEST_F(MappingTest, GroupIsTrimmedAndDecisionReplaced) {
  catalogue({in_group("A", "Пиво")});
  ASSERT_TRUE(SetMapping(*db, "  Пиво\t", {"b", "a"}, "first"));
  clock.advance(std::chrono::minutes(1));
  auto n = SetMapping(*db, "Пиво ", {"c"}, "second");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);

  auto maps = Mappings(*db);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ((*maps)[0].SourceGroup, "Пиво");
  EXPECT_THAT((*maps)[0].Categories, ElementsAre("c"));
  EXPECT_EQ((*maps)[0].DecidedBy, "second");
  EXPECT_EQ((*maps)[0].DecidedAt, "2026-03-01T10:21:30.5Z");
  EXPECT_EQ(review_of("A"), R"(0||["c"])");
}

// The name is checked after trimming and before the transaction starts, so nothing reaches the
// table.
TEST_F(MappingTest, BlankGroupIsRefused) {
  for (std::string_view g : {"", "   "}) {
    auto r = SetMapping(*db, g, {"a"}, "boss");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "store: a mapping needs a group name");
  }
  EXPECT_EQ(number("SELECT count(*) FROM category_map"), 0);
}

// The rows bypass SetMapping in order to hold an unsorted list and one that isn't JSON. They also
// leave out who decided and when, and the last check shows that those empty fields are omitted
// from the JSON.
TEST_F(MappingTest, StoredListsAreReadSortedOrEmpty) {
  ASSERT_TRUE(db->exec(
      "INSERT INTO category_map (source_group, categories) VALUES ('b', '[\"z\",\"a\"]'), ('a', 'oops')"));
  auto maps = Mappings(*db);
  ASSERT_TRUE(maps) << maps.error().message;
  ASSERT_EQ(maps->size(), 2u);
  EXPECT_EQ((*maps)[0].SourceGroup, "a");
  EXPECT_TRUE((*maps)[0].Categories.empty());
  EXPECT_THAT((*maps)[1].Categories, ElementsAre("a", "z"));
  EXPECT_EQ(json::write(json::to_value((*maps)[0])), R"({"sourceGroup":"a","categories":[]})");
}

TEST_F(MappingTest, ImportsNewestFirstWithinTheLimit) {
  // Row i has i items, so the count identifies the row. Only the last has a note, which lets the
  // end of the test compare JSON with and without that key.
  for (int i = 1; i <= 60; ++i)
    ASSERT_TRUE(db->exec("INSERT INTO imports (at, source, mode, items, note) VALUES (?, '1c', 'full', ?, ?)",
                         {"t" + std::to_string(i), i, i == 60 ? "2 rows rejected" : ""}));
  struct Case {
    int limit;
    std::size_t want;
  };
  for (auto c : {Case{0, 50}, Case{-1, 50}, Case{500, 50}, Case{201, 50}, Case{1, 1}, Case{3, 3}, Case{200, 60}}) {
    SCOPED_TRACE(c.limit);
    auto r = Imports(*db, c.limit);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), c.want);
    EXPECT_EQ(r->front().At, "t60");
    // The newest row has 60 items and each older one has one less: with three rows the last is 58,
    // which is 61 - 3.
    EXPECT_EQ(r->back().Items, static_cast<std::int64_t>(61 - c.want));
  }
  auto r = Imports(*db, 2);
  EXPECT_EQ(json::write(json::to_value((*r)[0])),
            R"({"at":"t60","source":"1c","mode":"full","items":60,"created":0,"updated":0,"delisted":0,"review":0,"note":"2 rows rejected"})");
  EXPECT_EQ(json::write(json::to_value((*r)[1])),
            R"({"at":"t59","source":"1c","mode":"full","items":59,"created":0,"updated":0,"delisted":0,"review":0})");
}

TEST_F(MappingTest, FailedReresolveRollsTheDecisionBack) {
  catalogue({in_group("A", "Пиво")});
  // The trigger is created after the catalogue is loaded, so only SetMapping's own updates run
  // into it.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_update BEFORE UPDATE ON products BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = SetMapping(*db, "Пиво", {"a"}, "boss");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "store: re-resolving \"Пиво\": refused");
  // The map row was written before the article update failed, so a count of zero shows that it was
  // rolled back.
  EXPECT_EQ(number("SELECT count(*) FROM category_map"), 0);
}

}  // namespace
}  // namespace rilo::store
