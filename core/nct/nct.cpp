/*
 * Turns a barcode into a prefilled article by asking the public register over HTTP. Lookup checks
 * the code, posts the search, decodes the JSON answer and copies the first product, then tries one
 * picture and embeds it as a data URL. Both requests go through exchange, which confines redirects
 * to the origin of the search address, and both share one deadline. Failures travel as Result
 * values: one in the search ends the lookup, one in the picture becomes a warning in an otherwise
 * good result.
 */
#include "core/nct/nct.h"

#include <cctype>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/httpclient/httpclient.h"
#include "core/json/json.h"
#include "core/photos/image.h"
#include "core/text/text.h"

namespace rilo::nct {

namespace urls = boost::urls;

namespace {

// The parts of the register's answer this server uses.
struct Category {
  std::string name;
};
// An image without a "hidden" key counts as visible, as the default stays.
struct Image {
  std::string image_url;
  bool hidden = false;
};
// Keys absent from the answer leave these defaults. An empty gtin is expected, and prefilled then
// falls back to the searched code.
struct Found {
  std::int64_t id = 0;
  std::string name;
  std::string gtin;
  std::string ntin_code;
  bool is_domestic = false;
  bool is_social = false;
  Category category;
  std::vector<Image> images;
};
struct Search {
  // The register's own figure, passed on as given; it need not equal result.size().
  std::int64_t count = 0;
  std::vector<Found> result;
};

// The strings in these field lists are the register's JSON keys and must stay as they are when a
// member is renamed. Keys not listed, such as "full_code", are ignored.
template <json::FieldsOf<Category> C, class V>
void fields(C& c, V& v) {
  v("name", c.name);
}
template <json::FieldsOf<Image> I, class V>
void fields(I& i, V& v) {
  v("image_url", i.image_url);
  v("hidden", i.hidden);
}
template <json::FieldsOf<Found> F, class V>
void fields(F& f, V& v) {
  v("id", f.id);
  v("name", f.name);
  v("gtin", f.gtin);
  v("ntin_code", f.ntin_code);
  v("is_domestic", f.is_domestic);
  v("is_social", f.is_social);
  v("category", f.category);
  v("images", f.images);
}
template <json::FieldsOf<Search> S, class V>
void fields(S& s, V& v) {
  v("count", s.count);
  v("result", s.result);
}

// Requests in one redirect chain, the first one included.
constexpr int kChainRequests = 3;

// Scheme, host and port of an address ("http://host:80"; the port its
// scheme implies when none is written), in lower case: another port of the
// same host is another server. Empty when the address does not parse or
// has no host.
std::string origin_of(std::string_view url) {
  // parse_uri demands a scheme, so a relative address such as "/img/a.png" yields the empty
  // origin.
  auto u = urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return {};
  std::string scheme(u->scheme());
  std::string port(u->port());
  // Filling in the implied port makes an https address without one equal to the same address with
  // 443 written out.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string origin = scheme + "://" + std::string(u->encoded_host()) + ":" + port;
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char can hold.
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool is_redirect(int status) { return status >= 300 && status < 400; }

// One exchange, following a redirect only to the register's own host and
// only while the chain is short.
Result<httpclient::Reply> exchange(httpclient::Request req, const httpclient::Cancel& cancel,
                                   const std::string& official_origin) {
  // made counts requests already sent, so with a limit of 3 two redirects are followed and a third
  // one fails.
  for (int made = 1;; ++made) {
    auto reply = httpclient::Do(req, cancel);
    // A 3xx without a location is handed back like a final reply; the callers accept nothing but
    // 200 and refuse it there.
    if (!reply || !is_redirect(reply->status) || reply->location.empty()) return reply;
    // The empty official origin is tested separately because an unparsable location also gives an
    // empty origin, and the two would compare equal.
    if (made >= kChainRequests || official_origin.empty() || origin_of(reply->location) != official_origin)
      return fail("NCT redirect left the official host");
    req.url = reply->location;
    // As browsers do: only 307 and 308 repeat the method and the body.
    if (reply->status != 307 && reply->status != 308 && req.method == "POST") {
      // After 301, 302 or 303 the search goes on as a GET, and Content-Type goes with the body it
      // described. The header is matched by exact spelling, the one Lookup uses.
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
  }
}

std::string status_text(const httpclient::Reply& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

struct Picture {
  std::string bytes;
  std::string type;
};

// Checks the address before sending anything, then the status, the size and finally the format.
// The type comes from the bytes themselves, not from what the server declares.
Result<Picture> download_picture(const httpclient::Cancel& cancel, std::chrono::milliseconds timeout,
                                 std::string_view search_url, std::string_view image_url) {
  auto search = urls::parse_uri(search_url);
  if (!search) return fail(search.error().message());
  auto image = urls::parse_uri(image_url);
  // The image host is known to be non-empty before the origins are compared, so two empty origins
  // cannot pass as a match.
  if (!image || (image->scheme() != "https" && image->scheme() != "http") || !image->has_authority() ||
      image->encoded_host().empty() || origin_of(image_url) != origin_of(search_url))
    return fail("НКТ вернул небезопасный адрес изображения");

  // The cap is one byte above the limit: a picture of exactly 12582912 bytes still fits, and a
  // longer one shows in its size or as truncated.
  auto reply = exchange({.method = "GET",
                         .url = std::string(image_url),
                         .timeout = timeout,
                         .body_limit = kPictureLimit + 1},
                        cancel, origin_of(search_url));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return failf("HTTP {}", reply->status);
  if (reply->body.empty() || reply->truncated || reply->body.size() > kPictureLimit)
    return fail("неверный размер изображения");
  std::string type = photos::sniff_content_type(reply->body);
  if (type != "image/jpeg" && type != "image/png") return failf("неподдерживаемый формат {}", type);
  return Picture{std::move(reply->body), std::move(type)};
}

// VAT, unit and marking are fixed starting values, not register data, and the price is left unset.
// SKU is the code as searched, while the barcode prefers the register's gtin, so the two may
// differ.
products::Product prefilled(const Found& f, const std::string& code) {
  products::Product p;
  p.SKU = code;
  p.NTIN = f.ntin_code;
  p.Names = {{"ru", std::string(text::trim_space(f.name))}};
  p.Barcodes = {f.gtin.empty() ? code : f.gtin};
  p.Group = f.category.name;
  p.VAT = "16";
  p.Unit = "piece";
  p.Marking = "none";
  return p;
}

}  // namespace

Result<std::string> ValidCode(std::string_view code) {
  const std::string_view trimmed = text::trim_space(code);
  // The length is in bytes, which equals digits only for ASCII; the loop below refuses everything
  // else.
  if (trimmed.size() < 8 || trimmed.size() > 14) return fail(std::string(kBadCode));
  for (char c : trimmed)
    if (c < '0' || c > '9') return fail(std::string(kBadCode));
  return std::string(trimmed);
}

Client::Client(std::string search_url, Limits limits)
    : search_url_(search_url.empty() ? std::string(kSearchURL) : std::move(search_url)), limits_(limits) {}

Result<LookupResult> Client::Lookup(std::stop_token stop, std::string_view raw_code) const {
  auto code = ValidCode(raw_code);
  if (!code) return std::unexpected(code.error());
  // The deadline is set once for search and picture together. With the default limits, a search
  // that takes 12 s leaves the picture 3 s.
  const httpclient::Cancel cancel{.stop = stop, .deadline = std::chrono::steady_clock::now() + limits_.lookup};
  const json::object request{{"category_id", nullptr},
                             {"dict_attrs", json::array()},
                             {"is_domestic", nullptr},
                             {"is_social", nullptr},
                             {"q", *code}};
  auto reply = exchange({.method = "POST",
                         .url = search_url_,
                         .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                         .body = json::write(request),
                         .timeout = limits_.exchange,
                         .body_limit = kReplyLimit},
                        cancel, origin_of(search_url_));
  if (!reply) return failf("НКТ не отвечает: {}", reply.error().message);
  if (reply->status != 200) return failf("НКТ ответил {}", status_text(*reply));
  // A truncated reply is refused without decoding, even if the part received happens to be valid
  // JSON.
  auto search = reply->truncated ? Result<Search>(fail("")) : json::decode<Search>(reply->body);
  if (!search) return fail("не удалось прочитать ответ НКТ");

  LookupResult out{.code = *code};
  // No match is a success: found stays false and only the code is filled in.
  if (search->result.empty()) return out;
  const Found& f = search->result.front();
  out.found = true;
  out.count = search->count;
  out.product = prefilled(f, *code);
  out.nct_id = f.id;
  out.nct_category = f.category.name;
  out.domestic = f.is_domestic;
  out.social = f.is_social;

  // Takes the first visible image with an address and tries only that one. The break follows
  // failure as well as success, so a broken picture costs one download at most and leaves
  // photo_warning in place of photo_data.
  for (const Image& image : f.images) {
    if (image.hidden || text::trim_space(image.image_url).empty()) continue;
    auto picture = download_picture(cancel, limits_.exchange, search_url_, image.image_url);
    if (picture) {
      out.photo_data = "data:" + picture->type + ";base64," + crypto::base64_std(picture->bytes, true);
    } else {
      out.photo_warning = "фотография НКТ недоступна: " + picture.error().message;
    }
    break;
  }
  return out;
}

}  // namespace rilo::nct
