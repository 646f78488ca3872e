/*
 * Rewrites configuration errors as Russian sentences for staff. for_staff tries an ordered table
 * of patterns, and the first that matches supplies a template filled with the parts it captured.
 * Failing that, text that is already Russian is passed on without its prefix, and everything else
 * becomes one general sentence. The patterns depend on the exact wording of the errors, so a
 * message reworded at its source can silently drop to that general sentence.
 */
#include "core/config/staff_text.h"

#include <regex>
#include <vector>

namespace rilo::config {
namespace {

// A template may use the captures in any order, as the products row does with $2 before $1.
struct Told {
  std::regex english;
  std::string russian;  // $1, $2: the message's parts
};

// Most specific first: "window from:" before "window …:".
const std::vector<Told>& table() {
  // Compiled once, on the first call, since building a std::regex is slow. A malformed pattern
  // would throw from that call and not at start-up.
  static const std::vector<Told> told = [] {
    // The patterns are anchored at the start only, so the rest of a message may vary: "config: a
    // PIN must" covers both the length error and the digits error of ValidatePINFormat.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {R"re(^config: unknown timezone "([^"]*)")re",
         "Часовой пояс «$1» неизвестен — выберите пояс из списка."},
        {R"re(^config: window (.*?)–(.*?) is empty)re",
         "Период запрета с $1 до $2 пуст: начало и конец совпадают. Чтобы запретить продажу на весь день, "
         "укажите с 00:00 до 23:59."},
        {R"re(^config: window (.*?)–(.*?) applies to no category)re",
         "Период запрета с $1 до $2 не относится ни к одной категории — отметьте категории или удалите период."},
        {R"re(^config: window (.*?)–(.*?) names unknown category "([^"]*)")re",
         "В периоде запрета с $1 до $2 указана категория «$3», которой больше нет, — снимите эту отметку."},
        {R"re(^config: window from:)re", "Начало периода запрета записано неверно — укажите время как ЧЧ:ММ."},
        {R"re(^config: window to:)re", "Конец периода запрета записан неверно — укажите время как ЧЧ:ММ."},
        {R"re(^config: window (.*?)–(.*?): )re", "В периоде запрета с $1 до $2 неверно указан день недели."},
        {R"re(^config: deniesCategories names unknown category "([^"]*)")re",
         "Отметка «Магазин не продаёт» стоит у категории «$1», которой больше нет, — сохраните правила заново."},
        {R"re(^config: a category has no id)re", "У одной из категорий нет кода — впишите его."},
        {R"re(^config: duplicate category id "([^"]*)")re",
         "Код категории «$1» встречается дважды — у каждой категории должен быть свой код."},
        {R"re(^config: category "([^"]*)" has implausible minAge (\d+))re",
         "Возраст $2 лет для категории «$1» слишком велик — укажите не больше 30."},
        {R"re(^config: category "([^"]*)" has no names)re", "У категории «$1» нет названия — впишите его."},
        {R"re(^config: maxBasketItems cannot be negative)re",
         "Число позиций в корзине не может быть меньше нуля — укажите 0, чтобы не ограничивать."},
        {R"re(^config: opensAt and closesAt must both be set)re",
         "Укажите и время открытия, и время закрытия — или оставьте оба поля пустыми."},
        {R"re(^config: opensAt:)re", "Время открытия записано неверно — укажите его как ЧЧ:ММ."},
        {R"re(^config: closesAt:)re", "Время закрытия записано неверно — укажите его как ЧЧ:ММ."},
        {R"re(^config: the lane opens and closes at the same minute)re",
         "Кассы открываются и закрываются в одну минуту — для круглосуточной работы оставьте оба поля пустыми."},
        {R"re(^config: at least one language)re", "Отметьте хотя бы один язык для покупателей."},
        {R"re(^config: unsupported language "([^"]*)")re",
         "Язык «$1» кассы не знают — выберите казахский, русский или английский."},
        {R"re(^config: manualWeight must be)re", "Выберите, кто может вводить вес вручную."},
        {R"re(^config: duplicate staff id)re",
         "Два сотрудника получили один и тот же внутренний код — удалите одну из карточек и сохраните снова."},
        {R"re(^config: duplicate staff barcode "([^"]*)")re",
         "Штрихкод бейджа $1 указан у двух сотрудников — у каждого должен быть свой."},
        {R"re(^config: staff "([^"]*)" has no PIN)re", "У нового сотрудника нет PIN — задайте его."},
        {R"re(^config: staff "([^"]*)" has unknown role)re", "Выберите сотруднику роль."},
        {R"re(^config: no active attendant or manager)re",
         "Должен остаться хотя бы один работающий сотрудник — иначе некому подтвердить возраст покупателя."},
        {R"re(^config: no active manager left)re", "Должен остаться хотя бы один действующий менеджер."},
        {R"re(^products: (.*?): unknown category "([^"]*)")re",
         "Категорию «$2» нельзя удалить: она есть у товара $1 (и, возможно, у других). Сначала уберите её у "
         "товаров или сопоставьте их группы с другой категорией."},
        {R"re(^config: a PIN must)re", "PIN — от 4 до 8 цифр, только цифры."},
        {R"re(^config: marking)re", "Правила маркировки записаны неверно — проверьте их даты."},
    };
    std::vector<Told> out;
    for (const auto& [english, russian] : rows) out.push_back({std::regex(english), russian});
    return out;
  }();
  return told;
}

// Continuation bytes lie in 0x80 to 0xBF, so a match is a lead byte and not the middle of another
// character. The loop needs unsigned char: where char is signed, the byte 0xD0 would compare as a
// negative number.
bool russian(std::string_view text) {
  // Cyrillic letters take two bytes in UTF-8, the first 0xD0 or 0xD1.
  for (unsigned char c : text)
    if (c == 0xD0 || c == 0xD1) return true;
  return false;
}

}  // namespace

std::string for_staff(std::string_view message) {
  // std::smatch keeps iterators into the searched string, so this copy must be a named object that
  // outlives m.
  const std::string text(message);
  for (const auto& t : table()) {
    std::smatch m;
    // format returns only the filled template, and whatever else the message said is dropped. For:
    // config: category "beer" has implausible minAge 45, $1 is beer and $2 is 45.
    if (std::regex_search(text, m, t.english)) return m.format(t.russian);
  }
  // Comes after the table because an English message may quote a Russian category name, which this
  // test alone would take for Russian text.
  if (russian(text)) {
    std::string_view rest = message;
    // The prefix is 8 bytes long, and starts_with has shown that they are there to remove.
    if (rest.starts_with("config: ")) rest.remove_prefix(8);
    return std::string(rest);
  }
  return "Сервер не принял настройки — проверьте введённые значения и сохраните снова.";
}

}  // namespace rilo::config
