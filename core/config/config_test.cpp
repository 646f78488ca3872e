/*
 * Tests the shop configuration from its JSON form to the first set-up of a shop. Tables of cases
 * pair an input or a small change with the exact message or value expected, so rewording a message
 * that staff read breaks a test. Many cases start from the built-in defaults and address
 * categories, windows and marking rules by index, which ties them to the order of those defaults.
 * The FirstRun tests share one finished set-up, because hashing a PIN is slow on purpose, and they
 * change only copies of it.
 */
#include "core/config/config.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace rilo::config {
namespace {

// Success turns into empty text, so a table can write "" for a valid case and one comparison
// serves both outcomes.
std::string message(const Result<void>& r) { return r ? std::string() : r.error().message; }

// --- JSON ------------------------------------------------------------------

TEST(SharedConfigJSON, FullDocumentRoundTrip) {
  const std::string golden =
      R"({"revision":"abc",)"
      R"("store":{"name":"Ромашка \u003c1\u003e","timezone":"Asia/Almaty","deniesCategories":["tobacco"],)"
      R"("theme":{"accent":"#ff0000","bg":"#fff"},"setupAt":"2026-03-01T10:00:00+05:00","idleMinutes":45},)"
      R"("rules":{"version":"v1","defaultMinAge":21,)"
      R"("categories":[{"id":"tobacco","bit":4,"names":{"en":"Tobacco","ru":"Табак"},"minAge":21},)"
      R"({"id":"top","bit":2147483648,"names":{},"minAge":0}],)"
      R"("windows":[{"categories":["tobacco"],"from":"22:00","to":"06:00","days":["sat","sun"],"note":"ночь"},)"
      R"({"categories":["top"],"from":"1:00","to":"2:00"}],)"
      R"("marking":[{"type":"tobacco","requestFrom":"2021-10-01","enforceFrom":"2022-04-01"}]},)"
      R"("staff":[{"id":"m1","uid":"ABC234","name":"Айгерим","barcode":"STAFF-1","role":"manager",)"
      R"("pin":"1234","pinHash":"argon2id$x","disabled":true},{"id":"a1","name":"","role":"attendant"}],)"
      R"("languages":["kk","ru"],"maxBasketItems":30,"manualWeight":"customer","pickerAll":true,)"
      R"("bagSkus":["bag"],"payButtons":[{"label":"Карта","terminal":"t1","method":"card","color":"#00f"},{"label":"Q"}],)"
      R"("opensAt":"08:00","closesAt":"22:00",)"
      R"("lanes":{"lane-01":{"kkm":{"kind":"webkassa","addr":"https://k","login":"l","password":"p","apiKey":"k",)"
      R"("cashbox":"C1","serial":"S","taxType":100,"vatPercent":16},)"
      R"("terminals":[{"name":"n","kind":"halyk","addr":"a","token":"t","refreshToken":"r","tokenExpires":"e",)"
      R"("terminalId":"i","certFile":"c","keyFile":"k","caFile":"ca","printsOwnSlip":true}],)"
      R"("payButtons":[{"label":"Kaspi"}]},"lane-02":{"kkm":{}}}})";
  auto doc = decode_shared(golden);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(encode_shared(*doc), golden);
  // This is 2 to the power 31, the top bit of a 32-bit mask, which a signed 32-bit integer could
  // not hold.
  EXPECT_EQ(doc->Rules.Categories[1].Bit, 0x80000000u);
  EXPECT_EQ(doc->Lanes.at("lane-01").KKM.VATPercent, 16);
}

TEST(SharedConfigJSON, EmptyValuesAreLeftOutOrWritten) {
  // The first case shows which keys are written even when empty. The second feeds empty text,
  // false, null, empty lists and empty objects to the optional keys; they are read without error
  // and left out again, and the unknown key disappears.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{}",
       R"({"store":{"name":"","timezone":""},"rules":{"version":"","defaultMinAge":0,"categories":[],"windows":[]},)"
       R"("staff":[],"languages":[],"maxBasketItems":0,"manualWeight":""})"},
      {R"({"revision":"","pickerAll":false,"bagSkus":[],"payButtons":null,"lanes":{},"unknown":[1],)"
       R"("staff":[{"disabled":false,"pin":"","uid":""}],"store":{"theme":{},"deniesCategories":[],"setupAt":""}})",
       R"({"store":{"name":"","timezone":""},"rules":{"version":"","defaultMinAge":0,"categories":[],"windows":[]},)"
       R"("staff":[{"id":"","name":"","role":""}],"languages":[],"maxBasketItems":0,"manualWeight":""})"},
  };
  for (const auto& c : cases) {
    auto doc = decode_shared(c.in);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(encode_shared(*doc), c.want) << c.in;
  }
  // A lane entry keeps its "kkm" key even when nothing in it is filled in, whereas a terminal
  // without values shrinks to an empty object.
  EXPECT_EQ(json::write(json::to_value(LaneSettings{})), R"({"kkm":{}})");
  EXPECT_EQ(json::write(json::to_value(Window{{"x"}, "1:00", "2:00", {}, ""})), R"({"categories":["x"],"from":"1:00","to":"2:00"})");
  EXPECT_EQ(json::write(json::to_value(PayButton{})), R"({"label":""})");
  EXPECT_EQ(json::write(json::to_value(Terminal{})), "{}");
}

TEST(SharedConfigJSON, RefusesWrongTypes) {
  // Each level of nesting puts its field name or item index in front of the cause, so the message
  // leads to the bad value. Both -1 and 4294967296, which is 2 to the power 32, lie outside an
  // unsigned 32-bit bit value.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"maxBasketItems":"5"})", "field maxBasketItems: cannot read string as an integer"},
      {R"({"rules":{"categories":[{"bit":-1}]}})", "field rules: field categories: item 0: field bit: number out of range"},
      {R"({"rules":{"categories":[{"bit":4294967296}]}})",
       "field rules: field categories: item 0: field bit: number out of range"},
      {R"({"staff":{"id":"x"}})", "field staff: cannot read object as a list"},
      {R"([1])", "cannot read array as an object"},
  };
  for (const auto& c : cases) {
    auto doc = decode_shared(c.in);
    // The word "accepted" takes the place of a message when decoding succeeds, so an unwanted
    // success shows up as a plain mismatch and error() is not called on a result that holds a
    // value.
    EXPECT_EQ(doc ? std::string("accepted") : doc.error().message, c.want) << c.in;
  }
  // The largest unsigned 32-bit number, one below the value refused above, still fits.
  EXPECT_TRUE(decode_shared(R"({"rules":{"categories":[{"bit":4294967295}]}})"));
}

TEST(ThemeTokens, Table) {
  auto tokens = ThemeTokens();
  ASSERT_EQ(tokens.size(), 20u);
  EXPECT_EQ(tokens.front().Key, "bg");
  EXPECT_EQ(tokens.back().Key, "stop-line");
  // A set drops duplicates, so finding 20 keys in it proves that the 20 tokens have distinct keys.
  std::set<std::string_view> keys;
  for (const auto& t : tokens) keys.insert(t.Key);
  EXPECT_EQ(keys.size(), 20u);
  // Fixes both the position of this token and its JSON shape, whose key names are capitalised,
  // unlike those of the shop document.
  EXPECT_EQ(json::write(json::to_value(tokens[14])),
            R"({"Key":"warn","Var":"--warn","Label":"Нужен сотрудник",)"
            R"("Hint":"возраст, вес, вызов кассира — не поломка, а ожидание человека",)"
            R"("Group":"Состояния","Against":"warn-soft","Base":false})");
}

TEST(Theme, Validate) {
  // Blank colours are accepted and spaces around a value are ignored, but a space inside it is
  // not. Three or six hex digits pass and four do not. The message quotes the value as typed, with
  // its spaces, and names the token by its label.
  struct Case {
    Theme theme;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"accent", "#12G"}}, "config: Акцент: \"#12G\" — цвет пишется как #rrggbb"},
      {{{"brand", "#fff"}}, "config: неизвестный цвет \"brand\""},
      {{{"bg", " #AbCdEf "}, {"ink", "#0a0"}, {"stop", ""}, {"line", "  "}}, ""},
      {{{"bg", "#abcd"}}, "config: Фон: \"#abcd\" — цвет пишется как #rrggbb"},
      {{{"bg", "fff"}}, "config: Фон: \"fff\" — цвет пишется как #rrggbb"},
      {{{"bg", "#ff f"}}, "config: Фон: \"#ff f\" — цвет пишется как #rrggbb"},
      {{{"ink-3", " red"}}, "config: Приглушённый текст: \" red\" — цвет пишется как #rrggbb"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(validate_theme(c.theme)), c.want);
}

// --- Value parsers ------------------------------------------------------------

TEST(Parsers, HourMinute) {
  // Digits need no padding: "7:5" is 7 * 60 + 5 = 425. The error says which half is wrong, and
  // text without a colon gets the message about the form instead. Spaces around the time are
  // ignored when reading it but kept in the quoted text.
  struct Case {
    std::string in;
    int want;
    std::string err;
  } cases[] = {
      {"00:00", 0, ""},
      {" 23:59 ", 1439, ""},
      {"7:5", 425, ""},
      {"21:00", 1260, ""},
      {"24:00", 0, "time \"24:00\" has an hour outside 00–23"},
      {"-1:00", 0, "time \"-1:00\" has an hour outside 00–23"},
      {"ab:00", 0, "time \"ab:00\" has an hour outside 00–23"},
      {":30", 0, "time \":30\" has an hour outside 00–23"},
      {"12:60", 0, "time \"12:60\" has a minute outside 00–59"},
      {"12:", 0, "time \"12:\" has a minute outside 00–59"},
      {"12:00:00", 0, "time \"12:00:00\" has a minute outside 00–59"},
      {" 1200 ", 0, "time \" 1200 \" must look like HH:MM"},
      {"", 0, "time \"\" must look like HH:MM"},
  };
  for (const auto& c : cases) {
    auto r = parse_hour_minute(c.in);
    if (c.err.empty()) {
      // No valid time is negative, so the fallback of -1 cannot be mistaken for a parsed result.
      EXPECT_EQ(r.value_or(-1), c.want) << c.in;
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.err);
    }
  }
}

TEST(Parsers, WeekdayDateMarking) {
  // Days are numbered from Sunday as 0 to Saturday as 6.
  EXPECT_EQ(parse_weekday("sun").value_or(-1), 0);
  EXPECT_EQ(parse_weekday(" Sat ").value_or(-1), 6);
  // Only the three-letter names are known; a full name is refused, not shortened.
  EXPECT_EQ(parse_weekday("monday").error().message,
            "unknown weekday \"monday\" (mon, tue, wed, thu, fri, sat, sun)");

  // 2024 is a leap year and 2023 is not, so 29 February separates a real calendar check from a
  // check of the form. Unlike times, dates need their leading zeros: "2026-1-01" is refused.
  struct DateCase {
    std::string in;
    bool ok;
  } dates[] = {{"2024-02-29", true}, {" 2026-01-01 ", true}, {"2023-02-29", false}, {"2026-1-01", false},
               {"2026/01/01", false}, {"2026-13-01", false}, {"26-01-01", false}, {"", false}};
  for (const auto& c : dates) {
    auto r = parse_date(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "date " + quote(c.in) + " must look like YYYY-MM-DD");
    }
  }
  EXPECT_EQ(format_rfc3339(*parse_date("2021-10-01")), "2021-10-01T00:00:00Z");

  // None is the fallback because it differs from the expected type, so a failed parse fails the
  // check.
  EXPECT_EQ(parse_marking_type(" Motor-Oil ").value_or(policy::MarkingType::None), policy::MarkingType::MotorOil);
  EXPECT_EQ(parse_marking_type("oil").error().message,
            "unknown marking type \"oil\" (none, tobacco, beer, motor-oil, textile)");
}

// --- Validate -------------------------------------------------------------------

Config valid_config() {
  Config c = Default();
  // Validate needs an enabled manager, and the second member lets cases break one entry while the
  // other stays good. The hashes are stubs, which is enough because Validate only asks that a hash
  // is present; no PIN is checked here.
  c.Staff = {
      {"m1", "ABC234", "Айгерим", "STAFF-1", "manager", "", "argon2id$stub", false},
      {"a1", "ABC235", "Ерлан", "STAFF-2", "attendant", "", "argon2id$stub", false},
  };
  return c;
}

TEST(Config, Validate) {
  using F = std::function<void(Config&)>;
  // Each change breaks or bends one thing in a valid configuration, and an empty want means it
  // must still pass. The indexes rely on the defaults: category 3 is energy-drinks, window 0 runs
  // 21:00–12:00, and marking rules 1 and 3 are beer and textile. Messages that begin with
  // "policy:" come from the rule set's own checks, which are reached only when all the checks
  // before them pass.
  struct Case {
    std::string name;
    F change;
    std::string want;
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"empty timezone is UTC", [](Config& c) { c.Store.Timezone = ""; }, ""},
      {"unknown timezone", [](Config& c) { c.Store.Timezone = "Mars/Olympus"; },
       "config: unknown timezone \"Mars/Olympus\": Mars/Olympus not found in timezone database"},
      {"theme", [](Config& c) { c.Store.Theme = {{"accent", "#12G"}}; },
       "config: Акцент: \"#12G\" — цвет пишется как #rrggbb"},
      {"negative basket", [](Config& c) { c.MaxBasketItems = -1; }, "config: maxBasketItems cannot be negative"},
      {"no basket limit", [](Config& c) { c.MaxBasketItems = 0; }, ""},
      {"idle sign-out at its shortest", [](Config& c) { c.Store.IdleMinutes = 5; }, ""},
      {"idle sign-out at its longest", [](Config& c) { c.Store.IdleMinutes = 480; }, ""},
      {"idle sign-out too soon", [](Config& c) { c.Store.IdleMinutes = 4; },
       "config: store.idleMinutes must be 0 (30 minutes) or 5 to 480, got 4"},
      {"idle sign-out past a working day", [](Config& c) { c.Store.IdleMinutes = 481; },
       "config: store.idleMinutes must be 0 (30 minutes) or 5 to 480, got 481"},
      {"negative idle sign-out", [](Config& c) { c.Store.IdleMinutes = -1; },
       "config: store.idleMinutes must be 0 (30 minutes) or 5 to 480, got -1"},
      {"only opensAt", [](Config& c) { c.ClosesAt = " "; },
       "config: opensAt and closesAt must both be set, or both empty"},
      {"around the clock",
       [](Config& c) {
         // Both times have to go; clearing just one would give the error of the case above.
         c.OpensAt.clear();
         c.ClosesAt.clear();
       },
       ""},
      {"bad opensAt", [](Config& c) { c.OpensAt = "25:00"; },
       "config: opensAt: time \"25:00\" has an hour outside 00–23"},
      {"bad closesAt", [](Config& c) { c.ClosesAt = "8"; }, "config: closesAt: time \"8\" must look like HH:MM"},
      {"same minute",
       [](Config& c) {
         c.OpensAt = "08:00";
         c.ClosesAt = "8:0";
       },
       "config: the lane opens and closes at the same minute; leave both empty for around the clock"},
      {"server url scheme", [](Config& c) { c.Server.URL = "ftp://hub"; },
       "config: server.url must start with http:// or https://, got \"ftp://hub\""},
      {"server token", [](Config& c) { c.Server = {"https://hub", " "}; },
       "config: server.url is set but server.token is empty; take the lane key from `rilo-server -keys`"},
      {"server set", [](Config& c) { c.Server = {"http://hub", "key"}; }, ""},
      {"manual weight missing", [](Config& c) { c.ManualWeight.clear(); },
       "config: manualWeight must be off, attendant or customer, got \"\""},
      {"manual weight case", [](Config& c) { c.ManualWeight = "Off"; },
       "config: manualWeight must be off, attendant or customer, got \"Off\""},
      {"no languages", [](Config& c) { c.Languages.clear(); }, "config: at least one language must be offered"},
      {"bad language", [](Config& c) { c.Languages = {"ru", "de"}; }, "config: unsupported language \"de\" (kk, ru, en)"},
      {"category without id", [](Config& c) { c.Rules.Categories[2].ID.clear(); }, "config: a category has no id"},
      {"duplicate category", [](Config& c) { c.Rules.Categories[3].ID = "tobacco"; },
       "config: duplicate category id \"tobacco\""},
      {"category age", [](Config& c) { c.Rules.Categories[0].MinAge = 31; },
       "config: category \"alcohol-strong\" has implausible minAge 31"},
      {"category names", [](Config& c) { c.Rules.Categories[3].Names.clear(); },
       "config: category \"energy-drinks\" has no names"},
      {"window without categories", [](Config& c) { c.Rules.Windows[0].Categories.clear(); },
       "config: window 21:00–12:00 applies to no category"},
      {"window unknown category", [](Config& c) { c.Rules.Windows[1].Categories = {"alcohol-light", "wine"}; },
       "config: window 23:00–08:00 names unknown category \"wine\""},
      {"window from", [](Config& c) { c.Rules.Windows[0].From = "24:00"; },
       "config: window from: time \"24:00\" has an hour outside 00–23"},
      {"window to", [](Config& c) { c.Rules.Windows[0].To = "12:60"; },
       "config: window to: time \"12:60\" has a minute outside 00–59"},
      {"window empty", [](Config& c) { c.Rules.Windows[0].To = "21:00"; },
       "config: window 21:00–21:00 is empty; to cover a whole day use 00:00–23:59"},
      {"window day", [](Config& c) { c.Rules.Windows[0].Days = {"mon", "funday"}; },
       "config: window 21:00–12:00: unknown weekday \"funday\" (mon, tue, wed, thu, fri, sat, sun)"},
      {"window whole day", [](Config& c) { c.Rules.Windows[0] = {{"tobacco"}, "00:00", "23:59", {"Sun"}, ""}; }, ""},
      {"denied unknown", [](Config& c) { c.Store.DeniesCategories = {"tobacco", "guns"}; },
       "config: deniesCategories names unknown category \"guns\""},
      {"marking type", [](Config& c) { c.Rules.Marking[1].Type = "oil"; },
       "config: unknown marking type \"oil\" (none, tobacco, beer, motor-oil, textile)"},
      {"duplicate marking", [](Config& c) { c.Rules.Marking[2].Type = " Tobacco"; },
       "config: duplicate marking rule for \" Tobacco\""},
      {"marking request", [](Config& c) { c.Rules.Marking[1].RequestFrom = "2026-2-01"; },
       "config: marking beer requestFrom: date \"2026-2-01\" must look like YYYY-MM-DD"},
      {"marking enforce", [](Config& c) { c.Rules.Marking[1].EnforceFrom = "2027-02-30"; },
       "config: marking beer enforceFrom: date \"2027-02-30\" must look like YYYY-MM-DD"},
      {"marking order", [](Config& c) { c.Rules.Marking[3].EnforceFrom = "2026-11-30"; },
       "config: marking textile enforces before it requests"},
      {"marking same day", [](Config& c) { c.Rules.Marking[3].EnforceFrom = "2026-12-01"; }, ""},
      {"staff without id", [](Config& c) { c.Staff[1].ID.clear(); }, "config: a staff entry has no id"},
      {"duplicate staff", [](Config& c) { c.Staff[1].ID = "m1"; }, "config: duplicate staff id \"m1\""},
      {"no barcode", [](Config& c) { c.Staff[1].Barcode = " "; }, "config: staff \"a1\" has no barcode"},
      {"duplicate barcode", [](Config& c) { c.Staff[1].Barcode = " STAFF-1"; },
       "config: duplicate staff barcode \"STAFF-1\""},
      {"role", [](Config& c) { c.Staff[1].Role = "cashier"; },
       "config: staff \"a1\" has unknown role \"cashier\" (attendant, manager)"},
      {"plaintext PIN only",
       [](Config& c) {
         c.Staff[1].PINHash.clear();
         c.Staff[1].PIN = "1234";
       },
       "config: staff \"a1\" has no PIN"},
      {"nobody active",
       [](Config& c) {
         // With nobody enabled both closing checks would fail, and the one about approval is
         // reported because it comes first.
         c.Staff[0].Disabled = true;
         c.Staff[1].Disabled = true;
       },
       "config: no active attendant or manager; nobody could approve an age check"},
      {"manager disabled",
       [](Config& c) {
         // Two attendants remain enabled, so the approval check passes and only the missing
         // manager is left to report.
         c.Staff[0].Disabled = true;
         c.Staff.push_back({"a2", "", "Б", "STAFF-3", "attendant", "", "h", false});
       },
       "config: no active manager left; nobody could change prices, take a refund or close the shift"},
      {"rules min age", [](Config& c) { c.Rules.DefaultMinAge = 0; },
       "policy: rule set kz-2026-08 has implausible MinAge 0"},
      {"rules version", [](Config& c) { c.Rules.Version.clear(); }, "policy: rule set has no version"},
      {"category without bit", [](Config& c) { c.Rules.Categories[3].Bit = 0; },
       "policy: category \"energy-drinks\" must own exactly one bit, has 0"},
      {"category negative age", [](Config& c) { c.Rules.Categories[3].MinAge = -1; },
       "policy: category \"energy-drinks\" has implausible MinAge -1"},
      {"first problem wins",
       [](Config& c) {
         // Three faults at once, in settings, rules and staff. The language is reported because
         // settings are checked before the other two.
         c.Staff.clear();
         c.Languages = {"de"};
         c.Rules.Categories[0].ID.clear();
       },
       "config: unsupported language \"de\" (kk, ru, en)"},
  };
  for (const auto& c : cases) {
    // Every case gets a new configuration, so a change made for one cannot reach the next.
    Config cfg = valid_config();
    c.change(cfg);
    EXPECT_EQ(message(cfg.Validate()), c.want) << c.name;
  }
}

// --- Sale rules ---------------------------------------------------------------

TEST(Config, RuleSetFromDefaults) {
  Config c = Default();
  // No category is called "ghost". Validate would refuse it, but RuleSet, which is called directly
  // here, passes over it, so Denied below holds only the tobacco bit, 4.
  c.Store.DeniesCategories = {"tobacco", "ghost"};
  // The note is left empty so that the citation has to be generated, and the days mix upper and
  // lower case.
  c.Rules.Windows.push_back({{"energy-drinks", "tobacco"}, "22:00", "6:00", {"sat", "SUN"}, ""});
  auto rs = c.RuleSet();
  ASSERT_TRUE(rs) << rs.error().message;
  EXPECT_EQ(rs->Location->name(), "Asia/Almaty");
  EXPECT_EQ(rs->Version, "kz-2026-08");
  EXPECT_EQ(rs->MinAge, 21);
  EXPECT_EQ(rs->MaxBasketItems, 25);
  EXPECT_EQ(rs->Denied, policy::Restriction(4));
  ASSERT_EQ(rs->Categories.size(), 4u);
  EXPECT_EQ(rs->Categories[3].ID, "energy-drinks");
  EXPECT_EQ(rs->Categories[3].Bit, policy::Restriction(256));
  EXPECT_EQ(rs->Categories[3].Names.at("en"), "Energy drinks");

  ASSERT_EQ(rs->Windows.size(), 3u);
  const auto& strong = rs->Windows[0];
  EXPECT_EQ(strong.Applies, policy::kAlcoholStrong);
  // Times become minutes after midnight: 21 * 60 = 1260 and 12 * 60 = 720. A start greater than
  // the end marks a window that runs past midnight.
  EXPECT_EQ(strong.FromMin, 1260);
  EXPECT_EQ(strong.ToMin, 720);
  EXPECT_EQ(strong.Code, "alcohol_time_window");
  EXPECT_EQ(strong.Citation, "Крепкий алкоголь свыше 30%: продажа запрещена с 21:00 до 12:00");
  EXPECT_EQ(rs->Windows[1].Code, "alcohol_time_window");
  const auto& generated = rs->Windows[2];
  // The bits of the named categories are combined: 256 for energy-drinks and 4 for tobacco make
  // 260.
  EXPECT_EQ(generated.Applies, policy::Restriction(260));
  EXPECT_EQ(generated.Code, "time_window");
  // Without a note the text is built from the category ids in the window's order and the times as
  // typed, so "6:00" is not padded to "06:00".
  EXPECT_EQ(generated.Citation, "energy-drinks, tobacco: not sold 22:00–6:00");
  // Days keep the order of the configuration, Saturday as 6 and then Sunday as 0; they are not
  // sorted.
  EXPECT_EQ(generated.Days, (std::vector<int>{6, 0}));

  ASSERT_EQ(rs->Marking.size(), 4u);
  EXPECT_EQ(rs->Marking[0].Type, policy::MarkingType::Tobacco);
  EXPECT_EQ(format_rfc3339(rs->Marking[0].RequestFrom), "2021-10-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(rs->Marking[0].EnforceFrom), "2022-04-01T00:00:00Z");
  EXPECT_EQ(rs->Marking[2].Type, policy::MarkingType::MotorOil);
  EXPECT_TRUE(rs->Validate());
  EXPECT_EQ(rs->MinAgeFor(policy::Restriction(256 | 2)), 21);
}

TEST(Config, RuleSetErrors) {
  // RuleSet is called without Validate here, so faults in windows and marking rules come back as
  // the bare parser message, without the "config:" text that Validate puts in front. The timezone
  // message is complete in both.
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Store.Timezone = ""; }, ""},
      {[](Config& c) { c.Store.Timezone = "Nowhere"; },
       "config: unknown timezone \"Nowhere\": Nowhere not found in timezone database"},
      {[](Config& c) { c.Rules.Windows[1].From = "x"; }, "time \"x\" must look like HH:MM"},
      {[](Config& c) { c.Rules.Windows[1].Days = {"fri", "xx"}; },
       "unknown weekday \"xx\" (mon, tue, wed, thu, fri, sat, sun)"},
      {[](Config& c) { c.Rules.Marking[0].Type = "gold"; },
       "unknown marking type \"gold\" (none, tobacco, beer, motor-oil, textile)"},
      {[](Config& c) { c.Rules.Marking[0].EnforceFrom = "soon"; }, "date \"soon\" must look like YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    c.change(cfg);
    auto rs = cfg.RuleSet();
    EXPECT_EQ(rs ? std::string() : rs.error().message, c.want);
  }
  Config utc = Default();
  utc.Store.Timezone.clear();
  EXPECT_EQ(utc.RuleSet()->Location->name(), "UTC");
}

TEST(Config, CategoryBits) {
  auto bits = Default().CategoryBits();
  ASSERT_EQ(bits.size(), 4u);
  EXPECT_EQ(bits.at("alcohol-light"), policy::Restriction(2));
  EXPECT_EQ(bits.at("energy-drinks"), policy::Restriction(256));
}

// --- Fill-in steps ---------------------------------------------------------------

TEST(Config, AssignMissingBits) {
  // The 24 bits from 8 to 31, that is 256 up to 2147483648, make up the whole range from which new
  // categories are served.
  std::vector<std::uint32_t> all_high;
  for (int i = 8; i < 32; ++i) all_high.push_back(std::uint32_t{1} << i);
  struct Case {
    std::string name;
    // Pairs of category id and stored bit, where 0 means none yet. In the "taken" case vape
    // already holds 4, the well-known bit of tobacco, so tobacco gets 256. In the "lowest free"
    // case 256 and 1024 are in use, so c gets 512 and d gets 2048. Bits already stored stay as
    // they are, since changing one would alter what existing restrictions mean.
    std::vector<std::pair<std::string, std::uint32_t>> in;
    std::vector<std::uint32_t> want;
    bool changed;
  } cases[] = {
      {"new categories take 256 then 512", {{"alcohol-strong", 1}, {"energy-drinks", 0}, {"sweets", 0}}, {1, 256, 512}, true},
      {"well-known bit when free", {{"tobacco", 0}, {"alcohol-light", 0}}, {4, 2}, true},
      {"well-known bit taken", {{"vape", 4}, {"tobacco", 0}}, {4, 256}, true},
      {"lowest free from 256", {{"a", 256}, {"b", 1024}, {"c", 0}, {"d", 0}}, {256, 1024, 512, 2048}, true},
      {"low bits are never handed out", {{"a", 8}, {"b", 0}}, {8, 256}, true},
      {"nothing missing", {{"a", 1}, {"b", 256}}, {1, 256}, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    for (const auto& [id, bit] : c.in) cfg.Rules.Categories.push_back({id, bit, {}, 0});
    EXPECT_EQ(cfg.assignMissingBits(), c.changed) << c.name;
    std::vector<std::uint32_t> got;
    for (const auto& cat : cfg.Rules.Categories) got.push_back(cat.Bit);
    EXPECT_EQ(got, c.want) << c.name;
  }

  Config full;
  // The fillers take indexes 0 to 23 and use up the range, so "late" at 24 can get nothing.
  // Tobacco at 25 still gets 4, because its well-known bit lies below that range. The call reports
  // a change on account of tobacco alone.
  for (auto bit : all_high) full.Rules.Categories.push_back({"c" + std::to_string(bit), bit, {}, 0});
  full.Rules.Categories.push_back({"late", 0, {}, 0});
  full.Rules.Categories.push_back({"tobacco", 0, {}, 0});
  EXPECT_TRUE(full.assignMissingBits());
  EXPECT_EQ(full.Rules.Categories[24].Bit, 0u);  // no free bit left
  EXPECT_EQ(full.Rules.Categories[25].Bit, 4u);
}

TEST(Config, StaffBarcodes) {
  Config cfg;
  // Covers an empty barcode, one made of spaces and one already set. The first two are derived
  // from the id, so exact values can be expected; the third must be left alone because the card is
  // already in use.
  cfg.Staff = {{"manager-1", "", "", "", "", "", "", false},
               {"a", "", "", "  ", "", "", "", false},
               {"b", "", "", "CARD-7", "", "", "", false}};
  EXPECT_TRUE(cfg.EnsureStaffBarcodes());
  EXPECT_EQ(cfg.Staff[0].Barcode, "STAFF-6FD0A01A46ED");
  EXPECT_EQ(cfg.Staff[1].Barcode, "STAFF-CA978112CA1B");
  EXPECT_EQ(cfg.Staff[2].Barcode, "CARD-7");
  // Nothing is blank any more, so a second run reports no change.
  EXPECT_FALSE(cfg.EnsureStaffBarcodes());
}

TEST(Config, StaffUIDs) {
  Config cfg;
  // The first code becomes ABC234 once the space and dash are gone and the letters are upper case,
  // which clashes with the third entry. The earlier entry keeps the code. "X" and the empty code
  // are not valid and are replaced, while ZZZ222 is already in its final form.
  cfg.Staff = {{"a", " abc-234", "", "", "", "", "", false},
               {"b", "X", "", "", "", "", "", false},
               {"c", "ABC234", "", "", "", "", "", false},
               {"d", "", "", "", "", "", "", false},
               {"e", "ZZZ222", "", "", "", "", "", false}};
  EXPECT_TRUE(cfg.EnsureStaffUIDs());
  EXPECT_EQ(cfg.Staff[0].UID, "ABC234");
  EXPECT_EQ(cfg.Staff[4].UID, "ZZZ222");
  std::set<std::string> codes;
  for (const auto& s : cfg.Staff) {
    EXPECT_TRUE(ValidUID(s.UID)) << s.ID << " " << s.UID;
    codes.insert(s.UID);
  }
  EXPECT_EQ(codes.size(), 5u);  // the second holder of ABC234 got a code of its own
  EXPECT_FALSE(cfg.EnsureStaffUIDs());
}

TEST(Config, NormalizeFillsIn) {
  // Starts from an empty record, not from Default, so every value checked below was put there by
  // normalize.
  Config cfg;
  cfg.Staff = {{"x", "", "", "", "manager", "12", "", false}};
  EXPECT_TRUE(cfg.normalize());
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_EQ(cfg.Store.Timezone, "Asia/Almaty");
  EXPECT_EQ(cfg.LaneID, "lane-01");
  EXPECT_EQ(cfg.Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg.Languages, (std::vector<std::string>{"kk", "ru", "en"}));
  EXPECT_EQ(cfg.CatalogFile, "products.json");
  EXPECT_EQ(cfg.DataDir, "data");
  EXPECT_EQ(cfg.ManualWeight, "attendant");
  EXPECT_EQ(cfg.Rules.Version, "store-rules");
  EXPECT_EQ(cfg.Rules.DefaultMinAge, 21);
  // A PIN that cannot be hashed stays; the other steps still run.
  EXPECT_EQ(cfg.Staff[0].PIN, "12");
  EXPECT_TRUE(cfg.Staff[0].PINHash.empty());
  EXPECT_FALSE(cfg.Staff[0].Barcode.empty());
  EXPECT_TRUE(ValidUID(cfg.Staff[0].UID));
  // Everything is filled in now: a second run changes nothing.
  EXPECT_FALSE(cfg.normalize());
}

TEST(Config, HashPlaintextPINsStopsAtTheFirstFailure) {
  Config cfg;
  // The first entry has a hash and no PIN, so there is nothing to do for it. The second fails on
  // the letter in "12a4" and ends the run, so the third, although its PIN is good, still holds it
  // in plaintext afterwards.
  cfg.Staff = {{"a", "", "", "", "", "", "h", false}, {"b", "", "", "", "", "12a4", "", false},
               {"c", "", "", "", "", "1234", "", false}};
  auto r = cfg.hashPlaintextPINs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config: staff \"b\": config: a PIN must contain digits only");
  EXPECT_EQ(cfg.Staff[2].PIN, "1234");
  Config none;
  none.Staff = {{"a", "", "", "", "", "", "h", false}};
  // The fallback is true, so an error would not pass for the expected answer of "nothing changed".
  EXPECT_EQ(none.hashPlaintextPINs().value_or(true), false);
}

TEST(Config, Apply) {
  // Most fields are left empty on purpose, to show that the document replaces the defaults instead
  // of being merged with them.
  SharedConfig doc;
  doc.Store.Name = "Ромашка";
  doc.Staff = {{"m", "", "", "", "manager", "", "", false}};
  doc.Languages = {"ru"};
  doc.MaxBasketItems = 0;
  doc.PayButtons = {{"Наличные", "", "cash", ""}};
  doc.Lanes["lane-02"].KKM.Cashbox = "other";
  Config cfg = Default();
  cfg.Apply(doc);
  EXPECT_EQ(cfg.Store.Name, "Ромашка");
  EXPECT_EQ(cfg.Store.Timezone, "");  // empty values replace defaults too
  EXPECT_TRUE(cfg.Rules.Categories.empty());
  EXPECT_EQ(cfg.ManualWeight, "");
  EXPECT_TRUE(cfg.BagSKUs.empty());
  EXPECT_EQ(cfg.OpensAt, "");
  EXPECT_EQ(cfg.MaxBasketItems, 0);
  EXPECT_EQ(cfg.PayButtons.size(), 1u);
  EXPECT_EQ(cfg.KKM.Cashbox, "");  // another lane's settings are not ours
  EXPECT_EQ(cfg.LaneID, "lane-01");
  // Apply does not fill gaps; that is the task of normalize. The empty timezone passes as UTC and
  // the empty opening hours as around the clock, so the missing manualWeight is the first fault
  // found.
  EXPECT_EQ(message(cfg.Validate()), "config: manualWeight must be off, attendant or customer, got \"\"");

  // Our lane with a register but no terminals: register only.
  doc.Lanes["lane-01"].KKM.Cashbox = "C1";
  // These buttons must have no effect yet: a lane's pay buttons count only when the lane also has
  // terminals, so the shop-wide one stays.
  doc.Lanes["lane-01"].PayButtons = {{"Kaspi", "", "", ""}};
  // Apply writes over the record it is given, so each scenario begins again from the defaults;
  // otherwise values left by the previous one could hide a failure.
  cfg = Default();
  cfg.Apply(doc);
  EXPECT_EQ(cfg.KKM.Cashbox, "C1");
  ASSERT_EQ(cfg.PayButtons.size(), 1u);
  EXPECT_EQ(cfg.PayButtons[0].Label, "Наличные");

  // With terminals, the lane's terminals and pay buttons win, even when it
  // has no pay buttons.
  Terminal t;
  t.Name = "t1";
  doc.Lanes["lane-01"].Terminals = {t};
  cfg = Default();
  cfg.Apply(doc);
  ASSERT_EQ(cfg.Terminals.size(), 1u);
  ASSERT_EQ(cfg.PayButtons.size(), 1u);
  EXPECT_EQ(cfg.PayButtons[0].Label, "Kaspi");
  // With a terminal present even an empty list of lane buttons replaces the shop-wide one, leaving
  // no buttons at all.
  doc.Lanes["lane-01"].PayButtons.clear();
  cfg = Default();
  cfg.Apply(doc);
  EXPECT_TRUE(cfg.PayButtons.empty());
}

TEST(Config, MarkSetup) {
  // The extra 700 milliseconds must vanish from the result: the seconds stay at 05 and are not
  // rounded up to 06.
  const Time at = Time(date::sys_days(date::year{2026} / 1 / 15)) + std::chrono::hours(9) +
                  std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(700);
  // The date is in January, so Berlin and New York are on winter time, +01:00 and -05:00. Kolkata
  // covers an offset that is not a whole hour, and UTC is written as Z, not as +00:00. An empty
  // zone gives the same result as UTC.
  struct Case {
    std::string zone, want;
  } cases[] = {
      {"", "2026-01-15T09:04:05Z"},
      {"UTC", "2026-01-15T09:04:05Z"},
      {"Europe/Berlin", "2026-01-15T10:04:05+01:00"},
      {"America/New_York", "2026-01-15T04:04:05-05:00"},
      {"Asia/Kolkata", "2026-01-15T14:34:05+05:30"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Store.Timezone = c.zone;
    cfg.MarkSetup(at);
    EXPECT_EQ(cfg.Store.SetupAt, c.want) << c.zone;
  }
}

// --- First set-up and finding staff ---------------------------------------------

class FirstRun : public ::testing::Test {
 protected:
  // One set-up (one Argon2id hash) shared by the suite.
  static void SetUpTestSuite() {
    // Runs once before the first test of the suite. The spaces and the tab around the names are
    // there to be trimmed, which the first test checks.
    cfg_ = Default();
    auto creds = StartShop(cfg_, "  Ромашка ", " Айгерим\t", Time(date::sys_days(date::year{2026} / 3 / 1)));
    ASSERT_TRUE(creds) << creds.error().message;
    creds_ = *creds;
  }
  // Shared by all tests of the suite, so a test that needs a different configuration has to copy
  // this one first. Changing it in place would make results depend on the order of the tests.
  static Config cfg_;
  static Credentials creds_;
};
Config FirstRun::cfg_;
Credentials FirstRun::creds_;

TEST_F(FirstRun, MakesTheFirstManager) {
  EXPECT_EQ(cfg_.Store.Name, "Ромашка");
  EXPECT_FALSE(cfg_.Store.SetupAt.empty());
  ASSERT_EQ(cfg_.Staff.size(), 1u);
  const auto& m = cfg_.Staff[0];
  EXPECT_EQ(m.ID, "manager-1");
  EXPECT_EQ(m.Name, "Айгерим");
  EXPECT_EQ(m.Role, "manager");
  EXPECT_EQ(m.UID, creds_.UID);
  EXPECT_TRUE(ValidUID(creds_.UID));
  // The same value as in the StaffBarcodes test, since the barcode depends only on the id
  // "manager-1".
  EXPECT_EQ(m.Barcode, "STAFF-6FD0A01A46ED");
  // StartShop hands the PIN back in its result, while the stored record keeps only the hash.
  EXPECT_TRUE(m.PIN.empty());
  // Fixes the cost of a hash: m counts KiB, so 65536 is 64 MiB, with 3 passes and 2 lanes. The
  // salt and the digest come after this prefix and are not compared.
  EXPECT_TRUE(m.PINHash.starts_with("argon2id$v=19$m=65536,t=3,p=2$"));
  EXPECT_TRUE(ValidatePINFormat(creds_.PIN));
  EXPECT_TRUE(cfg_.Validate());

  // The document carries the hash, never the PIN.
  auto text = encode_shared(cfg_.Document());
  // The closing quote limits the search to text values that end in the PIN, because the bare
  // digits could turn up elsewhere by chance.
  EXPECT_EQ(text.find(creds_.PIN + "\""), std::string::npos);
  EXPECT_NE(text.find("\"pinHash\""), std::string::npos);
  EXPECT_EQ(text.find("\"lanes\""), std::string::npos);
}

TEST_F(FirstRun, FindStaff) {
  // Builds the code the way a person might type it: lower case, a dash after the third character
  // and a leading space, so ABC234 would become " abc-234".
  std::string typed = creds_.UID;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  typed.insert(3, "-");
  auto found = cfg_.FindStaff(" " + typed, creds_.PIN);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "manager-1");

  // The real PIN is random, so a fixed wrong one could match it by accident; the second choice
  // rules that out. The unknown code on the next check is picked in the same way.
  std::string wrong = creds_.PIN == "9999" ? "9998" : "9999";
  EXPECT_FALSE(cfg_.FindStaff(creds_.UID, wrong));
  EXPECT_FALSE(cfg_.FindStaff("ZZZZZZ" == creds_.UID ? "YYYYYY" : "ZZZZZZ", creds_.PIN));
  EXPECT_FALSE(cfg_.FindStaff(creds_.UID, ""));
  // Once the spaces and the dash are removed no code is left, and an empty code must not find
  // anyone even with a correct PIN.
  EXPECT_FALSE(cfg_.FindStaff(" - ", creds_.PIN));

  // The code and PIN are still right here, so the Disabled flag alone has to keep this member out.
  Config disabled = cfg_;
  disabled.Staff[0].Disabled = true;
  EXPECT_FALSE(disabled.FindStaff(creds_.UID, creds_.PIN));
}

TEST_F(FirstRun, RefusesASecondSetUpAndBlankNames) {
  // The shop is already set up in all three cases, yet blank names get their own messages, which
  // shows that names are checked before the test for an earlier set-up.
  struct Case {
    std::string shop, manager, want;
  } cases[] = {
      {"Другой", "Ерлан", "config: первичная настройка уже пройдена"},
      {" \t", "Ерлан", "config: у магазина должно быть название"},
      {"Другой", " ", "config: у первого сотрудника должно быть имя"},
  };
  for (const auto& c : cases) {
    Config cfg = cfg_;
    auto r = StartShop(cfg, c.shop, c.manager, Time{});
    EXPECT_EQ(r ? std::string() : r.error().message, c.want);
    // A refused set-up must leave the existing manager, the staff code and the shop name as they
    // were.
    EXPECT_EQ(cfg.Staff.size(), 1u);
    EXPECT_EQ(cfg.Staff[0].UID, creds_.UID);
    EXPECT_EQ(cfg.Store.Name, "Ромашка");
  }
}

TEST(FirstManager, Record) {
  // The record still carries the plaintext PIN and has no barcode, because hashing and barcodes
  // are left to the later fill-in steps that StartShop runs.
  auto f = FirstManager("  Ерлан ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Manager.ID, "manager-1");
  EXPECT_EQ(f->Manager.Name, "Ерлан");
  EXPECT_EQ(f->Manager.Role, "manager");
  EXPECT_EQ(f->Manager.PIN, f->PIN);
  EXPECT_TRUE(f->Manager.Barcode.empty());
  EXPECT_TRUE(ValidUID(f->Manager.UID));
}

TEST(StartShop, InvalidConfigurationIsRefused) {
  // Names and staff are in order here, so the refusal comes from the validation inside StartShop,
  // and its message is passed on unchanged.
  Config cfg = Default();
  cfg.Languages = {"fr"};
  auto r = StartShop(cfg, "Ромашка", "Айгерим", Time{});
  EXPECT_EQ(r ? std::string() : r.error().message, "config: unsupported language \"fr\" (kk, ru, en)");
}

}  // namespace
}  // namespace rilo::config
