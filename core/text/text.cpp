#include "core/text/text.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace rilo::text {

namespace {
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size())));
}
}  // namespace

std::string_view trim_space(std::string_view s) {
  // Most texts start and end with a visible ASCII character.
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(std::size_t(begin), std::size_t(end - begin));
}

std::string lower(std::string_view s) {
  // Codes, ids and numbers are plain ASCII: no need for the Unicode tables.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  unicode(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string fold(std::string_view s) {
  std::string out;
  unicode(s).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

}  // namespace rilo::text
