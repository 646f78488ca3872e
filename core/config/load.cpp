/*
 * Moves settings between a Config and the shared document, completes a Config that has gaps, and
 * finds staff at sign-in. Apply and Document copy the shop-wide fields in and out, while normalize
 * fills blanks, hashes PINs and hands out category bits, barcodes and staff codes. FindStaff
 * relies on that work: it skips members without a PIN hash and compares codes in normalized form.
 */
#include "core/config/config.h"

#include <cctype>
#include <set>

#include "core/crypto/crypto.h"
#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

namespace {

// Preferred bits for these ids, used only while no other category holds them.
constexpr std::pair<std::string_view, std::uint32_t> kWellKnownBits[] = {
    {"alcohol-strong", 1}, {"alcohol-light", 2}, {"tobacco", 4}};

// A field equal to its type's empty value counts as unset, so a DefaultMinAge of 0 becomes 21.
// Both arguments must deduce the same T, which is why a literal is wrapped in std::string.
template <class T>
bool fill(T& field, const T& value) {
  if (field != T{}) return false;
  field = value;
  return true;
}

// Hashes plaintext PINs in staff order. With stop_on_error the first failure
// ends the run; otherwise a PIN that cannot be hashed is left as it is.
Result<bool> hash_pins(std::vector<Staff>& staff, bool stop_on_error) {
  bool changed = false;
  for (auto& s : staff) {
    if (s.PIN.empty()) continue;
    auto hash = HashPIN(s.PIN);
    if (!hash) {
      // Members hashed before the failure stay hashed.
      if (stop_on_error) return fail_wrap(hash.error(), fmt::format("config: staff {}", quote(s.ID)));
      continue;
    }
    s.PINHash = std::move(*hash);
    s.PIN.clear();
    changed = true;
  }
  return changed;
}

}  // namespace

void Config::Apply(const SharedConfig& doc) {
  Store = doc.Store;
  Rules = doc.Rules;
  Staff = doc.Staff;
  Languages = doc.Languages;
  BagSKUs = doc.BagSKUs;
  MaxBasketItems = doc.MaxBasketItems;
  ManualWeight = doc.ManualWeight;
  PickerAll = doc.PickerAll;
  OpensAt = doc.OpensAt;
  ClosesAt = doc.ClosesAt;
  PayButtons = doc.PayButtons;
  if (auto it = doc.Lanes.find(LaneID); it != doc.Lanes.end()) {
    // The register settings are replaced whole, but terminals only when the entry lists some. The
    // lane's pay buttons come with its terminals, even as an empty list; otherwise the shop-wide
    // buttons stay.
    KKM = it->second.KKM;
    if (!it->second.Terminals.empty()) {
      Terminals = it->second.Terminals;
      PayButtons = it->second.PayButtons;
    }
  }
}

// Lane settings, KKM and Terminals are not written, so a caller that needs lanes adds them itself,
// as merge_console_save does.
SharedConfig Config::Document() const {
  SharedConfig d;
  d.Store = Store;
  d.Rules = Rules;
  d.Staff = Staff;
  d.Languages = Languages;
  d.MaxBasketItems = MaxBasketItems;
  d.ManualWeight = ManualWeight;
  d.BagSKUs = BagSKUs;
  d.PickerAll = PickerAll;
  d.PayButtons = PayButtons;
  d.OpensAt = OpensAt;
  d.ClosesAt = ClosesAt;
  return d;
}

bool Config::normalize() {
  const Config def = Default();
  bool changed = false;
  // On bools |= does not short-circuit, so every step runs even after an earlier one reported a
  // change.
  changed |= fill(Version, 1);
  changed |= fill(Store.Timezone, def.Store.Timezone);
  changed |= fill(LaneID, def.LaneID);
  changed |= fill(Listen, def.Listen);
  changed |= fill(Languages, def.Languages);
  changed |= fill(CatalogFile, def.CatalogFile);
  changed |= fill(DataDir, def.DataDir);
  changed |= fill(ManualWeight, def.ManualWeight);
  changed |= fill(Rules.Version, std::string("store-rules"));
  changed |= fill(Rules.DefaultMinAge, 21);
  changed |= assignMissingBits();
  changed |= hash_pins(Staff, false).value_or(false);
  changed |= EnsureStaffBarcodes();
  changed |= EnsureStaffUIDs();
  return changed;
}

bool Config::assignMissingBits() {
  std::uint32_t used = 0;
  // Stored bits are collected first, so a category early in the list cannot take the bit of a
  // later one.
  for (const auto& c : Rules.Categories) used |= c.Bit;
  bool changed = false;
  for (auto& c : Rules.Categories) {
    if (c.Bit != 0) continue;
    std::uint32_t bit = 0;
    for (const auto& [id, known] : kWellKnownBits)
      if (c.ID == id && (used & known) == 0) bit = known;
    // The search starts at bit 8, leaving the low eight alone. With the default categories used is
    // 1|2|4|256, so a new id gets 1 << 9, which is 512.
    for (int i = 8; bit == 0 && i < 32; ++i)
      if ((used & (std::uint32_t{1} << i)) == 0) bit = std::uint32_t{1} << i;
    // With bits 8 to 31 all taken the category keeps 0.
    if (bit == 0) continue;
    c.Bit = bit;
    used |= bit;
    changed = true;
  }
  return changed;
}

bool Config::EnsureStaffBarcodes() {
  bool changed = false;
  for (auto& s : Staff) {
    if (!text::trim_space(s.Barcode).empty()) continue;
    // Derived from the ID alone, so the same member gets the same barcode on each run: six digest
    // bytes give twelve hex digits.
    std::string hex = crypto::hex(crypto::sha256(s.ID).substr(0, 6));
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    s.Barcode = "STAFF-" + hex;
    changed = true;
  }
  return changed;
}

bool Config::EnsureStaffUIDs() {
  std::set<std::string> present;
  // Holds the codes of later members too, so a fresh draw cannot collide with one not yet reached.
  for (const auto& s : Staff) present.insert(NormalizeUID(s.UID));
  // A valid code already claimed by an earlier member is redrawn: a second
  // holder of a code could never sign in.
  std::set<std::string> claimed;
  bool changed = false;
  for (auto& s : Staff) {
    std::string code = NormalizeUID(s.UID);
    if (ValidUID(code) && claimed.insert(code).second) {
      if (s.UID != code) {
        s.UID = code;
        changed = true;
      }
      continue;
    }
    // Draws are bounded; if the generator fails or none is free, the member's UID stays as it was.
    for (int draw = 0; draw < 100; ++draw) {
      auto fresh = NewStaffUID();
      if (!fresh) break;
      if (present.contains(*fresh)) continue;
      present.insert(*fresh);
      claimed.insert(*fresh);
      s.UID = *fresh;
      changed = true;
      break;
    }
  }
  return changed;
}

Result<bool> Config::hashPlaintextPINs() { return hash_pins(Staff, true); }

// The member Staff hides the type of that name here, hence config::Staff.
std::optional<config::Staff> Config::FindStaff(std::string_view code, std::string_view pin) const {
  const std::string want = NormalizeUID(code);
  if (want.empty() || pin.empty()) return std::nullopt;
  for (const auto& s : Staff) {
    if (s.Disabled || s.PINHash.empty() || NormalizeUID(s.UID) != want) continue;
    // A wrong PIN ends the search, as a code is meant to have one holder.
    if (!VerifyPIN(s.PINHash, pin)) return std::nullopt;
    return s;
  }
  // Nobody has the code: pay for a check anyway so that the answer takes as
  // long as a wrong PIN.
  (void)VerifyPIN(comparison_hash(), pin);
  return std::nullopt;
}

}  // namespace rilo::config
