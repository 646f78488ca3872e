/*
 * Turns the text in a configuration into the typed rule set that the policy code works with.
 * RuleSet resolves the time zone, builds a table from category id to bit, and uses it for the
 * denied categories and each sale window before adding the marking rules. The first value that
 * does not parse ends the whole build with its error. The time, weekday and date parsers trim
 * blanks but quote the caller's original text in their errors.
 */
#include "core/config/config.h"

#include <date/date.h>
#include <date/tz.h>

#include <charconv>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

namespace {

// The position is the day number, with Sunday as 0, so the order must stay as it is.
constexpr std::string_view kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A whole decimal number with an optional sign, nothing else.
std::optional<int> atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this, "+-5" would be read as -5, since std::from_chars accepts a minus sign itself.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The result is minutes since midnight: "22:30" gives 22 * 60 + 30 = 1350. Leading zeros are
// optional, so "9:5" gives 545, while "24:00" is refused and 23:59 is the latest time.
Result<int> parse_hour_minute(std::string_view text) {
  auto s = text::trim_space(text);
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return failf("time {} must look like HH:MM", quote(text));
  auto hour = atoi(s.substr(0, colon));
  if (!hour || *hour < 0 || *hour > 23) return failf("time {} has an hour outside 00–23", quote(text));
  auto minute = atoi(s.substr(colon + 1));
  if (!minute || *minute < 0 || *minute > 59) return failf("time {} has a minute outside 00–59", quote(text));
  return *hour * 60 + *minute;
}

Result<int> parse_weekday(std::string_view text) {
  auto name = lower_ascii(text::trim_space(text));
  for (int i = 0; i < 7; ++i)
    if (name == kWeekdays[i]) return i;
  return failf("unknown weekday {} (mon, tue, wed, thu, fri, sat, sun)", quote(text));
}

Result<Time> parse_date(std::string_view text) {
  auto s = text::trim_space(text);
  auto bad = [&] { return failf("date {} must look like YYYY-MM-DD", quote(text)); };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  // Has to come before the atoi calls: two or four plain digits always fit in an int, so those
  // results can be dereferenced unchecked.
  if (!digits(y) || !digits(m) || !digits(d)) return bad();
  date::year_month_day ymd{date::year{*atoi(y)}, date::month{static_cast<unsigned>(*atoi(m))},
                           date::day{static_cast<unsigned>(*atoi(d))}};
  // Digits alone do not make a date; this refuses 30 February, for one.
  if (!ymd.ok()) return bad();
  // Midnight UTC, whatever the store's time zone is.
  return Time(date::sys_days(ymd));
}

Result<policy::MarkingType> parse_marking_type(std::string_view text) {
  auto t = policy::parse_marking_type(text);
  if (!t) return failf("unknown marking type {} (none, tobacco, beer, motor-oil, textile)", quote(text));
  return *t;
}

Result<const date::time_zone*> load_location(std::string_view name) {
  try {
    // locate_zone throws on an unknown name, which is turned into a Result here. The pointer
    // belongs to the library's time zone database and must not be deleted.
    return date::locate_zone(name.empty() ? std::string_view("UTC") : name);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<policy::RuleSet> Config::RuleSet() const {
  policy::RuleSet rs;
  auto zone = load_location(Store.Timezone);
  if (!zone) return fail_wrap(zone.error(), fmt::format("config: unknown timezone {}", quote(Store.Timezone)));
  rs.Location = *zone;
  rs.Version = Rules.Version;
  rs.MinAge = Rules.DefaultMinAge;
  rs.MaxBasketItems = MaxBasketItems;

  // The keys are views into Rules.Categories, which this const method leaves unchanged. If an id
  // occurs twice, the later bit wins here, though both entries go into rs.Categories.
  std::map<std::string_view, policy::Restriction> bits;
  for (const auto& c : Rules.Categories) {
    rs.Categories.push_back({c.ID, c.Bit, c.Names, c.MinAge});
    bits[c.ID] = c.Bit;
  }
  auto bits_of = [&](const std::vector<std::string>& ids) {
    // An id with no matching category adds no bit and raises no error.
    policy::Restriction r;
    for (const auto& id : ids)
      if (auto it = bits.find(id); it != bits.end()) r |= it->second;
    return r;
  };
  rs.Denied = bits_of(Store.DeniesCategories);

  for (const auto& w : Rules.Windows) {
    policy::SaleWindow sw;
    auto from = parse_hour_minute(w.From);
    if (!from) return std::unexpected(from.error());
    auto to = parse_hour_minute(w.To);
    if (!to) return std::unexpected(to.error());
    // The order of the two is not checked: 23:00 to 08:00 is passed on as 1380 and 480.
    sw.FromMin = *from;
    sw.ToMin = *to;
    sw.Applies = bits_of(w.Categories);
    for (const auto& d : w.Days) {
      auto day = parse_weekday(d);
      if (!day) return std::unexpected(day.error());
      sw.Days.push_back(*day);
    }
    sw.Citation = !w.Note.empty() ? w.Note
                                  : fmt::format("{}: not sold {}–{}", fmt::join(w.Categories, ", "), w.From, w.To);
    sw.Code = sw.Applies.Has(policy::kAlcoholStrong | policy::kAlcoholLight) ? policy::kAlcoholTimeWindow
                                                                            : policy::kTimeWindow;
    rs.Windows.push_back(std::move(sw));
  }

  for (const auto& m : Rules.Marking) {
    auto type = parse_marking_type(m.Type);
    if (!type) return std::unexpected(type.error());
    auto request = parse_date(m.RequestFrom);
    if (!request) return std::unexpected(request.error());
    auto enforce = parse_date(m.EnforceFrom);
    if (!enforce) return std::unexpected(enforce.error());
    rs.Marking.push_back({*type, *request, *enforce});
  }
  return rs;
}

// std::less<> lets callers look up a string_view without building a std::string. The keys are
// copies, so the map may outlive the Config.
std::map<std::string, policy::Restriction, std::less<>> Config::CategoryBits() const {
  std::map<std::string, policy::Restriction, std::less<>> out;
  for (const auto& c : Rules.Categories) out[c.ID] = c.Bit;
  return out;
}

}  // namespace rilo::config
