#include "apps/shop/internal/hubserver/context.h"

#include <chrono>

#include "apps/shop/internal/hubserver/tarvo.h"
#include "core/photos/photos.h"
#include "core/store/products.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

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

Context::Context(store::DB& db, log::Logger& log, const Clock& clock, std::string shop_name,
                 std::string lane_key, std::string import_key, std::string version)
    : db(db),
      log(log),
      clock(clock),
      shop_name(std::move(shop_name)),
      lane_key(std::move(lane_key)),
      import_key(std::move(import_key)),
      version(std::move(version)),
      started_at(clock.now()),
      sessions(clock, {.lifetime = std::chrono::hours(8), .cookie = "rilo_shop"}),
      limiter(clock),
      confirmations(clock),
      slowdown(clock),
      cabinet_(std::make_unique<Cabinet>(*this)) {}

Context::~Context() = default;

Result<std::shared_ptr<const products::LiveCatalog>> Context::catalogFor() {
  // Both parts of the key are served from memory by the store until
  // something is written.
  auto read_key = [this](std::string& version, std::optional<std::string>& revision) -> Result<void> {
    auto v = store::CatalogVersion(db);
    if (!v) return std::unexpected(v.error());
    auto r = store::shared_revision(db);
    if (!r) return std::unexpected(r.error());
    version = std::move(*v);
    revision = std::move(*r);
    return {};
  };
  return live_.Get(
      read_key,
      [this](std::string version, std::optional<std::string> revision) {
        return build_live(db, clock, photos, std::move(version), std::move(revision));
      },
      [this](const Error& err) {
        log.error("the catalogue does not build; lanes keep the last good one", {{"err", err}});
      });
}

Result<hub::Catalog> Context::catalogDocument(std::string version) {
  auto rows = store::Products(db);
  if (!rows) return std::unexpected(rows.error());
  auto templates = store::EmbeddedBarcodes(db);
  if (!templates) return std::unexpected(templates.error());
  hub::Catalog doc{.version = std::move(version), .products = std::move(*rows), .embedded_barcodes = std::move(*templates)};
  for (const auto& p : doc.products) doc.unresolved += p.NeedsReview ? 1 : 0;
  doc.photos = photoMap(doc.products);
  return doc;
}

std::map<std::string, std::string> Context::photoMap(const std::vector<products::Product>& items) const {
  std::map<std::string, std::string> out;
  if (!photos) return out;
  auto add = [&](std::string_view sku) {
    if (auto link = photos->URL(sku); !link.empty()) out.emplace(sku, std::move(link));
  };
  for (const auto& p : items) add(p.SKU);
  add(photos::kLogo);
  return out;
}

httpd::Handler Context::rebuilding_catalog(httpd::Handler handler) {
  return [this, handler = std::move(handler)](httpd::Request& req, httpd::Response& res) {
    handler(req, res);
    // A failed build is logged by catalogFor, and lanes keep the last good one.
    if (res.status >= 200 && res.status < 300) (void)catalogFor();
  };
}

void Baskets::remember(const std::string& lane_id, std::vector<hub::BasketLine> lines) {
  std::unique_lock lock(mu_);
  if (lines.empty()) {
    lines_.erase(lane_id);
  } else {
    lines_.insert_or_assign(lane_id, std::move(lines));
  }
}

std::vector<hub::BasketLine> Baskets::basketOf(std::string_view lane_id) const {
  std::shared_lock lock(mu_);
  auto it = lines_.find(lane_id);
  return it == lines_.end() ? std::vector<hub::BasketLine>{} : it->second;
}

void Context::OnSnapshot(SnapshotHook hook) {
  std::unique_lock lock(hook_mu_);
  snapshot_ = std::move(hook);
}

std::optional<Result<std::string>> Context::snapshot(std::string_view reason) {
  SnapshotHook hook;
  {
    std::shared_lock lock(hook_mu_);
    hook = snapshot_;
  }
  // Called outside the lock: a copy of a large database takes a while.
  if (!hook) return std::nullopt;
  return hook(reason);
}

}  // namespace rilo::hubserver
