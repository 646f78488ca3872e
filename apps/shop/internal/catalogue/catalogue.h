// The catalogue service: the one owner of every change to the catalogue and
// of the live catalogue that lanes' lookups answer from.
//
// Writers: price lists (the 1C upload, the cabinet pull, a spreadsheet), one
// article or the whole catalogue saved from the console, the wipe, and a
// manager's decision about a back-office group. Each is one store
// transaction that checks what it depends on inside that transaction, so
// nothing a concurrent writer acknowledged is put back; photographs follow
// renamed articles inside the same transaction.
//
// Readers: the live catalogue (rebuilt once per change of the catalogue
// version or the configuration revision), the whole document as lanes
// download it and the editor shows it, and the photograph links.
//
// Thread rules: every method may be called from any thread. Writes are
// serialised by the store's one connection; concurrent callers of live()
// wait for one rebuild. The photo store, when given, must outlive the
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/config/config.h"
#include "core/errors/errors.h"
#include "core/hub/hub.h"
#include "core/log/log.h"
#include "core/products/live.h"
#include "core/sheetimport/apply.h"
#include "core/feed/feed.h"

namespace rilo::store {
class DB;
}

namespace rilo::photos {
class Store;
}

namespace rilo::catalogue {

// Error kinds of the writers. Other failures are the store's (a database
// error) and carry no kind.
inline constexpr std::string_view kInvalid = "invalid";          // the change breaks the catalogue; text for staff
inline constexpr std::string_view kChanged = "catalog_changed";  // the catalogue moved since the edit began
inline constexpr std::string_view kBadPhoto = "invalid_photo";   // the picture was refused; text for staff
inline constexpr std::string_view kNoPhotos = "photos_off";      // this server keeps no photographs
inline constexpr std::string_view kNoSnapshot = "no_snapshot";   // the copy before a wipe failed
inline constexpr std::string_view kUnknown = "unknown_sku";      // no such article; text for staff

// One article saved from the console.
struct SavedArticle {
  products::Product product;  // as stored: barcodes in their 14-digit form
  std::string photo;          // its photograph's link; empty without one
  // The catalogue's version after the save, when nothing but this save
  // changed it since the editor's; empty otherwise.
  std::string version;
};

// A whole-catalogue save.
struct WholeSave {
  std::vector<products::Product> products;
  std::optional<hub::TemplateList> templates;  // nullopt keeps the stored ones
  // The catalogue version the editor loaded; nullopt saves whatever the
  // catalogue is now.
  std::optional<std::string> based_on;
};

struct Wiped {
  std::int64_t articles = 0;
  std::int64_t photos = 0;
  std::string snapshot;  // the copy's path; empty when no copy is taken
};

class Service {
 public:
  // Takes a copy of the database before an irreversible change and returns
  // its path.
  using SnapshotHook = std::function<Result<std::string>(std::string_view reason)>;

  // photos may be null (this server keeps none); snapshot may be empty (no
  // copy is taken before a wipe).
  Service(store::DB& db, log::Logger& log, const Clock& clock, photos::Store* photos, SnapshotHook snapshot = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Writers ---

  // A price list from any source, in one transaction; renamed articles take
  // their photographs along before it commits. Errors: the store's (a
  // refused list: a truncated full list, a bad mode; or the database).
  Result<feed::Result> apply_feed(const feed::Feed& feed);
  // The same, keeping nothing.
  Result<feed::Result> preview_feed(const feed::Feed& feed);
  // The spreadsheet loader's view of the catalogue, whose loads go through
  // apply_feed.
  sheetimport::Catalogue& sheet_catalogue();

  // One article (and its photograph, when photo holds the picture's bytes)
  // in one transaction, checked against the shop's configuration and the
  // other articles as they stand inside it; no other article is touched.
  // A held article is released once what held it is mended (a price, a
  // decided group), or at once with release. With based_on (the version the
  // editor loaded) the reply's version is the one this save leaves, or
  // empty when something else changed the catalogue since. Errors:
  // kInvalid, kBadPhoto, kNoPhotos, or the store's.
  Result<SavedArticle> save_article(products::Product product, std::string_view photo,
                                    const config::SharedConfig& shop, bool release = false,
                                    const std::optional<std::string>& based_on = std::nullopt);
  // Every article at once. Errors: kInvalid (an empty list, a catalogue that
  // does not build), kChanged (articles changed since based_on; the message
  // is for staff), or the store's.
  Result<std::int64_t> save_whole(WholeSave save, const config::SharedConfig& shop);
  // The catalogue emptied after a copy of the database; the shop's logo
  // stays. Errors: kNoSnapshot, or the store's.
  Result<Wiped> wipe();
  // A photograph for a stored article (or the shop's logo), decoded before
  // and recorded inside one transaction that finds the article still there.
  // Returns its link. Errors: kNoPhotos, kUnknown, kBadPhoto, or the store's.
  Result<std::string> save_photo(std::string_view sku, std::string_view bytes);
  // An article's photograph and its record removed together. Errors:
  // kNoPhotos, kInvalid (no valid article code, or the file would not go),
  // or the store's.
  Result<void> remove_photo(std::string_view sku);
  // A back-office group decided: its articles re-resolved. Returns how many
  // of them are now not held. Errors: the store's.
  Result<std::int64_t> decide_group(std::string_view group, std::vector<std::string> categories,
                                    std::string_view by);

  // Forgets photograph records whose file is gone (a stop between removing
  // a file and its record), so that their links are fetched again.
  Result<void> reconcile_photos();

  // --- Readers ---

  // The live catalogue. Errors: the store's or the catalogue build's (lanes
  // keep the last good one, which this returns while there is one).
  Result<std::shared_ptr<const products::LiveCatalog>> live();
  // The whole catalogue as lanes download it and the editor shows it, with
  // the version it was read at. Errors: the store's.
  Result<hub::Catalog> document();
  // document() with what the editor alone is given: the articles whose
  // price changed since the shop's midnight. Errors: the store's.
  Result<hub::Catalog> editor_document();
  // SKU -> photograph link of the articles (and the shop's logo) that have
  // one; empty without a photo store.
  std::map<std::string, std::string> photo_links(const std::vector<products::Product>& items) const;
  // Forgets the live catalogue so that the next lookup rebuilds it.
  void drop_live() { live_.Drop(); }
  // How many times the live catalogue has been built.
  int live_builds() const { return live_.builds(); }

  photos::Store* photo_store() const { return photos_; }

 private:
  class Sheets;

  Error photo_refused(std::string_view sku, const Error& err);
  // Clears what no longer holds an article back (see save_article).
  Result<void> settle_hold(products::Product& p, bool release);

  store::DB& db_;
  log::Logger& log_;
  const Clock& clock_;
  photos::Store* const photos_;
  const SnapshotHook snapshot_;
  products::LiveCache live_;
  std::unique_ptr<sheetimport::Catalogue> sheets_;
};

}  // namespace rilo::catalogue
