// The catalogue tables: articles, their barcodes and the embedded-barcode
// templates, the catalogue version, and the barcode repair at opening.
#include <algorithm>
#include <charconv>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>

#include "core/catalog/catalog.h"
#include "core/store/conn.h"
#include "core/store/identity.h"
#include "core/store/internal.h"
#include "core/store/products.h"

namespace rilo::store {

namespace {

constexpr std::string_view kProductColumns =
    "sku, pos_id, ntin, names, item_code, plu, price, promo_price, promo_from, promo_to, vat, "
    "unit, categories, marking, max_qty, min_weight, max_weight, shelf_group, in_picker, "
    "disabled, source_group, needs_review, review_reason";

constexpr int kProductColumnCount = 23;

// Puts items[order[i]] at i, in place.
template <class T>
void permute(std::vector<T>& items, std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (order[i] == i) continue;
    // Walk the cycle through i; a placed slot is marked by order[j] == j.
    T first = std::move(items[i]);
    std::size_t j = i;
    while (order[j] != i) {
      items[j] = std::move(items[order[j]]);
      std::size_t next = order[j];
      order[j] = j;
      j = next;
    }
    items[j] = std::move(first);
    order[j] = j;
  }
}

// Decodes the JSON columns of many rows with one parser and scratch space
// on the stack: a parser and a heap document for every row cost more than
// the parsing.
class JsonColumns {
 public:
  // A value that does not decode leaves out as it was.
  template <class T>
  void decode(std::string_view text, T& out) {
    // Most articles have no categories: the column's default needs no parser.
    if (text == "[]" || text == "{}") {
      out = T{};
      return;
    }
    boost::json::monotonic_resource scratch(buffer_, sizeof buffer_);
    parser_.reset(&scratch);
    boost::system::error_code ec;
    parser_.write_some(text.data(), text.size(), ec);
    if (!ec && !parser_.done()) parser_.finish(ec);
    if (!ec && parser_.done()) {
      boost::json::value v = parser_.release();
      T tmp{};
      if (json::read(v, tmp)) out = std::move(tmp);
    }
    parser_.reset();  // lets go of the scratch space
  }

 private:
  boost::json::stream_parser parser_;
  unsigned char buffer_[4096];
};

void scan_product(const Row& r, JsonColumns& columns, products::Product& p) {
  int c = 0;
  p.SKU = r.view(c++);
  p.PosID = r.view(c++);
  p.NTIN = r.view(c++);
  columns.decode(r.view(c++), p.Names);
  p.ItemCode = r.view(c++);
  p.PLU = r.view(c++);
  p.Price = r.view(c++);
  p.PromoPrice = r.view(c++);
  p.PromoFrom = r.view(c++);
  p.PromoTo = r.view(c++);
  p.VAT = r.view(c++);
  p.Unit = r.view(c++);
  columns.decode(r.view(c++), p.Categories);
  p.Marking = r.view(c++);
  p.MaxQty = r.int64(c++);
  p.MinWeight = r.int64(c++);
  p.MaxWeight = r.int64(c++);
  p.Group = r.view(c++);
  p.InPicker = r.int64(c++) == 1;
  p.Disabled = r.int64(c++) == 1;
  p.SourceGroup = r.view(c++);
  p.NeedsReview = r.int64(c++) == 1;
  p.ReviewReason = r.view(c++);
}

}  // namespace

std::string categories_json(std::vector<std::string>& categories) {
  std::sort(categories.begin(), categories.end());
  return json::write(json::to_value(categories));
}

namespace {

// Unit separators keep "a" + "bc" apart from "ab" + "c".
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part).push_back('\x1f');
  return out;
}

}  // namespace

std::string compared_columns(const products::Product& given) {
  std::vector<std::string> categories = given.Categories;
  const std::string names = json::write(json::to_value(given.Names)), cats = categories_json(categories);
  const std::string max_qty = std::to_string(given.MaxQty), min_weight = std::to_string(given.MinWeight),
                    max_weight = std::to_string(given.MaxWeight);
  return joined({given.NTIN, names, given.ItemCode, given.PLU, given.Price, given.PromoPrice, given.PromoFrom,
                 given.PromoTo, given.VAT, given.Unit, cats, given.Marking, max_qty, min_weight, max_weight,
                 given.Group, given.InPicker ? "1" : "0", given.Disabled ? "1" : "0", given.SourceGroup,
                 given.NeedsReview ? "1" : "0", given.ReviewReason});
}

std::string compared_columns(const Row& row, int first) {
  const std::string max_qty = std::to_string(row.int64(first + 12)), min_weight = std::to_string(row.int64(first + 13)),
                    max_weight = std::to_string(row.int64(first + 14));
  auto flag = [&](int c) { return row.int64(first + c) == 1 ? "1" : "0"; };
  return joined({row.view(first), row.view(first + 1), row.view(first + 2), row.view(first + 3), row.view(first + 4),
                 row.view(first + 5), row.view(first + 6), row.view(first + 7), row.view(first + 8),
                 row.view(first + 9), row.view(first + 10), row.view(first + 11), max_qty, min_weight, max_weight,
                 row.view(first + 15), flag(16), flag(17), row.view(first + 18), flag(19), row.view(first + 20)});
}

Result<void> upsert(Tx& tx, std::int64_t position, Time at, products::Product& p,
                    const std::vector<std::string>* stored, std::string_view price_changed_at) {
  const std::string names = json::write(json::to_value(p.Names));
  const std::string categories = categories_json(p.Categories);
  auto w = tx.exec(
      "INSERT INTO products (sku, pos_id, ntin, names, item_code, plu, price, promo_price, "
      "promo_from, promo_to, vat, unit, categories, marking, max_qty, min_weight, max_weight, "
      "shelf_group, in_picker, disabled, source_group, needs_review, review_reason, position, "
      "updated_at, price_changed_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(sku) DO UPDATE SET "
      "pos_id = CASE WHEN excluded.pos_id <> '' THEN excluded.pos_id ELSE products.pos_id END, "
      "ntin = excluded.ntin, names = excluded.names, item_code = excluded.item_code, "
      "plu = excluded.plu, price = excluded.price, promo_price = excluded.promo_price, "
      "promo_from = excluded.promo_from, promo_to = excluded.promo_to, vat = excluded.vat, "
      "unit = excluded.unit, categories = excluded.categories, marking = excluded.marking, "
      "max_qty = excluded.max_qty, min_weight = excluded.min_weight, "
      "max_weight = excluded.max_weight, shelf_group = excluded.shelf_group, "
      "in_picker = excluded.in_picker, disabled = excluded.disabled, "
      "source_group = excluded.source_group, needs_review = excluded.needs_review, "
      "review_reason = excluded.review_reason, updated_at = excluded.updated_at, "
      // Staff reprint shelf labels by this: only a price that moved counts.
      "price_changed_at = CASE WHEN products.price IS NOT excluded.price "
      "OR products.promo_price IS NOT excluded.promo_price THEN excluded.updated_at "
      "ELSE products.price_changed_at END "
      // A row that would stay as it is keeps its stamp: an unchanged price
      // list must not move the catalogue version and send every lane the
      // whole catalogue again.
      "WHERE products.pos_id IS NOT (CASE WHEN excluded.pos_id <> '' THEN excluded.pos_id ELSE products.pos_id END) "
      "OR products.ntin IS NOT excluded.ntin OR products.names IS NOT excluded.names "
      "OR products.item_code IS NOT excluded.item_code OR products.plu IS NOT excluded.plu "
      "OR products.price IS NOT excluded.price OR products.promo_price IS NOT excluded.promo_price "
      "OR products.promo_from IS NOT excluded.promo_from OR products.promo_to IS NOT excluded.promo_to "
      "OR products.vat IS NOT excluded.vat OR products.unit IS NOT excluded.unit "
      "OR products.categories IS NOT excluded.categories OR products.marking IS NOT excluded.marking "
      "OR products.max_qty IS NOT excluded.max_qty OR products.min_weight IS NOT excluded.min_weight "
      "OR products.max_weight IS NOT excluded.max_weight OR products.shelf_group IS NOT excluded.shelf_group "
      "OR products.in_picker IS NOT excluded.in_picker OR products.disabled IS NOT excluded.disabled "
      "OR products.source_group IS NOT excluded.source_group "
      "OR products.needs_review IS NOT excluded.needs_review "
      "OR products.review_reason IS NOT excluded.review_reason",
      {p.SKU, p.PosID, p.NTIN, names, p.ItemCode, p.PLU, p.Price, p.PromoPrice, p.PromoFrom,
       p.PromoTo, p.VAT, p.Unit, categories, p.Marking, p.MaxQty, p.MinWeight, p.MaxWeight,
       p.Group, p.InPicker, p.Disabled, p.SourceGroup, p.NeedsReview, p.ReviewReason, position,
       stamp(at), price_changed_at});
  if (!w) return failf("store: writing {}: {}", quote(p.SKU), w.error().message);
  if (w->rows > 0) tx.invalidate_catalog_version();

  std::vector<std::string> read_codes;
  if (!stored) {
    auto r = tx.query("SELECT code FROM barcodes WHERE sku=?", {p.SKU},
                      [&](const Row& row) { read_codes.push_back(row.text(0)); });
    if (!r) return fail_wrap(r.error(), "store: reading barcodes");
    stored = &read_codes;
  }
  const auto has = [](const std::vector<std::string>& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  bool codes_changed = false;
  for (const auto& code : *stored) {
    if (has(p.Barcodes, code)) continue;
    if (auto d = tx.exec("DELETE FROM barcodes WHERE code=? AND sku=?", {code, p.SKU}); !d)
      return std::unexpected(d.error());
    codes_changed = true;
  }
  for (const auto& code : p.Barcodes) {
    if (has(*stored, code)) continue;
    if (auto r = tx.exec("INSERT INTO barcodes (code, sku) VALUES (?,?)", {code, p.SKU}); !r)
      return failf("store: barcode {} on {}: {}", quote(code), quote(p.SKU), r.error().message);
    codes_changed = true;
  }
  // The version watches the articles' stamps: an article whose codes alone
  // changed must still move it.
  if (codes_changed && w->rows == 0) {
    if (auto r = tx.exec("UPDATE products SET updated_at=? WHERE sku=?", {stamp(at), p.SKU}); !r)
      return failf("store: writing {}: {}", quote(p.SKU), r.error().message);
    tx.invalidate_catalog_version();
  }
  return {};
}

Result<std::vector<products::Product>> Products(DB& db) {
  // Articles and barcodes from one snapshot, so a concurrent replace cannot
  // leave articles without their codes.
  return db.transact([&](Tx& tx) -> Result<std::vector<products::Product>> {
    std::vector<products::Product> out;
    std::vector<std::int64_t> position;
    auto n = tx.query_int("SELECT count(*) FROM products");
    if (!n) return fail_wrap(n.error(), "store: reading products");
    out.reserve(static_cast<std::size_t>(n->value_or(0)));
    position.reserve(out.capacity());
    // Read in table order and put in catalogue order here: SQLite would sort
    // the whole rows, spilling to temporary files at shop sizes.
    JsonColumns columns;
    auto r = tx.query(fmt::format("SELECT {}, position FROM products", kProductColumns), {},
                      [&](const Row& row) {
                        scan_product(row, columns, out.emplace_back());
                        position.push_back(row.int64(kProductColumnCount));
                      });
    if (!r) return fail_wrap(r.error(), "store: reading products");
    std::vector<std::size_t> order(out.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto before = [&](std::size_t a, std::size_t b) {
      return position[a] != position[b] ? position[a] < position[b] : out[a].SKU < out[b].SKU;
    };
    // Usually the table is in catalogue order already.
    if (!std::is_sorted(order.begin(), order.end(), before)) {
      std::sort(order.begin(), order.end(), before);
      permute(out, order);
    }

    // Codes come in table order, which mostly follows the articles': the
    // article of the last code or the next one is tried before an index of
    // every SKU, made on the first miss.
    std::unordered_map<std::string_view, std::size_t> at;
    std::size_t last = 0;
    auto article = [&](std::string_view sku) -> products::Product* {
      for (std::size_t i : {last, last + 1}) {
        if (i < out.size() && out[i].SKU == sku) {
          last = i;
          return &out[i];
        }
      }
      if (at.empty()) {
        at.reserve(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].SKU, i);
      }
      auto it = at.find(sku);
      if (it == at.end()) return nullptr;
      last = it->second;
      return &out[last];
    };
    // Then sorted per article: most have one code.
    r = tx.query("SELECT sku, code FROM barcodes", {}, [&](const Row& row) {
      if (auto* p = article(row.view(0))) p->Barcodes.emplace_back(row.view(1));
    });
    if (!r) return fail_wrap(r.error(), "store: reading barcodes");
    for (auto& p : out)
      if (p.Barcodes.size() > 1) std::sort(p.Barcodes.begin(), p.Barcodes.end());
    return out;
  });
}

Result<std::vector<products::EmbeddedBarcode>> EmbeddedBarcodes(DB& db) {
  std::vector<products::EmbeddedBarcode> out;
  auto r = db.query("SELECT name, pattern, value FROM embedded_barcodes ORDER BY rowid", {},
                 [&](const Row& row) { out.push_back({row.text(0), row.text(1), row.text(2)}); });
  if (!r) return fail_wrap(r.error(), "store: reading embedded barcodes");
  return out;
}

Result<std::int64_t> Count(DB& db) {
  auto n = db.query_int("SELECT count(*) FROM products");
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Result<std::int64_t> CountUnresolved(DB& db) {
  auto n = db.query_int("SELECT count(*) FROM products WHERE needs_review = 1");
  if (!n) return fail_wrap(n.error(), "store: counting held articles");
  return n->value_or(0);
}

namespace {

// The articles' part of the catalogue version as two columns: how many, and
// the latest stamp. The latest stamp is taken by time: as text "…:05.5Z"
// sorts above "…:05.52Z", and a write within the same second would leave
// the version as it was. julianday() resolves milliseconds; the stamp
// without its "Z" orders what it cannot tell apart.
constexpr std::string_view kArticlesPart =
    "(SELECT count(*) FROM products), "
    "coalesce((SELECT updated_at FROM products "
    "ORDER BY julianday(updated_at) DESC, rtrim(updated_at, 'Z') DESC LIMIT 1), '')";

}  // namespace

namespace {

// The catalogue version as the database holds it now, through the
// connection or inside a transaction.
Result<std::string> read_version(Queries& q) {
  std::string version;
  // One statement, so both tables are read at the same instant; the photo
  // records' latest stamp is taken like the articles'.
  auto r = q.query_one(
      fmt::format("SELECT {}, (SELECT count(*) FROM product_photos), "
                  "coalesce((SELECT fetched_at FROM product_photos "
                  "ORDER BY julianday(fetched_at) DESC, rtrim(fetched_at, 'Z') DESC LIMIT 1), '')",
                  kArticlesPart),
      {}, [&](const Row& row) {
        version = fmt::format("{}-{}-{}-{}", row.int64(0), row.text(1), row.int64(2), row.text(3));
      });
  if (!r) return fail_wrap(r.error(), "store: reading the catalogue version");
  return version;
}

}  // namespace

Result<std::string> CatalogVersion(DB& db) {
  detail::Conn& conn = detail::conn_of(db);
  // Refused before version_mu is taken: a thread that holds the connection
  // and waits for version_mu would block a reader holding version_mu that
  // waits for the connection.
  if (conn.held_here()) return fail(std::string(detail::kHeldHere));
  std::lock_guard lock(conn.version_mu);
  // Cleared before reading: a writer that sets it again meanwhile makes the
  // next call read once more.
  if (!conn.catalog_dirty.exchange(false)) return conn.version;
  auto version = read_version(db);
  if (!version) {
    conn.catalog_dirty.store(true);
    return version;
  }
  conn.version = *version;
  return version;
}

namespace {

// The prices the rows had before a whole save writes them anew, so that an
// article whose price stays keeps the time it last changed.
class StoredPrices {
 public:
  void add(std::string_view sku, std::string_view price, std::string_view promo, std::string_view since) {
    rows_.emplace(std::string(sku), Was{std::string(price), std::string(promo), std::string(since)});
  }
  // When p's price last changed, now being the save's stamp: empty for a new
  // article.
  std::string_view since(const products::Product& p, std::string_view now) const {
    auto it = rows_.find(p.SKU);
    if (it == rows_.end()) return {};
    const Was& was = it->second;
    return was.price == p.Price && was.promo == p.PromoPrice ? std::string_view(was.since) : now;
  }

 private:
  struct Was {
    std::string price, promo, since;
  };
  std::unordered_map<std::string, Was> rows_;
};

Result<StoredPrices> stored_prices(Tx& tx) {
  StoredPrices out;
  auto r = tx.query("SELECT sku, price, promo_price, price_changed_at FROM products", {},
                    [&](const Row& row) { out.add(row.view(0), row.view(1), row.view(2), row.view(3)); });
  if (!r) return fail_wrap(r.error(), "store: reading prices");
  return out;
}

}  // namespace

Result<std::vector<std::string>> PriceChangedSince(DB& db, Time from) {
  std::vector<std::string> out;
  auto r = db.query("SELECT sku FROM products WHERE price_changed_at <> '' "
                    "AND julianday(price_changed_at) >= julianday(?) ORDER BY sku",
                    {stamp(from)}, [&](const Row& row) { out.push_back(row.text(0)); });
  if (!r) return fail_wrap(r.error(), "store: reading price changes");
  return out;
}

Result<void> ReplaceAll(DB& db, std::vector<products::Product> items,
                        const std::optional<std::vector<products::EmbeddedBarcode>>& templates,
                        const std::optional<std::string>& based_on, std::int64_t* changed) {
  return transact_marked(db, [&](Tx& tx) -> Result<void> {
    if (based_on) {
      auto n = changed_since(tx, *based_on);
      if (!n) return std::unexpected(n.error());
      if (changed) *changed = *n;
      if (*n > 0)
        return fail(fmt::format("store: {} articles changed since the catalogue this save is based on", *n),
                    std::string(kCatalogChanged));
    }
    auto prices = stored_prices(tx);
    if (!prices) return std::unexpected(prices.error());
    if (auto r = tx.exec("DELETE FROM barcodes"); !r) return std::unexpected(r.error());
    if (auto r = tx.exec("DELETE FROM products"); !r) return std::unexpected(r.error());
    tx.invalidate_catalog_version();
    const std::vector<std::string> none;  // every code went with the rows
    const std::string now = stamp(tx.now());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string_view since = prices->since(items[i], now);
      if (auto r = upsert(tx, static_cast<std::int64_t>(i), tx.now(), items[i], &none, since); !r) return r;
    }
    if (!templates) return {};
    if (auto r = tx.exec("DELETE FROM embedded_barcodes"); !r) return std::unexpected(r.error());
    for (const auto& t : *templates) {
      auto r = tx.exec("INSERT INTO embedded_barcodes (name, pattern, value) VALUES (?,?,?)",
                       {t.Name, t.Pattern, t.Value});
      if (!r) return failf("store: writing embedded barcode {}: {}", quote(t.Name), r.error().message);
    }
    return {};
  }).plain();
}

namespace {

// The articles' part of a catalogue version: "<articles>-<latest updated_at>".
struct ArticlesStamp {
  std::int64_t count = 0;
  std::string latest;
  bool operator==(const ArticlesStamp&) const = default;
};

// Read from a version made by CatalogVersion; nullopt for anything else.
std::optional<ArticlesStamp> read_articles_stamp(std::string_view version) {
  ArticlesStamp out;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), out.count);
  if (ec != std::errc() || end == version.data() + version.size() || *end != '-') return std::nullopt;
  std::string_view rest(end + 1, version.data() + version.size() - (end + 1));
  if (rest.starts_with('-')) return out;  // no articles, so no stamp
  auto z = rest.find('Z');
  if (z == std::string_view::npos || z + 1 >= rest.size() || rest[z + 1] != '-') return std::nullopt;
  out.latest = std::string(rest.substr(0, z + 1));
  return out;
}

}  // namespace

Result<std::int64_t> changed_since(Tx& tx, std::string_view version) {
  ArticlesStamp now;
  auto r = tx.query_one(fmt::format("SELECT {}", kArticlesPart), {},
                        [&](const Row& row) { now = {row.int64(0), row.text(1)}; });
  if (!r) return fail_wrap(r.error(), "store: reading the catalogue version");
  auto then = read_articles_stamp(version);
  if (then && *then == now) return 0;
  if (!then) return std::max<std::int64_t>(now.count, 1);
  // Articles stamped after the version's latest; removed ones leave no stamp
  // and show in the count (at least as many as the count fell by).
  auto later = tx.query_int(
      "SELECT count(*) FROM products WHERE ?1 = '' OR julianday(updated_at) > julianday(?1) "
      "OR (julianday(updated_at) = julianday(?1) AND rtrim(updated_at, 'Z') > rtrim(?1, 'Z'))",
      {then->latest});
  if (!later) return fail_wrap(later.error(), "store: reading the catalogue version");
  const std::int64_t removed = std::max<std::int64_t>(0, then->count - now.count);
  return std::max<std::int64_t>(later->value_or(0) + removed, 1);
}

namespace {

// A code of p that another article holds in any form a writer may have
// stored, or a scale code a sellable article already uses.
Result<void> check_codes_free(Tx& tx, const products::Product& p) {
  for (const auto& code : p.Barcodes) {
    for (auto form : written_forms(code)) {
      auto other = tx.query_text("SELECT sku FROM barcodes WHERE code=? AND sku<>?", {form, p.SKU});
      if (!other) return fail_wrap(other.error(), "store: reading barcodes");
      if (*other)
        return fail(fmt::format("products: barcode {} belongs to both {} and {}", quote(code), quote(**other),
                                quote(p.SKU)),
                    std::string(kCodeTaken));
    }
  }
  if (p.Disabled || p.NeedsReview) return {};
  // Lanes find sellable articles by PLU and scale item code: two with the
  // same one would stop the whole catalogue from building. The "<> ''"
  // terms let SQLite use the partial indexes over these columns.
  const struct {
    const char* sql;
    const std::string& code;
    std::string_view what;
  } scale_codes[] = {
      {"SELECT sku FROM products WHERE plu=? AND plu<>'' AND sku<>? AND disabled=0 AND needs_review=0 LIMIT 1", p.PLU, "PLU"},
      {"SELECT sku FROM products WHERE item_code=? AND item_code<>'' AND sku<>? AND disabled=0 AND needs_review=0 "
       "LIMIT 1",
       p.ItemCode, "scale item code"},
  };
  for (const auto& c : scale_codes) {
    if (c.code.empty()) continue;
    auto other = tx.query_text(c.sql, {c.code, p.SKU});
    if (!other) return fail_wrap(other.error(), "store: reading the catalogue");
    if (*other)
      return fail(fmt::format("products: {} {} belongs to both {} and {}", c.what, quote(c.code), quote(**other),
                              quote(p.SKU)),
                  std::string(kCodeTaken));
  }
  return {};
}

}  // namespace

Result<void> SaveArticle(DB& db, products::Product& p, const std::function<Result<void>(Tx&)>& inside,
                         const std::optional<std::string>& based_on, std::string* version_after) {
  std::vector<std::string> codes;
  for (const auto& code : p.Barcodes) {
    BarcodeKey kept = barcode_key(code);
    if (kept.key.empty()) continue;
    if (std::find(codes.begin(), codes.end(), kept.key) == codes.end()) codes.push_back(std::move(kept.key));
  }
  p.Barcodes = std::move(codes);
  if (version_after) version_after->clear();
  return transact_marked(db, [&](Tx& tx) -> Result<void> {
    if (auto r = check_codes_free(tx, p); !r) return r;
    bool current = false;
    if (based_on && version_after) {
      auto n = changed_since(tx, *based_on);
      if (!n) return std::unexpected(n.error());
      current = *n == 0;
    }
    // A new article goes last; an existing one keeps its place.
    auto last = tx.query_int("SELECT max(position) FROM products");
    if (!last) return fail_wrap(last.error(), "store: reading the catalogue");
    const std::int64_t position = last->has_value() ? **last + 1 : 0;
    if (auto w = upsert(tx, position, tx.now(), p); !w) return w;
    if (inside)
      if (auto r = inside(tx); !r) return r;
    if (!current) return {};
    auto v = read_version(tx);
    if (!v) return std::unexpected(v.error());
    *version_after = std::move(*v);
    return {};
  }).with_commit();
}

Result<std::int64_t> ClearCatalogue(DB& db, const std::function<Result<void>(Tx&)>& inside) {
  std::int64_t count = 0;
  auto done = transact_marked(db, [&](Tx& tx) -> Result<void> {
    auto n = tx.query_int("SELECT count(*) FROM products");
    if (!n) return fail_wrap(n.error(), "store: counting the catalogue");
    count = n->value_or(0);
    for (auto sql : {"DELETE FROM barcodes", "DELETE FROM product_photos", "DELETE FROM products"}) {
      if (auto r = tx.exec(sql); !r) return fail_wrap(r.error(), "store: clearing the catalogue");
    }
    tx.invalidate_catalog_version();
    if (inside) return inside(tx);
    return {};
  });
  if (!done) return std::unexpected(done.with_commit().error());
  return count;
}

// Codes written before they were normalised, or by older programs, are
// brought to the 14-digit form; unreadable codes and later duplicates of the
// same code go.
Result<void> repairBarcodes(DB& db) {
  struct Stored {
    std::int64_t rowid;
    std::string code;
  };
  std::vector<Stored> rows;
  auto r = db.query("SELECT rowid, code, sku FROM barcodes ORDER BY rowid", {},
                 [&](const Row& row) { rows.push_back({row.int64(0), row.text(1)}); });
  if (!r) return fail_wrap(r.error(), "store: reading barcodes to repair");

  std::vector<std::int64_t> remove;
  std::vector<Stored> rewrite;
  std::unordered_set<std::string> seen;
  for (auto& row : rows) {
    auto n = catalog::NormalizeLenient(row.code);
    if (!n || !seen.insert(n->gtin).second) {
      remove.push_back(row.rowid);
      continue;
    }
    if (n->gtin != row.code) rewrite.push_back({row.rowid, n->gtin});
  }
  if (remove.empty() && rewrite.empty()) return {};

  return db.transact([&](Tx& tx) -> Result<void> {
    for (auto id : remove) {
      if (auto d = tx.exec("DELETE FROM barcodes WHERE rowid=?", {id}); !d)
        return fail_wrap(d.error(), "store: removing an unreadable barcode");
    }
    for (const auto& w : rewrite) {
      if (auto u = tx.exec("UPDATE barcodes SET code=? WHERE rowid=?", {w.code, w.rowid}); !u)
        return fail_wrap(u.error(), "store: normalising a barcode");
    }
    return {};
  });
}

}  // namespace rilo::store
