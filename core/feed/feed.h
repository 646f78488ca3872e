// A price list as every source hands it to the catalogue: the 1C upload,
// the cabinet pull and a spreadsheet each become one Feed. Beside the
// document are the rules of one row that need no catalogue: the article a
// row describes (with its hold for review) and the checks of its own values.
// The catalogue side (matching rows to stored articles, delisting, the
// history) is store::Apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/record.h"
#include "core/products/products.h"

namespace rilo::feed {

inline constexpr std::string_view kFull = "full";        // articles not listed are delisted
inline constexpr std::string_view kPartial = "partial";  // only listed articles change

// One incoming row. Prices and VAT are texts as the source has them.
struct Item {
  std::string SKU;
  std::string PosID;  // the back office's own id; survives renames of SKU
  std::string NTIN;
  std::string Name;  // Russian, required
  std::string NameKK;
  std::string NameEN;
  std::string Group;  // the back office's product group
  std::vector<std::string> Barcodes;
  std::string PLU;
  std::string ItemCode;
  std::string Price;  // tenge
  std::string PromoPrice;
  std::string PromoFrom;
  std::string PromoTo;
  std::string VAT;
  std::string Unit;  // "piece" or "kg"
  std::string Marking;
  std::int64_t MaxQty = 0;
  std::int64_t MinWeight = 0;
  std::int64_t MaxWeight = 0;
  std::string Shelf;  // the picker's shelf, when the source knows one
  bool Delisted = false;
};

// The import document.
struct Feed {
  std::string Mode;    // kFull or kPartial
  std::string Source;  // recorded in the history
  std::vector<Item> Items;
  bool ConfirmTruncation = false;  // a much shorter full list is right
  bool HoldWithoutPrice = false;   // rows without a price are held, not refused
  // Set by the receiving code, never read from JSON: rows the shop does not
  // know are skipped, and a full feed delists only articles with a
  // back-office id.
  bool UpdateKnownOnly = false;
};

struct Rejection {
  std::string SKU;
  std::string Reason;
};

// An article whose code was changed to follow the back office.
struct Rename {
  std::string From;
  std::string To;
};

// Articles on sale before a feed that it held for review, by why: a group
// nobody decided, or (Group empty) a missing price.
struct HeldGroup {
  std::string Group;
  std::int64_t Articles = 0;
};

// What one feed did (or, from Preview, would do).
struct Result {
  std::string Mode;
  std::int64_t Items = 0;     // rows in the feed
  std::int64_t Created = 0;   // written, did not exist
  std::int64_t Updated = 0;   // written, existed (changed or not)
  std::int64_t Delisted = 0;  // switched off by a full feed
  std::int64_t Review = 0;    // written and held for review
  std::vector<std::string> NewGroups;  // groups met without a mapping, sorted
  std::vector<Rejection> Rejected;
  std::vector<Rename> Renamed;
  std::vector<HeldGroup> Withheld;  // by group name, the missing price first
};

// Error kind of a full feed refused because it would delist too much.
inline constexpr std::string_view kTruncated = "truncated";

// The refusal of a full feed that would delist more than 40 % of the
// articles it could delist.
struct Truncated {
  std::int64_t Have = 0;         // articles it could delist
  std::int64_t Incoming = 0;     // size of the feed
  std::int64_t WouldDelist = 0;  // articles it would switch off
  Error error() const;           // kind kTruncated
};

// JSON. Item: every key but "sku", "name" and "price" is left out when
// empty. Result: "newGroups", "rejected", "renamed" and "withheld" are left
// out when empty. Feed: "mode", "source", "items", "confirmTruncation",
// "holdWithoutPrice" (UpdateKnownOnly never travels).
template <json::FieldsOf<Item> S, class V>
void fields(S& i, V& v) {
  v("sku", i.SKU);
  v.omit("posId", i.PosID);
  v.omit("ntin", i.NTIN);
  v("name", i.Name);
  v.omit("nameKk", i.NameKK);
  v.omit("nameEn", i.NameEN);
  v.omit("group", i.Group);
  v.omit("barcodes", i.Barcodes);
  v.omit("plu", i.PLU);
  v.omit("itemCode", i.ItemCode);
  v("price", i.Price);
  v.omit("promoPrice", i.PromoPrice);
  v.omit("promoFrom", i.PromoFrom);
  v.omit("promoTo", i.PromoTo);
  v.omit("vat", i.VAT);
  v.omit("unit", i.Unit);
  v.omit("marking", i.Marking);
  v.omit("maxQty", i.MaxQty);
  v.omit("minWeight", i.MinWeight);
  v.omit("maxWeight", i.MaxWeight);
  v.omit("shelf", i.Shelf);
  v.omit("delisted", i.Delisted);
}

template <json::FieldsOf<Feed> S, class V>
void fields(S& f, V& v) {
  v("mode", f.Mode);
  v("source", f.Source);
  v("items", f.Items);
  v("confirmTruncation", f.ConfirmTruncation);
  v("holdWithoutPrice", f.HoldWithoutPrice);
}

template <json::FieldsOf<Rejection> S, class V>
void fields(S& r, V& v) {
  v("sku", r.SKU);
  v("reason", r.Reason);
}

template <json::FieldsOf<Rename> S, class V>
void fields(S& r, V& v) {
  v("from", r.From);
  v("to", r.To);
}

template <json::FieldsOf<HeldGroup> S, class V>
void fields(S& w, V& v) {
  v("group", w.Group);
  v("articles", w.Articles);
}

template <json::FieldsOf<Result> S, class V>
void fields(S& r, V& v) {
  v("mode", r.Mode);
  v("items", r.Items);
  v("created", r.Created);
  v("updated", r.Updated);
  v("delisted", r.Delisted);
  v("review", r.Review);
  v.omit("newGroups", r.NewGroups);
  v.omit("rejected", r.Rejected);
  v.omit("renamed", r.Renamed);
  v.omit("withheld", r.Withheld);
}


// The checks Apply makes of one row's own values (price, promotion, VAT,
// unit, marking, limits) before it looks at the catalogue, for readers that
// list a bad row in their own report instead of handing it on. The error's
// text is the reason Apply would give.
rilo::Result<void> check_values(const Item& it);

// Why an article without a price is held for review.
inline constexpr std::string_view kNoPriceReason =
    "цена не указана — товар не продаётся, пока менеджер её не поставит";
// Why an article priced 0 is held, where rows without a price are: a 0 is
// a price nobody set, not a gift.
inline constexpr std::string_view kZeroPriceReason =
    "цена 0 — товар не продаётся, пока менеджер не поставит цену";

// Whether a price leaves an article unsellable: missing, or a number not
// above zero. A text that is no number at all is left for the catalogue's
// own checks.
bool price_missing(std::string_view price);

// An article's hold after a manager saved it: the missing-price reason goes
// once it has a price, the group's once the group is decided; any other
// reason stays, and so does the hold while one is left.
void recheck_hold(products::Product& p, bool group_decided);

// Back-office group -> the shop's categories decided for it.
struct GroupHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Groups = std::unordered_map<std::string, std::vector<std::string>, GroupHash, std::equal_to<>>;

// The article a row describes, with its hold for review (no price or a
// price of 0 when hold_without_price, or a group nobody decided); the
// failure's text is the row's rejection.
rilo::Result<products::Product> resolve(const Item& it, bool hold_without_price, const Groups& groups);

// The checks the lane catalogue makes of one article's own values (price,
// promotion, VAT, unit, marking, limits), so that one bad row cannot stop
// the whole catalogue from building. Barcodes and categories are left out.
rilo::Result<void> check_article(const products::Product& p);

}  // namespace rilo::feed
