/*
 * Checks that a release document carries the publisher's signature, and reads and compares version
 * texts. Verify decodes the two Base64 texts, checks the signature over the payload's bytes and
 * only then parses those same bytes, so no unsigned manifest reaches the caller. ParseKey produces
 * the raw 32 bytes that Verify takes as its key. ParseVersion serves both comparisons, which
 * return a plain bool and so do not report a text that fails to parse.
 */
#include "core/release/release.h"

#include <charconv>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/text/text.h"

namespace rilo::release {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

bool plain_version(std::string_view s) { return s.find_first_of("-+") == std::string_view::npos; }

}  // namespace

Result<std::string> ParseKey(std::string_view text) {
  auto key = crypto::decode_base64_std(text::trim_space(text));
  if (!key) return failf("release: the key is not base64: {}", key.error().message);
  if (key->size() != kKeySize) return failf("release: a public key is {} bytes, got {}", kKeySize, key->size());
  return *key;
}

std::optional<std::string> parse_or_nil(std::string_view text) {
  if (text::trim_space(text).empty()) return std::nullopt;
  auto key = ParseKey(text);
  if (!key) return std::nullopt;
  return *key;
}

Result<void> Verify(const Signed& doc, std::string_view key, Manifest* target) {
  if (key.size() != kKeySize) return fail("release: no signing key is compiled into this build");
  auto payload = crypto::decode_base64_std(doc.payload);
  if (!payload) return failf("release: the payload is not readable: {}", payload.error().message);
  auto signature = crypto::decode_base64_std(doc.signature);
  if (!signature) return failf("release: the signature is not readable: {}", signature.error().message);
  if (signature->size() != kSignatureSize)
    return failf("release: the signature is {} bytes, expected {}", signature->size(), kSignatureSize);
  if (!crypto::ed25519_verify(key, *payload, *signature))
    return fail("release: this file was not signed by the publisher of this program", std::string(kBadSignature));
  // Without a target only the signature is checked, so a signed payload that is no manifest still
  // succeeds.
  if (!target) return {};
  auto manifest = json::decode<Manifest>(*payload);
  // The manifest is decoded into a local, so a failure leaves target as it was.
  if (!manifest) return std::unexpected(manifest.error());
  *target = std::move(*manifest);
  return {};
}

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = text::trim_space(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // With no suffix the search gives npos and the whole text stays. The cut comes before the split,
  // so "2.8.-3" becomes "2.8." and fails on its empty third part.
  s = s.substr(0, s.find_first_of("-+"));
  std::int64_t parts[3];
  std::string_view rest = s;
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const bool last = i == 2;
    if ((dot == std::string_view::npos) != last || part.empty()) return failf("release: \"{}\" is not a version like 1.4.2", s);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // The number must fill its whole part: "2x" stops early, and a value too large for 64 bits
    // sets ec.
    if (ec != std::errc() || end != part.data() + part.size() || parts[i] < 0)
      return failf("release: \"{}\" is not a version like 1.4.2", s);
    if (!last) rest = rest.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool same_release(std::string_view a, std::string_view b) {
  // A suffix on either side forces the comparison as text, so "2.8.3-rc1" and "2.8.3" differ
  // although both parse to the same numbers.
  if (plain_version(a) && plain_version(b)) {
    auto va = ParseVersion(a), vb = ParseVersion(b);
    if (va && vb) return *va == *vb;
  }
  return text::trim_space(a) == text::trim_space(b);
}

// Suffixes do not count here: "2.8.3" is not newer than "2.8.3-rc1".
bool newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

}  // namespace rilo::release
