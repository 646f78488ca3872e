#include "core/mail/encode.h"

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::mail {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr size_t kLineWidth = 76;
// An encoded word is at most 75 characters, "=?utf-8?q?" and "?=" included.
constexpr size_t kWordPayload = 75 - 12;

bool printable_ascii(std::string_view s) {
  for (unsigned char b : s)
    if ((b < ' ' || b > '~') && b != '\t') return false;
  return true;
}

// The text with control characters (tab aside) as blanks.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) c = ' ';
  return out;
}

// Kept as they are inside a "Q" word: what RFC 2047 allows even in a
// display name, so the word never needs quoting.
bool q_plain(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' ||
         b == '*' || b == '+' || b == '-' || b == '/';
}

// The "Q" form of one byte.
std::string q_byte(unsigned char b) {
  if (b == ' ') return "_";
  if (q_plain(b)) return std::string(1, static_cast<char>(b));
  return fmt::format("={:02X}", b);
}

// Bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t sequence_length(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  size_t k = 1;
  while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Characters that end a display name unless it is quoted.
bool name_special(char c) {
  return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
}

std::string part(std::string_view boundary, std::string_view type, std::string_view body) {
  std::string out = fmt::format(
      "--{}\r\nContent-Type: {}; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n",
      boundary, type);
  out += wrap(crypto::base64_std(body, true));
  out += kCRLF;
  return out;
}

}  // namespace

std::string encode_word(std::string_view header_text) {
  const std::string text = one_line(header_text);
  if (printable_ascii(text)) return text;
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";  // folded: each word on its own line
    out += "=?utf-8?q?" + word + "?=";
    word.clear();
  };
  // Words end between characters, never inside one.
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) piece += q_byte(static_cast<unsigned char>(text[i + k]));
    if (!word.empty() && word.size() + piece.size() > kWordPayload) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

std::string encode_name(std::string_view display_name) {
  const std::string name = one_line(display_name);
  if (!printable_ascii(name)) return encode_word(name);
  bool special = false;
  for (char c : name) special = special || name_special(c);
  if (!special) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string wrap(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / kLineWidth * 2);
  for (size_t i = 0; i < text.size(); i += kLineWidth) {
    if (i) out += kCRLF;
    out += text.substr(i, kLineWidth);
  }
  return out;
}

std::string compose(const Config& c, const Message& m, Time now) {
  const std::string boundary = fmt::format("rilo-{}", now.time_since_epoch().count());
  std::string out;
  out += fmt::format("From: {}\r\n", c.Address());
  out += fmt::format("To: {}\r\n", text::trim_space(m.To));
  out += fmt::format("Subject: {}\r\n", encode_word(m.Subject));
  out += fmt::format("Date: {}\r\n", format_rfc5322(now));
  out += "MIME-Version: 1.0\r\n";
  out += fmt::format("Content-Type: multipart/alternative; boundary={}\r\n\r\n", quote(boundary));
  out += part(boundary, "text/plain", m.Text);
  if (!text::trim_space(m.HTML).empty()) out += part(boundary, "text/html", m.HTML);
  out += fmt::format("--{}--\r\n", boundary);
  return out;
}

std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  bool line_start = true;
  for (char ch : message) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  if (!line_start) out += kCRLF;
  out += ".\r\n";
  return out;
}

}  // namespace rilo::mail
