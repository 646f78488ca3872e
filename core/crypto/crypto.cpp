/*
 * Wraps OpenSSL for random bytes, digests, Ed25519 and Base64, and does hexadecimal and Base32 by
 * hand. Binary values travel as std::string holding raw bytes, and a caller applies hex or a
 * Base64 function when it needs text. The Base64 variants all go through one encoder, and the
 * strict decoder uses it too, to check its own result. Except in Sha256, which keeps a context for
 * its lifetime, OpenSSL objects are created and freed within a single call.
 */
#include "core/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace rilo::crypto {
namespace {

std::string encode_std(std::string_view in) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // closing zero byte, hence the + 1. Two bytes need 4 * (4 / 3) + 1 = 5 places; the call returns
  // 4 and the resize drops the zero.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool std_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

}  // namespace

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // A failure is returned as an error with OpenSSL's reason, so the caller never receives the
  // zero-filled buffer as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("reading the random source: ") + buf);
  }
  return out;
}

Result<std::string> random_token() {
  auto raw = random_bytes(24);
  if (!raw) return std::unexpected(raw.error());
  // 24 is a multiple of three, so the 32 characters come out without any padding to strip.
  return base64_url(*raw);
}

std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64_std(std::string_view bytes, bool pad) {
  std::string out = encode_std(bytes);
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string base64_url(std::string_view bytes) {
  std::string out = base64_std(bytes, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Checks the characters, then the length, restores the padding that EVP_DecodeBlock expects,
// decodes, and encodes the result again for comparison. That last step refuses a second spelling
// of the same bytes: "YWJ" decodes to "ab" just as "YWI" does, but "ab" encodes only to "YWI".
// Empty text gives an empty result.
Result<std::string> decode_base64_std_raw(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!std_alphabet(text[i])) return failf("illegal base64 data at input byte {}", i);
  // One character left over carries six bits, too few for a byte, so no input can end that way.
  if (text.size() % 4 == 1) return failf("illegal base64 data at input byte {}", text.size() - 1);
  std::string padded(text);
  // "YWI" gets one "="; the outer % 4 keeps a text that is already whole from gaining four.
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return fail("illegal base64 data");
  out.resize(text.size() * 3 / 4);  // EVP_DecodeBlock counts the padding as zero bytes
  // A strict reader refuses set bits after the last whole byte.
  if (base64_std(out, false) != text)
    return failf("illegal base64 data at input byte {}", text.size() - 1);
  return out;
}

// Strips at most two "=" and leaves the rest to the raw decoder, which refuses any "=" still
// there. "Y===" becomes "Y=" and fails on its second character.
Result<std::string> decode_base64_std(std::string_view text) {
  if (text.size() % 4 != 0) return failf("illegal base64 data at input byte {}", text.size() - text.size() % 4);
  size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  return decode_base64_std_raw(text.substr(0, text.size() - fill));
}

// The context is ready for add as soon as the object exists. The object owns it until the
// destructor, which is why copying is deleted.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }

std::string Sha256::finish() {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  // A finished context takes no more data until it is initialised again; without this line the
  // next add would fail.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view sig) {
  // OpenSSL is handed a bare pointer for the key, so the length must be checked before it reads 32
  // bytes.
  if (public_key.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing, and the message must be given whole
  // in one call. The chain stops at the first failing step, and the frees below run either way;
  // both accept null.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A refused signature can leave entries in OpenSSL's error queue for this thread. They are
  // cleared so that a later ERR_get_error, as in random_bytes, does not report them.
  ERR_clear_error();
  return ok;
}

namespace {

// The caller owns the returned key and must free it; null means there is no key to use.
EVP_PKEY* private_ed25519(std::string_view private_key) {
  if (private_key.size() != 32) return nullptr;
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(private_key.data()), 32);
}

}  // namespace

Result<std::string> ed25519_public_key(std::string_view private_key) {
  EVP_PKEY* key = private_ed25519(private_key);
  if (!key) return fail("ed25519: a private key is 32 bytes");
  std::string out(32, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, which is
  // checked below.
  size_t len = out.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok || len != 32) return fail("ed25519: no public key");
  return out;
}

Result<std::string> ed25519_sign(std::string_view private_key, std::string_view message) {
  EVP_PKEY* key = private_ed25519(private_key);
  if (!key) return fail("ed25519: a private key is 32 bytes");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) return fail("ed25519: signing failed");
  return sig;
}

// Collects bits in acc and emits a character for every five. "f" is 01100110: the first five bits,
// 01100, are 12 and give "M"; the remaining 110 is filled with zeros to 11000, which is 24 and
// gives "Y".
std::string base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned long long acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already emitted are never cleared. They move up and finally fall off the unsigned
    // value, while & 31 keeps them out of the index; at most 12 bits are still waiting at any
    // time.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both sides, so unequal sizes must be turned away
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rilo::crypto
