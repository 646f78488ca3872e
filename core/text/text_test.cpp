/*
 * Checks lower, fold and plural against fixed tables, and lower also against ICU itself. The ICU
 * comparison works out the expected text at run time, so it reaches single letters, mixed text and
 * malformed UTF-8 that the table does not spell out.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace rilo::text {
namespace {

TEST(Text, LowerAndFoldCoverCyrillicAndKazakh) {
  struct Case {
    std::string_view in, lower;
  } cases[] = {
      {"МОЛОКО Milk", "молоко milk"},
      {"ҚАЗАҚША ӘҢҒҮҰӨҺІ", "қазақша әңғүұөһі"},
      {"Ёлка", "ёлка"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(fold(c.in), fold(c.lower)) << c.in;
  }
}

// Cyrillic letters are lowered without ICU: every letter of the block, alone
// and among others, must come out as ICU lowers it.
TEST(Text, LowerMatchesUnicodeAcrossTheCyrillicBlock) {
  auto icu_lower = [](std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
  };
  std::string all;
  for (UChar32 c = 0x400; c <= 0x4FF; ++c) {
    std::string one;
    icu::UnicodeString(c).toUTF8String(one);
    EXPECT_EQ(lower(one), icu_lower(one)) << std::hex << c;
    all += one;
  }
  // A capital sigma lowers to ς at the end of a word and to σ elsewhere, so ΣΑΣ gives σας: the
  // mixed text also covers lowering that depends on the neighbouring letters.
  EXPECT_EQ(lower("Abc " + all + " ΣΑΣ Ünïcode"), icu_lower("Abc " + all + " ΣΑΣ Ünïcode"));
  for (std::string_view broken : {"\xD0", "\xD0A", "A\xD1", "\x80\xD0\x90"})
    EXPECT_EQ(lower(broken), icu_lower(broken)) << broken;
}

TEST(Text, PluralTakesTheRussianForm) {
  // 11, 12 and 111 take the third form although they end in 1 or 2, while 21 and 1001 take the
  // form of 1. A negative number picks its form by magnitude and keeps its sign.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0 товаров"},  {1, "1 товар"},     {2, "2 товара"},     {4, "4 товара"},   {5, "5 товаров"},
      {11, "11 товаров"}, {12, "12 товаров"}, {21, "21 товар"},    {22, "22 товара"}, {111, "111 товаров"},
      {1001, "1001 товар"}, {-3, "-3 товара"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(plural(n, "{} товар", "{} товара", "{} товаров"), want) << n;
}

}  // namespace
}  // namespace rilo::text
