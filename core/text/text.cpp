#include "core/text/text.h"

#include <algorithm>

#include <memory>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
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

namespace {

// The Cyrillic block's lower case (U+0400 to U+04FF): every capital there
// maps to a small letter of the same block, as in the Unicode tables.
char32_t cyrillic_lower(char32_t c) {
  if (c < 0x410) return c + 0x50;  // Ѐ..Џ
  if (c < 0x430) return c + 0x20;  // А..Я
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return c | 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && (c & 1)) return c + 1;
  return c;
}

}  // namespace

std::string lower(std::string_view s) {
  // Shop texts are ASCII, Russian and Kazakh: those letters are mapped here,
  // anything else goes to ICU (searches lower thousands of names at a time).
  std::string out(s);
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
      ++i;
      continue;
    }
    const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
    if (c < 0xD0 || c > 0xD3 || (next & 0xC0) != 0x80) {
      out.clear();
      unicode(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
      return out;
    }
    const char32_t small = cyrillic_lower(char32_t((c & 0x1F) << 6 | (next & 0x3F)));
    out[i] = static_cast<char>(0xC0 | (small >> 6));
    out[i + 1] = static_cast<char>(0x80 | (small & 0x3F));
    i += 2;
  }
  return out;
}

std::string fold(std::string_view s) {
  std::string out;
  unicode(s).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

std::string plural(std::int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  // The rules are ICU's for Russian; made once and only read afterwards.
  static const std::unique_ptr<icu::PluralRules> rules = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> r(icu::PluralRules::forLocale(icu::Locale("ru"), status));
    return U_SUCCESS(status) ? std::move(r) : nullptr;
  }();
  std::string_view form = many;
  if (rules) {
    icu::UnicodeString category = rules->select(static_cast<double>(n));
    if (category == u"one") form = one;
    else if (category == u"few") form = few;
  }
  return fmt::format(fmt::runtime(form), n);
}

}  // namespace rilo::text
