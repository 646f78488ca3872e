// The shop server's HTTP service: one Server object, created at start-up,
// owning the route table, the three guards (lane key, import key, staff
// session), the request log and the helpers every handler uses to read JSON
// bodies and write JSON replies. Handlers live in one .cpp per group.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authgate/authgate.h"
#include "core/clock/clock.h"
#include "core/config/config.h"
#include "core/embedfs/embedfs.h"
#include "core/errors/errors.h"
#include "core/httpd/httpd.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/products/products.h"
#include "core/staffsession/staffsession.h"

namespace rilo::store {
class DB;
}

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

class Server {
 public:
  enum class Guard { None, Lane, Import, Staff };

  // One row of the route table.
  struct RouteSpec {
    std::string method;
    std::string path;
    Guard guard = Guard::None;
    httpd::Handler handler;
    size_t body_limit = httpd::kDefaultBodyLimit;
    httpd::Work work = httpd::Work::Pool;
  };

  // The clock may be null (the wall clock).
  Server(store::DB& db, log::Logger& logger, std::string shop_name, std::string lane_key,
         std::string import_key, const Clock* clock, std::string version);
  ~Server();

  // The console's file tree, served for every path no other route takes.
  void UseConsole(const embedfs::FileSystem* files) { console_ = files; }

  // The route table wrapped in the request log; built on every call.
  Handler MakeHandler();

  const Clock& clock() const { return clock_; }
  Time started_at() const { return started_at_; }
  const std::string& version() const { return version_; }
  staffsession::Store<config::Staff>& sessions() { return sessions_; }

  // Adds a route after the built-in ones (collaborators and tests).
  void AddRoute(RouteSpec route) { extra_routes_.push_back(std::move(route)); }

  // --- The live catalogue (lanecatalog.cpp) ------------------------------

  // One build of the catalogue and of the shop's sale rules, for the
  // catalogue version and configuration revision it was built from. Never
  // changes once built; hold the pointer as long as needed.
  struct LiveCatalog {
    std::string version;
    std::optional<std::string> revision;  // none while no configuration is stored
    products::Catalog catalog;
    policy::RuleSet rules;  // empty when the configuration does not load

    bool built_for(const std::string& v, const std::optional<std::string>& r) const;
  };
  // The live catalogue, rebuilt from the database when the catalogue version
  // or the configuration revision has changed; concurrent callers wait for
  // one rebuild. Errors: the store's or the catalogue build's.
  Result<std::shared_ptr<const LiveCatalog>> catalogFor();
  // Forgets the live catalogue so that the next lookup rebuilds it.
  void DropCatalog();
  // How many times the live catalogue has been built.
  int catalog_builds() const { return live_.builds.load(); }

  // Guard checks, exposed for tests and for handlers that check by hand.
  bool lane_key_ok(const Request& req) const;
  bool import_key_ok(const Request& req) const;

  // --- Staff checks, for handlers that change data (session.cpp) ----------

  // Who passed a staff check, and the stored document the check read.
  struct Actor {
    config::Staff staff;
    config::SharedConfig shared;
  };
  // The enabled member with this code and PIN, in the stored document; with
  // `manager` the member must be a manager. Runs one Argon2 check, no lock held.
  Result<Actor> centralStaff(std::string_view uid, std::string_view pin, bool manager);
  // centralStaff for the signed-in member with the PIN from the request's
  // body. Callers answer a failure 401 "unauthorised" with its text.
  Result<Actor> actorFor(const Request& req, std::string_view pin, bool manager);
  // actorFor a manager with the PIN of the "X-Manager-PIN" header.
  Result<Actor> uploader(const Request& req);
  // The signed-in member's record as at sign-in, when a manager (no PIN).
  Result<config::Staff> reader(const Request& req);
  authgate::Limiter& limiter() { return limiter_; }

 private:
  // The built-in route table, in registration order.
  std::vector<RouteSpec> routes();
  httpd::Handler guarded(Guard guard, httpd::Handler handler);
  void log_request(Request& req, Response& res, const httpd::Handler& next);

  // Sign-in and set-up (session.cpp, setup.cpp).
  void signIn(Request& req, Response& res);
  void signOut(Request& req, Response& res);
  void whoami(Request& req, Response& res);
  void setupState(Request& req, Response& res);
  void runSetup(Request& req, Response& res);

  // The shop configuration document (config.cpp).
  void sharedConfig(Request& req, Response& res);
  void saveSharedConfig(Request& req, Response& res);
  void adminConfig(Request& req, Response& res);
  void saveAdminConfig(Request& req, Response& res);
  // The first problem of a document about to be stored; store failures carry
  // the kind "db".
  Result<void> validateShared(const config::SharedConfig& doc);

  store::DB& db_;
  log::Logger& log_;
  const Clock& clock_;
  std::string shop_name_;
  std::string lane_key_;
  std::string import_key_;
  std::string lane_code_;  // pairing code without its dash
  std::string version_;
  Time started_at_;
  staffsession::Store<config::Staff> sessions_;
  authgate::Limiter limiter_;  // sign-in failures by peer host
  const embedfs::FileSystem* console_ = nullptr;
  std::vector<RouteSpec> extra_routes_;

  // Lane catalogue and lookups (lanecatalog.cpp).
  void catalog(Request& req, Response& res);
  void seedCatalog(Request& req, Response& res);
  void laneItem(Request& req, Response& res);
  void laneName(Request& req, Response& res);
  void laneTemplates(Request& req, Response& res);
  void lanePicker(Request& req, Response& res);
  void laneFind(Request& req, Response& res);

  // A whole catalogue from the first lane is bigger than other bodies.
  static constexpr size_t kSeedBodyLimit = 64 << 20;
  struct {
    std::mutex mu;        // guards current
    std::mutex build_mu;  // one rebuild at a time; taken before mu
    std::shared_ptr<const LiveCatalog> current;
    std::atomic<int> builds{0};
  } live_;
  std::mutex seed_mu_;  // one first upload at a time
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
  if (auto r = read(*v, out); !r) return fail_wrap(r.error(), "не удалось разобрать запрос");
  return out;
}

// 400 "bad_request" with the reading error as detail.
void bad_request(Response& res, const Error& err);

// 500 "db" with the store's error as detail.
void db_error(Response& res, const Error& err);

// The host part of a peer address ("[::1]:80" -> "::1"); the whole text when
// it has no port.
std::string peer_host(std::string_view remote);

}  // namespace rilo::hubserver
