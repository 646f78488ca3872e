// Staff PINs and their stored hashes.
//
// A PIN is 4 to 8 decimal digits. Only its Argon2id hash is kept, written as
// "argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<digest>" with salt and
// digest in standard Base64 without padding. Every check costs one Argon2id
// derivation; an unknown staff code is made to cost the same through a
// process-wide comparison hash.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace rilo::config {

// Costs of every newly written hash.
inline constexpr int kPINMemoryKiB = 65536;
inline constexpr int kPINPasses = 3;
inline constexpr int kPINLanes = 2;
inline constexpr int kPINSaltBytes = 16;
inline constexpr int kPINDigestBytes = 32;

// Nothing, or why the text is not a PIN (length first, then digits).
Result<void> ValidatePINFormat(std::string_view pin);

// A new hash of the PIN with a fresh random salt.
Result<std::string> HashPIN(std::string_view pin);

// Whether the PIN matches the hash. A hash that cannot be read simply does
// not match. The digests are compared in constant time.
bool VerifyPIN(std::string_view hash, std::string_view pin);

// A random 4-digit PIN that is not all one digit nor a straight run up or down.
Result<std::string> NewPIN();

// A hash of a fixed PIN, made once per process on first use. A look-up that
// found nobody verifies against it, only so that it costs what a wrong PIN
// costs; the outcome is ignored.
const std::string& comparison_hash();

namespace detail {
// The parts of a readable hash (exposed for tests of the reader).
struct PINHash {
  int memory = 0, passes = 0, lanes = 0;
  std::string salt, digest;  // raw bytes
};
Result<PINHash> parse_pin_hash(std::string_view hash);
}  // namespace detail

}  // namespace rilo::config
