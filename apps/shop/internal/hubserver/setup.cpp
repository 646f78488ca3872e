/*
 * Serves two routes that need no sign-in: one reports whether a shared configuration is stored,
 * the other creates the first one. Set-up builds a default configuration in memory, lets StartShop
 * fill in the shop and its manager, then seeds the store with the result. The row is looked at
 * before the hashing and decided by the seed's Created flag, so of two requests racing each other
 * only one is told a PIN.
 */
#include "apps/shop/internal/hubserver/setup.h"

#include "core/json/record.h"
#include "core/store/store.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kAlreadyConfigured = "этот сервер уже настроен — войдите кодом сотрудника";

struct SetupBody {
  std::string store;
  std::string manager;
};

template <json::FieldsOf<SetupBody> R, class V>
void fields(R& r, V& v) {
  v("store", r.store);
  v("manager", r.manager);
}

}  // namespace

std::vector<Route> Setup::routes() {
  return {
      {"GET", "/api/setup", Guard::None, bind(&Setup::setupState)},
      // Hashes the new manager's PIN (Argon2) for anyone: the guest pool.
      {"POST", "/api/setup", Guard::None, bind(&Setup::runSetup), kSmallBody, httpd::Work::Guest},
  };
}

void Setup::setupState(Request& req, Response& res) {
  auto row = store::SharedConfiguration(ctx_.db);
  if (!row) return db_error(res, row.error());
  // Whether this browser's cookie is a live session: the console asks here
  // first, so that a page before sign-in is not refused (and logged) twice.
  const bool signed_in = ctx_.sessions.From(req).has_value();
  // The error case is gone by now, so row-> reaches the optional inside the Result: no row means
  // set-up is still needed.
  write_json(res, 200, json::object{{"needed", !row->has_value()}, {"signedIn", signed_in}});
}

void Setup::runSetup(Request& req, Response& res) {
  auto body = read_json<SetupBody>(req, kSmallBody);
  if (!body) return bad_request(res, body.error());
  // Spares the cost of a hash once a row exists. It does not settle a race; Created below does.
  auto row = store::SharedConfiguration(ctx_.db);
  if (!row) return db_error(res, row.error());
  if (*row) return write_error(res, 409, "already_configured", kAlreadyConfigured);

  // Hashes the new PIN: no lock is held here.
  config::Config cfg = config::Default();
  auto creds = config::StartShop(cfg, body->store, body->manager, ctx_.clock.now());
  if (!creds) return write_error(res, 422, "invalid_setup", creds.error().message);

  config::SharedConfig doc = cfg.Document();
  // The lane's fiscal, terminal and button settings are filed in the document under its own
  // LaneID.
  doc.Lanes[cfg.LaneID] = config::LaneSettings{cfg.KKM, cfg.Terminals, cfg.PayButtons};
  std::string text = config::encode_shared(doc);
  auto seeded = store::SeedSharedConfiguration(ctx_.db, text);
  if (!seeded) return db_error(res, seeded.error());
  // Another request seeded first while this one was hashing. Its document stays, and these
  // credentials are dropped unsent because they match nothing stored.
  if (!seeded->Created) return write_error(res, 409, "already_configured", kAlreadyConfigured);

  ctx_.log.warn("this server was set up for the first time",
            {{"store", log::clip(cfg.Store.Name)},
             {"manager", log::clip(body->manager)},
             {"code", creds->UID},
             {"from", peer_host(req.remote)},
             {"revision", seeded->Revision},
             {"note", "the PIN was shown once on the screen and is stored only as a hash"}});
  // The plain PIN goes out in this reply alone; the log entry above carries the UID but not the
  // PIN. front() relies on StartShop having added a staff member.
  write_json(res, 200, json::object{{"name", cfg.Staff.front().Name},
                                    {"pin", creds->PIN},
                                    {"store", cfg.Store.Name},
                                    {"uid", creds->UID}});
}

}  // namespace rilo::hubserver
