// Behaviour every system's side of platform.h must share.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::platform {
namespace {

using platform::testing::TempDir;

// Lets a unique_ptr close the stream on every way out of a test, including the early return of a
// failed ASSERT.
struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

TEST(PlatformCommon, FileInfoTellsFilesFromFoldersAndSeesChanges) {
  TempDir dir;
  const auto file = dir.path / "f.bin";
  ASSERT_TRUE(write_file_atomic(file, "hello", 0644));
  auto before = file_info(file);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_TRUE(before->regular);
  EXPECT_EQ(before->size, 5u);
  // The bound is 1.6e18, so a time left in seconds (about 1.7e9) or milliseconds (about 1.7e12)
  // would fail.
  EXPECT_GT(before->modified_ns, 1'600'000'000LL * 1'000'000'000);  // after 2020

  auto folder = file_info(dir.path);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_FALSE(folder->regular);
  EXPECT_FALSE(file_info(dir.path / "missing"));

  auto f = open_read(file);
  ASSERT_TRUE(f) << f.error().message;
  std::unique_ptr<std::FILE, Closer> hold(*f);
  // The open stream and the path must agree on the same unchanged file, although one goes through
  // fstat and the other through stat.
  auto open = file_info(*f);
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->size, 5u);
  EXPECT_EQ(open->modified_ns, before->modified_ns);
}

// Reads at an offset leave the stream where it was, and stop at the end.
TEST(PlatformCommon, ReadAtReadsPiecesWithoutMoving) {
  TempDir dir;
  const auto file = dir.path / "f.bin";
  ASSERT_TRUE(write_file_atomic(file, "0123456789", 0644));
  auto f = open_read(file);
  ASSERT_TRUE(f) << f.error().message;
  std::unique_ptr<std::FILE, Closer> hold(*f);
  struct Case {
    std::uint64_t at;
    std::size_t want;
    std::string got;
  };
  // At 6 only four of the ten bytes asked for remain, so a short read is right. Offsets 10, the
  // exact end, and 50, far past it, must give 0 and not an error.
  for (const Case& c : {Case{0, 4, "0123"}, Case{6, 10, "6789"}, Case{10, 4, ""}, Case{50, 4, ""}}) {
    std::string buf(c.want, '\0');
    const long long n = read_at(*f, buf.data(), buf.size(), c.at);
    ASSERT_GE(n, 0) << c.at;
    EXPECT_EQ(buf.substr(0, std::size_t(n)), c.got) << c.at;
  }
  // The first character is still next, though the reads above went as far as the end.
  EXPECT_EQ(std::fgetc(*f), '0');
}

TEST(PlatformCommon, OpenReadOfAMissingFileFails) {
  TempDir dir;
  auto f = open_read(dir.path / "none");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(kNotFound)) << f.error().message;
}

// The kept program stays recognisable as a program on either system.
TEST(PlatformCommon, OldProgramKeepsTheKindOfFile) {
  const auto old = old_program_path(fs::path("dir") / "rilo-server").filename().string();
  const auto old_exe = old_program_path(fs::path("dir") / "rilo-server.exe").filename().string();
  EXPECT_TRUE(old == "rilo-server.old") << old;
  // Appending ".old" gives the second name; a system where the extension decides the kind of file
  // needs the first.
  EXPECT_TRUE(old_exe == "rilo-server.old.exe" || old_exe == "rilo-server.exe.old") << old_exe;
  EXPECT_EQ(old_program_path(fs::path("dir") / "rilo-server").parent_path(), fs::path("dir"));
}

// Names in Cyrillic reach the file system and come back the same.
TEST(PlatformCommon, PathsInRussianRoundTrip) {
  TempDir dir;
  // The u8 literals are taken as UTF-8 whatever the system's code page; a plain literal could be
  // read differently.
  const auto folder = dir.path / fs::path(u8"Касса");
  ASSERT_TRUE(make_dirs(folder, 0700));
  const auto file = folder / fs::path(u8"прайс.json");
  ASSERT_TRUE(write_file_atomic(file, "{}", 0600));
  auto text = read_file(file);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(platform::file_size(file), 2);
  bool seen = false;
  // Looks the name up in the folder's listing, since opening by the same path would succeed even
  // if the stored name were garbled.
  for (const auto& e : fs::directory_iterator(folder)) seen = seen || e.path().filename() == fs::path(u8"прайс.json");
  EXPECT_TRUE(seen);
  auto appended = open_append(folder / fs::path(u8"журнал.log"));
  ASSERT_TRUE(appended) << appended.error().message;
  std::fputs("строка\n", *appended);
  // Closing flushes the buffered line; the read below would otherwise miss it.
  std::fclose(*appended);
  EXPECT_EQ(*read_file(folder / fs::path(u8"журнал.log")), "строка\n");
}

}  // namespace
}  // namespace rilo::platform
