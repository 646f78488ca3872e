// Releases as the publisher signs them: the signed document, the manifest it
// carries, the signature check against the publisher's Ed25519 key, and
// version texts read and compared. Lanes get the signed document as it was
// fetched, so they can check it themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/record.h"

namespace rilo::release {

// The document on the wire: the manifest's JSON text and its signature, both
// in standard Base64. The signature covers the payload's bytes as sent, so
// the manifest is never re-encoded on its way to the lanes.
struct Signed {
  std::string payload;
  std::string signature;
};

// One downloadable file.
struct Artifact {
  std::string os, arch, name, url;
  std::int64_t size = 0;  // 0 or less: not stated
  std::string sha256;     // hexadecimal, compared ignoring case
};

struct Manifest {
  std::string version, released, notes;
  std::vector<Artifact> files;   // lane builds
  std::vector<Artifact> server;  // server builds
  std::string minimum;           // carried for the lanes
};

// Error kind of a signature that does not verify.
inline constexpr std::string_view kBadSignature = "signature";

// The publisher's key from 44 characters of standard Base64.
Result<std::string> ParseKey(std::string_view text);
// The key, or none when the text is empty or does not parse.
std::optional<std::string> parse_or_nil(std::string_view text);
// The key compiled into this program.
std::string_view builtin_key();

// Checks the signature of doc under key (32 bytes; anything else verifies
// nothing) and, when target is given, reads the manifest into it.
Result<void> Verify(const Signed& doc, std::string_view key, Manifest* target = nullptr);

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "2.8.3", "v2.8.3", "2.8.3-rc1" and "2.8.3+63f5437" all read as 2.8.3.
Result<Version> ParseVersion(std::string_view text);

// Whether two version texts name the same release: as versions when both
// are plain versions (no "-" or "+"), otherwise as texts.
bool same_release(std::string_view a, std::string_view b);

// Whether a is a later release than b: false when either does not read.
bool newer(std::string_view a, std::string_view b);

template <json::FieldsOf<Signed> R, class V>
void fields(R& r, V& v) {
  v("payload", r.payload);
  v("signature", r.signature);
}

template <json::FieldsOf<Artifact> R, class V>
void fields(R& r, V& v) {
  v("os", r.os);
  v("arch", r.arch);
  v("name", r.name);
  v("url", r.url);
  v("size", r.size);
  v("sha256", r.sha256);
}

template <json::FieldsOf<Manifest> R, class V>
void fields(R& r, V& v) {
  v("version", r.version);
  v("released", r.released);
  v.omit("notes", r.notes);
  v("files", r.files);
  v.omit("server", r.server);
  v.omit("minimum", r.minimum);
}

}  // namespace rilo::release
