/*
 * Signs back-room staff in and out and checks the PIN that confirms a change. Both paths end in
 * centralStaff, which looks the member up in the stored document: signIn takes code and PIN from
 * the body and then starts a session, while actorFor takes the code from an open session and needs
 * only the PIN. Failed sign-ins are counted by address in the limiter and by code in the
 * slow-down; failed confirmations are counted apart, in ctx.confirmations. Each path asks its
 * counters before the PIN check and reports the outcome to them after it.
 */
#include "apps/shop/internal/hubserver/session.h"

#include "core/json/record.h"

#include "core/authgate/authgate.h"
#include "core/config/uid.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kSignInFirst = "войдите с кодом сотрудника и PIN";
// A browser a code signed in from: that code's slow-down never applies to it.
constexpr std::string_view kDeviceCookie = "rilo_device";

// actorFor compares an error's message with this text to tell a wrong PIN from other failures, so
// centralStaff has to return it unwrapped.
constexpr std::string_view kWrongPIN = "неверный код сотрудника или PIN";
constexpr std::string_view kTooManyPINs =
    "слишком много неверных PIN — сеанс завершён; войдите снова через несколько минут";

// Picks the fields a browser gets to see; the record's PIN hash and barcode stay out of the reply.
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

}  // namespace

Result<Actor> centralStaff(Context& ctx, std::string_view uid, std::string_view pin, bool manager) {
  auto shared = store::loadShared(ctx.db);
  if (!shared) return std::unexpected(shared.error());
  auto member = config::from_shared(*shared).FindStaff(uid, pin);
  // An unknown code and a wrong PIN get the same text, so the reply doesn't tell which codes
  // exist. The role is looked at only after the PIN matched.
  if (!member) return fail(std::string(kWrongPIN));
  if (manager && member->Role != config::kRoleManager) return fail("нужен PIN менеджера");
  if (!manager && member->Role != config::kRoleAttendant && member->Role != config::kRoleManager)
    return fail("у сотрудника нет права подтверждения");
  return Actor{std::move(*member), std::move(*shared)};
}

Result<Actor> actorFor(Context& ctx, const Request& req, std::string_view pin, bool manager) {
  auto session = ctx.sessions.From(req);
  if (!session) return fail(std::string(kSignInFirst));
  // Guessing a PIN through a stolen or left-open session is limited as
  // sign-in is: per session and per member, whichever session they use.
  const std::string by_session = "session:" + req.cookie(ctx.sessions.cookie_name()).value_or("");
  const std::string by_staff = "staff:" + session->UID;
  auto& limits = ctx.confirmations;
  // Asked before centralStaff, so a locked key costs no Argon2 run and even the right PIN is
  // refused. The member's key also stops a fresh session that has no failures of its own.
  if (limits.LockedOut(by_session) || limits.LockedOut(by_staff)) {
    ctx.sessions.EndRequest(req);
    return fail(std::string(kTooManyPINs));
  }
  auto actor = centralStaff(ctx, session->UID, pin, manager);
  if (actor) {
    limits.Passed(by_session);
    limits.Passed(by_staff);
    return actor;
  }
  // Only a wrong PIN counts as a guess: a document that can't be read, or a right PIN of the wrong
  // role, goes back uncounted.
  if (actor.error().message != kWrongPIN) return actor;
  // Both counters are updated before either result is tested; with the calls joined by || in one
  // condition, a locked session would leave the member's count one short.
  const bool session_locked = limits.Failed(by_session);
  const bool staff_locked = limits.Failed(by_staff);
  if (!session_locked && !staff_locked) return actor;
  ctx.sessions.EndRequest(req);
  ctx.log.warn("too many wrong PINs confirming changes; the session was ended",
               {{"staff", session->ID}, {"from", peer_host(req.remote)},
                {"for", authgate::format_duration(limits.lockout())}});
  return fail(std::string(kTooManyPINs));
}

Result<Actor> uploader(Context& ctx, const Request& req) {
  return actorFor(ctx, req, req.header("X-Manager-PIN"), true);
}

Result<config::Staff> reader(Context& ctx, const Request& req) {
  auto session = ctx.sessions.From(req);
  if (!session) return fail(std::string(kSignInFirst));
  if (session->Role != config::kRoleManager) return fail("нужен менеджер");
  return *session;
}

std::vector<Route> Session::routes() {
  // Sign-in checks a PIN (Argon2) for anyone: the guest pool, whose bounded
  // queue keeps a flood of it from the signed-in staff's confirmations.
  return {
      {"POST", "/api/admin/login", Guard::None, bind(&Session::signIn), kSmallBody, httpd::Work::Guest},
      {"POST", "/api/admin/logout", Guard::None, bind(&Session::signOut), kSmallBody},
      {"GET", "/api/admin/session", Guard::None, bind(&Session::whoami)},
  };
}

void Session::signIn(Request& req, Response& res) {
  auto body = read_json<SignInBody>(req, kSmallBody);
  if (!body) return bad_request(res, body.error());
  const std::string from = peer_host(req.remote);
  if (ctx_.limiter.LockedOut(from))
    return write_error(res, 429, "locked_out", "слишком много попыток, подождите несколько минут");
  // Guesses at one code from many addresses slow that code down; only codes
  // that can exist are kept.
  const std::string code = config::NormalizeUID(body->uid);
  const bool real_code = config::ValidUID(code);
  const std::string device = req.cookie(kDeviceCookie).value_or("");
  if (real_code && !ctx_.slowdown.Trusted(code, device)) {
    if (auto wait = ctx_.slowdown.Wait(code); wait > Duration::zero()) {
      // Rounded up: a wait of 0.2 s is sent as 1, where rounding down would give 0 and bring the
      // browser back too early.
      const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
      res.set_header("Retry-After", std::to_string(secs));
      return write_error(res, 429, "slow_down",
                         "по этому коду было много неверных PIN — повторите через " + std::to_string(secs) + " с");
    }
  }

  auto actor = centralStaff(ctx_, body->uid, body->pin, false);
  if (!actor) {
    if (real_code) ctx_.slowdown.Failed(code);
    // True for the failure that sets the lock off, which is still answered 401 below; 429 starts
    // with the next attempt.
    if (ctx_.limiter.Failed(from)) {
      ctx_.log.warn("too many failed sign-ins; the address is locked out",
                {{"from", from}, {"for", authgate::format_duration(ctx_.limiter.lockout())}});
    } else {
      ctx_.log.warn("a back-room sign-in was refused", {{"from", from}, {"uid", log::clip(config::NormalizeUID(body->uid), 64)}});
    }
    return write_error(res, 401, "unauthorised", actor.error().message);
  }

  ctx_.limiter.Passed(from);
  const config::Staff& s = actor->staff;
  auto id = ctx_.sessions.Start(s);
  if (!id) return write_error(res, 500, "session", id.error().message);
  auto max_age = std::chrono::duration_cast<std::chrono::seconds>(ctx_.sessions.lifetime()).count();
  res.add_header("Set-Cookie", ctx_.sessions.cookie_name() + "=" + *id +
                                   "; Path=/; Max-Age=" + std::to_string(max_age) +
                                   "; HttpOnly; SameSite=Strict");
  // This browser is the member's from now on: their code's slow-down never
  // keeps them out of it.
  std::string known = device;
  if (known.empty()) {
    if (auto token = config::NewToken()) known = *token;
  }
  ctx_.slowdown.Passed(code, known);
  // A browser that sent a device cookie keeps that value and gets no new one, so its 31536000
  // seconds (365 days) run from when it was first set.
  if (!known.empty() && known != device)
    res.add_header("Set-Cookie", std::string(kDeviceCookie) + "=" + known +
                                     "; Path=/api/admin/login; Max-Age=31536000; HttpOnly; SameSite=Strict");
  ctx_.log.info("back-room sign-in", {{"staff", s.ID}, {"role", s.Role}, {"from", from}});
  write_json(res, 200, staff_view(s));
}

void Session::signOut(Request& req, Response& res) {
  ctx_.sessions.EndRequest(req);
  // The browser drops its cookie only if Path matches the one set at sign-in.
  res.add_header("Set-Cookie", ctx_.sessions.cookie_name() + "=; Path=/; Max-Age=0");
  write_json(res, 200, json::object{{"ok", true}});
}

void Session::whoami(Request& req, Response& res) {
  auto session = ctx_.sessions.From(req);
  if (!session) return write_error(res, 401, "not_signed_in", "войдите с PIN");
  write_json(res, 200, staff_view(*session));
}

}  // namespace rilo::hubserver
