#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

namespace rilo::crypto {
namespace {

TEST(Crypto, Base64Alphabets) {
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_std(bytes, true), "+/+/");
  EXPECT_EQ(base64_url(bytes), "-_-_");
  EXPECT_EQ(base64_std("ab", true), "YWI=");
  EXPECT_EQ(base64_std("ab", false), "YWI");
  EXPECT_EQ(*decode_base64_std_raw("YWI"), "ab");
  EXPECT_EQ(*decode_base64_std_raw("+/+/"), bytes);
  for (const char* bad : {"YWI=", "Y", "YW-_", "YWJ"}) EXPECT_FALSE(decode_base64_std_raw(bad)) << bad;
}

TEST(Crypto, Base32Rfc4648Vectors) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},       {"f", "MY"},         {"fo", "MZXQ"},
               {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}};
  for (const auto& c : cases) EXPECT_EQ(base32(c.in), c.want) << c.in;
}

TEST(Crypto, Sha256AndRandom) {
  EXPECT_EQ(hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = random_bytes(24), b = random_bytes(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace rilo::crypto
