/*
 * Tests sign-in, PIN confirmation and first-time set-up, each test on a Service of its own, so no
 * counter or session carries over. The sign-in and set-up tests start the service and talk to it
 * by HTTP calls; the staff checks are called directly on its context with hand-built requests.
 * Lockouts and slow-downs run out by advancing svc.clock, not by waiting. Some tests put failures
 * straight into a counter, to reach one limit without setting off another.
 */
#include <thread>

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/store/shared.h"

namespace rilo::hubserver {
namespace {

using namespace testing;
using std::chrono::minutes;
using std::chrono::seconds;

std::string login_body(std::string_view uid, std::string_view pin) {
  return json::write(json::object{{"uid", uid}, {"pin", pin}});
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(svc);
    svc.start();
  }
  // Sends no cookie, so the server sees a browser it doesn't know and the code's slow-down
  // applies.
  httpd::testing::Reply login(std::string_view uid, std::string_view pin) {
    return svc.call("POST", "/api/admin/login", login_body(uid, pin));
  }
  Service svc;
};

TEST_F(SignIn, SuccessSetsTheSessionCookie) {
  // The code may be typed in lower case with a dash.
  auto r = login("mng-rka", kManagerPIN);
  ASSERT_EQ(r.status, 200) << r.body;
  // The newline sits in a literal of its own because a raw string would keep \n as two characters.
  EXPECT_EQ(r.body, R"({"id":"m1","name":"Алма","role":"manager","uid":"MNGRKA"})"
                    "\n");
  // The reply has two Set-Cookie headers, the session's added before the device's; the prefix
  // check makes sure this is the session's.
  std::string cookie = r.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("rilo_shop=")) << cookie;
  // 28800 seconds are 8 hours, the session lifetime that signIn copies into Max-Age.
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
  // The length of the session id: the first ';' is at 42, less the 10 characters of the name and
  // '='.
  EXPECT_EQ(cookie.find(';') - std::string("rilo_shop=").size(), 32u);
  EXPECT_TRUE(svc.logs.contains("level=INFO msg=\"back-room sign-in\" staff=m1 role=manager from=127.0.0.1"));

  r = svc.call("GET", "/api/admin/session", "", {{"Cookie", cookie_of(r)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"m1","name":"Алма","role":"manager","uid":"MNGRKA"})"
                    "\n");
}

// Every request of the fixture's client comes from a new port of 127.0.0.1:
// the limiter counts them under one key.
TEST_F(SignIn, FiveFailuresLockTheHostOutForFiveMinutes) {
  for (int i = 1; i <= 5; ++i) {
    auto r = login("mng-rka", "0000");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, R"({"error":"unauthorised","detail":"неверный код сотрудника или PIN"})"
                      "\n");
  }
  auto lines = svc.logs.lines();
  int refused = 0, locked = 0;
  for (const auto& l : lines) {
    refused += l.find("level=WARN msg=\"a back-room sign-in was refused\" from=127.0.0.1 uid=MNGRKA") !=
               std::string::npos;
    locked += l.find("level=WARN msg=\"too many failed sign-ins; the address is locked out\" "
                     "from=127.0.0.1 for=5m0s") != std::string::npos;
  }
  // The fifth failure logs the lockout in place of the refusal, so five failures give four lines
  // of one kind and one of the other.
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(locked, 1);

  const std::string locked_out =
      R"({"error":"locked_out","detail":"слишком много попыток, подождите несколько минут"})"
      "\n";
  // The right PIN doesn't help: signIn turns the address away before it looks at the PIN, and
  // starts no session.
  auto r = login("MNGRKA", kManagerPIN);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, locked_out);
  EXPECT_TRUE(r.header("Set-Cookie").empty());

  // The lock holds at 4:59 and is gone at exactly 5:00. The attempts refused meanwhile return
  // before Failed is called, so they don't prolong it. The five failures also count for the code,
  // but that is one short of slowing it down.
  svc.clock.advance(minutes(5) - seconds(1));
  EXPECT_EQ(login("MNGRKA", kManagerPIN).status, 429);
  svc.clock.advance(seconds(1));
  r = login("MNGRKA", kManagerPIN);
  EXPECT_EQ(r.status, 200) << r.body;
}

// A refused code is logged clipped: no sign-in can fill the log.
TEST_F(SignIn, RefusedCodeIsLoggedClipped) {
  // Short enough to pass the body limit, so the request gets as far as the staff check: the answer
  // is 401, not 400.
  const std::string code(15000, 'K');
  EXPECT_EQ(login(code, "0000").status, 401);
  std::string refused;
  for (const auto& l : svc.logs.lines())
    if (l.find("a back-room sign-in was refused") != std::string::npos) refused = l;
  EXPECT_NE(refused.find("msg=\"a back-room sign-in was refused\" from=127.0.0.1 uid=\"KKKK"), std::string::npos)
      << refused.substr(0, 200);
  EXPECT_NE(refused.find("cut"), std::string::npos);
  // Bounds the whole line, not only the code: signIn clips the code with a limit of 64, and the
  // other fields are short.
  EXPECT_LT(refused.size(), 400u);
}

// Wrong PINs for one code slow that code down wherever they come from, but
// never in a browser the member signed in from: failing on purpose cannot
// keep the real person out.
TEST_F(SignIn, WrongPINsSlowTheCodeDownButNotItsOwnBrowser) {
  auto first = login("MNGRKA", kManagerPIN);
  ASSERT_EQ(first.status, 200);
  // Found by walking the headers, since the reply has two named Set-Cookie. Cutting at the first
  // ';' leaves name and value, the form a Cookie request header takes.
  std::string device;
  for (const auto& [k, v] : first.headers)
    if (k == "Set-Cookie" && v.starts_with("rilo_device=")) device = v.substr(0, v.find(';'));
  ASSERT_FALSE(device.empty());
  auto& slow = svc.server->context().slowdown;
  // Round 0 gets past the wait with the device cookie, round 1 by letting the second run out. Each
  // ends in a successful sign-in for the code, and six new failures cost one second again.
  for (int round = 0; round < 2; ++round) {
    // Six wrong PINs for the code from other addresses.
    for (int i = 0; i < 6; ++i) slow.Failed("MNGRKA");
    auto slowed = login("mng-rka", kManagerPIN);
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(parse(slowed.body).at("error"), "slow_down");
    EXPECT_EQ(slowed.header("Retry-After"), "1");
    // Another code is not slowed.
    EXPECT_EQ(login("ATTNDA", kAttendantPIN).status, 200);
    if (round == 0) {
      auto own = svc.call("POST", "/api/admin/login", login_body("MNGRKA", kManagerPIN), {{"Cookie", device}});
      EXPECT_EQ(own.status, 200) << own.body;
    } else {
      svc.clock.advance(seconds(1));
      EXPECT_EQ(login("MNGRKA", kManagerPIN).status, 200);
    }
  }
  // A wrong PIN here counts for the code too.
  for (int i = 0; i < 5; ++i) slow.Failed("MNGRKA");
  // The sixth failure for the code, after the five above. No wait was due yet when it came in, so
  // it is answered 401 and only the next attempt, right PIN or not, gets 429.
  EXPECT_EQ(login("MNGRKA", "0000").status, 401);
  EXPECT_EQ(login("MNGRKA", kManagerPIN).status, 429);
}

TEST_F(SignIn, SuccessAfterFourFailuresClearsTheCount) {
  // Failed returns true only for the failure that locks, and four stay below the limit of five.
  // The key is the bare host, as peer_host gives it to signIn.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(svc.server->limiter().Failed("127.0.0.1"));
  ASSERT_EQ(login("ATTNDA", kAttendantPIN).status, 200);
  // Had the count stayed at four, this failure would lock the host out.
  EXPECT_EQ(login("ATTNDA", "0000").status, 401);
  EXPECT_FALSE(svc.server->limiter().LockedOut("127.0.0.1"));
  EXPECT_FALSE(svc.logs.contains("locked out"));
}

// Cut-off JSON, an array and a number for the code all stop at reading the body and get 400,
// before any counter is touched. A missing PIN is no parse error: the string stays empty and the
// request goes on to centralStaff.
TEST_F(SignIn, RefusalsWithoutAPINCheck) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"uid\":", 400, "bad_request"},
      {"[1]", 400, "bad_request"},
      {R"({"uid":5})", 400, "bad_request"},
      {R"({"uid":"MNGRKA"})", 401, "unauthorised"},  // no PIN: nobody found
  };
  for (const auto& c : cases) {
    auto r = svc.call("POST", "/api/admin/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Only the error's name is compared, so the wording of the detail may change.
    EXPECT_NE(r.body.find("\"error\":\"" + c.error + "\""), std::string::npos) << r.body;
  }
}

TEST_F(SignIn, SessionKeepsTheRecordAsAtSignInAndLogoutEndsIt) {
  auto r = login("ATTNDA", kAttendantPIN);
  ASSERT_EQ(r.status, 200);
  httpd::testing::Headers cookie{{"Cookie", cookie_of(r)}};

  // Renames and promotes the member in the stored document while the session is open. The session
  // goes on answering with the old name and role, so such a change shows only after a new sign-in.
  auto doc = shop_doc();
  doc.Staff[1].Name = "Ерлан Б.";
  doc.Staff[1].Role = "manager";
  seed(svc, doc);
  r = svc.call("GET", "/api/admin/session", "", cookie);
  EXPECT_EQ(r.body, R"({"id":"a1","name":"Ерлан","role":"attendant","uid":"ATTNDA"})"
                    "\n");

  r = svc.call("POST", "/api/admin/logout", "", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.header("Set-Cookie"), "rilo_shop=; Path=/; Max-Age=0");

  // Once with the old cookie and once with none: sending the old value again after the logout must
  // not bring the session back, so the server itself has to forget it.
  for (const auto& headers : {cookie, httpd::testing::Headers{}}) {
    r = svc.call("GET", "/api/admin/session", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"not_signed_in","detail":"войдите с PIN"})"
                      "\n");
  }
  // Signing out without a session never fails.
  EXPECT_EQ(svc.call("POST", "/api/admin/logout").status, 200);
}

// "fe80::1" has colons but no port; cutting at the last colon would leave "fe80:". Only the
// bracketed form can carry a port, and it loses its brackets too.
TEST(PeerHost, DropsThePort) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"127.0.0.1:5012", "127.0.0.1"}, {"[::1]:80", "::1"}, {"10.0.0.7", "10.0.0.7"},
      {"fe80::1", "fe80::1"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_host(c.remote), c.want) << c.remote;
}

// --- Staff checks -----------------------------------------------------------

class StaffChecks : public ::testing::Test {
 protected:
  // Builds a request that already carries a session for s, without a sign-in by PIN. Each call
  // gives a session of its own, which the lockout test relies on.
  httpd::Request with_session(const config::Staff& s) {
    httpd::Request req;
    req.headers = session_for(svc, s);
    return req;
  }
  Service svc;
};

TEST_F(StaffChecks, CentralStaff) {
  // Nothing is seeded yet, so the error comes from loading the document and centralStaff passes it
  // on as it is.
  auto none = centralStaff(svc.server->context(), "MNGRKA", kManagerPIN, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "центральная конфигурация ещё не получена от первой кассы");

  auto doc = shop_doc();
  // A copy of the attendant, so the attendant's PIN fits this member too and the refusal below can
  // only come from the role.
  doc.Staff.push_back(attendant());
  doc.Staff.back().ID = "c1";
  doc.Staff.back().UID = "KASSAB";
  doc.Staff.back().Role = "cashier";  // written by hand into the database
  seed(svc, doc);

  struct Case {
    std::string uid;
    std::string_view pin;
    bool manager;
    std::string want;  // staff id, or the error text
  } cases[] = {
      {"MNGRKA", kManagerPIN, true, "m1"},
      {"attnda", kAttendantPIN, false, "a1"},
      {"ATTNDA", kAttendantPIN, true, "нужен PIN менеджера"},
      {"ATTNDA", kManagerPIN, false, "неверный код сотрудника или PIN"},
      {"ZZZZZZ", kManagerPIN, false, "неверный код сотрудника или PIN"},
      {"KASSAB", kAttendantPIN, false, "у сотрудника нет права подтверждения"},
  };
  // The attendant's code with the manager's PIN fails like a code nobody has: a PIN counts only
  // together with its own member's code.
  for (const auto& c : cases) {
    auto r = centralStaff(svc.server->context(), c.uid, c.pin, c.manager);
    EXPECT_EQ(r ? r->staff.ID : r.error().message, c.want) << c.uid;
    if (r) {
      EXPECT_EQ(r->shared.Store.Name, "Ромашка");
    }
  }
}

TEST_F(StaffChecks, ActorUploaderAndReader) {
  seed(svc);
  httpd::Request anonymous;
  // A success would give "" here and fail the comparison, so both calls have to be refused.
  for (auto r : {actorFor(svc.server->context(), anonymous, kManagerPIN, false), uploader(svc.server->context(), anonymous)})
    EXPECT_EQ(r ? "" : r.error().message, "войдите с кодом сотрудника и PIN");
  auto rd = reader(svc.server->context(), anonymous);
  EXPECT_EQ(rd ? "" : rd.error().message, "войдите с кодом сотрудника и PIN");

  // The session names the member; the PIN comes from the body or the header.
  auto mgr = with_session(manager());
  auto r = actorFor(svc.server->context(), mgr, kManagerPIN, true);
  EXPECT_EQ(r ? r->staff.ID : r.error().message, "m1");
  // The PIN belongs to a real member, but not to the one the session names.
  r = actorFor(svc.server->context(), mgr, kAttendantPIN, false);
  EXPECT_EQ(r ? r->staff.ID : r.error().message, "неверный код сотрудника или PIN");
  mgr.headers.emplace_back("X-Manager-PIN", std::string(kManagerPIN));
  r = uploader(svc.server->context(), mgr);
  EXPECT_EQ(r ? r->staff.ID : r.error().message, "m1");
  rd = reader(svc.server->context(), mgr);
  EXPECT_EQ(rd ? rd->ID : rd.error().message, "m1");

  auto att = with_session(attendant());
  att.headers.emplace_back("X-Manager-PIN", std::string(kAttendantPIN));
  // The PIN in the header is the attendant's own and right; the role alone is refused. reader
  // below needs no PIN and refuses by the role kept in the session.
  r = uploader(svc.server->context(), att);
  EXPECT_EQ(r ? r->staff.ID : r.error().message, "нужен PIN менеджера");
  rd = reader(svc.server->context(), att);
  EXPECT_EQ(rd ? rd->ID : rd.error().message, "нужен менеджер");
}

// Wrong PINs confirming changes count per session and per member as
// sign-ins do: a right one clears them, the fifth wrong one ends the
// session, and the member's other sessions are refused until the lockout
// has run out.
TEST_F(StaffChecks, WrongConfirmationsEndTheSessionAtTheFifth) {
  seed(svc);
  auto& ctx = svc.server->context();
  auto first = with_session(manager());
  // Asks for a manager's confirmation and gives the member's id or the error text, so one
  // comparison covers both outcomes.
  auto confirm = [&](const httpd::Request& req, std::string_view pin) {
    auto r = actorFor(ctx, req, pin, true);
    return r ? r->staff.ID : r.error().message;
  };
  const std::string wrong = "неверный код сотрудника или PIN",
                    locked = "слишком много неверных PIN — сеанс завершён; войдите снова через несколько минут";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(confirm(first, "0000"), wrong);
  EXPECT_EQ(confirm(first, kManagerPIN), "m1");  // clears the count
  // A right PIN of the wrong role is no guess.
  auto att = with_session(attendant());
  // Six is more than the limit of five; if these refusals counted, the fifth would already give
  // the lockout text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(confirm(att, kAttendantPIN), "нужен PIN менеджера");

  // Four more wrong ones are allowed only because the right PIN cleared the count; otherwise the
  // first of them would be the fifth.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(confirm(first, "0000"), wrong);
  // Unlike at sign-in, the failure that locks is itself answered with the lockout text, as its
  // session has just ended.
  EXPECT_EQ(confirm(first, "0000"), locked);
  EXPECT_TRUE(svc.logs.contains("too many wrong PINs confirming changes; the session was ended"));
  // The session is gone, so actorFor stops at the missing session and doesn't get to the lock: the
  // text asks for a sign-in.
  EXPECT_EQ(confirm(first, kManagerPIN), "войдите с кодом сотрудника и PIN");
  // The member's new session is refused, even with the right PIN, until
  // the lockout has run out.
  auto second = with_session(manager());
  // This session has no failures of its own; the member's key refuses it, and the attempt ends it
  // as well. Hence a third session for after the lockout.
  EXPECT_EQ(confirm(second, kManagerPIN), locked);
  // Created during the lockout but not used until it is over; a confirmation tried before that
  // would end this session too.
  auto third = with_session(manager());
  svc.clock.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(confirm(third, kManagerPIN), "m1");
  // The header's PIN counts the same.
  third.headers.emplace_back("X-Manager-PIN", "0000");
  // The success just above cleared both counts, so four wrong ones pass as plain refusals and the
  // fifth locks again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uploader(ctx, third).error().message, wrong);
  EXPECT_EQ(uploader(ctx, third).error().message, locked);
}

// --- First-time set-up --------------------------------------------------------

TEST(Setup, NeededThenDoneThenRefused) {
  Service svc;
  svc.start();
  auto r = svc.call("GET", "/api/setup");
  EXPECT_EQ(r.body, "{\"needed\":true,\"signedIn\":false}\n");

  struct Case {
    std::string body;
    int status;
    std::string want;
  } refused[] = {
      {R"({"store":"  ","manager":"Ерлан"})", 422,
       R"({"error":"invalid_setup","detail":"config: у магазина должно быть название"})"
       "\n"},
      {R"({"store":"Ромашка","manager":""})", 422,
       R"({"error":"invalid_setup","detail":"config: у первого сотрудника должно быть имя"})"
       "\n"},
  };
  // A name of blanks alone is refused like an empty one. Neither refusal stores anything, or the
  // valid set-up further down would get 409 instead of 200.
  for (const auto& c : refused) {
    r = svc.call("POST", "/api/setup", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // Broken JSON is 400, while a body that reads well but makes no valid set-up is 422.
  EXPECT_EQ(svc.call("POST", "/api/setup", "{").status, 400);

  r = svc.call("POST", "/api/setup", R"({"store":" Ромашка ","manager":"Ерлан Б."})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = json::parse_first(r.body)->as_object();
  // Code and PIN are made by the server, so they are taken from the reply and put back into the
  // expected body. Comparing the whole text also shows that the reply holds no further field.
  std::string uid(reply["uid"].as_string()), pin(reply["pin"].as_string());
  EXPECT_EQ(reply["store"], "Ромашка");
  EXPECT_EQ(reply["name"], "Ерлан Б.");
  EXPECT_TRUE(config::ValidUID(uid));
  EXPECT_EQ(r.body, json::write(json::object{{"name", "Ерлан Б."}, {"pin", pin}, {"store", "Ромашка"}, {"uid", uid}}) + "\n");

  auto row = store::SharedConfiguration(*svc.db);
  // The outer test is for a failed read, the inner one for a missing row.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(svc.logs.contains("level=WARN msg=\"this server was set up for the first time\" store=Ромашка "
                                "manager=\"Ерлан Б.\" code=" + uid + " from=127.0.0.1 revision=" +
                                (*row)->Revision +
                                " note=\"the PIN was shown once on the screen and is stored only as a hash\""));
  // Only the hash is stored; the manager has a barcode and the lane entry is there.
  auto doc = store::loadShared(*svc.db);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*row)->Document.find("\"pin\""), std::string::npos);
  ASSERT_EQ(doc->Staff.size(), 1u);
  EXPECT_FALSE(doc->Staff[0].PINHash.empty());
  EXPECT_FALSE(doc->Staff[0].Barcode.empty());
  EXPECT_TRUE(doc->Lanes.contains("lane-01"));
  EXPECT_FALSE(doc->Store.SetupAt.empty());

  EXPECT_EQ(svc.call("GET", "/api/setup").body, "{\"needed\":false,\"signedIn\":false}\n");
  // The refused second set-up must leave the first document in place; the sign-in below, with the
  // first code and PIN, shows that it did.
  r = svc.call("POST", "/api/setup", R"({"store":"Другой","manager":"Алма"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"already_configured","detail":"этот сервер уже настроен — войдите кодом сотрудника"})"
                    "\n");

  // The PIN shown once signs the manager in.
  r = svc.call("POST", "/api/admin/login", login_body(uid, pin));
  EXPECT_EQ(r.status, 200) << r.body;
  // The same cookie is sent before and after the logout, so signedIn turning false depends on the
  // server's session and not on the browser having dropped the cookie.
  const httpd::testing::Headers cookie{{"Cookie", cookie_of(r)}};
  EXPECT_EQ(svc.call("GET", "/api/setup", {}, cookie).body, "{\"needed\":false,\"signedIn\":true}\n");
  EXPECT_EQ(svc.call("POST", "/api/admin/logout", "{}", {cookie[0], {"Content-Type", "application/json"}}).status, 200);
  EXPECT_EQ(svc.call("GET", "/api/setup", {}, cookie).body, "{\"needed\":false,\"signedIn\":false}\n")
      << "a session that ended no longer counts";
}

// A set-up and a lane's first configuration upload at the same moment: the
// database lets exactly one of them store its document.
TEST(Setup, RacesALaneUpload) {
  Service svc;
  svc.start();
  // setup is written by the other thread and may be read only after join; lane belongs to this
  // thread.
  httpd::testing::Reply setup, lane;
  std::thread t([&] { setup = svc.call("POST", "/api/setup", R"({"store":"Ромашка","manager":"Ерлан"})"); });
  // The lane's upload lands while the set-up is still hashing the PIN, or just after.
  lane = svc.lane("PUT", "/api/v1/config", config::encode_shared(shop_doc()), {{"X-Lane", "lane-02"}});
  t.join();

  auto row = store::SharedConfiguration(*svc.db);
  ASSERT_TRUE(row && *row);
  // Either side may win, so the test takes the lane's status as given and checks that the rest
  // agrees: the loser got 409 and the stored document is the winner's. MNGRKA comes from shop_doc,
  // the lane's upload, so its presence tells whose document was kept.
  if (lane.status == 200) {
    EXPECT_EQ(setup.status, 409);
    EXPECT_NE(setup.body.find("already_configured"), std::string::npos);
    EXPECT_NE((*row)->Document.find("\"MNGRKA\""), std::string::npos);
  } else {
    EXPECT_EQ(setup.status, 200);
    EXPECT_EQ(lane.status, 409);
    EXPECT_NE(lane.body.find("central_admin_only"), std::string::npos);
    EXPECT_EQ((*row)->Document.find("\"MNGRKA\""), std::string::npos);
  }
}

}  // namespace
}  // namespace rilo::hubserver
