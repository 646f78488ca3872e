// The frame of the service: the guards, the request log, the route table
// gathered from the features, and the reply helpers.
#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "apps/shop/internal/hubserver/server.h"

#include "core/config/uid.h"
#include "core/crypto/crypto.h"
#include "core/httpd/files.h"
#include "core/platform/platform.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Same-origin scripts, styles, fonts and calls only; images may also be
// files the page itself reads (a photograph chosen for upload).
constexpr std::string_view kConsolePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data: blob:; connect-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The presented key: "Authorization" without an exact "Bearer " prefix, trimmed.
std::string presented_key(const Request& req) {
  std::string_view v = req.header("Authorization");
  if (v.size() >= kBearer.size() && v.substr(0, kBearer.size()) == kBearer)
    v.remove_prefix(kBearer.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// ":" and a port number.
bool port_suffix(std::string_view s) {
  return s.size() >= 2 && s.size() <= 6 && s.front() == ':' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The console's routes, as opposed to the lanes' and the back office's.
bool staff_path(std::string_view path) {
  for (std::string_view prefix : {"/api/admin/", "/api/floor", "/api/setup"})
    if (path.starts_with(prefix)) return true;
  return false;
}

// Console routes whose body is a file, sent with the file's own type.
bool upload_path(std::string_view path) {
  return path == "/api/admin/photo" || path == "/api/admin/import/sheet";
}

// The media type of a Content-Type value, without its parameters.
std::string media_type(std::string_view v) {
  return text::lower(text::trim_space(v.substr(0, v.find(';'))));
}

bool has_body(const Request& req) {
  if (!req.header("Transfer-Encoding").empty()) return true;
  const auto length = text::trim_space(req.header("Content-Length"));
  return !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
}

// Whether the browser says the request comes from a page of another site:
// its Origin is not this server as the request names it, or its fetch
// metadata says cross-site.
bool cross_site(const Request& req) {
  if (text::lower(req.header("Sec-Fetch-Site")) == "cross-site") return true;
  const std::string origin = text::lower(text::trim_space(req.header("Origin")));
  if (origin.empty()) return false;
  const std::string host = text::lower(text::trim_space(req.header("Host")));
  return origin != "http://" + host && origin != "https://" + host;
}

std::string without_dashes_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace

Result<std::string> NewToken() { return config::NewToken(); }

std::string LanePairingCode(std::string_view lane_key) {
  std::string digest = crypto::sha256(lane_key);
  std::string code = crypto::base32(std::string_view(digest).substr(0, 5));
  return code.substr(0, 4) + "-" + code.substr(4, 4);
}

Server::Server(store::DB& db, log::Logger& logger, std::string shop_name, std::string lane_key,
               std::string import_key, const Clock* clock, std::string version, photos::Store* photos)
    : ctx_(db, logger, clock ? *clock : wall_clock(), std::move(shop_name), std::move(lane_key),
           std::move(import_key), std::move(version), photos),
      lane_code_(without_dashes_upper(LanePairingCode(ctx_.lane_key))),
      features_(features(ctx_)) {
  const std::string name = text::lower(platform::host_name());
  if (!name.empty()) allow_hosts({name, name.substr(0, name.find('.'))});
}

void Server::allow_hosts(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string name = text::lower(text::trim_space(n));
    if (name.ends_with('.')) name.pop_back();
    if (!name.empty() && std::find(hosts_.begin(), hosts_.end(), name) == hosts_.end()) hosts_.push_back(name);
  }
}

bool known_host(std::string_view host, const std::vector<std::string>& names) {
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && !port_suffix(rest)) return false;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!port_suffix(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return true;
  const std::string name = text::lower(host);
  return name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

bool Server::browser_admitted(const Request& req, Response& res) const {
  if (!staff_path(req.path)) return true;
  // The session cookie goes along with a form or a script of any page the
  // staff's browser opens: what another site sends is refused, and a body
  // must be JSON, which no form can send and no page can send here without
  // the browser asking first.
  if (cross_site(req)) {
    write_error(res, 403, "cross_site", "запрос со страницы другого сайта отклонён");
    return false;
  }
  if (req.method == "GET" || req.method == "HEAD" || upload_path(req.path) || !has_body(req)) return true;
  if (media_type(req.header("Content-Type")) == "application/json") return true;
  write_error(res, 415, "not_json", "ожидался JSON (Content-Type: application/json)");
  return false;
}

bool Server::host_admitted(const Request& req, Response& res) const {
  const std::string_view host = req.header("Host");
  // HTTP/1.0 clients may leave it out; HTTP/1.1 ones must send it.
  if (host.empty()) {
    if (req.version < 11) return true;
    write_error(res, 400, "no_host", "в запросе нет заголовка Host");
    return false;
  }
  if (known_host(host, hosts_)) return true;
  write_error(res, 421, "unknown_host",
              "сервер не отвечает на это имя — откройте его по адресу, который он показал при запуске");
  return false;
}

Server::~Server() = default;

bool Server::lane_key_ok(const Request& req) const {
  if (ctx_.lane_key.empty()) return false;
  std::string key = presented_key(req);
  if (crypto::constant_time_equal(key, ctx_.lane_key)) return true;
  return crypto::constant_time_equal(without_dashes_upper(key), lane_code_);
}

bool Server::import_key_ok(const Request& req) const {
  return !ctx_.import_key.empty() && crypto::constant_time_equal(presented_key(req), ctx_.import_key);
}

httpd::Admit Server::admission(Guard guard) {
  // The name the request was sent to comes first, for every route.
  return [this, check = guard_check(guard)](const Request& req, Response& res) {
    if (!host_admitted(req, res) || !browser_admitted(req, res)) return false;
    return !check || check(req, res);
  };
}

httpd::Admit Server::guard_check(Guard guard) {
  // Guards see the headers only: a refused request is answered before any
  // of its body is read.
  switch (guard) {
    case Guard::None:
      return nullptr;
    case Guard::Lane:
      return [this](const Request& req, Response& res) {
        if (lane_key_ok(req)) return true;
        ctx_.log.warn("a request without the lane token", {{"path", log::clip(req.path)}, {"from", req.remote}});
        write_error(res, 401, "unauthorised", "нужен ключ кассы");
        return false;
      };
    case Guard::Import:
      return [this](const Request& req, Response& res) {
        if (ctx_.import_key.empty()) {
          write_error(res, 501, "import_off", "приём выгрузки выключен");
          return false;
        }
        if (import_key_ok(req)) return true;
        ctx_.log.warn("a back-office request without the token", {{"from", req.remote}});
        write_error(res, 401, "unauthorised", "нужен ключ выгрузки");
        return false;
      };
    case Guard::Staff:
      return [this](const Request& req, Response& res) {
        if (ctx_.sessions.From(req)) return true;
        write_error(res, 401, "not_signed_in", "войдите с PIN");
        return false;
      };
  }
  return nullptr;
}

void Server::log_request(Request& req, Response& res, const httpd::Handler& next) {
  auto start = std::chrono::steady_clock::now();
  next(req, res);
  // Staff replies (the import key, a new manager's PIN, receipts) are never
  // kept by a browser on the shop's shared computer.
  if (staff_path(req.path) && res.header("Cache-Control").empty()) res.set_header("Cache-Control", "no-store");
  if (res.status < 400 && req.method == "GET") return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  // Path and lane come from outside: clipped so that no request can fill
  // the log.
  ctx_.log.info("request", {{"method", log::clip(req.method)},
                            {"path", log::clip(req.path)},
                            {"status", res.status},
                            {"lane", log::clip(req.header("X-Lane"))},
                            {"ms", static_cast<std::int64_t>(ms)}});
}

Handler Server::make_handler() {
  auto router = std::make_shared<httpd::Router>();
  std::vector<Route> table;
  for (const auto& f : features_) {
    auto rows = f->routes();
    table.insert(table.end(), rows.begin(), rows.end());
  }
  table.insert(table.end(), extra_routes_.begin(), extra_routes_.end());
  for (const auto& r : table) {
    // Anyone may call an unguarded route: it holds no more of a body than it uses.
    const bool open = r.guard == Guard::None;
    const size_t limit = open && r.method == "GET" ? 0 : r.body_limit;
    router->add({r.method, r.path, r.handler, limit, r.work, admission(r.guard), open});
  }
  if (console_) {
    const embedfs::FileSystem* files = console_;
    router->fallback({"", "",
                      [files](Request& req, Response& res) {
                        // The console's page runs only its own scripts and
                        // styles: a text slipped into a shown value cannot
                        // become code.
                        res.set_header("Content-Security-Policy", kConsolePolicy);
                        res.set_header("X-Content-Type-Options", "nosniff");
                        // Links out of the console carry no address of it.
                        res.set_header("Referrer-Policy", "no-referrer");
                        httpd::serve_files(*files, req, res);
                      },
                      0, httpd::Work::Inline, admission(Guard::None), true});
  }
  return {router, [this](Request& req, Response& res, const httpd::Handler& next) {
            log_request(req, res, next);
          }};
}

void write_json(Response& res, int status, const json::value& v) {
  write_json_text(res, status, json::write(v));
}

void write_json_text(Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("Content-Type", "application/json; charset=utf-8");
  // Read as JSON only, never as a page or a script.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.body = std::move(text);
  res.body += '\n';
}

void write_error(Response& res, int status, std::string_view code, std::string_view detail) {
  json::Writer w;
  w.put("error", code).omit_empty("detail", std::string(detail));
  write_json(res, status, w.done());
}

Result<json::value> read_json_value(const Request& req, size_t limit) {
  std::string_view body = req.body;
  if (body.size() > limit) body = body.substr(0, limit);
  auto v = json::parse_first(body);
  if (!v) return fail_wrap(v.error(), "не удалось разобрать запрос");
  return v;
}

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

void bad_request(Response& res, const Error& err) { write_error(res, 400, "bad_request", err.message); }

void db_error(Response& res, const Error& err) { write_error(res, 500, "db", err.message); }

void catalogue_refusal(Response& res, const Error& err, std::string_view invalid_code) {
  if (err.is(catalogue::kInvalid)) return write_error(res, 422, invalid_code, err.message);
  if (err.is(catalogue::kChanged)) return write_error(res, 409, "catalog_changed", err.message);
  if (err.is(catalogue::kBadPhoto)) return write_error(res, 422, "invalid_photo", err.message);
  if (err.is(catalogue::kNoPhotos)) return write_error(res, 503, "photos_off", err.message);
  if (err.is(catalogue::kUnknown)) return write_error(res, 422, "unknown_sku", err.message);
  db_error(res, err);
}

}  // namespace rilo::hubserver
