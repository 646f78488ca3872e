/*
 * Swaps a program file for a downloaded one by renames, then lets the caller restart into it.
 * Replace hashes the download again before it touches the program, moves the program aside, and
 * only then moves the download in, so the old file is at hand to be put back if that move fails.
 * RestartInto is a separate step, to be called with the path Replace returned.
 */
#include "core/update/install.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/platform/platform.h"
#include "core/update/update.h"

namespace rilo::update {

namespace {

// Resolves links first, so that Replace renames the program file itself and not a link to it.
Result<fs::path> running_program() {
  auto exe = platform::executable_path();
  if (!exe) return failf("update: cannot find the running program: {}", exe.error().message);
  std::error_code ec;
  auto resolved = fs::canonical(*exe, ec);
  if (ec) {
    if (fs::is_symlink(*exe, ec))
      return fail("update: this lane is deployed through a symlink; update it with `make deploy`");
    return *exe;
  }
  return resolved;
}

Result<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("open {}: {}", path.string(), std::strerror(errno));
  crypto::Sha256 hash;
  std::string buf(1 << 16, '\0');
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A file of 100000 bytes is hashed as 65536 and then 34464; the next read gives 0 and ends
  // the loop.
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
    hash.add(std::string_view(buf.data(), std::size_t(in.gcount())));
  if (in.bad()) return failf("read {}: {}", path.string(), std::strerror(errno));
  return crypto::hex(hash.finish());
}

// Rename, or copy and delete where a rename cannot cross file systems.
Result<void> move_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  auto data = platform::read_file(from);
  if (!data) return std::unexpected(data.error());
  if (auto r = platform::write_file_atomic(to, *data, 0755); !r) return r;
  // The copy is already in place, so a source that cannot be deleted is not reported as a failure.
  fs::remove(from, ec);
  return {};
}

}  // namespace

Result<fs::path> Replace(const fs::path& downloaded, std::string_view sha256, fs::path program) {
  auto got = file_sha256(downloaded);
  if (!got) return failf("update: the downloaded file is gone: {}", got.error().message);
  if (!same_checksum(*got, sha256)) {
    std::error_code ec;
    fs::remove(downloaded, ec);
    return fail("update: the downloaded file no longer matches its checksum; it has been removed");
  }
  if (program.empty()) {
    auto found = running_program();
    if (!found) return std::unexpected(found.error());
    program = *found;
  }
  const fs::path old = platform::old_program_path(program);
  std::error_code ec;
  // A missing older copy is no error, and the rename below overwrites ec, so only that rename
  // decides whether to go on.
  fs::remove(old, ec);
  fs::rename(program, old, ec);
  if (ec) return failf("update: could not move the running program aside: {}", ec.message());
  // From the rename above until this succeeds there is no file at program, so a failure must first
  // rename the old one back.
  if (auto moved = move_into(downloaded, program); !moved) {
    fs::rename(old, program, ec);
    if (ec)
      return failf("update: {} — and the old program could not be put back ({}); rename {} to {} by hand",
                   moved.error().message, ec.message(), old.filename().string(), program.filename().string());
    return failf("update: could not put the new version in place: {}", moved.error().message);
  }
  // A download that was renamed keeps its own mode, 0600 for example, and could not be executed
  // without this.
  fs::permissions(program, fs::perms(0755), ec);
  if (ec) return failf("update: the new version is in place but not executable: {}", ec.message());
  return program;
}

Error RestartInto(const fs::path& program) {
  Error err = platform::exec_self(program);
  err.message = "update: the new version is in place but would not start: " + err.message;
  return err;
}

}  // namespace rilo::update
