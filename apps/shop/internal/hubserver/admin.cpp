/*
 * Turns back-office HTTP requests into calls on the catalogue service and the store, and their
 * results into JSON replies. routes() ties paths to handlers and wraps the five that can change
 * the catalogue so that the live one is rebuilt. A console change starts with manager_change,
 * which either answers the request itself or yields the decoded body, the acting manager and the
 * parsed document; the handler then makes its own checks, calls the service, logs who acted and
 * replies. The price-list import goes its own way: it decodes the raw body and leaves the verdict
 * to apply_feed. Handlers keep nothing between requests; what they share is reached through ctx_.
 */
#include "apps/shop/internal/hubserver/admin.h"

#include <algorithm>
#include <filesystem>

#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/hubserver/tarvo.h"
#include "core/crypto/crypto.h"
#include "core/hub/hub.h"
#include "core/json/record.h"
#include "core/feed/feed.h"
#include "core/store/mappings.h"
#include "core/store/shared.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

// Serves as the route and as the tail of the addresses integration() shows, so the two cannot
// drift apart.
constexpr std::string_view kImportPath = "/api/v1/import/products";
// Compared exactly, case included, after trimming. The refusal text in clearCatalogue spells the
// word out again, so change both together.
constexpr std::string_view kWipeWord = "УДАЛИТЬ";
// 12 582 912 bytes, counted after decoding. Base64 makes that 16 MiB of text, which still fits
// under the 20 MiB body limit of the product route.
constexpr size_t kMaxPhotoBytes = 12 << 20;

struct CatalogSave {
  std::string pin;
  hub::Catalog catalog;
  std::string version;  // the catalogue version the editor loaded; none: save as it is
};

// version may be missing from the body; the empty string left then means a save without a version
// check.
template <json::FieldsOf<CatalogSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("catalog", r.catalog);
  v.omit("version", r.version);
}

struct ProductSave {
  std::string pin;
  products::Product product;
  std::string photo_data;
  bool release = false;  // back on sale whatever held it
  std::string version;   // the catalogue version the editor loaded
};

// The photo's key is photoData, unlike the member. The three omit keys may be missing, which means
// no new photo, no forced release and no version check.
template <json::FieldsOf<ProductSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("product", r.product);
  v.omit("photoData", r.photo_data);
  v.omit("release", r.release);
  v.omit("version", r.version);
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

// The image bytes of a "data:image/…;base64," text; the error is the
// reply's detail.
Result<std::string> decode_photo(std::string_view data) {
  // The first comma ends the header; what follows it is taken as the base64 text.
  auto comma = data.find(',');
  if (comma == std::string_view::npos || !data.starts_with("data:image/"))
    return fail("неверный формат фотографии");
  std::string_view text = data.substr(comma + 1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The padding is stripped by now because the raw decoder takes unpadded text: "aGVsbG8=" goes in
  // as "aGVsbG8" and comes out as the five bytes of "hello".
  auto bytes = crypto::decode_base64_std_raw(text);
  // An empty image is refused as well: saveAdminProduct uses an empty string for "no photo sent",
  // so success here must mean there are bytes to keep.
  if (!bytes || bytes->empty() || bytes->size() > kMaxPhotoBytes)
    return fail("не удалось прочитать фотографию");
  return bytes;
}

}  // namespace

std::vector<Route> Admin::routes() {
  constexpr auto body = httpd::kDefaultBodyLimit;
  // Console changes check a manager's PIN (Argon2): the slow pool. Those
  // that change the catalogue rebuild the live one before answering.
  constexpr auto slow = httpd::Work::Slow;
  // A new route that changes the catalogue belongs in this wrapper too; the handlers that only
  // read go through plain bind.
  auto rebuilding = [this](auto fn) { return ctx_.rebuilding_catalog(bind(fn)); };
  // The import stays off the slow pool because its guard checks a key, not a PIN. The integration
  // route changes nothing but is slow all the same, since it asks for the PIN.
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
  // text is a view into req.body, so the cut copies nothing. The limit is 67 108 864 bytes.
  if (text.size() > kCatalogBodyLimit) text = text.substr(0, kCatalogBodyLimit);
  auto value = json::parse_first(text);
  if (!value) return bad_request(res, value.error());
  // Decoding has two stages, text to JSON and JSON to feed; a failure in either is a 400 and
  // reaches no article.
  feed::Feed feed;
  if (auto r = json::read(*value, feed); !r) return bad_request(res, r.error());
  // 1C only changes articles the shop knows, and delists only its own.
  feed.UpdateKnownOnly = true;

  // A list that was readable but not accepted is a 409 with the service's own reason, so the
  // sender can tell it from a malformed one.
  auto result = ctx_.catalogue.apply_feed(feed);
  if (!result) return write_error(res, 409, "refused", result.error().message);
  write_json(res, 200, json::to_value(*result));
}

void Admin::adminCatalog(Request&, Response& res) {
  auto doc = ctx_.catalogue.editor_document();
  if (!doc) return db_error(res, doc.error());
  if (doc->products.empty()) {
    // The editor always gets a list of articles, even an empty one.
    json::value v = json::to_value(*doc);
    // Only this key is replaced; other empty members stay as they were written. Building the tree
    // is cheap here, as there are no articles in it.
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
  // These names refer into *got, so moving from body or clearing doc releases the memory held
  // there and not a copy.
  auto& [body, actor, doc] = *got;
  hub::Catalog& cat = body.catalog;
  if (cat.products.empty())
    return write_error(res, 422, "empty_catalog", "пустой каталог остановит все кассы");

  // The list is moved, not copied, so cat.products must not be read after this line.
  catalogue::WholeSave save{.products = std::move(cat.products)};
  // The raw document is needed to tell templates that were left out, which keeps the stored ones,
  // from templates sent empty. sent points into doc, so this has to come before doc is cleared.
  if (const auto* sent = doc.as_object().if_contains("catalog")) save.templates = hub::sent_templates(*sent, cat);
  if (!body.version.empty()) save.based_on = body.version;
  doc = nullptr;  // the tree of a large catalogue is not kept through the write
  auto articles = ctx_.catalogue.save_whole(std::move(save), actor.shared);
  if (!articles) {
    // Only the stale-version refusal is logged here; other refusals just go back to the editor.
    if (articles.error().is(catalogue::kChanged))
      ctx_.log.warn("a catalogue save based on an older catalogue was refused", {{"by", actor.staff.ID}});
    return catalogue_refusal(res, articles.error(), "invalid_catalog");
  }
  ctx_.log.info("central catalogue changed", {{"by", actor.staff.ID}, {"articles", *articles}});
  write_json(res, 200, json::object{{"articles", *articles}, {"ok", true}});
}

void Admin::saveAdminProduct(Request& req, Response& res) {
  auto got = manager_change<ProductSave>(ctx_, req, res, kProductBodyLimit);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  std::string photo;
  // The photo is decoded before anything is saved, so a bad one leaves the article untouched.
  if (!body.photo_data.empty()) {
    auto bytes = decode_photo(body.photo_data);
    if (!bytes) return write_error(res, 422, "invalid_photo", bytes.error().message);
    photo = std::move(*bytes);
  }
  // The tree repeats the photo text that body already holds; it is dropped before the write.
  doc = nullptr;
  // The reply carries the article as it was sent, with its hold as saved;
  // the store keeps its codes in their 14-digit form.
  products::Product sent = body.product;
  // Taken from the article as sent, before the saved hold overwrites it below. Sent held and saved
  // free gives released=true in the log.
  const bool was_held = sent.NeedsReview;
  std::optional<std::string> based_on;
  if (!body.version.empty()) based_on = body.version;
  auto saved = ctx_.catalogue.save_article(std::move(body.product), photo, actor.shared, body.release, based_on);
  if (!saved) return catalogue_refusal(res, saved.error(), "invalid_product");
  sent.NeedsReview = saved->product.NeedsReview;
  sent.ReviewReason = saved->product.ReviewReason;
  ctx_.log.info("product saved from central product wizard",
                {{"sku", saved->product.SKU}, {"by", actor.staff.ID}, {"photo", !saved->photo.empty()},
                 {"released", was_held && !sent.NeedsReview}, {"asked", body.release}});
  json::object out;
  out.emplace("ok", true);
  out.emplace("photo", saved->photo);
  out.emplace("product", json::to_value(sent));
  // Only when nothing else changed: an editor given it may save whole
  // without putting back what another writer did.
  if (!saved->version.empty()) out.emplace("version", saved->version);
  write_json(res, 200, json::value(json::sorted(out)));
}

void Admin::clearCatalogue(Request& req, Response& res) {
  auto got = manager_change<ClearBody>(ctx_, req, res);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  // "  УДАЛИТЬ " passes and "удалить" does not. The check comes before wipe(), so a refused
  // request does not even take a copy.
  if (text::trim_space(body.confirm) != kWipeWord)
    return write_error(res, 422, "not_confirmed", "чтобы удалить весь каталог, введите слово УДАЛИТЬ");
  auto wiped = ctx_.catalogue.wipe();
  if (!wiped) {
    // Without a copy of the database nothing is deleted, which is why this failure has an error
    // code of its own.
    if (wiped.error().is(catalogue::kNoSnapshot)) return write_error(res, 500, "no_snapshot", wiped.error().message);
    return db_error(res, wiped.error());
  }
  ctx_.log.warn("the catalogue was emptied in the back room", {{"by", actor.staff.ID},
                                                                {"articles", wiped->articles},
                                                                {"photos", wiped->photos},
                                                                {"copy", wiped->snapshot}});
  // The browser gets only the copy's file name; its full path goes to the log.
  write_json(res, 200, json::object{{"articles", wiped->articles},
                                    {"photos", wiped->photos},
                                    {"snapshot", std::filesystem::path(wiped->snapshot).filename().string()}});
}

void Admin::adminMappings(Request&, Response& res) {
  // The categories come from the shop's settings, so without them there is no page to show. A
  // failure in a later read also replaces the whole reply; no partial page is sent.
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
    // A category without a Russian name, or with a blank one, is shown by its id.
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
  // The trimmed name is what gets decided, so " Пиво " settles the group "Пиво".
  const std::string group(text::trim_space(body.source_group));
  if (group.empty()) return write_error(res, 422, "no_group", "не указана группа");
  const auto known = config::from_shared(actor.shared).CategoryBits();
  // One unknown id refuses the whole decision before anything is written. An empty list passes
  // this loop and reaches decide_group as it is.
  for (const auto& id : body.categories) {
    if (!known.contains(id))
      return write_error(res, 422, "unknown_category", "неизвестная категория «" + id + "»");
  }
  // Gives "[tobacco energy]" for the log: the size is 1 while only the bracket is there, so the
  // first id gets no space before it.
  std::string listed = "[";
  for (const auto& id : body.categories) listed += (listed.size() > 1 ? " " : "") + id;
  listed += "]";
  auto released = ctx_.catalogue.decide_group(group, body.categories, actor.staff.ID);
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
  // Records who saw the key, never the key itself.
  ctx_.log.info("the 1С key was shown in the back room", {{"by", got->actor.staff.ID}});
  // 1C runs on another machine: it needs the address the shop's network
  // knows, not the one this browser happens to use.
  json::array urls;
  // The path begins with a slash, so shop_urls must hold scheme, host and port without a trailing
  // one.
  for (const auto& u : ctx_.shop_urls) urls.push_back(json::value(u + std::string(kImportPath)));
  write_json(res, 200, json::object{{"enabled", !ctx_.import_key.empty()},
                                    {"path", kImportPath},
                                    {"token", ctx_.import_key},
                                    {"urls", std::move(urls)}});
}

}  // namespace rilo::hubserver
