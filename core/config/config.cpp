/*
 * Reads and writes the shared document as JSON and checks a complete configuration. Validate runs
 * the settings, rules and staff checks in that order, then builds the sale rules and runs their
 * own checks; the first failure ends the run and its message is returned. The checks only read the
 * record, so trimming a value for a comparison does not change what is stored.
 */
#include "core/config/config.h"

#include <set>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

// --- JSON ------------------------------------------------------------------

Result<SharedConfig> decode_shared(std::string_view text) { return json::decode<SharedConfig>(text); }

std::string encode_shared(const SharedConfig& c) { return json::write(json::to_value(c)); }

// --- Validation --------------------------------------------------------------

namespace {

// Text made only of spaces counts as empty, so a stray space in a form field is treated as a
// missing value.
bool blank(std::string_view s) { return text::trim_space(s).empty(); }

Result<void> validate_settings(const Config& c) {
  if (auto z = load_location(c.Store.Timezone); !z)
    return fail_wrap(z.error(), fmt::format("config: unknown timezone {}", quote(c.Store.Timezone)));
  if (auto r = validate_theme(c.Store.Theme); !r) return r;
  if (c.MaxBasketItems < 0) return fail("config: maxBasketItems cannot be negative");
  // Zero is let through first because it selects the default; otherwise 5 and 480 pass while 4,
  // 481 and -1 do not.
  if (c.Store.IdleMinutes != 0 && (c.Store.IdleMinutes < 5 || c.Store.IdleMinutes > 480))
    return failf("config: store.idleMinutes must be 0 ({} minutes) or 5 to 480, got {}", kDefaultIdleMinutes,
                 c.Store.IdleMinutes);

  // Once both are known to be blank or both set, testing opensAt alone is enough below.
  if (blank(c.OpensAt) != blank(c.ClosesAt)) return fail("config: opensAt and closesAt must both be set, or both empty");
  if (!blank(c.OpensAt)) {
    auto open = parse_hour_minute(c.OpensAt);
    if (!open) return fail_wrap(open.error(), "config: opensAt");
    auto close = parse_hour_minute(c.ClosesAt);
    if (!close) return fail_wrap(close.error(), "config: closesAt");
    // Minutes are compared, not text: "08:00" and "8:0" are both 480. Closing earlier than opening
    // is accepted.
    if (*open == *close)
      return fail("config: the lane opens and closes at the same minute; leave both empty for around the clock");
  }

  // A configuration without a server address skips the token check too.
  if (auto url = text::trim_space(c.Server.URL); !url.empty()) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return failf("config: server.url must start with http:// or https://, got {}", quote(c.Server.URL));
    if (blank(c.Server.Token))
      return fail("config: server.url is set but server.token is empty; take the lane key from `rilo-server -keys`");
  }

  if (c.ManualWeight != "off" && c.ManualWeight != "attendant" && c.ManualWeight != "customer")
    return failf("config: manualWeight must be off, attendant or customer, got {}", quote(c.ManualWeight));
  if (c.Languages.empty()) return fail("config: at least one language must be offered");
  for (const auto& l : c.Languages)
    if (l != "kk" && l != "ru" && l != "en") return failf("config: unsupported language {} (kk, ru, en)", quote(l));
  return {};
}

Result<void> validate_rules(const Config& c) {
  // Holds views into the strings of c, which stays unchanged while the set is in use. It must be
  // filled from the categories before the windows and denied categories are looked up in it.
  std::set<std::string_view> ids;
  for (const auto& cat : c.Rules.Categories) {
    if (cat.ID.empty()) return fail("config: a category has no id");
    if (!ids.insert(cat.ID).second) return failf("config: duplicate category id {}", quote(cat.ID));
    // Only the upper bound is tested here; a negative age is refused later by the checks of the
    // rule set.
    if (cat.MinAge > 30) return failf("config: category {} has implausible minAge {}", quote(cat.ID), cat.MinAge);
    if (cat.Names.empty()) return failf("config: category {} has no names", quote(cat.ID));
  }

  for (const auto& w : c.Rules.Windows) {
    if (w.Categories.empty()) return failf("config: window {}–{} applies to no category", w.From, w.To);
    for (const auto& id : w.Categories)
      if (!ids.contains(id)) return failf("config: window {}–{} names unknown category {}", w.From, w.To, quote(id));
    auto from = parse_hour_minute(w.From);
    if (!from) return fail_wrap(from.error(), "config: window from");
    auto to = parse_hour_minute(w.To);
    if (!to) return fail_wrap(to.error(), "config: window to");
    // From may be later than To, since 21:00–12:00 runs past midnight; only equal ends are
    // refused.
    if (*from == *to)
      return failf("config: window {}–{} is empty; to cover a whole day use 00:00–23:59", w.From, w.To);
    for (const auto& d : w.Days)
      if (auto r = parse_weekday(d); !r) return fail_wrap(r.error(), fmt::format("config: window {}–{}", w.From, w.To));
  }
  for (const auto& id : c.Store.DeniesCategories)
    if (!ids.contains(id)) return failf("config: deniesCategories names unknown category {}", quote(id));

  // Keyed by the parsed type, so " Tobacco" and "tobacco" collide although their texts differ.
  std::set<policy::MarkingType> types;
  for (const auto& m : c.Rules.Marking) {
    auto type = parse_marking_type(m.Type);
    if (!type) return fail_wrap(type.error(), "config");
    if (!types.insert(*type).second) return failf("config: duplicate marking rule for {}", quote(m.Type));
    auto request = parse_date(m.RequestFrom);
    if (!request) return fail_wrap(request.error(), fmt::format("config: marking {} requestFrom", m.Type));
    auto enforce = parse_date(m.EnforceFrom);
    if (!enforce) return fail_wrap(enforce.error(), fmt::format("config: marking {} enforceFrom", m.Type));
    if (*enforce < *request) return failf("config: marking {} enforces before it requests", m.Type);
  }
  return {};
}

Result<void> validate_staff(const Config& c) {
  std::set<std::string_view> ids;
  // Owns its strings, unlike ids, because each trimmed barcode is a local that ends with its loop
  // pass.
  std::set<std::string> barcodes;
  bool approver = false, manager = false;
  for (const auto& s : c.Staff) {
    if (s.ID.empty()) return fail("config: a staff entry has no id");
    if (!ids.insert(s.ID).second) return failf("config: duplicate staff id {}", quote(s.ID));
    auto barcode = std::string(text::trim_space(s.Barcode));
    if (barcode.empty()) return failf("config: staff {} has no barcode", quote(s.ID));
    if (!barcodes.insert(barcode).second) return failf("config: duplicate staff barcode {}", quote(barcode));
    const bool is_manager = s.Role == kRoleManager;
    if (!is_manager && s.Role != kRoleAttendant)
      return failf("config: staff {} has unknown role {} (attendant, manager)", quote(s.ID), quote(s.Role));
    // A plaintext PIN does not count, so PINs have to be hashed before validation.
    if (s.PINHash.empty()) return failf("config: staff {} has no PIN", quote(s.ID));
    if (!s.Disabled) {
      // The role is known to be attendant or manager by now, so an enabled member of either kind
      // can approve. Disabled members still go through the checks above.
      approver = true;
      manager = manager || is_manager;
    }
  }
  if (!approver) return fail("config: no active attendant or manager; nobody could approve an age check");
  if (!manager)
    return fail("config: no active manager left; nobody could change prices, take a refund or close the shift");
  return {};
}

}  // namespace

Result<void> Config::Validate() const {
  if (auto r = validate_settings(*this); !r) return r;
  if (auto r = validate_rules(*this); !r) return r;
  if (auto r = validate_staff(*this); !r) return r;
  // RuleSet parses the same times, days and dates again, but its messages do not say where the
  // value stands. Running validate_rules first gives staff the fuller message.
  auto rules = RuleSet();
  if (!rules) return std::unexpected(rules.error());
  return rules->Validate();
}

}  // namespace rilo::config
