#include "core/text/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rilo::text
