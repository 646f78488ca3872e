/*
 * Turns restriction sets and marking types into text or JSON and back, and checks a shop's rule
 * set as a whole. Names come from bit_name and kMarkingNames, with a numbered form for values that
 * have no name, so printing works for unknown values too. Validate changes nothing and stops at
 * the first problem: general fields first, then categories, windows, marking rules and the basket
 * limit.
 */
#include "core/policy/policy.h"

#include <bit>
#include <set>
#include <utility>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::policy {

namespace {

// Bits without a fixed name print by position, so value 8, which is bit 3, gives "category-bit-3".
std::string bit_name(int index) {
  switch (index) {
    case 0: return "alcohol-strong";
    case 1: return "alcohol-light";
    case 2: return "tobacco";
    default: return fmt::format("category-bit-{}", index);
  }
}

// Indexed by the number of a MarkingType, so the order must follow the enum; String and
// parse_marking_type both rely on it.
constexpr std::string_view kMarkingNames[] = {"none", "tobacco", "beer", "motor-oil", "textile"};

}  // namespace

std::string Restriction::String() const {
  if (value == 0) return "none";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if ((value >> i & 1u) == 0) continue;
    if (!out.empty()) out += '+';
    out += bit_name(i);
  }
  return out;
}

std::vector<Restriction> Restriction::Bits() const {
  std::vector<Restriction> out;
  for (int i = 0; i < 32; ++i)
    if (value >> i & 1u) out.emplace_back(std::uint32_t{1} << i);
  return out;
}

json::value to_value(Restriction r) { return json::to_value(std::int64_t{r.value}); }

Result<void> read(const json::value& v, Restriction& out) {
  std::int64_t bits = out.value;
  if (auto r = json::read(v, bits); !r) return r;
  // Without this check -1 would wrap to a set with all 32 bits on. out is assigned only after both
  // checks pass.
  if (!std::in_range<std::uint32_t>(bits)) return failf("{} does not fit a restriction set", bits);
  out = Restriction(std::uint32_t(bits));
  return {};
}

std::string String(MarkingType t) {
  // The enum can hold an unnamed int, negative ones included, so both ends are checked before
  // indexing.
  auto v = static_cast<int>(t);
  if (v >= 0 && v < static_cast<int>(std::size(kMarkingNames))) return std::string(kMarkingNames[v]);
  return fmt::format("marking({})", v);
}

std::optional<MarkingType> parse_marking_type(std::string_view name) {
  std::string lower(text::trim_space(name));
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < std::size(kMarkingNames); ++i)
    if (lower == kMarkingNames[i]) return static_cast<MarkingType>(i);
  return std::nullopt;
}

int RuleSet::MinAgeFor(Restriction r) const {
  int age = 0;
  // A category with bit 0 must be skipped: r & 0 equals 0 for every r, so its age would apply to
  // everything.
  for (const auto& c : Categories)
    if (c.Bit.value != 0 && (r.value & c.Bit.value) == c.Bit.value && c.MinAge > age) age = c.MinAge;
  return age;
}

Result<void> RuleSet::Validate() const {
  if (Version.empty()) return fail("policy: rule set has no version");
  if (Location == nullptr) return failf("policy: rule set {} has no location", Version);
  if (MinAge < 1 || MinAge > 30) return failf("policy: rule set {} has implausible MinAge {}", Version, MinAge);

  std::set<std::string> ids;
  // Points at the ids inside Categories, to name the first owner when a second category claims its
  // bit.
  std::map<std::uint32_t, const std::string*> owners;
  for (const auto& c : Categories) {
    if (c.ID.empty()) return failf("policy: rule set {} has a category with no id", Version);
    if (!ids.insert(c.ID).second) return failf("policy: duplicate category id {}", quote(c.ID));
    if (std::popcount(c.Bit.value) != 1)
      return failf("policy: category {} must own exactly one bit, has {}", quote(c.ID), c.Bit.value);
    auto [it, fresh] = owners.emplace(c.Bit.value, &c.ID);
    if (!fresh)
      return failf("policy: categories {} and {} share bit {}", quote(*it->second), quote(c.ID), c.Bit.value);
    if (c.MinAge < 0 || c.MinAge > 30)
      return failf("policy: category {} has implausible MinAge {}", quote(c.ID), c.MinAge);
  }

  for (const auto& w : Windows) {
    if (!w.Applies.Any()) return failf("policy: window {} applies to nothing", quote(w.Citation));
    if (w.FromMin < 0 || w.FromMin > 1439 || w.ToMin < 0 || w.ToMin > 1439)
      return failf("policy: window {} has minutes outside a day", quote(w.Citation));
    // Only equal ends are refused. FromMin above ToMin is valid: 1260 to 720 runs from 21:00 to
    // 12:00 the next day.
    if (w.FromMin == w.ToMin)
      return failf("policy: window {} is empty or covers the whole day", quote(w.Citation));
    for (int d : w.Days)
      if (d < 0 || d > 6) return failf("policy: window {} has weekday {} outside a week", quote(w.Citation), d);
  }

  std::set<MarkingType> types;
  for (const auto& m : Marking) {
    if (!types.insert(m.Type).second) return failf("policy: duplicate marking rule for {}", String(m.Type));
    // Equal times pass, so a scheme may be enforced from the moment it is requested.
    if (m.EnforceFrom < m.RequestFrom)
      return failf("policy: marking {} enforces before it requests", String(m.Type));
  }

  if (MaxBasketItems < 0) return failf("policy: rule set {} has negative MaxBasketItems", Version);
  return {};
}

}  // namespace rilo::policy
