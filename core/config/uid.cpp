/*
 * Makes staff codes and access keys, and cleans and checks typed codes. Typed input should pass
 * NormalizeUID before ValidUID, which accepts neither lower case nor dashes.
 */
#include "core/config/uid.h"

#include "core/crypto/crypto.h"
#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

Result<std::string> NewStaffUID() {
  auto raw = crypto::random_bytes(6);
  if (!raw) return fail_wrap(raw.error(), "config: could not generate a staff id");
  std::string code;
  // The alphabet has exactly 32 characters, so the low five bits always give a valid index, and
  // every character is equally likely because 256 divides by 32.
  for (unsigned char c : *raw) code += kUIDAlphabet[c & 31];
  return code;
}

std::string NormalizeUID(std::string_view code) {
  std::string out;
  for (char c : text::trim_space(code)) {
    // Separators go wherever they stand: "abc-234" becomes "ABC234".
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool ValidUID(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (kUIDAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

Result<std::string> NewToken() { return crypto::random_token(); }

}  // namespace rilo::config
