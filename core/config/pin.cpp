/*
 * Hashes, checks and generates staff PINs with Argon2id. HashPIN validates the text, draws a salt
 * and writes the five-field string; VerifyPIN reads such a string back, derives again with the
 * costs, salt and digest length found in it, and compares the digests. New hashes take their costs
 * from the header's constants while stored ones carry their own, so raising the constants leaves
 * old hashes verifiable. The comparison hash is the only state kept between calls.
 */
#include "core/config/pin.h"

#include <argon2.h>

#include <charconv>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"

namespace rilo::config {

namespace {

constexpr int kMinPIN = 4, kMaxPIN = 8;
constexpr size_t kMaxHashField = 1024;

// Argon2id of pin with the given costs, `length` bytes long.
Result<std::string> derive(std::string_view pin, std::string_view salt, int memory, int passes, int lanes,
                           size_t length) {
  // Argon2 mixes the output length into its input, so a 20-byte digest is not the first 20 bytes
  // of a 32-byte one. Callers must ask for the exact length they will compare.
  std::string out(length, '\0');
  int rc = argon2id_hash_raw(static_cast<uint32_t>(passes), static_cast<uint32_t>(memory),
                             static_cast<uint32_t>(lanes), pin.data(), pin.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) return failf("argon2: {}", argon2_error_message(rc));
  return out;
}

Result<std::string> hash_with_salt(std::string_view pin, std::string_view salt) {
  auto digest = derive(pin, salt, kPINMemoryKiB, kPINPasses, kPINLanes, kPINDigestBytes);
  if (!digest) return std::unexpected(digest.error());
  // ARGON2_VERSION_13 is 0x13, so this prints v=19. The false argument leaves the padding off: 16
  // salt bytes become 22 characters and 32 digest bytes become 43.
  return fmt::format("argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kPINMemoryKiB, kPINPasses,
                     kPINLanes, crypto::base64_std(salt, false), crypto::base64_std(*digest, false));
}

// Reads `text` against a pattern of literal text and %d verbs, the way a
// scanf-style reader does: blanks before a number are skipped, a sign is
// allowed, and text after the pattern is left unread.
Result<std::vector<long long>> scan_ints(std::string_view text, std::string_view pattern) {
  std::vector<long long> out;
  size_t i = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern.substr(p, 2) == "%d") {
      ++p;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size()) return fail("unexpected EOF");
      size_t start = i;
      if (text[i] == '+' || text[i] == '-') ++i;
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits) return fail("expected integer");
      long long v = 0;
      // std::from_chars takes a minus sign but not a plus, so a leading '+' is stepped over: "+19"
      // is read from the '1'.
      const char* first = text.data() + start + (text[start] == '+' ? 1 : 0);
      auto r = std::from_chars(first, text.data() + i, v);
      if (r.ec != std::errc()) return failf("integer overflow on token {}", text.substr(start, i - start));
      out.push_back(v);
      continue;
    }
    if (i >= text.size()) return fail("unexpected EOF");
    if (text[i] != pattern[p]) return fail("input does not match format");
    ++i;
  }
  return out;
}

Result<std::string> decode_field(std::string_view field) {
  if (field.size() > kMaxHashField) return failf("field is {} characters long", field.size());
  return crypto::decode_base64_std_raw(field);
}

}  // namespace

Result<void> ValidatePINFormat(std::string_view pin) {
  if (pin.size() < kMinPIN || pin.size() > kMaxPIN)
    return failf("config: a PIN must be {} to {} digits, got {} characters", kMinPIN, kMaxPIN, pin.size());
  for (char c : pin)
    if (c < '0' || c > '9') return fail("config: a PIN must contain digits only");
  return {};
}

Result<std::string> HashPIN(std::string_view pin) {
  if (auto r = ValidatePINFormat(pin); !r) return std::unexpected(r.error());
  auto salt = crypto::random_bytes(kPINSaltBytes);
  if (!salt) return fail_wrap(salt.error(), "config: could not generate a salt");
  return hash_with_salt(pin, *salt);
}

namespace detail {

// Nothing here runs Argon2. The costs in the text decide how much memory and time a derivation
// takes, so their ranges are settled before a caller can derive with them.
Result<PINHash> parse_pin_hash(std::string_view hash) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t end = hash.find('$', start);
    fields.push_back(hash.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 5) return failf("config: a PIN hash needs 5 fields, got {}", fields.size());
  if (fields[0] != "argon2id") return failf("config: unknown PIN hash scheme {}", quote(fields[0]));

  auto version = scan_ints(fields[1], "v=%d");
  if (!version) return fail_wrap(version.error(), "config: a PIN hash has no version");
  if ((*version)[0] != ARGON2_VERSION_13) return failf("config: unsupported argon2 version {}", (*version)[0]);

  auto costs = scan_ints(fields[2], "m=%d,t=%d,p=%d");
  if (!costs) return fail_wrap(costs.error(), "config: a PIN hash has no cost parameters");
  const long long m = (*costs)[0], t = (*costs)[1], p = (*costs)[2];
  // hardware_concurrency returns 0 when the count is unknown. Taking at least 1 keeps the lane
  // limit below at 4 * 1 + 4 = 8 or more.
  const auto cpus = static_cast<long long>(std::max(1u, std::thread::hardware_concurrency()));
  // m is in KiB, so its ceiling of 1048576 is 1 GiB. The values are still long long here, and
  // these ranges are what makes the narrowing to int below lossless.
  if (m < 8 || m > 1048576 || t < 1 || t > 64 || p < 1 || p > 255 || p > 4 * cpus + 4)
    return failf("config: a PIN hash asks for unusable cost m={},t={},p={}", m, t, p);
  PINHash h{static_cast<int>(m), static_cast<int>(t), static_cast<int>(p), {}, {}};

  auto salt = decode_field(fields[3]);
  if (!salt) return fail_wrap(salt.error(), "config: a PIN hash has an unreadable salt");
  auto digest = decode_field(fields[4]);
  if (!digest) return fail_wrap(digest.error(), "config: a PIN hash is unreadable");
  if (salt->size() < 8 || digest->size() < 16)
    return failf("config: a PIN hash has a {}-byte salt and {}-byte digest", salt->size(), digest->size());
  h.salt = std::move(*salt);
  h.digest = std::move(*digest);
  return h;
}

}  // namespace detail

bool VerifyPIN(std::string_view hash, std::string_view pin) {
  auto h = detail::parse_pin_hash(hash);
  if (!h) return false;
  // Asking for the stored digest's length makes both sides equally long for the comparison.
  auto got = derive(pin, h->salt, h->memory, h->passes, h->lanes, h->digest.size());
  if (!got) return false;
  return crypto::constant_time_equal(*got, h->digest);
}

Result<std::string> NewPIN() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Rejection sampling keeps 0..9999 uniform.
    std::uint32_t n = 0;
    // 4294960000 is 429496 * 10000, the largest multiple of 10000 that fits in 32 bits. Values
    // from there up are drawn again, as they would favour the low remainders.
    do {
      auto raw = crypto::random_bytes(sizeof n);
      if (!raw) return fail_wrap(raw.error(), "config: could not generate a PIN");
      // Four shifts of 8 bits push out everything n held before, so a rejected value needs no
      // reset.
      for (unsigned char c : *raw) n = n << 8 | c;
    } while (n >= 4294960000u);
    std::string pin = fmt::format("{:04d}", n % 10000);
    bool same = true, up = true, down = true;
    // Runs do not wrap: "0123" and "9876" are refused, but "7890" passes because '0' is not '9' +
    // 1.
    for (size_t i = 1; i < pin.size(); ++i) {
      same = same && pin[i] == pin[i - 1];
      up = up && pin[i] == pin[i - 1] + 1;
      down = down && pin[i] == pin[i - 1] - 1;
    }
    if (!same && !up && !down) return pin;
  }
  return fail("config: could not generate a PIN");
}

const std::string& comparison_hash() {
  // A function-local static is initialised once even when threads race to it, and the returned
  // reference stays valid for later callers.
  static const std::string hash = [] {
    if (auto h = HashPIN("0000")) return *h;
    // No random source: a fixed salt still costs the same derivation.
    auto h = hash_with_salt("0000", std::string(kPINSaltBytes, '\x5a'));
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace rilo::config
