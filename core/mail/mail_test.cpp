// The sender against a real SMTP server (aiosmtpd) in each security mode,
// with the delivered message read back by Python's email package.
#include "core/mail/mail.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/mail/receipt.h"
#include "core/mail/testing.h"

namespace rilo::mail {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::Mode;
using testing::PeerOptions;
using testing::SmtpPeer;
using testing::text;
using testing::texts;

class TrustTestAuthority : public ::testing::Environment {
 public:
  void SetUp() override { testing::trust_test_authority(); }
};
// Registered while globals are initialised, so before the tests run; the variable exists only to
// make the call happen. GoogleTest owns the environment and deletes it.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestAuthority);

constexpr std::string_view kBuyer = "buyer@mail.kz";
// Latin and Cyrillic together, so a login succeeds only if the UTF-8 bytes pass through AUTH PLAIN
// unchanged.
constexpr std::string_view kPassword = "s3cret-Пароль";

// No user name is set, so Send skips the login unless with_login() adds one. The host serves both
// as the place to connect and as the name the certificate must carry.
Config shop(int port, std::string security, std::string host = "localhost") {
  return {.Host = std::move(host),
          .Port = port,
          .From = "shop@romashka.kz",
          .FromName = "Магазин «Ромашка»",
          .Security = std::move(security)};
}

Config with_login(Config c, std::string password = std::string(kPassword)) {
  // Send must trim these blanks: the peer's log is expected to read "shop ok".
  c.Username = " shop ";
  c.Password = std::move(password);
  return c;
}

// The texts mix Russian and Kazakh letters with "&", "<" and ">", which have a meaning in HTML,
// and the second item has no unit price or VAT amount.
sales::ReceiptEmail receipt_in(std::string language) {
  sales::ReceiptEmail e;
  e.to = std::string(kBuyer);
  e.language = std::move(language);
  auto& r = e.receipt;
  r.fiscal_id = "000123456789";
  r.total = "1 250.00";
  r.issued_at = "02.03.2026 14:05";
  // Long enough for the subject to take several encoded words.
  r.taxpayer_name = "ТОО «Ромашка-Алматы» Жетісу ауданы, Абай даңғылы 150 & <филиал №2>";
  r.taxpayer_in = "123456789012";
  r.shift_number = 12;
  r.verify_url = "https://ofd.kz/check?i=1&f=2";
  r.lines = {{.name = "Хлеб «Бородинский»",
              .qty = "1",
              .unit_price = "200.00",
              .total = "200.00",
              .vat_amount = "21.43"},
             {.name = "Яблоки", .qty = "1.250", .total = "1 050.00"}};
  r.payments = {{.name = "card", .sum = "1 250.00"}};
  return e;
}

bool contains(const std::vector<std::string>& list, std::string_view what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

// Every line of the message's Base64 bodies.
std::vector<std::string> base64_lines(const std::string& raw) {
  // Walks the raw message line by line. An empty line opens a Base64 body only when the header
  // just before it is the Base64 one, so that header must come last in its part. A line starting
  // with "--" is a boundary and closes the body; it cannot be data, as "-" is not in the Base64
  // alphabet.
  std::vector<std::string> out;
  bool in_body = false;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(start, end - start);
    if (line.starts_with("--"))
      in_body = false;
    else if (line.empty())
      in_body = raw.substr(0, start).ends_with("Content-Transfer-Encoding: base64\r\n");
    else if (in_body)
      out.push_back(line);
    // Steps over the CR LF. After a last line without one, start passes the end of raw and the
    // loop stops.
    start = end + 2;
  }
  return out;
}

// Each row gets a server of its own and sends a full receipt, then compares the envelope, the
// decoded headers and bodies, and finally the raw bytes.
TEST(Sending, AReceiptArrivesInEachModeAndLanguage) {
  struct Case {
    const char* name;
    Mode mode;
    const char* security;
    bool login;
    const char* language;
  } cases[] = {
      {"plain", Mode::Plain, "none", false, "ru"},
      {"starttls with a login", Mode::StartTLS, "starttls", true, "kk"},
      {"implicit tls with a login", Mode::TLS, " TLS ", true, "en"},
      {"empty security is starttls", Mode::StartTLS, "", false, "ru"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(
        {.mode = c.mode, .user = c.login ? "shop" : "", .password = std::string(kPassword)});
    Config cfg = shop(peer.port(), c.security);
    if (c.login) cfg = with_login(cfg);
    const Message m = Receipt(receipt_in(c.language));
    auto sent = Sender(cfg).Send(Stop::after(30s), m);
    // The text after << is evaluated only when the check fails, so error() is not read from a
    // successful result.
    ASSERT_TRUE(sent) << sent.error().message;

    const auto got = peer.delivered();
    ASSERT_EQ(got.size(), 1u);
    const json::value& d = got[0];
    EXPECT_EQ(text(d, "mailFrom"), "shop@romashka.kz");
    EXPECT_EQ(texts(d, "rcptTos"), std::vector<std::string>{std::string(kBuyer)});
    // The client adds these two options only after seeing them in the EHLO reply, so they also
    // show that the extension list was parsed, after STARTTLS as well.
    EXPECT_TRUE(contains(texts(d, "mailOptions"), "BODY=8BITMIME"));
    EXPECT_TRUE(contains(texts(d, "mailOptions"), "SMTPUTF8"));
    EXPECT_EQ(text(d, "subject"), m.Subject);
    EXPECT_EQ(text(d, "fromName"), "Магазин «Ромашка»");
    EXPECT_EQ(text(d, "fromAddress"), "shop@romashka.kz");
    EXPECT_EQ(texts(d, "to"), std::vector<std::string>{std::string(kBuyer)});
    EXPECT_FALSE(text(d, "date").empty());
    EXPECT_EQ(text(d, "type"), "multipart/alternative");
    EXPECT_TRUE(texts(d, "defects").empty()) << json::write(d.at("defects"));
    EXPECT_FALSE(contains(texts(d, "headers"), "message-id"));

    const auto& parts = d.at("parts").as_array();
    ASSERT_EQ(parts.size(), 2u);
    const char* types[] = {"text/plain", "text/html"};
    const std::string* bodies[] = {&m.Text, &m.HTML};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(parts[i], "type"), types[i]);
      EXPECT_EQ(text(parts[i], "charset"), "utf-8");
      EXPECT_EQ(text(parts[i], "encoding"), "base64");
      EXPECT_EQ(text(parts[i], "body"), *bodies[i]);
    }

    const auto raw = peer.raw();
    ASSERT_EQ(raw.size(), 1u);
    // The leading CR LF ties the match to the start of a header line. From is matched at the very
    // start because it is the first header.
    EXPECT_NE(raw[0].find("\r\nSubject: =?utf-8?q?"), std::string::npos);
    EXPECT_TRUE(raw[0].starts_with("From: =?utf-8?q?"));
    const auto lines = base64_lines(raw[0]);
    // Guards the loop below, which would pass without checking anything if base64_lines() found no
    // body.
    EXPECT_GT(lines.size(), 4u);
    // 76 characters is the MIME limit for an encoded line.
    for (const auto& line : lines) EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(peer.logins(),
              c.login ? std::vector<std::string>{"shop ok"} : std::vector<std::string>{});
  }
}

TEST(Sending, ALoginInTheClearOnlyToThisMachine) {
  SmtpPeer peer({.mode = Mode::Plain, .user = "shop", .password = std::string(kPassword)});
  const Message m{.To = std::string(kBuyer), .Subject = "Проверка", .Text = "текст"};
  // Both names are on the client's list of local hosts, so the password may go out without TLS.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto sent = Sender(with_login(shop(peer.port(), "none", host))).Send(Stop::after(30s), m);
    EXPECT_TRUE(sent) << host << ": " << sent.error().message;
  }
  EXPECT_EQ(peer.delivered().size(), 2u);

  // The same server named as a remote host: the password is never sent.
  auto dial = [&](std::string_view) { return peer.address(); };
  auto sent =
      Sender(with_login(shop(587, "none", "mail.romashka.kz")), dial).Send(Stop::after(30s), m);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "почтовый сервер не принял логин shop: unencrypted connection");
  // Still the two entries from the loop: the refusal came before AUTH was sent, so the peer saw no
  // third attempt.
  EXPECT_EQ(peer.logins(), (std::vector<std::string>{"shop ok", "shop ok"}));
  EXPECT_EQ(peer.delivered().size(), 2u);
}

TEST(Sending, CertificateIsCheckedForTheConfiguredHost) {
  // Connected to loopback, named by the shop's host: the name decides.
  SmtpPeer peer({.mode = Mode::TLS, .cert_host = "mail.romashka.kz"});
  auto dial = [&](std::string_view) { return peer.address(); };
  const Message m{.To = std::string(kBuyer), .Subject = "s", .Text = "t"};
  auto sent = Sender(shop(465, "tls", "mail.romashka.kz"), dial).Send(Stop::after(30s), m);
  EXPECT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(peer.delivered().size(), 1u);
}

TEST(Sending, WithoutAnHTMLBodyOnlyThePlainPart) {
  SmtpPeer peer;
  auto sent =
      Sender(shop(peer.port(), "none"))
          .Send(Stop::after(30s),
                {.To = std::string(kBuyer), .Subject = "s", .Text = "одна часть", .HTML = "  "});
  ASSERT_TRUE(sent) << sent.error().message;
  const auto got = peer.delivered();
  ASSERT_EQ(got.size(), 1u);
  const auto& parts = got[0].at("parts").as_array();
  // The HTML given was two blanks, which must count as no HTML at all and not become an empty
  // second part.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(text(parts[0], "type"), "text/plain");
  EXPECT_EQ(text(parts[0], "body"), "одна часть");
}

// Accepted after DATA is delivered: a failing QUIT must not make the lane
// send the receipt a second time.
TEST(Sending, AcceptedMessageCountsEvenWhenQuitFails) {
  SmtpPeer peer({.drop_quit = true});
  auto sent = Sender(shop(peer.port(), "none"))
                  .Send(Stop::after(30s), {.To = std::string(kBuyer), .Subject = "s", .Text = "t"});
  EXPECT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(peer.delivered().size(), 1u);
}

TEST(Sending, EachFailingStepSaysWhichItWas) {
  struct Case {
    const char* name;
    PeerOptions peer;
    // The peer's port is known only once it runs, so the settings and the expected text are built
    // from it by functions.
    std::function<Config(int port)> config;
    // Only the start is compared, because the tail may be the server's or the TLS library's own
    // wording.
    std::function<std::string(int port)> want;  // the start of the error
    std::chrono::seconds deadline = 30s;
    bool stopped = false;  // the caller has asked to stop before the send
  };
  Case cases[] = {
      {"a server without STARTTLS",
       {.mode = Mode::Plain},
       [](int p) { return shop(p, "starttls"); },
       [](int p) {
         // The client sends STARTTLS without looking at the offered extensions, so the server's
         // 454 reply is what appears here.
         return "не удалось защитить соединение с localhost:" + std::to_string(p) +
                ": 454 TLS not available";
       }},
      {"a wrong password",
       {.mode = Mode::StartTLS, .user = "shop", .password = std::string(kPassword)},
       [](int p) { return with_login(shop(p, "starttls"), "wrong"); },
       [](int) { return std::string("почтовый сервер не принял логин shop: 535 "); }},
      {"a certificate for another host (tls)",
       {.mode = Mode::TLS, .cert_host = "mail.other.kz"},
       [](int p) { return shop(p, "tls"); },
       [](int p) {
         // With implicit TLS the handshake is part of connect(), so a bad certificate is reported
         // as a server that does not answer. In the STARTTLS row the same fault is reported by the
         // step that secures the connection.
         return "почтовый сервер localhost:" + std::to_string(p) +
                " не отвечает: certificate verify failed";
       }},
      {"a certificate for another host (starttls)",
       {.mode = Mode::StartTLS, .cert_host = "mail.other.kz"},
       [](int p) { return shop(p, "starttls"); },
       [](int p) {
         return "не удалось защитить соединение с localhost:" + std::to_string(p) +
                ": certificate verify failed";
       }},
      {"a server that stops answering",
       {.hang = "RCPT"},
       [](int p) { return shop(p, "none"); },
       [](int) {
         // The peer goes silent at RCPT, so the 2 s deadline closes the socket there and the error
         // names the recipient step together with the time-out.
         return std::string("сервер не принял адрес buyer@mail.kz: время ожидания истекло");
       },
       2s},
      {"a send stopped by its caller",
       {},
       [](int p) { return shop(p, "none", "127.0.0.1"); },
       [](int p) {
         // The stop is requested before Send, so it is already queued when the conversation
         // starts, and its first step, inside connect(), fails.
         return "почтовый сервер 127.0.0.1:" + std::to_string(p) +
                " не отвечает: отправка прервана";
       },
       30s,
       true},
      {"a sender with a line break",
       {},
       [](int p) {
         Config c = shop(p, "none");
         // Trimming leaves the inner line break in place. The client refuses the MAIL command
         // before writing it, so the forged RCPT never reaches the server.
         c.From = "shop@romashka.kz>\r\nRCPT TO:<evil@x.kz";
         return c;
       },
       [](int) {
         return std::string(
             "сервер не принял отправителя shop@romashka.kz>\r\nRCPT TO:<evil@x.kz: a line must "
             "not");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    std::stop_source source;
    // Requested before the token is handed over. The other rows get a live token too, so they run
    // with the stop callback registered but never called.
    if (c.stopped) source.request_stop();
    auto sent = Sender(c.config(peer.port()))
                    .Send(Stop::after(c.deadline, source.get_token()),
                          {.To = std::string(kBuyer), .Subject = "s", .Text = "t"});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message.starts_with(c.want(peer.port()))) << sent.error().message;
    EXPECT_TRUE(peer.delivered().empty());
  }
}

TEST(Sending, RefusedBeforeAnyConnection) {
  // Nothing listens on this port, so a row that wrongly got as far as connecting would show a
  // connection error instead of the expected text. Only the last row is meant to: its address has
  // blanks around it, which are trimmed, and it then passes the check.
  const int port = closed_port();
  struct Case {
    const char* name;
    Config config;
    std::string to;
    std::string want;
  } cases[] = {
      {"no port", shop(0, "none"), "buyer@mail.kz", "почта магазина не настроена"},
      {"no sender",
       {.Host = "localhost", .Port = port},
       "buyer@mail.kz",
       "почта магазина не настроена"},
      {"no dot after @", shop(port, "none"), "buyer@mail",
       "\"buyer@mail\" не похоже на адрес почты"},
      {"begins with @", shop(port, "none"), "@mail.kz", "\"@mail.kz\" не похоже на адрес почты"},
      {"ends with @", shop(port, "none"), "buyer@", "\"buyer@\" не похоже на адрес почты"},
      {"a space", shop(port, "none"), "buy er@mail.kz",
       "\"buy er@mail.kz\" не похоже на адрес почты"},
      {"two addresses", shop(port, "none"), "a@mail.kz,b@mail.kz",
       "\"a@mail.kz,b@mail.kz\" не похоже на адрес почты"},
      {"a header in the address", shop(port, "none"), "buyer@mail.kz\r\nBcc: evil@x.kz",
       "\"buyer@mail.kz\\r\\nBcc: evil@x.kz\" не похоже на адрес почты"},
      {"nobody listens", shop(port, "none", "127.0.0.1"), " buyer@mail.kz ",
       "почтовый сервер 127.0.0.1:" + std::to_string(port) + " не отвечает: Connection refused"},
  };
  for (const auto& c : cases) {
    auto sent = Sender(c.config).Send(Stop::after(30s), {.To = c.to, .Subject = "s", .Text = "t"});
    ASSERT_FALSE(sent) << c.name;
    // Compared in full, unlike the failing steps above. A refused recipient is shown quoted, with
    // its CR and LF as visible escapes, so the message stays on one line.
    EXPECT_EQ(sent.error().message, c.want) << c.name;
  }
}

TEST(Sending, LineBreaksInTextsNeverBecomeHeaders) {
  SmtpPeer peer;
  Config cfg = shop(peer.port(), "none");
  // The display name carries the same forged header as the subjects, so both header texts are
  // tried in each letter.
  cfg.FromName = "Ромашка\r\nBcc: evil@x.kz";
  const std::string subjects[] = {"Чек\r\nBcc: evil@x.kz",
                                  "Receipt\r\nBcc: evil@x.kz\r\n\r\nforged body"};
  // Each CR and each LF becomes one blank: "\r\n" leaves two and "\r\n\r\n" leaves four, and the
  // would-be header stays part of the subject.
  const std::string shown[] = {"Чек  Bcc: evil@x.kz", "Receipt  Bcc: evil@x.kz    forged body"};
  for (const auto& subject : subjects) {
    auto sent = Sender(cfg).Send(Stop::after(30s),
                                 {.To = std::string(kBuyer), .Subject = subject, .Text = "t"});
    ASSERT_TRUE(sent) << sent.error().message;
  }
  const auto got = peer.delivered();
  ASSERT_EQ(got.size(), 2u);
  // Letters are compared by position: the peer is expected to list them in the order they were
  // sent.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_FALSE(contains(texts(got[i], "headers"), "bcc"));
    EXPECT_EQ(texts(got[i], "rcptTos"), std::vector<std::string>{std::string(kBuyer)});
    EXPECT_EQ(text(got[i], "subject"), shown[i]);
    EXPECT_EQ(text(got[i], "fromName"), "Ромашка  Bcc: evil@x.kz");
    // The body must be just "t": the blank line in the second subject must not end the headers
    // early and put "forged body" in front of it.
    EXPECT_EQ(text(got[i].at("parts").as_array()[0], "body"), "t");
    // The type stays multipart even though these letters have only a plain-text part.
    EXPECT_EQ(text(got[i], "type"), "multipart/alternative");
  }
}

}  // namespace
}  // namespace rilo::mail
