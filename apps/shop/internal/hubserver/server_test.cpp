/*
 * Exercises the shop server over real connections: who each guard lets in, which requests are
 * refused from their headers alone, what the request log keeps and which headers replies carry. A
 * fixture adds probe routes to the Server inside a Service, starts it, then sends requests either
 * through call and lane or as raw bytes on a Connection. The probes hold almost no logic, so a
 * status other than 200 there comes from the layers around the handler. Pairing codes, tokens and
 * host names are checked by direct calls without a server. Expected bodies are compared byte for
 * byte, including the closing line feed.
 */
#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/testing.h"

namespace rilo::hubserver {
namespace {

using testing::kLaneKey;
using testing::Service;

// Two trees of one file each, so that a test which gets both index.html and app.css proves the
// overlay looks in both.
const embedfs::File kConsole[] = {{"index.html", "<!doctype html><title>console</title>"}};
const embedfs::File kShared[] = {{"app.css", "body{}"}};

// Reaching this handler at all is the result under test: 200 means that the host check, the guard
// and the body limit let the request through.
void ok(Request&, Response& res) { write_json(res, 200, json::object{{"ok", true}}); }

// One route for each kind of guard. They must be added before the service starts, because
// make_handler builds the table from what is registered by then.
void add_probe_routes(Server& s) {
  s.add_route({"GET", "/api/v1/probe", Server::Guard::Lane, ok});
  s.add_route({"POST", "/api/v1/probe", Server::Guard::Lane, ok});
  s.add_route({"POST", "/api/v1/import/probe", Server::Guard::Import, ok});
  s.add_route({"GET", "/api/admin/probe", Server::Guard::Staff, ok});
  // Sends back the value it decoded, which lets a test see exactly what the reader accepted and
  // how the writer encodes it again.
  s.add_route({"POST", "/api/v1/json", Server::Guard::Lane, [](Request& req, Response& res) {
                auto v = read_json_value(req);
                if (!v) return bad_request(res, v.error());
                write_json(res, 200, *v);
              }});
  // Gives /api/v1/sales a GET row, so that a PUT to the same path shows what happens when the path
  // is known but the method is not.
  s.add_route({"GET", "/api/v1/sales", Server::Guard::None, ok});
}

TEST(PairingCode, StableAndShaped) {
  std::string code = LanePairingCode(kLaneKey);
  // The second argument is a copy of the key, so the code has to depend on the key's text and not
  // on where it is stored.
  EXPECT_EQ(code, LanePairingCode(std::string(kLaneKey)));
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  // Five bytes are 40 bits, which is eight Base32 characters of 5 bits each; with the dash at
  // index 4 that makes nine. The Base32 alphabet is A to Z and 2 to 7, so 0, 1, 8 and 9 must not
  // appear.
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    EXPECT_TRUE((code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '2' && code[i] <= '7')) << code;
  }
  // A fixed key gives a fixed code on every machine: SHA-256("abc") starts ba 78 16 bf 8f.
  EXPECT_EQ(LanePairingCode("abc"), "XJ4B-NP4P");
}

TEST(Tokens, NewTokenIs32UrlSafeCharacters) {
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  // 24 bytes in Base64 take 24 / 3 * 4 = 32 characters with no remainder, so there is no padding
  // to strip.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// GoogleTest builds a new fixture object for every test, so each one has its own server, and log
// lines or sessions of one test cannot satisfy another.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    add_probe_routes(*svc.server);
    svc.start();
  }
  Service svc;
};

TEST_F(Frame, LaneGuardAcceptsKeyAndPairingCodeForms) {
  std::string code = LanePairingCode(kLaneKey);
  std::string lower_plain;
  // The code as a person might type it: small letters and no dash. The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  for (char c : code)
    if (c != '-') lower_plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto other = LanePairingCode("someone else's key");
  // Spaces around the key are ignored and the pairing code may come in any case, but the "Bearer "
  // prefix is matched exactly, so "bearer " gives 401. The key with one extra character is refused
  // too: a matching beginning is not enough.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {std::string(kLaneKey), 200},
      {"Bearer " + std::string(kLaneKey), 200},
      {"  " + std::string(kLaneKey) + " ", 200},
      {code, 200},
      {"Bearer " + code, 200},
      {lower_plain, 200},
      {"bearer " + std::string(kLaneKey), 401},
      {other, 401},
      {"", 401},
      {std::string(kLaneKey) + "x", 401},
  };
  for (const auto& c : cases) {
    httpd::testing::Headers h;
    // The empty case sends no Authorization header at all, which must end in the same refusal as a
    // wrong key.
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto r = svc.call("GET", "/api/v1/probe", "", h);
    EXPECT_EQ(r.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorised\",\"detail\":\"нужен ключ кассы\"}\n");
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // The expected text stops after the colon because the client's port differs from run to run.
  EXPECT_TRUE(svc.logs.contains(
      "level=WARN msg=\"a request without the lane token\" path=/api/v1/probe from=127.0.0.1:"));
}

TEST_F(Frame, ImportAndStaffGuards) {
  auto r = svc.call("POST", "/api/v1/import/probe", "{}", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorised\",\"detail\":\"нужен ключ выгрузки\"}\n");
  EXPECT_TRUE(svc.logs.contains("msg=\"a back-office request without the token\" from=127.0.0.1:"));
  // The pairing code is for lanes only.
  r = svc.call("POST", "/api/v1/import/probe", "{}",
               {{"Authorization", LanePairingCode(testing::kImportKey)}});
  EXPECT_EQ(r.status, 401);
  r = svc.call("POST", "/api/v1/import/probe", "{}",
               {{"Authorization", "Bearer " + std::string(testing::kImportKey)}});
  EXPECT_EQ(r.status, 200);

  r = svc.call("GET", "/api/admin/probe");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"not_signed_in\",\"detail\":\"войдите с PIN\"}\n");
  // Opens a session directly in the store, which tests the guard without going through the PIN
  // sign-in. The cookie carries the id that Start returned.
  auto id = svc.server->sessions().Start(config::Staff{.ID = "m1", .Name = "Алма"});
  ASSERT_TRUE(id);
  r = svc.call("GET", "/api/admin/probe", "", {{"Cookie", "rilo_shop=" + *id}});
  EXPECT_EQ(r.status, 200);
}

// With the import switched off, even the key that other tests use successfully gets 501. No
// warning is logged, since the caller's key is not what the refusal is about.
TEST(FrameImportOff, EmptyImportKeyAnswers501WithoutLogging) {
  Service svc("");
  add_probe_routes(*svc.server);
  svc.start();
  auto r = svc.call("POST", "/api/v1/import/probe", "{}",
                    {{"Authorization", std::string(testing::kImportKey)}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"import_off\",\"detail\":\"приём выгрузки выключен\"}\n");
  EXPECT_FALSE(svc.logs.contains("without the token"));
}

TEST(KnownHost, IpLiteralsLocalhostAndListedNamesOnly) {
  // The list must be in lower case, as known_host expects. "KASSA.shop.lan.:80" matches after the
  // port and the final dot are dropped and the case is folded, while "kassa-pc.evil.example" fails
  // because the whole name is compared, not its beginning. A port must be numeric and of plausible
  // length, and a bracket must be closed and hold an address.
  const std::vector<std::string> names = {"kassa-pc", "kassa.shop.lan"};
  struct Case {
    std::string host;
    bool known;
  } cases[] = {
      {"192.168.1.10", true},
      {"192.168.1.10:8080", true},
      {"[fe80::1]:8080", true},
      {"[::1]", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"kassa-pc", true},
      {"KASSA.shop.lan.:80", true},
      {"evil.example", false},
      {"kassa-pc.evil.example", false},
      {"192.168.1.10.evil.example", false},
      {"localhost.evil.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[evil]:80", false},
      {"kassa-pc:port", false},
      {"kassa-pc:1234567", false},
      {"", false},
      {":80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(known_host(c.host, names), c.known) << c.host;
}

TEST_F(Frame, RequestLogSkipsSuccessfulReadsOnly) {
  EXPECT_EQ(svc.lane("GET", "/api/v1/probe").status, 200);
  // This check has to come before the other requests: the log accumulates, and the 401 below adds
  // the first msg=request line.
  EXPECT_FALSE(svc.logs.contains("msg=request"));
  EXPECT_EQ(svc.call("GET", "/api/v1/probe").status, 401);
  EXPECT_TRUE(svc.logs.contains("msg=request method=GET path=/api/v1/probe status=401 lane=\"\" ms="));
  EXPECT_EQ(svc.lane("POST", "/api/v1/probe", "{}", {{"X-Lane", "K2"}}).status, 200);
  EXPECT_TRUE(svc.logs.contains("msg=request method=POST path=/api/v1/probe status=200 lane=K2 ms="));
  // Only a successful GET stays out of the log; a HEAD is recorded even when it gets 200.
  EXPECT_EQ(svc.lane("HEAD", "/api/v1/probe").status, 200);
  EXPECT_TRUE(svc.logs.contains("msg=request method=HEAD path=/api/v1/probe status=200"));
}

TEST_F(Frame, GuardsRefuseBeforeTheBodyAndBadRequestsLeaveTheServerUp) {
  // 64 MiB declared and never sent: only a refusal made from the headers can
  // answer it.
  for (std::string route : {"POST /api/v1/probe", "POST /api/v1/import/probe", "GET /api/admin/probe"}) {
    // Each route gets a connection of its own, because the announced body never arrives and the
    // old connection could not carry another request.
    httpd::testing::Connection c(svc.address);
    std::string reply = c.raw(route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << route << ": " << reply.substr(0, 80);
  }
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"huge header value", "GET /api/v1/probe HTTP/1.1\r\nHost: t\r\nX-Lane: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"huge header name", "GET /api/v1/probe HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", "431"},
      {"garbage", "HELLO\r\n\r\n", "400"},
  };
  // The lane request after each malformed one uses the same server, so a crash or a hang shows up
  // under the name of the case that caused it.
  for (const auto& c : cases) {
    httpd::testing::Connection conn(svc.address);
    std::string reply = conn.raw(c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.substr(0, 80);
    EXPECT_EQ(svc.lane("GET", "/api/v1/probe").status, 200) << "after " << c.name;
  }
}

TEST(FrameLog, RequestLogClipsValuesFromOutside) {
  Service svc;
  embedfs::Tree console(kConsole), shared(kShared);
  embedfs::Overlay files(console, shared);
  svc.server->use_console(&files);
  svc.start();
  const std::string long_path = "/api/nothing/" + std::string(20000, 'x');
  EXPECT_EQ(svc.call("GET", long_path, {}, {{"X-Lane", std::string(5000, 'L')}}).status, 404);
  // The 404 is logged because only successful reads are skipped. The path and lane together exceed
  // 25,000 characters, yet the line must stay below 1,200, keep the start of the path and say that
  // it was cut.
  auto lines = svc.logs.lines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_LT(last.size(), 1200u) << last.substr(0, 200);
  EXPECT_NE(last.find("path=\"/api/nothing/xxx"), std::string::npos) << last.substr(0, 300);
  EXPECT_NE(last.find("cut"), std::string::npos);
}

TEST_F(Frame, JsonBodiesAreLimitedAndFirstValueOnly) {
  auto r = svc.lane("POST", "/api/v1/json", R"({"b":"<&>","a":1} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":1}\n");
  // The string is longer than the default limit. This route has a guard, so the excess shows up as
  // a reading error with 400 and not as the 413 of the unguarded routes.
  std::string huge = "\"" + std::string(9 << 20, 'x') + "\"";
  r = svc.lane("POST", "/api/v1/json", huge);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("{\"error\":\"bad_request\",\"detail\":\"не удалось разобрать запрос: "),
            std::string::npos)
      << r.body;
  r = svc.lane("POST", "/api/v1/json", "{\"a\":");
  EXPECT_EQ(r.status, 400);
}

// The service with probe routes and the console's files behind them.
class FrameConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    add_probe_routes(*svc.server);
    svc.server->use_console(&files);
    svc.start();
  }
  Service svc;
  embedfs::Tree console{kConsole}, shared{kShared};
  // Declared after the two trees because members are initialised in the order of declaration and
  // the overlay is built from both.
  embedfs::Overlay files{console, shared};
};

TEST_F(FrameConsole, ConsoleTakesEveryOtherPath) {
  auto r = svc.call("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><title>console</title>");
  EXPECT_EQ(svc.call("GET", "/app.css").body, "body{}");
  // A known path with the wrong method falls through to the console and gets its plain 404, not a
  // 405 or a JSON refusal.
  r = svc.call("PUT", "/api/v1/sales");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(svc.call("DELETE", "/api/nowhere").status, 404);
  EXPECT_EQ(svc.call("GET", "/index.html").status, 301);
}

// Routes anyone may call hold no more of a body than they use: a body
// announced past the route's limit is answered 413 from the headers, with
// nothing of it sent; the console's files read none at all.
TEST_F(FrameConsole, UnguardedRoutesRefuseLongerBodiesUnread) {
  // 16384 and 16385 bytes: the longest body these routes take and the first length they refuse.
  const std::string small = std::to_string(kSmallBody), past = std::to_string(kSmallBody + 1);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"POST /api/admin/login HTTP/1.1\r\nContent-Length: 8388608\r\n", "413"},
      {"POST /api/admin/login HTTP/1.1\r\nContent-Length: " + past + "\r\n", "413"},
      {"POST /api/setup HTTP/1.1\r\nContent-Length: 8388608\r\nExpect: 100-continue\r\n", "413"},
      {"POST /api/admin/release HTTP/1.1\r\nContent-Length: " + past + "\r\n", "413"},
      {"POST /api/admin/server/update HTTP/1.1\r\nContent-Length: " + past + "\r\n", "413"},
      {"GET /api/setup HTTP/1.1\r\nContent-Length: 1\r\n", "413"},
      {"POST /anything HTTP/1.1\r\nContent-Length: 1\r\n", "413"},
      {"PUT /api/v1/sales HTTP/1.1\r\nContent-Length: 8388608\r\n", "413"},
      // The guarded routes answer from the headers too, with their guard's refusal.
      {"POST /api/v1/probe HTTP/1.1\r\nContent-Length: 8388608\r\n", "401"},
  };
  for (const auto& c : cases) {
    httpd::testing::Connection conn(svc.address);
    // The blank line ends the headers and no body follows, so a server that waited for the body
    // could not answer.
    std::string reply = conn.raw(c.request + "Host: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << c.request << reply.substr(0, 80);
    // A client that sent "Expect: 100-continue" must get the refusal at once; a "100 Continue"
    // first would invite it to send the whole body.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.request;
  }
  // A sign-in of exactly the limit is read and checked.
  std::string body = R"({"uid":"ABCDEF","pin":"1234","pad":")";
  // The opening text is 36 bytes and the closing quote and brace take 2, so 16384 - 36 - 2 = 16346
  // letters fill the body to exactly the limit.
  body += std::string(kSmallBody - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kSmallBody);
  auto r = svc.call("POST", "/api/admin/login", body);
  EXPECT_NE(r.status, 413) << small << r.body;
  EXPECT_NE(r.status, 400) << r.body;
}

// A page of another site whose name was pointed at the shop's address gets
// nowhere: its requests carry that site's name.
TEST_F(FrameConsole, RequestsForOtherNamesAreRefused) {
  svc.server->allow_hosts({"kassa.shop.lan"});
  // The host check comes first: a correct lane key still gets 421, and so does a sign-in that
  // announces 8 MiB, which would otherwise be 413. A missing Host is an error in HTTP/1.1 but
  // allowed in HTTP/1.0.
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n", "421"},
      {"POST /api/admin/login HTTP/1.1\r\nHost: evil.example:80\r\nContent-Length: 8388608\r\n", "421"},
      {"GET /api/v1/probe HTTP/1.1\r\nHost: evil.example\r\nAuthorization: " + std::string(kLaneKey) + "\r\n",
       "421"},
      {"GET / HTTP/1.1\r\n", "400"},
      {"GET / HTTP/1.0\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: Kassa.Shop.Lan:8080\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: " + svc.address + "\r\n", "200"},
  };
  for (const auto& c : cases) {
    httpd::testing::Connection conn(svc.address);
    std::string reply = conn.raw(c.request + "Connection: close\r\n\r\n");
    // "HTTP/1.1 421" is 12 characters, and dropping the first 9 leaves the status code.
    EXPECT_EQ(reply.substr(0, 12).substr(9), c.status) << c.request << reply.substr(0, 80);
  }
}

// JSON is never read as anything else; what staff get (a new manager's PIN,
// the import key) is never kept by the browser; the console's page gives
// no address of itself to the sites it links to.
TEST_F(FrameConsole, RepliesSayHowToReadAndKeepThem) {
  // The requests run while the array is being filled, in the order of its rows, so the set-up is
  // finished before the sign-in is tried. The staff read carries no cookie, which shows that
  // refusals are marked no-store as well.
  struct Case {
    std::string name;
    httpd::testing::Reply reply;
    std::string nosniff, cache, referrer;
  } cases[] = {
      {"set-up with the PIN", svc.call("POST", "/api/setup", R"({"store":"Тест","manager":"Алма"})"), "nosniff",
       "no-store", ""},
      {"a refused sign-in", svc.call("POST", "/api/admin/login", R"({"uid":"ABCDEF","pin":"1234"})"), "nosniff",
       "no-store", ""},
      {"a staff read", svc.call("GET", "/api/admin/probe"), "nosniff", "no-store", ""},
      {"a lane's read", svc.lane("GET", "/api/v1/probe"), "nosniff", "", ""},
      {"the console", svc.call("GET", "/"), "nosniff", "", "no-referrer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.reply.status, 500) << c.reply.body;
    EXPECT_EQ(c.reply.header("X-Content-Type-Options"), c.nosniff);
    EXPECT_EQ(c.reply.header("Cache-Control"), c.cache);
    EXPECT_EQ(c.reply.header("Referrer-Policy"), c.referrer);
  }
  // Makes sure that the first row checked the headers of a real set-up reply and not those of a
  // refusal.
  EXPECT_EQ(cases[0].reply.status, 200) << cases[0].reply.body;
}

// A page of another site can make a staff browser send the session cookie
// along, but not with a JSON body nor without saying where it comes from.
TEST_F(FrameConsole, ConsoleRoutesTakeJsonFromThisSiteOnly) {
  // An origin includes the port, so the same host on port 1 counts as another site.
  const std::string self = "http://" + svc.address;
  // A 401 here means the request passed the browser checks and was refused only later, for want of
  // a valid sign-in or session. The photo upload may keep its image type, and the lane route
  // accepts text/plain because the rule covers the console's routes only.
  struct Case {
    std::string name, method, path;
    httpd::testing::Headers headers;
    int status;
  } cases[] = {
      {"sign-in as text", "POST", "/api/admin/login", {{"Content-Type", "text/plain"}}, 415},
      {"sign-in as a form", "POST", "/api/admin/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"sign-in without a type", "POST", "/api/admin/login", {{"Content-Type", ""}}, 415},
      {"set-up as text", "POST", "/api/setup", {{"Content-Type", "text/plain;charset=UTF-8"}}, 415},
      {"a change as text", "PUT", "/api/admin/config", {{"Content-Type", "text/plain"}}, 415},
      {"sign-in as JSON", "POST", "/api/admin/login", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 401},
      {"an upload keeps its type", "PUT", "/api/admin/photo", {{"Content-Type", "image/jpeg"}}, 401},
      {"another site's page", "POST", "/api/admin/login", {{"Origin", "http://evil.example"}}, 403},
      {"another port of this host", "POST", "/api/admin/login", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"an opaque page", "POST", "/api/admin/login", {{"Origin", "null"}}, 403},
      {"fetch metadata", "POST", "/api/admin/login", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a cross-site read", "GET", "/api/floor", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"this site", "POST", "/api/admin/login", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 401},
      {"a lane's body as text", "POST", "/api/v1/probe", {{"Content-Type", "text/plain"}, {"Authorization", std::string(kLaneKey)}}, 200},
  };
  for (const auto& c : cases) {
    auto r = svc.call(c.method, c.path, R"({"uid":"ABCDEF","pin":"1234"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

TEST_F(FrameConsole, ConsoleFilesRunOnlyTheirOwnCode) {
  // /missing.js is in neither tree, so the policy has to be on the console's error replies too.
  for (const std::string path : {"/", "/app.css", "/missing.js"}) {
    auto r = svc.call("GET", path);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    const std::string policy = r.header("Content-Security-Policy");
    for (const std::string want : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "font-src 'self'",
                                   "connect-src 'self'", "frame-ancestors 'none'"})
      EXPECT_NE(policy.find(want), std::string::npos) << path << ": " << want << " in " << policy;
    // Rules out 'unsafe-inline' and 'unsafe-eval' in whichever directive they might appear.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << path << ": " << policy;
  }
  // The service's own replies are no pages and keep their headers as they were.
  auto api = svc.lane("GET", "/api/v1/probe");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.header("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace rilo::hubserver
