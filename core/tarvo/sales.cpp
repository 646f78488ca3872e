/*
 * Sends a shop receipt to 1C by running a script through a web service, and reads from the answer
 * whether a document was made. SendSale leads the way: sale_document builds the JSON body,
 * runSales posts it with an access token, and read_sale_answer judges the reply, each step running
 * only if the one before succeeded. The structs at the top mirror the JSON, with their fields
 * functions giving the names used in it. Money and quantities travel as decimal text, so no amount
 * passes through a double. check_settings stands apart and tests the settings without sending
 * anything.
 */
#include "core/tarvo/sales.h"

#include <charconv>
#include <chrono>
#include <exception>

#include <date/tz.h>

#include "core/crypto/crypto.h"
#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::tarvo {
namespace {

// 8 MiB, the size limit handed to post for the script's answer.
constexpr std::size_t kSaleReplyLimit = 8 << 20;
constexpr std::string_view kRegisterRef = "@object:Справочники.КассыККМ@uuid:";
constexpr std::int64_t kCash = 1, kCard = 2, kMobile = 3;

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// A JSON number written as the given decimal text (amounts with two
// decimals, quantities with up to three), never rounded through a double.
struct Number {
  std::string text;
};
// The text goes out without quotes or checks, so it must already be a valid JSON number; an empty
// text would spoil the whole body.
void append_json(std::string& out, const Number& n) { out += n.text; }

// One receipt line. nom_uid and code exclude each other: item_vars fills one from the article's
// PosID and leaves the other as the zero UID or empty.
struct ItemVars {
  std::string nom_uid, barcode, code;
  std::int64_t link_key = 0;
  Number qty, price, amount, discount_amount, discount_percent;
  std::vector<std::string> marking_codes;
};
template <json::FieldsOf<ItemVars> R, class V>
void fields(R& r, V& v) {
  v("nom_uid", r.nom_uid);
  v("barcode", r.barcode);
  v("code", r.code);
  v("link_key", r.link_key);
  v("qty", r.qty);
  v("price", r.price);
  v("amount", r.amount);
  v("discount_amount", r.discount_amount);
  v("discount_percent", r.discount_percent);
  v("marking_codes", r.marking_codes);
}

struct PaymentVars {
  std::string type_uid;
  Number amount;
  std::string terminal_uid, card_number, rrn;
};
template <json::FieldsOf<PaymentVars> R, class V>
void fields(R& r, V& v) {
  v("type_uid", r.type_uid);
  v("amount", r.amount);
  v("terminal_uid", r.terminal_uid);
  v("card_number", r.card_number);
  v("rrn", r.rrn);
}

struct Variables {
  std::string fiscal_id, doc_uid, now;
  // post is a flag written as 0 or 1, and lines_expected is the number of receipt lines, not of
  // pieces sold.
  std::int64_t post = 0, lines_expected = 0;
  Number doc_total;
  std::string kkm;
  std::vector<ItemVars> items;
  std::vector<PaymentVars> payments;
  Number cash_total;
};
template <json::FieldsOf<Variables> R, class V>
void fields(R& r, V& v) {
  v("fiscal_id", r.fiscal_id);
  v("doc_uid", r.doc_uid);
  v("now", r.now);
  v("post", r.post);
  v("lines_expected", r.lines_expected);
  v("doc_total", r.doc_total);
  v("kkm", r.kkm);
  v("items", r.items);
  v("payments", r.payments);
  v("cash_total", r.cash_total);
}

struct RunBody {
  Variables vars;
};
template <json::FieldsOf<RunBody> R, class V>
void fields(R& r, V& v) {
  v("vars", r.vars);
}

// --- The answer ------------------------------------------------------------

struct SaleResults {
  ItemList<json::value> created;  // the documents 1C made, in whatever form it names them
  ItemList<Gate> why;
};
template <json::FieldsOf<SaleResults> R, class V>
void fields(R& r, V& v) {
  v("created", r.created);
  v("why", r.why);
}

// --- Building --------------------------------------------------------------

// The 1C payment type of a payment kind; empty for kinds 1C has no type for.
std::string paymentType(const Config& settings, std::int64_t kind) {
  // An empty result also comes from a known kind whose UID is blank in the settings. sale_document
  // refuses the receipt in both cases.
  switch (kind) {
    case kCash: return trimmed(settings.CashPaymentTypeUID);
    case kCard: return trimmed(settings.CardPaymentTypeUID);
    case kMobile: return trimmed(settings.MobilePaymentTypeUID);
    default: return {};
  }
}

// The RRN, or the order number when the terminal gave no RRN.
const std::string& first(const sales::Payment& p) { return p.rrn.empty() ? p.order_number : p.rrn; }

Result<const date::time_zone*> zone_of(const std::string& name) {
  try {
    // An empty name means the zone of the machine this runs on. The library throws on a name it
    // does not know, and the catch turns that into an ordinary error.
    return name.empty() ? date::current_zone() : date::locate_zone(name);
  } catch (const std::exception& e) {
    return failf("неверный часовой пояс {}: {}", quote(name), e.what());
  }
}

// 1C takes the shop's wall-clock time labelled as UTC.
std::string wall_clock_for_1c(Time issued, const date::time_zone* zone) {
  // Fractions of a second are cut off. A receipt of 10:00:00.5 UTC in a zone at UTC+5 becomes
  // @date:2026-03-01T15:00:00+00:00: local digits under a UTC label, not the true instant.
  const date::zoned_time<std::chrono::seconds> at(zone, std::chrono::floor<std::chrono::seconds>(issued));
  return "@date:" + date::format("%Y-%m-%dT%H:%M:%S", at.get_local_time()) + "+00:00";
}

ItemVars item_vars(const sales::Line& line, std::int64_t position, const products::Product* article) {
  // The article may be null. The line then goes out with the zero UID and an empty code, leaving
  // its barcode, if it has one, to identify it.
  const std::string pos_id = article ? trimmed(article->PosID) : "";
  const bool ref = is_ref_id(pos_id);
  std::string barcode = trimmed(line.gtin);
  // The GTIN on the receipt line comes first; the article's first barcode only fills in when the
  // line has none.
  if (barcode.empty() && article && !article->Barcodes.empty()) barcode = article->Barcodes.front();
  // A PosID shaped like a 1C reference goes into nom_uid, any other into code. The discount is
  // passed as an amount, with the percentage fixed at 0.
  return {.nom_uid = ref ? pos_id : std::string(kZeroID),
          .barcode = std::move(barcode),
          .code = ref ? "" : pos_id,
          .link_key = position,
          .qty = {line.qty.String()},
          .price = {line.unit_price.String()},
          .amount = {line.total.String()},
          .discount_amount = {line.discount.String()},
          .discount_percent = {"0"},
          .marking_codes = line.marking_codes};
}

}  // namespace

std::int64_t whole(std::string_view text) {
  std::string_view s = text::trim_space(text);
  // from_chars accepts a minus sign but not a plus, so one plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must fill the whole text. " +12 " gives 12, while "12.0", "12a", an empty text and
  // a value beyond 64 bits all give 0.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? n : 0;
}

// Explains a refusal from the first gate alone. Counts that cannot be read arrive as 0, and so may
// end in the general reason at the bottom.
Rejection rejected(const std::vector<Gate>& gates) {
  if (gates.empty()) return {.Reason = "1С не создала чек и не сказала почему"};
  const Gate& g = gates.front();
  Rejection r{.Resolved = whole(g.Resolved.text),
              .Expected = whole(g.Expected.text),
              .AlcoLines = whole(g.AlcoLines.text),
              .Hour = whole(g.Hour.text),
              .From = whole(g.AlcoFrom.text),
              .To = whole(g.AlcoTo.text)};
  // Missing articles are reported before the alcohol hours, so a receipt with both problems names
  // only the first. With 5 lines expected and 3 resolved, the message says that 2 of 5 were not
  // found.
  if (r.Resolved < r.Expected) {
    r.Reason = fmt::format("1С не нашла {} из {} строк чека — этих товаров нет в её номенклатуре",
                           r.Expected - r.Resolved, r.Expected);
  } else if (r.AlcoLines > 0) {
    r.Reason = fmt::format("в чеке алкоголь (строк: {}), а 1С принимает его только с {}:00 до {}:00 — чек пробит в {}:00",
                           r.AlcoLines, r.From, r.To, r.Hour);
  } else {
    r.Reason = "1С отклонила чек: условие рецепта не выполнено";
  }
  return r;
}

std::string document_id(std::string_view fiscal_id) {
  // The id depends on nothing but the fiscal id, so sending a receipt again names the same
  // document. Half of the 32-byte digest fills the UUID.
  std::string bytes = crypto::sha256(fiscal_id).substr(0, 16);
  // A name-based UUID: version 8, RFC 4122 variant.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x80);
  // Sets the top two bits to 10 and keeps the other six, so 0xFF becomes 0xBF and the fourth group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string h = crypto::hex(bytes);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

Result<std::string> sale_document(const Config& settings, const sales::Sale& sale, const Articles& articles) {
  if (!settings.SalesConfigured()) return fail("выгрузка чеков в 1С не настроена");
  auto kkm = settings.KKMByLane.find(sale.lane_id);
  // A lane missing from the map and a lane with a blank UID are treated alike: without a register
  // the receipt is refused as kUnsendable.
  const std::string register_id = kkm == settings.KKMByLane.end() ? "" : trimmed(kkm->second);
  if (register_id.empty())
    return fail(fmt::format("для кассы {} не указан UID КассыККМ", sale.lane_id), std::string(kUnsendable));
  auto zone = zone_of(trimmed(settings.TimeZone));
  if (!zone) return std::unexpected(zone.error());

  RunBody body;
  Variables& v = body.vars;
  v.fiscal_id = sale.fiscal_id;
  v.doc_uid = document_id(sale.fiscal_id);
  v.now = wall_clock_for_1c(sale.issued_at, *zone);
  v.post = settings.PostSales ? 1 : 0;
  v.lines_expected = static_cast<std::int64_t>(sale.lines.size());
  v.doc_total = {sale.total.String()};
  v.kkm = std::string(kRegisterRef) + register_id;
  for (std::size_t i = 0; i < sale.lines.size(); ++i) {
    const auto& line = sale.lines[i];
    // Positions count from 1. The lookup itself may be unset, and each line is then sent as if its
    // article were unknown.
    v.items.push_back(item_vars(line, static_cast<std::int64_t>(i + 1), articles ? articles(line.sku) : nullptr));
  }

  auto terminal = settings.TerminalByLane.find(sale.lane_id);
  std::string terminal_id = terminal == settings.TerminalByLane.end() ? "" : trimmed(terminal->second);
  // Unlike the register, a missing terminal does not stop the receipt; the zero UID stands in for
  // it.
  if (terminal_id.empty()) terminal_id = kZeroID;
  money::Amount cash;
  for (const auto& p : sale.payments) {
    // One payment without a 1C type refuses the whole receipt. Leaving it out would make the
    // payments add up to less than doc_total.
    std::string type = paymentType(settings, p.kind);
    if (type.empty())
      return fail(fmt::format("для вида оплаты {} не указан UID 1С", p.kind), std::string(kUnsendable));
    // Only cash enters cash_total: 600.00 in cash and 400.00 by card give 600.00. Cash payments
    // also carry the zero UID instead of a terminal.
    if (p.kind == kCash) cash += p.amount;
    v.payments.push_back({.type_uid = std::move(type),
                          .amount = {p.amount.String()},
                          .terminal_uid = p.kind == kCash ? std::string(kZeroID) : terminal_id,
                          .card_number = p.card_mask,
                          .rrn = first(p)});
  }
  v.cash_total = {cash.String()};

  std::string out;
  json::append_json(out, body);
  return out;
}

Result<void> check_settings(const Config& settings) {
  if (settings.SalesScriptID < 0) return fail("неверный номер скрипта чеков");
  // Uses the same lookup as sale_document, so an unknown zone name comes to light here and not at
  // the first receipt.
  if (auto zone = zone_of(trimmed(settings.TimeZone)); !zone) return std::unexpected(zone.error());
  auto check_id = [](std::string_view id) -> Result<void> {
    const std::string t = trimmed(id);
    // A blank UID passes, since a payment type or terminal may be left unset. Only the form is
    // tested, not whether 1C knows the id.
    if (t.empty() || is_ref_id(t)) return {};
    return failf("UID 1С {} должен выглядеть как {}", quote(t), kZeroID);
  };
  for (const auto* id : {&settings.CashPaymentTypeUID, &settings.CardPaymentTypeUID, &settings.MobilePaymentTypeUID}) {
    if (auto r = check_id(*id); !r) return r;
  }
  for (const auto* lanes : {&settings.KKMByLane, &settings.TerminalByLane}) {
    for (const auto& [lane, id] : *lanes) {
      if (text::trim_space(lane).empty()) return fail("UID 1С указан для кассы без номера");
      if (auto r = check_id(id); !r) return r;
    }
  }
  return {};
}

Result<void> read_sale_answer(std::string_view answer) {
  // Numbers are kept as text, the form in which rejected hands them to whole.
  auto doc = json::parse_first_numbers_as_text(answer);
  ScriptAnswer<SaleResults> decoded;
  if (doc) {
    // A reading error is moved into doc, so that malformed JSON and JSON of the wrong shape share
    // the one message below.
    if (auto r = json::read(*doc, decoded); !r) doc = std::unexpected(r.error());
  }
  if (!doc) return fail_wrap(doc.error(), "не удалось разобрать ответ создания чека");
  // The order matters. A created document means success whatever else the answer says. Only then
  // does ok tell a script that ran but refused the receipt, which has gates to explain it, from
  // one that failed.
  if (!decoded.result.results.created.items.empty()) return {};
  if (decoded.result.ok) return std::unexpected(rejected(decoded.result.results.why.items).error());
  return fail("1С не выполнила рецепт создания чека");
}

Result<void> Client::SendSale(const httpclient::Cancel& cancel, const sales::Sale& sale, const Articles& articles) {
  auto body = sale_document(settings_, sale, articles);
  if (!body) return std::unexpected(body.error());
  // Starts without asking for a renewed token; runSales does that itself when the first one is
  // turned down.
  auto answer = runSales(cancel, *body, false);
  if (!answer) return std::unexpected(answer.error());
  return read_sale_answer(*answer);
}

Result<std::string> Client::runSales(const httpclient::Cancel& cancel, const std::string& body, bool renewed) {
  auto url = base();
  if (!url) return std::unexpected(url.error());
  auto access = token(cancel, renewed);
  if (!access) return std::unexpected(access.error());
  auto reply = post(cancel,
                    fmt::format("{}/api/v1/onec/scripts/{}/run?organization_id={}", *url, settings_.SalesScriptID,
                                settings_.OrganizationID),
                    body, *access, kSaleReplyLimit);
  if (!reply) return fail_wrap(reply.error(), "кабинет не отвечает при отправке чека");
  // A refused token earns one more try with a renewed one. The second call has renewed set, so
  // another 401 or 403 falls through to the status error and the recursion ends there. The same
  // body is sent again, with the same doc_uid.
  if ((reply->status == 401 || reply->status == 403) && !renewed) return runSales(cancel, body, true);
  if (reply->status != 200) return failf("кабинет ответил {} на создание чека", reply->status);
  return std::move(reply->body);
}

}  // namespace rilo::tarvo
