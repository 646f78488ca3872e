// Helpers shared by the store's source files; not part of its interface.
#pragma once

#include <string>
#include <vector>

#include "core/products/products.h"
#include "core/store/store.h"

namespace rilo::store {

// Sorts the list in place and encodes it as a JSON array ("[]" when empty).
std::string categories_json(std::vector<std::string>& categories);

// The stored columns of an article that upsert compares (all but sku,
// pos_id, position and updated_at), joined into one text: equal texts mean
// that writing the article would change none of them. The column list and
// the Row form read them in that order (kComparedColumns).
inline constexpr std::string_view kComparedColumns =
    "ntin, names, item_code, plu, price, promo_price, promo_from, promo_to, vat, unit, categories, marking, "
    "max_qty, min_weight, max_weight, shelf_group, in_picker, disabled, source_group, needs_review, review_reason";
std::string compared_columns(const products::Product& p);
std::string compared_columns(const Row& row, int first);

// Brings a file just opened to the current schema: tables and indexes
// created, the columns of older files added, stored barcodes repaired
// (schema.cpp).
Result<void> prepare_schema(DB& db);

// A transaction's outcome with where it ended: at BEGIN, inside the work, or
// at COMMIT, so that callers can name the step in their message.
struct Marked {
  Result<void> result;
  bool began = false;     // the work started
  bool finished = false;  // the work succeeded (so a failure is the COMMIT's)

  explicit operator bool() const { return result.has_value(); }
  // A BEGIN failure as "store: begin: <cause>", anything else unchanged.
  Result<void> plain() const {
    if (result || began) return result;
    return fail_wrap(result.error(), "store: begin");
  }
  // As plain(), and a COMMIT failure as "store: commit: <cause>".
  Result<void> with_commit() const {
    if (!result && finished) return fail_wrap(result.error(), "store: commit");
    return plain();
  }
};

template <class F>
Marked transact_marked(DB& db, F&& fn) {
  Marked m;
  m.result = db.transact([&](Tx& tx) -> Result<void> {
    m.began = true;
    auto r = fn(tx);
    m.finished = r.has_value();
    return r;
  });
  return m;
}

}  // namespace rilo::store
