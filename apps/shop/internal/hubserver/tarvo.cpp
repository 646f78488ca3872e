/*
 * Serves the two console routes for the Tarvo cabinet: saving its account settings and pulling the
 * catalogue from it at once. Both handlers first pass through manager_change, which yields the
 * decoded body and the acting staff member or nothing. A save hands the cabinet a function that
 * turns the current settings into new ones, then answers with the fresh status. A pull uses the
 * client the cabinet holds, and separates a pull that failed from one that was applied but could
 * not record its time.
 */
#include "apps/shop/internal/hubserver/tarvo.h"

#include <algorithm>
#include <set>

#include "apps/shop/internal/hubserver/session.h"
#include "core/money/money.h"
#include "core/store/lanes.h"
#include "core/tarvo/sales.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// The body of "PUT /api/admin/tarvo".
struct TarvoBody {
  std::string pin;
  std::string login;
  std::string password;
  std::int64_t scriptId = 0;
  std::int64_t organizationId = 0;
  std::int64_t everyMinutes = 0;
  std::int64_t salesScriptId = 0;
  bool postSales = false;
  std::string timeZone;
  std::string cashPaymentTypeUid;
  std::string cardPaymentTypeUid;
  std::string mobilePaymentTypeUid;
  std::map<std::string, std::string> kkmByLane;
  std::map<std::string, std::string> terminalByLane;
};

// Ties each member to its JSON key. A member added to TarvoBody needs a line here too, or it is
// not carried between the two.
template <json::FieldsOf<TarvoBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("login", r.login);
  v("password", r.password);
  v("scriptId", r.scriptId);
  v("organizationId", r.organizationId);
  v("everyMinutes", r.everyMinutes);
  v("salesScriptId", r.salesScriptId);
  v("postSales", r.postSales);
  v("timeZone", r.timeZone);
  v("cashPaymentTypeUid", r.cashPaymentTypeUid);
  v("cardPaymentTypeUid", r.cardPaymentTypeUid);
  v("mobilePaymentTypeUid", r.mobilePaymentTypeUid);
  v("kkmByLane", r.kkmByLane);
  v("terminalByLane", r.terminalByLane);
}

// The settings a console save makes of the current ones; the address of
// the cabinet is not the console's to change.
Result<tarvo::Config> edited(const tarvo::Config& current, const TarvoBody& body) {
  // Starting from a copy keeps what the body has no field for, such as the cabinet's address and
  // the pull cursor.
  tarvo::Config next = current;
  next.Login = trimmed(body.login);
  // An empty password means "unchanged", so a console can save other fields without sending it
  // again. The rest of the body has no such rule: an empty value there overwrites the stored one.
  if (!body.password.empty()) next.Password = body.password;
  next.ScriptID = body.scriptId;
  next.OrganizationID = body.organizationId;
  // A negative interval is stored as 0: -5 becomes 0, and 15 stays 15.
  next.EveryMinutes = std::max<std::int64_t>(body.everyMinutes, 0);
  next.SalesScriptID = body.salesScriptId;
  next.PostSales = body.postSales;
  next.TimeZone = trimmed(body.timeZone);
  next.CashPaymentTypeUID = trimmed(body.cashPaymentTypeUid);
  next.CardPaymentTypeUID = trimmed(body.cardPaymentTypeUid);
  next.MobilePaymentTypeUID = trimmed(body.mobilePaymentTypeUid);
  // The two lane maps are replaced whole and not merged, so a lane left out of the body loses its
  // entry.
  next.KKMByLane = body.kkmByLane;
  next.TerminalByLane = body.terminalByLane;
  // Another account's cursor means nothing: the next pull is a full one.
  if (next.Login != current.Login || next.ScriptID != current.ScriptID ||
      next.OrganizationID != current.OrganizationID)
    next.LastSuccessfulAt.clear();

  // An empty login is allowed with both numbers at zero, which is how an account is cleared. Once
  // a login is given, both numbers must be positive.
  if (!next.Login.empty() && (next.ScriptID <= 0 || next.OrganizationID <= 0))
    return fail("нужны логин, номер скрипта и номер организации");
  if (auto r = tarvo::check_settings(next); !r) return std::unexpected(r.error());
  return next;
}

}  // namespace

// --- Console routes ----------------------------------------------------------

std::vector<Route> Tarvo::routes() {
  // Both check a manager's PIN and the pull waits for the cabinet: the
  // slow pool. A pull changes the catalogue.
  constexpr auto slow = httpd::Work::Slow;
  return {
      {"PUT", "/api/admin/tarvo", Guard::Staff, bind(&Tarvo::saveTarvo), httpd::kDefaultBodyLimit, slow},
      {"POST", "/api/admin/tarvo/sync", Guard::Staff, ctx_.rebuilding_catalog(bind(&Tarvo::syncTarvo)),
       httpd::kDefaultBodyLimit, slow},
  };
}

void Tarvo::saveTarvo(Request& req, Response& res) {
  // When this is empty the handler leaves without writing a reply, so it relies on manager_change
  // having answered the request already.
  auto got = manager_change<TarvoBody>(ctx_, req, res);
  if (!got) return;
  const TarvoBody& body = got->body;
  Cabinet& cabinet = ctx_.cabinet();
  // The edit runs on the settings the cabinet passes in, not on a copy read earlier here, so the
  // password and the cursor are carried over from what is being replaced.
  auto saved = cabinet.replace_settings([&](const tarvo::Config& current) { return edited(current, body); });
  if (!saved) {
    // Three outcomes are told apart for the console: cabinet off is 501, settings refused is 422,
    // and any other failure to save is 500.
    const Error& err = saved.error();
    if (err.is(Cabinet::kOff)) return write_error(res, 501, "tarvo_off", err.message);
    if (err.is(Cabinet::kInvalid)) return write_error(res, 422, "invalid_tarvo", err.message);
    return write_error(res, 500, "save", err.message);
  }
  // Read again after the save, so the log shows the values as stored, with the login trimmed and
  // the interval raised to zero if it was negative. The password is not among the logged fields.
  const tarvo::Config now = cabinet.tarvoState().settings;
  ctx_.log.info("the cabinet account was changed in the back room", {{"by", got->actor.staff.ID},
                                                                     {"login", now.Login},
                                                                     {"script", now.ScriptID},
                                                                     {"organization", now.OrganizationID},
                                                                     {"everyMinutes", now.EveryMinutes}});
  write_json(res, 200, cabinet.tarvoStatus());
}

void Tarvo::syncTarvo(Request& req, Response& res) {
  auto got = manager_change<PinBody>(ctx_, req, res);
  if (!got) return;
  const std::string& by = got->actor.staff.ID;
  Cabinet& cabinet = ctx_.cabinet();
  auto client = cabinet.tarvoState().client;
  // With no account set up there is no client, and the pointer must not be followed below.
  if (!client)
    return write_error(res, 501, "tarvo_off", "кабинет не настроен — заполните форму «Кабинет Tarvo» на этом экране");
  auto pulled = cabinet.pullTarvo(cabinet.stopping(), *client);
  // The pull itself failed, so the reply is 502 with the cabinet's message and no counts.
  if (!pulled) {
    ctx_.log.warn("a cabinet pull from the screen failed", {{"by", by}, {"err", pulled.error()}});
    return write_error(res, 502, "tarvo_failed", pulled.error().message);
  }
  const auto& r = pulled->result;
  ctx_.log.info("the catalogue was pulled from the cabinet by hand", {{"by", by},
                                                                      {"created", r.Created},
                                                                      {"updated", r.Updated},
                                                                      {"delisted", r.Delisted},
                                                                      {"review", r.Review}});
  // The counts become a JSON object so that a warning can be added beside them. The status is 200
  // with or without it, so a console has to look for the "warning" key.
  json::value out = json::to_value(r);
  // The catalogue has changed whatever became of the cursor: the pull is
  // reported as done, with what went wrong after it.
  if (pulled->cursor) {
    ctx_.log.warn("a cabinet pull from the screen was applied but its time was not saved",
                  {{"by", by}, {"err", *pulled->cursor}});
    out.as_object()["warning"] = pulled->cursor->message;
  }
  write_json(res, 200, out);
}

}  // namespace rilo::hubserver
