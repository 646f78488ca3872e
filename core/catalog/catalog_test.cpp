/*
 * Checks the barcode and template rules, largely with tables whose rows give an input and the
 * expected result or error text. The barcode cases go from the bare check digit through strict to
 * lenient normalising. The template cases go from single patterns through whole sets, where order
 * matters, to a round trip through JSON. Messages are compared in full, so a change in wording, in
 * quoting or in the order of the checks shows up here.
 */
#include "core/catalog/catalog.h"

#include <gtest/gtest.h>

namespace rilo::catalog {
namespace {

TEST(Catalog, CheckDigit) {
  // Digits weigh 3, 1, 3 and so on from the right. Body "1" sums to 3 and gives '7', while "0"
  // sums to 0, which must come out as '0' and not as 10. For "0123456" the sum is 18+5+12+3+6+1+0
  // = 45, so the digit is '5'.
  struct Case {
    const char* body;
    char want;
  } cases[] = {{"400638133393", '1'}, {"9638507", '4'}, {"03600029145", '2'}, {"0", '0'},
               {"1", '7'}, {"0123456", '5'}};
  for (const auto& c : cases) {
    auto r = CheckDigit(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.want) << c.body;
  }
  EXPECT_EQ(CheckDigit("").error().message, R"(catalog: check digit body "" contains non-digits)");
  EXPECT_EQ(CheckDigit("12a").error().message,
            R"(catalog: check digit body "12a" contains non-digits)");
  EXPECT_EQ(CheckDigit("12345678901234").error().message,
            R"(catalog: check digit body "12345678901234" too long)");
}

// One row for both normalisers. An empty want marks a refusal, so the loops test its first
// character to choose between comparing the result and comparing the message; the strict test does
// not look at repair.
struct NormCase {
  const char* in;
  const char* want;   // GTIN, or empty when refused
  const char* error;  // message when refused
  Repair repair = Repair::None;
};

TEST(Catalog, NormalizeStrict) {
  // Messages about length or characters quote the text as given, spaces included, while the check
  // digit message quotes the trimmed code: compare the rows " 1234565" and " 4006381333932".
  NormCase cases[] = {
      {"4006381333931", "04006381333931", ""},
      {" 4006381333931\n", "04006381333931", ""},
      {"96385074", "00000096385074", ""},
      {"036000291452", "00036000291452", ""},
      {"04006381333931", "04006381333931", ""},
      {"", "", "catalog: empty barcode"},
      {"  ", "", "catalog: empty barcode"},
      {"4006381333932", "", R"(catalog: barcode "4006381333932" has check digit 2, want 1)"},
      {" 4006381333932", "", R"(catalog: barcode "4006381333932" has check digit 2, want 1)"},
      {"36000291452", "", R"(catalog: barcode "36000291452" has non-standard length 11)"},
      {" 1234565", "", R"(catalog: barcode " 1234565" has non-standard length 7)"},
      {"400638 1333931", "", R"(catalog: barcode "400638 1333931" contains non-digits)"},
      {"123456789012345", "", R"(catalog: barcode "123456789012345" is longer than 14 digits)"},
  };
  for (const auto& c : cases) {
    auto r = Normalize(c.in);
    if (*c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Catalog, NormalizeLenient) {
  // Short codes are padded to 8 digits, those of 9 to 11 digits to 12. "36000291452" becomes
  // 036000291452, whose check digit 2 holds; "1234567" becomes 01234567, whose body calls for 5,
  // so it is refused with the inner message about the padded code.
  NormCase cases[] = {
      {"4006381333931", "04006381333931", ""},
      {"36000291452", "00036000291452", "", Repair::ZeroPadded},
      {"1234565", "00000001234565", "", Repair::ZeroPadded},
      {"0", "00000000000000", "", Repair::ZeroPadded},
      {"1234567", "",
       R"(catalog: barcode "1234567" could not be repaired: catalog: barcode "01234567" has check digit 7, want 5)"},
      {"3600029145", "",
       R"(catalog: barcode "3600029145" could not be repaired: catalog: barcode "003600029145" has check digit 5, want 3)"},
      {"123456789012345", "", R"(catalog: barcode "123456789012345" is longer than 14 digits)"},
      {"12 34", "", R"(catalog: barcode "12 34" contains non-digits)"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeLenient(c.in);
    if (*c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->gtin, c.want);
      EXPECT_EQ(r->repair, c.repair) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Catalog, Names) {
  EXPECT_EQ(String(Repair::None), "none");
  EXPECT_EQ(String(Repair::ZeroPadded), "zero-padded");
  // A value outside the enumerators is legal for an enum with a fixed underlying type, so the
  // printer needs an answer for it.
  EXPECT_EQ(String(Repair(7)), "none");
  EXPECT_EQ(String(ValueKind::WeightGrams), "weight-grams");
  EXPECT_EQ(String(ValueKind::PriceTenge), "price-tenge");
  EXPECT_EQ(String(ValueKind::PriceTiyn), "price-tiyn");
  EXPECT_EQ(String(ValueKind(0)), "unknown");
}

TEST(Catalog, ValidateTemplate) {
  // Lengths are counted in bytes and positions from zero. The Cyrillic letter takes two bytes,
  // which makes its pattern 12 long, so that row passes the length check and reaches the character
  // check.
  struct Case {
    EmbeddedTemplate t;
    const char* error;  // empty when valid
  } cases[] = {
      {{"w", "22IIIIIVVVVVC", ValueKind::WeightGrams}, ""},
      {{"p", "2XIIIIVVVVVC", ValueKind::PriceTiyn}, ""},
      {{"", "22IIIIIVVVVVC", ValueKind::WeightGrams}, "catalog: embedded template has no name"},
      {{"w", "22IIIIIVVVVC", ValueKind::WeightGrams}, ""},
      {{"w", "22IIIVVVC", ValueKind::WeightGrams},
       R"(catalog: template "w" length 9 is not a GTIN length)"},
      {{"w", "22IIIIIVVVVCV", ValueKind::WeightGrams},
       R"(catalog: template "w" has 'C' at position 11, must be last)"},
      {{"w", "22IIIIIVVVVYC", ValueKind::WeightGrams},
       R"(catalog: template "w" has invalid pattern char 'Y')"},
      // The character is read whole, not byte by byte.
      {{"w", "2ЖIIIIVVVVC", ValueKind::WeightGrams},
       R"(catalog: template "w" has invalid pattern char 'Ж')"},
      {{"w", "XXIIIIIVVVVVC", ValueKind::WeightGrams},
       R"(catalog: template "w" has no literal prefix, it would match every barcode)"},
      {{"w", "22XXXXXVVVVVC", ValueKind::WeightGrams},
       R"(catalog: template "w" extracts no item code)"},
      {{"w", "22IIIIIXXXXXC", ValueKind::WeightGrams}, R"(catalog: template "w" extracts no value)"},
      {{"w", "22IIIIIVVVVVX", ValueKind::WeightGrams},
       R"(catalog: template "w" must have exactly one 'C')"},
      {{"w", "22IIIIIVVVVVC", ValueKind(4)}, R"(catalog: template "w" has invalid value kind 4)"},
      {{"w", "22IIIIIVVVVVC", ValueKind(0)}, R"(catalog: template "w" has invalid value kind 0)"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.t);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.t.Pattern << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.t.Pattern;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Catalog, ValidateSetShadowing) {
  // X also covers the second 2, so general accepts every code that specific does, and only the
  // order general before specific is an error. other_len has 8 characters and cannot clash with
  // the 13-character patterns; it stands between the pair to show that templates which are not
  // neighbours are compared too.
  EmbeddedTemplate specific{"shop", "22IIIIIVVVVVC", ValueKind::WeightGrams};
  EmbeddedTemplate general{"any2", "2XIIIIIVVVVVC", ValueKind::PriceTenge};
  EmbeddedTemplate other_len{"short", "2IIIVVVC", ValueKind::PriceTenge};
  EmbeddedTemplate broken{"", "2XIIIIIVVVVVC", ValueKind::PriceTenge};
  struct Case {
    EmbeddedSet set;
    const char* error;
  } cases[] = {
      {{}, ""},
      {{specific, general}, ""},
      {{general, other_len, specific},
       R"(catalog: template "any2" shadows "shop"; order the more specific prefix first)"},
      // Identical prefixes shadow each other whichever comes first.
      {{specific, other_len, specific},
       R"(catalog: template "shop" shadows "shop"; order the more specific prefix first)"},
      // A broken template is reported before any shadowing.
      {{general, specific, broken}, "catalog: embedded template has no name"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.set);
    if (!*c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Catalog, TemplateJson) {
  EmbeddedSet set{{"w<1>", "22IIIIIVVVVVC", ValueKind::WeightGrams},
                  {"p", "2XIIIIIVVVVVC", ValueKind::PriceTiyn}};
  std::string text = json::write(json::to_value(set));
  EXPECT_EQ(text, R"([{"Name":"w\u003c1\u003e","Pattern":"22IIIIIVVVVVC","Value":1},)"
                  R"({"Name":"p","Pattern":"2XIIIIIVVVVVC","Value":3}])");
  EmbeddedSet back;
  ASSERT_TRUE(json::read(*json::parse_first(text), back));
  // Stops here on a wrong size, so that the indexing below stays inside the vector.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Name, "w<1>");
  EXPECT_EQ(back[1].Pattern, "2XIIIIIVVVVVC");
  EXPECT_EQ(back[1].Value, ValueKind::PriceTiyn);
  // The kind is read from a number; its printed name is refused.
  EXPECT_FALSE(json::read(*json::parse_first(R"([{"Value":"weight-grams"}])"), back));

  // 2^32 + 1 must not wrap onto weight-grams.
  EmbeddedTemplate wide;
  ASSERT_TRUE(json::read(*json::parse_first(R"({"Name":"w","Pattern":"22IIIIIVVVVVC","Value":4294967297})"), wide));
  auto r = Validate(wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(catalog: template "w" has invalid value kind 4294967297)");
}

}  // namespace
}  // namespace rilo::catalog
