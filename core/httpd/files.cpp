/*
 * Answers requests from an embedded file tree or an open file, and handles the dates and tags of
 * conditional requests. serve_files checks the path, looks it up and ends in a redirect, a
 * listing, a file or a 404. send_open_file has wanted_range turn the Range header into the offset
 * and length of a FileBody. still_fresh only gives a verdict; writing the 304 is left to the
 * caller.
 */
#include "core/httpd/files.h"


#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/httpd/internal.h"
#include "core/platform/platform.h"

namespace rilo::httpd {
namespace {

struct Ext {
  std::string_view ext, type;
};
// The keys include the dot and are compared exactly, so ".PNG" has no type here.
constexpr Ext kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".svg", "image/svg+xml"},              {".png", "image/png"},
    {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},                {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
    {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},  {".xml", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},            {".wasm", "application/wasm"},
};

// The target is relative and the query is carried over as it was sent: "./" with "a=1" becomes
// "./?a=1".
void redirect(const Request& req, Response& res, std::string_view to) {
  std::string location(to);
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.status = 301;
  res.set_header("Location", location);
}

// Quotes are escaped as well because listing puts the result inside an href attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves the status alone, as send_file does, so a fresh Response keeps its default 200.
void listing(const embedfs::FileSystem& files, std::string_view dir, Response& res) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : files.list(dir)) {
    body += "<a href=\"" + html_escape(name) + "\">" + html_escape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// The data is kept as a view in static_body, so it must outlive the reply.
void send_file(std::string_view name, std::string_view data, Response& res) {
  auto type = content_type_for(name);
  if (!type.empty()) res.set_header("Content-Type", type);
  res.set_header("Accept-Ranges", "bytes");
  res.static_body = data;
}

struct ByteRange {
  std::uint64_t first = 0, length = 0;
};

std::optional<std::uint64_t> read_number(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "12x". A sign or a value too large for 64 bits fails as well.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The one range of a "bytes=" header within size; nullopt: serve the whole
// file; a range of length 0 with first == size: not satisfiable.
std::optional<ByteRange> wanted_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kBytes = "bytes=";
  if (!header.starts_with(kBytes)) return std::nullopt;
  std::string_view range = header.substr(kBytes.size());
  if (range.find(',') != std::string_view::npos) return std::nullopt;
  while (!range.empty() && range.front() == ' ') range.remove_prefix(1);
  while (!range.empty() && range.back() == ' ') range.remove_suffix(1);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = range.substr(0, dash), last = range.substr(dash + 1);
  if (first.empty()) {  // the last n bytes
    auto n = read_number(last);
    if (!n) return std::nullopt;
    if (*n == 0) return ByteRange{size, 0};
    // Asking for more than there is gives the whole file: "-500" of 200 bytes yields first 0,
    // length 200. For an empty file the length comes out 0, which means not satisfiable.
    const std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto from = read_number(first);
  if (!from) return std::nullopt;
  // This also catches an empty file, so size - 1 below cannot wrap around.
  if (*from >= size) return ByteRange{size, 0};
  std::uint64_t to = size - 1;
  if (!last.empty()) {
    auto end = read_number(last);
    // An end before the start makes the header malformed rather than unsatisfiable, so the whole
    // file is served.
    if (!end || *end < *from) return std::nullopt;
    to = std::min(*end, size - 1);
  }
  // Both ends are inclusive, hence the 1. "990-2000" of 1000 bytes is cut to 990-999, a length of
  // 10.
  return ByteRange{*from, to - *from + 1};
}

}  // namespace

void send_open_file(const Request& req, Response& res, std::shared_ptr<std::FILE> file,
                    std::string_view content_type) {
  const auto info = platform::file_info(file.get());
  if (!info) {
    res.status = 500;
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = "the file could not be read\n";
    return;
  }
  const auto size = info->size;
  res.set_header("Accept-Ranges", "bytes");
  if (!content_type.empty()) res.set_header("Content-Type", content_type);
  // Takes over the caller's reference to the file; the 416 return below drops it with body, so
  // that reply carries no file.
  FileBody body{std::move(file), 0, size};
  if (auto range = wanted_range(req.header("Range"), size)) {
    if (range->length == 0) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    res.status = 206;
    // The header names the last byte, not the one after it: first 990 and length 10 of 1000 give
    // "bytes 990-999/1000".
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->first + range->length - 1, size));
    body.offset = range->first;
    body.length = range->length;
  } else {
    res.status = 200;
  }
  res.file = std::move(body);
}

// strftime takes the day and month names from the current locale, and HTTP needs the English ones,
// so the process must keep the "C" time locale.
std::string http_date(std::time_t t) {
  const std::tm tm = platform::utc_fields(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> read_http_date(std::string_view text) {
  // The date as HTTP writes it, then the two older forms it still reads:
  // RFC 850 and asctime.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string s(text);
  for (const char* form : kForms) {
    if (auto t = platform::parse_utc(s, form)) return t;
  }
  return std::nullopt;
}

// etag must be passed with its quotes and without "W/": the client's tags are compared whole, and
// only theirs lose that prefix.
bool still_fresh(const Request& req, std::string_view etag, std::time_t modified) {
  if (auto tags = req.header("If-None-Match"); !tags.empty()) {
    if (internal::trim_ows(tags) == "*") return true;
    for (std::string_view rest = tags; !rest.empty();) {
      auto comma = rest.find(',');
      auto tag = internal::trim_ows(rest.substr(0, comma));
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == etag) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // A tag list that does not match settles it; the date is not consulted even if it would say
    // fresh.
    return false;
  }
  auto since = read_http_date(req.header("If-Modified-Since"));
  // A missing or unreadable date gives no value and so counts as not fresh. An equal second is
  // fresh.
  return since && modified <= *since;
}

std::string_view content_type_for(std::string_view name) {
  // Only the last dot counts: "a.tar.gz" is looked up as ".gz". A dot in a directory name does no
  // harm, as "a.b/c" gives ".b/c", which matches no entry.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = name.substr(dot);
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return {};
}

void not_found(Response& res) {
  res.status = 404;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void serve_files(const embedfs::FileSystem& files, const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') {
    not_found(res);
    return;
  }
  // ".." and "." segments never reach a file.
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    // Whole segments are compared, so a name like "a..b" is still allowed.
    if (seg == ".." || seg == ".") {
      not_found(res);
      return;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  constexpr std::string_view kIndex = "/index.html";
  // Decided before any lookup, so the redirect is sent even where no such index exists. From
  // "/docs/index.html" the target "./" leads to "/docs/", which serves the index directly and so
  // cannot loop.
  if (path.size() >= kIndex.size() && path.substr(path.size() - kIndex.size()) == kIndex) {
    redirect(req, res, "./");
    return;
  }
  bool trailing = path.back() == '/';
  std::string_view rel = path.substr(1);
  // The lookup name has no slash at either end: "/docs/" becomes "docs", and "/" becomes the empty
  // name of the root.
  if (trailing && !rel.empty()) rel.remove_suffix(1);
  auto entry = files.lookup(rel);
  if (entry.kind == embedfs::Entry::Missing) {
    not_found(res);
    return;
  }
  // The last segment, "b" for "a/b"; the redirects below are relative and need only that.
  auto base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  if (entry.kind == embedfs::Entry::Directory) {
    // Without the final slash a browser would resolve the index page's relative links against the
    // parent directory. The root has no such form and is excluded.
    if (!trailing && !rel.empty()) {
      redirect(req, res, std::string(base) + "/");
      return;
    }
    std::string index = rel.empty() ? "index.html" : std::string(rel) + "/index.html";
    auto idx = files.lookup(index);
    if (idx.kind == embedfs::Entry::Regular) {
      send_file(index, idx.data, res);
    } else {
      listing(files, rel, res);
    }
    return;
  }
  // A file asked for as if it were a directory: from "/app.css/" the target "../app.css" leads
  // back to "/app.css".
  if (trailing) {
    redirect(req, res, "../" + std::string(base));
    return;
  }
  send_file(rel, entry.data, res);
}

}  // namespace rilo::httpd
