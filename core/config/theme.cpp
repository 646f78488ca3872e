/*
 * Keeps the fixed table of colours that a shop may change and checks a theme against it.
 * validate_theme finds each key of the theme in the table, then passes its colour to check_colour,
 * and returns at the first failure. The table is constant, so nothing here changes between calls.
 */
#include "core/config/theme.h"

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::config {

namespace {

// The columns follow the field order of Token: Key, Var, Label, Hint, Group, Against, Base.
// Against must repeat the Key of another row, as "ink" names "bg", or stay empty. Removing or
// renaming a Key makes validate_theme refuse themes that still use it.
constexpr Token kTokens[] = {
    {"bg", "--bg", "Фон", "то, из чего экран состоит по большей части", "Поверхности", "", true},
    {"surface", "--surface", "Карточки и панели", "", "Поверхности", "", true},
    {"surface-2", "--surface-2", "Наведение", "строка под курсором, вкладка под пальцем", "Поверхности", "", false},
    {"surface-3", "--surface-3", "Выбранное", "", "Поверхности", "", false},
    {"line", "--line", "Линии", "", "Поверхности", "", false},
    {"line-2", "--line-2", "Линии заметнее", "", "Поверхности", "", false},
    {"ink", "--ink", "Основной текст", "", "Текст", "bg", true},
    {"ink-2", "--ink-2", "Второстепенный текст", "подписи под полями, пояснения", "Текст", "bg", false},
    {"ink-3", "--ink-3", "Приглушённый текст", "то, что читают редко: коды, отметки времени", "Текст", "bg", false},
    {"accent", "--accent", "Акцент", "единственный цвет, который значит «вот это действие»", "Акцент", "", true},
    {"accent-ink", "--accent-ink", "Текст на акценте", "", "Акцент", "accent", true},
    {"accent-hi", "--accent-hi", "Акцент нажатый", "", "Акцент", "", false},
    {"accent-soft", "--accent-soft", "Акцент фоном", "подложка спокойных уведомлений", "Акцент", "", false},
    {"accent-line", "--accent-line", "Акцент линией", "", "Акцент", "", false},
    {"warn", "--warn", "Нужен сотрудник", "возраст, вес, вызов кассира — не поломка, а ожидание человека", "Состояния",
     "warn-soft", false},
    {"warn-soft", "--warn-soft", "Фон предупреждения", "", "Состояния", "", false},
    {"warn-line", "--warn-line", "Рамка предупреждения", "", "Состояния", "", false},
    {"stop", "--stop", "Запрещено", "закон или деньги говорят нет; менять цвет можно, значение — нет", "Состояния",
     "stop-soft", false},
    {"stop-soft", "--stop-soft", "Фон запрета", "", "Состояния", "", false},
    {"stop-line", "--stop-line", "Рамка запрета", "", "Состояния", "", false},
};

// Returns a pointer into the static table, so it stays valid for the whole run; null means the key
// is unknown.
const Token* find_token(std::string_view key) {
  for (const auto& t : kTokens)
    if (t.Key == key) return &t;
  return nullptr;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Surrounding blanks are ignored for the check only, and the theme is not changed. The error
// quotes the colour as it was passed, blanks included.
Result<void> check_colour(std::string_view passed) {
  auto c = text::trim_space(passed);
  if (c.empty()) return {};
  // Four characters are "#rgb" and seven are "#rrggbb"; "#12345" has six and is refused before its
  // digits are looked at.
  bool ok = (c.size() == 4 || c.size() == 7) && c.front() == '#';
  for (size_t i = 1; ok && i < c.size(); ++i) ok = hex_digit(c[i]);
  if (!ok) return failf("{} — цвет пишется как #rrggbb", quote(passed));
  return {};
}

}  // namespace

std::span<const Token> ThemeTokens() { return kTokens; }

Result<void> validate_theme(const Theme& theme) {
  for (const auto& [key, colour] : theme) {
    const Token* t = find_token(key);
    if (t == nullptr) return failf("config: неизвестный цвет {}", quote(key));
    // The error carries the Russian label of the token, not its key, so that staff can find the
    // field.
    if (auto r = check_colour(colour); !r) return fail_wrap(r.error(), fmt::format("config: {}", t->Label));
  }
  return {};
}

}  // namespace rilo::config
