// The console's side of the shop document: what a browser may see of it, and
// how a save from the console is merged with what is stored.
#include <map>

#include "core/config/config.h"
#include "core/config/pin.h"
#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {
namespace {

using IdMap = std::map<std::string, std::string, std::less<>>;

void keep_lane_secrets(SharedConfig& in, const SharedConfig& stored) {
  auto keep = [](std::string& value, const std::string& old) {
    if (value.empty()) value = old;
  };
  for (auto& [lane, settings] : in.Lanes) {
    auto it = stored.Lanes.find(lane);
    if (it == stored.Lanes.end()) continue;
    const LaneSettings& old = it->second;
    keep(settings.KKM.Password, old.KKM.Password);
    keep(settings.KKM.APIKey, old.KKM.APIKey);
    for (auto& t : settings.Terminals) {
      for (const auto& o : old.Terminals) {
        if (o.Name != t.Name) continue;
        keep(t.Token, o.Token);
        keep(t.RefreshToken, o.RefreshToken);
        break;
      }
    }
  }
}

// A lane entry worth keeping: something of its fiscal register, a terminal or
// a pay button is filled in.
bool lane_set(const LaneSettings& l) {
  const KKM& k = l.KKM;
  bool kkm = !k.Kind.empty() || !k.Addr.empty() || !k.Login.empty() || !k.Password.empty() ||
             !k.APIKey.empty() || !k.Cashbox.empty() || !k.Serial.empty() || k.TaxType != 0 ||
             k.VATPercent != 0;
  return kkm || !l.Terminals.empty() || !l.PayButtons.empty();
}

// A new PIN is hashed, otherwise the stored hash is kept; hashes sent by the
// console never count.
Result<void> settle_pins(std::vector<Staff>& staff, const std::vector<Staff>& stored) {
  IdMap hashes;
  for (const auto& s : stored)
    if (!s.PINHash.empty()) hashes.emplace(s.ID, s.PINHash);
  for (auto& s : staff) {
    std::string_view pin = text::trim_space(s.PIN);
    if (!pin.empty()) {
      auto hash = HashPIN(pin);
      if (!hash) return fail(hash.error().message, std::string(kInvalidPIN));
      s.PINHash = std::move(*hash);
    } else if (auto it = hashes.find(s.ID); it != hashes.end()) {
      s.PINHash = it->second;
    } else {
      return fail("новому сотруднику нужен PIN", std::string(kPINRequired));
    }
    s.PIN.clear();
  }
  return {};
}

// Category bits belong to the server: stored ones are kept, new ids start
// without one and get the lowest free bit later.
void keep_category_bits(std::vector<Category>& categories, const std::vector<Category>& stored) {
  std::map<std::string, std::uint32_t, std::less<>> bits;
  for (const auto& c : stored) bits.emplace(c.ID, c.Bit);
  for (auto& c : categories) {
    auto it = bits.find(c.ID);
    c.Bit = it == bits.end() ? 0 : it->second;
  }
}

}  // namespace

void hide_secrets(SharedConfig& doc) {
  for (auto& s : doc.Staff) {
    s.PIN.clear();
    s.PINHash.clear();
  }
  for (auto& [lane, settings] : doc.Lanes) {
    settings.KKM.Password.clear();
    settings.KKM.APIKey.clear();
    for (auto& t : settings.Terminals) {
      t.Token.clear();
      t.RefreshToken.clear();
    }
  }
}

Result<SharedConfig> merge_console_save(SharedConfig in, const SharedConfig& stored) {
  if (auto r = settle_pins(in.Staff, stored.Staff); !r) return std::unexpected(r.error());
  keep_category_bits(in.Rules.Categories, stored.Rules.Categories);
  keep_lane_secrets(in, stored);

  Config cfg = from_shared(in);
  cfg.assignMissingBits();
  cfg.EnsureStaffBarcodes();
  cfg.EnsureStaffUIDs();

  SharedConfig doc = cfg.Document();
  // Apply lets a lane entry named like the server's own record replace the
  // record's pay buttons; the shop-wide list is the one the console sent.
  doc.PayButtons = in.PayButtons;
  for (auto& [lane, settings] : in.Lanes)
    if (lane_set(settings)) doc.Lanes.emplace(lane, std::move(settings));

  bool manager = false;
  for (const auto& s : doc.Staff) manager |= !s.Disabled && s.Role == kRoleManager;
  if (!manager) return fail("нельзя отключить последнего менеджера", std::string(kManagerRequired));
  doc.Revision.clear();
  return doc;
}

Result<void> check_cashboxes(const SharedConfig& doc) {
  IdMap cashboxes;  // cashbox -> first lane
  for (const auto& [lane, settings] : doc.Lanes) {
    std::string box(text::trim_space(settings.KKM.Cashbox));
    if (box.empty()) continue;
    auto [it, fresh] = cashboxes.emplace(box, lane);
    if (!fresh)
      return failf("кассы {} и {} указаны как одна касса ККМ {} — у каждой должен быть свой номер",
                   it->second, lane, quote(box));
  }
  return {};
}

}  // namespace rilo::config
