// Everything that touches the operating system: files with permissions,
// atomic replacement, the running executable and the stop signals. A port to
// another system swaps this folder only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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

// Size of a file, or -1 when it does not exist.
long long file_size(const fs::path& path);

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

// Replaces this process with the program at path, run with this process's
// arguments and environment (same process id, so a service manager keeps
// tracking it). Every descriptor is closed on the way. Returns only on
// failure.
Error exec_self(const fs::path& path);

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

// Raises this process's soft limit on open files to its hard limit (every
// connection is one) and returns the limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// This machine's name as the system knows it; empty when it has none.
std::string host_name();

// Stop signals (interrupt and termination). Call block_stop_signals() first in
// main, before any thread starts, so that only wait_stop_signal sees them.
void block_stop_signals();

// Waits until an interrupt or termination signal arrives (true), or until
// `cancel` becomes true (false).
bool wait_stop_signal(const std::atomic<bool>& cancel);

}  // namespace rilo::platform
