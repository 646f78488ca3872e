/*
 * Takes a config through first setup: names the shop, replaces the staff with one generated
 * manager and stamps the setup time. That stamp also bars a second run, since StartShop refuses a
 * config whose SetupAt is not blank. The plain PIN leaves only in the returned credentials.
 */
#include "core/config/config.h"

#include <date/tz.h>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

void Config::MarkSetup(Time at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at);
  auto zone = load_location(Store.Timezone);
  if (!zone) {
    Store.SetupAt = format_rfc3339_seconds(secs);
    return;
  }
  auto info = (*zone)->get_info(secs);
  // %Ez would print a zero offset as +00:00, so such zones share the format of the fallback above.
  if (info.offset == std::chrono::seconds(0)) {
    Store.SetupAt = format_rfc3339_seconds(secs);
    return;
  }
  date::zoned_seconds local(*zone, secs);
  Store.SetupAt = date::format("%FT%T%Ez", local);
}

Result<FirstLogin> FirstManager(std::string_view name) {
  auto uid = NewStaffUID();
  if (!uid) return std::unexpected(uid.error());
  auto pin = NewPIN();
  if (!pin) return std::unexpected(pin.error());
  FirstLogin f;
  // The PIN is set twice: hashing clears the manager's copy, and f.PIN stays readable for the
  // caller.
  f.Manager.ID = "manager-1";
  f.Manager.UID = *uid;
  f.Manager.Name = std::string(text::trim_space(name));
  f.Manager.Role = std::string(kRoleManager);
  f.Manager.PIN = *pin;
  f.PIN = *pin;
  return f;
}

Result<Credentials> StartShop(Config& cfg, std::string_view shopName, std::string_view managerName, Time at) {
  auto shop = text::trim_space(shopName);
  auto manager = text::trim_space(managerName);
  if (shop.empty()) return fail("config: у магазина должно быть название");
  if (manager.empty()) return fail("config: у первого сотрудника должно быть имя");
  if (!text::trim_space(cfg.Store.SetupAt).empty()) return fail("config: первичная настройка уже пройдена");

  auto first = FirstManager(manager);
  if (!first) return std::unexpected(first.error());
  cfg.Store.Name = std::string(shop);
  cfg.Staff = {first->Manager};
  cfg.MarkSetup(at);
  if (!cfg.normalize()) return fail("config: не удалось подготовить учётную запись");
  if (auto r = cfg.Validate(); !r) return std::unexpected(r.error());
  // The UID is read after normalize, which may rewrite it; the PIN comes from first because
  // hashing has cleared the one in cfg.
  return Credentials{cfg.Staff.front().UID, first->PIN};
}

}  // namespace rilo::config
