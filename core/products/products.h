// The product catalogue: a catalogue document (articles and embedded-barcode
// templates) turned into an in-memory Catalog that answers a lane's
// questions while it sells: which article a barcode, scale item code, PLU or
// SKU denotes and at what price today; which loose goods the picker shows;
// which picker goods match a typed word.
//
// Building a Catalog is also how the system validates catalogue data, so New
// stops at the first problem with a message naming the article and field.
// A built Catalog never changes (apart from UseClock/UsePhotos right after
// building) and may be read from any number of threads at once. Lookups are
// hash lookups; only the picker and search walk the articles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/policy/policy.h"
#include "core/products/keyindex.h"

namespace date {
class time_zone;
}

namespace rilo::products {

// One article as catalogue documents carry it. Prices are decimal tenge
// texts; everything is checked when a Catalog is built.
struct Product {
  std::string SKU;
  std::string NTIN;
  std::string PosID;
  std::map<std::string, std::string> Names;  // "ru", "kk", "en" -> name
  std::vector<std::string> Barcodes;
  std::string ItemCode;  // the scale's article number inside embedded codes
  std::string PLU;
  std::string Price;
  std::string PromoPrice;  // empty: no promotion
  std::string PromoFrom;   // first day, 2026-08-12; empty: open
  std::string PromoTo;     // last day; empty: open
  std::string VAT;         // "16", "10", "5", "0" or "exempt"
  std::string Unit;        // "piece" or "kg"
  std::vector<std::string> Categories;
  std::string Marking;
  std::int64_t MaxQty = 0;  // units per basket; 0: no limit
  std::int64_t MinWeight = 0;
  std::int64_t MaxWeight = 0;
  std::string Group;
  bool InPicker = false;
  bool Disabled = false;
  std::string SourceGroup;
  bool NeedsReview = false;
  std::string ReviewReason;

  // The name in lang, else the Russian one, else any other, else the SKU.
  const std::string& Name(std::string_view lang) const;
  bool ByWeight() const { return Unit == "kg"; }
};

// A template as a catalogue document carries it: the value kind as text.
struct EmbeddedBarcode {
  std::string Name;
  std::string Pattern;
  std::string Value;  // "weight-grams", "price-tenge" or "price-tiyn"
};

// A whole catalogue document.
struct File {
  std::int64_t Version = 1;
  std::vector<EmbeddedBarcode> EmbeddedBarcodes;
  std::vector<Product> Products;
};

// What a lane adds to a basket. The catalogue fills the article's part; the
// scan and weight fields are the lane's.
struct ItemToAdd {
  std::string SKU;
  std::string NTIN;
  catalog::GTIN GTIN;  // the barcode through which the article was found
  std::string Name;
  std::string Unit;  // fiscal unit code: "796" piece, "166" kg
  money::Qty Qty;
  money::Amount UnitPrice;
  money::Amount ListPrice;  // the regular price while a promotion runs, else 0
  money::Amount Discount;
  money::VATRate VATRate;
  policy::Restriction Restrictions;
  policy::MarkingType Marking = policy::MarkingType::None;
  money::Qty MaxQty;  // 0: no limit
  money::Qty MinWeight;
  money::Qty MaxWeight;
  bool Packaging = false;
  bool Weighed = false;
  std::string EmbeddedTemplate;
  std::string ScannedCode;
  std::string WeightSource;
};

// One line of the lane's picker or search results.
struct Entry {
  std::string SKU;
  std::string Name;
  std::string Price;     // charged today
  std::string WasPrice;  // regular price while a promotion runs
  std::string Unit;
  bool ByWeight = false;
  std::string Group;
  std::string PLU;
  std::string Photo;
  bool Restricted = false;
  int MinAge = 0;
};

// One shelf of the picker.
struct Group {
  std::string Name;
  std::vector<Entry> Entries;
};

// Category id -> its restriction bit, from the shop configuration.
using CategoryBits = std::map<std::string, policy::Restriction, std::less<>>;

// SKU -> photograph address, or "" when there is none.
using PhotoFunc = std::function<std::string(std::string_view sku)>;

class Catalog {
 public:
  // Validates and indexes a document; version 0 is taken as 1.
  static Result<Catalog> New(std::int64_t version, const std::vector<EmbeddedBarcode>& embedded,
                             std::vector<Product> products, const CategoryBits& categories);
  // New with version 1, as every caller in this server builds it.
  static Result<Catalog> FromRows(std::vector<Product> products,
                                  const std::vector<EmbeddedBarcode>& embedded,
                                  const CategoryBits& categories);

  // Promotions run by the calendar date of clock in zone (the machine's own
  // zone when null). The clock must outlive the catalogue.
  void UseClock(const Clock& clock, const date::time_zone* zone = nullptr);
  void UsePhotos(PhotoFunc photos);

  // Sellable articles only: disabled ones and those under review are never
  // found. Each answer is priced for today.
  std::optional<ItemToAdd> ByGTIN(std::string_view gtin) const;  // already normalised
  std::optional<ItemToAdd> ByItemCode(std::string_view code) const;
  std::optional<ItemToAdd> BySKU(std::string_view sku) const;
  std::optional<ItemToAdd> ByPLU(std::string_view plu) const;  // blanks trimmed

  // Picker goods by shelf: groups in the order of their first article,
  // articles in document order; a shelf without a name is "—".
  std::vector<Group> Picker(std::string_view lang, const policy::RuleSet& rules) const;
  // Picker goods matching query: exact PLU or SKU first, then exact barcode,
  // then names that begin with it, then names that contain it; document
  // order within each rank; at most limit entries (30 when limit <= 0).
  std::vector<Entry> SearchPicker(std::string_view query, std::string_view lang, int limit,
                                  const policy::RuleSet& rules) const;

  bool InPicker(std::string_view sku) const;
  std::optional<std::string> NameIn(std::string_view sku, std::string_view lang) const;
  const catalog::EmbeddedSet& EmbeddedTemplates() const { return templates_; }

  // The document the catalogue was built from, and one of its articles.
  const File& Document() const { return doc_; }
  const Product* Find(std::string_view sku) const;

 private:
  struct Promo {
    money::Amount price;
    std::optional<std::int32_t> from, to;  // days since 1970-01-01
  };
  // What selling an article takes beyond its own texts, parsed and checked
  // once at build time; the item itself is made at lookup time.
  struct Sale {
    money::Amount price;
    money::VATRate vat;
    policy::Restriction restrictions;
    policy::MarkingType marking = policy::MarkingType::None;
    bool sellable = false;  // neither disabled nor under review
    std::optional<Promo> promo;
  };
  // Case-mapped texts of a picker article, made once at build time.
  struct SearchKeys {
    std::size_t at;
    std::string sku, plu;  // case-folded
    std::vector<std::string> barcodes;
    std::vector<std::string> names;  // lower-cased
  };

  Catalog() = default;
  Result<void> add(std::size_t at, const CategoryBits& categories);
  // The keys of the indexes' values.
  auto sku_of() const {
    return [this](std::uint32_t at) -> std::string_view { return doc_.Products[at].SKU; };
  }
  auto item_code_of() const {
    return [this](std::uint32_t at) -> std::string_view { return doc_.Products[at].ItemCode; };
  }
  auto plu_of() const {
    return [this](std::uint32_t at) -> std::string_view { return doc_.Products[at].PLU; };
  }
  auto gtin_of() const {
    return [this](std::uint32_t code) -> std::string_view { return codes_[code].gtin; };
  }
  // The sellable item at `at` priced for today. Its GTIN is gtin when
  // given, else the article's first barcode.
  std::optional<ItemToAdd> priced(std::size_t at, std::optional<std::string_view> gtin = std::nullopt) const;
  bool running(const Promo& promo) const;  // today is within its days
  std::int32_t today() const;
  bool selected(const Product& p) const;
  Entry entry(std::size_t at, std::string_view lang, const policy::RuleSet& rules) const;
  static Result<std::optional<Promo>> read_promo(const Product& p);
  // The article's checks in order.
  static Result<Sale> read_sale(const Product& p, const CategoryBits& categories);

  File doc_;
  catalog::EmbeddedSet templates_;
  // Positions in doc_.Products by SKU, item code and PLU.
  KeyIndex by_sku_, by_item_code_, by_plu_;
  // Normalised barcodes of sellable articles, and their index.
  struct Code {
    catalog::GTIN gtin;
    std::uint32_t at;  // position
  };
  std::vector<Code> codes_;
  KeyIndex by_gtin_;  // -> codes_
  std::vector<Sale> sales_;  // by position
  std::vector<SearchKeys> search_;  // picker articles in document order
  const Clock* clock_ = nullptr;
  const date::time_zone* zone_ = nullptr;
  PhotoFunc photos_;
};

// JSON in the keys of catalogue documents ("sku", "names", ...); "sku",
// "names", "price", "vat" and "unit" are always written, the rest only when
// set.
template <json::FieldsOf<Product> S, class V>
void fields(S& p, V& v) {
  v("sku", p.SKU);
  v.omit("ntin", p.NTIN);
  v.omit("posId", p.PosID);
  v("names", p.Names);
  v.omit("barcodes", p.Barcodes);
  v.omit("itemCode", p.ItemCode);
  v.omit("plu", p.PLU);
  v("price", p.Price);
  v.omit("promoPrice", p.PromoPrice);
  v.omit("promoFrom", p.PromoFrom);
  v.omit("promoTo", p.PromoTo);
  v("vat", p.VAT);
  v("unit", p.Unit);
  v.omit("categories", p.Categories);
  v.omit("marking", p.Marking);
  v.omit("maxQty", p.MaxQty);
  v.omit("minWeight", p.MinWeight);
  v.omit("maxWeight", p.MaxWeight);
  v.omit("group", p.Group);
  v.omit("inPicker", p.InPicker);
  v.omit("disabled", p.Disabled);
  v.omit("sourceGroup", p.SourceGroup);
  v.omit("needsReview", p.NeedsReview);
  v.omit("reviewReason", p.ReviewReason);
}

template <json::FieldsOf<EmbeddedBarcode> S, class V>
void fields(S& b, V& v) {
  v("name", b.Name);
  v("pattern", b.Pattern);
  v("value", b.Value);
}

template <json::FieldsOf<File> S, class V>
void fields(S& f, V& v) {
  v.fallback("version", f.Version, 1);  // 0 or absent reads as 1
  v("embeddedBarcodes", f.EmbeddedBarcodes);
  v("products", f.Products);
}

// ItemToAdd travels under its field names ("UnitPrice"), money and
// quantities as integers.
template <json::FieldsOf<ItemToAdd> S, class V>
void fields(S& i, V& v) {
  v("SKU", i.SKU);
  v("NTIN", i.NTIN);
  v("GTIN", i.GTIN);
  v("Name", i.Name);
  v("Unit", i.Unit);
  v("Qty", i.Qty);
  v("UnitPrice", i.UnitPrice);
  v("ListPrice", i.ListPrice);
  v("Discount", i.Discount);
  v("VATRate", i.VATRate);
  v("Restrictions", i.Restrictions);
  v("Marking", i.Marking);
  v("MaxQty", i.MaxQty);
  v("MinWeight", i.MinWeight);
  v("MaxWeight", i.MaxWeight);
  v("Packaging", i.Packaging);
  v("Weighed", i.Weighed);
  v("EmbeddedTemplate", i.EmbeddedTemplate);
  v("ScannedCode", i.ScannedCode);
  v("WeightSource", i.WeightSource);
}

template <json::FieldsOf<Entry> S, class V>
void fields(S& e, V& v) {
  v("sku", e.SKU);
  v("name", e.Name);
  v("price", e.Price);
  v.omit("wasPrice", e.WasPrice);
  v("unit", e.Unit);
  v("byWeight", e.ByWeight);
  v.omit("group", e.Group);
  v.omit("plu", e.PLU);
  v.omit("photo", e.Photo);
  v.omit("restricted", e.Restricted);
  v.omit("minAge", e.MinAge);
}

template <json::FieldsOf<Group> S, class V>
void fields(S& g, V& v) {
  v("name", g.Name);
  v("entries", g.Entries);
}

}  // namespace rilo::products
