// The client of the tarvo cabinet, the maker's cloud service that signs a
// shop in and runs 1C scripts on its behalf: the settings, sign-in and token
// renewal, running a script, and the price-list script's answer turned into
// a catalogue feed. Receipts sent to 1C through the sales script are in
// sales.h. Tokens live in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/httpclient/httpclient.h"
#include "core/json/record.h"
#include "core/products/products.h"
#include "core/sales/sales.h"
#include "core/feed/feed.h"

namespace rilo::tarvo {

// The cabinet service's own address, used when the settings name none.
inline constexpr std::string_view kDefaultBaseURL = "https://cabinet.tarvo.kz";

// The name of price lists from the cabinet in the import history.
inline constexpr std::string_view kFeedSource = "Кабинет Tarvo (1С)";

// The cabinet settings: the "tarvo" record of server.json, edited from the
// console.
struct Config {
  std::string Login;
  std::string Password;
  std::int64_t ScriptID = 0;  // the price-list script
  std::int64_t OrganizationID = 0;
  std::int64_t EveryMinutes = 0;  // period of timed pulls; 0: none
  std::string LastSuccessfulAt;   // the pull cursor: RFC 3339, seconds, UTC
  std::int64_t SalesScriptID = 0;  // the receipt-creating script
  bool PostSales = false;          // 1C posts the receipts it creates
  std::string TimeZone;            // receipts are dated in it for 1C; empty: this machine's
  std::string CashPaymentTypeUID;
  std::string CardPaymentTypeUID;
  std::string MobilePaymentTypeUID;
  std::map<std::string, std::string> KKMByLane;       // lane id -> 1C cash register id
  std::map<std::string, std::string> TerminalByLane;  // lane id -> 1C payment terminal id
  std::string BaseURL;  // the cabinet's address (a proxy, a stand-in); empty: the built-in one

  bool operator==(const Config&) const = default;

  // A login, a price-list script and an organisation.
  bool Configured() const;
  // Configured, and a sales script, some lane's register and some payment
  // type id.
  bool SalesConfigured() const;
};

template <json::FieldsOf<Config> T, class V>
void fields(T& t, V& v) {
  v("login", t.Login);
  v("password", t.Password);
  v("scriptId", t.ScriptID);
  v("organizationId", t.OrganizationID);
  v.omit("everyMinutes", t.EveryMinutes);
  v.omit("lastSuccessfulAt", t.LastSuccessfulAt);
  v.omit("salesScriptId", t.SalesScriptID);
  v.omit("postSales", t.PostSales);
  v.omit("timeZone", t.TimeZone);
  v.omit("cashPaymentTypeUid", t.CashPaymentTypeUID);
  v.omit("cardPaymentTypeUid", t.CardPaymentTypeUID);
  v.omit("mobilePaymentTypeUid", t.MobilePaymentTypeUID);
  v.omit("kkmByLane", t.KKMByLane);
  v.omit("terminalByLane", t.TerminalByLane);
  v.omit("baseUrl", t.BaseURL);
}

// Whether the text is a 1C reference id (8-4-4-4-12 hexadecimal digits).
bool is_ref_id(std::string_view s);

// The cabinet's price list as the shop server pulls it.
class Puller {
 public:
  virtual ~Puller() = default;
  // The price list changed since `since` (all of it for the zero time).
  virtual Result<feed::Feed> Fetch(const httpclient::Cancel& cancel, Time since) = 0;
};

// An article by SKU; nullptr when the catalogue has none.
using Articles = std::function<const products::Product*(std::string_view sku)>;

// Receipts into 1C. An error of kind kRejected (sales.h) means 1C answered
// and refused the receipt; any other error means it did not get through.
class SalePusher {
 public:
  virtual ~SalePusher() = default;
  virtual Result<void> SendSale(const httpclient::Cancel& cancel, const sales::Sale& sale,
                                const Articles& articles) = 0;
};

// A value of the cabinet's answers read as text whatever its JSON type: a
// string as it is, a number as written, null as empty; true, false, an
// object or a list cannot be read. Answers are decoded with
// json::parse_first_numbers_as_text, which leaves numbers as their text.
struct Loose {
  std::string text;
};
Result<void> read(const json::value& v, Loose& out);

// Lists in the cabinet's answers come as {"items": [...]}.
template <class T>
struct ItemList {
  std::vector<T> items;
};

template <class T, class V>
void fields(ItemList<T>& r, V& v) {
  v("items", r.items);
}
template <class T, class V>
void fields(const ItemList<T>& r, V& v) {
  v("items", r.items);
}

// A script run's answer: {"result": {"ok": …, "results": {…}}}.
template <class Results>
struct ScriptResult {
  bool ok = false;
  Results results;
};
template <class Results>
struct ScriptAnswer {
  ScriptResult<Results> result;
};

template <class R, class V>
void fields(ScriptResult<R>& r, V& v) {
  v("ok", r.ok);
  v("results", r.results);
}
template <class R, class V>
void fields(const ScriptResult<R>& r, V& v) {
  v("ok", r.ok);
  v("results", r.results);
}
template <class R, class V>
void fields(ScriptAnswer<R>& a, V& v) {
  v("result", a.result);
}
template <class R, class V>
void fields(const ScriptAnswer<R>& a, V& v) {
  v("result", a.result);
}

// A price given as "1250,50" or "1250.50": the decimal text with a point
// when it is a number above 0, else empty (no price).
std::string price(std::string_view text);

// The price-list script's answer as a feed: full for a pull without a
// cursor, else partial. Errors: "не удалось разобрать ответ кабинета: …",
// and for a full list without articles "кабинет ответил, но товаров в ответе
// нет".
Result<feed::Feed> read_price_list(std::string_view answer, bool full);

class Client final : public Puller, public SalePusher {
 public:
  explicit Client(Config settings);

  // The address in use is BaseURL (from the settings' "baseUrl") with one
  // trailing "/" removed, or the built-in one when empty. Credentials and
  // receipts travel over https only; plain http is allowed to this machine
  // alone (a local proxy or a test's stand-in).
  std::string BaseURL;
  // The longest one request may take.
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};

  const Config& settings() const { return settings_; }

  Result<feed::Feed> Fetch(const httpclient::Cancel& cancel, Time since) override;
  Result<void> SendSale(const httpclient::Cancel& cancel, const sales::Sale& sale,
                        const Articles& articles) override;  // sales.cpp

 private:
  Result<std::string> base() const;
  Result<httpclient::Reply> post(const httpclient::Cancel& cancel, const std::string& url, std::string body,
                                 const std::string& bearer, std::size_t limit) const;
  // Signs in (or renews) under the lock and stores both tokens.
  Result<void> exchange(const httpclient::Cancel& cancel, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& body);
  Result<std::string> token(const httpclient::Cancel& cancel, bool renew);
  Result<httpclient::Reply> run(const httpclient::Cancel& cancel, const std::string& access, Time since);
  Result<std::string> call(const httpclient::Cancel& cancel, Time since);
  Result<std::string> runSales(const httpclient::Cancel& cancel, const std::string& body, bool renewed);

  const Config settings_;
  std::mutex mu_;  // guards both tokens; held for a whole sign-in or renewal
  std::string access_token_;
  std::string refresh_token_;
};

}  // namespace rilo::tarvo
