/*
 * Drives the release endpoints over HTTP, as a lane and as a signed-in manager, and checks the
 * replies, log lines and program file that result. The fixture connects a mirror to a test
 * publisher, but the server sees that mirror only once a test hands it over, so the replies
 * without one can be tested too. A release passes from the publisher to the mirror by a fetch,
 * then to lanes with its approval flag, or into the server's own program file by an install.
 * Restarting is replaced by a promise, so an install ends in a value the test can wait for.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "apps/shop/internal/releases/mirror.h"
#include "apps/shop/internal/releases/testing.h"
#include "core/platform/platform.h"

namespace rilo::hubserver {
namespace {

using namespace testing;
using httpd::testing::Reply;
using releases::testing::kSeed;
using releases::testing::Publisher;

// Status and error code must match exactly. The detail is compared only when the caller passes
// one, so an empty string means the wording is not under test.
void expect_refusal(const Reply& r, int status, std::string_view error, std::string_view detail) {
  EXPECT_EQ(r.status, status) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("error").as_string(), error) << r.body;
  if (!detail.empty()) {
    EXPECT_EQ(v.at("detail").as_string(), detail) << r.body;
  }
}

// The keys of a reply object in the order they came.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

class UpdatesTest : public ::testing::Test {
 protected:
  Service svc;
  std::shared_ptr<Publisher> publisher = std::make_shared<Publisher>();
  std::unique_ptr<releases::Mirror> mirror;
  httpd::testing::Headers cookie;
  // A promise takes one value and a second set_value throws, so the restart hook may fire at most
  // once per test. It also carries the path safely from whichever thread restarts to the test that
  // waits.
  std::promise<std::string> restarted;

  void SetUp() override {
    seed(svc);
    // The mirror is given the public half of kSeed, so a release signed with another seed is
    // refused; the check test relies on this.
    mirror = std::make_unique<releases::Mirror>(
        releases::MirrorOptions{.url = "http://publisher.test/manifest.json",
                                .dir = svc.dir / "releases",
                                .key = *crypto::ed25519_public_key(kSeed),
                                .source = publisher},
        svc.logger, svc.clock);
    // These are fixed before start() so that the tests do not depend on the machine they run on:
    // build_os selects the build to install, and program is a file in the test's own folder.
    auto& ctx = svc.server->context();
    ctx.build_os = "linux/amd64";
    ctx.program = (svc.dir / "rilo-server").string();
    // Known contents let the install test recognise this file again once it has become ".old".
    ASSERT_TRUE(platform::write_file_atomic(ctx.program, "the running program", 0755));
    ctx.restart = [this](std::string program) { restarted.set_value(std::move(program)); };
    svc.start();
    cookie = session_for(svc, manager());
  }

  // Publishes a version and fetches it at once, so the mirror holds it on return. ASSERT_TRUE
  // leaves only this helper, so after a failed fetch the calling test still runs on.
  void hold(const std::string& version, std::vector<std::string> machines = {"windows/amd64", "linux/amd64"}) {
    publisher->publish(version, std::move(machines));
    ASSERT_TRUE(mirror->Fetch({}));
  }
  // May be called before or after hold(), since only the pointer is passed on. Until it is called
  // the server answers as one without updates.
  void use_mirror() { svc.server->context().mirror = mirror.get(); }

  // Approving and installing read the PIN from the JSON body, so the cookie alone is not enough
  // and callers put "pin" in the object.
  Reply manager_post(const std::string& target, json::object body) {
    return svc.call("POST", target, json::write(body), cookie);
  }
};

TEST_F(UpdatesTest, ASwitchedOffMirrorIsAskedNothing) {
  releases::Mirror off(releases::MirrorOptions{.url = "off",
                                               .dir = svc.dir / "releases",
                                               .key = *crypto::ed25519_public_key(kSeed),
                                               .source = publisher},
                       svc.logger, svc.clock);
  svc.server->context().mirror = &off;
  expect_refusal(svc.call("POST", "/api/admin/release/check", "", cookie), 501, "updates_off",
                 "обновления на этом сервере выключены");
  // A count of zero shows that the refusal comes before the publisher is contacted.
  EXPECT_EQ(publisher->manifests_asked, 0);
  // The local mirror dies at the end of this body while the server lives until teardown, so the
  // server must not keep the pointer.
  svc.server->context().mirror = nullptr;
}

TEST_F(UpdatesTest, WithoutAMirror) {
  auto offer = svc.lane("GET", "/api/v1/update");
  EXPECT_EQ(offer.status, 200);
  // Having no mirror is not an error for a lane: it gets a 200 with empty manifest fields,
  // compared byte for byte down to the closing newline.
  EXPECT_EQ(offer.body, "{\"approved\":false,\"manifest\":{\"payload\":\"\",\"signature\":\"\"}}\n");
  expect_refusal(svc.lane("GET", "/api/v1/update/file?os=linux&arch=amd64"), 404, "no_release",
                 "этот сервер не раздаёт обновления");
  expect_refusal(manager_post("/api/admin/release", {{"pin", kManagerPIN}}), 503, "no_release", "");
  expect_refusal(svc.call("POST", "/api/admin/release/check", "", cookie), 501, "updates_off",
                 "обновления на этом сервере выключены");
  expect_refusal(manager_post("/api/admin/server/update", {{"pin", kManagerPIN}}), 503, "no_release", "");
  auto floor = parse(svc.call("GET", "/api/floor", {}, cookie).body);
  EXPECT_EQ(json::write(floor.at("release")), R"({"enabled":false})");
  // Without a mirror "held" and "canUpdate" are left out of the object, not sent as null or false.
  EXPECT_EQ(json::write(floor.at("server")), R"({"version":"2.8.3","os":"linux/amd64"})");
}

TEST_F(UpdatesTest, LanesAreOfferedTheApprovedReleaseAndResumeTheirDownload) {
  hold("2.9.0");
  use_mirror();
  auto offer = parse(svc.lane("GET", "/api/v1/update").body);
  EXPECT_EQ(offer.at("version").as_string(), "2.9.0");
  // Holding and approving are separate steps: the lane already sees the version and manifest, with
  // approved false until a manager agrees.
  EXPECT_FALSE(offer.at("approved").as_bool());
  EXPECT_EQ(offer.at("manifest").at("payload").as_string(), publisher->doc.payload);

  expect_refusal(manager_post("/api/admin/release", {{"pin", "0000"}}), 401, "denied", "");
  // The version named must be the one held, so 2.8.0 against a held 2.9.0 approves nothing and the
  // reply names both.
  expect_refusal(manager_post("/api/admin/release", {{"pin", kManagerPIN}, {"version", "2.8.0"}}), 400, "refused",
                 "сервер держит версию 2.9.0, а не 2.8.0");
  // Sent with svc.call because manager_post can only produce well-formed JSON.
  expect_refusal(svc.call("POST", "/api/admin/release", "{", cookie), 400, "bad_json", "");
  auto approved = manager_post("/api/admin/release", {{"pin", kManagerPIN}, {"version", "2.9.0"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parse(approved.body).at("approved").as_string(), "2.9.0");
  EXPECT_TRUE(parse(svc.lane("GET", "/api/v1/update").body).at("approved").as_bool());

  const std::string build = "lane 2.9.0 for windows/amd64";
  // Each %20 decodes to a space, and " windows " is trimmed before the build is looked up.
  auto whole = svc.lane("GET", "/api/v1/update/file?os=%20windows%20&arch=amd64");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, build);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  // Offset 5 skips "lane ", so the partial reply starts at "2.9.0 for".
  auto rest = svc.lane("GET", "/api/v1/update/file?os=windows&arch=amd64", {}, {{"Range", "bytes=5-"}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, build.substr(5));
  expect_refusal(svc.lane("GET", "/api/v1/update/file?os=darwin&arch=arm64"), 404, "no_release",
                 "releases: this server holds nothing for darwin/arm64");
  EXPECT_EQ(svc.call("GET", "/api/v1/update/file?os=windows&arch=amd64").status, 401) << "lanes only";

  auto withdrawn = manager_post("/api/admin/release", {{"pin", kManagerPIN}, {"withdraw", true}});
  ASSERT_EQ(withdrawn.status, 200);
  EXPECT_FALSE(parse(svc.lane("GET", "/api/v1/update").body).at("approved").as_bool());
}

TEST_F(UpdatesTest, ACheckFindsANewReleaseAndDownloadsItInTheBackground) {
  use_mirror();
  EXPECT_EQ(svc.call("POST", "/api/admin/release/check").status, 401);
  // Published but not fetched, unlike hold(), so the check itself has something to find and
  // download.
  publisher->publish("2.9.0", {"linux/amd64"});
  auto found = svc.call("POST", "/api/admin/release/check", "", cookie);
  ASSERT_EQ(found.status, 200) << found.body;
  auto v = parse(found.body);
  // A dictionary reply: its keys come sorted.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"downloading", "held", "latest", "notes", "ok"}));
  EXPECT_EQ(v.at("latest").as_string(), "2.9.0");
  EXPECT_TRUE(v.at("downloading").as_bool());
  // Waits at most 500 × 10 ms, about 5 seconds, for the background download; the line after it
  // fails the test if the time ran out.
  for (int i = 0; i < 500 && mirror->Held() != "2.9.0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mirror->Held(), "2.9.0");

  // With 2.9.0 now held, "upToDate" takes the place of "downloading" in the reply.
  auto same = parse(svc.call("POST", "/api/admin/release/check", "", cookie).body);
  EXPECT_TRUE(same.at("upToDate").as_bool());
  EXPECT_EQ(keys(same), (std::vector<std::string>{"held", "latest", "notes", "ok", "upToDate"}));

  // Version 3.0.0 is newer than the held 2.9.0, so the signature is the only ground left for
  // refusing it.
  publisher->publish("3.0.0", {"linux/amd64"}, {}, std::string(32, '\x01'));  // not the publisher's key
  auto bad = svc.call("POST", "/api/admin/release/check", "", cookie);
  expect_refusal(bad, 502, "unreachable",
                 "Издатель прислал обновление без своей подписи — оно не принято. Кассы и сервер работают на "
                 "прежней версии; сообщите в поддержку.");
  EXPECT_TRUE(svc.logs.contains("release: this file was not signed by the publisher of this program"));
}

TEST_F(UpdatesTest, InstallsTheHeldServerBuildOnceAndRestarts) {
  use_mirror();
  // The list covers the lanes' builds only. The server build comes for linux/amd64, which is why
  // the install below fails as windows/amd64 and succeeds as linux/amd64.
  hold("2.9.0", {"windows/amd64"});
  svc.server->context().build_os = "windows/amd64";  // no server build held for this machine
  expect_refusal(manager_post("/api/admin/server/update", {{"pin", kManagerPIN}}), 422, "nothing_held",
                 "для этой машины сборка ещё не скачана — проверьте обновления и повторите");
  svc.server->context().build_os = "linux/amd64";

  auto floor = parse(svc.call("GET", "/api/floor", {}, cookie).body);
  EXPECT_EQ(json::write(floor.at("server")),
            R"({"version":"2.8.3","os":"linux/amd64","held":"2.9.0","canUpdate":true})");
  EXPECT_EQ(floor.at("release").at("version").as_string(), "2.9.0");

  // Neither this refusal nor the 422 above uses up the single install, as the next request shows.
  expect_refusal(manager_post("/api/admin/server/update", {{"pin", "0000"}}), 401, "denied", "");
  auto installed = manager_post("/api/admin/server/update", {{"pin", kManagerPIN}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, "{\"ok\":true,\"version\":\"2.9.0\",\"was\":\"2.8.3\"}\n");
  const std::string program = svc.server->context().program;
  EXPECT_EQ(platform::read_file(program).value_or(""), "server 2.9.0");
  EXPECT_EQ(platform::read_file(program + ".old").value_or(""), "the running program");
  // Taking the future after the value may already be set is fine, because the shared state keeps
  // it. The wait allows for a restart that comes after the reply.
  auto restart = restarted.get_future();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(restart.get(), program);
  EXPECT_TRUE(svc.logs.contains("the back room installed a new server version and is restarting"));

  // The first install is finished, yet a second is still refused as busy, because the server is on
  // its way to a restart.
  expect_refusal(manager_post("/api/admin/server/update", {{"pin", kManagerPIN}}), 409, "busy", "");
}

TEST_F(UpdatesTest, TheRunningVersionIsNotInstalledAgain) {
  use_mirror();
  // The leading "v" does not count in the comparison: v2.8.3 equals the running 2.8.3, so there is
  // nothing to install.
  hold("v2.8.3", {"linux/amd64"});
  expect_refusal(manager_post("/api/admin/server/update", {{"pin", kManagerPIN}}), 422, "already",
                 "эта версия уже установлена: v2.8.3");
  auto floor = parse(svc.call("GET", "/api/floor", {}, cookie).body);
  EXPECT_FALSE(floor.at("server").at("canUpdate").as_bool()) << "v2.8.3 is 2.8.3";
}

}  // namespace
}  // namespace rilo::hubserver
