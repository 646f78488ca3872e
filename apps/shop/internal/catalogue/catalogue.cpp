#include "apps/shop/internal/catalogue/catalogue.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock/calendar.h"
#include "core/photos/photos.h"
#include "core/store/import.h"
#include "core/store/mappings.h"
#include "core/store/photos.h"
#include "core/store/products.h"
#include "core/store/shared.h"
#include "core/text/text.h"

namespace rilo::catalogue {
namespace {

Error kinded(Error e, std::string_view kind) {
  e.kind = std::string(kind);
  return e;
}

// Staff badges are scanned at lanes: no article may carry one.
Result<void> check_staff_barcodes(const std::vector<products::Product>& items, const config::SharedConfig& shop) {
  for (const auto& s : shop.Staff) {
    if (s.Barcode.empty()) continue;
    for (const auto& p : items) {
      for (const auto& code : p.Barcodes) {
        if (code == s.Barcode)
          return fail(fmt::format("штрихкод {} принадлежит сотруднику {}", quote(code), quote(s.ID)),
                      std::string(kInvalid));
      }
    }
  }
  return {};
}

// The checks a saved catalogue (or one article of it) must pass: no staff
// badge, and articles that build under the shop's categories.
Result<void> check_articles(const std::vector<products::Product>& items,
                            const std::vector<products::EmbeddedBarcode>& templates,
                            const config::SharedConfig& shop) {
  if (auto r = check_staff_barcodes(items, shop); !r) return r;
  auto built = products::Catalog::FromRows(items, templates, config::from_shared(shop).CategoryBits());
  if (!built) return std::unexpected(kinded(built.error(), kInvalid));
  return {};
}

// The stored catalogue with the rules of the stored configuration. A rule
// set that does not build leaves no minimum ages.
Result<products::LiveCatalog> build_live(store::DB& db, const Clock& clock, const photos::Store* gallery,
                                         std::string version, std::optional<std::string> revision) {
  auto rows = store::Products(db);
  if (!rows) return std::unexpected(rows.error());
  auto templates = store::EmbeddedBarcodes(db);
  if (!templates) return std::unexpected(templates.error());
  config::Config cfg = config::Default();
  policy::RuleSet rules;
  if (auto doc = store::loadShared(db)) {
    cfg.Apply(*doc);
    if (auto r = cfg.RuleSet()) rules = std::move(*r);
  }
  auto built = products::Catalog::FromRows(std::move(*rows), *templates, cfg.CategoryBits());
  if (!built) return std::unexpected(built.error());
  // Promotions run by the shop's calendar, not the machine's.
  built->UseClock(clock, store::location(db));
  if (gallery) built->UsePhotos([gallery](std::string_view sku) { return gallery->URL(sku); });
  return products::LiveCatalog{std::move(version), std::move(revision), std::move(*built), std::move(rules)};
}

}  // namespace

// The spreadsheet loader's catalogue: loads go through the service; a
// photograph is recorded only for an article that is still there.
class Service::Sheets final : public sheetimport::Catalogue {
 public:
  explicit Sheets(Service& service) : service_(service) {}

  Result<feed::Result> Apply(const feed::Feed& feed) override { return service_.apply_feed(feed); }
  Result<feed::Result> Preview(const feed::Feed& feed) override {
    return service_.preview_feed(feed);
  }
  Result<std::map<std::string, std::string>> FetchedPhotoSources() override {
    return store::FetchedPhotoSources(service_.db_);
  }
  Result<void> RecordPhoto(store::PhotoRecord record) override {
    return service_.db_.transact([&](store::Tx& tx) -> Result<void> {
      auto there = store::article_exists(tx, record.SKU);
      if (!there) return std::unexpected(there.error());
      if (!*there) {
        // Renamed or removed while its picture was fetched: its file would
        // turn up under an article made later with the same code.
        if (service_.photos_ && !record.Path.empty()) (void)service_.photos_->Delete(record.SKU);
        return fail(fmt::format("товара «{}» больше нет в каталоге", record.SKU));
      }
      return store::RecordPhoto(tx, std::move(record));
    });
  }

 private:
  Service& service_;
};

Service::Service(store::DB& db, log::Logger& log, const Clock& clock, photos::Store* photos, SnapshotHook snapshot)
    : db_(db),
      log_(log),
      clock_(clock),
      photos_(photos),
      snapshot_(std::move(snapshot)),
      sheets_(std::make_unique<Sheets>(*this)) {}

Service::~Service() = default;

sheetimport::Catalogue& Service::sheet_catalogue() { return *sheets_; }

// --- Writers --------------------------------------------------------------

Result<feed::Result> Service::apply_feed(const feed::Feed& feed) {
  // Inside the feed's transaction, so that no photograph is saved or removed
  // under a code between the rename of its article and of its file.
  auto follow_renames = [this](const feed::Result& done) -> Result<void> {
    if (!photos_ || done.Renamed.empty()) return {};
    std::int64_t moved = 0;
    for (const auto& r : done.Renamed) {
      if (auto m = photos_->Rename(r.From, r.To); !m) {
        log_.warn("a photograph did not follow its article", {{"from", r.From}, {"to", r.To}, {"err", m.error()}});
        continue;
      }
      ++moved;
    }
    log_.info("photographs followed renamed articles",
              {{"renamed", static_cast<std::int64_t>(done.Renamed.size())}, {"moved", moved}});
    return {};
  };
  auto result = store::Apply(db_, feed, nullptr, follow_renames);
  if (!result) {
    log_.warn("a feed was refused", {{"source", log::clip(feed.Source)}, {"err", result.error()}});
    return result;
  }
  // A long list leaves many pages in the log: copied now, not by the next
  // receipt's or the console's small commit.
  if (auto c = db_.checkpoint(); !c) log_.warn("could not copy a price list's pages into the database", {{"err", c.error()}});
  log_.info("catalogue updated", {{"source", log::clip(feed.Source)},
                                  {"mode", result->Mode},
                                  {"created", result->Created},
                                  {"updated", result->Updated},
                                  {"delisted", result->Delisted},
                                  {"review", result->Review}});
  return result;
}

Result<feed::Result> Service::preview_feed(const feed::Feed& feed) { return store::Preview(db_, feed); }

Result<SavedArticle> Service::save_article(products::Product product, std::string_view photo,
                                           const config::SharedConfig& shop, bool release,
                                           const std::optional<std::string>& based_on) {
  if (text::trim_space(product.Price).empty())
    return fail("укажите цену товара — без неё его нельзя продать", std::string(kInvalid));
  if (auto r = settle_hold(product, release); !r) return std::unexpected(r.error());
  // The article's own values; codes of other articles are checked by the
  // store inside the transaction.
  if (auto r = check_articles({product}, {}, shop); !r) return std::unexpected(r.error());
  std::string jpeg;
  if (!photo.empty()) {
    if (!photos_) return fail("локальное хранилище фотографий не настроено", std::string(kNoPhotos));
    if (auto valid = photos::validSKU(product.SKU); !valid) return std::unexpected(photo_refused(product.SKU, valid.error()));
    // Decoded before the transaction: a large picture takes a while.
    auto prepared = photos::prepare(photo);
    if (!prepared) return std::unexpected(photo_refused(product.SKU, prepared.error()));
    jpeg = std::move(*prepared);
  }
  auto with_photo = [&](store::Tx& tx) -> Result<void> {
    if (jpeg.empty()) return {};
    if (auto r = photos_->Put(product.SKU, jpeg); !r) return r;
    return store::RecordPhoto(tx, {.SKU = product.SKU, .Path = photos::record_path(product.SKU)});
  };
  std::string version;
  if (auto r = store::SaveArticle(db_, product, with_photo, based_on, &version); !r) {
    if (r.error().is(store::kCodeTaken)) return std::unexpected(kinded(r.error(), kInvalid));
    return std::unexpected(r.error());
  }
  SavedArticle out{.product = std::move(product), .version = std::move(version)};
  if (photos_) out.photo = photos_->URL(out.product.SKU);
  return out;
}

Result<void> Service::settle_hold(products::Product& p, bool release) {
  if (!p.NeedsReview) return {};
  if (release) {
    // Released at no price it would sell for nothing.
    if (feed::price_missing(p.Price))
      return fail("укажите цену — без неё товар нельзя вернуть в продажу", std::string(kInvalid));
    p.NeedsReview = false;
    p.ReviewReason.clear();
    return {};
  }
  bool decided = false;
  if (auto group = text::trim_space(p.SourceGroup); !group.empty()) {
    auto mappings = store::Mappings(db_);
    if (!mappings) return std::unexpected(mappings.error());
    decided = std::any_of(mappings->begin(), mappings->end(),
                          [&](const store::Mapping& m) { return m.SourceGroup == group; });
  }
  feed::recheck_hold(p, decided);
  return {};
}

Result<std::int64_t> Service::save_whole(WholeSave save, const config::SharedConfig& shop) {
  if (save.products.empty()) return fail("пустой каталог остановит все кассы", std::string(kInvalid));
  std::vector<products::EmbeddedBarcode> templates;
  if (save.templates) {
    templates = *save.templates;
  } else {
    auto stored = store::EmbeddedBarcodes(db_);
    if (!stored) return std::unexpected(stored.error());
    templates = std::move(*stored);
  }
  if (auto r = check_articles(save.products, templates, shop); !r) return std::unexpected(r.error());
  const auto articles = static_cast<std::int64_t>(save.products.size());
  std::int64_t changed = 0;
  auto r = store::ReplaceAll(db_, std::move(save.products), save.templates, save.based_on, &changed);
  if (!r && r.error().is(store::kCatalogChanged)) {
    return fail(fmt::format("С тех пор как каталог был открыт, {}; правки не сохранены — обновите каталог и "
                            "внесите их снова",
                            text::plural(changed, "изменён {} товар", "изменены {} товара", "изменены {} товаров")),
                std::string(kChanged));
  }
  // Everything was checked before: what the store still refuses is a row it
  // cannot keep, which staff can mend.
  if (!r) return std::unexpected(kinded(r.error(), kInvalid));
  return articles;
}

Result<Wiped> Service::wipe() {
  Wiped out;
  if (snapshot_) {
    auto copy = snapshot_("before-wipe");
    if (!copy) {
      log_.error("could not take a copy before emptying the catalogue", {{"err", copy.error()}});
      return fail("не удалось сделать копию базы перед удалением — каталог не тронут", std::string(kNoSnapshot));
    }
    out.snapshot = std::move(*copy);
  }
  // The files go inside the transaction: a photograph saved for an article
  // made right after the wipe is not removed with the others.
  auto remove_files = [&](store::Tx&) -> Result<void> {
    if (!photos_) return {};
    auto [removed, r] = photos_->DeleteAll();
    if (!r) log_.warn("photographs were left behind after the catalogue was emptied", {{"err", r.error()}});
    out.photos = removed;
    return {};
  };
  auto articles = store::ClearCatalogue(db_, remove_files);
  if (!articles) return std::unexpected(articles.error());
  out.articles = *articles;
  return out;
}

// The log keeps the English reason; staff are told in Russian.
Error Service::photo_refused(std::string_view sku, const Error& err) {
  log_.warn("a photograph was refused", {{"sku", log::clip(sku)}, {"err", err}});
  return Error{photos::staff_reason(err), std::string(kBadPhoto)};
}

Result<std::string> Service::save_photo(std::string_view sku, std::string_view bytes) {
  if (!photos_) return fail("хранилище фотографий не настроено", std::string(kNoPhotos));
  if (sku.empty()) return fail("не указан товар", std::string(kUnknown));
  if (auto valid = photos::validSKU(sku); !valid) return std::unexpected(photo_refused(sku, valid.error()));
  auto jpeg = photos::prepare(bytes);
  if (!jpeg) return std::unexpected(photo_refused(sku, jpeg.error()));
  auto stored = db_.transact([&](store::Tx& tx) -> Result<void> {
    if (sku != photos::kLogo) {
      auto there = store::article_exists(tx, sku);
      if (!there) return std::unexpected(there.error());
      if (!*there) return fail(fmt::format("в прайсе нет товара «{}»", sku), std::string(kUnknown));
    }
    if (auto r = photos_->Put(sku, *jpeg); !r) return r;
    return store::RecordPhoto(tx, {.SKU = std::string(sku), .Path = photos::record_path(sku)});
  });
  if (!stored) return std::unexpected(stored.error());
  return photos_->URL(sku);
}

Result<void> Service::remove_photo(std::string_view sku) {
  if (!photos_) return fail("хранилище фотографий не настроено", std::string(kNoPhotos));
  return db_.transact([&](store::Tx& tx) -> Result<void> {
    if (auto r = photos_->Delete(sku); !r) return std::unexpected(kinded(r.error(), kInvalid));
    return store::DeletePhotoRecord(tx, sku);
  });
}

Result<std::int64_t> Service::decide_group(std::string_view group, std::vector<std::string> categories,
                                           std::string_view by) {
  return store::SetMapping(db_, group, std::move(categories), by);
}

Result<void> Service::reconcile_photos() {
  if (!photos_) return {};
  auto records = store::stored_photo_records(db_);
  if (!records) return std::unexpected(records.error());
  std::int64_t forgotten = 0;
  for (const auto& [sku, record] : *records) {
    if (photos_->has(sku)) continue;
    if (auto r = store::DeletePhotoRecord(db_, sku); !r) return r;
    ++forgotten;
  }
  if (forgotten > 0) log_.warn("photograph records without a file were forgotten", {{"records", forgotten}});
  return {};
}

// --- Readers --------------------------------------------------------------

Result<std::shared_ptr<const products::LiveCatalog>> Service::live() {
  // Both parts of the key are served from memory by the store until
  // something is written.
  auto read_key = [this](std::string& version, std::optional<std::string>& revision) -> Result<void> {
    auto v = store::CatalogVersion(db_);
    if (!v) return std::unexpected(v.error());
    auto r = store::shared_revision(db_);
    if (!r) return std::unexpected(r.error());
    version = std::move(*v);
    revision = std::move(*r);
    return {};
  };
  return live_.Get(
      read_key,
      [this](std::string version, std::optional<std::string> revision) {
        return build_live(db_, clock_, photos_, std::move(version), std::move(revision));
      },
      [this](const Error& err) {
        log_.error("the catalogue does not build; lanes keep the last good one", {{"err", err}});
      });
}

Result<hub::Catalog> Service::document() {
  // The version is read before the rows: a write in between makes a later
  // save based on it refused, never one that puts the write back.
  auto version = store::CatalogVersion(db_);
  if (!version) return std::unexpected(version.error());
  auto rows = store::Products(db_);
  if (!rows) return std::unexpected(rows.error());
  auto templates = store::EmbeddedBarcodes(db_);
  if (!templates) return std::unexpected(templates.error());
  hub::Catalog doc{.version = std::move(*version),
                   .products = std::move(*rows),
                   .embedded_barcodes = std::move(*templates)};
  for (const auto& p : doc.products) doc.unresolved += p.NeedsReview ? 1 : 0;
  doc.photos = photo_links(doc.products);
  return doc;
}

Result<hub::Catalog> Service::editor_document() {
  auto doc = document();
  if (!doc) return doc;
  const Period today = day_of(store::location(db_), clock_.now());
  auto changed = store::PriceChangedSince(db_, today.from);
  if (!changed) return std::unexpected(changed.error());
  doc->price_changed_today = std::move(*changed);
  return doc;
}

std::map<std::string, std::string> Service::photo_links(const std::vector<products::Product>& items) const {
  std::map<std::string, std::string> out;
  if (!photos_) return out;
  auto add = [&](std::string_view sku) {
    if (auto link = photos_->URL(sku); !link.empty()) out.emplace(sku, std::move(link));
  };
  for (const auto& p : items) add(p.SKU);
  add(photos::kLogo);
  return out;
}

}  // namespace rilo::catalogue
