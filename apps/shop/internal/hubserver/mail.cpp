/*
 * Turns two HTTP requests into outgoing mail. emailReceipt reads a lane's receipt, copies the
 * current account out of the mailbox held by the shared Context, and answers only once the send
 * has ended. saveMail checks the manager, builds the new settings from the card and the current
 * account, passes them to the save hook, and only then makes them the account that later receipts
 * use. A test letter goes out last, so its failure is reported in a 200 answer and the saved
 * settings stay.
 */
#include "apps/shop/internal/hubserver/mail.h"

#include "apps/shop/internal/hubserver/session.h"
#include "core/mail/receipt.h"
#include "core/money/money.h"
#include "core/sales/sales.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

// A failed test letter as staff read it: the sender's Russian words without
// the socket's or the server's English cause (that stays in the log), and
// what to change.
std::string test_problem(std::string_view message) {
  std::string said(message);
  if (auto cut = said.find(": "); cut != std::string::npos) {
    const std::string_view cause = std::string_view(said).substr(cut + 2);
    // Cyrillic letters start with 0xD0 or 0xD1 in UTF-8.
    if (cause.find_first_of("\xD0\xD1") == std::string_view::npos) said.resize(cut);
  }
  const auto has = [&](std::string_view part) { return said.find(part) != std::string::npos; };
  // The advice is picked by phrases in the sender's own wording, so rewording those messages
  // silently drops them to the general advice at the end.
  if (has("не отвечает")) return said + " — проверьте адрес сервера и порт.";
  if (has("не принял логин")) return said + " — проверьте логин и пароль.";
  if (has("защитить соединение")) return said + " — выберите другую защиту (STARTTLS или TLS).";
  return said + " — проверьте настройки почты.";
}

using text::trim_space;

// The console's mail card with the acting manager's PIN and, optionally,
// where to send a test letter.
struct MailSave {
  std::string pin;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  std::string from_name;
  std::string security;
  std::string test_to;
};

// Ties the card's JSON keys to the struct. The console sends fromName and testTo where the struct
// has from_name and test_to.
template <json::FieldsOf<MailSave> M, class V>
void fields(M& m, V& v) {
  v("pin", m.pin);
  v("host", m.host);
  v("port", m.port);
  v("username", m.username);
  v("password", m.password);
  v("from", m.from);
  v("fromName", m.from_name);
  v("security", m.security);
  v("testTo", m.test_to);
}

constexpr int kSubmissionPort = 587;
constexpr int kImplicitTLSPort = 465;

// The settings a save asks for: texts trimmed, an empty password keeping
// the one in use, a missing port the usual one for the security.
mail::Config settings_from(const MailSave& body, const mail::Config& current) {
  // Only the password falls back to the current account. Any other field left out of the card is
  // saved empty, or as the default port.
  mail::Config c{.Host = std::string(trim_space(body.host)),
                 .Port = body.port,
                 .Username = std::string(trim_space(body.username)),
                 .Password = body.password.empty() ? current.Password : body.password,
                 .From = std::string(trim_space(body.from)),
                 .FromName = std::string(trim_space(body.from_name)),
                 .Security = std::string(trim_space(body.security))};
  // With port 0, " TLS " is trimmed first and gives 465; starttls or an empty security gives 587.
  if (c.Port == 0)
    c.Port =
        mail::security_of(c.Security) == mail::Security::TLS ? kImplicitTLSPort : kSubmissionPort;
  return c;
}

mail::Message test_letter(std::string to) {
  return {
      .To = std::move(to),
      .Subject = "Проверка почты магазина",
      .Text =
          "Это письмо отправлено из серверной админки, чтобы проверить настройки почты.\n"
          "Если вы его читаете — чеки покупателям тоже дойдут.",
      .HTML =
          "<p>Это письмо отправлено из серверной админки, чтобы проверить настройки почты.</p>\n"
          "<p>Если вы его читаете — чеки покупателям тоже дойдут.</p>"};
}

}  // namespace

std::vector<Route> Mail::routes() {
  // Both wait on the mail server (and the save on an Argon2 check).
  constexpr auto body = httpd::kDefaultBodyLimit;
  constexpr auto slow = httpd::Work::Slow;
  return {
      {"PUT", "/api/admin/mail", Guard::Staff, bind(&Mail::saveMail), body, slow},
      {"POST", "/api/v1/receipts/email", Guard::Lane, bind(&Mail::emailReceipt), body, slow},
  };
}

void Mail::emailReceipt(Request& req, Response& res) {
  auto request = read_json<sales::ReceiptEmail>(req);
  if (!request) return bad_request(res, request.error());
  if (trim_space(request->to).empty())
    return write_error(res, 422, "no_address", "не указан адрес почты");
  // A copy, so a save made while this letter is being sent does not alter the account in use.
  const mail::Config account = ctx_.mailbox.mailAccount();
  if (!account.Configured())
    return write_error(res, 501, "mail_off",
                       "почта магазина не настроена — заполните её в серверной админке");

  const std::string& receipt = request->receipt.fiscal_id;
  // One deadline covers the whole exchange, so a mail server that goes silent ends in the 502
  // below.
  auto sent = mail::Sender(account, nullptr, ctx_.clock)
                  .Send(mail::Stop::after(ctx_.mailbox.send_timeout), mail::Receipt(*request));
  if (!sent) {
    ctx_.log.warn("a receipt was not sent",
                  {{"receipt", log::clip(receipt)}, {"err", sent.error()}});
    return write_error(res, 502, "not_sent", sent.error().message);
  }
  ctx_.log.info("a receipt was sent to a customer",
                {{"receipt", log::clip(receipt)}, {"lane", log::clip(req.header("X-Lane"))}});
  write_json_text(res, 200, R"({"ok":true})");
}

void Mail::saveMail(Request& req, Response& res) {
  auto change = manager_change<MailSave>(ctx_, req, res);
  // manager_change has already written the refusal, so nothing more may be written here.
  if (!change) return;
  const std::string& by = change->actor.staff.ID;
  auto [save, current] = ctx_.mailbox.for_saving();
  if (!save)
    return write_error(res, 501, "mail_off", "этот сервер не умеет сохранять настройки почты");

  mail::Config next = settings_from(change->body, current);
  // An empty host switches receipt mail off; anything else must be usable.
  if (!next.Host.empty() && !next.Configured())
    return write_error(res, 422, "invalid_mail", "нужны адрес сервера, порт и адрес отправителя");
  // The hook runs before UseMail: if it fails, receipts keep going out through the old account.
  if (auto r = save(next); !r) return write_error(res, 500, "save", r.error().message);
  ctx_.mailbox.UseMail(next);
  ctx_.log.info("the shop's mail account was changed in the back room",
                {{"by", by}, {"host", log::clip(next.Host)}, {"from", log::clip(next.From)}});

  // Taken after UseMail, so the answer shows the settings just saved. It carries hasPassword in
  // place of the password itself.
  json::object answer = ctx_.mailbox.mailStatus();
  if (const std::string to(trim_space(change->body.test_to)); !to.empty()) {
    auto sent = mail::Sender(next, nullptr, ctx_.clock)
                    .Send(mail::Stop::after(ctx_.mailbox.send_timeout), test_letter(to));
    if (sent) {
      ctx_.log.info("the mail test arrived", {{"by", by}, {"to", log::clip(to)}});
      answer["testSent"] = to;
    } else {
      ctx_.log.warn("the mail test failed",
                    {{"by", by}, {"to", log::clip(to)}, {"err", sent.error()}});
      answer["testError"] = test_problem(sent.error().message);
    }
  }
  write_json(res, 200, json::sorted(answer));
}

}  // namespace rilo::hubserver
