// The Windows side: what the shared tests cannot say the same way on both.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#undef interface  // a macro of the COM headers, and a field of InterfaceAddress

#include <algorithm>
#include <cstdio>
#include <thread>

#include <openssl/x509.h>

#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::platform {
namespace {

using platform::testing::TempDir;

// Wine takes an access list but keeps only what the file's POSIX mode can
// say, so the owner-only checks mean something on Windows alone.
bool keeps_access_lists() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

TEST(PlatformWindows, AtomicWriteGivesSecretsToTheOwnerAlone) {
  if (!keeps_access_lists()) GTEST_SKIP() << "Wine keeps no access lists";
  TempDir dir;
  const auto secret = dir.path / "server.json";
  const auto shared = dir.path / "page.html";
  ASSERT_TRUE(write_file_atomic(secret, "one", 0600));
  ASSERT_TRUE(write_file_atomic(shared, "one", 0644));
  EXPECT_EQ(*file_mode(secret), 0600u);
  EXPECT_EQ(*file_mode(shared) & 077, 044u);
  ASSERT_TRUE(write_file_atomic(secret, "two", 0644));  // a replaced file keeps its access
  EXPECT_EQ(*read_file(secret), "two");
  EXPECT_EQ(*file_mode(secret), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
}

TEST(PlatformWindows, MakePrivateNarrowsAndCreates) {
  TempDir dir;
  if (!keeps_access_lists()) {
    // Still made, and its content kept; the access list is Windows' to keep.
    ASSERT_TRUE(write_file_atomic(dir.path / "old", "kept", 0644));
    ASSERT_TRUE(make_private(dir.path / "old"));
    ASSERT_TRUE(make_private(dir.path / "new"));
    EXPECT_EQ(*read_file(dir.path / "old"), "kept");
    EXPECT_EQ(*read_file(dir.path / "new"), "");
    GTEST_SKIP() << "Wine keeps no access lists";
  }
  ASSERT_TRUE(write_file_atomic(dir.path / "old", "kept", 0644));
  for (const auto* name : {"old", "new"}) {
    ASSERT_TRUE(make_private(dir.path / name)) << name;
    EXPECT_EQ(*file_mode(dir.path / name), 0600u) << name;
  }
  EXPECT_EQ(*read_file(dir.path / "old"), "kept");
  EXPECT_FALSE(make_private(dir.path / "missing" / "f"));
}

// Windows may refuse to replace a file another handle holds open (a
// photograph being served): the write then fails whole, the old content
// stays readable and no temporary file is left; once closed it goes through.
TEST(PlatformWindows, AtomicWriteOverAnOpenFileIsWholeOrNothing) {
  TempDir dir;
  const auto file = dir.path / "a.jpg";
  ASSERT_TRUE(write_file_atomic(file, "old", 0644));
  auto reader = open_read(file);
  ASSERT_TRUE(reader) << reader.error().message;
  const bool replaced = write_file_atomic(file, "new", 0644).has_value();
  char buf[4] = {};
  EXPECT_EQ(read_at(*reader, buf, 3, 0), 3);
  EXPECT_STREQ(buf, "old");
  std::fclose(*reader);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);
  if (!replaced) {
    EXPECT_EQ(*read_file(file), "old");
    ASSERT_TRUE(write_file_atomic(file, "new", 0644));
  }
  EXPECT_EQ(*read_file(file), "new");
}

// Much of the program joins names as text ("store.db" + "-wal"), and a
// std::string becomes a Windows path byte by byte: under a folder named in
// Russian that would land elsewhere. The short name keeps it right.
TEST(PlatformWindows, TextSafePathSurvivesTextUnderARussianFolder) {
  TempDir dir;
  const auto folder = dir.path / fs::path(u8"Магазин у дома");
  const auto safe = text_safe_path(folder);
  ASSERT_TRUE(fs::is_directory(folder));
  const std::string text = safe.string();
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << text;
  EXPECT_TRUE(fs::equivalent(safe, folder));
  ASSERT_TRUE(write_file_atomic(fs::path((safe / "store.db").string() + "-wal"), "x", 0600));
  EXPECT_TRUE(fs::exists(folder / "store.db-wal"));
  EXPECT_EQ(text_safe_path(dir.path / "plain"), dir.path / "plain");
}

TEST(PlatformWindows, MissingFilesHaveNotFoundKind) {
  TempDir dir;
  for (const auto& p : {dir.path / "x", dir.path / "no" / "x"}) {
    auto r = read_file(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kNotFound)) << r.error().message;
    EXPECT_EQ(platform::file_size(p), -1);
  }
}

TEST(PlatformWindows, ExecutablePathIsThisProgram) {
  auto p = executable_path();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->extension(), ".exe");
  EXPECT_TRUE(fs::exists(*p));
  EXPECT_EQ(old_program_path(fs::path("C:/rilo/rilo-server.exe")), fs::path("C:/rilo/rilo-server.old.exe"));
}

TEST(PlatformWindows, AShippedFileIsBesideTheProgramInANarrowForm) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().message;
  const fs::path p = shipped_file("magic.mgc");
  EXPECT_EQ(p.filename(), fs::path("magic.mgc"));
  const std::wstring& name = p.native();
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; })) << p.string();
  EXPECT_TRUE(fs::equivalent(p.parent_path(), exe->parent_path()));
}

TEST(PlatformWindows, InterfaceAddressesIncludeTheLoopback) {
  auto list = interface_addresses();
  ASSERT_TRUE(list) << list.error().message;
  bool loopback = false;
  for (const auto& a : *list) {
    EXPECT_FALSE(a.interface.empty());
    if (a.ip == "127.0.0.1") loopback = a.loopback;
  }
  EXPECT_TRUE(loopback);
}

TEST(PlatformWindows, ResolveGivesNumericAddressesOnce) {
  for (const auto* host : {"127.0.0.1", "::1"}) {
    auto got = resolve(host);
    ASSERT_TRUE(got) << host << ": " << got.error().message;
    EXPECT_EQ(*got, std::vector<std::string>{host});
  }
  EXPECT_FALSE(resolve(""));
  EXPECT_FALSE(host_name().empty());
}

// OpenSSL on Windows finds no roots of its own: mail and HTTPS would trust
// nothing without the system's store.
TEST(PlatformWindows, SystemRootsReachOpenSSL) {
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  add_system_roots(store);
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 10);
  X509_STORE_free(store);
}

TEST(PlatformWindows, SocketsAreNotInherited) {
  const auto s = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, -1);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ::closesocket(static_cast<SOCKET>(s));
}

// A program not started by a restart binds at once; one started by
// exec_self keeps trying while the old one lets go.
TEST(PlatformWindows, RestartBindWaitOnlyAfterARestart) {
  EXPECT_EQ(restart_bind_wait(), std::chrono::milliseconds(0));
  ::SetEnvironmentVariableW(L"RILO_RESTARTED", L"1");
  EXPECT_EQ(restart_bind_wait(), std::chrono::seconds(10));
  EXPECT_EQ(restart_bind_wait(), std::chrono::milliseconds(0));  // asked once, then forgotten
}

TEST(PlatformWindows, WaitStopSignalReturnsWhenCancelled) {
  block_stop_signals();
  std::atomic<bool> cancel{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel = true;
  });
  EXPECT_FALSE(wait_stop_signal(cancel));
  t.join();
}

}  // namespace
}  // namespace rilo::platform
