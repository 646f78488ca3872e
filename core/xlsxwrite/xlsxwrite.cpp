/*
 * Builds a one-sheet .xlsx workbook in memory from cells given as text. Sheet::add checks a row
 * against the columns and appends it as finished XML; Sheet::finish puts the header, column widths
 * and view around those rows and hands them to zip_parts with the fixed parts a workbook needs.
 * Text goes into the cells inline, so there is no shared-string part. Part names, relationship ids
 * and style indexes are repeated across the functions here and have to change together.
 */
#include "core/xlsxwrite/xlsxwrite.h"

#include <unicode/utf8.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace rilo::xlsxwrite {
namespace {

constexpr std::string_view kXmlHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                      "\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used both as the namespace of the r: prefix and as the start of the relationship types.
constexpr std::string_view kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Cell styles, as indexes into styles.xml's cellXfs.
enum Style { kGeneral = 0, kText = 1, kMoney = 2, kHeader = 3 };

int style_of(Format f) {
  switch (f) {
    case Format::Text: return kText;
    case Format::Money: return kMoney;
    case Format::Number: return kGeneral;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new Format is not handled.
  return kGeneral;
}

// Text as XML character data. A carriage return is written as a reference,
// which XML parsers keep (a raw one they turn into a line feed).
void append_xml_text(std::string& out, std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character, or past a malformed sequence with c set negative. It
    // advances either way, so the loop ends on any bytes: "a\xFFb" becomes a, U+FFFD, b.
    U8_NEXT(bytes, i, n, c);
    if (c < 0) {
      out += kReplacement;
      continue;
    }
    // The continue statements belong to the for loop: a character written here skips the copy at
    // the bottom.
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\t':
      case '\n': out += static_cast<char>(c); continue;
      default: break;
    }
    // What XML 1.0 cannot hold at all, not even as a reference.
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {
      // Surrogates need no test, since U8_NEXT treats their UTF-8 form as malformed and they were
      // replaced above.
      out += kReplacement;
      continue;
    }
    // Copies the original bytes, so a character of several bytes stays whole.
    out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

// Without xml:space="preserve" a spreadsheet program may drop spaces at either end of the text.
// The reference goes in unescaped, as it is made only of column letters and digits.
void append_text_cell(std::string& out, std::string_view ref, int style, std::string_view text) {
  fmt::format_to(std::back_inserter(out), R"(<c r="{}" s="{}" t="inlineStr"><is><t xml:space="preserve">)", ref, style);
  append_xml_text(out, text);
  out += "</t></is></c>";
}

// "-1250.50" -> "-1250.5", "3.000" -> "3"; nullopt for anything but an
// optional minus, digits and an optional fraction.
std::optional<std::string> number_text(std::string_view s) {
  const bool minus = s.starts_with('-');
  const std::string_view digits = minus ? s.substr(1) : s;
  const auto dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  auto all_digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
  // Refuses an empty string, "-", ".5", "5.", "+7" and "1e5"; in "1.2.3" the fraction is "2.3",
  // which is not all digits.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) || (dot != std::string_view::npos && fraction.empty()))
    return std::nullopt;
  // For "000" the search gives npos and the minimum leaves one zero; "007" becomes "7". The check
  // above guarantees at least one digit, so size() - 1 cannot wrap.
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size() - 1));
  fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);  // npos + 1: all zeros go
  // A zero loses its minus, so "-0.00" gives "0", while "-0.50" still has the fraction "5" and
  // gives "-0.5". The value stays text throughout and never loses digits to a double.
  std::string out(minus && (whole != "0" || !fraction.empty()) ? "-" : "");
  out += whole;
  if (!fraction.empty()) out.append(".").append(fraction);
  return out;
}

// The part names here start with a slash, unlike the ZIP entry names in finish, but must otherwise
// match them.
std::string content_types() {
  return std::string(kXmlHead) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
         R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
         R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
         "</Types>";
}

std::string package_rels() {
  return fmt::format(R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                     R"(<Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
                     kXmlHead, kRels);
}

std::string workbook(std::string_view sheet_name) {
  std::string name;
  append_xml_text(name, sheet_name);
  // The name stands in a double-quoted attribute, which append_xml_text does not provide for.
  // Quotes are replaced after it, or the ampersand of &quot; would itself be escaped; 6 is the
  // length of the replacement.
  for (std::string::size_type at = 0; (at = name.find('"', at)) != std::string::npos; at += 6) name.replace(at, 1, "&quot;");
  return fmt::format(R"({}<workbook xmlns="{}" xmlns:r="{}"><bookViews><workbookView/></bookViews>)"
                     R"(<sheets><sheet name="{}" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                     kXmlHead, kMain, kRels, name);
}

// rId1 is the id that the sheet element in workbook() refers to. Targets are relative to xl/.
std::string workbook_rels() {
  return fmt::format(R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                     R"(<Relationship Id="rId1" Type="{}/worksheet" Target="worksheets/sheet1.xml"/>)"
                     R"(<Relationship Id="rId2" Type="{}/styles" Target="styles.xml"/></Relationships>)",
                     kXmlHead, kRels, kRels);
}

// The cell formats of Style, by the built-in number formats 49 ("@") and
// 4 ("#,##0.00"), which need no numFmts of their own.
std::string styles() {
  // A cell's s attribute is a position in cellXfs, so the four xf entries must stay in the order
  // of Style, and count must follow. Only fill 0 is used, but spreadsheet programs reserve the
  // first two.
  return fmt::format(
      R"({}<styleSheet xmlns="{}">)"
      R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
      R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
      R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
      R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
      R"(<cellXfs count="4">)"
      R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
      R"(<xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
      R"(<xf numFmtId="4" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
      R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
      R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)",
      kXmlHead, kMain);
}

// Drops an archive without writing it, for each return before zip_close has succeeded.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Error zip_failure(std::string_view what, zip_error_t* err) {
  return Error{fmt::format("xlsxwrite: {}: {}", what, zip_error_strerror(err))};
}

// The parts written into a ZIP container in memory.
Result<std::string> zip_parts(const std::vector<std::pair<std::string, std::string>>& parts, std::time_t modified) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) return std::unexpected(zip_failure("making the container", &err));
  // There are now two references: the archive takes one and gives it up in zip_close, and buffer
  // holds the other.
  zip_source_keep(buffer.get());  // kept past zip_close to be read back
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!z) {
    zip_source_free(buffer.get());  // the reference zip_open_from_source did not take
    return std::unexpected(zip_failure("making the container", &err));
  }
  for (const auto& [name, data] : parts) {
    // The last argument 0 means libzip neither copies nor frees the data, so parts must outlive
    // zip_close, where the bytes are read.
    zip_source_t* part = zip_source_buffer(z.get(), data.data(), data.size(), 0);
    const zip_int64_t at = part ? zip_file_add(z.get(), name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
    if (at < 0) {
      // The archive owns the source only once zip_file_add has succeeded.
      if (part) zip_source_free(part);
      return failf("xlsxwrite: adding {}: {}", name, zip_strerror(z.get()));
    }
    zip_file_set_mtime(z.get(), static_cast<zip_uint64_t>(at), modified, 0);
  }
  // The container is written here. A failed zip_close leaves the archive open, so z must still
  // discard it; a successful one has freed it, hence the release.
  if (zip_close(z.get()) != 0) return failf("xlsxwrite: writing the container: {}", zip_strerror(z.get()));
  (void)z.release();  // closed

  zip_source_t* src = buffer.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src) != 0)
    return std::unexpected(zip_failure("reading the container back", zip_source_error(src)));
  std::string out(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  // Catches a short read as well as the -1 of a failed one.
  if (got != static_cast<zip_int64_t>(out.size()))
    return std::unexpected(zip_failure("reading the container back", zip_source_error(src)));
  return out;
}

}  // namespace

std::string column_name(int column) {
  std::string out;
  // There is no digit for zero, hence the n - 1 in both places. For column 27, n is 28: 27 % 26
  // gives B, then n is 1 and gives A, so "AB".
  for (int n = column + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

Sheet::Sheet(std::string name, std::vector<Column> columns) : name_(std::move(name)), columns_(std::move(columns)) {}

// The row is built apart and joined to rows_ only when each cell has passed, so a refused row
// leaves the sheet as it was and the next one takes its number.
Result<void> Sheet::add(std::initializer_list<std::string_view> cells) {
  if (cells.size() != columns_.size())
    return failf("xlsxwrite: a row of {} cells in a sheet of {} columns", cells.size(), columns_.size());
  const int r = row_count_ + 2;  // under the header
  std::string row = fmt::format(R"(<row r="{}">)", r);
  int i = 0;
  for (std::string_view cell : cells) {
    const Column& col = columns_[static_cast<size_t>(i)];
    const std::string ref = column_name(i) + std::to_string(r);
    ++i;
    if (col.format == Format::Text) {
      append_text_cell(row, ref, kText, cell);
      continue;
    }
    auto number = number_text(cell);
    // An empty cell in a number column is refused too. The error gives the column title and the
    // reference, such as B2.
    if (!number) return failf("xlsxwrite: {} {}: {} is not a number", col.title, ref, quote(cell));
    fmt::format_to(std::back_inserter(row), R"(<c r="{}" s="{}"><v>{}</v></c>)", ref, style_of(col.format), *number);
  }
  row += "</row>";
  rows_ += row;
  ++row_count_;
  return {};
}

Result<std::string> Sheet::finish(std::time_t modified) const {
  // The extra row is the header: three columns and five rows give A1:C6. The elements that follow
  // keep the order the format prescribes: sheetViews, cols, sheetData.
  std::string sheet = fmt::format(R"({}<worksheet xmlns="{}" xmlns:r="{}"><dimension ref="A1:{}{}"/>)", kXmlHead, kMain,
                                  kRels, column_name(static_cast<int>(columns_.size()) - 1), row_count_ + 1);
  // The header stays in view while the rows scroll.
  sheet += R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0">)"
           R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"
           R"(<selection pane="bottomLeft" activeCell="A2" sqref="A2"/></sheetView></sheetViews><cols>)";
  // Column numbers in cols start at 1. The style covers cells that are not stored, so what is
  // later typed below the last row takes the column's format.
  for (size_t i = 0; i < columns_.size(); ++i)
    fmt::format_to(std::back_inserter(sheet), R"(<col min="{0}" max="{0}" width="{1}" style="{2}" customWidth="1"/>)",
                   i + 1, columns_[i].width, style_of(columns_[i].format));
  sheet += R"(</cols><sheetData><row r="1">)";
  // Titles are text even above a number column, so they do not go through number_text.
  for (size_t i = 0; i < columns_.size(); ++i)
    append_text_cell(sheet, column_name(static_cast<int>(i)) + "1", kHeader, columns_[i].title);
  sheet += "</row>";
  // Already escaped by add and must not be escaped again. rows_ is only read, so finish can be
  // called again after more rows.
  sheet += rows_;
  sheet += "</sheetData></worksheet>";
  return zip_parts({{"[Content_Types].xml", content_types()},
                    {"_rels/.rels", package_rels()},
                    {"xl/workbook.xml", workbook(name_)},
                    {"xl/_rels/workbook.xml.rels", workbook_rels()},
                    {"xl/styles.xml", styles()},
                    {"xl/worksheets/sheet1.xml", std::move(sheet)}},
                   modified);
}

}  // namespace rilo::xlsxwrite
