// The publisher's web site as a release source: the signed manifest from its
// address, and builds from the same host only (relative names resolve next
// to the manifest).
#pragma once

#include <chrono>
#include <string>

#include "core/update/update.h"

namespace rilo::update {

class WebSource final : public Source {
 public:
  explicit WebSource(std::string manifest_url, std::chrono::milliseconds timeout = std::chrono::minutes(5));

  std::string Describe() const override { return url_; }
  Result<release::Signed> Manifest(std::stop_token stop) override;
  Result<void> Download(std::stop_token stop, const release::Artifact& a, const Sink& sink) override;

  // The artifact's address resolved against the manifest's: http or https,
  // and the manifest's host and port.
  Result<std::string> Resolve(std::string_view ref) const;

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace rilo::update
