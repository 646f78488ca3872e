/*
 * Checks the encodings, digests and signatures against published vectors and small hand-made
 * values, and checks that malformed input is refused. Where a function has an inverse or a second
 * form, the two are compared with each other: decoding with encoding, the digest in pieces with
 * the digest in one call, signing with the vectors that verification accepts.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

namespace rilo::crypto {
namespace {

TEST(Crypto, Base64Alphabets) {
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_std(bytes, true), "+/+/");
  EXPECT_EQ(base64_url(bytes), "-_-_");
  EXPECT_EQ(base64_std("ab", true), "YWI=");
  EXPECT_EQ(base64_std("ab", false), "YWI");
  EXPECT_EQ(*decode_base64_std_raw("YWI"), "ab");
  EXPECT_EQ(*decode_base64_std_raw("+/+/"), bytes);
  // In turn: padding where none is allowed, a lone character, the URL-safe alphabet, and set bits
  // after the last whole byte.
  for (const char* bad : {"YWI=", "Y", "YW-_", "YWJ"}) EXPECT_FALSE(decode_base64_std_raw(bad)) << bad;
}

TEST(Crypto, PaddedBase64) {
  EXPECT_EQ(*decode_base64_std("YWI="), "ab");
  EXPECT_EQ(*decode_base64_std("YQ=="), "a");
  EXPECT_EQ(*decode_base64_std(""), "");
  // "YWI", "YQ=" and "YW I=" fail on their length; the others have four characters and fail in the
  // raw decoder.
  for (const char* bad : {"YWI", "YQ=", "Y===", "YW=I", "YWJ=", "YW I="}) EXPECT_FALSE(decode_base64_std(bad)) << bad;
}

// Reads two digits per byte; an odd last digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Keys, messages and signatures are written in hexadecimal, so the message "72" is the single byte
// 0x72.
TEST(Crypto, Ed25519Rfc8032Vectors) {
  const struct {
    const char *key, *message, *sig;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
       "bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
       "02aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    const std::string key = unhex(v.key), message = unhex(v.message), sig = unhex(v.sig);
    EXPECT_TRUE(ed25519_verify(key, message, sig)) << v.key;
    std::string other = message + "x";
    EXPECT_FALSE(ed25519_verify(key, other, sig));
    std::string flipped = sig;
    // One changed bit is enough to make the signature invalid.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, message, flipped));
    EXPECT_FALSE(ed25519_verify(key.substr(1), message, sig));  // a short key
    EXPECT_FALSE(ed25519_verify(key, message, sig.substr(1)));  // a short signature
  }
  // Signing with vector 1's private key gives its public key and signature.
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // value_or turns a failure into an empty string, so it appears as a mismatch instead of reading
  // a value that is not there.
  EXPECT_EQ(ed25519_public_key(seed).value_or(""), unhex(vectors[0].key));
  EXPECT_EQ(ed25519_sign(seed, "").value_or(""), unhex(vectors[0].sig));
  EXPECT_FALSE(ed25519_sign(seed.substr(1), ""));
  // One vector's signature under the other's key.
  EXPECT_FALSE(ed25519_verify(unhex(vectors[1].key), "", unhex(vectors[0].sig)));
}

// Inputs of zero to five bytes cover each possible remainder: five bytes are 40 bits, exactly
// eight characters, and every shorter one except the empty input ends in a partly filled
// character.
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
  Sha256 pieces;
  pieces.add("a");
  // An empty piece must leave the digest as it was.
  pieces.add("");
  pieces.add("bc");
  EXPECT_EQ(pieces.finish(), sha256("abc"));
  EXPECT_EQ(pieces.finish(), sha256("")) << "finishing starts again";
  auto a = random_bytes(24), b = random_bytes(24);
  // Both must have succeeded before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  // Two equal draws of 24 random bytes are too unlikely to make this test unstable.
  EXPECT_NE(*a, *b);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  // The difference sits in the last byte, so a comparison that stopped early would miss it.
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace rilo::crypto
