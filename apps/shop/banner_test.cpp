/*
 * Checks the banner against addresses produced by netinfo::Describe, so the labels are tested with
 * the same flags the function receives. One test compares the whole text, the other just the
 * address block.
 */
#include "apps/shop/banner.h"

#include <gtest/gtest.h>

namespace rilo::shop {
namespace {

TEST(Banner, ListsLocalAndShopAddressesTheCodeAndTheCount) {
  const auto described = netinfo::Describe("0.0.0.0:8090", {"192.168.1.20"});
  EXPECT_EQ(banner_text("Магазин у дома", described.addresses, "K7Q2-M9XD", 1234),
            "\n"
            "  Магазин у дома — сервер касс\n"
            "\n"
            "  Здесь на машине   http://127.0.0.1:8090\n"
            "  Экран магазина    http://192.168.1.20:8090\n"
            "\n"
            "  Подключение КСО: в менеджере откройте Магазин → Центральный сервер\n"
            "  и вставьте сетевой адрес выше и этот короткий код:\n"
            "  K7Q2-M9XD\n"
            "\n"
            "  Товаров в прайсе: 1234\n"
            "\n"
            "  Ctrl+C — остановить\n"
            "\n");
}

TEST(Banner, OneLinePerAddressWithItsLabel) {
  struct Case {
    std::string listen;
    std::vector<std::string> lan;
    std::string lines;
  };
  const Case cases[] = {
      {"127.0.0.1:8090", {"192.168.1.20"}, "  Здесь на машине   http://127.0.0.1:8090\n"},
      {"192.168.1.20:8090", {"192.168.1.20"}, "  Экран магазина    http://192.168.1.20:8090\n"},
      {"0.0.0.0:8090", {}, "  Здесь на машине   http://127.0.0.1:8090\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const std::string text = banner_text("М", netinfo::Describe(c.listen, c.lan).addresses, "CODE", 0);
    // Anchored on the heading before and the paragraph after, so a surplus address line fails too.
    EXPECT_NE(text.find("сервер касс\n\n" + c.lines + "\n  Подключение"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace rilo::shop
