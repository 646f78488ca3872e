#include "core/config/config.h"

#include <limits>
#include <set>

#include "core/json/record.h"
#include "core/money/money.h"

namespace rilo::config {

// --- JSON ------------------------------------------------------------------

using json::FieldsOf;

template <FieldsOf<Store> R, class V>
void fields(R& r, V& v) {
  v("name", r.Name);
  v("timezone", r.Timezone);
  v.omit("deniesCategories", r.DeniesCategories);
  v.omit("theme", r.Theme);
  v.omit("setupAt", r.SetupAt);
}

template <FieldsOf<Window> R, class V>
void fields(R& r, V& v) {
  v("categories", r.Categories);
  v("from", r.From);
  v("to", r.To);
  v.omit("days", r.Days);
  v.omit("note", r.Note);
}

template <FieldsOf<MarkingRule> R, class V>
void fields(R& r, V& v) {
  v("type", r.Type);
  v("requestFrom", r.RequestFrom);
  v("enforceFrom", r.EnforceFrom);
}

template <FieldsOf<Rules> R, class V>
void fields(R& r, V& v) {
  v("version", r.Version);
  v("defaultMinAge", r.DefaultMinAge);
  v("categories", r.Categories);
  v("windows", r.Windows);
  v.omit("marking", r.Marking);
}

template <FieldsOf<Staff> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v.omit("uid", r.UID);
  v("name", r.Name);
  v.omit("barcode", r.Barcode);
  v("role", r.Role);
  v.omit("pin", r.PIN);
  v.omit("pinHash", r.PINHash);
  v.omit("disabled", r.Disabled);
}

template <FieldsOf<PayButton> R, class V>
void fields(R& r, V& v) {
  v("label", r.Label);
  v.omit("terminal", r.Terminal);
  v.omit("method", r.Method);
  v.omit("color", r.Color);
}

template <FieldsOf<KKM> R, class V>
void fields(R& r, V& v) {
  v.omit("kind", r.Kind);
  v.omit("addr", r.Addr);
  v.omit("login", r.Login);
  v.omit("password", r.Password);
  v.omit("apiKey", r.APIKey);
  v.omit("cashbox", r.Cashbox);
  v.omit("serial", r.Serial);
  v.omit("taxType", r.TaxType);
  v.omit("vatPercent", r.VATPercent);
}

template <FieldsOf<Terminal> R, class V>
void fields(R& r, V& v) {
  v.omit("name", r.Name);
  v.omit("kind", r.Kind);
  v.omit("addr", r.Addr);
  v.omit("token", r.Token);
  v.omit("refreshToken", r.RefreshToken);
  v.omit("tokenExpires", r.TokenExpires);
  v.omit("terminalId", r.TerminalID);
  v.omit("certFile", r.CertFile);
  v.omit("keyFile", r.KeyFile);
  v.omit("caFile", r.CAFile);
  v.omit("printsOwnSlip", r.PrintsOwnSlip);
}

template <FieldsOf<LaneSettings> R, class V>
void fields(R& r, V& v) {
  v("kkm", r.KKM);
  v.omit("terminals", r.Terminals);
  v.omit("payButtons", r.PayButtons);
}

template <FieldsOf<SharedConfig> R, class V>
void fields(R& r, V& v) {
  v.omit("revision", r.Revision);
  v("store", r.Store);
  v("rules", r.Rules);
  v("staff", r.Staff);
  v("languages", r.Languages);
  v("maxBasketItems", r.MaxBasketItems);
  v("manualWeight", r.ManualWeight);
  v.omit("pickerAll", r.PickerAll);
  v.omit("bagSkus", r.BagSKUs);
  v.omit("payButtons", r.PayButtons);
  v.omit("opensAt", r.OpensAt);
  v.omit("closesAt", r.ClosesAt);
  v.omit("lanes", r.Lanes);
}

#define RILO_CONFIG_RECORD(T)                                                            \
  json::value to_value(const T& r) { return json::write_record(r); }                    \
  Result<void> read(const json::value& v, T& out) { return json::read_record(v, out); }
RILO_CONFIG_RECORD(Store)
RILO_CONFIG_RECORD(Window)
RILO_CONFIG_RECORD(MarkingRule)
RILO_CONFIG_RECORD(Rules)
RILO_CONFIG_RECORD(Staff)
RILO_CONFIG_RECORD(PayButton)
RILO_CONFIG_RECORD(KKM)
RILO_CONFIG_RECORD(Terminal)
RILO_CONFIG_RECORD(LaneSettings)
RILO_CONFIG_RECORD(SharedConfig)
#undef RILO_CONFIG_RECORD

// The bit is an unsigned 32-bit number, wider than the readers' int32.
json::value to_value(const Category& c) {
  return json::Writer()
      .put("id", c.ID)
      .raw("bit", json::value(static_cast<std::uint64_t>(c.Bit)))
      .put("names", c.Names)
      .put("minAge", c.MinAge)
      .done();
}

Result<void> read(const json::value& v, Category& out) {
  auto f = json::Fields::of(v);
  if (!f) return std::unexpected(f.error());
  std::int64_t bit = out.Bit;
  for (auto r : {f->get("id", out.ID), f->get("bit", bit), f->get("names", out.Names), f->get("minAge", out.MinAge)})
    if (!r) return r;
  if (bit < 0 || bit > std::numeric_limits<std::uint32_t>::max()) return fail("field bit: number out of range");
  out.Bit = static_cast<std::uint32_t>(bit);
  return {};
}

Result<SharedConfig> DecodeShared(std::string_view text) { return json::decode<SharedConfig>(text); }

std::string EncodeShared(const SharedConfig& c) { return json::write(to_value(c)); }

// --- Validation --------------------------------------------------------------

namespace {

bool blank(std::string_view s) { return money::trim_space(s).empty(); }

Result<void> validate_settings(const Config& c) {
  if (auto z = LoadLocation(c.Store.Timezone); !z)
    return fail_wrap(z.error(), fmt::format("config: unknown timezone {}", quote(c.Store.Timezone)));
  if (auto r = ValidateTheme(c.Store.Theme); !r) return r;
  if (c.MaxBasketItems < 0) return fail("config: maxBasketItems cannot be negative");

  if (blank(c.OpensAt) != blank(c.ClosesAt)) return fail("config: opensAt and closesAt must both be set, or both empty");
  if (!blank(c.OpensAt)) {
    auto open = ParseHourMinute(c.OpensAt);
    if (!open) return fail_wrap(open.error(), "config: opensAt");
    auto close = ParseHourMinute(c.ClosesAt);
    if (!close) return fail_wrap(close.error(), "config: closesAt");
    if (*open == *close)
      return fail("config: the lane opens and closes at the same minute; leave both empty for around the clock");
  }

  if (auto url = money::trim_space(c.Server.URL); !url.empty()) {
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
  std::set<std::string_view> ids;
  for (const auto& cat : c.Rules.Categories) {
    if (cat.ID.empty()) return fail("config: a category has no id");
    if (!ids.insert(cat.ID).second) return failf("config: duplicate category id {}", quote(cat.ID));
    if (cat.MinAge > 30) return failf("config: category {} has implausible minAge {}", quote(cat.ID), cat.MinAge);
    if (cat.Names.empty()) return failf("config: category {} has no names", quote(cat.ID));
  }

  for (const auto& w : c.Rules.Windows) {
    if (w.Categories.empty()) return failf("config: window {}–{} applies to no category", w.From, w.To);
    for (const auto& id : w.Categories)
      if (!ids.contains(id)) return failf("config: window {}–{} names unknown category {}", w.From, w.To, quote(id));
    auto from = ParseHourMinute(w.From);
    if (!from) return fail_wrap(from.error(), "config: window from");
    auto to = ParseHourMinute(w.To);
    if (!to) return fail_wrap(to.error(), "config: window to");
    if (*from == *to)
      return failf("config: window {}–{} is empty; to cover a whole day use 00:00–23:59", w.From, w.To);
    for (const auto& d : w.Days)
      if (auto r = ParseWeekday(d); !r) return fail_wrap(r.error(), fmt::format("config: window {}–{}", w.From, w.To));
  }
  for (const auto& id : c.Store.DeniesCategories)
    if (!ids.contains(id)) return failf("config: deniesCategories names unknown category {}", quote(id));

  std::set<policy::MarkingType> types;
  for (const auto& m : c.Rules.Marking) {
    auto type = ParseMarkingType(m.Type);
    if (!type) return fail_wrap(type.error(), "config");
    if (!types.insert(*type).second) return failf("config: duplicate marking rule for {}", quote(m.Type));
    auto request = ParseDate(m.RequestFrom);
    if (!request) return fail_wrap(request.error(), fmt::format("config: marking {} requestFrom", m.Type));
    auto enforce = ParseDate(m.EnforceFrom);
    if (!enforce) return fail_wrap(enforce.error(), fmt::format("config: marking {} enforceFrom", m.Type));
    if (*enforce < *request) return failf("config: marking {} enforces before it requests", m.Type);
  }
  return {};
}

Result<void> validate_staff(const Config& c) {
  std::set<std::string_view> ids;
  std::set<std::string> barcodes;
  bool approver = false, manager = false;
  for (const auto& s : c.Staff) {
    if (s.ID.empty()) return fail("config: a staff entry has no id");
    if (!ids.insert(s.ID).second) return failf("config: duplicate staff id {}", quote(s.ID));
    auto barcode = std::string(money::trim_space(s.Barcode));
    if (barcode.empty()) return failf("config: staff {} has no barcode", quote(s.ID));
    if (!barcodes.insert(barcode).second) return failf("config: duplicate staff barcode {}", quote(barcode));
    const bool is_manager = s.Role == kRoleManager;
    if (!is_manager && s.Role != kRoleAttendant)
      return failf("config: staff {} has unknown role {} (attendant, manager)", quote(s.ID), quote(s.Role));
    if (s.PINHash.empty()) return failf("config: staff {} has no PIN", quote(s.ID));
    if (!s.Disabled) {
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
  auto rules = RuleSet();
  if (!rules) return std::unexpected(rules.error());
  return rules->Validate();
}

}  // namespace rilo::config
