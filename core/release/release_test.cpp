/*
 * Exercises the reading of keys, the signature check and the version comparisons. Key pairs come
 * from fixed seeds, and sign builds documents the way a publisher would, so the tests need no
 * stored signatures. Refusals are listed in tables that pair an input with the start of its
 * message, and for signatures also with the error kind. Each refused document must leave the
 * manifest empty as well.
 */
#include "core/release/release.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"

namespace rilo::release {
namespace {

// Seeds are 32 bytes long, and Ed25519 is deterministic, so keys and signatures are the same on
// every run. The second seed stands for a different publisher.
const std::string kSeed(32, '\x07');
const std::string kOtherSeed(32, '\x08');

std::string key_of(const std::string& seed) { return *crypto::ed25519_public_key(seed); }

// Signs the raw payload and encodes afterwards, the reverse of what Verify does. Signing the
// Base64 text instead would make every document fail.
Signed sign(std::string_view payload, const std::string& seed = kSeed) {
  return {crypto::base64_std(payload, true), crypto::base64_std(*crypto::ed25519_sign(seed, payload), true)};
}

constexpr std::string_view kManifest =
    R"({"version":"2.9.0","released":"2026-12-01","notes":"Быстрее","files":[{"os":"windows","arch":"amd64",)"
    R"("name":"lane.exe","url":"lane.exe","size":3,"sha256":"AB"}],"server":[{"os":"linux","arch":"amd64",)"
    R"("name":"rilo-server","url":"/b/rilo-server","size":0,"sha256":"cd"}]})";

TEST(ReleaseKeys, ParseKey) {
  const std::string key = key_of(kSeed);
  // The spaces and the newline around the key check that ParseKey trims before decoding.
  EXPECT_EQ(ParseKey("  " + crypto::base64_std(key, true) + "\n").value_or(""), key);
  // Catches a built-in key that was mistyped into something unreadable or of the wrong length; it
  // cannot tell whether the key is the right one.
  EXPECT_EQ(ParseKey(builtin_key()).value_or("").size(), 32u);

  const struct {
    std::string text, want;
  } bad[] = {
      {crypto::base64_std(key.substr(1), true), "release: a public key is 32 bytes, got 31"},
      {"not base64!", "release: the key is not base64: "},
  };
  for (const auto& c : bad) {
    auto r = ParseKey(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, because the base64 message ends with the decoder's own text.
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
    EXPECT_FALSE(parse_or_nil(c.text));
  }
  EXPECT_FALSE(parse_or_nil(" "));
}

TEST(ReleaseSignatures, VerifyAcceptsOnlyThePublishersBytes) {
  const std::string key = key_of(kSeed);
  Manifest m;
  ASSERT_TRUE(Verify(sign(kManifest), key, &m));
  EXPECT_EQ(m.version, "2.9.0");
  EXPECT_EQ(m.notes, "Быстрее");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].size, 3);
  ASSERT_EQ(m.server.size(), 1u);
  EXPECT_EQ(m.server[0].url, "/b/rilo-server");

  std::string tampered(kManifest);
  // Turns 2.9.0 into 3.9.0, which is still valid JSON of the same length, so nothing but the
  // signature can give the change away. The signature in changed was made over the untouched text.
  tampered[tampered.find("2.9.0")] = '3';
  Signed changed = sign(kManifest);
  changed.payload = crypto::base64_std(tampered, true);
  Signed short_sig = sign(kManifest);
  // One byte short, so the length check answers before any verification; that is why this case
  // expects an empty kind and not kBadSignature.
  short_sig.signature = crypto::base64_std(std::string(63, 'x'), true);
  Signed unreadable = sign(kManifest);
  unreadable.payload = "%%%";
  Signed unreadable_sig = sign(kManifest);
  unreadable_sig.signature = "abc";

  const struct {
    const char* name;
    Signed doc;
    std::string key, want, kind;
  } cases[] = {
      {"one byte changed", changed, key, "release: this file was not signed by the publisher of this program",
       std::string(kBadSignature)},
      {"another key", sign(kManifest, kOtherSeed), key,
       "release: this file was not signed by the publisher of this program", std::string(kBadSignature)},
      {"no key", sign(kManifest), "", "release: no signing key is compiled into this build", ""},
      {"short key", sign(kManifest), key.substr(1), "release: no signing key is compiled into this build", ""},
      {"63-byte signature", short_sig, key, "release: the signature is 63 bytes, expected 64", ""},
      {"payload not base64", unreadable, key, "release: the payload is not readable: ", ""},
      {"signature not base64", unreadable_sig, key, "release: the signature is not readable: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest out;
    auto r = Verify(c.doc, c.key, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
    // The kind is what lets a caller tell a signature that does not verify from a missing key or
    // an unreadable document.
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(out.version.empty());
  }

  // A good signature over text that is not a manifest fails only when read.
  const Signed not_json = sign("not json");
  // The first call has no target and stops after the signature; the second goes on to parse "not
  // json" and must fail.
  EXPECT_TRUE(Verify(not_json, key));
  Manifest out;
  EXPECT_FALSE(Verify(not_json, key, &out));
}

TEST(ReleaseVersions, ParseVersion) {
  // "02.08.03" is accepted because the parts are read as decimal numbers, so leading zeros make no
  // difference.
  for (auto ok : {"2.8.3", "v2.8.3", "2.8.3-rc1", "2.8.3+63f5437", " 2.8.3 ", "02.08.03"}) {
    auto v = ParseVersion(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(*v, (Version{2, 8, 3})) << ok;
  }
  // Messages quote the text after trimming and cutting: "v2..3-rc1" is reported as "2..3", without
  // its prefix and suffix.
  const struct {
    const char *text, *want;
  } bad[] = {
      {"2.8", R"(release: "2.8" is not a version like 1.4.2)"},
      {"2.8.3.1", R"(release: "2.8.3.1" is not a version like 1.4.2)"},
      {"2.x.3", R"(release: "2.x.3" is not a version like 1.4.2)"},
      {"v2..3-rc1", R"(release: "2..3" is not a version like 1.4.2)"},
      {"2.8.-3", R"(release: "2.8." is not a version like 1.4.2)"},
      {"", R"(release: "" is not a version like 1.4.2)"},
  };
  for (const auto& c : bad) {
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.want);
  }
}

TEST(ReleaseVersions, SameAndNewer) {
  // The two answers are independent: for "2.8.3-rc1" and "2.8.3" both are false, since the texts
  // differ while the numbers are equal. "dev" and "dev " match only as trimmed texts.
  const struct {
    const char *a, *b;
    bool same, a_newer;
  } cases[] = {
      {"v2.8.3", "2.8.3", true, false},      {"2.8.10", "2.8.9", false, true},  // as numbers, not text
      {"2.9.0", "2.10.0", false, false},     {"2.8.3-rc1", "2.8.3", false, false},
      {"2.8.3-rc1", "2.8.3-rc1", true, false}, {"dev", "dev ", true, false},
      {"dev", "2.8.3", false, false},        {"3.0.0", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_release(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(newer(c.a, c.b), c.a_newer) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace rilo::release
