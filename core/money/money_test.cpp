/*
 * Pins the text, JSON and overflow behaviour of the three integer types in money.h. Each table
 * test feeds raw integers or text through one conversion and compares the result exactly, error
 * messages included, so rewording an error in ParseTenge fails here. The JSON test makes a round
 * trip through json::Writer and json::Fields, and the last two tests cover the arithmetic that
 * Amount and Qty inherit from one template.
 */
#include "core/money/money.h"

#include <gtest/gtest.h>

#include <limits>

namespace rilo::money {
namespace {

// The negative rows guard the sign: -5 / 100 is 0 in integer division, so the minus of "-0.05"
// cannot come from the whole part. The 64-bit minimum has no positive counterpart, so String()
// must print it without negating it as a signed number.
TEST(Money, AmountString) {
  struct Case {
    std::int64_t tiyn;
    const char* want;
  } cases[] = {
      {12345, "123.45"}, {5, "0.05"},       {0, "0.00"},
      {-5, "-0.05"},     {-1, "-0.01"},     {100000, "1000.00"},
      {-12300, "-123.00"},
      {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(Amount(c.tiyn).String(), c.want) << c.tiyn;
  EXPECT_TRUE(Amount(12300).WholeTenge());
  // Integer remainder keeps the sign of the dividend: -500 % 100 is 0, while -1 % 100 is -1 and so
  // not whole.
  EXPECT_TRUE(Amount(-500).WholeTenge());
  EXPECT_FALSE(Amount(12301).WholeTenge());
  EXPECT_FALSE(Amount(-1).WholeTenge());
}

// Only zeros at the end of the fraction go: 1250 gives "1.25" and 1010 gives "1.01", but 1001
// keeps both inner zeros. A fraction of nothing but zeros takes the point with it, as in "1" and
// "-3".
TEST(Money, QtyString) {
  struct Case {
    std::int64_t milli;
    const char* want;
  } cases[] = {
      {1000, "1"},     {1500, "1.5"},  {1250, "1.25"},   {1, "0.001"},    {0, "0"},
      {-250, "-0.25"}, {999, "0.999"}, {1010, "1.01"},   {1001, "1.001"}, {-3000, "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Qty(c.milli).String(), c.want) << c.milli;
  EXPECT_TRUE(Qty(0).IsZero());
  EXPECT_FALSE(Qty(1).IsZero());
}

// String() and Valid() are independent: a rate the catalogue refuses, such as 1250 or -250, still
// prints as a percentage. Only -1 prints as a word.
TEST(Money, VATRate) {
  struct Case {
    std::int32_t v;
    const char* want;
    bool valid;
  } cases[] = {
      {1600, "16%", true}, {1000, "10%", true},   {500, "5%", true},
      {0, "0%", true},     {-1, "exempt", true},  {1250, "12.5%", false},
      {505, "5.05%", false}, {1200, "12%", false}, {-250, "-2.5%", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VATRate(c.v).String(), c.want) << c.v;
    EXPECT_EQ(VATRate(c.v).Valid(), c.valid) << c.v;
  }
}

// Blanks around the number, no-break spaces among them, are dropped, and either side of the point
// may be empty. One decimal counts as tens of tiyn, so "120.5" is 12050. In "-.5" the sign must
// survive a missing whole part.
TEST(Money, ParseTengeAccepts) {
  struct Case {
    const char* in;
    std::int64_t tiyn;
  } cases[] = {
      {"120", 12000},   {"120.5", 12050}, {"120.50", 12050}, {"  0.99\t", 99},
      {"5.", 500},      {".5", 50},       {"-3.20", -320},   {"+7", 700},
      {"0.1", 10},      {"0.01", 1},      {"-0.5", -50},     {"-.5", -50},
      {"-+2", -200},    {"007.05", 705},  {"\u00a012\u00a0", 1200},
      {"92233720368547758.07", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = ParseTenge(c.in);
    // The assertion leaves the test on a refusal, so the next line never reads a value that is not
    // there.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->Tiyn(), c.tiyn) << c.in;
  }
}

// The messages show how far parsing got. "-abc" is reported as "abc" because the minus is taken
// off first, and "1.x" complains of "x0" because a single decimal is padded to two digits before
// it is read.
TEST(Money, ParseTengeRefuses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "money: empty amount"},
      {" \t\n", "money: empty amount"},
      {"1,50", R"(money: bad amount "1,50": strconv.ParseInt: parsing "1,50": invalid syntax)"},
      {"12.345", R"(money: "12.345" has more than two decimal places)"},
      {"1.005", R"(money: "1.005" has more than two decimal places)"},
      {"1.x", R"(money: bad fraction in "1.x": strconv.ParseInt: parsing "x0": invalid syntax)"},
      {"abc", R"(money: bad amount "abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"-abc", R"(money: bad amount "abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1 000", R"(money: bad amount "1 000": strconv.ParseInt: parsing "1 000": invalid syntax)"},
      {"99999999999999999999",
       R"(money: bad amount "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // Fits in 64 bits as tenge, but not once counted in tiyn.
      {"92233720368547758.08",
       R"(money: bad amount "92233720368547758.08": strconv.ParseInt: parsing "92233720368547758": value out of range)"},
      // A second sign would flip the sum; a bare sign or point is no number.
      {"--5", R"(money: bad amount "-5": strconv.ParseInt: parsing "-5": invalid syntax)"},
      {"1.-5", R"(money: bad fraction in "1.-5": strconv.ParseInt: parsing "-5": invalid syntax)"},
      {"-", R"(money: bad amount "": strconv.ParseInt: parsing "": invalid syntax)"},
      {".", R"(money: bad amount ".": strconv.ParseInt: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = ParseTenge(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << r->Tiyn();
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(Money, JsonIsPlainIntegers) {
  json::Writer w;
  // Amount() is zero, so empty_value makes omit_empty leave the key out of the text expected
  // below.
  w.put("price", Amount(-250)).put("qty", Qty(1500)).put("vat", kExempt).omit_empty("zero", Amount());
  auto v = w.done();
  EXPECT_EQ(json::write(v), R"({"price":-250,"qty":1500,"vat":-1})");

  Amount a;
  Qty q;
  VATRate r;
  auto f = *json::Fields::of(v);
  ASSERT_TRUE(f.get("price", a));
  ASSERT_TRUE(f.get("qty", q));
  ASSERT_TRUE(f.get("vat", r));
  EXPECT_EQ(a, Amount(-250));
  EXPECT_EQ(q, Qty(1500));
  EXPECT_EQ(r, kExempt);
  // A JSON string is refused even when it holds a decimal number; such text goes through
  // ParseTenge instead.
  EXPECT_FALSE(read(json::value("1.50"), a));
}

TEST(Money, Arithmetic) {
  EXPECT_EQ(Amount(150) + Amount(-50) - Amount(25), Amount(75));
  EXPECT_LT(Amount(-1), Amount(0));
  EXPECT_EQ(-Qty(250), Qty(-250));
}

// The last row mixes signs: minimum plus maximum is -1, which fits, so large operands alone are no
// reason to refuse.
TEST(Money, AddingRefusesToWrap) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t sum, add;
    bool ok;
    std::int64_t want;  // the sum afterwards (unchanged when refused)
  };
  const Case cases[] = {
      {10, 20, true, 30},
      {kMax - 1, 1, true, kMax},
      {kMax, 1, false, kMax},
      {kMin, -1, false, kMin},
      {kMin, kMax, true, -1},
  };
  // Each row runs for both types, as add_to is a friend generated separately for Amount and Qty.
  for (const auto& c : cases) {
    Amount a(c.sum);
    EXPECT_EQ(add_to(a, Amount(c.add)), c.ok) << c.sum << " + " << c.add;
    EXPECT_EQ(a, Amount(c.want));
    Qty q(c.sum);
    EXPECT_EQ(add_to(q, Qty(c.add)), c.ok);
    EXPECT_EQ(q, Qty(c.want));
  }
}

}  // namespace
}  // namespace rilo::money
