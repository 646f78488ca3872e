/*
 * Gives handlers their view of a request and picks the route that serves it. The server splits the
 * target at "?", decodes the path once with decode_path and passes the result to Router::match,
 * which fills the request's params. Query pairs are parsed on first use and then kept, while
 * cookies are searched for in the headers on each call. Routes have to be added before matching,
 * and their order decides between overlapping patterns.
 */
#include <boost/url/parse_query.hpp>
#include <boost/url/params_encoded_view.hpp>

#include "core/httpd/httpd.h"
#include "core/httpd/internal.h"

namespace rilo::httpd {
namespace {

using internal::iequals;
using internal::trim_ows;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query strings from forms write a blank as "+".
boost::urls::encoding_opts plus_is_space() {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return opt;
}

}  // namespace

// The first matching field wins. The view points into headers, so it lasts only while they stay
// unchanged; a missing field and an empty one look the same.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

const std::vector<std::pair<std::string, std::string>>& Request::query_pairs() const {
  if (query_) return *query_;
  // Set before parsing, so a query that fails to parse leaves an empty list and is not parsed
  // again. Later changes to raw_query go unseen.
  query_.emplace();
  if (auto parsed = boost::urls::parse_query(raw_query)) {
    for (auto p : *parsed) {
      query_->emplace_back(p.key.decode(plus_is_space()),
                           p.has_value ? p.value.decode(plus_is_space()) : std::string());
    }
  }
  return *query_;
}

// The first of repeated keys wins. Both "a" and "a=" give an empty string, while an absent key
// gives nullopt; query() drops that difference and has_query() keeps it.
std::optional<std::string> Request::find_query(std::string_view key) const {
  for (const auto& [k, v] : query_pairs())
    if (k == key) return v;
  return std::nullopt;
}

std::string Request::query(std::string_view key) const { return find_query(key).value_or(""); }

bool Request::has_query(std::string_view key) const { return find_query(key).has_value(); }

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trim_ows(rest.substr(0, semi));
      // Advances before the checks below, since their continue would otherwise loop on the same
      // part forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_ows(part.substr(0, eq)) != name) continue;
      std::string_view val = trim_ows(part.substr(eq + 1));
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Overwrites the first field of that name and leaves later duplicates alone; add_header is for
// fields that may repeat.
void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Response::add_header(std::string_view name, std::string_view value) {
  headers.emplace_back(name, value);
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Makes a single pass, so "%2541" becomes "%41" and no further. Malformed or cut-off escapes such
// as "%zz" or "%4" are copied as they are, and "+" stays a plus.
std::string decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

void Router::add(Route route) {
  Compiled c;
  std::string_view p = route.pattern;
  // "/files/" becomes a prefix route with the one segment "files"; "/" alone is an exact route
  // with no segments.
  c.prefix = p.size() > 1 && p.back() == '/';
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (c.prefix) p.remove_suffix(1);
  while (!p.empty()) {
    auto slash = p.find('/');
    c.segments.emplace_back(p.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  // Moved only after the split, because p views route.pattern.
  c.route = std::move(route);
  routes_.push_back(std::move(c));
}

void Router::fallback(Route route) { fallback_ = std::move(route); }

// Tries routes in the order they were added; the first fit wins, and GET routes also serve HEAD.
// The result points into this router, and params is written only when a route matches, not for the
// fallback.
const Route* Router::match(std::string_view method, std::string_view path,
                           std::map<std::string, std::string, std::less<>>& params) const {
  std::vector<std::string_view> parts;
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // Taken before the loop, which yields no empty part for a final slash: "/files/" and "/files"
  // both split into "files".
  bool trailing = !p.empty() && p.back() == '/';
  while (!p.empty()) {
    auto slash = p.find('/');
    parts.push_back(p.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  for (const auto& c : routes_) {
    const auto& rm = c.route.method;
    if (!(rm == method || (rm == "GET" && method == "HEAD"))) continue;
    if (c.prefix) {
      // The prefix route "/files/" takes "/files/" and "/files/a", but not "/files".
      if (parts.size() < c.segments.size() ||
          (parts.size() == c.segments.size() && !trailing))
        continue;
    } else if (parts.size() != c.segments.size() || trailing) {
      continue;
    }
    bool ok = true;
    std::map<std::string, std::string, std::less<>> found;
    for (size_t i = 0; i < c.segments.size() && ok; ++i) {
      const auto& seg = c.segments[i];
      // Needs a name between the braces, so "{}" is compared literally. A placeholder never binds
      // an empty part, as in "/users//x".
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        if (parts[i].empty()) ok = false;
        else found[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
      } else if (seg != parts[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    params = std::move(found);
    return &c.route;
  }
  return fallback_ ? &*fallback_ : nullptr;
}

// Codes not listed give an empty string.
std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace rilo::httpd
