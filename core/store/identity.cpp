// The catalogue as one feed sees it; see identity.h.
#include "core/store/identity.h"

#include <algorithm>

#include "core/catalog/catalog.h"
#include "core/money/money.h"
#include "core/store/internal.h"
#include "core/text/text.h"

namespace rilo::store {

BarcodeKey barcode_key(std::string_view code) {
  auto trimmed = text::trim_space(code);
  auto n = catalog::NormalizeLenient(trimmed);
  // An unreadable code still gets a key, so it can match a stored code with the same text;
  // readable = false keeps it from being saved.
  if (!n) return {std::string(trimmed), false};
  return {std::move(n->gtin), true};
}

// The results are views into code, whose string must outlive them. "00000012345670" gives all four
// forms, while "04601234567890" gives itself and its last 13 digits, since "04" is not all zeros.
std::vector<std::string_view> written_forms(std::string_view code) {
  std::vector<std::string_view> out{code};
  for (std::size_t n : {13, 12, 8}) {
    // Also keeps the unsigned subtraction below from wrapping on a code shorter than n.
    if (code.size() <= n) continue;
    auto head = code.substr(0, code.size() - n);
    if (head.find_first_not_of('0') == std::string_view::npos) out.push_back(code.substr(code.size() - n));
  }
  return out;
}

// Articles are read before barcodes, because the second pass attaches each code to an article
// already in the map.
Result<Identity> Identity::Load(Queries& tx, std::size_t incoming) {
  Identity id;
  auto have = tx.query_int("SELECT count(*) FROM products");
  if (!have) return fail_wrap(have.error(), "store: reading the catalogue");
  // Sized once: growing maps of this size rehash most of the time spent.
  const auto room = static_cast<std::size_t>(have->value_or(0)) + incoming;
  // Half as much again as the articles: 10000 stored and 2000 incoming give room for 18000 keys.
  for (auto* m : {&id.by_pos_, &id.by_barcode_, &id.stored_}) m->reserve(room + room / 2);
  id.articles_.reserve(room);
  // Starts at -1 so that an empty catalogue hands out position 0 first.
  std::int64_t last = -1;
  auto r = tx.query(fmt::format("SELECT sku, disabled, pos_id, plu, position, item_code, needs_review, {} "
                                "FROM products",
                                kComparedColumns),
                    {}, [&](const Row& row) {
                      std::string sku = row.text(0);
                      Article a;
                      a.listed = row.int64(1) != 1;
                      a.existed = true;
                      a.pos_id = row.text(2);
                      if (!a.pos_id.empty()) id.by_pos_[a.pos_id] = sku;
                      const std::string plu = row.text(3);
                      // Recognition uses the trimmed PLU of any article, disabled ones included;
                      // sellable_plu_ below holds the PLU untrimmed and for sellable articles
                      // only.
                      if (auto t = text::trim_space(plu); !t.empty()) id.by_plu_[std::string(t)] = sku;
                      last = std::max(last, row.int64(4));
                      a.sellable = a.listed && row.int64(6) == 0;
                      if (a.sellable) {
                        a.plu = plu;
                        a.item_code = row.text(5);
                        if (!a.plu.empty()) id.sellable_plu_.emplace(a.plu, sku);
                        if (!a.item_code.empty()) id.sellable_item_code_.emplace(a.item_code, sku);
                      }
                      // The compared columns follow the seven named in the SELECT, and categories
                      // is the eleventh of them. A column added before them shifts both offsets.
                      a.columns = compared_columns(row, 7);
                      a.categories = row.text(7 + 10);
                      id.articles_.emplace(std::move(sku), std::move(a));
                    });
  if (!r) return fail_wrap(r.error(), "store: reading the catalogue");
  id.next_position_ = last + 1;

  r = tx.query("SELECT code, sku FROM barcodes", {}, [&](const Row& row) {
    std::string code = row.text(0), sku = row.text(1);
    id.by_barcode_[barcode_key(code).key] = sku;
    if (auto it = id.articles_.find(sku); it != id.articles_.end()) it->second.codes.push_back(code);
    // Comes last because it moves both strings away. A code whose SKU has no article is stored
    // too, so holder() still reports it.
    id.stored_.emplace(std::move(code), std::move(sku));
  });
  if (!r) return fail_wrap(r.error(), "store: reading barcodes");
  return id;
}

// Walks a chain of renames, A to B to C, to its end. The result is empty when that SKU has no
// article, as can happen after recognise() for a row that was then rejected.
std::string Identity::live(const std::string& sku) const {
  const std::string* at = &sku;
  for (auto it = renamed_.find(*at); it != renamed_.end(); it = renamed_.find(*at)) at = &it->second;
  return articles_.contains(*at) ? *at : std::string();
}

std::string Identity::match(std::string_view pos_id, const std::vector<BarcodeKey>& barcodes,
                            std::string_view plu) const {
  // Without a back-office id a row stands for its own SKU, so shared barcodes or PLUs must not
  // redirect it.
  if (pos_id.empty()) return {};
  // A known id settles the matter, even if live() comes back empty; barcodes, in the row's order,
  // and then the PLU are tried only for an unknown id.
  if (auto it = by_pos_.find(pos_id); it != by_pos_.end()) return live(it->second);
  for (const auto& code : barcodes) {
    if (auto it = by_barcode_.find(code.key); it != by_barcode_.end()) return live(it->second);
  }
  if (!plu.empty()) {
    if (auto it = by_plu_.find(plu); it != by_plu_.end()) return live(it->second);
  }
  return {};
}

Identity::Article* Identity::find(std::string_view sku) {
  auto it = articles_.find(sku);
  return it == articles_.end() ? nullptr : &it->second;
}

// Compares the text exactly, so the caller asks once for each of the written_forms() of a code.
const std::string* Identity::holder(std::string_view code) const {
  auto it = stored_.find(code);
  return it == stored_.end() ? nullptr : &it->second;
}

std::optional<Identity::Clash> Identity::clash(const products::Product& p) const {
  if (p.Disabled || p.NeedsReview) return std::nullopt;
  const std::pair<std::string_view, const Map<std::string>*> kinds[] = {
      {"scale item code", &sellable_item_code_}, {"PLU", &sellable_plu_}};
  for (const auto& [what, held] : kinds) {
    // The label also selects the field: changing the text "PLU" in one place only would compare
    // item codes with PLUs.
    const std::string& code = what == "PLU" ? p.PLU : p.ItemCode;
    if (code.empty()) continue;
    auto it = held->find(code);
    // An article that keeps its own code finds itself here, which is no clash.
    if (it != held->end() && it->second != p.SKU) return Clash{what, code, it->second};
  }
  return std::nullopt;
}

// The feed calls this before its barcode and clash checks, so these keys may name a SKU that never
// gets an entry.
void Identity::recognise(const products::Product& p, std::string_view plu) {
  if (!p.PosID.empty()) by_pos_[p.PosID] = p.SKU;
  for (const auto& code : p.Barcodes) by_barcode_[code] = p.SKU;  // normalised: its own key
  if (!plu.empty()) by_plu_[std::string(plu)] = p.SKU;
}

// The pointer stays valid while other articles are added, since unordered_map does not move its
// elements on a rehash.
std::pair<Identity::Article*, bool> Identity::entry(const std::string& sku) {
  auto [it, made] = articles_.try_emplace(sku);
  return {&it->second, made};
}

void Identity::wrote(Article& a, const products::Product& p) {
  a.written = true;
  if (!p.PosID.empty()) a.pos_id = p.PosID;
  // Old codes are dropped before the new ones go in: from X, Y to Y, Z, X becomes free and Y is
  // set again. The owner check spares a code that another SKU holds by now.
  for (const auto& code : a.codes) {
    if (auto it = stored_.find(code); it != stored_.end() && it->second == p.SKU) stored_.erase(it);
  }
  a.codes = p.Barcodes;
  for (const auto& code : a.codes) stored_[code] = p.SKU;

  const auto release = [&](Map<std::string>& held, const std::string& code) {
    if (auto it = held.find(code); it != held.end() && it->second == p.SKU) held.erase(it);
  };
  // Still the previous state: the old PLU and item code must be released before the fields below
  // are overwritten. An article that stops being sellable thereby frees them for later rows.
  if (a.sellable) {
    release(sellable_plu_, a.plu);
    release(sellable_item_code_, a.item_code);
  }
  a.sellable = !p.Disabled && !p.NeedsReview;
  a.plu = a.sellable ? p.PLU : std::string();
  a.item_code = a.sellable ? p.ItemCode : std::string();
  if (!a.plu.empty()) sellable_plu_[a.plu] = p.SKU;
  if (!a.item_code.empty()) sellable_item_code_[a.item_code] = p.SKU;
}

// Maps compared directly by SKU are rewritten here; the recognition maps keep the old SKU and
// reach the new one through live().
void Identity::rename(const std::string& from, const std::string& to) {
  auto node = articles_.extract(from);
  if (node.empty()) return;
  const Article& a = node.mapped();
  for (const auto& code : a.codes) stored_[code] = to;
  if (a.sellable) {
    if (!a.plu.empty()) sellable_plu_[a.plu] = to;
    if (!a.item_code.empty()) sellable_item_code_[a.item_code] = to;
  }
  // Re-keying the extracted node keeps the article's data in place. The name must be unused, or
  // the insert would not take the node; the feed checks that first.
  node.key() = to;
  articles_.insert(std::move(node));
  // Keeps the chain free of loops: after A to B and then B to A, a leftover A to B entry would
  // make live() run for ever.
  renamed_.erase(to);
  renamed_[from] = to;
}

}  // namespace rilo::store
