/*
 * Tests how wrap joins contexts while keeping the kind, and how quote and quote_rune escape text.
 */
#include "core/errors/errors.h"

#include <gtest/gtest.h>

namespace rilo {
namespace {

TEST(Errors, WrapKeepsKindAndJoinsText) {
  Error cause{"disk full", "io"};
  // The inner wrap gives "writing x: disk full", the outer one puts "store: " before it, and the
  // kind "io" passes through both.
  Error e = wrap(wrap(cause, "writing x"), "store");
  EXPECT_EQ(e.message, "store: writing x: disk full");
  EXPECT_TRUE(e.is("io"));
  EXPECT_FALSE((Error{"plain", ""}.is("")));
}

TEST(Errors, QuoteEscapesWhatIsNotPrintable) {
  // A no-break space is valid UTF-8 but is escaped like a control character, while Cyrillic
  // letters stay.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"Молоко", "\"Молоко\""},
      {std::string("\x01", 1), R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u00a0", R"("\u00a0")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Errors, QuoteRune) {
  EXPECT_EQ(quote_rune(U'A'), "'A'");
  EXPECT_EQ(quote_rune(U'\''), R"('\'')");
  EXPECT_EQ(quote_rune(U'Ж'), "'Ж'");
  EXPECT_EQ(quote_rune(U'\n'), R"('\n')");
}

}  // namespace
}  // namespace rilo
