// The shop configuration document for lanes (download, and the first lane's
// upload) and for the console (view and save).
#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/hubserver/shopcatalog.h"
#include "core/config/staff_text.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/products/products.h"
#include "core/store/shared.h"
#include "core/store/store.h"
#include "core/store/products.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kCentralOnly = "конфигурация уже принадлежит центральной админке";
// Kind of a validation failure that is the database's, not the document's.
constexpr std::string_view kStoreFailure = "db";

// Body of a console save: the PIN travels beside the document, so each save proves the manager
// again and not just the session.
struct AdminSave {
  std::string pin;
  config::SharedConfig config;
};

template <json::FieldsOf<AdminSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("config", r.config);
}

// Answers a validation failure: 500 "db" for the database's, else 422.
void refuse_invalid(Response& res, const Error& err) {
  if (err.is(kStoreFailure)) return db_error(res, err);
  write_error(res, 422, "invalid_config", err.message);
}

}  // namespace

// Checks a working copy: whatever the two Ensure calls fill in stays in cfg, since doc is const.
// The cheap checks on the document run first, and the stored articles are read only once those
// pass.
Result<void> ShopCatalog::validateShared(const config::SharedConfig& doc) {
  config::Config cfg = config::from_shared(doc);
  cfg.EnsureStaffBarcodes();
  cfg.EnsureStaffUIDs();
  if (auto r = cfg.Validate(); !r) return r;
  if (auto r = config::check_cashboxes(doc); !r) return r;

  // A document whose categories the stored articles cannot be sold under is
  // refused before lanes get it.
  auto as_store_failure = [](Error e) { return fail(std::move(e.message), std::string(kStoreFailure)); };
  auto count = store::Count(ctx_.db);
  if (!count) return as_store_failure(count.error());
  // With no articles there is nothing the categories could conflict with.
  if (*count == 0) return {};
  auto products = store::Products(ctx_.db);
  if (!products) return as_store_failure(products.error());
  auto templates = store::EmbeddedBarcodes(ctx_.db);
  if (!templates) return as_store_failure(templates.error());
  // A trial build whose result is thrown away. It uses the new document's category bits, so an
  // article in "tobacco" fails here when the document no longer has that category.
  auto built = products::Catalog::FromRows(std::move(*products), *templates, cfg.CategoryBits());
  if (!built) return std::unexpected(built.error());
  return {};
}

void ShopCatalog::sharedConfig(Request& req, Response& res) {
  // The revision comes from memory while the row is unchanged: a lane whose
  // copy is current costs no read of the document.
  auto revision = store::shared_revision(ctx_.db);
  if (!revision) return db_error(res, revision.error());
  if (!*revision) return write_error(res, 404, "not_configured", "сервер ждёт настройки от первой кассы");
  // An absent "have" gives no value and an empty one equals no revision, so both fall through to
  // the full download. The double star unwraps the Result, then the optional.
  if (auto have = req.find_query("have"); have && *have == **revision) {
    res.status = 204;
    return;
  }
  // This is a second read, so the row may have changed or gone since the revision was fetched;
  // hence the repeated check for a missing row.
  auto row = store::SharedConfiguration(ctx_.db);
  if (!row) return db_error(res, row.error());
  if (!*row) return write_error(res, 404, "not_configured", "сервер ждёт настройки от первой кассы");
  auto doc = config::decode_shared((*row)->Document);
  if (!doc) return write_error(res, 500, "bad_config", doc.error().message);
  // Taken from the same row as the text, so the lane never pairs a document with another version's
  // revision.
  doc->Revision = (*row)->Revision;
  write_json(res, 200, json::to_value(*doc));
}

void ShopCatalog::saveSharedConfig(Request& req, Response& res) {
  auto revision = store::shared_revision(ctx_.db);
  if (!revision) return db_error(res, revision.error());
  // Refuses before the body is read and validated. A lane that passes here at the same moment as
  // another is caught by Created below.
  if (*revision) return write_error(res, 409, "central_admin_only", kCentralOnly);
  auto doc = read_json<config::SharedConfig>(req);
  if (!doc) return bad_request(res, doc.error());
  if (auto r = validateShared(*doc); !r) return refuse_invalid(res, r.error());

  // The revision is the store's to give, and plain PINs must be gone before encode_shared writes
  // the text. Clearing comes after validation, which therefore still sees the PINs as sent.
  doc->Revision.clear();
  for (auto& s : doc->Staff) s.PIN.clear();
  auto seeded = store::SeedSharedConfiguration(ctx_.db, config::encode_shared(*doc));
  if (!seeded) return db_error(res, seeded.error());
  if (!seeded->Created) return write_error(res, 409, "central_admin_only", kCentralOnly);
  ctx_.log.info("shop configuration updated", {{"lane", log::clip(req.header("X-Lane"))}, {"revision", seeded->Revision}});
  // The lane gets the new revision back and can send it as "have" on its next download.
  doc->Revision = seeded->Revision;
  write_json(res, 200, json::to_value(*doc));
}

void ShopCatalog::adminConfig(Request&, Response& res) {
  auto doc = store::loadShared(ctx_.db);
  if (!doc) return write_error(res, 503, "not_configured", doc.error().message);
  // Must run before to_value, or the secrets would be copied into the view.
  config::hide_secrets(*doc);
  json::value view = json::to_value(*doc);
  json::array tokens;
  for (const auto& t : config::ThemeTokens()) tokens.push_back(json::to_value(t));
  view.as_object().emplace("themeTokens", std::move(tokens));
  view.as_object().emplace("mail", ctx_.mailbox.mailStatus());
  write_json(res, 200, view);
}

void ShopCatalog::saveAdminConfig(Request& req, Response& res) {
  auto change = manager_change<AdminSave>(ctx_, req, res);
  // The refusal has already been written to res.
  if (!change) return;
  const Actor& actor = change->actor;
  // Merges onto the stored configuration the actor was checked against, which supplies what the
  // console does not send, such as PIN hashes. The body's config is moved from and must not be
  // used afterwards.
  auto merged = config::merge_console_save(std::move(change->body.config), actor.shared);
  if (!merged) {
    const Error& e = merged.error();
    // The merge's error kind becomes the reply's error code, for example "pin_required" or
    // "manager_required".
    return write_error(res, 422, e.kind, config::for_staff(e.message));
  }
  config::SharedConfig& doc = *merged;

  if (auto r = validateShared(doc); !r) {
    if (r.error().is(kStoreFailure)) return db_error(res, r.error());
    // The check's own words stay in the log; staff read what to do.
    ctx_.log.warn("central configuration refused", {{"by", actor.staff.ID}, {"err", r.error()}});
    return write_error(res, 422, "invalid_config", config::for_staff(r.error().message));
  }
  // Replaces the stored document, where the lanes' Seed call only creates a missing one.
  auto revision = store::SaveSharedConfiguration(ctx_.db, config::encode_shared(doc));
  if (!revision) return db_error(res, revision.error());
  ctx_.log.info("central configuration changed", {{"by", actor.staff.ID}, {"revision", *revision}});
  write_json(res, 200, json::object{{"ok", true}, {"revision", *revision}});
}

}  // namespace rilo::hubserver
