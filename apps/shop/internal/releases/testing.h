// A publisher in memory for tests: signed manifests and the files they name.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/release/release.h"
#include "core/update/update.h"

namespace rilo::releases::testing {

// The publisher's private key in tests.
inline const std::string kSeed(32, '\x05');

// A publisher in memory: a manifest signed with kSeed (or another key) and
// the files it names.
class Publisher : public update::Source {
 public:
  release::Signed doc;
  std::map<std::string, std::string> files;  // url -> bytes
  int manifests_asked = 0;
  std::string Describe() const override { return "test publisher"; }
  Result<release::Signed> Manifest(std::stop_token) override {
    ++manifests_asked;
    return doc;
  }
  Result<void> Download(std::stop_token, const release::Artifact& a, const update::Sink& sink) override {
    auto it = files.find(a.url);
    if (it == files.end()) return failf("update: {} answered 404 Not Found", a.url);
    return sink(it->second);
  }

  // Publishes a version with lane builds for the given machines and a server
  // build for linux/amd64; a build listed in broken gets a wrong checksum.
  void publish(const std::string& version, std::vector<std::string> machines, std::set<std::string> broken = {},
               const std::string& seed = kSeed) {
    release::Manifest m;
    m.version = version;
    m.released = "2026-12-01";
    m.notes = "notes of " + version;
    for (const auto& machine : machines) {
      const auto slash = machine.find('/');
      const std::string os = machine.substr(0, slash), arch = machine.substr(slash + 1);
      const std::string bytes = "lane " + version + " for " + machine;
      const std::string url = version + "/" + os + "-" + arch + "-lane";
      files[url] = bytes;
      m.files.push_back({os, arch, "lane.bin", url, std::int64_t(bytes.size()),
                         broken.contains(machine) ? std::string(64, '0') : crypto::hex(crypto::sha256(bytes))});
    }
    const std::string server = "server " + version;
    files[version + "/server"] = server;
    m.server.push_back({"linux", "amd64", "rilo-server", version + "/server", std::int64_t(server.size()),
                        crypto::hex(crypto::sha256(server))});
    const std::string payload = json::write(json::to_value(m));
    doc = {crypto::base64_std(payload, true), crypto::base64_std(*crypto::ed25519_sign(seed, payload), true)};
  }
};

}  // namespace rilo::releases::testing
