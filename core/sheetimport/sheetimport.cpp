/*
 * Reads a price list from an .xlsx workbook and turns it into a feed of items, photo links and
 * rejected rows, with reasons in Russian for staff. Parse streams the workbook through a Reader,
 * which seeks a header row near the top of each sheet it considers and fixes the column layout
 * from the first one found. Non-blank rows below it then go through read_row, which normalises the
 * cells and has check_row judge them, and end up as an item or a rejection. The layout, the SKUs
 * seen and the result live in the Reader, so one Reader serves one workbook and finish comes last.
 */
#include "core/sheetimport/sheetimport.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

#include "core/catalog/catalog.h"
#include "core/money/money.h"
#include "core/policy/policy.h"
#include "core/text/text.h"
#include "core/xlsx/xlsx.h"

namespace rilo::sheetimport {

namespace {

using text::trim_space;
using xlsx::Row;

// ---- the header vocabulary ----

// Header words by field, lower case, "е" for "ё", single spaces, "1с" with a
// Cyrillic "с". Kazakh price headers come in both spellings: "бағасы" is
// the right one, "багасы" what keyboards without Kazakh letters give;
// "ққс" is VAT and "өлшем бірлігі" the unit.
const std::unordered_map<std::string, std::string>& vocabulary() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // program ends.
  static const auto* table = [] {
    // A word must be written in the form normalize_header gives, or it can never match: "Ед. изм."
    // is looked up as "ед изм", so an entry with a dot, an underscore or a capital would be dead.
    const std::pair<const char*, std::vector<const char*>> by_field[] = {
        {"barcode", {"штрихкод", "штрих-код", "штрих код", "barcode", "ean", "gtin", "штрихкоды", "штрих-код товара",
                     "штрихкод товара"}},
        {"name", {"наименование", "название", "имя", "товар", "name", "наименование товара", "атауы"}},
        {"nameKk", {"наименование kk", "название kk", "казахское название", "наименование каз", "name kk"}},
        {"nameEn", {"наименование en", "название en", "английское название", "name en"}},
        {"sku", {"артикул", "sku", "код товара", "код"}},
        {"posId", {"код 1с", "id 1с", "ид 1с", "1с", "posid", "pos id", "код в 1с"}},
        {"price", {"цена", "price", "цена продажи", "розничная цена", "стоимость", "бағасы", "багасы"}},
        {"vat", {"ндс", "vat", "ставка ндс", "ққс", "ққс мөлшерлемесі"}},
        {"unit", {"единица", "ед изм", "единица измерения", "unit", "өлшем бірлігі", "өлшем"}},
        {"plu", {"plu", "плю"}},
        {"itemCode", {"itemcode", "код весов", "весовой код"}},
        {"ntin", {"ntin", "нтин"}},
        {"marking", {"маркировка", "marking"}},
        {"maxQty", {"макс количество", "максимум", "maxqty", "кол-во макс", "макс кол-во", "максимальное количество"}},
        {"minWeight", {"мин вес", "минимальный вес", "minweight", "вес мин", "вес от"}},
        {"maxWeight", {"макс вес", "максимальный вес", "maxweight", "вес макс", "вес до"}},
        {"photo", {"фото", "фотография", "изображение", "картинка", "photo", "image", "ссылка на фото", "url фото"}},
    };
    auto* t = new std::unordered_map<std::string, std::string>;
    // emplace keeps the first entry, so a word listed under two fields would belong to the earlier
    // one.
    for (const auto& [field, words] : by_field)
      for (const char* w : words) t->emplace(w, field);
    return t;
  }();
  return *table;
}

// Unit words that may follow a header ("цена тг", "вес кг").
constexpr std::array<std::string_view, 12> kUnitWords = {"г",  "гр", "грамм", "кг",  "шт",  "₸",
                                                         "тг", "тенге", "%", "руб", "рус", "ru"};
// Tried in this order; the first that starts a key decides.
constexpr std::array<std::string_view, 5> kLevelWords = {"категория", "уровень", "группа", "category", "level"};
constexpr int kMaxLevels = 5;
// Compared with the sheet's own row numbers, so empty rows at the top use up the allowance too.
constexpr int kHeaderRowsTried = 8;

// Splits at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT moves i past one character and gives a negative c for malformed bytes; those are
    // kept in the word unchanged. No-break spaces count as white space here and split words like
    // plain ones.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!word.empty()) out.push_back(std::move(word)), word.clear();
    } else {
      word.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// count must not exceed parts.size(); a smaller one drops the tail, which header_keys uses to cut
// off a unit word.
std::string join(const std::vector<std::string>& parts, std::size_t count, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. from must not be empty, or the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string normalize_header(std::string_view cell) {
  // Lowering comes first so that a capital "Ё" is also caught by the replacement below. Dots and
  // underscores become spaces before the words are rejoined, so "Штрих_код" and "штрих  код" both
  // give "штрих код".
  std::string s = text::lower(trim_space(cell));
  replace_all(s, "ё", "е");
  std::replace(s.begin(), s.end(), '_', ' ');
  std::replace(s.begin(), s.end(), '.', ' ');
  auto words = words_of(s);
  return join(words, words.size(), " ");
}

void add_key(std::vector<std::string>& keys, std::string_view key) {
  // Keeps the keys unique and in the order added, which is the order resolve_header tries them in.
  if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

// The texts a header cell is looked up by: itself, the part before a comma
// or bracket, and each of those without a trailing unit word.
std::vector<std::string> header_keys(std::string_view cell) {
  std::vector<std::string> keys;
  const std::string norm = normalize_header(cell);
  if (norm.empty()) return keys;
  keys.push_back(norm);
  // A cell that begins with a comma or bracket has nothing in front of it to look up, hence the
  // test for cut > 0.
  if (auto cut = norm.find_first_of(",("); cut != std::string::npos && cut > 0)
    add_key(keys, trim_space(std::string_view(norm).substr(0, cut)));
  // Fixed before the loop because the loop itself appends keys; a shortened key is not shortened
  // again. "Цена, тг" gives "цена, тг", then "цена" from the cut, then "цена," once the unit word
  // is dropped, and the second of these is found in the vocabulary.
  const std::size_t examined = keys.size();
  for (std::size_t k = 0; k < examined; ++k) {
    auto words = words_of(keys[k]);
    if (words.size() < 2) continue;
    if (std::find(kUnitWords.begin(), kUnitWords.end(), words.back()) == kUnitWords.end()) continue;
    add_key(keys, trim_space(join(words, words.size() - 1, " ")));
  }
  return keys;
}

// 1 to 5 for "категория", "группа 2", "level3"; nothing for other keys.
std::optional<int> category_level(std::string_view key) {
  for (auto word : kLevelWords) {
    if (!key.starts_with(word)) continue;
    auto rest = trim_space(key.substr(word.size()));
    if (rest.empty()) return 1;
    // The limit of two digits keeps std::stoi in range. "категория товара" stops here as no level,
    // and "level 12" passes but fails the range check below.
    if (rest.size() > 2 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int level = std::stoi(std::string(rest));
    if (level >= 1 && level <= kMaxLevels) return level;
    return std::nullopt;
  }
  return std::nullopt;
}

struct Header {
  std::optional<int> level;
  std::string field;  // when not a level; empty: not recognised
};

Header resolve_header(const std::vector<std::string>& keys) {
  // Keys run from the full text to the shortened ones, so an exact header wins over its cut form.
  // For each key a category level is tried before the vocabulary.
  for (const auto& key : keys) {
    if (auto level = category_level(key)) return {level, {}};
    if (auto f = vocabulary().find(key); f != vocabulary().end()) return {std::nullopt, f->second};
  }
  return {};
}

// ---- the header row ----

struct Layout {
  // Columns count from zero here and in cat_cols.
  std::map<std::string, int> at;  // field -> column
  // Without gaps: entry n holds the column of level n + 1.
  std::vector<int> cat_cols;      // category levels 1, 2, ...
  std::vector<std::string> ignored;

  // The trimmed text of the field's cell, empty when there is none.
  std::string cell(const Row& row, const std::string& field) const {
    auto f = at.find(field);
    // A row can be shorter than the header row; a column past its end reads as an empty cell.
    if (f == at.end() || static_cast<std::size_t>(f->second) >= row.size()) return {};
    return std::string(trim_space(row[static_cast<std::size_t>(f->second)]));
  }

  // "D7" for the field's cell in this row; empty when it has no column.
  std::string cell_ref(const std::string& field, int row_number) const {
    auto f = at.find(field);
    if (f == at.end()) return {};
    return column_letters(f->second) + std::to_string(row_number);
  }

  std::map<std::string, std::string> recognised() const {
    // Keys sort as text, so "AA" comes before "B". Levels and fields cannot clash, since
    // read_header gives a column to one of them at most.
    std::map<std::string, std::string> out;
    for (const auto& [field, col] : at) out[column_letters(col)] = field;
    for (std::size_t n = 0; n < cat_cols.size(); ++n) out[column_letters(cat_cols[n])] = fmt::format("category {}", n + 1);
    return out;
  }
};

std::optional<Layout> read_header(const Row& row) {
  Layout l;
  // Ordered by level, so the category columns may stand in any order on the sheet.
  std::map<int, std::pair<int, std::string>> levels;  // level -> column, text
  for (std::size_t col = 0; col < row.size(); ++col) {
    auto keys = header_keys(row[col]);
    if (keys.empty()) continue;
    const std::string text(trim_space(row[col]));
    const Header h = resolve_header(keys);
    if (h.level) {
      // When two columns name the same level the later one holds, whereas a field below keeps its
      // first column and later ones go to ignored.
      levels[*h.level] = {static_cast<int>(col), text};
    } else if (!h.field.empty() && !l.at.contains(h.field)) {
      l.at[h.field] = static_cast<int>(col);
    } else {
      l.ignored.push_back(text);
    }
  }
  // Both columns are required, which keeps title lines above the table from being taken for the
  // header.
  if (!l.at.contains("barcode") || !l.at.contains("name")) return std::nullopt;
  int next = 1;
  for (const auto& [level, col_text] : levels) {
    // Levels count up from 1 without a gap. With levels 1, 2 and 4 the first two are used, next
    // stays at 3 and the column of level 4 is ignored; without a level 1 none is used.
    if (level == next) {
      l.cat_cols.push_back(col_text.first);
      ++next;
    } else {
      l.ignored.push_back(col_text.second);  // a level after a missing one
    }
  }
  return l;
}

// Nothing found: what was looked at, and the hidden sheets passed over.
Error no_header(std::string_view wanted, const std::vector<std::string>& considered,
                const std::vector<std::string>& hidden) {
  // This message also serves when no sheet bears the wanted name, since the Reader then finds no
  // header either.
  if (!wanted.empty())
    return Error{fmt::format("sheetimport: на листе «{}» не найдена строка заголовков со столбцами «Штрихкод» и "
                             "«Наименование» (её ищут в первых {} строках)",
                             wanted, kHeaderRowsTried)};
  std::string out = fmt::format(
      "sheetimport: ни на одном листе ({}) не найдена строка заголовков — нужны столбцы «Штрихкод» и «Наименование» "
      "в одной из первых {} строк",
      considered.empty() ? "видимых листов нет" : join(considered, considered.size(), ", "), kHeaderRowsTried);
  if (!hidden.empty()) out += "; скрытые листы не просматриваются: «" + join(hidden, hidden.size(), "», «") + "»";
  return Error{std::move(out)};
}

// ---- one data row ----

struct Article {
  // Complete once read_row returns it, apart from the row number in repair, which Reader::take
  // fills in.
  feed::Item item;
  std::vector<std::string> categories;
  std::string photo;
  std::optional<Repair> repair;
};

struct Refusal {
  // Shown to staff as it stands. The cell is empty when the field has no column or the fault
  // cannot be tied to one value.
  std::string reason;
  std::string name;
  std::string cell;
};

// "1.23E+12", "4,87866E+12": what a long code stored as a number becomes;
// its digits are gone.
bool exponent_form(std::string_view s) {
  const auto e = s.find_first_of("eE");
  // Needs text on both sides of the "e", so "E12" does not match. "4,87866E+12" splits into
  // "4,87866" and "+12", and the sign is dropped before the digits are checked. A short code such
  // as "12E4" has the same form and matches too.
  if (e == std::string_view::npos || e == 0 || e + 1 >= s.size()) return false;
  auto digits = [](std::string_view part, std::string_view extra) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [&](char c) {
      return (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    });
  };
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  return digits(s.substr(0, e), ".,-") && digits(exp, "");
}

constexpr std::string_view kCodeAsNumber = "записан числом и потерял цифры — храните коды в таблице как текст";

// The code fields besides the barcode, by their Russian names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCodeFields = {{
    {"sku", "артикул"}, {"posId", "код 1С"}, {"ntin", "НТИН"}, {"plu", "PLU"}, {"itemCode", "весовой код"}}};

bool valid_vat(std::string_view v) {
  // These are the forms normalize_vat produces. Empty means that the sheet gives no rate, and
  // "exempt" is kept apart from "0".
  for (std::string_view rate : {"", "16", "10", "5", "0", "exempt"})
    if (v == rate) return true;
  return false;
}

// Why the catalogue would not take the price as written, in Russian.
std::string price_reason(std::string_view written, std::string_view normalised) {
  // Called once the price has been refused; it only picks the wording. The tests look at the
  // normalised text, while the message quotes what stands in the cell.
  if (exponent_form(normalised))
    return fmt::format("цена «{}» записана в экспоненциальной форме — запишите её обычным числом, например 1250,50",
                       written);
  const auto point = normalised.find('.');
  const bool decimal = !normalised.empty() &&
                       std::all_of(normalised.begin(), normalised.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; });
  // For "12.345" the point is at 2 and the length is 6, so three digits follow it. The decimal
  // test keeps this advice from being given for plain words that contain a point.
  if (decimal && point != std::string_view::npos && normalised.size() - point - 1 > 2)
    return fmt::format("цена «{}» — больше двух знаков после запятой; округлите до тиынов", written);
  return fmt::format("цена «{}» — не сумма в тенге; пишите число, например 1250,50", written);
}

// The checks of a row's own values, each refusal naming its cell. The
// feed's check stays behind them for anything they do not cover.
std::optional<Refusal> check_row(const Layout& l, const Row& row, int row_number, const feed::Item& it) {
  // The first check that fails decides the reason. Messages mostly quote the cell's own text, so
  // that staff can find it, although the checks run on the normalised item.
  auto refuse = [&](const std::string& field, std::string reason) {
    return Refusal{std::move(reason), it.Name, l.cell_ref(field, row_number)};
  };
  for (const auto& [field, label] : kCodeFields) {
    // Taken from the row and not from the item, whose SKU may already be filled in from the
    // barcode.
    const std::string v = l.cell(row, std::string(field));
    if (exponent_form(v)) return refuse(std::string(field), fmt::format("{} «{}» {}", label, v, kCodeAsNumber));
  }
  // A missing price is no refusal: the row stays in the feed, which the Reader marks with
  // HoldWithoutPrice.
  if (!it.Price.empty()) {
    auto price = money::ParseTenge(it.Price);
    if (!price) return refuse("price", price_reason(l.cell(row, "price"), it.Price));
    if (*price < money::Amount(0))
      return refuse("price", fmt::format("цена «{}» меньше нуля", l.cell(row, "price")));
  }
  if (!valid_vat(it.VAT))
    return refuse("vat", fmt::format("ставка НДС «{}» не принимается — пишите 16 %, 10 %, 5 %, 0 % или «Без НДС»",
                                     l.cell(row, "vat")));
  if (!it.Marking.empty() && !policy::parse_marking_type(it.Marking))
    return refuse("marking", fmt::format("маркировка «{}» не распознана — пишите tobacco, beer, motor-oil, textile или none",
                                         l.cell(row, "marking")));
  // An empty or unreadable weight arrives as 0, so a MaxWeight of 0 means no upper limit and is
  // not compared.
  if (it.MaxWeight > 0 && it.MaxWeight < it.MinWeight)
    return refuse("minWeight", fmt::format("минимальный вес {} больше максимального {}", it.MinWeight, it.MaxWeight));
  // This check does not say here which value was at fault, so the reason is general and no cell is
  // named.
  if (auto ok = feed::check_values(it); !ok) return Refusal{"значения строки не подходят для каталога", it.Name, {}};
  return std::nullopt;
}

std::variant<Article, Refusal> read_row(const Layout& l, const Row& row, int row_number) {
  Article a;
  auto& it = a.item;
  it.Name = l.cell(row, "name");
  // The name is checked first because later refusals carry it to identify the row.
  if (it.Name.empty()) return Refusal{"нет наименования", {}, l.cell_ref("name", row_number)};
  const std::string barcode = l.cell(row, "barcode");
  const std::string barcode_cell = l.cell_ref("barcode", row_number);
  if (barcode.empty()) return Refusal{"нет штрихкода", it.Name, barcode_cell};
  // Tested before the barcode check, so that staff learn that the digits were lost and not merely
  // that the code is wrong.
  if (exponent_form(barcode))
    return Refusal{fmt::format("штрихкод «{}» {}", barcode, kCodeAsNumber), it.Name, barcode_cell};
  auto code = catalog::NormalizeLenient(barcode);
  if (!code) return Refusal{fmt::format("штрихкод «{}» не проходит проверку", barcode), it.Name, barcode_cell};
  // The repaired code is used, but the change is kept for the report with the text as written. Row
  // stays 0 until Reader::take sets it.
  if (code->repair == catalog::Repair::ZeroPadded) a.repair = Repair{0, barcode, code->gtin, it.Name};
  for (int col : l.cat_cols) {
    std::string c = static_cast<std::size_t>(col) < row.size() ? std::string(trim_space(row[static_cast<std::size_t>(col)])) : "";
    // Stops at the first empty level, so a path has no holes: "Молочка", empty, "Сыр" gives just
    // "Молочка".
    if (c.empty()) break;
    a.categories.push_back(std::move(c));
  }
  it.SKU = l.cell(row, "sku");
  // Without an article number the normalised barcode identifies the item, so the duplicate check
  // in Reader::take works for such sheets as well.
  if (it.SKU.empty()) it.SKU = code->gtin;
  it.PosID = l.cell(row, "posId");
  it.NameKK = l.cell(row, "nameKk");
  it.NameEN = l.cell(row, "nameEn");
  it.NTIN = l.cell(row, "ntin");
  it.Barcodes = {code->gtin};
  it.PLU = l.cell(row, "plu");
  it.ItemCode = l.cell(row, "itemCode");
  // From here on the item holds normalised values, which check_row expects; it must therefore run
  // after these assignments.
  it.Price = normalize_number(l.cell(row, "price"));
  it.VAT = normalize_vat(l.cell(row, "vat"));
  it.Unit = normalize_unit(l.cell(row, "unit"));
  it.Marking = text::lower(l.cell(row, "marking"));
  it.MaxQty = whole_number(l.cell(row, "maxQty"));
  it.MinWeight = whole_number(l.cell(row, "minWeight"));
  it.MaxWeight = whole_number(l.cell(row, "maxWeight"));
  if (!a.categories.empty()) {
    // The outermost level becomes the group and the deepest the shelf; with a single level both
    // are the same.
    it.Group = a.categories.front();
    it.Shelf = a.categories.back();
  }
  a.photo = l.cell(row, "photo");
  if (auto refused = check_row(l, row, row_number, it)) return std::move(*refused);
  return a;
}

bool blank(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& c) { return trim_space(c).empty(); });
}

// Takes the marks off whichever end of s carries them.
void strip_currency_marks(std::string& s) {
  static constexpr std::array<std::string_view, 3> kMarks = {"тенге", "тг", "₸"};
  // Goes round until neither end carries a mark, so "₸1500тг" first loses "тг" and then "₸". Each
  // further round follows a cut, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    const std::string low = text::lower(s);
    // Marks are found in the lowered copy but cut from s by byte count. If lowering changed the
    // length, the two would no longer line up, so the text is left alone.
    if (low.size() != s.size()) return;
    for (auto mark : kMarks) {
      if (std::string_view(low).ends_with(mark)) {
        s.erase(s.size() - mark.size());
        again = true;
        break;
      }
      if (std::string_view(low).starts_with(mark)) {
        s.erase(0, mark.size());
        again = true;
        break;
      }
    }
  }
}

// The sheets as they stream by: the first one considered whose first
// rows hold a header row decides; every row under the header becomes an
// article or a rejection, and the sheets after it are not read. Old prices
// are often kept on a hidden sheet in front, so hidden sheets are passed
// over unless asked for by name.
class Reader : public xlsx::Visitor {
 public:
  Reader(std::string_view wanted, std::string_view source)
      : wanted_(wanted), wanted_folded_(text::fold(trim_space(wanted))) {
    out_.Feed.Mode = std::string(feed::kPartial);
    out_.Feed.Source = std::string(trim_space(source));
    if (out_.Feed.Source.empty()) out_.Feed.Source = "Excel";
    // Goes with the feed because check_row lets rows without a price through.
    out_.Feed.HoldWithoutPrice = true;
  }

  xlsx::Next sheet(const std::string& name, bool hidden) override {
    if (found_) return xlsx::Next::Stop;
    // An empty wanted name means that any visible sheet will do. Names are compared trimmed and
    // folded on both sides. As this comes before the hidden test, a sheet asked for by name is
    // read even if hidden.
    if (!wanted_.empty() && text::fold(trim_space(name)) != wanted_folded_) return xlsx::Next::SkipSheet;
    if (wanted_.empty() && hidden) {
      hidden_.push_back(name);
      return xlsx::Next::SkipSheet;
    }
    // The last entry is the sheet now being read; row relies on that when it finds the header.
    considered_.push_back(name);
    return xlsx::Next::Go;
  }

  rilo::Result<xlsx::Next> row(std::int64_t number, Row& row) override {
    if (!found_) {
      // Gives up on this sheet but not on the workbook, so the next sheet gets its turn.
      if (number > kHeaderRowsTried) return xlsx::Next::SkipSheet;
      if (auto l = read_header(row)) start(considered_.back(), static_cast<int>(number), std::move(*l));
      return xlsx::Next::Go;
    }
    // Blank rows are passed over silently and do not count as rejections.
    if (number > out_.HeaderRow && !blank(row)) take(static_cast<int>(number), row);
    return xlsx::Next::Go;
  }

  rilo::Result<Result> finish() {
    // Call once, after the visit has ended, because the result is moved out at the end.
    if (!found_) return std::unexpected(no_header(wanted_, considered_, hidden_));
    // A sheet whose rows were all rejected is an error too, and the collected rejections are not
    // returned then.
    if (out_.Feed.Items.empty())
      return failf("sheetimport: лист «{}»: ни одной строки с товаром не найдено", out_.Sheet);
    // The set makes the paths unique and sorted, whatever their order on the sheet.
    out_.Categories.assign(categories_.begin(), categories_.end());
    return std::move(out_);
  }

 private:
  void start(const std::string& sheet, int header_row, Layout layout) {
    found_ = true;
    layout_ = std::move(layout);
    out_.Sheet = sheet;
    out_.HeaderRow = header_row;
    // A copy taken when the header is found, so it lists the hidden sheets passed over before this
    // one and not those that follow.
    out_.HiddenSheets = hidden_;
    out_.Recognised = layout_.recognised();
    out_.Ignored = layout_.ignored;
  }

  // A long list of rejections is listed up to a bound and counted past it.
  void reject(Rejection r) {
    if (out_.Rejected.size() < kListed) out_.Rejected.push_back(std::move(r));
    ++out_.RejectedTotal;
  }

  // A value the catalogue cannot take would stop the whole live catalogue
  // later: such a row is refused here, with its reason and cell.
  void take(int row_number, const Row& row) {
    auto read = read_row(layout_, row, row_number);
    if (auto* r = std::get_if<Refusal>(&read))
      return reject({row_number, std::move(r->reason), std::move(r->name), std::move(r->cell)});
    auto& a = std::get<Article>(read);
    // Noted before the duplicate check, so a repaired row that repeats an earlier SKU counts both
    // as repaired and as rejected.
    if (a.repair) {
      a.repair->Row = row_number;
      if (out_.Repaired.size() < kListed) out_.Repaired.push_back(*a.repair);
      ++out_.RepairedTotal;
    }
    // The first accepted row keeps the SKU. Refused rows never enter row_of_sku_, so a faulty row
    // does not block a correct one with the same SKU further down.
    if (auto earlier = row_of_sku_.find(a.item.SKU); earlier != row_of_sku_.end())
      return reject({row_number, fmt::format("тот же товар уже есть в строке {}", earlier->second), a.item.Name,
                     layout_.cell_ref(layout_.at.contains("sku") ? "sku" : "barcode", row_number)});
    // The uses of a.item.SKU must come before the item is moved into the feed at the end.
    row_of_sku_.emplace(a.item.SKU, row_number);
    if (auto path = join(a.categories, a.categories.size(), " / "); !path.empty()) categories_.insert(std::move(path));
    if (!a.photo.empty()) out_.Photos.push_back({a.item.SKU, a.photo});
    out_.Feed.Items.push_back(std::move(a.item));
  }

  const std::string wanted_, wanted_folded_;
  std::vector<std::string> considered_, hidden_;
  bool found_ = false;
  Layout layout_;
  Result out_;
  // SKU to the row that was accepted with it, quoted when a later row repeats it.
  std::unordered_map<std::string, int> row_of_sku_;
  std::set<std::string> categories_;
};

}  // namespace

std::string column_letters(int index) {
  std::string out;
  // Letters have no zero digit, hence the minus one at each step. Index 27 gives "B" and goes on
  // with 27 / 26 - 1 = 0, which puts "A" in front: "AB". A negative index gives an empty text.
  for (int i = index; i >= 0; i = i / 26 - 1) out.insert(out.begin(), static_cast<char>('A' + i % 26));
  return out;
}

std::string normalize_number(std::string_view text) {
  std::string s(trim_space(text));
  if (s.empty()) return s;
  // Digit groups come with plain, no-break and narrow no-break spaces.
  for (std::string_view space : {" ", "\u00a0", "\u202f"}) replace_all(s, space, "");
  // Spaces are gone by now, so "1 250,50 тг" arrives as "1250,50тг" and leaves as "1250.50". Every
  // comma becomes a point, so "1,250" turns into "1.250", not into 1250. Text that is no number
  // passes through for the caller to judge.
  strip_currency_marks(s);
  std::replace(s.begin(), s.end(), ',', '.');
  return std::string(trim_space(s));
}

std::string normalize_unit(std::string_view cell) {
  std::string u = text::lower(trim_space(cell));
  // An empty cell stays empty, while an unknown unit such as "л" ends up as "piece" below.
  if (u.empty()) return u;
  while (!u.empty() && u.back() == '.') u.pop_back();  // "кг."
  auto words = words_of(u);
  u = join(words, words.size(), " ");
  for (std::string_view kg : {"kg", "кг", "kг", "вес", "по весу", "на вес", "весовой", "весовой товар", "килограмм",
                              "килограммы", "килограмма", "кило", "kilogram", "салмақпен"})
    if (u == kg) return "kg";
  return "piece";
}

std::string normalize_vat(std::string_view cell) {
  const std::string_view written = trim_space(cell);
  std::string v = text::lower(written);
  replace_all(v, "ё", "е");
  auto words = words_of(v);
  v = join(words, words.size(), " ");
  for (std::string_view none : {"без ндс", "безндс", "без ндс (освобождено)", "не облагается", "не облагается ндс",
                                "освобождено", "освобождено от ндс", "exempt", "без ққс", "ққс-сыз", "ққссыз"})
    if (v == none) return "exempt";
  bool percent = false;
  // The sign is remembered, because "0.16%" really means a rate below one and must not be scaled
  // like a bare 0.16.
  if (v.ends_with("%")) {
    percent = true;
    v.pop_back();
  }
  v = trim_space(v);
  // std::from_chars ignores the locale and accepts only a point.
  std::replace(v.begin(), v.end(), ',', '.');
  double rate = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
  // The whole text must be a number. Otherwise it is returned as written, so that valid_vat
  // refuses it; an empty cell stays empty and is accepted.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::string(written);
  // No rate is below 1 %: 0.16 is a fraction written without its format.
  if (!percent && rate > 0 && rate < 1) rate *= 100;
  // Fifteen significant digits hide the rounding residue that the multiplication can leave, so a
  // cell with 0.16 compares equal to "16".
  return xlsx::shown_number(fmt::format("{:.15g}", rate));
}

std::int64_t whole_number(std::string_view cell) {
  // Zero stands for empty, unreadable, negative or above 1000000; callers cannot tell these apart.
  // "1 500,7" is normalised to "1500.7" and cut at the point to 1500, while "12 кг" gives 0
  // because of its letters. The upper limit also keeps n from overflowing.
  const std::string s = normalize_number(cell);
  std::int64_t n = 0;
  for (char c : s) {
    if (c == '.') break;
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > 1000000) return 0;
  }
  return n;
}

std::string refusal_text(const Error& e) {
  constexpr std::string_view kSaveAsXlsx = "сохраните файл в формате .xlsx (Excel 2007 и новее)";
  // Errors of the workbook reader are known by their code and get a fixed Russian text; others
  // keep their own message.
  if (e.is(xlsx::kEncrypted)) return "файл защищён паролем — снимите пароль и сохраните снова";
  if (e.is(xlsx::kOldWorkbook)) return fmt::format("это книга старого формата Excel 97–2003 (.xls) — {}", kSaveAsXlsx);
  if (e.is(xlsx::kOpenDocument)) return fmt::format("это таблица OpenDocument (.ods) — {}", kSaveAsXlsx);
  if (e.is(xlsx::kText)) return fmt::format("это текстовый файл (например, CSV), а не книга Excel — {}", kSaveAsXlsx);
  if (e.is(xlsx::kNotWorkbook)) return "это не книга Excel — выберите файл .xlsx с прайс-листом";
  if (e.is(xlsx::kDamaged))
    return "файл .xlsx повреждён и не читается — откройте его в Excel или LibreOffice и сохраните снова";
  if (e.is(xlsx::kTooLarge))
    return fmt::format("книга слишком велика: не больше {} строк на листе и {} столбцов — разделите прайс-лист на "
                       "несколько файлов",
                       xlsx::kMaxRows, xlsx::kMaxColumns);
  std::string_view m = e.message;
  // 13 is the length of "sheetimport: ", the prefix that this module puts on its own messages,
  // which are already in Russian.
  if (m.starts_with("sheetimport: ")) m.remove_prefix(13);
  return std::string(m);
}

rilo::Result<Result> Parse(std::string_view bytes, std::string_view sheet, std::string_view source) {
  Reader reader(sheet, source);
  // The reader's error is handed on unchanged, so refusal_text can still recognise its code.
  // Ending early after the chosen sheet is the normal course, and finish then decides whether
  // anything usable was found.
  if (auto r = xlsx::VisitBytes(bytes, reader); !r) return std::unexpected(r.error());
  return reader.finish();
}

}  // namespace rilo::sheetimport
