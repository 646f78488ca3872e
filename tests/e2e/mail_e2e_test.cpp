// Receipt mail through the built binary: a manager sets the shop's mailbox
// up in the console (a test letter goes out over STARTTLS with a login), the
// settings survive a restart in server.json, and a lane's receipt arrives.
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/mail/testing.h"
#include "core/platform/platform.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using httpd::testing::fetch;
using mail::testing::Mode;
using mail::testing::SmtpPeer;

// Cyrillic letters take more than one byte each in UTF-8, and the searches below look for exactly
// these bytes.
constexpr std::string_view kPassword = "ящик-Пароль-42";

class TrustTestAuthority : public ::testing::Environment {
 public:
  // Before any thread starts; the server processes inherit it.
  void SetUp() override { mail::testing::trust_test_authority(); }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object from then on; deleting it here would free it twice.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestAuthority);

// Posts a lane's heartbeat and reads the answer's receiptEmail. A missing key counts as not ready,
// just like false, so the check before set-up accepts either form.
bool receipt_mail_ready(const e2e::ServerProcess& server) {
  auto r = fetch(server.addr(), "POST", "/api/v1/lanes", server.lane(),
                 R"({"laneId":"lane-01","at":"2026-03-02T09:00:00Z"})");
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // only compile in void functions.
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = e2e::parse(r.body);
  return v.is_object() && v.as_object().contains("receiptEmail") && v.at("receiptEmail") == true;
}

TEST(MailE2E, AMailboxSetUpInTheConsoleSendsReceiptsAfterARestart) {
  // Declared before the server, so it is destroyed after it and the mailbox outlives the process
  // that sends to it.
  SmtpPeer peer({.mode = Mode::StartTLS, .user = "shop", .password = std::string(kPassword)});
  e2e::ServerProcess server("rilo-mail-e2e");
  ASSERT_TRUE(server.start()) << server.errors();
  const e2e::Manager m = e2e::set_up_and_sign_in(server.addr());
  EXPECT_FALSE(receipt_mail_ready(server));

  // The pin and testTo belong to this request only: the record compared with server.json below has
  // neither.
  json::object card{{"pin", m.pin},
                    {"host", "localhost"},
                    {"port", peer.port()},
                    {"username", "shop"},
                    {"password", kPassword},
                    {"from", "shop@magazin.kz"},
                    {"fromName", "Магазин у дома"},
                    {"security", "starttls"},
                    {"testTo", "manager@magazin.kz"}};
  auto r =
      fetch(server.addr(), "PUT", "/api/admin/mail", {{"Cookie", m.cookie}}, json::write(card));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::text(e2e::parse(r.body), "testSent"), "manager@magazin.kz") << r.body;
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  EXPECT_TRUE(receipt_mail_ready(server));

  // server.json keeps the whole record, readable by the server's user only.
  auto file = e2e::parse(platform::read_file(server.dir() / "server.json").value_or(""));
  ASSERT_TRUE(file.is_object());
  // Compared as text, so the order of the keys counts as well as their values, and an extra key
  // fails the test.
  EXPECT_EQ(json::write(file.at("mail")),
            R"({"host":"localhost","port":)" + std::to_string(peer.port()) +
                R"(,"username":"shop","password":")" + std::string(kPassword) +
                R"(","from":"shop@magazin.kz","fromName":"Магазин у дома","security":"starttls"})");
  // The mask keeps the nine permission bits. An unreadable mode becomes 0, which fails against
  // 0600.
  EXPECT_EQ(platform::file_mode(server.dir() / "server.json").value_or(0) & 0777, 0600u);

  // The second start uses the same directory, and no settings are sent again, so a ready answer
  // afterwards rests on what was kept on disk.
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start()) << server.errors();
  EXPECT_TRUE(receipt_mail_ready(server));
  const std::string cookie = e2e::sign_in(server.addr(), m.uid, m.pin);
  r = fetch(server.addr(), "GET", "/api/admin/config", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  auto status = e2e::parse(r.body).at("mail");
  EXPECT_EQ(status.at("hasPassword"), true);
  EXPECT_EQ(status.at("configured"), true);
  EXPECT_EQ(status.at("editable"), true);

  json::object receipt{{"to", "buyer@mail.kz"},
                       {"language", "en"},
                       {"receipt", json::object{{"fiscalId", "FX-1"},
                                                {"total", "150.00"},
                                                {"taxpayerName", "Magazin u doma LLP"}}}};
  r = fetch(server.addr(), "POST", "/api/v1/receipts/email", server.lane(), json::write(receipt));
  ASSERT_EQ(r.status, 200) << r.body;

  // Two letters in order of sending: got[0] is the test letter from the PUT, got[1] the receipt.
  // The count is fatal because both are indexed next, and each letter has its own login, hence two
  // entries in logins().
  const auto got = peer.delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(e2e::text(got[0], "subject"), "Проверка почты магазина");
  EXPECT_EQ(e2e::text(got[1], "subject"), "Receipt FX-1 — Magazin u doma LLP");
  EXPECT_EQ(e2e::text(got[1], "fromName"), "Магазин у дома");
  EXPECT_EQ(peer.logins(), (std::vector<std::string>{"shop ok", "shop ok"}));
  ASSERT_TRUE(server.stop());

  const std::string log =
      platform::read_file(server.dir() / "data" / "rilo-server.log").value_or("");
  // The body posted above names no lane, so lane-01 in this record has to come from elsewhere than
  // the receipt.
  EXPECT_NE(log.find("msg=\"a receipt was sent to a customer\" receipt=FX-1 lane=lane-01"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(server.errors().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace rilo
