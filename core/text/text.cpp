#include "core/text/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace rilo::text {

namespace {
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size())));
}
}  // namespace

std::string lower(std::string_view s) {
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
