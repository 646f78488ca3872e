/*
 * Turns one row of a price list into an article and decides whether it is held for review. resolve
 * copies the row's values, fills in defaults and joins the reasons for a hold into one text with
 * "; ". recheck_hold later splits that text at the same separator and compares the pieces, so the
 * two must agree on separator and wording. check_values runs resolve and passes the product to
 * check_article, which has the catalogue code judge it alone.
 */
#include "core/feed/feed.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::feed {
namespace {

using products::Product;

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

}  // namespace

Error Truncated::error() const {
  return Error{fmt::format("store: this full feed lists {} articles against {} in the catalogue and "
                           "would delist {} of them; that usually means the export was cut short. "
                           "Send it again, or set confirmTruncation if the assortment really did "
                           "shrink",
                           Incoming, Have, WouldDelist),
               std::string(kTruncated)};
}

bool price_missing(std::string_view price) {
  auto p = text::trim_space(price);
  if (p.empty()) return true;
  // One sign only: from_chars takes no '+', so it is dropped here, but "+-5"
  // is no number.
  if (p.front() == '+') {
    p.remove_prefix(1);
    if (!p.empty() && (p.front() == '-' || p.front() == '+')) return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole text must parse: "12,5" stops at the comma and a lone "+" leaves nothing to read, so
  // both return false.
  if (ec != std::errc() || end != p.data() + p.size()) return false;
  // The negated test makes "0", "-3" and also NaN (from_chars accepts "nan") count as missing; v
  // <= 0 would let NaN through.
  return !(v > 0);
}

namespace {

// recheck_hold finds this reason by exact comparison, so new wording would no longer match holds
// already stored with the old one.
std::string group_reason(std::string_view group) {
  return fmt::format("группа «{}» не сопоставлена ни с одной категорией — решите, есть ли возрастное ограничение",
                     group);
}

}  // namespace

void recheck_hold(Product& p, bool group_decided) {
  if (!p.NeedsReview) return;
  const std::string group = group_reason(text::trim_space(p.SourceGroup));
  std::vector<std::string_view> kept;
  std::string_view rest = p.ReviewReason;
  // Takes one reason per turn: "a; b" gives "a", skips the two separator characters, then gives
  // "b" and leaves rest empty.
  while (!rest.empty()) {
    const auto cut = rest.find("; ");
    const std::string_view reason = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    if (reason == kNoPriceReason && !price_missing(p.Price)) continue;
    if (reason == group && group_decided) continue;
    kept.push_back(reason);
  }
  // A hold nobody gave a reason for stays a hold.
  if (kept.empty() && p.ReviewReason.empty()) return;
  // The views in kept point into p.ReviewReason; the new text is built in full before the
  // assignment replaces the old one.
  p.ReviewReason = fmt::format("{}", fmt::join(kept, "; "));
  p.NeedsReview = !kept.empty();
}

rilo::Result<Product> resolve(const Item& it, bool hold_without_price, const Groups& groups) {
  Product p;
  p.SKU = trimmed(it.SKU);
  if (p.SKU.empty()) return fail("no sku");
  if (text::trim_space(it.Name).empty()) return fail("no name");
  std::vector<std::string> reasons;
  p.Price = trimmed(it.Price);
  if (p.Price.empty()) {
    if (!hold_without_price) return fail("no price");
    p.Price = "0";
    reasons.emplace_back(kNoPriceReason);
  } else if (auto price = money::ParseTenge(p.Price); hold_without_price && price && *price == money::Amount(0)) {
    // Needs a price that parses to exactly 0. A text ParseTenge refuses stays in p.Price and adds
    // no reason here.
    reasons.emplace_back(kZeroPriceReason);
  }
  p.PosID = trimmed(it.PosID);
  p.NTIN = it.NTIN;
  p.Names.emplace("ru", it.Name);
  if (!it.NameKK.empty()) p.Names.emplace("kk", it.NameKK);
  if (!it.NameEN.empty()) p.Names.emplace("en", it.NameEN);
  p.ItemCode = it.ItemCode;
  p.PLU = it.PLU;
  p.PromoPrice = trimmed(it.PromoPrice);
  p.PromoFrom = trimmed(it.PromoFrom);
  p.PromoTo = trimmed(it.PromoTo);
  p.VAT = trimmed(it.VAT);
  if (p.VAT.empty()) p.VAT = "16";
  p.Unit = trimmed(it.Unit);
  if (p.Unit.empty()) p.Unit = "piece";
  p.Marking = it.Marking;
  p.MaxQty = it.MaxQty;
  p.MinWeight = it.MinWeight;
  p.MaxWeight = it.MaxWeight;
  // A shelf that is not blank wins over the back office's group: Shelf "Milk" with Group "Dairy"
  // gives Group "Milk", while SourceGroup is still "Dairy".
  p.Group = !text::trim_space(it.Shelf).empty() ? it.Shelf
            : !text::trim_space(it.Group).empty() ? it.Group
                                                    : std::string();
  p.InPicker = !it.PLU.empty() || it.Unit == "kg";
  p.Disabled = it.Delisted;
  p.SourceGroup = trimmed(it.Group);
  if (!p.SourceGroup.empty()) {
    // Being in the map is what counts as decided: a group mapped to an empty list of categories
    // causes no hold.
    if (auto g = groups.find(p.SourceGroup); g != groups.end()) {
      p.Categories = g->second;
    } else {
      reasons.push_back(group_reason(p.SourceGroup));
    }
  }
  p.NeedsReview = !reasons.empty();
  for (const auto& r : reasons) {
    if (!p.ReviewReason.empty()) p.ReviewReason += "; ";
    p.ReviewReason += r;
  }
  return p;
}

// Barcodes are normalised by the feed's reader and categories come from the
// shop's mappings: both are left out of the probe.
rilo::Result<void> check_article(const Product& p) {
  Product probe = p;
  probe.Barcodes.clear();
  probe.Categories.clear();
  probe.Disabled = true;  // checked, not indexed
  std::vector<Product> one;
  one.push_back(std::move(probe));
  auto c = products::Catalog::FromRows(std::move(one), {}, {});
  if (!c) return std::unexpected(c.error());
  return {};
}

rilo::Result<void> check_values(const Item& it) {
  // With holding switched on, a row without a price passes as "0" instead of failing. The empty
  // mappings can only add a review reason, which is dropped with the product.
  auto p = resolve(it, true, {});
  if (!p) return std::unexpected(p.error());
  return check_article(*p);
}

}  // namespace rilo::feed
