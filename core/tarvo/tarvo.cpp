/*
 * Fetches the price list from the cabinet over HTTP and turns it into a feed of articles. Fetch
 * checks the settings, call gets a token and runs the script, renewing the token once if it is
 * refused, and read_price_list decodes the answer row by row. The token pair is the shared state:
 * exchange replaces it, and token holds mu_ around that, while the script itself runs without the
 * lock. Both exchange and run take their address from base(), which checks a configured one before
 * anything is sent to it.
 */
#include "core/tarvo/tarvo.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::tarvo {
namespace {

// Passed as body_limit with each request: 1048576 for a sign-in, 64 times as much for a price
// list, which holds the whole catalogue when no start time is given.
constexpr std::size_t kSignInReplyLimit = 1 << 20;
constexpr std::size_t kPriceListLimit = 64 << 20;

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }
bool blank(std::string_view s) { return text::trim_space(s).empty(); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hosts that are this machine: the only ones plain http may reach.
bool loopback(const boost::urls::url_view& u) {
  // The host is judged as written and no name is looked up, so a name other than localhost is
  // refused even if it resolves to 127.0.0.1.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return u.encoded_host() == "localhost";
    default: return false;
  }
}

// --- The price-list answer -------------------------------------------------

struct Row {
  Loose ID1C, Name, Category, Barcode, Stock, Price, PLU;
};

template <json::FieldsOf<Row> R, class V>
void fields(R& r, V& v) {
  v("Id1C", r.ID1C);
  v("Name", r.Name);
  v("Category", r.Category);
  v("Barcode", r.Barcode);
  v("Stock", r.Stock);
  v("Price", r.Price);
  v("PLU", r.PLU);
}

struct PriceResults {
  ItemList<Row> products;
};
template <json::FieldsOf<PriceResults> R, class V>
void fields(R& r, V& v) {
  v("products", r.products);
}

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
template <json::FieldsOf<Tokens> R, class V>
void fields(R& r, V& v) {
  v("access_token", r.access_token);
  v("refresh_token", r.refresh_token);
}

// Barcodes as 1C lists them: split at commas, semicolons and spaces.
std::vector<std::string> barcodes(std::string_view text) {
  // "46, 47" gives "46", an empty piece between the comma and the space, and "47"; empty pieces
  // are dropped. At the last piece end is the text's size, so start passes it and the loop stops.
  // A trailing separator just adds one more empty piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",; ", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = trimmed(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// The feed row of one article; none when it has no id or no name.
std::optional<feed::Item> item(const Row& row) {
  std::string sku = trimmed(row.ID1C.text);
  std::string name = trimmed(row.Name.text);
  if (sku.empty() || name.empty()) return std::nullopt;
  feed::Item it;
  it.SKU = sku;
  // The one id serves as both SKU and PosID. It is copied into SKU first, because this move
  // empties it.
  it.PosID = std::move(sku);
  it.Name = std::move(name);
  it.Group = trimmed(row.Category.text);
  it.PLU = trimmed(row.PLU.text);
  // An unusable price becomes an empty text and the article stays in the feed, which is marked
  // HoldWithoutPrice.
  it.Price = price(row.Price.text);
  it.Barcodes = barcodes(row.Barcode.text);
  return it;
}

}  // namespace

// Password and BaseURL are not looked at here; trouble with them shows only at sign-in.
bool Config::Configured() const { return !blank(Login) && ScriptID > 0 && OrganizationID > 0; }

// One payment type is enough. A receipt paid in a kind that has no type still fails on its own
// when its document is built.
bool Config::SalesConfigured() const {
  return Configured() && SalesScriptID > 0 && !KKMByLane.empty() &&
         (!blank(CashPaymentTypeUID) || !blank(CardPaymentTypeUID) || !blank(MobilePaymentTypeUID));
}

bool is_ref_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes that split 36 characters into groups of 8, 4, 4, 4 and 12. Only the form is
    // checked, so the all-zero id passes too.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

Result<void> read(const json::value& v, Loose& out) {
  // Null counts as an empty text, and clearing drops whatever out held before. A number is
  // accepted only from a document parsed with numbers as text, as read_price_list does; parsed as
  // a number it would fail below.
  if (v.is_null()) {
    out.text.clear();
    return {};
  }
  if (!v.is_string()) return failf("cannot read {} as a text or a number", json::type_name(v));
  out.text = std::string(v.get_string());
  return {};
}

// "12,50" becomes "12.50". "1,234.50" ends up with two points and "1 234" has a space inside, so
// both give an empty text, as do "0" and a sign of any sort.
std::string price(std::string_view text) {
  std::string s = trimmed(text);
  std::replace(s.begin(), s.end(), ',', '.');
  // Digits with at most one point, and at least one digit.
  bool point = false, digit = false;
  for (char c : s) {
    if (c == '.' && !point) point = true;
    else if (c >= '0' && c <= '9') digit = true;
    else return {};
  }
  if (!digit) return {};
  // The double only proves that the price is above zero and within range; the text is what is
  // returned, so no digits change through rounding.
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !(value > 0)) return {};
  return s;
}

Result<feed::Feed> read_price_list(std::string_view answer, bool full) {
  auto doc = json::parse_first_numbers_as_text(answer);
  ScriptAnswer<PriceResults> decoded;
  if (doc) {
    // A decoding error is moved into doc, so that bad JSON and JSON of the wrong shape leave by
    // the same error below.
    if (auto r = json::read(*doc, decoded); !r) doc = std::unexpected(r.error());
  }
  if (!doc) return fail_wrap(doc.error(), "не удалось разобрать ответ кабинета");

  feed::Feed feed{.Mode = std::string(full ? feed::kFull : feed::kPartial),
                         .Source = std::string(kFeedSource),
                         .HoldWithoutPrice = true};
  for (const auto& row : decoded.result.results.products.items) {
    if (auto it = item(row)) feed.Items.push_back(std::move(*it));
  }
  // An empty partial feed is fine, since nothing may have changed since the given time; an empty
  // full one is an error. Rows skipped for want of an id or a name count as absent here.
  if (full && feed.Items.empty()) return fail("кабинет ответил, но товаров в ответе нет");
  return feed;
}

// --- Client ----------------------------------------------------------------

Client::Client(Config settings) : BaseURL(settings.BaseURL), settings_(std::move(settings)) {}

Result<std::string> Client::base() const {
  std::string url = trimmed(BaseURL);
  if (url.empty()) return std::string(kDefaultBaseURL);
  // Callers append paths that begin with "/", so a slash kept here would be doubled.
  if (url.ends_with('/')) url.pop_back();
  auto parsed = boost::urls::parse_absolute_uri(url);
  // After an authority the path starts with "/": a parser that reads
  // "http://127.0.0.1.example.com" as host 127.0.0.1 and path
  // ".example.com" must not let curl go to another host than the one checked.
  const bool sound = parsed && (parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/')) &&
                     !parsed->has_query() && !parsed->has_fragment();
  const bool https = sound && parsed->scheme() == "https";
  const bool local_http = sound && parsed->scheme() == "http" && loopback(*parsed);
  if (!https && !local_http)
    return failf("адрес кабинета {} не подходит: нужен https (http — только на этом компьютере)", quote(url));
  return url;
}

Result<httpclient::Reply> Client::post(const httpclient::Cancel& cancel, const std::string& url, std::string body,
                                       const std::string& bearer, std::size_t limit) const {
  httpclient::Request req{.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body),
                          .timeout = Timeout,
                          .body_limit = limit};
  // An empty bearer means no Authorization header, which is how sign-in requests are sent. Timeout
  // is set on each request, and one Fetch can make five: login, run, refresh, login, run.
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  return httpclient::Do(req, cancel);
}

Result<void> Client::exchange(const httpclient::Cancel& cancel, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  auto url = base();
  if (!url) return std::unexpected(url.error());
  std::string body;
  json::TextWriter w(body);
  for (const auto& [key, value] : fields) w.put(key, value);
  w.done();
  auto reply = post(cancel, *url + std::string(path), std::move(body), "", kSignInReplyLimit);
  if (!reply) return fail_wrap(reply.error(), "кабинет не отвечает");
  // After a refresh this message goes no further: token() drops the error and tries the login.
  if (reply->status == 401 || reply->status == 403) return fail("кабинет не принял логин или пароль");
  if (reply->status != 200) return failf("кабинет ответил {} на вход", reply->status);
  auto tokens = json::decode<Tokens>(reply->body);
  if (!tokens) return fail("не удалось прочитать ответ кабинета на вход");
  if (tokens->access_token.empty()) return fail("кабинет не выдал токен");
  // Reached only when the reply has passed every check, so a failed exchange leaves the old pair
  // as it was. The caller must hold mu_.
  access_token_ = std::move(tokens->access_token);
  refresh_token_ = std::move(tokens->refresh_token);
  return {};
}

Result<std::string> Client::token(const httpclient::Cancel& cancel, bool renew) {
  // One sign-in at a time: callers that find the token stale wait for the
  // one renewal instead of signing in again each.
  std::lock_guard lock(mu_);
  // The token is returned as a copy made under the lock, so the caller can go on using it while
  // another thread renews.
  if (!renew && !access_token_.empty()) return access_token_;
  if (renew && !refresh_token_.empty()) {
    // A failed refresh is not an error yet, since the refresh token may have expired too; the
    // login and password below are the last resort.
    if (exchange(cancel, "/api/v1/auth/refresh", {{"refresh_token", refresh_token_}})) return access_token_;
  }
  if (auto r = exchange(cancel, "/api/v1/auth/login", {{"login", settings_.Login}, {"password", settings_.Password}});
      !r)
    return std::unexpected(r.error());
  return access_token_;
}

Result<httpclient::Reply> Client::run(const httpclient::Cancel& cancel, const std::string& access, Time since) {
  auto url = base();
  if (!url) return std::unexpected(url.error());
  std::string body = "{}";
  if (!is_zero(since)) {
    // For a given time the body is {"vars":{"since":"@date:..."}}; for a zero time it stays "{}",
    // and Fetch then treats the answer as the full list.
    body = R"({"vars":{"since":)";
    json::append_string(body, "@date:" + format_rfc3339_seconds(since));
    body += "}}";
  }
  auto reply = post(cancel,
                    fmt::format("{}/api/v1/onec/scripts/{}/run?organization_id={}", *url, settings_.ScriptID,
                                settings_.OrganizationID),
                    std::move(body), access, kPriceListLimit);
  if (!reply) return fail_wrap(reply.error(), "кабинет не отвечает");
  return reply;
}

Result<std::string> Client::call(const httpclient::Cancel& cancel, Time since) {
  auto access = token(cancel, false);
  if (!access) return std::unexpected(access.error());
  auto reply = run(cancel, *access, since);
  if (!reply) return std::unexpected(reply.error());
  // One renewal and one repeat, with the same since. A second 401 or 403 falls through to the
  // status check below, so a lasting refusal cannot loop.
  if (reply->status == 401 || reply->status == 403) {
    access = token(cancel, true);
    if (!access) return std::unexpected(access.error());
    reply = run(cancel, *access, since);
    if (!reply) return std::unexpected(reply.error());
  }
  if (reply->status != 200)
    return failf("кабинет ответил {} на запуск скрипта {}", reply->status, settings_.ScriptID);
  // Moved out of the reply, as a price list may be many megabytes long.
  return std::move(reply->body);
}

Result<feed::Feed> Client::Fetch(const httpclient::Cancel& cancel, Time since) {
  if (!settings_.Configured()) return fail("кабинет не настроен: нужны логин, номер скрипта и организация");
  auto answer = call(cancel, since);
  if (!answer) return std::unexpected(answer.error());
  // The same zero test as in run(), and the two must agree: a partial answer read as full would
  // pass for the whole catalogue.
  return read_price_list(*answer, is_zero(since));
}

}  // namespace rilo::tarvo
