/*
 * Feeds refusals of the configuration to for_staff and compares the whole Russian answer. The
 * first test spoils a default configuration in one way per case and takes the message from
 * Validate itself, so a check whose English wording changes shows up here as a mismatch. The
 * second test passes literal messages instead, for the branches where only the text matters.
 */
#include "core/config/staff_text.h"

#include <gtest/gtest.h>

#include "core/config/config.h"

namespace rilo::config {
namespace {

// The refusals staff met in the console, from the checks themselves.
TEST(StaffText, RefusalsOfTheChecksReadInRussianWithWhatToDo) {
  struct Case {
    std::string name;
    void (*change)(Config&);
    std::string want;
  } cases[] = {
      {"empty window",
       [](Config& c) {
         // Default() must hold at least one window, because the cases index Windows[0]. The texts
         // of later cases also rely on its built-in hours, 21:00 to 12:00.
         c.Rules.Windows[0].From = "10:00";
         c.Rules.Windows[0].To = "10:00";
       },
       "Период запрета с 10:00 до 10:00 пуст: начало и конец совпадают. Чтобы запретить продажу на весь день, "
       "укажите с 00:00 до 23:59."},
      {"window without category", [](Config& c) { c.Rules.Windows[0].Categories.clear(); },
       "Период запрета с 21:00 до 12:00 не относится ни к одной категории — отметьте категории или удалите период."},
      {"unknown zone", [](Config& c) { c.Store.Timezone = "Asia/Almati"; },
       "Часовой пояс «Asia/Almati» неизвестен — выберите пояс из списка."},
      {"bad window time", [](Config& c) { c.Rules.Windows[0].From = "9"; },
       "Начало периода запрета записано неверно — укажите время как ЧЧ:ММ."},
      {"no manager", [](Config& c) { c.Staff[0].Disabled = true; },
       "Должен остаться хотя бы один действующий менеджер."},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    // One manager and one attendant: disabling Staff[0] leaves an active attendant but no active
    // manager, which is what the last case needs.
    cfg.Staff = {{"m1", "ABC234", "Айгерим", "STAFF-1", "manager", "", "argon2id$stub", false},
                 {"a1", "ABC235", "Ерлан", "STAFF-2", "attendant", "", "argon2id$stub", false}};
    // The change comes after Staff is filled, since a case may index into it. Each case starts
    // from a new Default(), so no change leaks into the next.
    c.change(cfg);
    auto r = cfg.Validate();
    // ASSERT rather than EXPECT: the next line reads r.error(), which exists only when validation
    // failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(for_staff(r.error().message), c.want) << c.name << ": " << r.error().message;
  }
}

TEST(StaffText, RussianKeepsItsWordsAndTheUnknownAsksForACheck) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"config: неизвестный цвет \"glow\"", "неизвестный цвет \"glow\""},
      {"кассы lane-01 и lane-02 указаны как одна касса", "кассы lane-01 и lane-02 указаны как одна касса"},
      {R"(products: cig-1: unknown category "tobacco" — add it to config.json or fix the spelling)",
       "Категорию «tobacco» нельзя удалить: она есть у товара cig-1 (и, возможно, у других). Сначала уберите её у "
       "товаров или сопоставьте их группы с другой категорией."},
      {"config: something new went wrong", "Сервер не принял настройки — проверьте введённые значения и сохраните снова."},
  };
  for (const auto& c : cases) EXPECT_EQ(for_staff(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace rilo::config
