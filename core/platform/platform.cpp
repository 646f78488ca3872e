/*
 * Carries out the platform calls on Linux in thin layers over the C library and the kernel. The
 * path-based file calls turn errno into an Error through errno_error, whose kind lets a caller
 * tell a missing file from other failures. exec_self builds on read_file, and interface_addresses
 * on address_text. The functions share no variable, but some change the state of the whole
 * process: the signal mask, the allocator's settings, the open-file limit. So block_stop_signals
 * must run before other threads start, and wait_stop_signal relies on the mask it set.
 */
#include "core/platform/platform.h"
#include "core/platform/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace rilo::platform {
namespace {

// The error number is passed in because callers may close or unlink first, and those calls can
// overwrite errno. Only ENOENT gets the kind kNotFound, which a write also reports when its parent
// directory is missing.
Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(err),
               err == ENOENT ? std::string(kNotFound) : std::string()};
}

}  // namespace

// Recurses up to the nearest existing ancestor, then makes directories on the way back: for a/b/c
// with only a present, b is made before c. A trailing slash works too: the parent of a/b/ is a/b,
// so the last mkdir meets EEXIST and the directory check accepts it. The umask may narrow the
// mode.
Result<void> make_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // "Exists" is fine only when what exists is a directory (another thread
    // may have made it meanwhile); a file in the way is a failure.
    if (err != EEXIST || !fs::is_directory(dir, ec)) return std::unexpected(errno_error("mkdir", dir, err));
  }
  return {};
}

// Reads until read returns 0 instead of asking for the size first, since files under /proc, such
// as the one exec_self reads, report a size of 0.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  struct stat st{};
  // The rename puts a new file in the old one's place, so the old permission bits are copied here
  // and override the argument.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::random_device rd;
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno_error("open", tmp, errno));
  ::fchmod(fd, static_cast<mode_t>(mode));  // not narrowed by the umask
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off; empty data skips it and
  // leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_error("write", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("write", tmp, err));
  }
  // Comes only after fsync has succeeded: renaming earlier could leave an empty or partial file
  // under the real name after a crash.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("rename", path, err));
  }
  return {};
}

// O_APPEND puts each write at the file's current end, even when another process appends too. The
// caller owns the stream, and closing it closes the descriptor as well.
Result<std::FILE*> open_append(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno_error("open", path, errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("open", path, err));
  }
  return f;
}

Result<std::FILE*> open_truncate(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno_error("open", path, errno));
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("open", path, err));
  }
  return f;
}

LocalClock local_clock(std::time_t t) {
  LocalClock out;
  ::localtime_r(&t, &out.tm);
  out.offset = out.tm.tm_gmtoff;
  return out;
}

std::tm utc_fields(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::optional<std::time_t> parse_utc(const std::string& text, const char* form) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), form, &tm);
  // strptime returns the place where it stopped, so with the form "%Y-%m-%d" the text
  // "2024-05-01x" stops at the x and is refused. A result of -1 from timegm is passed on, being
  // also the valid second before 1970.
  if (!end || *end) return std::nullopt;
  return ::timegm(&tm);
}

Result<std::FILE*> open_read(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(errno_error("open", path, errno));
  return f;
}

namespace {

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2'000'000'005.
FileInfo info_of(const struct stat& st) {
  return FileInfo{.regular = S_ISREG(st.st_mode),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error("stat", path, errno));
  return info_of(st);
}

// Asks about the open file and not its name, so the answer still describes the file that was
// opened after write_file_atomic has put another under that name.
Result<FileInfo> file_info(std::FILE* file) {
  struct stat st{};
  if (!file || ::fstat(::fileno(file), &st) != 0) return fail(std::string("stat: ") + std::strerror(errno));
  return info_of(st);
}

long long read_at(std::FILE* file, void* buf, std::size_t n, std::uint64_t offset) {
  return ::pread(::fileno(file), buf, n, static_cast<off_t>(offset));
}

long long file_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(errno_error("rename", from, errno));
  return {};
}

Result<void> make_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("open", path, errno));
  // The mode given to open counts only for a new file; this step turns an existing 0644 file into
  // 0600. Its content stays, as nothing truncates it.
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_error("chmod", path, err));
  return {};
}

Result<unsigned> file_mode(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error("stat", path, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<fs::path> executable_path() {
  std::error_code ec;
  // The link follows the file itself: once the running program has been renamed, this gives the
  // new name, so ask before moving it.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("finding the executable: " + ec.message());
  return p;
}

fs::path old_program_path(const fs::path& program) { return fs::path(program.string() + ".old"); }

// exec keeps the process, and the listening socket was closed before it.
std::chrono::milliseconds restart_bind_wait() { return std::chrono::milliseconds(0); }

void use_utf8_console() {}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

fs::path path_of(std::string_view utf8) { return fs::path(utf8); }

fs::path text_safe_path(const fs::path& folder) { return folder; }

fs::path shipped_file(std::string_view) { return {}; }

Error exec_self(const fs::path& path) {
  auto cmdline = read_file("/proc/self/cmdline");
  if (!cmdline) return cmdline.error();
  std::vector<std::string> args;
  // Each argument ends with a NUL: "rilo\0-c\0" gives "rilo" (0 to 4) and "-c" (5 to 7), then
  // start is 8, the size, and the loop ends. An empty argument between two NULs is kept.
  for (std::size_t start = 0; start < cmdline->size();) {
    const auto end = cmdline->find('\0', start);
    args.push_back(cmdline->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.push_back(path.string());
  // These pointers lead into the strings of args, which must not change from here until execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program must find the listening port and every file free.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The stop signals stay blocked across exec: one that arrives meanwhile
  // waits for the new program, which blocks them before anything else.
  ::execve(path.c_str(), argv.data(), environ);
  // Reached only when execve failed. The descriptors were marked to close on exec, not closed, so
  // this process still has them open.
  return errno_error("exec", path, errno);
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away mid-write must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void release_free_memory() { ::malloc_trim(0); }

void limit_memory_pools() { ::mallopt(M_ARENA_MAX, 2); }

bool wait_stop_signal(const std::atomic<bool>& cancel) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Waits in steps of 100 ms, so a change of cancel is noticed within about that time; a timeout
  // or an interrupted wait just goes round again.
  timespec step{0, 100'000'000};
  while (!cancel.load()) {
    int sig = ::sigtimedwait(&set, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) return true;
  }
  return false;
}

Result<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::string("listing network interfaces: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    // Interfaces also list link-layer entries, for which address_text gives an empty text; they
    // are skipped below.
    std::string ip = address_text(a->ifa_addr);
    if (ip.empty()) continue;
    out.push_back(InterfaceAddress{.interface = a->ifa_name ? a->ifa_name : "",
                                   .up = (a->ifa_flags & IFF_UP) != 0,
                                   .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0,
                                   .ip = std::move(ip)});
  }
  ::freeifaddrs(list);
  return out;
}

std::intptr_t open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int prepare_listener(std::intptr_t socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

Result<std::uint64_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return fail(std::string("setrlimit: ") + std::strerror(errno));
    lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::string host_name() {
  char name[256] = {};
  // A name that is cut short may come without its terminator; the last byte, kept out of reach,
  // stays zero and ends the text.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void add_system_roots(void*) {}

void start_network() {}

std::string lookup_error(int code) { return ::gai_strerror(code); }

}  // namespace rilo::platform
