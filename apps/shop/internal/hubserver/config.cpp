// The shop configuration document for lanes (download, and the first lane's
// upload) and for the console (view and save).
#include <map>

#include "apps/shop/internal/hubserver/server.h"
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

struct AdminSave {
  std::string pin;
  config::SharedConfig config;
};

template <json::FieldsOf<AdminSave> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("config", r.config);
}

Result<void> read(const json::value& v, AdminSave& out) { return json::read_record(v, out); }

// Lane secrets (the fiscal register's password and API key, the terminals'
// tokens) travel to the lanes with the document but never to a browser: the
// console view leaves them out, and a console save that leaves one empty
// keeps the stored value.
void hide_lane_secrets(config::SharedConfig& doc) {
  for (auto& [lane, settings] : doc.Lanes) {
    settings.KKM.Password.clear();
    settings.KKM.APIKey.clear();
    for (auto& t : settings.Terminals) {
      t.Token.clear();
      t.RefreshToken.clear();
    }
  }
}

void keep_lane_secrets(config::SharedConfig& in, const config::SharedConfig& stored) {
  auto keep = [](std::string& value, const std::string& old) {
    if (value.empty()) value = old;
  };
  for (auto& [lane, settings] : in.Lanes) {
    auto it = stored.Lanes.find(lane);
    if (it == stored.Lanes.end()) continue;
    const config::LaneSettings& old = it->second;
    keep(settings.KKM.Password, old.KKM.Password);
    keep(settings.KKM.APIKey, old.KKM.APIKey);
    for (auto& t : settings.Terminals) {
      for (const auto& o : old.Terminals) {
        if (o.Name != t.Name) continue;
        keep(t.Token, o.Token);
        keep(t.RefreshToken, o.RefreshToken);
        break;
      }
    }
  }
}

// A lane entry worth keeping: something of its fiscal register, a terminal or
// a pay button is filled in.
bool lane_set(const config::LaneSettings& l) {
  const config::KKM& k = l.KKM;
  bool kkm = !k.Kind.empty() || !k.Addr.empty() || !k.Login.empty() || !k.Password.empty() ||
             !k.APIKey.empty() || !k.Cashbox.empty() || !k.Serial.empty() || k.TaxType != 0 ||
             k.VATPercent != 0;
  return kkm || !l.Terminals.empty() || !l.PayButtons.empty();
}

// Answers a validation failure: 500 "db" for the database's, else 422.
void refuse_invalid(Response& res, const Error& err) {
  if (err.is(kStoreFailure)) return db_error(res, err);
  write_error(res, 422, "invalid_config", err.message);
}

}  // namespace

Result<void> Server::validateShared(const config::SharedConfig& doc) {
  config::Config cfg = config::Default();
  cfg.Apply(doc);
  cfg.EnsureStaffBarcodes();
  cfg.EnsureStaffUIDs();
  if (auto r = cfg.Validate(); !r) return r;

  std::map<std::string, std::string, std::less<>> cashboxes;  // cashbox -> first lane
  for (const auto& [lane, settings] : doc.Lanes) {
    std::string box(money::trim_space(settings.KKM.Cashbox));
    if (box.empty()) continue;
    auto [it, fresh] = cashboxes.emplace(box, lane);
    if (!fresh)
      return failf("кассы {} и {} указаны как одна касса ККМ {} — у каждой должен быть свой номер",
                   it->second, lane, quote(box));
  }

  // A document whose categories the stored articles cannot be sold under is
  // refused before lanes get it.
  auto as_store_failure = [](Error e) { return fail(std::move(e.message), std::string(kStoreFailure)); };
  auto count = store::Count(db_);
  if (!count) return as_store_failure(count.error());
  if (*count == 0) return {};
  auto products = store::Products(db_);
  if (!products) return as_store_failure(products.error());
  auto templates = store::EmbeddedBarcodes(db_);
  if (!templates) return as_store_failure(templates.error());
  auto built = products::Catalog::FromRows(std::move(*products), *templates, cfg.CategoryBits());
  if (!built) return std::unexpected(built.error());
  return {};
}

void Server::sharedConfig(Request& req, Response& res) {
  // The revision comes from memory while the row is unchanged: a lane whose
  // copy is current costs no read of the document.
  auto revision = store::SharedRevision(db_);
  if (!revision) return db_error(res, revision.error());
  if (!*revision) return write_error(res, 404, "not_configured", "сервер ждёт настройки от первой кассы");
  if (auto have = req.find_query("have"); have && *have == **revision) {
    res.status = 204;
    return;
  }
  auto row = store::SharedConfiguration(db_);
  if (!row) return db_error(res, row.error());
  if (!*row) return write_error(res, 404, "not_configured", "сервер ждёт настройки от первой кассы");
  auto doc = config::DecodeShared((*row)->Document);
  if (!doc) return write_error(res, 500, "bad_config", doc.error().message);
  doc->Revision = (*row)->Revision;
  write_json(res, 200, config::to_value(*doc));
}

void Server::saveSharedConfig(Request& req, Response& res) {
  auto revision = store::SharedRevision(db_);
  if (!revision) return db_error(res, revision.error());
  if (*revision) return write_error(res, 409, "central_admin_only", kCentralOnly);
  auto doc = read_json<config::SharedConfig>(req);
  if (!doc) return bad_request(res, doc.error());
  if (auto r = validateShared(*doc); !r) return refuse_invalid(res, r.error());

  doc->Revision.clear();
  for (auto& s : doc->Staff) s.PIN.clear();
  auto seeded = store::SeedSharedConfiguration(db_, config::EncodeShared(*doc));
  if (!seeded) return db_error(res, seeded.error());
  if (!seeded->Created) return write_error(res, 409, "central_admin_only", kCentralOnly);
  log_.info("shop configuration updated", {{"lane", req.header("X-Lane")}, {"revision", seeded->Revision}});
  doc->Revision = seeded->Revision;
  write_json(res, 200, config::to_value(*doc));
}

void Server::adminConfig(Request&, Response& res) {
  auto doc = store::loadShared(db_);
  if (!doc) return write_error(res, 503, "not_configured", doc.error().message);
  for (auto& s : doc->Staff) {
    s.PIN.clear();
    s.PINHash.clear();
  }
  hide_lane_secrets(*doc);
  json::value view = config::to_value(*doc);
  json::array tokens;
  for (const auto& t : config::ThemeTokens()) tokens.push_back(config::to_value(t));
  view.as_object().emplace("themeTokens", std::move(tokens));
  write_json(res, 200, view);
}

void Server::saveAdminConfig(Request& req, Response& res) {
  auto body = read_json<AdminSave>(req);
  if (!body) return bad_request(res, body.error());
  auto actor = actorFor(req, body->pin, true);
  if (!actor) return write_error(res, 401, "unauthorised", actor.error().message);
  config::SharedConfig& in = body->config;
  const config::SharedConfig& stored = actor->shared;

  // PINs: a new one is hashed (no lock is held here), otherwise the stored
  // hash is kept; hashes sent by the console never count.
  std::map<std::string, std::string, std::less<>> hashes;
  for (const auto& s : stored.Staff)
    if (!s.PINHash.empty()) hashes.emplace(s.ID, s.PINHash);
  for (auto& s : in.Staff) {
    std::string_view pin = money::trim_space(s.PIN);
    if (!pin.empty()) {
      auto hash = config::HashPIN(pin);
      if (!hash) return write_error(res, 422, "invalid_pin", hash.error().message);
      s.PINHash = std::move(*hash);
    } else if (auto it = hashes.find(s.ID); it != hashes.end()) {
      s.PINHash = it->second;
    } else {
      return write_error(res, 422, "pin_required", "новому сотруднику нужен PIN");
    }
    s.PIN.clear();
  }

  // Category bits belong to the server: stored ones are kept, new ids get
  // the lowest free bit below.
  std::map<std::string, std::uint32_t, std::less<>> bits;
  for (const auto& c : stored.Rules.Categories) bits.emplace(c.ID, c.Bit);
  for (auto& c : in.Rules.Categories) {
    auto it = bits.find(c.ID);
    c.Bit = it == bits.end() ? 0 : it->second;
  }

  keep_lane_secrets(in, stored);

  config::Config cfg = config::Default();
  cfg.Apply(in);
  cfg.assignMissingBits();
  cfg.EnsureStaffBarcodes();
  cfg.EnsureStaffUIDs();

  config::SharedConfig doc = cfg.Document();
  // Apply lets a lane entry named like the server's own record replace the
  // record's pay buttons; the shop-wide list is the one the console sent.
  doc.PayButtons = in.PayButtons;
  for (auto& [lane, settings] : in.Lanes)
    if (lane_set(settings)) doc.Lanes.emplace(lane, std::move(settings));

  bool manager = false;
  for (const auto& s : doc.Staff) manager |= !s.Disabled && s.Role == config::kRoleManager;
  if (!manager) return write_error(res, 422, "manager_required", "нельзя отключить последнего менеджера");

  doc.Revision.clear();
  if (auto r = validateShared(doc); !r) {
    if (!r.error().is(kStoreFailure))
      log_.warn("central configuration refused", {{"by", actor->staff.ID}, {"err", r.error()}});
    return refuse_invalid(res, r.error());
  }
  auto revision = store::SaveSharedConfiguration(db_, config::EncodeShared(doc));
  if (!revision) return db_error(res, revision.error());
  log_.info("central configuration changed", {{"by", actor->staff.ID}, {"revision", *revision}});
  write_json(res, 200, json::object{{"ok", true}, {"revision", *revision}});
}

}  // namespace rilo::hubserver
