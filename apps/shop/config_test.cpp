/*
 * Tests server.json from both sides: the exact text that Encode writes, and what ConfigFile makes
 * of files that are missing, partial, wrong or being saved. File tests work in a temporary folder
 * that is removed afterwards, and compare the returned Config with what is on disk, because the
 * two may differ: a first run returns the built-in update address but leaves it empty in the file.
 * The concurrent test covers the lock around read and write, and the last one the joining of
 * directories.
 */
#include "apps/shop/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::shop {
namespace {

// An address that the test files do not contain, so finding it in a result shows that it was
// filled in.
constexpr std::string_view kBuiltin = "https://builtin.example/manifest.json";

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::make_temp_dir("shop-config");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the given text as server.json and returns its path. It uses EXPECT because the fatal
  // ASSERT macros work only in functions returning void.
  fs::path put(std::string_view text) {
    auto p = dir_ / "server.json";
    EXPECT_TRUE(platform::write_file_atomic(p, text, 0600));
    return p;
  }
  // Parses the file directly, past ConfigFile, to show which keys are really on disk and not what
  // loading would fill in.
  json::value file_json(const fs::path& p) {
    auto text = platform::read_file(p);
    EXPECT_TRUE(text);
    auto v = json::parse_first(*text);
    EXPECT_TRUE(v);
    return *v;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, FirstRunWritesDefaultsWithNewKeys) {
  // Neither etc nor shop exists yet, so the first write has to create both.
  auto path = dir_ / "etc" / "shop" / "server.json";
  ConfigFile file(path, std::string(kBuiltin));
  auto got = file.Load();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->created);
  const Config& c = got->config;
  EXPECT_EQ(c.StoreName, "Магазин");
  EXPECT_EQ(c.Addr, "0.0.0.0:8090");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.BackupHour, 3);
  EXPECT_EQ(c.BackupKeep, 7);
  EXPECT_EQ(c.UpdateURL, kBuiltin);  // the run uses the built-in address
  EXPECT_EQ(c.LaneToken.size(), 32u);
  EXPECT_EQ(c.ImportToken.size(), 32u);
  // Two separately made keys: knowing one must not give the other.
  EXPECT_NE(c.LaneToken, c.ImportToken);

  EXPECT_EQ(platform::file_mode(path).value_or(0), 0600u);
  EXPECT_EQ(platform::file_mode(path.parent_path()).value_or(0) & 0777, 0755u);

  // The returned Config and the written one differ in this single field, so clearing it must
  // reproduce the file byte for byte.
  Config want = c;
  want.UpdateURL = "";  // the file keeps it empty
  EXPECT_EQ(platform::read_file(path).value_or(""), Encode(want));

  // The next start reads the same keys and does not count as a first run.
  auto again = file.Load();
  // The second Load finds the file, takes the ordinary path and must not make new keys, or the
  // tills set up with the first ones would be refused.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->config.LaneToken, c.LaneToken);
  EXPECT_EQ(again->config.ImportToken, c.ImportToken);
}

TEST(ConfigEncode, KeyOrderIndentationAndOmittedFields) {
  Config c{.StoreName = "Дүкен <1>", .Addr = ":8090", .DataDir = "d", .LaneToken = "L",
           .ImportToken = "", .BackupHour = 0, .BackupKeep = 2, .UpdateURL = "off"};
  // The lanes are given as 2, 1 and expected as 1, 2: the output order does not depend on the
  // order of insertion.
  c.Tarvo = {.Login = "shop", .ScriptID = 5, .PostSales = true, .KKMByLane = {{"2", "b"}, {"1", "a"}}};
  c.Mail = {.Host = "smtp", .Port = 587, .Security = "tls"};
  EXPECT_EQ(Encode(c),
            "{\n"
            "  \"storeName\": \"Дүкен \\u003c1\\u003e\",\n"
            "  \"addr\": \":8090\",\n"
            "  \"dataDir\": \"d\",\n"
            "  \"laneToken\": \"L\",\n"
            "  \"importToken\": \"\",\n"
            "  \"backupHour\": 0,\n"
            "  \"backupKeep\": 2,\n"
            "  \"updateUrl\": \"off\",\n"
            "  \"tarvo\": {\n"
            "    \"login\": \"shop\",\n"
            "    \"password\": \"\",\n"
            "    \"scriptId\": 5,\n"
            "    \"organizationId\": 0,\n"
            "    \"postSales\": true,\n"
            "    \"kkmByLane\": {\n"
            "      \"1\": \"a\",\n"
            "      \"2\": \"b\"\n"
            "    }\n"
            "  },\n"
            "  \"mail\": {\n"
            "    \"host\": \"smtp\",\n"
            "    \"port\": 587,\n"
            "    \"username\": \"\",\n"
            "    \"password\": \"\",\n"
            "    \"from\": \"\",\n"
            "    \"security\": \"tls\"\n"
            "  }\n"
            "}\n");
}

TEST(ConfigEncode, CabinetAndMailRecordsRoundTrip) {
  Config c{.LaneToken = "L"};
  // Also fills fields that the test above leaves empty and that are then absent from its text,
  // such as EveryMinutes and TerminalByLane. A field that is lost on writing or reading shows up
  // only when it has a value.
  c.Tarvo = {.Login = "l", .Password = "p", .ScriptID = 1, .OrganizationID = 2,
             .EveryMinutes = 15, .LastSuccessfulAt = "2024-05-01T10:00:00Z", .SalesScriptID = 3,
             .PostSales = true, .TimeZone = "Asia/Almaty", .CashPaymentTypeUID = "c",
             .CardPaymentTypeUID = "k", .MobilePaymentTypeUID = "m",
             .KKMByLane = {{"1", "kkm1"}}, .TerminalByLane = {{"1", "t1"}, {"2", "t2"}},
             .BaseURL = "https://proxy.shop.local/tarvo"};
  c.Mail = {.Host = "h", .Port = 465, .Username = "u", .Password = "p", .From = "f@x",
            .FromName = "Магазин", .Security = "tls"};
  // Goes through as plain text here; it is ConfigFile's load that parses the key.
  c.UpdateKey = "Vo2nguZNIT/3k4RrbnqoUD8oVIJ/1XTz9yg3Gql77Kk=";
  c.NctURL = "http://proxy.shop.local:8080/api/core/products/search/?limit=48&offset=0";
  const std::string text = Encode(c);
  EXPECT_NE(text.find("\"nctUrl\": \"http://proxy.shop.local:8080/api/core/products/search/?limit=48\\u0026offset=0\""),
            std::string::npos)
      << text;
  auto v = json::parse_first(text);
  ASSERT_TRUE(v);
  Config back;
  ASSERT_TRUE(json::read(*v, back));
  EXPECT_EQ(back.UpdateKey, c.UpdateKey);
  EXPECT_EQ(back.NctURL, c.NctURL);
  EXPECT_EQ(back.Tarvo, c.Tarvo);
  EXPECT_EQ(back.Mail, c.Mail);
}

TEST_F(ConfigFileTest, FillInOnRead) {
  struct Case {
    std::string fields;  // JSON members besides the lane key
    std::int64_t hour, keep;
    std::string addr, data_dir, store, update;
  };
  const std::string b(kBuiltin);
  // Hours 24 and -1 lie just outside the range, 0 and 23 are its ends. A store name of one space
  // is kept, since only the empty string is filled in, unlike the lane key, which is trimmed
  // before the check.
  const std::vector<Case> cases = {
      // A missing hour is hour 0, which is a valid hour.
      {"", 0, 7, "0.0.0.0:8090", "data", "Магазин", b},
      {R"("backupHour": 24, "backupKeep": 0)", 3, 7, "0.0.0.0:8090", "data", "Магазин", b},
      {R"("backupHour": -1, "backupKeep": -5)", 3, 7, "0.0.0.0:8090", "data", "Магазин", b},
      {R"("backupHour": 0, "backupKeep": 1)", 0, 1, "0.0.0.0:8090", "data", "Магазин", b},
      {R"("backupHour": 23, "backupKeep": 30)", 23, 30, "0.0.0.0:8090", "data", "Магазин", b},
      {R"("addr": "127.0.0.1:9000", "dataDir": "/var/x", "storeName": " ", "updateUrl": "off")",
       0, 7, "127.0.0.1:9000", "/var/x", " ", "off"},
      {R"("addr": "", "dataDir": "", "storeName": "", "updateUrl": "")", 0, 7, "0.0.0.0:8090",
       "data", "Магазин", b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Without extra members no comma is added, so the first case is just {"laneToken": "lane"}.
    std::string text = R"({"laneToken": "lane")" + (c.fields.empty() ? "" : ", " + c.fields) + "}";
    ConfigFile file(put(text), b);
    auto got = file.Load();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->created);
    EXPECT_EQ(got->config.BackupHour, c.hour);
    EXPECT_EQ(got->config.BackupKeep, c.keep);
    EXPECT_EQ(got->config.Addr, c.addr);
    EXPECT_EQ(got->config.DataDir, c.data_dir);
    EXPECT_EQ(got->config.StoreName, c.store);
    EXPECT_EQ(got->config.UpdateURL, c.update);
    EXPECT_EQ(got->config.ImportToken, "");  // an empty import key is accepted
  }
}

TEST_F(ConfigFileTest, ReadFailures) {
  struct Case {
    std::string text;
    std::string want;  // after the path
  };
  // The cases follow the order of the checks only loosely: a blank, absent or null-file lane key,
  // broken syntax, values of the wrong type, then a bad update key. Syntax and type errors share
  // the words "is not valid JSON". Text after the first JSON value is an error too.
  const std::vector<Case> cases = {
      {R"({"laneToken": "   "})", " has no laneToken; the tills would have no way to authenticate"},
      {R"({"laneToken": " \t\n"})", " has no laneToken; the tills would have no way to authenticate"},
      {R"({"importToken": "x"})", " has no laneToken; the tills would have no way to authenticate"},
      {"null", " has no laneToken; the tills would have no way to authenticate"},
      {"{\"laneToken\": \"x\"", " is not valid JSON: "},
      {"", " is not valid JSON: "},
      {R"({"laneToken": "x"} {})", " is not valid JSON: "},
      {"[]", " is not valid JSON: "},
      {R"({"laneToken": "x", "backupHour": "3"})", " is not valid JSON: "},
      {R"({"laneToken": "x", "mail": {"port": "25"}})", " is not valid JSON: "},
      {R"({"laneToken": "x", "tarvo": {"kkmByLane": []}})", " is not valid JSON: "},
      {R"({"laneToken": "x", "updateKey": "c2hvcnQ="})", ": updateKey: release: a public key is 32 bytes, got 5"},
      {R"({"laneToken": "x", "updateKey": "not a key"})", ": updateKey: release: the key is not base64: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = put(c.text);
    ConfigFile file(path, std::string(kBuiltin));
    auto got = file.Load();
    ASSERT_FALSE(got);
    // Only the beginning is compared, because after "is not valid JSON: " comes the parser's or
    // the record reader's own wording.
    EXPECT_EQ(got.error().message.substr(0, path.string().size() + c.want.size()),
              path.string() + c.want);
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsAReadingError) {
  auto path = dir_ / "server.json";
  fs::create_directory(path);  // a directory where the file should be
  ConfigFile file(path, std::string(kBuiltin));
  // Reading a directory fails, but not with "not found", so Load has to report it and not begin a
  // first run.
  auto got = file.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("reading " + path.string() + ": ", 0), 0u)
      << got.error().message;
}

TEST_F(ConfigFileTest, SaveRewritesFilledInRecordWithoutUnknownKeys) {
  // Brings together a value to keep, an hour out of range, a missing updateUrl, a key that Config
  // does not know and a cabinet record that the mail save must leave alone.
  auto path = put(R"({"laneToken": "lane", "addr": "10.0.0.5:8090", "backupHour": 99,
                      "legacy": {"x": 1}, "tarvo": {"login": "keep", "scriptId": 4}})");
  ConfigFile file(path, std::string(kBuiltin));
  MailConfig mail{.Host = "smtp.example", .Port = 25, .From = "shop@example", .Security = "none"};
  ASSERT_TRUE(file.save_mail(mail));

  auto v = file_json(path);
  const auto& o = v.as_object();
  // Config has no place for this key, so it is dropped on reading and the rewrite leaves it out.
  EXPECT_FALSE(o.contains("legacy"));
  EXPECT_EQ(o.at("addr").as_string(), "10.0.0.5:8090");
  // The 99 was replaced by 3 while loading, and the save then made that permanent.
  EXPECT_EQ(o.at("backupHour").as_int64(), 3);
  EXPECT_EQ(o.at("updateUrl").as_string(), kBuiltin);  // made explicit by the save
  EXPECT_EQ(o.at("tarvo").as_object().at("login").as_string(), "keep");
  auto got = file.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.Mail, mail);
  EXPECT_EQ(got->config.Tarvo.ScriptID, 4);
  // After a save nothing is left to fill in, so what Load returns encodes to exactly the file's
  // bytes.
  EXPECT_EQ(platform::read_file(path).value_or(""), Encode(got->config));

  // The cabinet save replaces the whole record: fields it does not carry go.
  TarvoConfig tarvo{.Login = "new", .EveryMinutes = 30};
  ASSERT_TRUE(file.save_tarvo(tarvo));
  got = file.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.Tarvo, tarvo);
  // The cabinet save read the file again and so carried over the mail record saved before it.
  EXPECT_EQ(got->config.Mail, mail);
}

TEST_F(ConfigFileTest, SaveReportsReadErrorsAndLeavesTheFile) {
  // The empty lane key makes the load inside save_mail fail, so the write is not reached and the
  // text below must be unchanged.
  const std::string text = R"({"laneToken": ""})";
  auto path = put(text);
  ConfigFile file(path, std::string(kBuiltin));
  auto r = file.save_mail(MailConfig{.Host = "h"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("has no laneToken"), std::string::npos);
  EXPECT_EQ(platform::read_file(path).value_or(""), text);
}

TEST_F(ConfigFileTest, ConcurrentSavesKeepEachOthersChange) {
  auto path = put(R"({"laneToken": "lane"})");
  ConfigFile file(path, std::string(kBuiltin));
  // Each thread changes only its own record, 40 times, through one shared ConfigFile. If the lock
  // covered reading and writing separately, one save could put back an older copy of the other's
  // record.
  constexpr int kRounds = 40;
  std::thread mail([&] {
    for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(file.save_mail(MailConfig{.Port = i}));
  });
  std::thread tarvo([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(file.save_tarvo(TarvoConfig{.LastSuccessfulAt = std::to_string(i)}));
  });
  mail.join();
  tarvo.join();
  // Read after both threads have finished, so each record must hold its own last value, 40 and
  // "40".
  auto got = file.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.Mail.Port, kRounds);
  EXPECT_EQ(got->config.Tarvo.LastSuccessfulAt, std::to_string(kRounds));
}

TEST(join_under, AlwaysBelowTheBase) {
  struct Case {
    std::string base, rel, want;
  };
  // Covers an absolute value, which lands under the base, a final slash on either side, and dot
  // segments, which are resolved: "./a/../b" leaves "b".
  const std::vector<Case> cases = {
      {"/srv/shop", "data", "/srv/shop/data"},
      {"/srv/shop", "/var/data", "/srv/shop/var/data"},
      {"/srv/shop", "data/", "/srv/shop/data"},
      {"/srv/shop", "./a/../b", "/srv/shop/b"},
      {"/srv/shop/", "data", "/srv/shop/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_under(c.base, c.rel).string(), c.want) << c.rel;
}

}  // namespace
}  // namespace rilo::shop
