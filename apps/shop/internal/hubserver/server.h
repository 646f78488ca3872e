// The shop server's HTTP service. Server owns the shared Context and the
// features; each feature (session.h, setup.h, shopcatalog.h, ...) is a unit of
// its own that declares its rows of the route table. Server wraps every row
// in its guard (lane key, import key or staff session) and the whole table in
// the request log. routes.cpp lists the features.
//
// Handlers read the request, call the domain or the store, and write the
// reply with the helpers at the end of this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/shop/internal/hubserver/context.h"
#include "core/embedfs/embedfs.h"
#include "core/errors/errors.h"
#include "core/httpd/httpd.h"
#include "core/json/json.h"

namespace rilo::hubserver {

using httpd::Request;
using httpd::Response;

// An access key: 24 secure random bytes in unpadded URL-safe Base64.
Result<std::string> NewToken();

// The short code a lane may present instead of the lane key: the first five
// bytes of SHA-256 of the key in Base32, as "ABCD-EFGH".
std::string LanePairingCode(std::string_view lane_key);

// The refusal record {"error", "detail"}.
struct ErrorReply {
  std::string error;
  std::string detail;  // left out when empty
};

// What start-up hands to the HTTP server.
struct Handler {
  std::shared_ptr<const httpd::Router> router;
  httpd::Wrapper wrapper;  // the request log
};

// Who may use a route.
enum class Guard { None, Lane, Import, Staff };

// What a route anyone may call reads at most: a sign-in, a set-up, a PIN.
inline constexpr size_t kSmallBody = 16 << 10;

// One row of the route table. Routes without a guard refuse a longer body
// with 413 before reading it, and their GETs read none.
struct Route {
  std::string method;
  std::string path;
  Guard guard = Guard::None;
  httpd::Handler handler;
  size_t body_limit = httpd::kDefaultBodyLimit;
  httpd::Work work = httpd::Work::Pool;
};

// A part of the service: its handlers and their rows of the route table.
class Feature {
 public:
  virtual ~Feature() = default;
  // The feature's routes, in registration order.
  virtual std::vector<Route> routes() = 0;

 protected:
  // A member handler bound to this feature.
  template <class F>
  httpd::Handler bind(void (F::*fn)(Request&, Response&)) {
    auto* self = static_cast<F*>(this);
    return [self, fn](Request& req, Response& res) { (self->*fn)(req, res); };
  }
};

// Every feature of the service, in route order (routes.cpp).
std::vector<std::unique_ptr<Feature>> features(Context& ctx);

class Server {
 public:
  using Guard = hubserver::Guard;
  using RouteSpec = Route;

  // The clock may be null (the wall clock); so may the photo store (this
  // server keeps no photographs).
  Server(store::DB& db, log::Logger& logger, std::string shop_name, std::string lane_key,
         std::string import_key, const Clock* clock, std::string version, photos::Store* photos = nullptr);
  ~Server();

  // Names a request's "Host" may carry besides IP literals, "localhost" and
  // this machine's name ("hosts" of server.json). Call before make_handler.
  void allow_hosts(const std::vector<std::string>& names);

  // The console's file tree, served for every path no other route takes.
  void use_console(const embedfs::FileSystem* files) { console_ = files; }
  // The system and architecture this binary was built for ("linux/amd64").
  void describe_build(std::string os_arch) { ctx_.build_os = std::move(os_arch); }

  // The route table wrapped in the request log; built on every call.
  Handler make_handler();

  // The copy taken before an irreversible change (see Context::OnSnapshot).
  void OnSnapshot(Context::SnapshotHook hook) { ctx_.OnSnapshot(std::move(hook)); }

  // The receipt mail settings from server.json, and the hook that writes the
  // console's changes back (see Mailbox).
  void UseMail(mail::Config config) { ctx_.mailbox.UseMail(std::move(config)); }
  void OnMailSave(Mailbox::SaveHook hook) { ctx_.mailbox.OnMailSave(std::move(hook)); }

  // Adds a route after the features' ones (collaborators and tests).
  void add_route(Route route) { extra_routes_.push_back(std::move(route)); }

  Context& context() { return ctx_; }
  // The tarvo cabinet (tarvo.h): start-up installs its client, settings and
  // save hook, and starts and stops its background work.
  exchange::Cabinet& cabinet() { return ctx_.cabinet(); }
  const Clock& clock() const { return ctx_.clock; }
  Time started_at() const { return ctx_.started_at; }
  const std::string& version() const { return ctx_.version; }
  staffsession::Store<config::Staff>& sessions() { return ctx_.sessions; }
  authgate::Limiter& limiter() { return ctx_.limiter; }
  catalogue::Service& catalogue() { return ctx_.catalogue; }

  // Guard checks, exposed for tests and for handlers that check by hand.
  bool lane_key_ok(const Request& req) const;
  bool import_key_ok(const Request& req) const;

 private:
  // The host check and then the guard's.
  httpd::Admit admission(Guard guard);
  httpd::Admit guard_check(Guard guard);
  // Refuses a request for a name this server does not go by (a page of
  // another site pointed at the shop's address by its name server).
  bool host_admitted(const Request& req, Response& res) const;
  // Refuses a console request that another site's page made the staff's
  // browser send, and a console body that is not JSON (uploads excepted).
  bool browser_admitted(const Request& req, Response& res) const;
  void log_request(Request& req, Response& res, const httpd::Handler& next);

  Context ctx_;
  std::string lane_code_;  // pairing code without its dash
  std::vector<std::unique_ptr<Feature>> features_;
  const embedfs::FileSystem* console_ = nullptr;
  std::vector<Route> extra_routes_;
  std::vector<std::string> hosts_;  // lower case, without a final dot
};

// --- Helpers every handler uses ------------------------------------------

// Writes a JSON reply: the value's encoding and one line feed.
void write_json(Response& res, int status, const json::value& v);

// Writes a JSON reply already encoded (without its line feed).
void write_json_text(Response& res, int status, std::string text);

// Writes the refusal record with the status.
void write_error(Response& res, int status, std::string_view code, std::string_view detail);

// Decodes the first JSON value of the body (at most `limit` bytes of it);
// failures read "не удалось разобрать запрос: <reason>".
Result<json::value> read_json_value(const Request& req, size_t limit = httpd::kDefaultBodyLimit);

template <class T>
Result<T> read_json(const Request& req, size_t limit = httpd::kDefaultBodyLimit) {
  auto v = read_json_value(req, limit);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto r = json::read(*v, out); !r) return fail_wrap(r.error(), "не удалось разобрать запрос");
  return out;
}

// 400 "bad_request" with the reading error as detail.
void bad_request(Response& res, const Error& err);

// 500 "db" with the store's error as detail.
void db_error(Response& res, const Error& err);

// A refused catalogue change by its kind (catalogue.h): 422 with
// invalid_code for a change that breaks the catalogue, 409 "catalog_changed",
// 422 "invalid_photo", 503 "photos_off", 422 "unknown_sku"; anything else
// as db_error.
void catalogue_refusal(Response& res, const Error& err, std::string_view invalid_code);

// Whether a "Host" value names this server: an IP literal, "localhost" or
// one of `names` (lower case), with or without a port and a final dot.
bool known_host(std::string_view host, const std::vector<std::string>& names);

// The host part of a peer address ("[::1]:80" -> "::1"); the whole text when
// it has no port.
std::string peer_host(std::string_view remote);

}  // namespace rilo::hubserver
