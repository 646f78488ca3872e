// Staff sign-in, sign-out and session, and the staff checks that handlers
// changing data call. Argon2 checks run with no lock held: the session store
// and the limiter lock only around their own table operations.
#include "apps/shop/internal/hubserver/server.h"
#include "core/json/record.h"

#include "core/authgate/authgate.h"
#include "core/config/uid.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kSignInFirst = "войдите с кодом сотрудника и PIN";

json::value staff_view(const config::Staff& s) {
  return json::object{{"id", s.ID}, {"name", s.Name}, {"role", s.Role}, {"uid", s.UID}};
}

struct SignInBody {
  std::string uid;
  std::string pin;
};

template <json::FieldsOf<SignInBody> R, class V>
void fields(R& r, V& v) {
  v("uid", r.uid);
  v("pin", r.pin);
}

Result<void> read(const json::value& v, SignInBody& out) { return json::read_record(v, out); }

}  // namespace

std::string peer_host(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find("]:");
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
    return std::string(remote);
  }
  auto colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos)
    return std::string(remote);
  return std::string(remote.substr(0, colon));
}

Result<Server::Actor> Server::centralStaff(std::string_view uid, std::string_view pin, bool manager) {
  auto shared = store::loadShared(db_);
  if (!shared) return std::unexpected(shared.error());
  config::Config cfg = config::Default();
  cfg.Apply(*shared);
  auto member = cfg.FindStaff(uid, pin);
  if (!member) return fail("неверный код сотрудника или PIN");
  if (manager && member->Role != config::kRoleManager) return fail("нужен PIN менеджера");
  if (!manager && member->Role != config::kRoleAttendant && member->Role != config::kRoleManager)
    return fail("у сотрудника нет права подтверждения");
  return Actor{std::move(*member), std::move(*shared)};
}

Result<Server::Actor> Server::actorFor(const Request& req, std::string_view pin, bool manager) {
  auto session = sessions_.From(req);
  if (!session) return fail(std::string(kSignInFirst));
  return centralStaff(session->UID, pin, manager);
}

Result<Server::Actor> Server::uploader(const Request& req) {
  return actorFor(req, req.header("X-Manager-PIN"), true);
}

Result<config::Staff> Server::reader(const Request& req) {
  auto session = sessions_.From(req);
  if (!session) return fail(std::string(kSignInFirst));
  if (session->Role != config::kRoleManager) return fail("нужен менеджер");
  return *session;
}

void Server::signIn(Request& req, Response& res) {
  auto body = read_json<SignInBody>(req);
  if (!body) return bad_request(res, body.error());
  const std::string from = peer_host(req.remote);
  if (limiter_.LockedOut(from))
    return write_error(res, 429, "locked_out", "слишком много попыток, подождите несколько минут");

  auto actor = centralStaff(body->uid, body->pin, false);
  if (!actor) {
    if (limiter_.Failed(from)) {
      log_.warn("too many failed sign-ins; the address is locked out",
                {{"from", from}, {"for", authgate::FormatDuration(limiter_.lockout())}});
    } else {
      log_.warn("a back-room sign-in was refused", {{"from", from}, {"uid", config::NormalizeUID(body->uid)}});
    }
    return write_error(res, 401, "unauthorised", actor.error().message);
  }

  limiter_.Passed(from);
  const config::Staff& s = actor->staff;
  auto id = sessions_.Start(s);
  if (!id) return write_error(res, 500, "session", id.error().message);
  auto max_age = std::chrono::duration_cast<std::chrono::seconds>(sessions_.lifetime()).count();
  res.add_header("Set-Cookie", sessions_.cookie_name() + "=" + *id +
                                   "; Path=/; Max-Age=" + std::to_string(max_age) +
                                   "; HttpOnly; SameSite=Strict");
  log_.info("back-room sign-in", {{"staff", s.ID}, {"role", s.Role}, {"from", from}});
  write_json(res, 200, staff_view(s));
}

void Server::signOut(Request& req, Response& res) {
  sessions_.EndRequest(req);
  res.add_header("Set-Cookie", sessions_.cookie_name() + "=; Path=/; Max-Age=0");
  write_json(res, 200, json::object{{"ok", true}});
}

void Server::whoami(Request& req, Response& res) {
  auto session = sessions_.From(req);
  if (!session) return write_error(res, 401, "not_signed_in", "войдите с PIN");
  write_json(res, 200, staff_view(*session));
}

}  // namespace rilo::hubserver
