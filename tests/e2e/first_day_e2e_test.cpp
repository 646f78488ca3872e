// A new shop's first day, as a technician with curl would live it: set the
// server up, sign in, read the configuration, let the first lane upload its
// catalogue, then look articles up the way lanes do while selling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/platform/platform.h"

extern char** environ;

namespace rilo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpd::testing::fetch;
using httpd::testing::Headers;
using httpd::testing::Reply;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

json::value parse(const std::string& body) {
  auto v = json::parse_first(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::value();
}

std::string text(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return {};
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

class FirstDay : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rilo-firstday-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    addr_ = "127.0.0.1:" + std::to_string(free_port());
    std::string bin = RILO_SERVER_BIN;
    std::vector<std::string> args = {bin, "-dir", dir_.string(), "-addr", addr_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 300; ++i) {
      try {
        fetch(addr_, "GET", "/");
        return;
      } catch (...) {
        std::this_thread::sleep_for(100ms);
      }
    }
    FAIL() << "the server did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    fs::remove_all(dir_);
  }

  std::string lane_key() {
    auto cfg = parse(platform::read_file(dir_ / "server.json").value_or(""));
    return text(cfg, "laneToken");
  }

  fs::path dir_;
  std::string addr_;
  pid_t pid_ = -1;
};

TEST_F(FirstDay, SetUpSignInSeedAndSell) {
  // 1. The server asks to be set up.
  Reply r = fetch(addr_, "GET", "/api/setup");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"needed\":true}\n");

  // 2. Name the shop and its first manager; the PIN is shown once.
  r = fetch(addr_, "POST", "/api/setup", {}, R"({"store":"Магазин у дома","manager":"Алия"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto setup = parse(r.body);
  std::string uid = text(setup, "uid"), pin = text(setup, "pin");
  EXPECT_EQ(text(setup, "store"), "Магазин у дома");
  EXPECT_EQ(text(setup, "name"), "Алия");
  ASSERT_FALSE(uid.empty());
  ASSERT_FALSE(pin.empty());
  EXPECT_EQ(fetch(addr_, "GET", "/api/setup").body, "{\"needed\":false}\n");

  // 3. Sign in with the code and PIN.
  r = fetch(addr_, "POST", "/api/admin/login", {},
            "{\"uid\":\"" + uid + "\",\"pin\":\"" + pin + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string cookie = r.header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("rilo_shop=", 0), 0u) << cookie;
  cookie = cookie.substr(0, cookie.find(';'));

  // 4. The console reads the configuration.
  r = fetch(addr_, "GET", "/api/admin/config", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Магазин у дома"), std::string::npos);
  EXPECT_EQ(r.body.find("pinHash"), std::string::npos);

  // 5. The first lane uploads its catalogue.
  Headers lane = {{"Authorization", "Bearer " + lane_key()}, {"X-Lane", "lane-01"}};
  const std::string catalogue = R"({"products":[
    {"sku":"MILK","names":{"ru":"Молоко 3,2%","kk":"Сүт"},"barcodes":["4870001234560"],
     "price":"450.00","vat":"16","unit":"piece","inPicker":true,"group":"Молочное"},
    {"sku":"APPLE","names":{"ru":"Яблоки"},"itemCode":"00123","plu":"17",
     "price":"890","vat":"16","unit":"kg","inPicker":true,"group":"Фрукты"},
    {"sku":"BREAD","names":{"ru":"Хлеб"},"barcodes":["96385074"],"price":"180","vat":"exempt","unit":"piece"}
  ]})";
  r = fetch(addr_, "POST", "/api/v1/catalog", lane, catalogue);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"articles\":3,\"ok\":true}\n");

  // 6. A lane with the current version is told nothing changed.
  r = fetch(addr_, "GET", "/api/v1/catalog", lane);
  ASSERT_EQ(r.status, 200);
  std::string version = text(parse(r.body), "version");
  ASSERT_FALSE(version.empty());
  std::string have;
  for (unsigned char c : version) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      have += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      have += buf;
    }
  }
  r = fetch(addr_, "GET", "/api/v1/catalog?have=" + have, lane);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // 7. Lookups the way lanes make them while selling.
  struct Case {
    std::string query;
    bool found;
    std::string sku;
  } cases[] = {
      {"gtin=4870001234560", true, "MILK"},
      {"gtin=04870001234560", true, "MILK"},
      {"gtin=96385074", true, "BREAD"},
      {"gtin=123", false, ""},
      {"itemcode=00123", true, "APPLE"},
      {"sku=APPLE", true, "APPLE"},
      {"sku=BREAD", false, ""},  // not in the picker
      {"plu=17", true, "APPLE"},
  };
  for (const auto& c : cases) {
    r = fetch(addr_, "GET", "/api/v1/catalog/item?" + c.query + "&lang=kk", lane);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto answer = parse(r.body);
    EXPECT_EQ(answer.at("found").as_bool(), c.found) << c.query;
    EXPECT_EQ(text(answer.at("item"), "SKU"), c.sku) << c.query;
  }
  r = fetch(addr_, "GET", "/api/v1/catalog/item?gtin=4870001234560&lang=kk", lane);
  EXPECT_EQ(text(parse(r.body), "name"), "Сүт");
  r = fetch(addr_, "GET", "/api/v1/catalog/item", lane);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("нужен gtin, itemcode, sku или plu"), std::string::npos);

  // 8. Without the lane key nothing is answered.
  EXPECT_EQ(fetch(addr_, "GET", "/api/v1/catalog/item?gtin=4870001234560").status, 401);
}

}  // namespace
}  // namespace rilo
