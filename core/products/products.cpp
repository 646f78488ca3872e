/*
 * Builds a catalogue from product rows, then answers lookups by code and searches of the picker
 * from it. New checks the barcode templates, moves the products in and calls add for each in
 * document order; the first error ends the build. The indexes hold positions and read their keys
 * back from doc_.Products and codes_, so neither may be reordered or have its keys edited
 * afterwards. Lookups turn a key into a position, and priced turns that position into an item.
 * Picker and SearchPicker walk search_, whose lower-cased and folded texts were prepared during
 * the build.
 */
#include "core/products/products.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "core/text/text.h"

namespace rilo::products {
namespace {

using text::fold;
using text::lower;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Matches the whole text after trimming and ASCII lower-casing: " Exempt " is accepted, "16%" is
// not. Rates are stored as hundredths of a percent, so "16" becomes 1600.
Result<money::VATRate> parse_vat(std::string_view text) {
  static constexpr std::pair<std::string_view, std::int32_t> kRates[] = {
      {"16", 1600}, {"10", 1000}, {"5", 500}, {"0", 0}, {"exempt", money::VATRate::kExempt}};
  std::string key = ascii_lower(text::trim_space(text));
  for (const auto& [name, rate] : kRates)
    if (key == name) return money::VATRate(rate);
  return failf("unknown VAT rate {} (16, 10, 5, 0, exempt)", quote(text));
}

Result<catalog::ValueKind> parse_kind(std::string_view text) {
  using catalog::ValueKind;
  std::string key = ascii_lower(text::trim_space(text));
  // Compares against catalog::String, so the accepted spellings follow the names printed there.
  for (ValueKind k : {ValueKind::WeightGrams, ValueKind::PriceTenge, ValueKind::PriceTiyn})
    if (key == catalog::String(k)) return k;
  return failf("unknown value kind {} (weight-grams, price-tenge, price-tiyn)", quote(text));
}

// Indexes key for value; a key taken already fails with clash(the value
// that has it).
template <class KeyOf, class Clash>
Result<void> claim(KeyIndex& index, std::string_view key, std::size_t value, const KeyOf& key_of,
                   Clash clash) {
  // insert returns a value only when the key was taken, and then it has changed nothing. Positions
  // are stored in 32 bits.
  if (auto other = index.insert(key, std::uint32_t(value), key_of)) return std::unexpected(clash(*other));
  return {};
}

}  // namespace

// Checks one product's selling data and stops at the first problem. add calls it for disabled and
// reviewed articles too, so their data must also pass. promo and sellable are left for add to fill
// in.
Result<Catalog::Sale> Catalog::read_sale(const Product& p, const CategoryBits& categories) {
  const std::string& sku = p.SKU;
  auto price = money::ParseTenge(p.Price);
  if (!price) return fail_wrap(price.error(), fmt::format("products: {}: price", sku));
  if (*price < money::Amount(0))
    return failf("products: {}: negative price {}", sku, price->String());
  auto vat = parse_vat(p.VAT);
  if (!vat) return fail_wrap(vat.error(), fmt::format("products: {}", sku));
  if (p.Unit.empty()) return failf("products: {}: unit is required (piece, kg)", sku);
  if (p.Unit != "piece" && p.Unit != "kg")
    return failf("products: {}: unknown unit {} (piece, kg)", sku, quote(p.Unit));
  if (p.Names.empty()) return failf("products: {}: has no names", sku);
  policy::Restriction restrictions;
  for (const auto& id : p.Categories) {
    auto it = categories.find(id);
    if (it == categories.end())
      return failf("products: {}: unknown category {} — add it to config.json or fix the spelling",
                   sku, quote(id));
    restrictions |= it->second;
  }
  auto marking = policy::MarkingType::None;
  // A blank marking means None; parse_marking_type itself would refuse an empty name.
  if (!p.Marking.empty()) {
    auto m = policy::parse_marking_type(p.Marking);
    if (!m)
      return failf("products: {}: unknown marking {} (none, tobacco, beer, motor-oil, textile)",
                   sku, quote(p.Marking));
    marking = *m;
  }
  if (p.MaxQty < 0) return failf("products: {}: negative maxQty", sku);
  // Counted in thousandths it must still fit 64 bits.
  if (p.MaxQty > std::numeric_limits<std::int64_t>::max() / 1000)
    return failf("products: {}: maxQty {} is too large", sku, p.MaxQty);
  if (p.MinWeight < 0 || p.MaxWeight < 0) return failf("products: {}: negative weight bound", sku);
  // A maxWeight of 0 sets no upper bound, so minWeight 200 with maxWeight 0 passes, as do equal
  // bounds.
  if (p.MaxWeight > 0 && p.MaxWeight < p.MinWeight)
    return failf("products: {}: minWeight {} is above maxWeight {}", sku, p.MinWeight, p.MaxWeight);
  return Sale{.price = *price, .vat = *vat, .restrictions = restrictions, .marking = marking};
}

// Tries the asked language, then "ru", then the first name that is not empty, and finally the SKU.
// An empty name counts as missing. The reference points into the product and lives no longer than
// it does.
const std::string& Product::Name(std::string_view lang) const {
  if (auto it = Names.find(std::string(lang)); it != Names.end() && !it->second.empty())
    return it->second;
  if (auto it = Names.find("ru"); it != Names.end() && !it->second.empty()) return it->second;
  for (const auto& [l, name] : Names)
    if (!name.empty()) return name;
  return SKU;
}

Result<Catalog> Catalog::New(std::int64_t version, const std::vector<EmbeddedBarcode>& embedded,
                             std::vector<Product> products, const CategoryBits& categories) {
  Catalog c;
  // A version of 0 is stored as 1.
  c.doc_.Version = version == 0 ? 1 : version;
  c.doc_.EmbeddedBarcodes = embedded;
  for (const auto& b : embedded) {
    auto kind = parse_kind(b.Value);
    if (!kind) return fail_wrap(kind.error(), fmt::format("products: embedded barcode {}", quote(b.Name)));
    c.templates_.push_back({b.Name, b.Pattern, *kind});
  }
  if (auto r = catalog::Validate(c.templates_); !r) return std::unexpected(r.error());

  // Must come before the loop: add reads the products from doc_, and the indexes read their keys
  // back from there.
  c.doc_.Products = std::move(products);
  const std::size_t n = c.doc_.Products.size();
  // Runs parallel to doc_.Products, so add can assign sales_[at] directly.
  c.sales_.resize(n);
  c.by_sku_.reserve(n);
  // n is only a starting size, since an article can have several barcodes; the table and the index
  // grow when needed.
  c.codes_.reserve(n);
  c.by_gtin_.reserve(n);
  for (std::size_t at = 0; at < n; ++at)
    if (auto r = c.add(at, categories); !r) return std::unexpected(r.error());
  return c;
}

Result<Catalog> Catalog::FromRows(std::vector<Product> products,
                                  const std::vector<EmbeddedBarcode>& embedded,
                                  const CategoryBits& categories) {
  return New(1, embedded, std::move(products), categories);
}

// Enters one product into the tables. An error can leave some of them filled, which is harmless
// because New then discards the whole catalogue.
Result<void> Catalog::add(std::size_t at, const CategoryBits& categories) {
  const Product& p = doc_.Products[at];
  if (p.SKU.empty()) return failf("products: entry {} has no sku", at);
  auto promo = read_promo(p);
  if (!promo) return std::unexpected(promo.error());
  // Claimed even for articles that cannot be sold, so Find and NameIn still know them and a SKU is
  // unique across the whole document.
  if (auto r = claim(by_sku_, p.SKU, at, sku_of(),
                     [&](std::size_t) {
                       return Error{fmt::format("products: duplicate sku {}", quote(p.SKU)), {}};
                     });
      !r)
    return r;
  auto sale = read_sale(p, categories);
  if (!sale) return std::unexpected(sale.error());
  sale->promo = *promo;
  sale->sellable = !p.Disabled && !p.NeedsReview;
  sales_[at] = *sale;

  if (selected(p)) {
    // Codes are folded but names only lower-cased; SearchPicker prepares its query in the same two
    // ways, and the two sides must stay alike.
    search_.push_back({at, fold(p.SKU), fold(p.PLU), {}, {}});
    auto& keys = search_.back();
    for (const auto& b : p.Barcodes) keys.barcodes.push_back(fold(b));
    for (const auto& [lang, name] : p.Names) keys.names.push_back(lower(name));
  }
  // Barcodes, item codes and PLUs are claimed by sellable articles only, so a disabled article may
  // share its barcode with the one that replaces it.
  if (!sale->sellable) return {};

  // Makes the clash message for one code. The inner function keeps a pointer to code, so code must
  // outlive it; the callers below pass fields of the product.
  auto both = [this, &p](std::string_view what, const std::string& code) {
    return [this, &p, what, c = &code](std::size_t other) {
      return Error{fmt::format("products: {} {} belongs to both {} and {}", what, quote(*c),
                               quote(doc_.Products[other].SKU), quote(p.SKU)),
                   {}};
    };
  };
  for (const auto& code : p.Barcodes) {
    auto gtin = catalog::Normalize(code);
    if (!gtin)
      return fail_wrap(gtin.error(), fmt::format("products: {}: barcode {}", p.SKU, quote(code)));
    // Stored before it is claimed, because by_gtin_ holds positions in codes_, not in the
    // products, and reads its keys from there. A clash is therefore translated through
    // codes_[other].at to find the product.
    codes_.push_back({std::move(*gtin), std::uint32_t(at)});
    auto taken = both("barcode", code);
    if (auto r = claim(by_gtin_, codes_.back().gtin, codes_.size() - 1, gtin_of(),
                       [&](std::size_t other) { return taken(codes_[other].at); });
        !r)
      return r;
  }
  if (!p.ItemCode.empty())
    if (auto r = claim(by_item_code_, p.ItemCode, at, item_code_of(), both("scale item code", p.ItemCode)); !r)
      return r;
  if (!p.PLU.empty())
    if (auto r = claim(by_plu_, p.PLU, at, plu_of(), both("PLU", p.PLU)); !r) return r;
  return {};
}

// gtin has three cases: a number is copied into the item, an empty text leaves GTIN blank, and
// nothing at all takes the article's first barcode.
std::optional<ItemToAdd> Catalog::priced(std::size_t at, std::optional<std::string_view> gtin) const {
  const Sale& sale = sales_[at];
  if (!sale.sellable) return std::nullopt;
  const Product& p = doc_.Products[at];
  ItemToAdd item;
  item.SKU = p.SKU;
  item.NTIN = p.NTIN;
  if (gtin) {
    item.GTIN = *gtin;
  } else if (!p.Barcodes.empty()) {
    // Every barcode of a sellable article normalised when it was built.
    item.GTIN = catalog::Normalize(p.Barcodes.front()).value_or("");
  }
  item.Name = p.Name("ru");
  item.Unit = p.ByWeight() ? "166" : "796";
  item.Qty = money::Qty(1000);
  item.UnitPrice = sale.price;
  item.VATRate = sale.vat;
  item.Restrictions = sale.restrictions;
  item.Marking = sale.marking;
  // Quantities count thousandths, so a maxQty of 5 becomes 5000. The bound in read_sale keeps this
  // product within 64 bits.
  item.MaxQty = money::Qty(p.MaxQty * 1000);
  item.Weighed = p.ByWeight();
  // A promotional price at or above the regular one is ignored.
  if (sale.promo && sale.promo->price < item.UnitPrice && running(*sale.promo)) {
    // Saved before UnitPrice is overwritten: with 500 regular and 400 promotional, ListPrice is
    // 500 and UnitPrice 400. Without a running promotion ListPrice stays unset.
    item.ListPrice = item.UnitPrice;
    item.UnitPrice = sale.promo->price;
  }
  return item;
}

// Articles the picker shows. Those under review are left out too: they have
// no price and a lane could not add them.
bool Catalog::selected(const Product& p) const {
  return p.InPicker && !p.Disabled && !p.NeedsReview;
}

void Catalog::UsePhotos(PhotoFunc photos) { photos_ = std::move(photos); }

std::optional<ItemToAdd> Catalog::ByGTIN(std::string_view gtin) const {
  // The index holds normalised numbers, so gtin must already be in the form that
  // catalog::Normalize gives.
  auto code = by_gtin_.find(gtin, gtin_of());
  if (!code) return std::nullopt;
  return priced(codes_[*code].at, gtin);
}

std::optional<ItemToAdd> Catalog::ByItemCode(std::string_view code) const {
  auto at = by_item_code_.find(code, item_code_of());
  if (!at) return std::nullopt;
  // The empty text is deliberate: leaving the argument out would fill in the article's first
  // barcode.
  return priced(*at, "");
}

std::optional<ItemToAdd> Catalog::BySKU(std::string_view sku) const {
  auto at = by_sku_.find(sku, sku_of());
  if (!at) return std::nullopt;
  return priced(*at);
}

std::optional<ItemToAdd> Catalog::ByPLU(std::string_view plu) const {
  auto at = by_plu_.find(text::trim_space(plu), plu_of());
  if (!at) return std::nullopt;
  return priced(*at);
}

// Finds disabled and reviewed articles as well. The pointer leads into the catalogue and must not
// outlive it.
const Product* Catalog::Find(std::string_view sku) const {
  auto at = by_sku_.find(sku, sku_of());
  return at ? &doc_.Products[*at] : nullptr;
}

bool Catalog::InPicker(std::string_view sku) const {
  const Product* p = Find(sku);
  return p && p->InPicker && !p->Disabled;
}

std::optional<std::string> Catalog::NameIn(std::string_view sku, std::string_view lang) const {
  const Product* p = Find(sku);
  if (!p) return std::nullopt;
  return p->Name(lang);
}

Entry Catalog::entry(std::size_t at, std::string_view lang, const policy::RuleSet& rules) const {
  const Product& p = doc_.Products[at];
  // Positions from search_ belong to sellable articles, so priced has a value for them and the
  // empty item is only a fallback.
  ItemToAdd item = priced(at).value_or(ItemToAdd{});
  Entry e;
  e.SKU = p.SKU;
  e.Name = p.Name(lang);
  e.Price = item.UnitPrice.String();
  // A list price of zero means that no promotion applies, and WasPrice is then left alone.
  if (item.ListPrice != money::Amount(0)) e.WasPrice = item.ListPrice.String();
  e.Unit = p.Unit;
  e.ByWeight = p.ByWeight();
  e.Group = p.Group;
  e.PLU = p.PLU;
  if (photos_) e.Photo = photos_(p.SKU);
  e.Restricted = item.Restrictions.Any();
  e.MinAge = rules.MinAgeFor(item.Restrictions);
  return e;
}

std::vector<Group> Catalog::Picker(std::string_view lang, const policy::RuleSet& rules) const {
  std::vector<Group> groups;
  // Maps a group name to its place in groups. The keys view the products' own text, not the
  // strings in groups, which move when that vector grows. Groups appear in the order of their
  // first article.
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& keys : search_) {
    const Product& p = doc_.Products[keys.at];
    std::string_view name = p.Group.empty() ? std::string_view("—") : std::string_view(p.Group);
    auto [it, fresh] = slot.try_emplace(name, groups.size());
    if (fresh) groups.push_back({std::string(name), {}});
    groups[it->second].Entries.push_back(entry(keys.at, lang, rules));
  }
  return groups;
}

std::vector<Entry> Catalog::SearchPicker(std::string_view query, std::string_view lang, int limit,
                                         const policy::RuleSet& rules) const {
  std::string q = lower(text::trim_space(query));
  if (q.empty()) return {};
  const std::string folded = fold(q);
  // A limit of 0 or below means 30.
  const std::size_t cap = limit <= 0 ? 30 : std::size_t(limit);

  // One bucket per rank keeps document order inside a rank, as a stable
  // sort by rank would.
  std::array<std::vector<std::size_t>, 4> ranks;
  auto any = [](const std::vector<std::string>& texts, auto pred) {
    return std::any_of(texts.begin(), texts.end(), pred);
  };
  for (const auto& k : search_) {
    // The first match decides, so an article lands in one bucket at most: 0 for an equal SKU or
    // PLU, 1 for an equal barcode, 2 for a name that starts with the query, 3 for a name that
    // contains it.
    int rank;
    if (k.sku == folded || (!k.plu.empty() && k.plu == folded))
      rank = 0;
    else if (any(k.barcodes, [&](const std::string& b) { return b == folded; }))
      rank = 1;
    else if (any(k.names, [&](const std::string& n) { return n.starts_with(q); }))
      rank = 2;
    else if (any(k.names, [&](const std::string& n) { return n.find(q) != std::string::npos; }))
      rank = 3;
    else
      continue;
    ranks[std::size_t(rank)].push_back(k.at);
  }
  std::vector<Entry> out;
  for (const auto& bucket : ranks)
    for (std::size_t at : bucket) {
      // Entries are built only up to the limit; until here the matches are bare positions, which
      // spares pricing and photo calls for the rest.
      if (out.size() == cap) return out;
      out.push_back(entry(at, lang, rules));
    }
  return out;
}

}  // namespace rilo::products
