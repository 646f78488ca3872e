// The server's own update, end to end: a stand-in publisher on loopback
// signs a release whose server build starts this program with the next
// version; the built server holds it, a manager installs it, and the same
// base directory is then served by the new version in the same process,
// with the old program kept beside it as ".old".
//
// A sanitizer build weighs more than a release download may (100 MiB), so
// the build the publisher ships is a launcher that execs the next version:
// the process stays the same through both execs.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/httpd/files.h"
#include "core/httpd/httpd.h"
#include "core/platform/platform.h"
#include "core/release/release.h"
#include "tests/e2e/server_process.h"

namespace rilo::e2e {
namespace {

using namespace std::chrono_literals;
using httpd::testing::fetch;

const std::string kSeed(32, '\x2a');

// Serves a signed manifest and the files it names.
class Publisher {
 public:
  Publisher(std::string manifest_json, fs::path server_build) : build_(std::move(server_build)) {
    doc_ = json::write(json::object{
        {"payload", crypto::base64_std(manifest_json, true)},
        {"signature", crypto::base64_std(*crypto::ed25519_sign(kSeed, manifest_json), true)}});
    auto router = std::make_shared<httpd::Router>();
    router->add({"GET", "/releases/manifest.json", [this](httpd::Request&, httpd::Response& res) {
                   res.set_header("Content-Type", "application/json");
                   res.body = doc_;
                 }});
    router->add({"GET", "/releases/rilo-server", [this](httpd::Request& req, httpd::Response& res) {
                   std::shared_ptr<std::FILE> f(std::fopen(build_.c_str(), "rb"), [](std::FILE* p) {
                     if (p) std::fclose(p);
                   });
                   httpd::send_open_file(req, res, std::move(f), "application/octet-stream");
                 }});
    router->add({"GET", "/releases/lane.exe", [](httpd::Request&, httpd::Response& res) { res.body = "lane"; }});
    http_ = std::make_unique<httpd::Server>(httpd::Options{}, router, nullptr);
    EXPECT_TRUE(http_->listen("127.0.0.1:0"));
    http_->start();
  }
  ~Publisher() { (void)http_->shutdown(); }
  std::string url() const { return "http://" + http_->local_address() + "/releases/manifest.json"; }

 private:
  fs::path build_;
  std::string doc_;
  std::unique_ptr<httpd::Server> http_;
};

std::string manifest(const std::string& version, const fs::path& server_build) {
  auto bytes = platform::read_file(server_build);
  EXPECT_TRUE(bytes);
  const std::string lane = "lane";
  json::object m{
      {"version", version},
      {"released", "2026-12-15"},
      {"files", json::array{json::object{{"os", "windows"}, {"arch", "amd64"}, {"name", "lane.exe"},
                                         {"url", "lane.exe"}, {"size", 4},
                                         {"sha256", crypto::hex(crypto::sha256(lane))}}}},
      {"server", json::array{json::object{{"os", "linux"}, {"arch", "amd64"}, {"name", "rilo-server"},
                                          {"url", "rilo-server"}, {"size", std::int64_t(bytes->size())},
                                          {"sha256", crypto::hex(crypto::sha256(*bytes))}}}},
  };
  return json::write(m);
}

json::value floor_of(const std::string& addr, const std::string& cookie) {
  auto r = fetch(addr, "GET", "/api/floor", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200) << r.body;
  return parse(r.body);
}

TEST(SelfUpdate, TheHeldServerBuildReplacesTheRunningProgramInTheSameProcess) {
  ServerProcess server("rilo-update-e2e");
  const fs::path build = server.dir() / "publisher" / "rilo-server";
  fs::create_directories(build.parent_path());
  ASSERT_TRUE(platform::write_file_atomic(build, std::string("#!/bin/sh\nexec '") + RILO_NEXT_BIN + "' \"$@\"\n", 0755));
  const fs::path program = server.dir() / "bin" / "rilo-server";
  fs::create_directories(program.parent_path());
  fs::copy_file(RILO_SERVER_BIN, program);
  server.use_program(program);

  ASSERT_TRUE(server.start()) << server.errors();
  ASSERT_TRUE(server.stop());
  const std::string next_version = RILO_NEXT_VERSION;
  Publisher publisher(manifest(next_version, build), build);
  {
    auto cfg = parse(*platform::read_file(server.dir() / "server.json")).as_object();
    cfg["updateUrl"] = publisher.url();
    cfg["updateKey"] = crypto::base64_std(*crypto::ed25519_public_key(kSeed), true);
    ASSERT_TRUE(platform::write_file_atomic(server.dir() / "server.json", json::write(cfg), 0600));
  }
  ASSERT_TRUE(server.start()) << server.errors();
  const pid_t pid = server.pid();
  const Manager manager = set_up_and_sign_in(server.addr());
  const httpd::testing::Headers who = {{"Cookie", manager.cookie}};
  const std::string was = text(floor_of(server.addr(), manager.cookie).at("server"), "version");

  auto check = fetch(server.addr(), "POST", "/api/admin/release/check", who);
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(text(parse(check.body), "latest"), next_version);
  std::string held;
  for (int i = 0; i < 600 && held.empty(); ++i) {
    held = text(floor_of(server.addr(), manager.cookie).at("server"), "held");
    if (held.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(held, next_version) << server.errors();

  auto installed = fetch(server.addr(), "POST", "/api/admin/server/update", who, "{\"pin\":\"" + manager.pin + "\"}");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(text(parse(installed.body), "version"), next_version);
  EXPECT_EQ(text(parse(installed.body), "was"), was);
  // A second install while the first restarts is refused.
  auto again = fetch(server.addr(), "POST", "/api/admin/server/update", who, "{\"pin\":\"" + manager.pin + "\"}");
  EXPECT_NE(again.status, 200) << again.body;

  // The same process comes back as the new version on the same address.
  std::string running;
  for (int i = 0; i < 600 && running != next_version; ++i) {
    std::this_thread::sleep_for(100ms);
    try {
      auto login = fetch(server.addr(), "POST", "/api/admin/login", {},
                         "{\"uid\":\"" + manager.uid + "\",\"pin\":\"" + manager.pin + "\"}");
      if (login.status != 200) continue;
      const std::string cookie = login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));
      running = text(floor_of(server.addr(), cookie).at("server"), "version");
    } catch (...) {
      // between the old program's end and the new one's start
    }
  }
  EXPECT_EQ(running, next_version) << server.errors();
  EXPECT_EQ(server.pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0) << "the process id is the same";
  EXPECT_TRUE(fs::exists(program.string() + ".old"));
  EXPECT_EQ(platform::read_file(program.string() + ".old").value_or(""),
            platform::read_file(RILO_SERVER_BIN).value_or("-"));
  EXPECT_EQ(platform::read_file(program).value_or(""), platform::read_file(build).value_or("-"));
  EXPECT_TRUE(server.stop()) << server.errors();
}

}  // namespace
}  // namespace rilo::e2e
