// The Windows side of platform.h. Paths go to the wide (UTF-16) calls, so
// names in any script work; modes are POSIX bits that Windows has no place
// for: a file made "0600" is given an access list of its owner alone.
#include "core/platform/platform.h"
#include "core/platform/internal.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <openssl/x509.h>
#include <fcntl.h>

#undef interface  // a macro of the COM headers, and a field of InterfaceAddress

#include <algorithm>
#include <cwchar>
#include <iomanip>
#include <locale>
#include <sstream>
#include <random>
#include <thread>

namespace rilo::platform {
namespace {

// Asks for the length first, then converts into a string of just that size. The length is passed
// in, so no terminator is counted. Empty text returns early because the Windows call treats a
// length of 0 as an error.
std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Gives the system's English text for a code without its closing full stop and line break, so it
// can stand inside a longer message. If there is no such text, code 5 becomes "error 5".
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
                   nullptr);
  std::string out = text ? utf8(text) : "error " + std::to_string(code);
  // FormatMessageW allocated this buffer with LocalAlloc, so it is freed the same way.
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

// The default code is read at the call, so call this straight after the failure: any Windows call
// in between, even a cleanup, may change the last error. Functions that return their code directly
// must pass it in. A missing file and a missing folder on the way to it both get kNotFound.
Error win_error(std::string_view what, const fs::path& path, DWORD code = ::GetLastError()) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error{std::string(what) + " " + utf8(path.native()) + ": " + system_message(code),
               missing ? std::string(kNotFound) : std::string()};
}

// Closes its handle at the end of the scope. Both null and INVALID_HANDLE_VALUE count as empty,
// since Windows calls use one or the other for failure. Do not copy it: both copies would close
// the same handle.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h) ::CloseHandle(h);
  }
};

// Only the file's owner (and the system) may open it: the intent of 0600.
Result<void> restrict_to_owner(const fs::path& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(win_error("token", path));
  Handle token_handle{token};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above only asks how many bytes are needed; its failure is expected.
  std::string buf(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return std::unexpected(win_error("token", path));
  // The SID lies inside buf, so buf must outlive the building of the access list. It is the user
  // this process runs as.
  PSID owner = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  // On a folder, the entry covers the folder itself and is not handed down to what is made inside.
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(owner);
  PACL acl = nullptr;
  // With no old list given, the new one holds this single entry. It is allocated by Windows and
  // freed below on both outcomes.
  if (DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS)
    return std::unexpected(win_error("acl", path, rc));
  std::wstring name = path.native();
  // PROTECTED cuts off entries inherited from the parent folder, which would otherwise still let
  // others in.
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) return std::unexpected(win_error("acl", path, rc));
  return {};
}

// True when group and others have no bits: 0600 and 0700 pass, 0640 and 0644 do not.
bool owner_only(unsigned mode) { return (mode & 077) == 0; }

// Shared by the three open functions. The mode matters only for a file that this call creates; an
// existing one is not given a new access list here. The caller owns the stream and closes it with
// fclose, which closes the descriptor and the handle too.
Result<std::FILE*> open_stream(const fs::path& path, DWORD disposition, DWORD access, const wchar_t* fmode,
                               unsigned mode) {
  std::error_code ec;
  // Checked first because CreateFileW would report a folder as a plain access error.
  if (fs::is_directory(path, ec)) return fail("open " + utf8(path.native()) + ": Is a directory");
  // Must be asked before CreateFileW, which may itself create the file.
  const bool existed = fs::exists(path, ec);
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win_error("open", path));
  if (!existed && owner_only(mode)) {
    if (auto r = restrict_to_owner(path); !r) {
      ::CloseHandle(h);
      return std::unexpected(r.error());
    }
  }
  // From here the descriptor owns the handle. That is why a failure before this point closes h,
  // and a later one closes fd alone.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), (access & FILE_APPEND_DATA) ? _O_APPEND : 0);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail("open " + utf8(path.native()) + ": no descriptor");
  }
  std::FILE* f = ::_wfdopen(fd, fmode);
  if (!f) {
    ::_close(fd);
    return fail("open " + utf8(path.native()) + ": no stream");
  }
  return f;
}

// Turns 100 ns ticks since 1601 into nanoseconds since 1970. A time 10,000,000 ticks after kEpoch
// gives 1,000,000,000, one second; times before 1970 come out negative.
std::int64_t unix_ns(const FILETIME& ft) {
  const std::int64_t ticks = (std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::int64_t kEpoch = 116444736000000000LL;  // 1601 to 1970 in 100 ns ticks
  return (ticks - kEpoch) * 100;
}

// Size comes in two 32-bit halves: high 1 and low 5 make 4294967301. Folders and devices are not
// regular.
FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& i) {
  return FileInfo{.regular = (i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0,
                  .size = (std::uint64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow,
                  .modified_ns = unix_ns(i.ftLastWriteTime)};
}

// The handle still belongs to the stream, so it must not be closed on its own.
HANDLE handle_of(std::FILE* f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); }


}  // namespace

// The offset, in seconds east of UTC, is found by reading the local fields back as if they were
// UTC and taking t away. At UTC+3, t = 0 has the local time 03:00, which reads back as 10800, so
// the offset is 10800.
LocalClock local_clock(std::time_t t) {
  LocalClock out;
  ::localtime_s(&out.tm, &t);
  // _mkgmtime may rewrite the fields it is given, so it works on a copy.
  std::tm copy = out.tm;
  out.offset = static_cast<long>(::_mkgmtime(&copy) - t);
  return out;
}

std::tm utc_fields(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

// The C runtime has no strptime; the C++ one reads the same forms.
std::optional<std::time_t> parse_utc(const std::string& text, const char* form) {
  // A mark after both, so that text ending before the form does is refused.
  std::tm tm{};
  std::istringstream in(text + "\x01");
  // The classic locale keeps month and day names the same whatever locale the program has set.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, (std::string(form) + "\x01").c_str());
  // Text left over after the form is refused as well, by checking that the input is at its end.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const std::time_t t = ::_mkgmtime(&tm);
  // -1 is how _mkgmtime reports a time it cannot represent.
  if (t == -1) return std::nullopt;
  return t;
}

// Winsock must be started before the first lookup, whoever makes it.
void start_network() {
  // A function-local static is set up once even when several threads arrive together; the others
  // wait until the start is done.
  static const bool started = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}

// On Windows, getaddrinfo fails with Winsock codes, which have texts in the system's message
// table.
std::string lookup_error(int code) { return system_message(DWORD(code)); }

// Makes missing parents first, by recursion, and stops at the first folder that exists. An
// owner-only mode is applied to each folder made here; those already there keep their access.
Result<void> make_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    // Saved at once, as the folder check below may overwrite the last error.
    const DWORD err = ::GetLastError();
    // Someone else may have made the folder since the first check, and that counts as success. A
    // file of that name does not.
    if (err != ERROR_ALREADY_EXISTS || !fs::is_directory(dir, ec)) return std::unexpected(win_error("mkdir", dir, err));
    return {};
  }
  if (owner_only(mode)) return restrict_to_owner(dir);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  // Full sharing lets others write, rename or delete the file while it is being read.
  Handle f{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(win_error("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(win_error("read", path));
    // A successful read of 0 bytes is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Writes a temporary file, flushes it to disk and then renames it over the target, so a failure on
// the way leaves the old content in place. Each failure after the temporary file is made deletes
// it again.
Result<void> write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  std::random_device rd;
  fs::path tmp = path;
  // The temporary file sits in the target's folder, so the rename stays on one volume. CREATE_NEW
  // fails rather than reuse a file that has the same random name.
  tmp += ".tmp" + std::to_string(rd());
  const bool existed = fs::exists(path);
  {
    Handle f{::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(win_error("open", tmp));
    std::size_t off = 0;
    while (off < data.size()) {
      DWORD n = 0;
      // WriteFile counts in 32 bits, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes at
      // least three calls.
      const DWORD want = DWORD(std::min<std::size_t>(data.size() - off, 1 << 30));
      if (!::WriteFile(f.h, data.data() + off, want, &n, nullptr)) {
        // The error is built before the cleanup, which could change the last error. The handle is
        // then closed before the delete, because it was opened without sharing.
        auto err = win_error("write", tmp);
        ::CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(err);
      }
      off += n;
    }
    // Flushed before the rename, so that the target's name does not come to stand for data not yet
    // on disk.
    if (!::FlushFileBuffers(f.h)) {
      auto err = win_error("write", tmp);
      ::CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      ::DeleteFileW(tmp.c_str());
      return std::unexpected(err);
    }
  }
  // A new file gets its owner-only access list; a replaced one keeps the
  // access the old file had.
  if (!existed && owner_only(mode)) {
    // Done under the temporary name, so a new secret does not appear at its final path with wider
    // access.
    if (auto r = restrict_to_owner(tmp); !r) {
      ::DeleteFileW(tmp.c_str());
      return r;
    }
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto err = win_error("rename", path);
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

Result<std::FILE*> open_append(const fs::path& path, unsigned mode) {
  // Append access without general write access makes Windows put each write at the current end of
  // the file, also when several handles append. SYNCHRONIZE is needed for ordinary blocking use of
  // the handle.
  return open_stream(path, OPEN_ALWAYS, FILE_APPEND_DATA | SYNCHRONIZE, L"ab", mode);
}

Result<std::FILE*> open_truncate(const fs::path& path, unsigned mode) {
  return open_stream(path, CREATE_ALWAYS, GENERIC_WRITE, L"wb", mode);
}

Result<std::FILE*> open_read(const fs::path& path) {
  // The file must exist, so the mode is never applied; 0644 merely fills the parameter.
  return open_stream(path, OPEN_EXISTING, GENERIC_READ, L"rb", 0644);
}

// Any failure gives -1, not only a missing file.
long long file_size(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return -1;
  return (static_cast<long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

Result<FileInfo> file_info(const fs::path& path) {
  // Asking for attributes alone needs no right to read the content, and the backup flag is what
  // lets CreateFileW open a folder.
  Handle f{::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(win_error("stat", path));
  BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(f.h, &i)) return std::unexpected(win_error("stat", path));
  return info_of(i);
}

Result<FileInfo> file_info(std::FILE* file) {
  BY_HANDLE_FILE_INFORMATION i{};
  if (!file || !::GetFileInformationByHandle(handle_of(file), &i)) return fail("stat: " + system_message(::GetLastError()));
  return info_of(i);
}

// Reads at an absolute offset without disturbing the stream's position. Returns the bytes read, 0
// at or past the end and -1 on failure. One call reads at most 1 GiB, so a larger request comes
// back short.
long long read_at(std::FILE* file, void* buf, std::size_t n, std::uint64_t offset) {
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 4294967301 becomes 5 with a high part of 1.
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD got = 0;
  // A synchronous handle's position moves with any read: it is put back.
  const HANDLE h = handle_of(file);
  LARGE_INTEGER was{}, zero{};
  if (!::SetFilePointerEx(h, zero, &was, FILE_CURRENT)) return -1;
  const BOOL ok = ::ReadFile(h, buf, DWORD(std::min<std::size_t>(n, 1 << 30)), &got, &at);
  // Taken before the position is put back, since that call may replace the last error.
  const DWORD err = ok ? 0 : ::GetLastError();
  ::SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  // With an explicit offset, reading past the end is reported as an error, which here means 0
  // bytes.
  if (!ok) return err == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  // Copying is not allowed as a fallback, so a move between volumes fails. Write-through holds the
  // return until the move has reached the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(win_error("rename", from));
  return {};
}

Result<void> make_private(const fs::path& path) {
  // OPEN_ALWAYS makes a missing file empty and opens an existing one without cutting its content.
  Handle f{::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(win_error("open", path));
  return restrict_to_owner(path);
}

namespace {

// Whether the access list lets in anyone beyond the owner and the system's
// own accounts (SYSTEM, Administrators), which every file lets in.
bool others_may_open(PACL acl, PSID owner) {
  if (!acl) return true;  // no list at all: open to everyone
  ACL_SIZE_INFORMATION size{};
  // When the list or an entry cannot be read, the answer is the cautious one: others may open it.
  if (!::GetAclInformation(acl, &size, sizeof size, AclSizeInformation)) return true;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) return true;
    // Only plain allow entries are looked at; a deny entry lets nobody in.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if ((owner && ::EqualSid(sid, owner)) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      continue;
    return true;
  }
  return false;
}

}  // namespace

// Windows keeps no mode bits: 0600 when the access list lets in the owner
// alone, 0644 otherwise (0444 for a read-only file), so the checks read
// the same as on Linux.
Result<unsigned> file_mode(const fs::path& path) {
  std::wstring name = path.native();
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &acl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(win_error("stat", path, rc));
  // Both acl and owner point into sd, so they are used before it is freed.
  const unsigned mode_bits = others_may_open(acl, owner) ? 0644 : 0600;
  ::LocalFree(sd);
  unsigned mode = mode_bits;
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  // Folders get their search bits: 0600 becomes 0700 and 0644 becomes 0755.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) mode |= 0100 | (mode == 0644 ? 0011 : 0);
  // Clears all write bits, so 0644 becomes 0444 and 0600 becomes 0400.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) mode &= ~0222u;
  return mode;
}

Result<fs::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return fail("finding the executable: " + system_message(::GetLastError()));
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves it whole. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Puts ".old" before the extension: rilo-server.exe becomes rilo-server.old.exe, which still ends
// as a program does.
fs::path old_program_path(const fs::path& program) {
  fs::path old = program;
  old.replace_extension();
  old += ".old";
  old += program.extension();
  return old;
}

namespace {

// Set by exec_self for the program it starts, then read and cleared there by restart_bind_wait.
constexpr wchar_t kRestartVariable[] = L"RILO_RESTARTED";

// The command line as Windows parses it back into the same arguments.
std::wstring command_arg(std::wstring_view arg) {
  // Backslashes alone need no quoting, since they are special only in front of a quote. An empty
  // argument does need it, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself, so a\"b is
    // written "a\\\"b". Before any other character they stay as they are.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

// Gives 10 seconds to a program started by exec_self and 0 otherwise. The mark is removed as it is
// read, so a second call gives 0: keep the first answer if it is needed again.
std::chrono::milliseconds restart_bind_wait() {
  wchar_t buf[4];
  if (::GetEnvironmentVariableW(kRestartVariable, buf, 4) == 0) return std::chrono::milliseconds(0);
  ::SetEnvironmentVariableW(kRestartVariable, nullptr);  // not passed on to whatever this one starts
  return std::chrono::seconds(10);
}

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

// The parameters are ignored because the narrow argv cannot hold every script. The wide command
// line is split afresh and turned into UTF-8, leaving out the program name at index 0.
std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(utf8(argv[i]));
  if (argv) ::LocalFree(argv);
  return out;
}

// The inverse of utf8 for paths; UTF-8 text must come through here, as building a path from a
// std::string would read it in the system's narrow code page.
fs::path path_of(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring w(std::size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), w.data(), n);
  return fs::path(w);
}

// Swaps a folder name with characters outside ASCII for its short form, so it can pass through
// narrow strings. Plain names come back unchanged and without touching the disk.
fs::path text_safe_path(const fs::path& folder) {
  const std::wstring& name = folder.native();
  if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; })) return folder;
  std::error_code ec;
  // Only an existing path has a short name, so the folder is made first.
  fs::create_directories(folder, ec);
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetShortPathNameW(name.c_str(), buf.data(), DWORD(buf.size()));
  // 0 is a failure and a length not below the buffer size means it did not fit; both fall back to
  // the folder as given.
  if (n == 0 || n >= buf.size()) return folder;
  buf.resize(n);
  return fs::path(buf);
}

fs::path shipped_file(std::string_view name) {
  auto exe = executable_path();
  // An empty path tells the caller that the program's own place could not be found.
  if (!exe) return {};
  return text_safe_path(exe->parent_path()) / path_of(name);
}

// Starts the program at path with this one's arguments and ends this process, so it returns only
// when the start failed. The path takes the place of the old program name, and the other arguments
// are quoted again one by one.
Error exec_self(const fs::path& path) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::wstring line = command_arg(path.native());
  for (int i = 1; i < argc; ++i) line += L" " + command_arg(argv[i]);
  if (argv) ::LocalFree(argv);
  ::SetEnvironmentVariableW(kRestartVariable, L"1");
  // The new program gets a console of its own: the old one goes with this
  // process. No handle is inherited, so the listening socket is let go.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring dir = path.parent_path().native();
  // A null environment hands over this process's own, including the restart mark set above.
  if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi)) {
    ::SetEnvironmentVariableW(kRestartVariable, nullptr);
    return win_error("start", path);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // ExitProcess does not go through the C runtime's normal exit, so buffered output is written out
  // here.
  std::fflush(nullptr);
  ::ExitProcess(0);
}

// Joins neighbouring free blocks of the process heap and can give large ones back to the system.
void release_free_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

// The process heap is one pool already.
void limit_memory_pools() {}

namespace {

// Set by the console handler and polled by wait_stop_signal. Nothing clears it, so a stop once
// asked for stays asked for.
std::atomic<bool> g_stop{false};

// Windows calls this on a thread of its own, hence the atomic flag. TRUE marks the event as
// handled, which keeps the default handler from ending the process at once.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this returns: wait here while the
      // main thread stops in order and exits (Windows allows about 5 s).
      g_stop = true;
      ::Sleep(10'000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void block_stop_signals() {
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Returns true for a stop request and false once cancel is set; if both are set on the same round,
// cancel wins. Either is noticed after about 100 ms at most. block_stop_signals must have run
// first, or no console event reaches the flag.
bool wait_stop_signal(const std::atomic<bool>& cancel) {
  while (!cancel.load()) {
    if (g_stop.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Result<std::vector<InterfaceAddress>> interface_addresses() {
  ULONG size = 16 * 1024;
  std::string buf;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs into size, and the next round uses it. Adapters can appear
  // between two rounds, so there are up to three tries.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return fail("listing network interfaces: " + system_message(rc));
  std::vector<InterfaceAddress> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string ip = address_text(u->Address.lpSockaddr);
      // Addresses that have no text form are left out.
      if (ip.empty()) continue;
      out.push_back(InterfaceAddress{.interface = a->FriendlyName ? utf8(a->FriendlyName) : std::string(a->AdapterName),
                                     .up = a->OperStatus == IfOperStatusUp,
                                     .loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                                     .ip = std::move(ip)});
    }
  }
  return out;
}

std::intptr_t open_socket(int family, int type, int protocol) {
  start_network();
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // INVALID_SOCKET is an unsigned value, so it is mapped to the -1 that callers test for.
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

void add_system_roots(void* x509_store) {
  auto* store = static_cast<X509_STORE*>(x509_store);
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store || !roots) return;
  // The enumeration frees the certificate passed back to it, so c is not freed here and must not
  // be kept after its round.
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(roots, c)) != nullptr;) {
    // d2i_X509 moves the pointer it is given, so it gets a local copy. A certificate that OpenSSL
    // cannot parse is skipped.
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = ::d2i_X509(nullptr, &der, long(c->cbCertEncoded))) {
      ::X509_STORE_add_cert(store, cert);  // a copy already there is no failure
      ::X509_free(cert);
    }
  }
  ::CertCloseStore(roots, 0);
}

// Call it before bind, as the exclusive option has no effect afterwards. It keeps other programs
// from binding the same port over this one. Returns 0 or the Winsock error code.
int prepare_listener(std::intptr_t socket) {
  const BOOL on = TRUE;
  const auto s = static_cast<SOCKET>(socket);
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return ::WSAGetLastError();
  // The listener is not handed to the programs this one starts.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return 0;
}

// Windows has no per-process descriptor limit to raise; Winsock takes as
// many sockets as memory allows. The figure is the C runtime's stream cap.
Result<std::uint64_t> raise_open_file_limit() {
  const int now = ::_setmaxstdio(8192);
  return static_cast<std::uint64_t>(now > 0 ? now : 8192);
}

std::string host_name() {
  start_network();
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  // On success size is the length without the closing zero. A failure above gives an empty name.
  return utf8(std::wstring_view(name, size));
}

}  // namespace rilo::platform
