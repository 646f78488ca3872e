/*
 * Runs WebSource against a real HTTP server on the loopback address. The fixture starts a fresh
 * server for each test and at() builds addresses on it, so expected texts carry the actual host
 * and port. The tests cover reading the manifest, resolving addresses and streaming a build.
 */
#include "core/update/web.h"

#include <gtest/gtest.h>

#include "core/httpd/httpd.h"

namespace rilo::update {
namespace {

// A publisher's site on loopback: a signed document and one build.
class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<httpd::Router>();
    r->add({"GET", "/rel/manifest.json", [](httpd::Request&, httpd::Response& res) {
              res.body = R"({"payload":"cGF5bG9hZA==","signature":"c2ln"})";
            }});
    r->add({"GET", "/rel/garbage.json", [](httpd::Request&, httpd::Response& res) { res.body = "<html>"; }});
    r->add({"GET", "/rel/lane.exe", [](httpd::Request&, httpd::Response& res) { res.body = std::string(200000, 'b'); }});
    // Answers with a redirect, so a download from here succeeds only if the client follows it to
    // the build.
    r->add({"GET", "/elsewhere/lane.exe", [](httpd::Request&, httpd::Response& res) {
              res.status = 302;
              res.set_header("Location", "/rel/lane.exe");
            }});
    http_ = std::make_unique<httpd::Server>(httpd::Options{}, r, nullptr);
    // Port 0 lets the system pick a free port, so the address has to be read back from the server
    // afterwards.
    ASSERT_TRUE(http_->listen("127.0.0.1:0"));
    http_->start();
    host_ = http_->local_address();
  }
  void TearDown() override { (void)http_->shutdown(); }
  std::string at(std::string_view path) const { return "http://" + host_ + std::string(path); }

  std::unique_ptr<httpd::Server> http_;
  std::string host_;
};

TEST_F(Site, ReadsTheSignedDocument) {
  auto doc = WebSource(at("/rel/manifest.json")).Manifest({});
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->payload, "cGF5bG9hZA==");
  EXPECT_EQ(doc->signature, "c2ln");

  const struct {
    std::string path, want;
  } bad[] = {
      {"/rel/missing.json", "update: " + at("/rel/missing.json") + " answered 404 Not Found"},
      {"/rel/garbage.json", "update: the manifest is not a signed document: "},
  };
  for (const auto& c : bad) {
    auto r = WebSource(at(c.path)).Manifest({});
    ASSERT_FALSE(r) << c.path;
    // Only the beginning is compared, because the decoder's own message follows the fixed text.
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
  }
}

TEST_F(Site, BuildsComeFromTheManifestsHostOnly) {
  WebSource site(at("/rel/manifest.json"));
  // For refused addresses want is the start of the error message. The loopback address without its
  // port is refused although the host is the same, and the ftp case uses the right host and port
  // so that only the scheme can be at fault.
  const struct {
    std::string ref, want;
    bool ok;
  } cases[] = {
      {"lane.exe", at("/rel/lane.exe"), true},
      {"/other/lane.exe", at("/other/lane.exe"), true},
      {"../x.exe", at("/x.exe"), true},
      {at("/rel/lane.exe"), at("/rel/lane.exe"), true},
      {"http://127.0.0.2:1/lane.exe", "update: the manifest points at 127.0.0.2:1, which is not " + host_, false},
      {"http://" + host_.substr(0, host_.find(':')) + "/lane.exe",
       "update: the manifest points at 127.0.0.1, which is not " + host_, false},
      {"ftp://" + host_ + "/lane.exe", "update: refusing to download over \"ftp\"", false},
      {"http://[::1", "update: the manifest names an unreadable address \"http://[::1\": ", false},
  };
  for (const auto& c : cases) {
    auto r = site.Resolve(c.ref);
    // The outcome is asserted first, so that an error text is never compared with an expected
    // address or the other way round.
    ASSERT_EQ(bool(r), c.ok) << c.ref << ": " << (r ? *r : r.error().message);
    const std::string got = r ? *r : r.error().message;
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.ref;
  }
}

TEST_F(Site, DownloadsStreamIntoTheSink) {
  WebSource site(at("/rel/manifest.json"));
  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view piece) -> Result<void> {
    got += piece;
    ++pieces;
    return {};
  };
  // The address is relative and resolves next to the manifest, to /rel/lane.exe.
  release::Artifact a{.name = "lane.exe", .url = "lane.exe"};
  ASSERT_TRUE(site.Download({}, a, sink));
  EXPECT_EQ(got, std::string(200000, 'b'));
  // One piece would mean that the body was gathered before the sink saw it; 200000 bytes are meant
  // to need several.
  EXPECT_GT(pieces, 1) << "streamed, not held whole";

  got.clear();
  a.url = "../elsewhere/lane.exe";  // redirected on the same host
  ASSERT_TRUE(site.Download({}, a, sink));
  // Exactly one build's length: nothing from the redirect answer may reach the sink.
  EXPECT_EQ(got.size(), 200000u);

  a.url = "missing.exe";
  auto missing = site.Download({}, a, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "update: " + at("/rel/missing.exe") + " answered 404 Not Found");

  a.url = "lane.exe";
  // An error from the sink must come back with its own message, since FetchArtifact reports a
  // failed write this way.
  auto refused = site.Download({}, a, [](std::string_view) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk full");
}

}  // namespace
}  // namespace rilo::update
