// The lanes' receipt mail and the console's mail card, over real HTTP,
// against a real SMTP server (aiosmtpd) on loopback.
#include "apps/shop/internal/hubserver/mail.h"

#include <gtest/gtest.h>

#include <mutex>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/mail/receipt.h"
#include "core/mail/testing.h"

namespace rilo::hubserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mail::testing::closed_port;
using mail::testing::SmtpPeer;
using mail::testing::text;

// Searched for in answers and log lines, so it has to be a text that would not turn up there by
// chance.
constexpr std::string_view kPassword = "Пароль-ящика-9";

// The least that counts as configured: host, port and sender, with no login. Security is "none" so
// that a plain loopback peer can take the letter.
mail::Config mailbox_at(int port) {
  return {.Host = "127.0.0.1",
          .Port = port,
          .From = "shop@romashka.kz",
          .FromName = "Ромашка",
          .Security = "none"};
}

// The amounts agree with each other: 3 at 200.00 make 600.00, paid in full by qr. FX-77 is what
// the tests look for in the subject and in the log.
sales::ReceiptEmail receipt_to(std::string to, std::string language = "ru") {
  sales::ReceiptEmail e;
  e.to = std::move(to);
  e.store = "Ромашка";
  e.language = std::move(language);
  e.receipt.fiscal_id = "FX-77";
  e.receipt.total = "600.00";
  e.receipt.lines = {{.name = "Хлеб", .qty = "3", .unit_price = "200.00", .total = "600.00"}};
  e.receipt.payments = {{.name = "qr", .sum = "600.00"}};
  return e;
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(svc);
    svc.start();
    as_manager = session_for(svc, manager());
  }

  httpd::testing::Reply email(const sales::ReceiptEmail& e) {
    // The X-Lane header is what emailReceipt writes to the log as the lane.
    return svc.lane("POST", "/api/v1/receipts/email", json::write(json::to_value(e)),
                    {{"X-Lane", "lane-03"}});
  }

  // The console's mail card as it saves.
  httpd::testing::Reply save(json::object card, const httpd::testing::Headers* who = nullptr) {
    // The PIN is filled in only when the card has none, so a test can send a wrong one of its own.
    if (!card.contains("pin")) card["pin"] = kManagerPIN;
    return svc.call("PUT", "/api/admin/mail", json::write(card), who ? *who : as_manager);
  }

  // Saves go to this list; a hook refusal when `refuse` is set.
  void install_hook() {
    svc.server->OnMailSave([this](const mail::Config& c) -> Result<void> {
      std::lock_guard lock(mu);
      // A refusal returns before the push, so the list holds only accepted configs, the latest one
      // last.
      if (!refuse.empty()) return fail(refuse);
      saved.push_back(c);
      return {};
    });
  }

  // True if any log line holds kPassword; tests that save or store that password expect false.
  bool logged_password() const {
    for (const auto& line : svc.logs.lines())
      if (line.find(kPassword) != std::string::npos) return true;
    return false;
  }

  Service svc;
  httpd::testing::Headers as_manager;
  std::mutex mu;
  std::vector<mail::Config> saved;
  // Empty means the hook accepts; any other text becomes the error it returns.
  std::string refuse;
};

TEST_F(MailTest, ALaneReceiptArrivesRendered) {
  SmtpPeer peer;
  svc.server->UseMail(mailbox_at(peer.port()));
  const auto request = receipt_to(" buyer@mail.kz ", "kk");
  auto r = email(request);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  const auto got = peer.delivered();
  ASSERT_EQ(got.size(), 1u);
  // Rendered here from the same request to compare both bodies in full. The literal subject and
  // Kazakh totals are checked as well, because comparing the renderer with itself would not notice
  // wrong wording.
  const mail::Message want = mail::Receipt(request);
  EXPECT_EQ(text(got[0], "subject"), "Чек FX-77 — Ромашка");
  const auto& parts = got[0].at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  // The plain text part comes first and the HTML part second.
  EXPECT_EQ(text(parts[0], "body"), want.Text);
  EXPECT_NE(text(parts[0], "body").find("Барлығы 600.00\nQR арқылы 600.00\n"), std::string::npos);
  EXPECT_EQ(text(parts[1], "body"), want.HTML);
  EXPECT_TRUE(
      svc.logs.contains("msg=\"a receipt was sent to a customer\" receipt=FX-77 lane=lane-03"));
}

TEST_F(MailTest, LaneRequestsThatCannotBeSent) {
  // Nothing listens on this port, so a case that gets as far as connecting is refused at once.
  const int nobody = closed_port();
  // The cases follow the order of checks in emailReceipt: body 400, address 422, account 501, and
  // then the send itself 502. The first two have a configured mailbox, so their answers cannot
  // come from the account check.
  struct Case {
    const char* name;
    std::optional<mail::Config> mailbox;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"unreadable body", mailbox_at(nobody), "{\"to\":", 400, ""},
      {"no address", mailbox_at(nobody), json::write(json::to_value(receipt_to("  "))), 422,
       R"({"error":"no_address","detail":"не указан адрес почты"})"},
      {"mail not set up", std::nullopt, json::write(json::to_value(receipt_to("buyer@mail.kz"))),
       501,
       R"({"error":"mail_off","detail":"почта магазина не настроена — заполните её в серверной админке"})"},
      {"not an address", mailbox_at(nobody), json::write(json::to_value(receipt_to("buyer@mail"))),
       502, R"({"error":"not_sent","detail":"\"buyer@mail\" не похоже на адрес почты"})"},
      {"the server is down", mailbox_at(nobody),
       json::write(json::to_value(receipt_to("buyer@mail.kz"))), 502,
       R"({"error":"not_sent","detail":"почтовый сервер 127.0.0.1:)" + std::to_string(nobody) +
           R"( не отвечает: Connection refused"})"},
  };
  for (const auto& c : cases) {
    // The mailbox is set anew for each case. One without a mailbox gets an empty Config, which
    // clears the account left by the case before it.
    svc.server->UseMail(c.mailbox.value_or(mail::Config{}));
    auto r = svc.lane("POST", "/api/v1/receipts/email", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // For an unreadable body only the error code is compared, as the detail is the JSON reader's
    // own text.
    if (c.status == 400) {
      EXPECT_EQ(text(parse(r.body), "error"), "bad_request") << c.name;
    } else {
      EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    }
  }
  EXPECT_TRUE(svc.logs.contains("msg=\"a receipt was not sent\" receipt=FX-77 err="));
  // The same route called without a lane's credentials is turned away by its guard.
  EXPECT_EQ(svc.call("POST", "/api/v1/receipts/email",
                     json::write(json::to_value(receipt_to("b@mail.kz"))))
                .status,
            401);
}

// A mail server that stops answering cannot hold the lane: the send has a
// deadline for the whole exchange.
TEST_F(MailTest, AHangingMailServerStillGetsTheLaneAnAnswer) {
  // The peer stops answering at RCPT, after the connection is made, so a limit on connecting alone
  // would not end this send.
  SmtpPeer peer({.hang = "RCPT"});
  svc.server->UseMail(mailbox_at(peer.port()));
  // emailReceipt reads the timeout on each request, so changing it on a running server takes
  // effect for the next letter and keeps the test short.
  svc.server->context().mailbox.send_timeout = 2s;
  auto r = email(receipt_to("buyer@mail.kz"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      R"({"error":"not_sent","detail":"сервер не принял адрес buyer@mail.kz: время ожидания истекло"})"
      "\n");
  EXPECT_TRUE(peer.delivered().empty());
}

TEST_F(MailTest, HeartbeatsSayWhetherReceiptMailIsReady) {
  auto beat = [&] {
    auto r =
        svc.lane("POST", "/api/v1/lanes", R"({"laneId":"lane-01","at":"2026-03-02T09:00:00Z"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).at("receiptEmail").as_bool();
  };
  // No mailbox has been set yet, so the first heartbeat says no.
  EXPECT_FALSE(beat());
  // No mail server is started for this port: readiness depends on the settings being complete, not
  // on a connection.
  svc.server->UseMail(mailbox_at(2525));
  EXPECT_TRUE(beat());
  svc.server->UseMail({.Host = "127.0.0.1", .Port = 2525});  // no sender
  EXPECT_FALSE(beat());
}

TEST_F(MailTest, TheConsoleSeesTheMailboxButNeverItsPassword) {
  mail::Config c = mailbox_at(2525);
  c.Username = "shop";
  c.Password = std::string(kPassword);
  svc.server->UseMail(c);
  auto r = svc.call("GET", "/api/admin/config", "", as_manager);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  // The whole object is compared, so a newly added field fails here until someone decides that the
  // console may show it. Its keys come sorted, which keeps the literal stable.
  EXPECT_EQ(
      json::write(parse(r.body).at("mail")),
      R"({"configured":true,"editable":false,"from":"shop@romashka.kz","fromName":"Ромашка",)"
      R"("hasPassword":true,"host":"127.0.0.1","port":2525,"security":"none","username":"shop"})");
  // Installing the hook is all that turns editable from false to true; the account stays the same.
  install_hook();
  r = svc.call("GET", "/api/admin/config", "", as_manager);
  EXPECT_EQ(parse(r.body).at("mail").at("editable"), true);
}

TEST_F(MailTest, SavingNeedsAManagerAndAHook) {
  // The manager and the PIN are good here, so the 501 comes from the hook not being installed.
  auto r = save({{"host", "smtp.mail.kz"}, {"from", "shop@mail.kz"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            R"({"error":"mail_off","detail":"этот сервер не умеет сохранять настройки почты"})"
            "\n");
  // With the hook in place, the refusals below can only come from the checks made before it: an
  // attendant's session, a wrong PIN, no session at all, and a port sent as a string where a
  // number is expected.
  install_hook();
  auto as_attendant = session_for(svc, attendant());
  EXPECT_EQ(save({{"host", "smtp.mail.kz"}, {"pin", kAttendantPIN}}, &as_attendant).status, 401);
  EXPECT_EQ(save({{"host", "smtp.mail.kz"}, {"pin", "0000"}}).status, 401);
  EXPECT_EQ(svc.call("PUT", "/api/admin/mail", "{}").status, 401);
  EXPECT_EQ(save({{"port", "587"}}).status, 400);
  EXPECT_TRUE(saved.empty());
}

TEST_F(MailTest, SavesKeepThePasswordAndFillInThePort) {
  install_hook();
  mail::Config stored = mailbox_at(25);
  stored.Username = "shop";
  stored.Password = std::string(kPassword);
  svc.server->UseMail(stored);

  // The cases build on each other and must keep their order. The first two carry kPassword over
  // from the stored account, the third replaces it with "new-one", and the fourth carries
  // "new-one" over. The username set by the first is gone in the second, because only the password
  // is kept when left out.
  struct Case {
    const char* name;
    json::object card;
    mail::Config want;
  } cases[] = {
      {"an empty password keeps the stored one, port 0 and TLS give 465",
       {{"host", " smtp.mail.kz "},
        {"port", 0},
        {"username", " shop "},
        {"password", ""},
        {"from", " shop@mail.kz "},
        {"fromName", " Ромашка "},
        {"security", " TLS "}},
       {.Host = "smtp.mail.kz",
        .Port = 465,
        .Username = "shop",
        .Password = std::string(kPassword),
        .From = "shop@mail.kz",
        .FromName = "Ромашка",
        .Security = "TLS"}},
      {"port 0 otherwise gives 587",
       {{"host", "smtp.mail.kz"}, {"port", 0}, {"from", "shop@mail.kz"}, {"security", "starttls"}},
       {.Host = "smtp.mail.kz",
        .Port = 587,
        .Password = std::string(kPassword),
        .From = "shop@mail.kz",
        .Security = "starttls"}},
      {"a new password replaces the old",
       {{"host", "smtp.mail.kz"},
        {"port", 2525},
        {"password", "new-one"},
        {"from", "shop@mail.kz"}},
       {.Host = "smtp.mail.kz", .Port = 2525, .Password = "new-one", .From = "shop@mail.kz"}},
      {"an empty host switches receipt mail off",
       {{"host", "  "}},
       {.Port = 587, .Password = "new-one"}},
  };
  for (const auto& c : cases) {
    auto r = save(c.card);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    // Neither the new password nor the old one may be echoed to the console.
    EXPECT_EQ(r.body.find("new-one"), std::string::npos) << c.name;
    EXPECT_EQ(r.body.find(kPassword), std::string::npos) << c.name;
    ASSERT_FALSE(saved.empty()) << c.name;
    // The hook and the live mailbox must receive the same settings, or the shop would send with
    // one account and store another.
    EXPECT_EQ(saved.back(), c.want) << c.name;
    EXPECT_EQ(svc.server->context().mailbox.mailAccount(), c.want) << c.name;
    // With no testTo in the card, the answer is the mailbox status and nothing more.
    EXPECT_EQ(parse(r.body), json::value(svc.server->context().mailbox.mailStatus())) << c.name;
  }
  // The last case left the host empty, so receipt mail is now off although a port and a password
  // remain.
  EXPECT_FALSE(svc.server->context().mailbox.mailReady());
  EXPECT_TRUE(
      svc.logs.contains("msg=\"the shop's mail account was changed in the back room\" by=m1 "
                        "host=smtp.mail.kz from=shop@mail.kz"));
  EXPECT_FALSE(logged_password());
}

TEST_F(MailTest, RefusedSavesChangeNothing) {
  install_hook();
  const mail::Config stored = mailbox_at(25);
  svc.server->UseMail(stored);
  // The first two cases fail validation before the hook: one has no sender, the other has port
  // 70000, above the 65535 that TCP allows. The third leaves the port out, gets 587, passes
  // validation and is refused by the hook, whose text becomes the detail.
  struct Case {
    const char* name;
    json::object card;
    std::string refuse;
    int status;
    std::string answer;
  } cases[] = {
      {"no sender",
       {{"host", "smtp.mail.kz"}, {"port", 587}},
       "",
       422,
       R"({"error":"invalid_mail","detail":"нужны адрес сервера, порт и адрес отправителя"})"},
      {"no such port",
       {{"host", "smtp.mail.kz"}, {"port", 70000}, {"from", "shop@mail.kz"}},
       "",
       422,
       R"({"error":"invalid_mail","detail":"нужны адрес сервера, порт и адрес отправителя"})"},
      {"the file cannot be written",
       {{"host", "smtp.mail.kz"}, {"from", "shop@mail.kz"}},
       "disk full",
       500,
       R"({"error":"save","detail":"disk full"})"},
  };
  for (const auto& c : cases) {
    refuse = c.refuse;
    auto r = save(c.card);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    // UseMail runs only after the hook accepts, so each refusal must leave the account as it was.
    EXPECT_EQ(svc.server->context().mailbox.mailAccount(), stored) << c.name;
  }
  EXPECT_TRUE(saved.empty());
}

TEST_F(MailTest, ATestLetterWithTheNewSettings) {
  install_hook();
  SmtpPeer peer;
  // No account was set beforehand, so the letter can only have gone out with the settings in this
  // card.
  auto r = save({{"host", "127.0.0.1"},
                 {"port", peer.port()},
                 {"from", "shop@mail.kz"},
                 {"security", "none"},
                 {"testTo", " manager@mail.kz "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = parse(r.body);
  // The address comes back trimmed, as it was used for the letter.
  EXPECT_EQ(text(answer, "testSent"), "manager@mail.kz");
  EXPECT_EQ(answer.at("configured"), true);

  const auto got = peer.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], "subject"), "Проверка почты магазина");
  // Plain text first, then HTML, as with receipts.
  const auto& parts = got[0].at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(text(parts[0], "body"),
            "Это письмо отправлено из серверной админки, чтобы проверить настройки почты.\n"
            "Если вы его читаете — чеки покупателям тоже дойдут.");
  EXPECT_NE(
      text(parts[1], "body").find("<p>Если вы его читаете — чеки покупателям тоже дойдут.</p>"),
      std::string::npos);
  EXPECT_TRUE(svc.logs.contains("msg=\"the mail test arrived\" by=m1 to=manager@mail.kz"));
}

TEST_F(MailTest, AFailedTestLetterStillSaves) {
  install_hook();
  const int nobody = closed_port();
  auto r = save({{"host", "127.0.0.1"},
                 {"port", nobody},
                 {"from", "shop@mail.kz"},
                 {"security", "none"},
                 {"password", std::string(kPassword)},
                 {"username", "shop"},
                 {"testTo", "manager@mail.kz"}});
  // The settings were saved before the letter was tried, so the request still succeeds and the
  // failure travels in testError.
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = parse(r.body);
  // The sender's message ended in ": Connection refused". The manager gets it without that English
  // cause and with advice added, while the log keeps the cause, as the next check shows.
  EXPECT_EQ(text(answer, "testError"), "почтовый сервер 127.0.0.1:" + std::to_string(nobody) +
                                           " не отвечает — проверьте адрес сервера и порт.");
  EXPECT_TRUE(svc.logs.contains("Connection refused"));
  EXPECT_FALSE(answer.as_object().contains("testSent"));
  // The hook ran once and the account now points at the dead port: a failed letter does not roll
  // the save back.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(svc.server->context().mailbox.mailAccount().Port, nobody);
  EXPECT_TRUE(svc.logs.contains("msg=\"the mail test failed\" by=m1 to=manager@mail.kz err="));
  // The card carried a real password and the send failed, so this also covers the error text
  // written to the log.
  EXPECT_FALSE(logged_password());
}

}  // namespace
}  // namespace rilo::hubserver
