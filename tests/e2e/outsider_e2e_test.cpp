// What anyone on the shop's network can do to the built server without a
// key, tried from outside over raw sockets and a plain HTTP client: nothing
// that pins its memory, fills its log, answers for another site's name or
// tells them where its files lie.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/platform/platform.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using httpd::testing::fetch;
using httpd::testing::Headers;

// A connection from a chosen loopback address ("127.0.0.2" is another
// machine to the server), written to and read by hand.
class Peer {
 public:
  Peer(const std::string& server, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const auto colon = server.rfind(':');
    ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(colon + 1))));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval patience{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the first blank line and the body it announces, or
  // until the server closes.
  std::string reply() {
    std::string got;
    char buf[8192];
    for (;;) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head &&
            got.size() >= head + 4 + std::stoul(got.substr(at + 16)))
          return got;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class Outsider : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.errors(); }
  e2e::ServerProcess server{"rilo-outsider"};
};

// Sign-in, set-up and every unknown path answer an announced body they will
// not read at once with 413, however many callers stall on one: nothing of
// it is waited for.
TEST_F(Outsider, AnnouncedBodiesPastTheLimitAreRefusedUnread) {
  std::vector<std::unique_ptr<Peer>> stalled;
  for (const std::string target : {"POST /api/admin/login", "POST /api/setup", "POST /anything", "PUT /api/v1/sales",
                                   "GET /", "POST /api/admin/release"}) {
    for (int i = 0; i < 5; ++i) {
      auto p = std::make_unique<Peer>(server.addr());
      ASSERT_TRUE(p->connected());
      ASSERT_TRUE(p->send(target + " HTTP/1.1\r\nHost: " + server.addr() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\nExpect: 100-continue\r\n\r\n"));
      const std::string got = p->reply();
      EXPECT_EQ(status_of(got), "HTTP/1.1 413 Payload Too Large") << target;
      stalled.push_back(std::move(p));
    }
  }
  // The lanes are answered meanwhile.
  EXPECT_EQ(fetch(server.addr(), "GET", "/api/v1/health", server.lane()).status, 200);
}

// Six refused sign-ins with a code as long as a sign-in may be leave every
// earlier record in the log, and little on standard error.
TEST_F(Outsider, RefusedSignInsCannotWipeTheLog) {
  const auto log = server.dir() / "data" / "rilo-server.log";
  const std::string code(15 << 10, 'K');
  for (int i = 0; i < 6; ++i) {
    auto r = fetch(server.addr(), "POST", "/api/admin/login", {}, R"({"uid":")" + code + R"(","pin":"1234"})");
    // The fifth locks the address out.
    EXPECT_EQ(r.status, i < 5 ? 401 : 429) << r.body.substr(0, 200);
  }
  // A record too large for a sign-in is refused before it is read.
  Peer huge(server.addr());
  ASSERT_TRUE(huge.send("POST /api/admin/login HTTP/1.1\r\nHost: " + server.addr() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 4194330\r\n\r\n{\"uid\":\"KKKK"));
  EXPECT_EQ(status_of(huge.reply()), "HTTP/1.1 413 Payload Too Large");
  const std::string text = platform::read_file(log).value_or("");
  EXPECT_NE(text.find("msg=\"shop server ready\""), std::string::npos);
  EXPECT_LT(text.size(), 64u << 10);
  EXPECT_LT(server.errors().size(), 64u << 10);
}

// A page of another site whose name the attacker points at the shop's
// address reaches nothing: its requests carry that name.
TEST_F(Outsider, RequestsForAnotherSitesNameAreRefused) {
  struct Case {
    std::string host, status;
  } cases[] = {
      {"Host: evil.example\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"Host: evil.example:" + server.addr().substr(server.addr().rfind(':') + 1) + "\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"", "HTTP/1.1 400 Bad Request"},
      {"Host: localhost\r\n", "HTTP/1.1 200 OK"},
      {"Host: " + server.addr() + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: " + platform::host_name() + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    Peer p(server.addr());
    ASSERT_TRUE(p.send("GET /api/setup HTTP/1.1\r\n" + c.host + "Connection: close\r\n\r\n"));
    EXPECT_EQ(status_of(p.reply()), c.status) << c.host;
  }
}

// The database, its side files and its copies hold PIN hashes and register
// passwords: nobody but the server's own user reads them.
TEST_F(Outsider, TheDatabaseAndItsCopiesAreTheOwnersAlone) {
  auto m = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(m.cookie.empty());
  const auto data = server.dir() / "data";
  for (const auto* name : {"store.db", "store.db-wal", "store.db-shm"}) {
    auto mode = platform::file_mode(data / name);
    ASSERT_TRUE(mode) << name;
    EXPECT_EQ(*mode, 0600u) << name;
  }
  // The day's copy is taken at start when missing.
  std::vector<std::filesystem::path> copies;
  for (int i = 0; i < 300 && copies.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data / "backups", ec))
      if (e.path().extension() == ".db") copies.push_back(e.path());
    if (copies.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(copies.empty());
  for (const auto& c : copies) EXPECT_EQ(platform::file_mode(c).value_or(0), 0600u) << c;
}

// Refusals name no file of the server, and JSON and staff replies say how
// they may be read and kept.
TEST_F(Outsider, RepliesGiveNoPathsAndSayHowToKeepThem) {
  auto m = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(m.cookie.empty());
  const Headers cookie = {{"Cookie", m.cookie}};
  auto withdrawn = fetch(server.addr(), "POST", "/api/admin/release", cookie,
                         json::write(json::object{{"withdraw", true}, {"pin", m.pin}}));
  EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(withdrawn.body.find(server.dir().string()), std::string::npos) << withdrawn.body;
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "data" / "releases" / "held.json"));

  // A heartbeat carrying another lane's approval changes nothing and is 422.
  auto beat = fetch(server.addr(), "POST", "/api/v1/lanes", server.lane(),
                    R"({"laneId":"lane-01","phase":"scanning","approvals":[{"id":"r1","laneId":"lane-02","kind":"age"}]})");
  EXPECT_EQ(beat.status, 422) << beat.body;
  EXPECT_EQ(e2e::query_file(server.database(), "SELECT count(*) FROM lanes"), "0");

  auto floor = fetch(server.addr(), "GET", "/api/floor", cookie);
  EXPECT_EQ(floor.status, 200);
  EXPECT_EQ(floor.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(floor.header("Cache-Control"), "no-store");
  auto page = fetch(server.addr(), "GET", "/");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
}

// Someone at a console left signed in cannot guess the manager's PIN: the
// fifth wrong confirmation ends the session.
TEST_F(Outsider, WrongConfirmationsEndTheSession) {
  auto m = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(m.cookie.empty());
  const Headers cookie = {{"Cookie", m.cookie}, {"Content-Type", "application/json"}};
  for (int i = 1; i <= 5; ++i) {
    auto r = fetch(server.addr(), "POST", "/api/admin/integration", cookie, R"({"pin":"0000"})");
    EXPECT_EQ(r.status, 401) << i;
    if (i == 5) EXPECT_NE(r.body.find("сеанс завершён"), std::string::npos) << r.body;
  }
  EXPECT_EQ(fetch(server.addr(), "GET", "/api/floor", cookie).status, 401);
}

// A web page cannot sign anyone in or out with a form or a plain-text
// body, nor from another site; and wrong PINs for a code from many
// addresses slow that code down instead of locking its owner out.
TEST_F(Outsider, SignInTakesJsonFromThisSiteAndSlowsAGuessedCode) {
  auto m = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(m.cookie.empty());
  const std::string body = R"({"uid":")" + m.uid + R"(","pin":")" + m.pin + R"("})";
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{{"Content-Type", "text/plain;charset=UTF-8"}}, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://" + server.addr()}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(server.addr(), "POST", "/api/admin/login", c.headers, body).status, c.status);

  // Six addresses each try one wrong PIN; the seventh address is slowed
  // down, with a time to wait.
  auto attempt = [&](int n, const std::string& pin) {
    Peer p(server.addr(), "127.0.0." + std::to_string(n));
    const std::string b = R"({"uid":")" + m.uid + R"(","pin":")" + pin + R"("})";
    p.send("POST /api/admin/login HTTP/1.1\r\nHost: " + server.addr() +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(b.size()) + "\r\n\r\n" + b);
    return p.reply();
  };
  for (int n = 2; n <= 7; ++n) EXPECT_EQ(status_of(attempt(n, "0000")), "HTTP/1.1 401 Unauthorized") << n;
  const std::string slowed = attempt(8, m.pin);
  EXPECT_EQ(status_of(slowed), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(slowed.find("Retry-After: "), std::string::npos);
  EXPECT_NE(slowed.find("slow_down"), std::string::npos);
}

// One address holding many silent connections and many that send their
// headers a byte at a time cannot keep the lanes from being answered.
TEST_F(Outsider, AFloodFromOneAddressLeavesTheLanesAnswered) {
  // More than the 1,024 files a process may usually open.
  ASSERT_TRUE(platform::raise_open_file_limit());
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.push_back(std::make_unique<Peer>(server.addr(), "127.0.0.1"));
    if (i % 4 == 0) flood.back()->send("GET /api/v1/health HTTP/1.1\r\nHost: ");
  }
  const std::string lane = "GET /api/v1/health HTTP/1.1\r\nHost: " + server.addr() + "\r\nAuthorization: Bearer " +
                           server.setting("laneToken") + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    Peer p(server.addr(), "127.0.0.2");
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.send(lane));
    EXPECT_EQ(status_of(p.reply()), "HTTP/1.1 200 OK") << i;
    for (int k = 0; k < 5; ++k) flood[(i * 5 + k) % flood.size()]->send("x");
  }
}

}  // namespace
}  // namespace rilo
