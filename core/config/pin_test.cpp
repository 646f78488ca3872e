/*
 * Exercises PIN validation, hashing, verification and generation, then staff codes and tokens. One
 * fixture shares a single HashPIN result among its tests, because a derivation is slow on purpose.
 * Where the argon2 command-line tool is installed, hashes are checked against it in both
 * directions: run feeds it the PIN through a pipe and tool_hash trims its output to the stored
 * layout. The table-driven tests compare exact error texts, so rewording a message means changing
 * it here too.
 */
#include "core/config/pin.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "core/config/uid.h"
#include "core/crypto/crypto.h"

extern char** environ;

namespace rilo::config {
namespace {

// Lengths are tried at both limits and one step beyond: 4 and 8 characters pass, 3 and 9 fail. The
// length is checked first, so the cases for the digits rule all have an allowed byte count.
TEST(PIN, Format) {
  struct Case {
    std::string pin, want;
  } cases[] = {
      {"1234", ""},
      {"00000000", ""},
      {"98765", ""},
      {"123", "config: a PIN must be 4 to 8 digits, got 3 characters"},
      {"123456789", "config: a PIN must be 4 to 8 digits, got 9 characters"},
      {"", "config: a PIN must be 4 to 8 digits, got 0 characters"},
      {"12a4", "config: a PIN must contain digits only"},
      {"12 4", "config: a PIN must contain digits only"},
      {"١٢٣٤", "config: a PIN must contain digits only"},  // 8 bytes of Arabic-Indic digits
      {"12٣", "config: a PIN must contain digits only"},    // length counts bytes
  };
  for (const auto& c : cases) {
    auto r = ValidatePINFormat(c.pin);
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.pin;
  }
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = s.find(sep, start)) != std::string::npos; start = end + 1)
    out.push_back(s.substr(start, end - start));
  out.push_back(s.substr(start));
  return out;
}

// Runs a program with the given arguments and stdin; its stdout, or nothing
// when it could not run or failed.
std::optional<std::string> run(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0) return std::nullopt;
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own stdin, or it would wait for an end of input
  // that never comes.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer. The other entries point into
  // args, which has to stay unchanged until the call returns.
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. With out[1] still open here, the read loop below would
  // never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (rc == 0 && write(in[1], input.data(), input.size()) < 0) rc = -1;
  // Closing the write end tells the child that its input is complete, so this has to come before
  // the read loop.
  close(in[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Reaps the child. Only a normal exit with status 0 counts, so death by a signal also gives
  // nothing.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool have_argon2_tool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "argon2")) return true;
  return false;
}

// The encoded hash the argon2 tool makes, without its leading "$".
std::optional<std::string> tool_hash(const std::string& pin, const std::string& salt,
                                     const std::vector<std::string>& costs) {
  std::vector<std::string> args{"argon2", salt, "-id"};
  args.insert(args.end(), costs.begin(), costs.end());
  args.push_back("-e");
  auto out = run(args, pin);
  // The leading '$' is dropped because parse_pin_hash would count an empty field before it and
  // refuse the hash for having six.
  if (!out || out->empty() || out->front() != '$') return std::nullopt;
  return out->substr(1);
}

// -m is a power of two in KiB, so 16 means 65536 KiB. With 3 passes, 2 lanes and 32 bytes this
// matches the kPIN constants, and the two must change together.
const std::vector<std::string> kShopCosts{"-m", "16", "-t", "3", "-p", "2", "-l", "32"};

class PINHashing : public ::testing::Test {
 protected:
  // Hashing costs a real derivation; the suite makes one.
  static void SetUpTestSuite() {
    auto h = HashPIN("4821");
    ASSERT_TRUE(h) << h.error().message;
    hash_ = *h;
  }
  // Static because GoogleTest builds a new fixture object for each test, while this value has to
  // last from SetUpTestSuite through all of them.
  static std::string hash_;
};
std::string PINHashing::hash_;

TEST_F(PINHashing, LayoutOfANewHash) {
  auto f = split(hash_, '$');
  ASSERT_EQ(f.size(), 5u) << hash_;
  EXPECT_EQ(f[0], "argon2id");
  EXPECT_EQ(f[1], "v=19");
  EXPECT_EQ(f[2], "m=65536,t=3,p=2");
  // Unpadded Base64 holds 6 bits per character: 128 salt bits need 22 characters and 256 digest
  // bits need 43.
  EXPECT_EQ(f[3].size(), 22u);
  EXPECT_EQ(f[4].size(), 43u);
  EXPECT_EQ((f[3] + f[4]).find('='), std::string::npos);  // no padding
  auto parsed = detail::parse_pin_hash(hash_);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->digest.size(), 32u);
}

// "04821" is a well-formed PIN with the same numeric value, so it shows that the text is hashed
// and not the number. The extra '$' makes six fields, which fails in parsing before any
// derivation.
TEST_F(PINHashing, VerifiesOnlyItsPIN) {
  EXPECT_TRUE(VerifyPIN(hash_, "4821"));
  EXPECT_FALSE(VerifyPIN(hash_, "4822"));
  EXPECT_FALSE(VerifyPIN(hash_, "04821"));
  EXPECT_FALSE(VerifyPIN("$" + hash_, "4821"));
}

TEST_F(PINHashing, ToolDerivesTheSameDigest) {
  if (!have_argon2_tool()) GTEST_SKIP() << "argon2 tool not installed";
  std::string hash = hash_;
  // The tool takes the salt as an argument, which cannot hold a NUL byte.
  for (int i = 0; i < 8 && detail::parse_pin_hash(hash)->salt.find('\0') != std::string::npos; ++i)
    hash = *HashPIN("4821");
  // About one 16-byte salt in sixteen holds a NUL byte, so the retries above almost surely end
  // with a usable one.
  auto salt = detail::parse_pin_hash(hash)->salt;
  ASSERT_EQ(salt.find('\0'), std::string::npos);
  auto tool = tool_hash("4821", salt, kShopCosts);
  ASSERT_TRUE(tool);
  // Comparing whole strings checks the layout and the Base64 form as well as the digest.
  EXPECT_EQ(*tool, hash);
}

TEST(PIN, ToolHashVerifies) {
  if (!have_argon2_tool()) GTEST_SKIP() << "argon2 tool not installed";
  auto shop = tool_hash("7305", "pepper-and-salt!", kShopCosts);
  ASSERT_TRUE(shop);
  EXPECT_TRUE(VerifyPIN(*shop, "7305"));
  // Other costs, salt and digest lengths are read from the hash itself.
  auto small = tool_hash("55501", "eightchr", {"-k", "64", "-t", "1", "-p", "1", "-l", "20"});
  // -k gives the memory in KiB directly. The 8-byte salt is the shortest the reader accepts, and
  // the 20-byte digest makes VerifyPIN derive 20 bytes instead of the usual 32.
  ASSERT_TRUE(small);
  EXPECT_TRUE(VerifyPIN(*small, "55501"));
  EXPECT_FALSE(VerifyPIN(*small, "55502"));
}

// The cases follow the order of the checks in parse_pin_hash: field count, scheme, version, costs,
// salt, digest. Several sit one step past a limit, such as m=7 and m=1048577, t=0 and t=65, or a
// field of 1025 characters. The two lanes in good_costs pass on any machine, since the lane limit
// is never below 8.
TEST(PIN, UnreadableHashes) {
  const std::string salt = "c29tZXNhbHQxNmJ5dGVzIQ";
  const std::string digest = "96sYgqaDySzoCY6DT9y1j6KjbJG+czc0rrvVPjWBbQo";
  auto with = [&](std::string v, std::string costs, std::string s, std::string d) {
    return "argon2id$" + v + "$" + costs + "$" + s + "$" + d;
  };
  const std::string good_costs = "m=65536,t=3,p=2";
  struct Case {
    std::string hash, want;
  } cases[] = {
      {"", "config: a PIN hash needs 5 fields, got 1"},
      {"$" + with("v=19", good_costs, salt, digest), "config: a PIN hash needs 5 fields, got 6"},
      {"argon2i$v=19$" + good_costs + "$" + salt + "$" + digest, "config: unknown PIN hash scheme \"argon2i\""},
      {with("19", good_costs, salt, digest), "config: a PIN hash has no version: input does not match format"},
      {with("v=", good_costs, salt, digest), "config: a PIN hash has no version: unexpected EOF"},
      {with("v=x", good_costs, salt, digest), "config: a PIN hash has no version: expected integer"},
      {with("v=16", good_costs, salt, digest), "config: unsupported argon2 version 16"},
      {with("v=19", "m=65536,t=3", salt, digest), "config: a PIN hash has no cost parameters: unexpected EOF"},
      {with("v=19", "t=3,m=65536,p=2", salt, digest),
       "config: a PIN hash has no cost parameters: input does not match format"},
      {with("v=19", "m=65536,t=3,p=0", salt, digest), "config: a PIN hash asks for unusable cost m=65536,t=3,p=0"},
      {with("v=19", "m=65536,t=3,p=256", salt, digest),
       "config: a PIN hash asks for unusable cost m=65536,t=3,p=256"},
      {with("v=19", "m=7,t=3,p=1", salt, digest), "config: a PIN hash asks for unusable cost m=7,t=3,p=1"},
      {with("v=19", "m=1048577,t=3,p=1", salt, digest),
       "config: a PIN hash asks for unusable cost m=1048577,t=3,p=1"},
      {with("v=19", "m=65536,t=0,p=1", salt, digest), "config: a PIN hash asks for unusable cost m=65536,t=0,p=1"},
      {with("v=19", "m=65536,t=65,p=1", salt, digest),
       "config: a PIN hash asks for unusable cost m=65536,t=65,p=1"},
      {with("v=19", good_costs, std::string(1025, 'A'), digest),
       "config: a PIN hash has an unreadable salt: field is 1025 characters long"},
      {with("v=19", good_costs, salt + "==", digest),
       "config: a PIN hash has an unreadable salt: illegal base64 data at input byte 22"},
      {with("v=19", good_costs, salt, digest.substr(0, 10) + "-" + digest.substr(11)),
       "config: a PIN hash is unreadable: illegal base64 data at input byte 10"},
      {with("v=19", good_costs, salt, digest + "="),
       "config: a PIN hash is unreadable: illegal base64 data at input byte 43"},
      {with("v=19", good_costs, "c2FsdA", digest), "config: a PIN hash has a 4-byte salt and 32-byte digest"},
      {with("v=19", good_costs, salt, "c2hvcnRkaWdlc3Q"), "config: a PIN hash has a 16-byte salt and 11-byte digest"},
  };
  for (const auto& c : cases) {
    auto r = detail::parse_pin_hash(c.hash);
    EXPECT_EQ(r ? std::string("readable") : r.error().message, c.want) << c.hash;
    // Each of these hashes fails in parsing, so VerifyPIN returns before deriving and the loop
    // stays quick.
    EXPECT_FALSE(VerifyPIN(c.hash, "1234")) << c.hash;
  }
  // Digits after the pattern are left unread, as a scanf-style reader does.
  EXPECT_TRUE(detail::parse_pin_hash(with("v=19x", good_costs, salt, digest)));
}

TEST(PIN, NewPINAvoidsObviousPatterns) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    auto pin = NewPIN();
    ASSERT_TRUE(pin) << pin.error().message;
    ASSERT_TRUE(ValidatePINFormat(*pin)) << *pin;
    ASSERT_EQ(pin->size(), 4u);
    const auto& p = *pin;
    bool same = p[0] == p[1] && p[1] == p[2] && p[2] == p[3];
    bool up = p[1] == p[0] + 1 && p[2] == p[1] + 1 && p[3] == p[2] + 1;
    bool down = p[1] == p[0] - 1 && p[2] == p[1] - 1 && p[3] == p[2] - 1;
    EXPECT_FALSE(same || up || down) << p;
    seen.insert(p);
  }
  // 5000 draws from the 9976 allowed PINs give about 3900 distinct ones on average, so 3000 leaves
  // wide room for chance.
  EXPECT_GT(seen.size(), 3000u);  // leading zeros and the full range occur
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& p) { return p[0] == '0'; }));
}

TEST(PIN, ComparisonHashIsMadeOnce) {
  const std::string& a = comparison_hash();
  // Comparing addresses shows that both calls return the same object, not just equal text.
  EXPECT_EQ(&a, &comparison_hash());
  EXPECT_TRUE(detail::parse_pin_hash(a));
}

TEST(UID, NewCodesAreValid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = NewStaffUID();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_TRUE(ValidUID(*code)) << *code;
    seen.insert(*code);
  }
  // At least 196 of the 200 codes must differ, which leaves room for a few chance repeats.
  EXPECT_GT(seen.size(), 195u);
}

// Normalizing drops blanks, hyphens and underscores and raises the case, but keeps characters
// outside the alphabet so that ValidUID can refuse them: "ABC231" comes through unchanged and then
// fails.
TEST(UID, NormalizeAndValidate) {
  struct Case {
    std::string in, normal;
    bool valid;
  } cases[] = {
      {"ABC234", "ABC234", true},
      {" abc-234 ", "ABC234", true},
      {"ab c_2-34", "ABC234", true},
      {"\tzz9988\n", "ZZ9988", true},
      {"ABC231", "ABC231", false},  // 1 is not in the alphabet
      {"ABO234", "ABO234", false},  // nor O
      {"ABI234", "ABI234", false},
      {"ABC23", "ABC23", false},
      {"ABC2345", "ABC2345", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeUID(c.in), c.normal) << c.in;
    EXPECT_EQ(ValidUID(NormalizeUID(c.in)), c.valid) << c.in;
  }
}

TEST(Token, NewTokens) {
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Letters, digits, '-' and '_' are the URL-safe Base64 set. A '=' would fail here, so tokens
  // must come without padding.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace rilo::config
