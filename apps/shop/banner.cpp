/*
 * Builds the start-up banner as one string and leaves the printing to the caller. Blank lines at
 * both ends set it off from other output.
 */
#include "apps/shop/banner.h"

#include <fmt/format.h>

namespace rilo::shop {

// Addresses keep the caller's order, and each one's local flag picks its label.
std::string banner_text(std::string_view store_name, const std::vector<netinfo::Address>& addresses,
                        std::string_view pairing_code, std::int64_t articles) {
  std::string out = "\n";
  out += fmt::format("  {} — сервер касс\n\n", store_name);
  // Both labels are 20 characters wide, so the addresses line up.
  for (const auto& a : addresses) out += (a.local ? "  Здесь на машине   " : "  Экран магазина    ") + a.url + "\n";
  out += "\n";
  out += "  Подключение КСО: в менеджере откройте Магазин → Центральный сервер\n";
  out += "  и вставьте сетевой адрес выше и этот короткий код:\n";
  out += fmt::format("  {}\n\n", pairing_code);
  out += fmt::format("  Товаров в прайсе: {}\n\n", articles);
  out += "  Ctrl+C — остановить\n\n";
  return out;
}

}  // namespace rilo::shop
