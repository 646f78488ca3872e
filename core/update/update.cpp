/*
 * Streams a build from a Source to disk while hashing and counting it, so one pass gives the
 * checks what they need. Both fetches go through source(), which turns a missing source into an
 * error. FetchArtifact renames the part file as its last step, so a file already at the path is
 * replaced only after the checks have passed.
 */
#include "core/update/update.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/platform/platform.h"

namespace rilo::update {

bool same_checksum(std::string_view a, std::string_view b) {
  // Two empty texts would otherwise pass the loop and count as a match.
  if (a.size() != b.size() || a.empty()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Checker::Checker(std::shared_ptr<Source> source) : source_(std::move(source)) {}

Result<Source*> Checker::source() {
  if (!source_) return fail("update: no update source");
  return source_.get();
}

Result<release::Signed> Checker::FetchSigned(std::stop_token stop) {
  auto src = source();
  if (!src) return std::unexpected(src.error());
  return (*src)->Manifest(stop);
}

Result<fs::path> Checker::FetchArtifact(std::stop_token stop, const fs::path& path, const release::Artifact& a) {
  auto src = source();
  if (!src) return std::unexpected(src.error());
  if (auto r = platform::make_dirs(path.parent_path(), 0755); !r) return std::unexpected(r.error());
  const fs::path part = fs::path(path.string() + ".part");
  auto file = platform::open_truncate(part, 0755);
  if (!file) return std::unexpected(file.error());

  crypto::Sha256 hash;
  std::int64_t count = 0;
  // A piece enters the hash and the count only after fwrite has accepted it whole.
  auto written = (*src)->Download(stop, a, [&](std::string_view piece) -> Result<void> {
    if (std::fwrite(piece.data(), 1, piece.size(), *file) != piece.size())
      return failf("update: writing {}: {}", part.string(), std::strerror(errno));
    hash.add(piece);
    count += static_cast<std::int64_t>(piece.size());
    return {};
  });
  // The file is closed even after a failed download, and before any removal or rename. Closing
  // also flushes buffered bytes, so a full disk may show only here.
  const bool closed = std::fclose(*file) == 0;
  std::error_code ec;
  auto refuse = [&](Error err) -> Result<fs::path> {
    fs::remove(part, ec);
    return std::unexpected(std::move(err));
  };
  // The download's own error goes first: a cut-off transfer would fail the size or checksum test
  // too, and that message would hide the cause.
  if (!written) return refuse(written.error());
  if (!closed) return refuse(Error{fmt::format("update: closing {}: {}", part.string(), std::strerror(errno))});
  // A size of 0 counts as not stated and skips this test.
  if (a.size > 0 && count != a.size)
    return refuse(Error{fmt::format("update: {} is {} bytes, the manifest says {}", a.name, count, a.size)});
  if (!same_checksum(crypto::hex(hash.finish()), a.sha256))
    return refuse(Error{fmt::format("update: {} does not match its checksum; refusing it", a.name)});
  if (auto r = platform::rename_replace(part, path); !r) return refuse(r.error());
  return path;
}

}  // namespace rilo::update
