#include "apps/shop/internal/hubserver/admin.h"

#include <algorithm>
#include <filesystem>

#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/hubserver/tarvo.h"
#include "core/crypto/crypto.h"
#include "core/hub/hub.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/photos/photos.h"
#include "core/store/import.h"
#include "core/store/mappings.h"
#include "core/store/photos.h"
#include "core/store/products.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kImportPath = "/api/v1/import/products";
constexpr std::string_view kWipeWord = "УДАЛИТЬ";
constexpr size_t kMaxPhotoBytes = 12 << 20;

struct CatalogSave {
  std::string pin;
  hub::Catalog catalog;
};

template <json::FieldsOf<CatalogSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("catalog", r.catalog);
}

struct ProductSave {
  std::string pin;
  products::Product product;
  std::string photo_data;
};

template <json::FieldsOf<ProductSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("product", r.product);
  v.omit("photoData", r.photo_data);
}

struct ClearBody {
  std::string pin;
  std::string confirm;
};

template <json::FieldsOf<ClearBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("confirm", r.confirm);
}

struct MappingBody {
  std::string pin;
  std::string source_group;
  std::vector<std::string> categories;
};

template <json::FieldsOf<MappingBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("sourceGroup", r.source_group);
  v("categories", r.categories);
}

// Staff badges are scanned at lanes: no article may carry one.
Result<void> check_staff_barcodes(const std::vector<products::Product>& items,
                                  const config::SharedConfig& shop) {
  for (const auto& p : items) {
    for (const auto& code : p.Barcodes) {
      for (const auto& s : shop.Staff) {
        if (!s.Barcode.empty() && s.Barcode == code)
          return failf("штрихкод {} принадлежит сотруднику {}", quote(code), quote(s.ID));
      }
    }
  }
  return {};
}

// The checks a saved catalogue must pass: no staff badge, and a catalogue
// that builds under the shop's categories.
Result<void> check_catalog(const std::vector<products::Product>& items,
                           const std::vector<products::EmbeddedBarcode>& templates,
                           const config::SharedConfig& shop) {
  if (auto r = check_staff_barcodes(items, shop); !r) return r;
  auto built = products::Catalog::FromRows(items, templates, config::from_shared(shop).CategoryBits());
  if (!built) return std::unexpected(built.error());
  return {};
}

// The image bytes of a "data:image/…;base64," text; the error is the
// reply's detail.
Result<std::string> decode_photo(std::string_view data) {
  auto comma = data.find(',');
  if (comma == std::string_view::npos || !data.starts_with("data:image/"))
    return fail("неверный формат фотографии");
  std::string_view text = data.substr(comma + 1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = crypto::decode_base64_std_raw(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPhotoBytes)
    return fail("не удалось прочитать фотографию");
  return bytes;
}

}  // namespace

Result<void> knownSKU(Context& ctx, std::string_view sku) {
  if (sku.empty()) return fail("не указан товар");
  if (sku == photos::kLogo) return {};
  auto exists = store::article_exists(ctx.db, std::string(sku));
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("в прайсе нет товара «" + std::string(sku) + "»");
  return {};
}

void followRenames(Context& ctx, const store::feed::Result& result) {
  if (!ctx.photos || result.Renamed.empty()) return;
  std::int64_t moved = 0;
  for (const auto& r : result.Renamed) {
    if (auto done = ctx.photos->Rename(r.From, r.To); !done) {
      ctx.log.warn("a photograph did not follow its article", {{"from", r.From}, {"to", r.To}, {"err", done.error()}});
      continue;
    }
    ++moved;
  }
  ctx.log.info("photographs followed renamed articles",
               {{"renamed", static_cast<std::int64_t>(result.Renamed.size())}, {"moved", moved}});
}

Result<void> reconcile_photos(Context& ctx) {
  if (!ctx.photos) return {};
  auto records = store::stored_photo_records(ctx.db);
  if (!records) return std::unexpected(records.error());
  std::int64_t forgotten = 0;
  for (const auto& [sku, record] : *records) {
    if (ctx.photos->has(sku)) continue;
    if (auto r = store::DeletePhotoRecord(ctx.db, sku); !r) return r;
    ++forgotten;
  }
  if (forgotten > 0) ctx.log.warn("photograph records without a file were forgotten", {{"records", forgotten}});
  return {};
}

std::vector<Route> Admin::routes() {
  constexpr auto body = httpd::kDefaultBodyLimit;
  // Console changes check a manager's PIN (Argon2): the slow pool. Those
  // that change the catalogue rebuild the live one before answering.
  constexpr auto slow = httpd::Work::Slow;
  auto rebuilding = [this](auto fn) { return ctx_.rebuilding_catalog(bind(fn)); };
  return {
      {"POST", std::string(kImportPath), Guard::Import, rebuilding(&Admin::importProducts), kCatalogBodyLimit},
      {"GET", "/api/admin/catalog", Guard::Staff, bind(&Admin::adminCatalog)},
      {"PUT", "/api/admin/catalog", Guard::Staff, rebuilding(&Admin::saveAdminCatalog), kCatalogBodyLimit, slow},
      {"POST", "/api/admin/product", Guard::Staff, rebuilding(&Admin::saveAdminProduct), kProductBodyLimit, slow},
      {"DELETE", "/api/admin/products", Guard::Staff, rebuilding(&Admin::clearCatalogue), body, slow},
      {"GET", "/api/admin/mappings", Guard::Staff, bind(&Admin::adminMappings)},
      {"PUT", "/api/admin/mapping", Guard::Staff, rebuilding(&Admin::saveAdminMapping), body, slow},
      {"POST", "/api/admin/integration", Guard::Staff, bind(&Admin::integration), body, slow},
  };
}

void Admin::importProducts(Request& req, Response& res) {
  // A body cut at the limit fails to decode; the decoder's text is the
  // whole detail.
  std::string_view text = req.body;
  if (text.size() > kCatalogBodyLimit) text = text.substr(0, kCatalogBodyLimit);
  auto value = json::parse_first(text);
  if (!value) return bad_request(res, value.error());
  store::feed::Feed feed;
  if (auto r = json::read(*value, feed); !r) return bad_request(res, r.error());
  // 1C only changes articles the shop knows, and delists only its own.
  feed.UpdateKnownOnly = true;

  auto result = store::Apply(ctx_.db, feed);
  if (!result) {
    ctx_.log.warn("a feed was refused", {{"source", feed.Source}, {"err", result.error()}});
    return write_error(res, 409, "refused", result.error().message);
  }
  followRenames(ctx_, *result);
  ctx_.log.info("catalogue updated", {{"source", feed.Source},
                                      {"mode", result->Mode},
                                      {"created", result->Created},
                                      {"updated", result->Updated},
                                      {"delisted", result->Delisted},
                                      {"review", result->Review}});
  write_json(res, 200, json::to_value(*result));
}

void Admin::adminCatalog(Request&, Response& res) {
  auto doc = ctx_.catalogDocument(store::CatalogVersion(ctx_.db).value_or(""));
  if (!doc) return db_error(res, doc.error());
  if (doc->products.empty()) {
    // The editor always gets a list of articles, even an empty one.
    json::value v = json::to_value(*doc);
    v.as_object()["products"] = json::array();
    return write_json(res, 200, v);
  }
  // Straight to text: the tree of a large catalogue costs several times the
  // text and most of the answer's time.
  std::string text;
  json::append_json(text, *doc);
  write_json_text(res, 200, std::move(text));
}

void Admin::saveAdminCatalog(Request& req, Response& res) {
  auto got = manager_change<CatalogSave>(ctx_, req, res, kCatalogBodyLimit);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  hub::Catalog& cat = body.catalog;
  if (cat.products.empty())
    return write_error(res, 422, "empty_catalog", "пустой каталог остановит все кассы");
  if (auto r = check_catalog(cat.products, cat.embedded_barcodes, actor.shared); !r)
    return write_error(res, 422, "invalid_catalog", r.error().message);

  std::optional<hub::TemplateList> templates;
  if (const auto* sent = doc.as_object().if_contains("catalog")) templates = hub::sent_templates(*sent, cat);
  doc = nullptr;  // the tree of a large catalogue is not kept through the write
  const auto articles = static_cast<std::int64_t>(cat.products.size());
  if (auto r = store::ReplaceAll(ctx_.db, std::move(cat.products), templates); !r)
    return write_error(res, 422, "invalid_catalog", r.error().message);
  ctx_.log.info("central catalogue changed", {{"by", actor.staff.ID}, {"articles", articles}});
  write_json(res, 200, json::object{{"articles", articles}, {"ok", true}});
}

void Admin::saveAdminProduct(Request& req, Response& res) {
  auto got = manager_change<ProductSave>(ctx_, req, res, kProductBodyLimit);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  auto rows = store::Products(ctx_.db);
  if (!rows) return db_error(res, rows.error());
  std::vector<products::Product>& items = *rows;
  auto same = std::find_if(items.begin(), items.end(),
                           [&](const products::Product& p) { return p.SKU == body.product.SKU; });
  if (same != items.end()) *same = body.product;
  else items.push_back(body.product);
  auto templates = store::EmbeddedBarcodes(ctx_.db);
  if (!templates) return db_error(res, templates.error());
  if (auto r = check_catalog(items, *templates, actor.shared); !r)
    return write_error(res, 422, "invalid_product", r.error().message);

  if (!body.photo_data.empty()) {
    auto photo = decode_photo(body.photo_data);
    if (!photo) return write_error(res, 422, "invalid_photo", photo.error().message);
    if (!ctx_.photos) return write_error(res, 503, "photos_off", "локальное хранилище фотографий не настроено");
    if (auto r = ctx_.photos->Save(body.product.SKU, *photo); !r)
      return write_error(res, 422, "invalid_photo", r.error().message);
    if (auto r = store::RecordPhoto(ctx_.db, {.SKU = body.product.SKU, .Path = photos::record_path(body.product.SKU)});
        !r)
      return db_error(res, r.error());
  }

  if (auto r = store::ReplaceAll(ctx_.db, std::move(items), *templates); !r) return db_error(res, r.error());
  const std::string link = ctx_.photos ? ctx_.photos->URL(body.product.SKU) : std::string();
  ctx_.log.info("product saved from central product wizard",
                {{"sku", body.product.SKU}, {"by", actor.staff.ID}, {"photo", !link.empty()}});
  json::object out;
  out.emplace("ok", true);
  out.emplace("photo", link);
  out.emplace("product", json::to_value(body.product));
  write_json(res, 200, json::value(json::sorted(out)));
}

void Admin::clearCatalogue(Request& req, Response& res) {
  auto got = manager_change<ClearBody>(ctx_, req, res);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  if (money::trim_space(body.confirm) != kWipeWord)
    return write_error(res, 422, "not_confirmed", "чтобы удалить весь каталог, введите слово УДАЛИТЬ");

  std::string copy;
  if (auto snap = ctx_.snapshot("before-wipe")) {
    if (!*snap) {
      ctx_.log.error("could not take a copy before emptying the catalogue",
                     {{"by", actor.staff.ID}, {"err", snap->error()}});
      return write_error(res, 500, "no_snapshot",
                         "не удалось сделать копию базы перед удалением — каталог не тронут: " +
                             snap->error().message);
    }
    copy = **snap;
  }
  auto articles = store::ClearCatalogue(ctx_.db);
  if (!articles) return db_error(res, articles.error());
  std::int64_t photos = 0;
  if (ctx_.photos) {
    auto [removed, r] = ctx_.photos->DeleteAll();
    if (!r) ctx_.log.warn("photographs were left behind after the catalogue was emptied", {{"err", r.error()}});
    photos = removed;
  }
  ctx_.log.warn("the catalogue was emptied in the back room",
                {{"by", actor.staff.ID}, {"articles", *articles}, {"photos", photos}, {"copy", copy}});
  write_json(res, 200, json::object{{"articles", *articles},
                                    {"photos", photos},
                                    {"snapshot", std::filesystem::path(copy).filename().string()}});
}

void Admin::adminMappings(Request&, Response& res) {
  auto shop = store::loadShared(ctx_.db);
  if (!shop) return write_error(res, 503, "not_configured", shop.error().message);
  auto mappings = store::Mappings(ctx_.db);
  if (!mappings) return db_error(res, mappings.error());
  auto waiting = store::UnmappedGroups(ctx_.db);
  if (!waiting) return db_error(res, waiting.error());
  auto imports = store::Imports(ctx_.db, 20);
  if (!imports) return db_error(res, imports.error());

  json::array categories;
  for (const auto& c : config::from_shared(*shop).Rules.Categories) {
    auto ru = c.Names.find("ru");
    std::string name = ru != c.Names.end() && !ru->second.empty() ? ru->second : c.ID;
    categories.push_back(json::object{{"id", c.ID}, {"name", name}, {"minAge", c.MinAge}});
  }
  write_json(res, 200, json::object{{"categories", std::move(categories)},
                                    {"imports", json::to_value(*imports)},
                                    {"mappings", json::to_value(*mappings)},
                                    {"tarvo", ctx_.cabinet().tarvoStatus()},
                                    {"waiting", json::to_value(*waiting)}});
}

void Admin::saveAdminMapping(Request& req, Response& res) {
  auto got = manager_change<MappingBody>(ctx_, req, res);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  const std::string group(money::trim_space(body.source_group));
  if (group.empty()) return write_error(res, 422, "no_group", "не указана группа");
  const auto known = config::from_shared(actor.shared).CategoryBits();
  for (const auto& id : body.categories) {
    if (!known.contains(id))
      return write_error(res, 422, "unknown_category", "неизвестная категория «" + id + "»");
  }
  std::string listed = "[";
  for (const auto& id : body.categories) listed += (listed.size() > 1 ? " " : "") + id;
  listed += "]";
  auto released = store::SetMapping(ctx_.db, group, body.categories, actor.staff.ID);
  if (!released) return write_error(res, 422, "refused", released.error().message);
  ctx_.log.info("a back-office group was mapped in the back room", {{"staff", actor.staff.ID},
                                                                     {"group", group},
                                                                     {"categories", listed},
                                                                     {"released", *released}});
  write_json(res, 200, json::object{{"ok", true}, {"released", *released}});
}

void Admin::integration(Request& req, Response& res) {
  auto got = manager_change<PinBody>(ctx_, req, res);
  if (!got) return;
  ctx_.log.info("the 1С key was shown in the back room", {{"by", got->actor.staff.ID}});
  write_json(res, 200, json::object{{"enabled", !ctx_.import_key.empty()},
                                    {"path", kImportPath},
                                    {"token", ctx_.import_key}});
}

}  // namespace rilo::hubserver
