// What one feed knows of the stored catalogue while it is applied: every
// article by SKU, the back-office ids, barcodes and PLUs that recognise an
// incoming row, and the barcodes as stored. Read once when the feed begins and
// kept current as its rows are written, so no row needs a query to be matched.
// Used by import.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/products/products.h"
#include "core/store/store.h"

namespace rilo::store {

// The key under which a barcode recognises an article: its lenient 14-digit
// form after trimming blanks, or the trimmed code when it does not normalise.
struct BarcodeKey {
  std::string key;
  bool readable = false;  // normalised: key is the 14-digit code
};
BarcodeKey barcode_key(std::string_view code);

// The forms in which another writer may have stored a 14-digit code: the
// code itself, then its last 13, 12 and 8 digits where only zeros precede
// them.
std::vector<std::string_view> written_forms(std::string_view code);

class Identity {
 public:
  struct Article {
    std::string pos_id;
    bool listed = false;   // not disabled when the feed began
    bool existed = false;  // in the catalogue when the feed began
    bool written = false;  // written by this feed
    std::vector<std::string> codes;  // its rows in barcodes, as stored
    // Sellable (neither disabled nor held) with its PLU and scale item code
    // as written: the lane catalogue indexes these and refuses a duplicate.
    bool sellable = false;
    std::string plu, item_code;
    // The compared columns as stored when the feed began (compared_columns);
    // read only while the article is not written yet.
    std::string columns;
    // Its categories as stored (JSON), kept while a row holds it for an
    // undecided group.
    std::string categories;
  };

  // Another sellable article that already has a PLU or scale item code of p.
  struct Clash {
    std::string_view what;  // "PLU" or "scale item code"
    std::string code, other;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  // Reads the articles and the barcodes inside the feed's transaction, with
  // room for `incoming` more rows.
  static Result<Identity> Load(Queries& tx, std::size_t incoming);

  // The SKU under which the shop knows a row that carries a back-office id:
  // by that id, or, for an id not seen yet, by the first of its barcodes and
  // then its PLU that is known. Empty when nothing matches or pos_id is empty.
  std::string match(std::string_view pos_id, const std::vector<BarcodeKey>& barcodes,
                    std::string_view plu) const;

  Article* find(std::string_view sku);
  // The article stored as sku, made (as new to the catalogue) when missing;
  // true when it was made.
  std::pair<Article*, bool> entry(const std::string& sku);
  const Map<Article>& articles() const { return articles_; }

  // The SKU whose barcodes hold exactly this code, or nullptr.
  const std::string* holder(std::string_view code) const;

  // The other sellable article whose PLU or scale item code, as written,
  // equals sellable p's; none when p is not sellable.
  std::optional<Clash> clash(const products::Product& p) const;

  // The place of the next article this feed creates: after every article that
  // existed when it began, in feed order.
  std::int64_t next_position() { return next_position_++; }

  // Lets later rows recognise this article by its back-office id, its
  // barcodes (normalised) and its trimmed PLU.
  void recognise(const products::Product& p, std::string_view plu);

  // Records the article as written, with its back-office id and its codes
  // as stored now; a is its entry().
  void wrote(Article& a, const products::Product& p);

  // Moves the article stored as `from` to `to`; lookups that found `from`
  // find `to` from now on.
  void rename(const std::string& from, const std::string& to);

 private:
  // The live SKU a recognised key leads to, following this feed's renames.
  std::string live(const std::string& sku) const;

  Map<Article> articles_;
  Map<std::string> by_pos_, by_barcode_, by_plu_;
  Map<std::string> stored_;   // barcodes: code -> sku
  Map<std::string> renamed_;  // a SKU renamed by this feed -> its new SKU
  Map<std::string> sellable_plu_, sellable_item_code_;  // code as written -> sku
  std::int64_t next_position_ = 0;
};

}  // namespace rilo::store
