// The catalogue tables: articles, their barcodes, the embedded-barcode
// templates and the catalogue version that lanes and caches watch.
#pragma once

#include <cstdint>
#include <functional>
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
// The version of a catalogue without articles or photograph records.
inline constexpr std::string_view kEmptyCatalogVersion = "0--0-";

// Error kind of a save refused because the articles changed since the
// catalogue version it was based on.
inline constexpr std::string_view kCatalogChanged = "catalog_changed";
// Error kind of an article refused because another article holds one of its
// barcodes, or (for a sellable one) its PLU or scale item code, in the words
// the catalogue build uses ("products: barcode … belongs to both … and …").
inline constexpr std::string_view kCodeTaken = "code_taken";

// Replaces every article (positions in list order) in one transaction.
// Without templates (nullopt) the stored ones stay; an empty list removes
// them. With based_on (a CatalogVersion), the save is refused with
// kCatalogChanged when any article was written or removed since that
// version, and *changed (when given) receives how many.
Result<void> ReplaceAll(DB& db, std::vector<products::Product> products,
                        const std::optional<std::vector<products::EmbeddedBarcode>>& templates,
                        const std::optional<std::string>& based_on = std::nullopt,
                        std::int64_t* changed = nullptr);
// How many articles were written or removed since the given CatalogVersion
// (photograph records aside): 0 when the articles are as they were; at least
// 1 when they are not, or when the text is no version.
Result<std::int64_t> changed_since(Tx& tx, std::string_view version);
// Saves one article in one transaction, touching no other: its row (an
// existing article keeps its place, a new one goes last) and its barcodes,
// brought to the 14-digit form where they read as one and written only
// where they differ. Refused with kCodeTaken when another article holds one
// of its codes, checked inside the transaction. `inside`, when given, runs in
// the same transaction after the write (a photograph and its record), so
// that either all of it is kept or none. With based_on (a CatalogVersion)
// and version_after, *version_after receives the version this save leaves
// when nothing else changed since based_on, read inside the transaction; it
// is left empty otherwise, so that an editor based on based_on stays stale.
Result<void> SaveArticle(DB& db, products::Product& p, const std::function<Result<void>(Tx&)>& inside = {},
                         const std::optional<std::string>& based_on = std::nullopt,
                         std::string* version_after = nullptr);
// Removes every article, its barcodes and photograph records; templates,
// mappings and the import history stay. Returns how many articles there
// were. `inside`, when given, runs in the same transaction after the rows
// are gone (the photograph files), so that no writer comes in between.
Result<std::int64_t> ClearCatalogue(DB& db, const std::function<Result<void>(Tx&)>& inside = {});

// Writes one article inside tx at the given time: every column from p except
// that an existing row keeps its position, and keeps its pos_id when p's is
// empty. p.Categories is sorted in place. Replaces the article's barcodes
// with p.Barcodes as given (callers normalise them), writing only the
// difference from the stored ones (read here unless the caller passes them
// as `stored`). A row that would stay as it is keeps its stamp, so the
// catalogue version moves only with a real change. An existing row whose
// price or promotional price changes takes `at` as its price change; a new
// row takes price_changed_at (empty: never changed). Shared by every writer
// of whole articles.
Result<void> upsert(Tx& tx, std::int64_t position, Time at, products::Product& p,
                    const std::vector<std::string>* stored = nullptr, std::string_view price_changed_at = {});
// The articles (by SKU, ascending) whose price or promotional price changed
// at or after `from`; an article's first price is no change.
Result<std::vector<std::string>> PriceChangedSince(DB& db, Time from);

// Brings stored barcodes to the 14-digit form, dropping unreadable codes and
// later duplicates; the last step of every opening.
Result<void> repairBarcodes(DB& db);

}  // namespace rilo::store
