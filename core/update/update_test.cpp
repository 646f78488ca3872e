/*
 * Runs downloads and installations on real files in a temporary folder, without a network.
 * FakeSource plays the publisher for Checker, and results are judged by the returned error and by
 * what is on disk afterwards. The Replace test is one sequence: its steps start from the files
 * that earlier steps left, so their order matters.
 */
#include "core/update/update.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/platform/platform.h"
#include "core/platform/testing.h"
#include "core/update/install.h"

namespace rilo::update {
namespace {

using platform::testing::TempDir;

// Serves fixed bytes in small pieces, or fails after some.
class FakeSource : public Source {
 public:
  std::string bytes;
  bool fail_midway = false;
  std::string Describe() const override { return "fake"; }
  Result<release::Signed> Manifest(std::stop_token) override { return release::Signed{"p", "s"}; }
  Result<void> Download(std::stop_token, const release::Artifact&, const Sink& sink) override {
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      // The failure waits until i is 3, so the sink has already taken three bytes and there is a
      // started part file to clean up.
      if (fail_midway && i > 0) return fail("connection reset");
      if (auto r = sink(std::string_view(bytes).substr(i, 3)); !r) return r;
    }
    return {};
  }
};

// The checksum is computed from bytes and is right until a test alters it. The size is passed
// separately so that it can disagree with the bytes.
release::Artifact artifact(std::string_view bytes, std::int64_t size) {
  return {"linux", "amd64", "lane.bin", "lane.bin", size, crypto::hex(crypto::sha256(bytes))};
}

TEST(FetchArtifact, KeepsOnlyAFileOfTheRightSizeAndChecksum) {
  TempDir dir;
  auto source = std::make_shared<FakeSource>();
  source->bytes = "a build of eleven bytes";
  Checker checker(source);
  const fs::path path = dir.path / "sub" / "lane.bin";

  auto upper = artifact(source->bytes, 0);
  // Capitals check that the comparison with the computed checksum ignores case.
  for (auto& c : upper.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto wrong_sum = artifact(source->bytes, 0);
  // Changing a single digit keeps the length, so the mismatch has to be found by comparing digits.
  // The choice between 0 and 1 guarantees that the digit really changes.
  wrong_sum.sha256[0] = wrong_sum.sha256[0] == '0' ? '1' : '0';
  auto no_sum = artifact(source->bytes, 0);
  no_sum.sha256.clear();
  // The text is 23 bytes long, so FakeSource sends seven pieces of 3 bytes and one of 2, and n + 1
  // is the 24 in the expected message.
  const std::int64_t n = static_cast<std::int64_t>(source->bytes.size());

  const struct {
    const char* name;
    release::Artifact a;
    bool midway;
    std::string want;  // empty: kept
  } cases[] = {
      {"stated size, checksum in capitals", [&] { auto a = upper; a.size = n; return a; }(), false, ""},
      {"no size stated", artifact(source->bytes, 0), false, ""},
      {"one byte short of the stated size", artifact(source->bytes, n + 1), false,
       "update: lane.bin is 23 bytes, the manifest says 24"},
      {"wrong checksum", wrong_sum, false, "update: lane.bin does not match its checksum; refusing it"},
      {"no checksum", no_sum, false, "update: lane.bin does not match its checksum; refusing it"},
      {"cut off", artifact(source->bytes, 0), true, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a file kept by an earlier case would make a refused download look as if it had
    // been kept.
    fs::remove(path);
    source->fail_midway = c.midway;
    auto got = checker.FetchArtifact({}, path, c.a);
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, path);
      EXPECT_EQ(platform::read_file(path).value_or(""), source->bytes);
      EXPECT_EQ(platform::file_mode(path).value_or(0) & 0777, 0755u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_FALSE(fs::exists(path));
    }
  }

  // A refused download leaves an earlier good file as it was.
  source->fail_midway = false;
  // The last case of the table left no file, so a good one is downloaded first for the refusal to
  // spare.
  ASSERT_TRUE(checker.FetchArtifact({}, path, artifact(source->bytes, 0)));
  EXPECT_FALSE(checker.FetchArtifact({}, path, wrong_sum));
  EXPECT_EQ(platform::read_file(path).value_or(""), source->bytes);

  Checker none(nullptr);
  auto r = none.FetchSigned({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update: no update source");
}

TEST(Replace, PutsTheNewProgramInPlaceAndKeepsTheOld) {
  TempDir dir;
  const fs::path program = dir.path / "rilo-server", downloaded = dir.path / "new.bin";
  ASSERT_TRUE(platform::write_file_atomic(program, "old program", 0755));
  // An older copy is already there, so the test also shows that the program being replaced takes
  // its place.
  ASSERT_TRUE(platform::write_file_atomic(program.string() + ".old", "older still", 0755));
  // The mode is 0600 on purpose: the later check for 0755 then shows that Replace sets the mode
  // itself.
  ASSERT_TRUE(platform::write_file_atomic(downloaded, "new program", 0600));

  // The checksum is tested before the program is moved, so this refusal costs only the download.
  auto wrong = Replace(downloaded, crypto::hex(crypto::sha256("something else")), program);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "update: the downloaded file no longer matches its checksum; it has been removed");
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_EQ(platform::read_file(program).value_or(""), "old program");

  // The refusal above deleted the download, so even the right checksum now finds no file.
  auto gone = Replace(downloaded, crypto::hex(crypto::sha256("new program")), program);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message.rfind("update: the downloaded file is gone: ", 0), 0u) << gone.error().message;

  ASSERT_TRUE(platform::write_file_atomic(downloaded, "new program", 0600));
  auto installed = Replace(downloaded, crypto::hex(crypto::sha256("new program")), program);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, program);
  EXPECT_EQ(platform::read_file(program).value_or(""), "new program");
  EXPECT_EQ(platform::file_mode(program).value_or(0) & 0777, 0755u);
  EXPECT_EQ(platform::read_file(program.string() + ".old").value_or(""), "old program");
  EXPECT_FALSE(fs::exists(downloaded));

  // A program folder that cannot be written leaves everything as it was.
  ASSERT_TRUE(platform::write_file_atomic(downloaded, "newer", 0600));
  // Renaming a file needs write permission on its folder, not on the file, so mode 0555 on the
  // folder is enough to stop Replace at its first rename.
  const fs::path locked = dir.path / "locked";
  fs::create_directory(locked);
  ASSERT_TRUE(platform::write_file_atomic(locked / "rilo-server", "running", 0755));
  ::chmod(locked.c_str(), 0555);
  if (::access(locked.c_str(), W_OK) == 0) return;  // root ignores the permission
  // The result is kept and the folder's mode restored before the assertions, since a failed ASSERT
  // leaves the test at once and would leave the folder locked.
  auto refused = Replace(downloaded, crypto::hex(crypto::sha256("newer")), locked / "rilo-server");
  ::chmod(locked.c_str(), 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("update: could not move the running program aside: ", 0), 0u);
  EXPECT_EQ(platform::read_file(locked / "rilo-server").value_or(""), "running");
}

}  // namespace
}  // namespace rilo::update
