// Staff sign-in, sign-out and the current session, and the staff checks that
// handlers changing data call. Argon2 checks run with no lock held: the
// session store and the limiter lock only around their own table operations.
#pragma once

#include <optional>
#include <string_view>

#include "apps/shop/internal/hubserver/server.h"
#include "core/json/record.h"

namespace rilo::hubserver {

// Who passed a staff check, and the stored document the check read.
struct Actor {
  config::Staff staff;
  config::SharedConfig shared;
};

// The enabled member with this code and PIN, in the stored document; with
// `manager` the member must be a manager. Runs one Argon2 check, no lock held.
Result<Actor> centralStaff(Context& ctx, std::string_view uid, std::string_view pin, bool manager);
// centralStaff for the signed-in member with the PIN from the request's
// body. Callers answer a failure 401 "unauthorised" with its text.
Result<Actor> actorFor(Context& ctx, const Request& req, std::string_view pin, bool manager);
// actorFor a manager with the PIN of the "X-Manager-PIN" header.
Result<Actor> uploader(Context& ctx, const Request& req);
// The signed-in member's record as at sign-in, when a manager (no PIN).
Result<config::Staff> reader(Context& ctx, const Request& req);

// The body of a console action that takes nothing but the manager's PIN.
struct PinBody {
  std::string pin;
};

template <json::FieldsOf<PinBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
}

// A console change: its body, read once, and the manager who confirmed it
// with the body's "pin".
template <class Body>
struct ManagerChange {
  Body body;
  Actor actor;
  json::value doc;  // the body as read
};

// Reads a console change (at most limit bytes) and checks its manager PIN;
// a failure is answered (400 "bad_request" or 401 "unauthorised") and gives
// nullopt.
template <class Body>
std::optional<ManagerChange<Body>> manager_change(Context& ctx, const Request& req, Response& res,
                                                  size_t limit = httpd::kDefaultBodyLimit) {
  auto doc = read_json_value(req, limit);
  if (!doc) {
    bad_request(res, doc.error());
    return std::nullopt;
  }
  Body body{};
  if (auto r = json::read(*doc, body); !r) {
    bad_request(res, wrap(r.error(), "не удалось разобрать запрос"));
    return std::nullopt;
  }
  auto actor = actorFor(ctx, req, body.pin, true);
  if (!actor) {
    write_error(res, 401, "unauthorised", actor.error().message);
    return std::nullopt;
  }
  return ManagerChange<Body>{std::move(body), std::move(*actor), std::move(*doc)};
}

class Session final : public Feature {
 public:
  explicit Session(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void signIn(Request& req, Response& res);
  void signOut(Request& req, Response& res);
  void whoami(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
