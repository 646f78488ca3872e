// Small cryptographic and encoding helpers over OpenSSL: secure random bytes,
// SHA-256, Ed25519 signature checks, Base64 (standard and URL-safe) and
// RFC 4648 Base32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

struct evp_md_ctx_st;  // OpenSSL's digest state

namespace rilo::crypto {

// n bytes from the operating system's secure random source.
Result<std::string> random_bytes(size_t n);

// 24 random bytes in unpadded URL-safe Base64 (32 characters): access keys,
// session ids and other random ids.
Result<std::string> random_token();

// The SHA-256 digest (32 raw bytes).
std::string sha256(std::string_view data);

// Lower-case hexadecimal.
std::string hex(std::string_view bytes);

// Base64 with the standard alphabet; `pad` adds the trailing "=".
std::string base64_std(std::string_view bytes, bool pad);
// Base64 with the URL-safe alphabet and no padding.
std::string base64_url(std::string_view bytes);
// Decodes standard Base64 without padding; refuses any other character.
Result<std::string> decode_base64_std_raw(std::string_view text);
// Decodes standard Base64 with its "=" fill (RFC 4648): the length must be a
// multiple of four.
Result<std::string> decode_base64_std(std::string_view text);

// SHA-256 over data given in pieces (a file as it downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view piece);
  // The digest (32 raw bytes); the hash then starts again.
  std::string finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Whether sig is a valid pure Ed25519 signature (RFC 8032) of message under
// the 32-byte public key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view sig);
// The other side, for the publisher's tools and the tests: the public key
// and the signature of a 32-byte private key (seed).
Result<std::string> ed25519_public_key(std::string_view private_key);
Result<std::string> ed25519_sign(std::string_view private_key, std::string_view message);

// RFC 4648 Base32 (A-Z, 2-7) without padding.
std::string base32(std::string_view bytes);

// Compares every byte whatever the earlier ones were; only a difference in
// length ends it early.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace rilo::crypto
