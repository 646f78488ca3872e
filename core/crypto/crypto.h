// Small cryptographic and encoding helpers over OpenSSL: secure random bytes,
// SHA-256, Base64 (standard and URL-safe) and RFC 4648 Base32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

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

// RFC 4648 Base32 (A-Z, 2-7) without padding.
std::string base32(std::string_view bytes);

// Compares every byte whatever the earlier ones were; only a difference in
// length ends it early.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace rilo::crypto
