// The catalogue tables: articles, their barcodes, the embedded-barcode
// templates and the catalogue version that lanes and caches watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/products/products.h"
#include "core/store/store.h"

namespace rilo::store {

// Every article in catalogue order (position, then SKU), barcodes in
// ascending code order.
Result<std::vector<products::Product>> Products(DB& db);
// The templates in stored order.
Result<std::vector<products::EmbeddedBarcode>> EmbeddedBarcodes(DB& db);
Result<std::int64_t> Count(DB& db);
// Articles held for a manager to look at (NeedsReview).
Result<std::int64_t> CountUnresolved(DB& db);
// "<articles>-<latest updated_at>-<photos>-<latest fetched_at>": changes
// with any write to an article or a photograph record. Served from memory
// until a writer invalidates it (see Queries::invalidate_catalog_version).
Result<std::string> CatalogVersion(DB& db);
// Replaces every article (positions in list order) in one transaction.
// Without templates (nullopt) the stored ones stay; an empty list removes
// them.
Result<void> ReplaceAll(DB& db, std::vector<products::Product> products,
                        const std::optional<std::vector<products::EmbeddedBarcode>>& templates);
// Removes every article, its barcodes and photograph records; templates,
// mappings and the import history stay. Returns how many articles there
// were.
Result<std::int64_t> ClearCatalogue(DB& db);

// Writes one article inside tx at the given time: every column from p except
// that an existing row keeps its position, and keeps its pos_id when p's is
// empty. p.Categories is sorted in place. Replaces the article's barcodes
// with p.Barcodes as given (callers normalise them). A caller that knows the
// article's codes as stored passes them as `stored`, and only the difference
// is written. Shared by every writer of whole articles.
Result<void> upsert(Tx& tx, std::int64_t position, Time at, products::Product& p,
                    const std::vector<std::string>* stored = nullptr);

// Brings stored barcodes to the 14-digit form, dropping unreadable codes and
// later duplicates; the last step of every opening.
Result<void> repairBarcodes(DB& db);

}  // namespace rilo::store
