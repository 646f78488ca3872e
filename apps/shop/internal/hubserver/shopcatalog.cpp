// The lane side of the catalogue: the whole catalogue for download, the
// first lane's upload into an empty server, and the lookups a lane makes
// while selling. Lookups answer from the live catalogue, built once per
// catalogue version and configuration revision.
#include "apps/shop/internal/hubserver/shopcatalog.h"

#include <charconv>

#include "core/catalog/catalog.h"
#include "core/httpd/encoding.h"
#include "core/hub/hub.h"
#include "core/money/money.h"
#include "core/store/shared.h"
#include "core/store/store.h"
#include "core/store/products.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

constexpr int kFindLimit = 60;
constexpr int kFindLimitMax = 200;

// "limit" of a search: 1..200 as sent, anything else the default.
int find_limit(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return kFindLimit;
  return n >= 1 && n <= kFindLimitMax ? n : kFindLimit;
}

// The whole catalogue as lanes download it, with the version it was read at.
Result<httpd::SharedBody> download(Context& ctx) {
  auto doc = ctx.catalogue.document();
  if (!doc) return std::unexpected(doc.error());
  // Written straight to text: a document tree of every article would cost
  // several times the text.
  std::string text;
  json::append_json(text, *doc);
  text += '\n';
  return httpd::SharedBody("application/json; charset=utf-8", std::move(text));
}

}  // namespace

std::vector<Route> ShopCatalog::routes() {
  constexpr auto body = httpd::kDefaultBodyLimit;
  // Routes that hash or check PINs (Argon2) run on the slow pool. Changes
  // rebuild the live catalogue before answering.
  constexpr auto slow = httpd::Work::Slow;
  auto rebuilding = [this](auto fn) { return ctx_.rebuilding_catalog(bind(fn)); };
  return {
      {"GET", "/api/v1/config", Guard::Lane, bind(&ShopCatalog::sharedConfig)},
      {"PUT", "/api/v1/config", Guard::Lane, rebuilding(&ShopCatalog::saveSharedConfig), body, slow},
      {"GET", "/api/admin/config", Guard::Staff, bind(&ShopCatalog::adminConfig)},
      {"PUT", "/api/admin/config", Guard::Staff, rebuilding(&ShopCatalog::saveAdminConfig), body, slow},
      // Lookups wait for a rebuild (which reads the database) after a change.
      {"GET", "/api/v1/catalog", Guard::Lane, bind(&ShopCatalog::catalog)},
      {"POST", "/api/v1/catalog", Guard::Lane, rebuilding(&ShopCatalog::seedCatalog), kSeedBodyLimit},
      {"GET", "/api/v1/catalog/item", Guard::Lane, bind(&ShopCatalog::laneItem)},
      {"GET", "/api/v1/catalog/name", Guard::Lane, bind(&ShopCatalog::laneName)},
      {"GET", "/api/v1/catalog/templates", Guard::Lane, bind(&ShopCatalog::laneTemplates)},
      {"GET", "/api/v1/catalog/picker", Guard::Lane, bind(&ShopCatalog::lanePicker)},
      {"GET", "/api/v1/catalog/find", Guard::Lane, bind(&ShopCatalog::laneFind)},
  };
}

// --- Download and first upload --------------------------------------------

void ShopCatalog::catalog(Request& req, Response& res) {
  auto version = store::CatalogVersion(ctx_.db);
  if (!version) return db_error(res, version.error());
  if (auto have = req.query("have"); !have.empty() && have == *version) {
    res.status = 204;
    return;
  }
  auto body = ctx_.catalog_download.Get([this] { return store::CatalogVersion(ctx_.db); },
                                        [this](const std::string&) { return download(ctx_); });
  if (!body) return db_error(res, body.error());
  (*body)->Send(req, res);
}

void ShopCatalog::seedCatalog(Request& req, Response& res) {
  // Two lanes seeding at once must not both pass the emptiness check and
  // replace each other's upload.
  std::lock_guard seeding(seed_mu_);
  auto count = store::Count(ctx_.db);
  if (!count) return db_error(res, count.error());
  if (*count > 0) return write_error(res, 409, "catalog_exists", "каталог сервера уже заполнен");

  auto body = read_json_value(req, kSeedBodyLimit);
  if (!body) return bad_request(res, body.error());
  hub::Catalog doc;
  if (auto r = json::read(*body, doc); !r)
    return bad_request(res, wrap(r.error(), "не удалось разобрать запрос"));
  if (doc.products.empty())
    return write_error(res, 400, "empty_catalog", "касса прислала пустой каталог");
  std::optional<hub::TemplateList> templates = hub::sent_templates(*body, doc);

  auto stored = store::SharedConfiguration(ctx_.db);
  if (!stored || !*stored)
    return write_error(res, 409, "config_required", "сначала серверу нужна конфигурация магазина");
  auto shared = config::decode_shared((*stored)->Document);
  if (!shared) return write_error(res, 500, "bad_config", shared.error().message);
  config::Config cfg = config::from_shared(*shared);

  const auto articles = static_cast<std::int64_t>(doc.products.size());
  if (auto built = products::Catalog::FromRows(doc.products, doc.embedded_barcodes, cfg.CategoryBits()); !built)
    return write_error(res, 422, "invalid_catalog", built.error().message);
  // A price list that arrived meanwhile is not replaced by the lane's copy.
  if (auto r = store::ReplaceAll(ctx_.db, std::move(doc.products), templates,
                                 std::string(store::kEmptyCatalogVersion));
      !r) {
    if (r.error().is(store::kCatalogChanged))
      return write_error(res, 409, "catalog_exists", "каталог сервера уже заполнен");
    return write_error(res, 422, "invalid_catalog", r.error().message);
  }

  ctx_.log.info("catalogue bootstrapped from the first lane",
            {{"lane", log::clip(req.header("X-Lane"))}, {"articles", articles}});
  write_json(res, 201, json::object{{"articles", articles}, {"ok", true}});
}

// --- Lookups --------------------------------------------------------------

void ShopCatalog::laneItem(Request& req, Response& res) {
  auto live = ctx_.catalogue.live();
  if (!live) return db_error(res, live.error());
  const products::Catalog& cat = (*live)->catalog;

  std::optional<products::ItemToAdd> item;
  if (auto gtin = req.query("gtin"); !gtin.empty()) {
    // A code that is no barcode is simply not in the catalogue.
    if (auto code = catalog::Normalize(gtin)) item = cat.ByGTIN(*code);
  } else if (auto code = req.query("itemcode"); !code.empty()) {
    item = cat.ByItemCode(code);
  } else if (auto sku = req.query("sku"); !sku.empty()) {
    // Lanes ask by SKU only for what their picker offers.
    if (cat.InPicker(text::trim_space(sku))) item = cat.BySKU(sku);
  } else if (auto plu = req.query("plu"); !plu.empty()) {
    item = cat.ByPLU(plu);
  } else {
    return write_error(res, 400, "bad_request", "нужен gtin, itemcode, sku или plu");
  }

  hub::ItemAnswer answer;
  if (item) {
    answer.found = true;
    std::string lang(text::trim_space(req.query("lang")));
    if (!lang.empty()) answer.name = cat.NameIn(item->SKU, lang).value_or("");
    answer.item = std::move(*item);
  }
  // The hottest lane reply: written straight to text.
  std::string body;
  body.reserve(512);
  json::append_json(body, answer);
  write_json_text(res, 200, std::move(body));
}

void ShopCatalog::laneName(Request& req, Response& res) {
  auto live = ctx_.catalogue.live();
  if (!live) return db_error(res, live.error());
  hub::NameAnswer answer;
  if (auto name = (*live)->catalog.NameIn(req.query("sku"), req.query("lang"))) {
    answer.found = true;
    answer.name = std::move(*name);
  }
  write_json(res, 200, json::to_value(answer));
}

void ShopCatalog::laneTemplates(Request&, Response& res) {
  auto live = ctx_.catalogue.live();
  if (!live) return db_error(res, live.error());
  write_json(res, 200, json::list_or_null((*live)->catalog.EmbeddedTemplates()));
}

void ShopCatalog::lanePicker(Request& req, Response& res) {
  auto live = ctx_.catalogue.live();
  if (!live) return db_error(res, live.error());
  write_json(res, 200, json::to_value((*live)->catalog.Picker(req.query("lang"), (*live)->rules)));
}

void ShopCatalog::laneFind(Request& req, Response& res) {
  auto live = ctx_.catalogue.live();
  if (!live) return db_error(res, live.error());
  const products::LiveCatalog& live_now = **live;
  write_json(res, 200,
             json::to_value(live_now.catalog.SearchPicker(req.query("q"), req.query("lang"),
                                                          find_limit(req.query("limit")), live_now.rules)));
}

}  // namespace rilo::hubserver
