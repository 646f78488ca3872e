// Everything that touches the operating system: files with permissions,
// atomic replacement, the running executable and the stop signals. A port to
// another system swaps this folder only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

struct sockaddr;

namespace rilo::platform {

namespace fs = std::filesystem;

// Error kind of a read whose file does not exist.
inline constexpr std::string_view kNotFound = "not_found";

// Creates the directory and its parents with the given permission.
Result<void> make_dirs(const fs::path& dir, unsigned mode = 0755);

// Reads a whole file; a missing file fails with kind kNotFound.
Result<std::string> read_file(const fs::path& path);

// Writes a whole file through a temporary name in the same directory and a
// rename, so readers see the old or the new content, never half of it. A new
// file gets `mode`; an existing one keeps its permission.
Result<void> write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Opens a file for appending, creating it with `mode` when absent.
Result<std::FILE*> open_append(const fs::path& path, unsigned mode = 0644);

// Creates or empties a file for writing, with `mode` when it is new.
Result<std::FILE*> open_truncate(const fs::path& path, unsigned mode = 0644);

// The machine's own wall clock at t: its calendar fields and its offset
// from UTC in seconds (east positive).
struct LocalClock {
  std::tm tm{};
  long offset = 0;
};
LocalClock local_clock(std::time_t t);

// The calendar fields of t in UTC.
std::tm utc_fields(std::time_t t);

// Reads text wholly in the strptime form (C locale) as a UTC time.
std::optional<std::time_t> parse_utc(const std::string& text, const char* form);

// Opens a file for reading.
Result<std::FILE*> open_read(const fs::path& path);

// Size of a file, or -1 when it does not exist.
long long file_size(const fs::path& path);

// What a file is, how long, and when it last changed.
struct FileInfo {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since 1970 (UTC)
};
Result<FileInfo> file_info(const fs::path& path);
Result<FileInfo> file_info(std::FILE* file);

// Reads up to n bytes at offset without moving the file's position: the
// count read, 0 at the end, -1 on failure.
long long read_at(std::FILE* file, void* buf, std::size_t n, std::uint64_t offset);

// Renames, replacing the target.
Result<void> rename_replace(const fs::path& from, const fs::path& to);

// Makes a file only its owner may read or write (0600): creates it empty
// when missing, and takes every other permission from an existing one. For
// files that hold secrets and that a library creates with its own mode.
Result<void> make_private(const fs::path& path);

// Permission bits of a file (for tests and checks).
Result<unsigned> file_mode(const fs::path& path);

// The absolute path of the running executable.
Result<fs::path> executable_path();

// A data file shipped beside the program for a library that has no system
// copy to read (libmagic's "magic.mgc" on Windows), named so that the
// library's narrow file calls open it; empty here, where the system's copy
// is read.
fs::path shipped_file(std::string_view name);

// Where an update keeps the program it replaced ("rilo-server.old" here,
// "rilo-server.old.exe" on Windows, where a file's kind is its extension).
fs::path old_program_path(const fs::path& program);

// Replaces this process with the program at path, run with this process's
// arguments and environment (same process id, so a service manager keeps
// tracking it). Every descriptor is closed on the way. Windows cannot
// replace a process: there the program is started detached with the same
// arguments and this process exits. Returns only on failure.
Error exec_self(const fs::path& path);

// How long a program started by exec_self keeps trying to bind its address
// while the old one lets go of it (zero where the old process is gone
// before the new one starts).
std::chrono::milliseconds restart_bind_wait();

// A console that shows and takes UTF-8 text (the banner is Russian).
void use_utf8_console();

// The program's arguments in UTF-8 (Windows hands main its code page's).
std::vector<std::string> arguments(int argc, char** argv);

// A path from UTF-8 text (on Windows a std::string is taken in the code page).
fs::path path_of(std::string_view utf8);

// A folder's name in a form that survives being turned into text and back:
// the folder itself here. On Windows, where text becomes a path byte by
// byte, a name beyond ASCII is given as its short (8.3) form
// ("C:\Users\AIGERI~1\rilo"), so that the names the program makes under it
// stay right; the folder is made when missing, as only an existing one has
// a short name.
fs::path text_safe_path(const fs::path& folder);

// Gives memory the program has freed back to the system. The allocator
// keeps freed memory for reuse; after a large structure is replaced that
// would stay resident for nothing.
void release_free_memory();

// Keeps the allocator to two pools of memory, whatever the number of
// threads: with one pool per thread (the default) memory one thread frees
// stays in its pool, and a server whose requests move between threads
// grows by each pool's leftovers. Called once, before any thread starts.
void limit_memory_pools();

// One address of a network interface.
struct InterfaceAddress {
  std::string interface;  // the interface's name
  bool up = false;
  bool loopback = false;
  std::string ip;  // numeric IPv4 or IPv6 text
};

// The IP addresses of every network interface, interface by interface in
// the system's order. Entries without an IP address are left out.
Result<std::vector<InterfaceAddress>> interface_addresses();

// The numeric text of an IPv4 or IPv6 socket address ("203.0.113.5",
// "2001:db8::1"); empty for any other kind of address.
std::string address_text(const sockaddr* address);

// The numeric addresses (IPv4 and IPv6, each once, in the resolver's order) a
// host name resolves to. Blocks for as long as the system's resolver takes;
// the error is the resolver's own text.
Result<std::vector<std::string>> resolve(const std::string& host);

// A socket for an outgoing connection that child processes do not inherit;
// -1 when it cannot be made (the system's handle otherwise).
std::intptr_t open_socket(int family, int type, int protocol);

// Readies a listening socket before it binds: on Linux the address may be
// taken again at once after a stop (SO_REUSEADDR); on Windows, where that
// option would let a second program bind the same port, the address is
// made this program's alone (SO_EXCLUSIVEADDRUSE). 0, or the system's error.
int prepare_listener(std::intptr_t socket);

// Adds the system's trusted root certificates to an OpenSSL X509_STORE
// where OpenSSL cannot find them itself: Windows keeps them in its own
// certificate store. Here OpenSSL reads the system's files; nothing to add.
void add_system_roots(void* x509_store);

// Raises this process's soft limit on open files to its hard limit (every
// connection is one) and returns the limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// This machine's name as the system knows it; empty when it has none.
std::string host_name();

// Stop signals (interrupt and termination; on Windows Ctrl+C, Ctrl+Break and
// closing the console window). Call block_stop_signals() first in main,
// before any thread starts, so that only wait_stop_signal sees them.
void block_stop_signals();

// Waits until an interrupt or termination signal arrives (true), or until
// `cancel` becomes true (false).
bool wait_stop_signal(const std::atomic<bool>& cancel);

}  // namespace rilo::platform
