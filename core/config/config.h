// The shop configuration.
//
// SharedConfig is the one JSON document the server stores, hands to lanes and
// lets managers edit. To check or use it, it is laid onto Config, a complete
// record that starts from built-in defaults (Default, Apply). Config fills in
// missing values (normalize and the Ensure/assign steps), validates itself
// with messages staff read, derives the sale rules (RuleSet), finds staff by
// code and PIN, and sets up a new shop with its first manager (StartShop).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/config/pin.h"
#include "core/config/theme.h"
#include "core/config/uid.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/policy/policy.h"

namespace rilo::config {

// --- The document --------------------------------------------------------

struct Store {
  std::string Name;
  std::string Timezone;                       // IANA name; empty means UTC
  std::vector<std::string> DeniesCategories;  // category ids never sold here
  config::Theme Theme;
  std::string SetupAt;  // first set-up, RFC 3339 with seconds and offset
  int IdleMinutes = 0;  // the console signs out after this long unused; 0: kDefaultIdleMinutes
};

inline constexpr int kDefaultIdleMinutes = 30;

struct Category {
  std::string ID;
  std::uint32_t Bit = 0;  // the category's bit in a policy::Restriction
  std::map<std::string, std::string> Names;  // language -> name
  int MinAge = 0;
};

// A daily period ("HH:MM" to "HH:MM", may wrap past midnight) in which the
// named categories may not be sold.
struct Window {
  std::vector<std::string> Categories;
  std::string From;
  std::string To;
  std::vector<std::string> Days;  // weekday names; empty: every day
  std::string Note;               // legal citation shown to customers
};

// From RequestFrom lanes ask for marking codes of the type, from EnforceFrom
// they insist; both are "YYYY-MM-DD".
struct MarkingRule {
  std::string Type;
  std::string RequestFrom;
  std::string EnforceFrom;
};

struct Rules {
  std::string Version;
  int DefaultMinAge = 0;
  std::vector<Category> Categories;
  std::vector<Window> Windows;
  std::vector<MarkingRule> Marking;
};

inline constexpr std::string_view kRoleAttendant = "attendant";  // may approve
inline constexpr std::string_view kRoleManager = "manager";      // may approve and manage

struct Staff {
  std::string ID;
  std::string UID;      // short staff code
  std::string Name;
  std::string Barcode;  // staff card
  std::string Role;
  std::string PIN;      // plaintext, only while a PIN is being set
  std::string PINHash;
  bool Disabled = false;
};

struct PayButton {
  std::string Label;
  std::string Terminal;
  std::string Method;
  std::string Color;
};

// A lane's fiscal register connection.
struct KKM {
  std::string Kind, Addr, Login, Password, APIKey, Cashbox, Serial;
  std::int64_t TaxType = 0;
  std::int64_t VATPercent = 0;
};

// A lane's payment terminal.
struct Terminal {
  std::string Name, Kind, Addr, Token, RefreshToken, TokenExpires, TerminalID, CertFile, KeyFile, CAFile;
  bool PrintsOwnSlip = false;
};

// One lane's hardware settings inside the document.
struct LaneSettings {
  config::KKM KKM;
  std::vector<Terminal> Terminals;
  std::vector<PayButton> PayButtons;
};

struct SharedConfig {
  std::string Revision;  // filled in when sent; never stored
  config::Store Store;
  config::Rules Rules;
  std::vector<config::Staff> Staff;
  std::vector<std::string> Languages;
  int MaxBasketItems = 0;
  std::string ManualWeight;
  bool PickerAll = false;
  std::vector<std::string> BagSKUs;
  std::vector<PayButton> PayButtons;
  std::string OpensAt;
  std::string ClosesAt;
  std::map<std::string, LaneSettings> Lanes;  // lane id -> settings
};

// JSON descriptions in the document's key order with its omit-when-empty
// rules. Lists that are always written are written as [] when empty.

template <json::FieldsOf<Store> R, class V>
void fields(R& r, V& v) {
  v("name", r.Name);
  v("timezone", r.Timezone);
  v.omit("deniesCategories", r.DeniesCategories);
  v.omit("theme", r.Theme);
  v.omit("setupAt", r.SetupAt);
  v.omit("idleMinutes", r.IdleMinutes);
}

template <json::FieldsOf<Category> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("bit", r.Bit);
  v("names", r.Names);
  v("minAge", r.MinAge);
}

template <json::FieldsOf<Window> R, class V>
void fields(R& r, V& v) {
  v("categories", r.Categories);
  v("from", r.From);
  v("to", r.To);
  v.omit("days", r.Days);
  v.omit("note", r.Note);
}

template <json::FieldsOf<MarkingRule> R, class V>
void fields(R& r, V& v) {
  v("type", r.Type);
  v("requestFrom", r.RequestFrom);
  v("enforceFrom", r.EnforceFrom);
}

template <json::FieldsOf<Rules> R, class V>
void fields(R& r, V& v) {
  v("version", r.Version);
  v("defaultMinAge", r.DefaultMinAge);
  v("categories", r.Categories);
  v("windows", r.Windows);
  v.omit("marking", r.Marking);
}

template <json::FieldsOf<Staff> R, class V>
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

template <json::FieldsOf<PayButton> R, class V>
void fields(R& r, V& v) {
  v("label", r.Label);
  v.omit("terminal", r.Terminal);
  v.omit("method", r.Method);
  v.omit("color", r.Color);
}

template <json::FieldsOf<KKM> R, class V>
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

template <json::FieldsOf<Terminal> R, class V>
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

template <json::FieldsOf<LaneSettings> R, class V>
void fields(R& r, V& v) {
  v("kkm", r.KKM);
  v.omit("terminals", r.Terminals);
  v.omit("payButtons", r.PayButtons);
}

template <json::FieldsOf<SharedConfig> R, class V>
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

// The document from JSON text (the first value; unknown keys ignored).
Result<SharedConfig> decode_shared(std::string_view text);
// The document as compact JSON text.
std::string encode_shared(const SharedConfig& c);

// --- Value parsers (their texts appear inside Validate's messages) ---------

// "HH:MM" (trimmed; "7:5" reads as 425) -> minutes after midnight.
Result<int> parse_hour_minute(std::string_view text);
// "sun".."sat" (trimmed, any case) -> 0..6.
Result<int> parse_weekday(std::string_view text);
// "YYYY-MM-DD" (trimmed) -> midnight UTC of that day.
Result<Time> parse_date(std::string_view text);
// A marking type name (trimmed, any case).
Result<policy::MarkingType> parse_marking_type(std::string_view text);

// The zone of an IANA name; an empty name is UTC. The error is the cause only.
Result<const date::time_zone*> load_location(std::string_view name);

// --- The complete record ---------------------------------------------------

// Where a lane finds the central server (only in a lane's own configuration).
struct LaneServer {
  std::string URL;
  std::string Token;
};

struct Config {
  int Version = 0;  // format version
  config::Store Store;
  int MaxBasketItems = 0;
  std::vector<std::string> Languages;
  std::string OpensAt;
  std::string ClosesAt;
  std::vector<std::string> BagSKUs;
  bool PickerAll = false;
  std::vector<PayButton> PayButtons;
  std::string ManualWeight;
  config::Rules Rules;
  std::vector<config::Staff> Staff;

  // The lane part; the server keeps the defaults except for what Apply copies.
  std::string LaneID;
  std::string Listen;
  config::KKM KKM;
  std::vector<Terminal> Terminals;
  std::string CatalogFile;
  std::string DataDir;
  LaneServer Server;

  // Lays the document onto this record: shop-wide values replace the
  // record's (empty ones too), and the entry of "lanes" for LaneID replaces
  // the fiscal register and, when it has terminals, terminals and pay buttons.
  void Apply(const SharedConfig& doc);

  // The document of this record: every shop-wide value, without "lanes" and
  // "revision".
  SharedConfig Document() const;

  // Fills in missing values, category bits, PIN hashes, staff barcodes and
  // staff codes; whether anything changed. A PIN that cannot be hashed is
  // left as it is.
  bool normalize();
  // Gives categories without a bit their well-known bit or the lowest free
  // bit from 256 up.
  bool assignMissingBits();
  // "STAFF-" and 12 hex digits derived from the id, for blank barcodes.
  bool EnsureStaffBarcodes();
  // The canonical form of valid staff codes, a new code for the others.
  bool EnsureStaffUIDs();
  // Replaces every plaintext PIN by its hash; stops at the first that fails.
  Result<bool> hashPlaintextPINs();

  // The first problem found, in a fixed order; nothing when valid.
  Result<void> Validate() const;

  // The sale rules of this configuration (their own checks not run).
  Result<policy::RuleSet> RuleSet() const;

  // Category id -> bit, for labelling catalogue entries.
  std::map<std::string, policy::Restriction, std::less<>> CategoryBits() const;

  // The enabled member with this code and PIN. Costs one Argon2id check
  // whether or not the code is known.
  std::optional<config::Staff> FindStaff(std::string_view code, std::string_view pin) const;

  // Records the first set-up time, in the shop's zone.
  void MarkSetup(Time at);
};

// The built-in defaults.
Config Default();

// The built-in defaults with the document laid onto them.
Config from_shared(const SharedConfig& doc);

// --- The console's view and save of the document -----------------------------

// Error kinds of merge_console_save; each is answered 422 with its own code.
inline constexpr std::string_view kInvalidPIN = "invalid_pin";
inline constexpr std::string_view kPINRequired = "pin_required";
inline constexpr std::string_view kManagerRequired = "manager_required";

// The document as a browser may see it: no PINs or PIN hashes, and none of
// the lanes' secrets (the fiscal register's password and API key, the
// terminals' tokens), which travel only to the lanes.
void hide_secrets(SharedConfig& doc);

// The document to store from a console save over the stored one: new PINs
// hashed (no lock may be held: one Argon2 derivation each), other members
// keep their stored hash; stored category bits kept and new categories
// given free ones; lane secrets sent empty keep their stored values; lane
// entries with nothing filled in dropped; the shop-wide pay buttons as sent.
// Revision is left empty. Errors carry the kinds above.
Result<SharedConfig> merge_console_save(SharedConfig in, const SharedConfig& stored);

// Two lanes naming the same cashbox of the fiscal register.
Result<void> check_cashboxes(const SharedConfig& doc);

// The first manager of a new shop with the PIN he is shown once.
struct FirstLogin {
  config::Staff Manager;  // PIN in plaintext, not yet hashed
  std::string PIN;
};
Result<FirstLogin> FirstManager(std::string_view name);

// The staff code and PIN of a new shop's first manager.
struct Credentials {
  std::string UID;
  std::string PIN;
};
// Names the shop, makes its first manager its only staff member, records the
// set-up time, fills in and validates the configuration.
Result<Credentials> StartShop(Config& cfg, std::string_view shopName, std::string_view managerName, Time at);

}  // namespace rilo::config
