// Staff codes and access keys.
//
// A staff code is 6 characters of an alphabet without I, O, 0 and 1, so that
// it can be read aloud and typed without confusion.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace rilo::config {

inline constexpr std::string_view kUIDAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A new random staff code.
Result<std::string> NewStaffUID();

// The canonical form of a typed code: trimmed, upper case, without blanks,
// dashes and underscores.
std::string NormalizeUID(std::string_view code);

// Whether a code is exactly 6 characters of the staff-code alphabet.
bool ValidUID(std::string_view code);

// A new access key: 24 random bytes in URL-safe Base64 without padding
// (32 characters). Lane and import keys, device keys and random record ids.
Result<std::string> NewToken();

}  // namespace rilo::config
