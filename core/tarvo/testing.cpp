/*
 * Plays the cabinet over HTTP for the tests. Sign-in and renewal issue numbered token pairs, and a
 * script run is recorded, checked for a good token, answered according to the mode and, if asked,
 * held back. Handlers work on the server's side while tests set the mode and read the records, so
 * the shared state is guarded by one mutex. One condition variable wakes both held answers and
 * tests waiting for something to arrive.
 */
#include "core/tarvo/testing.h"

#include <charconv>
#include <stdexcept>

namespace rilo::tarvo::testing {
namespace {

using namespace std::chrono_literals;

void answer(httpd::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("Content-Type", "application/json");
  res.body = std::move(body);
}

// Gives "" when the value is not an object, the key is absent or its value is not a string, so
// handlers can compare the result without further checks.
std::string field(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return {};
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// Reads the leading digits; text without any, or a number too large, leaves 0.
std::int64_t number(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// "/api/v1/onec/scripts/7/run" -> 7
std::int64_t script_of(std::string_view path) {
  // The path must begin with this prefix, which the route calling run guarantees; nothing is
  // checked here.
  constexpr std::string_view kPrefix = "/api/v1/onec/scripts/";
  path.remove_prefix(kPrefix.size());
  return number(path.substr(0, path.find('/')));
}

}  // namespace

// The handlers capture this, so the object has to stay at one address while the server lives.
StandIn::StandIn() {
  auto router = std::make_shared<httpd::Router>();
  router->add({"POST", "/api/v1/auth/login", [this](auto& req, auto& res) { login(req, res); }});
  router->add({"POST", "/api/v1/auth/refresh", [this](auto& req, auto& res) { refresh(req, res); }});
  router->add({"POST", "/api/v1/onec/scripts/{id}/run", [this](auto& req, auto& res) { run(req, res); }});
  server_ = std::make_unique<httpd::Server>(httpd::Options{.shutdown_grace = std::chrono::seconds(2)}, router);
  // Port 0 lets the system choose a free port, so the address can be read only after listening
  // succeeds. A constructor has no result to return, hence the exception.
  if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
  server_->start();
  url_ = "http://" + server_->local_address();
}

StandIn::~StandIn() {
  // A Silent run waits without a time limit, so held handlers are let go before the server is shut
  // down.
  release();
  (void)server_->shutdown();
}

void StandIn::set_price_list(std::string items_json) {
  std::lock_guard lock(mu_);
  price_list_ = std::move(items_json);
}

void StandIn::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  // Cancels an earlier release, which would otherwise let the new mode's answers through at once.
  released_ = false;
}

void StandIn::fail_with(int status) {
  std::lock_guard lock(mu_);
  mode_ = Mode::Fail;
  fail_status_ = status;
}

void StandIn::slow_down(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  mode_ = Mode::Slow;
  delay_ = delay;
  released_ = false;
}

void StandIn::expire_tokens() {
  std::lock_guard lock(mu_);
  // Only access tokens are dropped, so the next run gets 401 and the client can still renew.
  good_access_.clear();
}

void StandIn::expire_refresh_tokens() {
  std::lock_guard lock(mu_);
  good_refresh_.clear();
}

void StandIn::refuse(const std::string& fiscal_id, std::string gate_json) {
  std::lock_guard lock(mu_);
  refusals_[fiscal_id] = std::move(gate_json);
}

void StandIn::release() {
  std::lock_guard lock(mu_);
  // Stays set until set_mode or slow_down clears it, so later runs are not held either.
  released_ = true;
  changed_.notify_all();
}

std::vector<StandIn::Run> StandIn::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<json::value> StandIn::sales() const {
  std::lock_guard lock(mu_);
  return sales_;
}

std::vector<std::string> StandIn::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

int StandIn::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int StandIn::refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

int StandIn::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool StandIn::wait_until(const std::function<bool(const StandIn&)>& condition) const {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  // The condition is called without the lock, because it uses getters such as held() that take the
  // same non-recursive mutex. A notification that slips in before the wait costs at most 20 ms,
  // after which the condition is tried again.
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20ms);
  }
  return true;
}

std::string StandIn::issue() {
  // Sign-ins and renewals share this counter: a sign-in followed by a renewal gives access-1, then
  // access-2. Earlier access tokens remain good until expire_tokens.
  ++issued_;
  const std::string access = "access-" + std::to_string(issued_);
  const std::string refresh = "refresh-" + std::to_string(issued_);
  good_access_.insert(access);
  good_refresh_.insert(refresh);
  return json::write(json::object{{"access_token", access}, {"refresh_token", refresh}});
}

void StandIn::login(httpd::Request& req, httpd::Response& res) {
  auto body = json::parse_first(req.body);
  std::lock_guard lock(mu_);
  // Counted before the check, so refused attempts show in logins() too.
  ++logins_;
  changed_.notify_all();
  if (!body || field(*body, "login") != kLogin || field(*body, "password") != kPassword)
    return answer(res, 401, R"({"error":"bad credentials"})");
  answer(res, 200, issue());
}

void StandIn::refresh(httpd::Request& req, httpd::Response& res) {
  auto body = json::parse_first(req.body);
  std::lock_guard lock(mu_);
  ++refreshes_;
  changed_.notify_all();
  // Erasing makes a refresh token good for one renewal; an unknown or missing one erases nothing
  // and is refused.
  if (!body || !good_refresh_.erase(field(*body, "refresh_token")))
    return answer(res, 401, R"({"error":"refresh token expired"})");
  answer(res, 200, issue());
}

void StandIn::run(httpd::Request& req, httpd::Response& res) {
  std::unique_lock lock(mu_);
  Run r{.script = script_of(req.path),
        .organization = number(req.query("organization_id")),
        .authorization = std::string(req.header("Authorization")),
        .body = req.body};
  // Recorded before the token and mode are looked at, so runs() includes the refused ones and
  // tests can count retries.
  runs_.push_back(r);
  changed_.notify_all();

  const std::string bearer = r.authorization.starts_with("Bearer ") ? r.authorization.substr(7) : "";
  if (!good_access_.contains(bearer)) return answer(res, 401, R"({"error":"token expired"})");
  if (mode_ == Mode::Fail) return answer(res, fail_status_, R"({"error":"failed"})");
  if (mode_ == Mode::Garbage) return answer(res, 200, "<html>502 Bad Gateway</html>");
  // The script runs (and 1C books the receipt) before the answer is held.
  std::string out;
  if (r.script == kSalesScript) {
    auto body = json::parse_first(req.body);
    json::value vars = body && body->is_object() && body->as_object().contains("vars") ? body->at("vars") : json::value();
    const std::string fiscal_id = field(vars, "fiscal_id");
    sales_.push_back(vars);
    if (auto refused = refusals_.find(fiscal_id); refused != refusals_.end()) {
      // A refusal still says "ok": the sign of it is the empty "created" list, with the gate given
      // under "why".
      out = R"({"result":{"ok":true,"results":{"created":{"items":[]},"why":{"items":[)" + refused->second + "]}}}}";
    } else {
      created_.push_back(fiscal_id);
      std::string doc;
      json::append_string(doc, "ЧекККМ " + fiscal_id);
      out = R"({"result":{"ok":true,"results":{"created":{"items":[)" + doc + "]}}}}";
    }
  } else {
    // Any script other than the sales one gets the price list.
    out = R"({"result":{"ok":true,"results":{"products":{"items":)" + price_list_ + "}}}}";
  }
  changed_.notify_all();
  if (mode_ == Mode::Slow || mode_ == Mode::Silent) {
    // Raised before waiting, so a test that sees held() above 0 knows the run has arrived. Waiting
    // gives up the lock, which lets other requests and the getters proceed, and the check of
    // released_ ignores wake-ups meant for something else.
    ++held_;
    changed_.notify_all();
    if (mode_ == Mode::Slow) changed_.wait_for(lock, delay_, [&] { return released_; });
    else changed_.wait(lock, [&] { return released_; });
    --held_;
  }
  answer(res, 200, std::move(out));
}

}  // namespace rilo::tarvo::testing
