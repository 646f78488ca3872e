/*
 * Pins down the texts and limits of the policy rules with tables of cases. The Validate test
 * applies one change to a fresh valid_rules() per case and compares the complete error message, so
 * rewording a message in Validate means editing it here as well. The remaining tests check names,
 * bit lists, parsing and the age lookup directly, without a valid rule set.
 */
#include "core/policy/policy.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>

namespace rilo::policy {
namespace {

// Each value is read as bits: 5 is bits 0 and 2, so two names are joined, and 0x80000100 is bits 8
// and 31, which proves that the loop reaches the highest bit.
TEST(Restriction, Names) {
  struct Case {
    std::uint32_t bits;
    std::string want;
  } cases[] = {
      {0, "none"},
      {1, "alcohol-strong"},
      {5, "alcohol-strong+tobacco"},
      {8, "category-bit-3"},
      {9, "alcohol-strong+category-bit-3"},
      {7, "alcohol-strong+alcohol-light+tobacco"},
      {0x80000100u, "category-bit-8+category-bit-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(Restriction(c.bits).String(), c.want) << c.bits;
}

TEST(Restriction, BitsHasAny) {
  // Joins a low, a middle and the top bit, so the expected list below also checks the order of
  // Bits().
  Restriction r = kAlcoholStrong | Restriction(256) | Restriction(0x80000000u);
  std::vector<Restriction> want{1u, 256u, 0x80000000u};
  EXPECT_EQ(r.Bits(), want);
  EXPECT_TRUE(r.Has(256u));
  EXPECT_FALSE(r.Has(kTobacco));
  EXPECT_TRUE(r.Any());
  EXPECT_FALSE(Restriction().Any());
  EXPECT_TRUE(Restriction().Bits().empty());
}

TEST(MarkingType, NamesAndParsing) {
  EXPECT_EQ(String(MarkingType::None), "none");
  EXPECT_EQ(String(MarkingType::MotorOil), "motor-oil");
  EXPECT_EQ(String(MarkingType::Textile), "textile");
  // 7 and -1 lie on either side of the named range, so both ends of the check in String are
  // covered.
  EXPECT_EQ(String(static_cast<MarkingType>(7)), "marking(7)");
  EXPECT_EQ(String(static_cast<MarkingType>(-1)), "marking(-1)");
  EXPECT_EQ(parse_marking_type(" Motor-Oil\t"), MarkingType::MotorOil);
  EXPECT_EQ(parse_marking_type("BEER"), MarkingType::Beer);
  // Spreadsheet cells bring no-break spaces along.
  EXPECT_EQ(parse_marking_type("\u00a0tobacco\u2003"), MarkingType::Tobacco);
  EXPECT_EQ(parse_marking_type("none"), MarkingType::None);
  // White space is trimmed at the ends only; a space in place of the hyphen makes an unknown name.
  EXPECT_EQ(parse_marking_type("motor oil"), std::nullopt);
  // An empty name is unknown, not "none"; a caller that allows a blank marking has to test for it
  // first.
  EXPECT_EQ(parse_marking_type(""), std::nullopt);
}

// Midnight UTC at the start of the date, whatever the shop's zone.
Time day(int y, unsigned m, unsigned d) {
  return Time(date::sys_days(date::year{y} / m / d));
}

// The version, ids and citation here reappear in the expected messages of the Validate test, so
// the two must change together. locate_zone throws when the zone database lacks the zone.
RuleSet valid_rules() {
  RuleSet rs;
  rs.Version = "kz-2026-08";
  rs.Location = date::locate_zone("Asia/Almaty");
  rs.MinAge = 21;
  rs.Categories = {
      {"alcohol-strong", 1, {{"ru", "Крепкий"}}, 21},
      {"alcohol-light", 2, {{"ru", "Пиво"}}, 18},
      {"energy-drinks", 256, {{"ru", "Энергетики"}}, 0},
  };
  // Runs from 21:00 over midnight to 12:00, so the valid case also shows that a start later than
  // the end is accepted.
  rs.Windows = {{1, 1260, 720, "ночь", {}, std::string(kAlcoholTimeWindow)}};
  rs.Marking = {{MarkingType::Tobacco, day(2021, 10, 1), day(2022, 4, 1)}};
  return rs;
}

TEST(RuleSet, Validate) {
  struct Case {
    std::string name;
    // Edits the fresh rule set in place before it is validated.
    std::function<void(RuleSet&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", [](RuleSet&) {}, ""},
      {"no version", [](RuleSet& r) { r.Version.clear(); }, "policy: rule set has no version"},
      {"no location", [](RuleSet& r) { r.Location = nullptr; }, "policy: rule set kz-2026-08 has no location"},
      {"min age 0", [](RuleSet& r) { r.MinAge = 0; }, "policy: rule set kz-2026-08 has implausible MinAge 0"},
      {"min age 31", [](RuleSet& r) { r.MinAge = 31; }, "policy: rule set kz-2026-08 has implausible MinAge 31"},
      {"min age 30", [](RuleSet& r) { r.MinAge = 30; }, ""},
      {"category without id", [](RuleSet& r) { r.Categories[1].ID.clear(); },
       "policy: rule set kz-2026-08 has a category with no id"},
      {"duplicate id", [](RuleSet& r) { r.Categories[2].ID = "alcohol-strong"; },
       "policy: duplicate category id \"alcohol-strong\""},
      {"two bits", [](RuleSet& r) { r.Categories[2].Bit = 6; },
       "policy: category \"energy-drinks\" must own exactly one bit, has 6"},
      {"no bit", [](RuleSet& r) { r.Categories[2].Bit = 0; },
       "policy: category \"energy-drinks\" must own exactly one bit, has 0"},
      {"shared bit",
       [](RuleSet& r) {
         // No other category in valid_rules uses bit value 4, so the clash is between these two,
         // and the message names the earlier one first.
         r.Categories[0].Bit = 4;
         r.Categories[2].Bit = 4;
       },
       "policy: categories \"alcohol-strong\" and \"energy-drinks\" share bit 4"},
      {"category age 31", [](RuleSet& r) { r.Categories[1].MinAge = 31; },
       "policy: category \"alcohol-light\" has implausible MinAge 31"},
      {"category age -1", [](RuleSet& r) { r.Categories[1].MinAge = -1; },
       "policy: category \"alcohol-light\" has implausible MinAge -1"},
      {"window applies to nothing", [](RuleSet& r) { r.Windows[0].Applies = 0; },
       "policy: window \"ночь\" applies to nothing"},
      {"window to 1440", [](RuleSet& r) { r.Windows[0] = {1, 0, 1440, "w", {}, ""}; },
       "policy: window \"w\" has minutes outside a day"},
      {"window from -1", [](RuleSet& r) { r.Windows[0].FromMin = -1; },
       "policy: window \"ночь\" has minutes outside a day"},
      {"window empty", [](RuleSet& r) { r.Windows[0] = {1, 600, 600, "w", {}, ""}; },
       "policy: window \"w\" is empty or covers the whole day"},
      {"window weekday 7", [](RuleSet& r) { r.Windows[0].Days = {0, 6, 7}; },
       "policy: window \"ночь\" has weekday 7 outside a week"},
      {"window days in range", [](RuleSet& r) { r.Windows[0].Days = {0, 6}; }, ""},
      {"window applies to unknown bit is not compared", [](RuleSet& r) { r.Windows[0].Applies = 1024; }, ""},
      {"duplicate marking",
       [](RuleSet& r) { r.Marking.push_back({MarkingType::Tobacco, day(2026, 1, 1), day(2026, 2, 1)}); },
       "policy: duplicate marking rule for tobacco"},
      {"enforce before request",
       [](RuleSet& r) { r.Marking.push_back({MarkingType::MotorOil, day(2026, 2, 1), day(2026, 1, 31)}); },
       "policy: marking motor-oil enforces before it requests"},
      {"enforce equals request",
       [](RuleSet& r) { r.Marking.push_back({MarkingType::Beer, day(2026, 2, 1), day(2026, 2, 1)}); }, ""},
      {"negative basket", [](RuleSet& r) { r.MaxBasketItems = -1; },
       "policy: rule set kz-2026-08 has negative MaxBasketItems"},
      {"first failure wins",
       [](RuleSet& r) {
         // Set first but checked last: Validate goes through the categories before the basket
         // limit, so the age is what gets reported.
         r.MaxBasketItems = -1;
         r.Categories[0].MinAge = 99;
       },
       "policy: category \"alcohol-strong\" has implausible MinAge 99"},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so that one change cannot leak into the next.
    auto rs = valid_rules();
    c.change(rs);
    auto r = rs.Validate();
    // A set that should have been refused compares as "accepted", because a successful result has
    // no error to read.
    if (c.want.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.want) << c.name;
  }
}

TEST(RuleSet, MinAgeFor) {
  RuleSet rs;
  // Differs from every category's age, so falling back to the shop default would show up as 25.
  rs.MinAge = 25;
  // "broken" owns no bit. If MinAgeFor did not skip it, its 30 would win in every case below.
  rs.Categories = {{"a", 1, {}, 18}, {"b", 2, {}, 21}, {"c", 256, {}, 0}, {"broken", 0, {}, 30}};
  // 3 holds the bits of both a and b, so the higher age, 21, wins. 8 belongs to no category and
  // gives 0, and adding it to 1 leaves 18.
  struct Case {
    std::uint32_t r;
    int want;
  } cases[] = {{3, 21}, {1, 18}, {256, 0}, {8, 0}, {0, 0}, {1 | 8, 18}};
  for (const auto& c : cases) EXPECT_EQ(rs.MinAgeFor(c.r), c.want) << c.r;
}

}  // namespace
}  // namespace rilo::policy
