/*
 * Renders text for messages so that unusual characters stay visible. quote walks a UTF-8 string
 * with decode_utf8, copies printable characters beyond ASCII as they are and sends the rest
 * through append_escaped; bytes that do not decode become hexadecimal escapes. quote_rune does the
 * same for one code point, in single quotes, and has to encode it first because it starts from a
 * number.
 */
#include "core/errors/errors.h"

#include <cstdint>

namespace rilo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  // char may be signed, so the byte is made unsigned before it is compared and masked.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It refuses overlong forms: C0 80 would
  // decode to 0, below the 0x80 a two-byte sequence must reach.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {0, 0};
  // The sequence is cut off by the end of the text.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each following byte adds six bits: D0 A4 gives 0x10, then (0x10 << 6) | 0x24 = 0x424.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not characters, even when their bytes are well
  // formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Whether a character is shown as it is: control and format characters,
// and the separators other than the plain space, are escaped.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
      r == 0x205F || r == 0x3000)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void append_escaped(std::string& out, char32_t r, char quote_char) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote mark in use is escaped, so an apostrophe stays plain inside double quotes.
  if (r == static_cast<char32_t>(quote_char)) {
    out += '\\';
    out += quote_char;
    return;
  }
  if (r < 0x80 && printable(r)) {
    out += static_cast<char>(r);
    return;
  }
  if (r < 0x80) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    // Starts at the highest digit, so leading zeros are kept and the width is fixed.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    // quote does not get here, because it copies every decoded character from 0x10000 up;
    // quote_rune does for numbers beyond Unicode, such as 0x110000.
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

// The first byte's high bits tell the length of the sequence, and each later byte carries six bits
// under the mark 0x80.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decode_utf8(s, i);
    if (len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      // Only one byte is skipped, so that a valid character right after a broken one is still
      // read.
      ++i;
      continue;
    }
    // ASCII always takes the other branch, because quotes and backslashes are printable and still
    // need escaping.
    if (r >= 0x80 && printable(r)) {
      out.append(s.substr(i, len));
    } else {
      append_escaped(out, r, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string quote_rune(char32_t r) {
  std::string out = "'";
  // The upper limit is needed here since r may be any number, while decode_utf8 has already
  // checked what quote sees.
  if (r >= 0x80 && printable(r) && r <= 0x10FFFF) {
    append_utf8(out, r);
  } else {
    append_escaped(out, r, '\'');
  }
  out += '\'';
  return out;
}

}  // namespace rilo
