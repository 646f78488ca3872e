/*
 * Runs the release mirror against an in-memory publisher that signs a manifest and keeps the bytes
 * it names, with a temporary directory as the server's disk. A test publishes a version, calls
 * Fetch, and reads the outcome through the held version, the offer, the state and the opened
 * files. Mirrors built in one test share the publisher and the directory, so a second one over the
 * same files acts as a restarted server.
 */
#include "apps/shop/internal/releases/mirror.h"
#include "apps/shop/internal/releases/testing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/crypto.h"
#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::releases {
namespace {

using platform::testing::TempDir;

using testing::kSeed;
using testing::Publisher;

class MirrorTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Publisher> publisher = std::make_shared<Publisher>();
  log::Capture capture;
  log::Logger logger;
  TestClock clock{*parse_rfc3339("2026-12-15T10:00:00Z")};

  MirrorTest() { logger.add_sink(capture.sink()); }

  // The key is the public half of kSeed, with which publish signs by default, so a manifest
  // verifies here unless a test passes another seed.
  std::unique_ptr<Mirror> mirror(std::string url = "http://publisher.test/manifest.json") {
    return std::make_unique<Mirror>(
        MirrorOptions{.url = url, .dir = dir.path, .key = *crypto::ed25519_public_key(kSeed), .source = publisher},
        logger, clock);
  }
};

TEST_F(MirrorTest, HoldsANewReleaseUntilApprovedAndServesItsBuilds) {
  auto m = mirror();
  publisher->publish("2.9.0", {"windows/amd64", "linux/amd64"});
  ASSERT_TRUE(m->Fetch({}));
  EXPECT_EQ(m->Held(), "2.9.0");
  auto offer = m->CurrentOffer();
  EXPECT_EQ(offer.version, "2.9.0");
  EXPECT_FALSE(offer.approved);
  EXPECT_EQ(offer.manifest.payload, publisher->doc.payload) << "lanes get the document as signed";
  EXPECT_TRUE(capture.contains("holding a release for the lanes"));

  auto state = m->CurrentState();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.machines, 2);
  EXPECT_EQ(state.checked, "2026-12-15T10:00:00Z");
  EXPECT_EQ(state.error, "");

  // An approval that names a version must match the held one, here 2.8.0 against 2.9.0; an empty
  // version approves whatever is held.
  auto refused = m->Approve("2.8.0", "Айгерим");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "сервер держит версию 2.9.0, а не 2.8.0");
  ASSERT_TRUE(m->Approve("", "Айгерим"));
  EXPECT_TRUE(m->CurrentOffer().approved);
  EXPECT_EQ(m->CurrentState().approved_by, "Айгерим");

  auto f = m->Open("windows", "amd64");
  ASSERT_TRUE(f);
  char buf[64] = {};
  // The build is 28 bytes long, so one read takes it whole; fread adds no terminator, hence the
  // string is made from n.
  const auto n = std::fread(buf, 1, sizeof buf, *f);
  std::fclose(*f);
  EXPECT_EQ(std::string(buf, n), "lane 2.9.0 for windows/amd64");
  auto none = m->Open("darwin", "arm64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "releases: this server holds nothing for darwin/arm64");

  auto server = m->HeldFor("linux", "amd64");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->version, "2.9.0");
  EXPECT_EQ(platform::read_file(server->path).value_or(""), "server 2.9.0");
  // Server builds come from a list of their own in the manifest: windows/amd64 has a lane build
  // but no server build.
  EXPECT_FALSE(m->HeldFor("windows", "amd64"));

  // A newer release replaces it, unapproved, and its old files go.
  const auto old_lane = dir.path / "windows-amd64-lane.bin";
  // 2.10.0 must rank above 2.9.0 by number, since as text it would sort below. It has no Windows
  // build, so the old Windows file has to be removed, not just overwritten.
  publisher->publish("2.10.0", {"linux/amd64"});
  ASSERT_TRUE(m->Fetch({}));
  EXPECT_EQ(m->Held(), "2.10.0");
  EXPECT_FALSE(m->CurrentOffer().approved);
  EXPECT_FALSE(fs::exists(old_lane));
  ASSERT_TRUE(m->Withdraw("Айгерим"));
}

// A withdrawal on a server that never downloaded anything makes its folder;
// when the choice cannot be written, staff read why without a server path
// and the log keeps it.
TEST_F(MirrorTest, AChoiceBeforeAnyDownloadAndAFailedWrite) {
  auto m = std::make_unique<Mirror>(MirrorOptions{.url = "http://publisher.test/manifest.json",
                                                  .dir = dir.path / "data" / "releases",
                                                  .key = *crypto::ed25519_public_key(kSeed),
                                                  .source = publisher},
                                    logger, clock);
  ASSERT_TRUE(m->Withdraw("Айгерим"));
  EXPECT_TRUE(fs::exists(dir.path / "data" / "releases" / "held.json"));

  // A plain file where a parent folder is needed makes the write fail whatever rights the test
  // runs with.
  std::ofstream(dir.path / "blocked") << "a file where the folder should be";
  auto blocked = std::make_unique<Mirror>(MirrorOptions{.url = "http://publisher.test/manifest.json",
                                                        .dir = dir.path / "blocked" / "releases",
                                                        .key = *crypto::ed25519_public_key(kSeed),
                                                        .source = publisher},
                                          logger, clock);
  for (auto r : {blocked->Withdraw("Айгерим"), blocked->Approve("", "Айгерим")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find(dir.path.string()), std::string::npos) << r.error().message;
  }
  auto withdrawn = blocked->Withdraw("Айгерим");
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().message, "не удалось записать выбор на диск сервера — подробности в журнале сервера");
  EXPECT_TRUE(capture.contains((dir.path / "blocked").string()));
}

// "off" switches the mirror off: no check, by the loop or by hand, asks the
// publisher (or looks a host named "off" up).
TEST_F(MirrorTest, OffAsksNobody) {
  publisher->publish("2.9.0", {"linux/amd64"});
  for (const std::string url : {"off", ""}) {
    auto m = mirror(url);
    EXPECT_FALSE(m->Enabled());
    auto latest = m->Latest({});
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().message, kUpdatesOff);
    EXPECT_FALSE(m->Fetch({}));
  }
  // Only Manifest raises this count, and both mirrors share the publisher, so one zero covers
  // Latest and Fetch for both addresses.
  EXPECT_EQ(publisher->manifests_asked, 0);
}

TEST_F(MirrorTest, RefusesWhatIsNotSignedOrOlderOrUndownloadable) {
  auto m = mirror();
  publisher->publish("2.9.0", {"linux/amd64"});
  ASSERT_TRUE(m->Fetch({}));

  // The version is newer than the held one, so only the signature can stop it.
  publisher->publish("3.0.0", {"linux/amd64"}, {}, std::string(32, '\x06'));  // another key
  auto bad = m->Fetch({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(m->CurrentState().error, "release: this file was not signed by the publisher of this program");
  EXPECT_EQ(m->Held(), "2.9.0");

  // An older release is not an error: Fetch succeeds, logs it and keeps 2.9.0.
  publisher->publish("2.8.5", {"linux/amd64"});  // older, validly signed
  ASSERT_TRUE(m->Fetch({}));
  EXPECT_EQ(m->Held(), "2.9.0");
  EXPECT_TRUE(capture.contains("the publisher offers an older release than the one held"));

  // The zero checksum fails linux/amd64 only, and the release is still taken with the one machine
  // left. That it is 3.0.0 again shows that the earlier refusal does not bar the version.
  publisher->publish("3.0.0", {"linux/amd64", "windows/amd64"}, {"linux/amd64"});  // one build broken
  ASSERT_TRUE(m->Fetch({}));
  EXPECT_EQ(m->Held(), "3.0.0");
  EXPECT_EQ(m->CurrentState().machines, 1);
  EXPECT_TRUE(capture.contains("could not download part of the release"));

  // publish still adds a server build with a right checksum, which is not enough by itself for the
  // release to be taken.
  publisher->publish("3.1.0", {"linux/amd64"}, {"linux/amd64"});  // every build broken
  auto nothing = m->Fetch({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "releases: nothing in 3.1.0 could be downloaded");
  EXPECT_EQ(m->Held(), "3.0.0");

  // publish splits at the first slash, which gives the system ".." and the architecture
  // "../escape". The checksums are right, so it is not a bad download that makes Fetch fail.
  publisher->publish("4.0.0", {"../../escape"});
  EXPECT_FALSE(m->Fetch({}));
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "escape"));
}

TEST_F(MirrorTest, ARestartKeepsTheReleaseItsApprovalAndItsSignedDocument) {
  {
    auto m = mirror();
    publisher->publish("2.9.0", {"linux/amd64", "windows/amd64"});
    ASSERT_TRUE(m->Fetch({}));
    ASSERT_TRUE(m->Approve("2.9.0", "m1"));
  }
  // Restore has to notice the missing file: the machines drop from 2 to 1 while the version and
  // its approval stay.
  fs::remove(dir.path / "windows-amd64-lane.bin");  // deleted by hand
  auto m = mirror();
  ASSERT_TRUE(m->Restore());
  auto offer = m->CurrentOffer();
  EXPECT_EQ(offer.version, "2.9.0");
  EXPECT_TRUE(offer.approved);
  EXPECT_EQ(offer.manifest.payload, publisher->doc.payload);
  EXPECT_EQ(m->CurrentState().machines, 1);
  auto server = m->HeldFor("linux", "amd64");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->sha256, crypto::hex(crypto::sha256("server 2.9.0")));

  // A state file whose document no longer verifies keeps the release but
  // offers no document.
  auto text = *platform::read_file(dir.path / "held.json");
  // The text searched for is 14 characters long, so this overwrites the first four characters of
  // the signature itself. The length is kept and the value is still base64, so the document fails
  // at verification and not at parsing.
  text.replace(text.find("\"signature\": \"") + 14, 4, "AAAA");
  ASSERT_TRUE(platform::write_file_atomic(dir.path / "held.json", text, 0644));
  auto tampered = mirror();
  ASSERT_TRUE(tampered->Restore());
  EXPECT_EQ(tampered->Held(), "2.9.0");
  EXPECT_EQ(tampered->CurrentOffer().manifest.payload, "");
}

TEST_F(MirrorTest, SwitchedOff) {
  auto m = mirror("off");
  EXPECT_FALSE(m->Enabled());
  EXPECT_FALSE(m->CurrentState().enabled);
  std::stop_source stop;
  // No stop is ever requested, so a loop that did start would hang the test here.
  m->Run(stop.get_token());  // returns at once
  auto approve = m->Approve("", "m1");
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().message, "этот сервер ещё ничего не скачал");
}

}  // namespace
}  // namespace rilo::releases
