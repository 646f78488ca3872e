// Category mappings of back-office groups and the import history.
#include <charconv>
#include <map>
#include <set>

#include "core/feed/feed.h"
#include "core/money/money.h"
#include "core/store/internal.h"
#include "core/store/mappings.h"
#include "core/text/text.h"

namespace rilo::store {

namespace {


// Caps only the example names; describe_group still gathers categories from the articles after the
// fifth name.
constexpr int kExamples = 5;

// The categories a waiting group's articles carry and a few of their names.
Result<void> describe_group(DB& db, GroupWaiting& g) {
  // A set drops duplicates and keeps the order, so the list copied out of it is sorted as
  // GroupWaiting promises.
  std::set<std::string> categories;
  auto r = db.query("SELECT names, categories FROM products WHERE source_group=? ORDER BY position", {g.SourceGroup},
                    [&](const Row& row) {
                      std::vector<std::string> list;
                      // A list that can't be read adds nothing, and the row can still supply a
                      // name.
                      if (auto v = json::parse_first(row.text(1)); v && json::read(*v, list))
                        categories.insert(list.begin(), list.end());
                      // Leaving here skips only the name, because this row's categories are
                      // already merged above.
                      if (g.Examples.size() >= kExamples) return;
                      std::map<std::string, std::string> names;
                      if (auto v = json::parse_first(row.text(0)); v && json::read(*v, names)) {
                        // An article without a Russian name, or with an empty one, doesn't use up
                        // one of the five places.
                        if (auto ru = names.find("ru"); ru != names.end() && !ru->second.empty())
                          g.Examples.push_back(ru->second);
                      }
                    });
  if (!r) return failf("store: describing the group {}: {}", quote(g.SourceGroup), r.error().message);
  g.Categories.assign(categories.begin(), categories.end());
  return {};
}

}  // namespace

Result<std::vector<Mapping>> Mappings(DB& db) {
  std::vector<Mapping> out;
  auto r = db.query(
      "SELECT source_group, categories, decided_by, decided_at FROM category_map ORDER BY source_group",
      {}, [&](const Row& row) {
        Mapping m{row.text(0), {}, row.text(2), row.text(3)};
        if (auto v = json::parse_first(row.text(1)); v) {
          // An unreadable list becomes an empty one instead of failing the whole read, and clear
          // drops whatever was read before the error.
          if (!json::read(*v, m.Categories)) m.Categories.clear();
        }
        std::sort(m.Categories.begin(), m.Categories.end());
        out.push_back(std::move(m));
      });
  if (!r) return fail_wrap(r.error(), "store: reading the category map");
  return out;
}

// Saving the decision, updating the articles and counting them share one transaction, so an error
// at any step also undoes the saved decision. The result counts the articles not held, not the
// rows written: the same decision made twice for two priced articles returns 2 both times.
Result<std::int64_t> SetMapping(DB& db, std::string_view group, std::vector<std::string> categories,
                                std::string_view decided_by) {
  const std::string name(text::trim_space(group));
  if (name.empty()) return fail("store: a mapping needs a group name");
  // The same text goes to the map row and to the articles, and the update below compares it as
  // text to find out whether an article changes.
  const std::string list = categories_json(categories);
  return db.transact([&](Tx& tx) -> Result<std::int64_t> {
    const std::string now = stamp(tx.now());
    auto saved = tx.exec(
        "INSERT INTO category_map (source_group, categories, decided_by, decided_at) VALUES (?,?,?,?) "
        "ON CONFLICT(source_group) DO UPDATE SET categories = excluded.categories, "
        "decided_by = excluded.decided_by, decided_at = excluded.decided_at",
        {name, list, decided_by, now});
    if (!saved) return failf("store: saving the mapping for {}: {}", quote(name), saved.error().message);

    struct Article {
      std::string sku;
      bool held;
    };
    // The articles are collected before the first update, so products isn't modified while the
    // SELECT on it is still running.
    std::vector<Article> articles;
    auto r = tx.query("SELECT sku, price FROM products WHERE source_group=?", {name},
                      [&](const Row& row) { articles.push_back({row.text(0), feed::price_missing(row.text(1))}); });
    // Testing r in the condition stops the loop at the first failed update, and skips it when the
    // query itself failed; both are reported once below.
    for (std::size_t i = 0; r && i < articles.size(); ++i) {
      const auto& a = articles[i];
      // An article already as decided keeps its stamp: a decision made again
      // sends lanes nothing new.
      const std::string_view reason = a.held ? feed::kNoPriceReason : std::string_view();
      // IS NOT also treats NULL as different from a value, where <> would yield NULL and skip the
      // row. An article with ["a"], not held and without a reason matches nothing when ["a"] is
      // decided again.
      auto u = tx.exec(
          "UPDATE products SET categories=?1, needs_review=?2, review_reason=?3, updated_at=?4 WHERE sku=?5 "
          "AND (categories IS NOT ?1 OR needs_review IS NOT ?2 OR review_reason IS NOT ?3)",
          {list, a.held, reason, now, a.sku});
      if (!u) r = std::unexpected(u.error());
    }
    if (!r) return failf("store: re-resolving {}: {}", quote(name), r.error().message);
    tx.invalidate_catalog_version();

    // This runs after the updates in the same transaction, so it sees the articles just released.
    auto n = tx.query_int("SELECT count(*) FROM products WHERE source_group=? AND needs_review=0", {name});
    if (!n) return failf("store: counting what {} released: {}", quote(name), n.error().message);
    return n->value_or(0);
  });
}

// The join looks for a missing map row, not an empty list, so a group decided with no categories
// isn't waiting.
Result<std::vector<GroupWaiting>> UnmappedGroups(DB& db) {
  std::vector<GroupWaiting> out;
  auto r = db.query(
      "SELECT p.source_group, count(*) AS n FROM products p "
      "LEFT JOIN category_map m ON m.source_group = p.source_group "
      "WHERE p.source_group <> '' AND m.source_group IS NULL "
      "GROUP BY p.source_group ORDER BY n DESC, p.source_group ASC",
      {}, [&](const Row& row) { out.push_back({row.text(0), row.int64(1)}); });
  if (!r) return fail_wrap(r.error(), "store: looking for unmapped groups");
  // The groups are described after the grouped query has finished, with one more query for each;
  // the first failure drops the whole list.
  for (auto& g : out) {
    if (auto d = describe_group(db, g); !d) return std::unexpected(d.error());
  }
  return out;
}

Result<std::vector<ImportRecord>> Imports(DB& db, int limit) {
  // An outside value isn't clamped to the nearest bound: 500 gives 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<ImportRecord> out;
  auto r = db.query(
      "SELECT at, source, mode, items, created, updated, delisted, review, note FROM imports "
      "ORDER BY id DESC LIMIT ?",
      {limit}, [&](const Row& row) {
        // The values fill ImportRecord by position, so the SELECT list must keep the order of its
        // fields.
        out.push_back({row.text(0), row.text(1), row.text(2), row.int64(3), row.int64(4),
                       row.int64(5), row.int64(6), row.int64(7), row.text(8)});
      });
  if (!r) return fail_wrap(r.error(), "store: reading the import history");
  return out;
}

}  // namespace rilo::store
