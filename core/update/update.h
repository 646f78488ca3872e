// Fetching releases: where they come from (a Source; the publisher's web
// site is WebSource in web.h) and the Checker that downloads a build to disk
// and keeps it only when its size and SHA-256 are right. Builds are streamed
// to a ".part" file, never held whole in memory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/release/release.h"

namespace rilo::update {

namespace fs = std::filesystem;

// Receives a download piece by piece; an error ends the download.
using Sink = std::function<Result<void>(std::string_view)>;

// Whether two hexadecimal SHA-256 texts are the same ignoring case; an empty
// checksum never matches.
bool same_checksum(std::string_view a, std::string_view b);

class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Describe() const = 0;
  virtual Result<release::Signed> Manifest(std::stop_token stop) = 0;
  virtual Result<void> Download(std::stop_token stop, const release::Artifact& a, const Sink& sink) = 0;
};

class Checker {
 public:
  // Without a source every fetch fails with "update: no update source".
  explicit Checker(std::shared_ptr<Source> source);

  Result<release::Signed> FetchSigned(std::stop_token stop);
  // Downloads a to path through path + ".part"; the file appears under its
  // name only when its size (when the manifest states one) and SHA-256 match.
  Result<fs::path> FetchArtifact(std::stop_token stop, const fs::path& path, const release::Artifact& a);

 private:
  Result<Source*> source();

  std::shared_ptr<Source> source_;
};

}  // namespace rilo::update
