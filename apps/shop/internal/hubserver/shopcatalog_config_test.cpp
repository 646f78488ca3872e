/*
 * Drives the configuration routes over a service started afresh for each test, and compares the
 * reply with the stored row and the log. LaneConfig begins with an empty store, so an upload can
 * succeed once and later ones are refused. ConsoleConfig seeds a document before the service
 * starts, signs a manager in, and sends its saves through one helper that varies the document, PIN
 * and session. Replies and log lines are matched as literal text, so rewording a message in the
 * server means changing it here too.
 */
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/shared.h"
#include "core/store/products.h"

namespace rilo::hubserver {
namespace {

using namespace testing;

// A failed read and a missing row both come back as an empty string.
std::string stored_text(Service& svc) {
  auto row = store::SharedConfiguration(*svc.db);
  return row && *row ? (*row)->Document : "";
}

// --- Lanes --------------------------------------------------------------------

class LaneConfig : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }
  Service svc;
};

// The steps depend on their order: the 404 needs an empty store, and the revision issued for the
// upload is what the later downloads and the second upload are compared with.
TEST_F(LaneConfig, FirstUploadSeedsThenDownloadsAreConditional) {
  auto r = svc.lane("GET", "/api/v1/config");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not_configured","detail":"сервер ждёт настройки от первой кассы"})"
                    "\n");

  auto doc = shop_doc();
  // The server must drop this and issue its own revision.
  doc.Revision = "from-the-lane";
  doc.Staff[1].PIN = "1357";  // a plaintext PIN is never stored
  r = svc.lane("PUT", "/api/v1/config", config::encode_shared(doc), {{"X-Lane", "lane-02"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = store::SharedConfiguration(*svc.db);
  ASSERT_TRUE(row && *row);
  const std::string revision = (*row)->Revision;
  EXPECT_EQ((*row)->Document.find("from-the-lane"), std::string::npos);
  // Searches the raw text. The closing quote limits the match to the key "pin" itself; longer keys
  // that begin the same way do not count.
  EXPECT_EQ((*row)->Document.find("\"pin\""), std::string::npos);
  auto sent = config::decode_shared(r.body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Revision, revision);
  EXPECT_TRUE(svc.logs.contains("level=INFO msg=\"shop configuration updated\" lane=lane-02 revision=" + revision));

  // Only an exact match saves the download. substr(1) cuts the first character to make a revision
  // that is close but wrong, and an empty or absent "have" counts as holding nothing.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"?have=" + revision, 204},
      {"?have=" + revision.substr(1), 200},
      {"?have=", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    r = svc.lane("GET", "/api/v1/config" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    auto got = config::decode_shared(r.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Revision, revision);
    EXPECT_EQ(got->Store.Name, "Ромашка");
  }

  // A second lane cannot replace the document, and the first one stays.
  auto other = shop_doc();
  other.Store.Name = "Другой";
  r = svc.lane("PUT", "/api/v1/config", config::encode_shared(other));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"central_admin_only","detail":"конфигурация уже принадлежит центральной админке"})"
                    "\n");
  // The 409 alone would not show that the row was left untouched.
  EXPECT_EQ(store::SharedConfiguration(*svc.db).value()->Revision, revision);

  // A changed document is noticed by a lane holding the old revision.
  auto changed = shop_doc();
  changed.Store.Name = "Ромашка 2";
  // Changes the stored document without the lane route, which would answer 409 by now. The next
  // two requests show that the revision kept in memory is not served stale.
  std::string next = seed(svc, changed);
  EXPECT_EQ(svc.lane("GET", "/api/v1/config?have=" + revision).status, 200);
  EXPECT_EQ(svc.lane("GET", "/api/v1/config?have=" + next).status, 204);
}

// An article is stored first, because validateShared skips the trial catalogue build when the
// store has none.
TEST_F(LaneConfig, RefusedUploads) {
  products::Product tobacco;
  tobacco.SKU = "cig-1";
  tobacco.Names = {{"ru", "Сигареты"}};
  tobacco.Price = "900";
  tobacco.VAT = "16";
  tobacco.Unit = "piece";
  // Ties the article to a category that one of the documents below leaves out.
  tobacco.Categories = {"tobacco"};
  ASSERT_TRUE(store::ReplaceAll(*svc.db, {tobacco}, std::nullopt));

  // Cashbox numbers are compared without surrounding spaces, so " 77 " and "77" clash. The blank
  // one on lane-03 and the distinct 78 on lane-04 must not be reported.
  auto twin_boxes = shop_doc();
  twin_boxes.Lanes["lane-02"].KKM.Cashbox = " 77 ";
  twin_boxes.Lanes["lane-01"].KKM.Cashbox = "77";
  twin_boxes.Lanes["lane-03"].KKM.Cashbox = " ";
  twin_boxes.Lanes["lane-04"].KKM.Cashbox = "78";
  auto no_tobacco = shop_doc();
  std::erase_if(no_tobacco.Rules.Categories, [](const auto& c) { return c.ID == "tobacco"; });
  // The marking rule goes together with its category, leaving the stored article as the thing that
  // refuses the document: the expected message starts with "products:".
  std::erase_if(no_tobacco.Rules.Marking, [](const auto& m) { return m.Type == "tobacco"; });
  auto no_manager = shop_doc();
  // Staff[0] is the shop's only manager.
  no_manager.Staff[0].Disabled = true;

  // The cut body fails while being parsed and gives 400; the other three parse and fail
  // validation, which gives 422.
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  } cases[] = {
      {"cut body", "{\"store\":", 400, "\"error\":\"bad_request\""},
      {"twin cashboxes", config::encode_shared(twin_boxes), 422,
       R"({"error":"invalid_config","detail":"кассы lane-01 и lane-02 указаны как одна касса ККМ \"77\" — у каждой должен быть свой номер"})"},
      {"catalogue does not build", config::encode_shared(no_tobacco), 422,
       R"({"error":"invalid_config","detail":"products: cig-1: unknown category \"tobacco\" — add it to config.json or fix the spelling"})"},
      {"no manager", config::encode_shared(no_manager), 422,
       "config: no active manager left; nobody could change prices, take a refund or close the shift"},
  };
  for (const auto& c : cases) {
    auto r = svc.lane("PUT", "/api/v1/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A search rather than an equality, as some expected texts are only a fragment of the reply.
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
  }
  // None of the refusals left a row, so the next upload still counts as the first; a stored row
  // would turn its 200 into a 409.
  EXPECT_EQ(stored_text(svc), "");
  // With its category the catalogue builds and the document is taken.
  EXPECT_EQ(svc.lane("PUT", "/api/v1/config", config::encode_shared(shop_doc())).status, 200);
}

// --- Console ------------------------------------------------------------------

class ConsoleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = shop_doc();
    // Takes bit 512, so that a later test can see it kept and see which bit a new category gets.
    doc.Rules.Categories.push_back({"lottery", 512, {{"ru", "Лотерея"}}, 18});
    // A shop-wide button, there to be told apart from a lane's own buttons.
    doc.PayButtons = {{.Label = "Kaspi QR", .Method = "qr"}};
    revision = seed(svc, doc);
    svc.start();
    as_manager = session_for(svc, manager());
  }

  // The stored document as the console sends it back: no hashes.
  config::SharedConfig console_copy() {
    auto doc = store::loadShared(*svc.db).value();
    for (auto& s : doc.Staff) s.PINHash.clear();
    return doc;
  }

  // A null "who" means the manager's session. PIN and session are separate arguments, so a valid
  // session can be paired with the wrong PIN.
  httpd::testing::Reply save(const config::SharedConfig& doc, std::string_view pin = kManagerPIN,
                             const httpd::testing::Headers* who = nullptr) {
    json::object body{{"pin", pin}, {"config", json::to_value(doc)}};
    return svc.call("PUT", "/api/admin/config", json::write(body), who ? *who : as_manager);
  }

  Service svc;
  // The revision seeded in SetUp; a refused save must leave it in place.
  std::string revision;
  httpd::testing::Headers as_manager;
};

TEST_F(ConsoleConfig, ViewHidesPINsAndAddsThemeTokens) {
  auto r = svc.call("GET", "/api/admin/config", "", as_manager);
  ASSERT_EQ(r.status, 200) << r.body;
  // No closing quote here, so this catches "pin" and also longer keys that start with it.
  EXPECT_EQ(r.body.find("\"pin"), std::string::npos);
  auto view = json::parse_first(r.body)->as_object();
  EXPECT_EQ(view["revision"].as_string(), revision);
  ASSERT_TRUE(view["themeTokens"].is_array());
  // The number of entries in config::ThemeTokens(); adding a token there means raising it here.
  EXPECT_EQ(view["themeTokens"].as_array().size(), 20u);
  // The theme tokens and the mail status follow the document.
  EXPECT_EQ(std::prev(view.end(), 2)->key(), "themeTokens");
  // Holds because the object keeps insertion order and adminConfig appends the tokens first and
  // the mail status second.
  EXPECT_EQ(std::prev(view.end())->key(), "mail");
  EXPECT_EQ(view["staff"].as_array().size(), 2u);

  EXPECT_EQ(svc.call("GET", "/api/admin/config").status, 401);
  // The session outlives the row: the manager still gets past the guard, and the missing document
  // gives 503 rather than 401.
  ASSERT_TRUE(svc.db->exec("DELETE FROM shared_configuration"));
  r = svc.call("GET", "/api/admin/config", "", as_manager);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"not_configured","detail":"центральная конфигурация ещё не получена от первой кассы"})"
                    "\n");
}

TEST_F(ConsoleConfig, RefusedSavesStoreNothing) {
  // A new member with neither PIN nor hash. The next two documents copy it and differ from it only
  // in the one field they set.
  auto new_member = console_copy();
  new_member.Staff.push_back({.ID = "a2", .Name = "Дана", .Role = "attendant"});
  auto bad_pin = new_member;
  // A letter among the digits makes the PIN malformed rather than missing, which has its own error
  // code.
  bad_pin.Staff.back().PIN = "12a4";
  auto hash_sent = new_member;
  hash_sent.Staff.back().PINHash = hash_of(kAttendantPIN);  // the console cannot set a hash
  auto no_manager = console_copy();
  no_manager.Staff[0].Disabled = true;
  // The one document here that gets through the merge and is stopped by validateShared, so it is
  // the one that produces the log line checked at the end.
  auto invalid = console_copy();
  invalid.ManualWeight = "sometimes";
  auto as_attendant = session_for(svc, attendant());

  // The first two cases send the same PIN under different sessions. It does not belong to the
  // manager, so the first is a wrong PIN; it is the attendant's own in the second, where the role
  // is what is refused.
  struct Case {
    std::string name;
    config::SharedConfig doc;
    std::string_view pin;
    const httpd::testing::Headers* who;
    int status;
    std::string body;
  } cases[] = {
      {"wrong PIN", console_copy(), kAttendantPIN, nullptr, 401,
       R"({"error":"unauthorised","detail":"неверный код сотрудника или PIN"})"},
      {"attendant", console_copy(), kAttendantPIN, &as_attendant, 401,
       R"({"error":"unauthorised","detail":"нужен PIN менеджера"})"},
      {"new member without PIN", new_member, kManagerPIN, nullptr, 422,
       R"({"error":"pin_required","detail":"новому сотруднику нужен PIN"})"},
      {"hash sent instead of PIN", hash_sent, kManagerPIN, nullptr, 422,
       R"({"error":"pin_required","detail":"новому сотруднику нужен PIN"})"},
      {"malformed PIN", bad_pin, kManagerPIN, nullptr, 422, R"({"error":"invalid_pin","detail":)"},
      {"only manager disabled", no_manager, kManagerPIN, nullptr, 422,
       R"({"error":"manager_required","detail":"нельзя отключить последнего менеджера"})"},
      {"invalid document", invalid, kManagerPIN, nullptr, 422,
       R"({"error":"invalid_config","detail":"Выберите, кто может вводить вес вручную."})"},
  };
  for (const auto& c : cases) {
    auto r = save(c.doc, c.pin, c.who);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Compares the beginning only: replies end in a newline, and the malformed PIN case leaves its
    // detail text open.
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.name << ": " << r.body;
    EXPECT_EQ(store::SharedConfiguration(*svc.db).value()->Revision, revision) << c.name;
  }
  // The log has the check's own English words, while the reply above carries the text reworded for
  // staff.
  EXPECT_TRUE(svc.logs.contains("level=WARN msg=\"central configuration refused\" by=m1 "
                                "err=\"config: manualWeight must be off, attendant or customer, got \\\"sometimes\\\"\""));

  // Written by hand because save() can only send complete JSON. The PIN is readable, but the body
  // breaks off, so the answer is 400 and not 401 or 422.
  auto r = svc.call("PUT", "/api/admin/config", R"({"pin":"2468","config":)", as_manager);
  EXPECT_EQ(r.status, 400);
}

TEST_F(ConsoleConfig, SaveKeepsServerOwnedValues) {
  // Taken before the save, to compare the hashes afterwards.
  auto stored = store::loadShared(*svc.db).value();
  auto doc = console_copy();
  doc.Staff[1].Name = "Ерлан Б.";  // renamed without a PIN: keeps the hash
  // The PIN is padded with spaces on purpose; the bare 8642 has to match the stored hash below.
  doc.Staff.push_back({.ID = "a2", .Name = "Дана", .Role = "attendant", .PIN = " 8642 "});
  for (auto& c : doc.Rules.Categories)
    if (c.ID == "lottery") c.Bit = 1 << 20;  // bits sent by the console are ignored
  // Sent with bit 0, leaving the server to choose one.
  doc.Rules.Categories.push_back({"knives", 0, {{"ru", "Ножи"}}, 18});
  doc.Lanes.clear();
  doc.Lanes["lane-02"] = {};  // nothing set: dropped
  doc.Lanes["lane-03"].KKM.Cashbox = "12";
  // A lane named like the server's own record keeps its buttons to itself.
  doc.Lanes["lane-01"].Terminals = {{.Name = "T1", .Kind = "halyk"}};
  // The button refers to terminal T1, defined for the same lane just above.
  doc.Lanes["lane-01"].PayButtons = {{.Label = "Halyk", .Terminal = "T1", .Method = "card"}};

  auto r = save(doc);
  ASSERT_EQ(r.status, 200) << r.body;
  auto saved = store::loadShared(*svc.db).value();
  EXPECT_EQ(r.body, json::write(json::object{{"ok", true}, {"revision", saved.Revision}}) + "\n");
  EXPECT_TRUE(svc.logs.contains("level=INFO msg=\"central configuration changed\" by=m1 revision=" + saved.Revision));

  ASSERT_EQ(saved.Staff.size(), 3u);
  EXPECT_EQ(saved.Staff[0].PINHash, stored.Staff[0].PINHash);
  EXPECT_EQ(saved.Staff[1].Name, "Ерлан Б.");
  EXPECT_EQ(saved.Staff[1].PINHash, stored.Staff[1].PINHash);
  EXPECT_TRUE(saved.Staff[2].PIN.empty());
  // Shows that the padded PIN was trimmed and hashed, while the line above shows that the plain
  // one was not kept.
  EXPECT_TRUE(config::VerifyPIN(saved.Staff[2].PINHash, "8642"));
  // The console sent neither a UID nor a barcode for the new member, so both were filled in by the
  // server.
  EXPECT_TRUE(config::ValidUID(saved.Staff[2].UID));
  EXPECT_FALSE(saved.Staff[2].Barcode.empty());

  std::map<std::string, std::uint32_t> bits;
  for (const auto& c : saved.Rules.Categories) bits[c.ID] = c.Bit;
  // The console sent 1 << 20, which is 1048576, yet the stored 512 stays.
  EXPECT_EQ(bits["lottery"], 512u);
  EXPECT_EQ(bits["tobacco"], 4u);
  EXPECT_EQ(bits["knives"], 1024u);  // 256 and 512 are taken

  EXPECT_FALSE(saved.Lanes.contains("lane-02"));
  EXPECT_EQ(saved.Lanes.at("lane-03").KKM.Cashbox, "12");
  ASSERT_EQ(saved.Lanes.at("lane-01").PayButtons.size(), 1u);
  // The lane's Halyk button was not mixed into the shop-wide list, which still holds just the
  // seeded one.
  ASSERT_EQ(saved.PayButtons.size(), 1u);
  EXPECT_EQ(saved.PayButtons[0].Label, "Kaspi QR");

  // Nothing set in any lane: the document has no "lanes".
  doc = console_copy();
  // A lane with no settings is dropped. The raw text is searched because a decoded document would
  // look the same with an empty "lanes" as with none.
  doc.Lanes = {{"lane-01", {}}};
  ASSERT_EQ(save(doc).status, 200);
  EXPECT_EQ(stored_text(svc).find("\"lanes\""), std::string::npos);
}

// Follows the secrets through a full round: saved, hidden in the view, kept when that view is
// saved back, and finally replaced by a new value.
TEST_F(ConsoleConfig, LaneSecretsNeverReachTheBrowser) {
  auto doc = console_copy();
  doc.Lanes["lane-03"].KKM = {.Kind = "webkassa", .Login = "kassa3", .Password = "kkm-secret",
                              .APIKey = "api-secret", .Cashbox = "3"};
  doc.Lanes["lane-03"].Terminals = {{.Name = "T1", .Kind = "halyk", .Token = "tok-secret",
                                     .RefreshToken = "refresh-secret"}};
  ASSERT_EQ(save(doc).status, 200);

  auto r = svc.call("GET", "/api/admin/config", "", as_manager);
  ASSERT_EQ(r.status, 200);
  for (const char* secret : {"kkm-secret", "api-secret", "tok-secret", "refresh-secret"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  // The login is not treated as a secret, so the manager can still see which account a lane uses.
  EXPECT_NE(r.body.find("kassa3"), std::string::npos);

  // The console sends back what it was shown: the stored secrets stay.
  auto shown = config::decode_shared(r.body);
  // The view carries "themeTokens" and "mail" besides the document and still has to decode as a
  // configuration.
  ASSERT_TRUE(shown) << shown.error().message;
  // A real change next to the hidden fields, proving that the save took effect and did not just
  // leave the old lane in place.
  shown->Lanes["lane-03"].KKM.Cashbox = "4";
  ASSERT_EQ(save(*shown).status, 200);
  auto saved = store::loadShared(*svc.db).value();
  const auto& lane = saved.Lanes.at("lane-03");
  EXPECT_EQ(lane.KKM.Cashbox, "4");
  EXPECT_EQ(lane.KKM.Password, "kkm-secret");
  EXPECT_EQ(lane.KKM.APIKey, "api-secret");
  ASSERT_EQ(lane.Terminals.size(), 1u);
  EXPECT_EQ(lane.Terminals[0].Token, "tok-secret");
  EXPECT_EQ(lane.Terminals[0].RefreshToken, "refresh-secret");

  // The lanes still get them, and a new value replaces the old one.
  shown->Lanes["lane-03"].KKM.Password = "new-secret";
  // This copy still lacks the real values of the other secrets; only the password was typed anew.
  ASSERT_EQ(save(*shown).status, 200);
  // The lane route sends the document without hide_secrets, as a lane needs the real password to
  // work.
  EXPECT_NE(svc.lane("GET", "/api/v1/config").body.find("new-secret"), std::string::npos);
}

}  // namespace
}  // namespace rilo::hubserver
