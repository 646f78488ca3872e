// The container through libzip (random access to the entries), the parts
// through Expat fed in chunks, so the decompression budget is charged as
// bytes arrive and a sheet never sits in memory as a document.
#include "core/xlsx/xlsx.h"

#include <expat.h>
#include <magic.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/platform/platform.h"
#include "core/text/text.h"

namespace rilo::xlsx {

namespace {

using text::trim_space;

// ---- files that are no workbook ----

struct MagicCloser {
  void operator()(magic_t m) const { magic_close(m); }
};

// The file's type as libmagic tells it ("application/encrypted", "text/csv");
// empty when libmagic cannot say. Only asked once a file failed to read.
// The upload is untrusted: libmagic never looks inside compressed data
// (which could expand, or start a decompressor).
template <class Ask>
std::string mime_type(Ask ask) {
  std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser> m(
      magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ELF));
  const std::string db = platform::shipped_file("magic.mgc").string();
  if (!m || magic_load(m.get(), db.empty() ? nullptr : db.c_str()) != 0) return {};
  const char* type = ask(m.get());
  return type ? type : "";
}

// The refusal of a file that did not read as a workbook, by what it is;
// anything unrecognised keeps the reader's own message.
Error refusal(std::string_view mime, std::string fallback) {
  if (mime == "application/encrypted")
    return {"xlsx: this workbook is encrypted with a password", std::string(kEncrypted)};
  if (mime.starts_with("application/vnd.ms-excel") || mime == "application/vnd.ms-office" ||
      mime == "application/CDFV2" || mime == "application/x-ole-storage")
    return {fmt::format("xlsx: this is an Excel 97-2003 workbook (.xls, {}), not .xlsx", mime),
            std::string(kOldWorkbook)};
  if (mime.starts_with("application/vnd.oasis.opendocument"))
    return {fmt::format("xlsx: this is an OpenDocument file ({}), not .xlsx", mime), std::string(kOpenDocument)};
  if (mime.starts_with("text/"))
    return {fmt::format("xlsx: this is a text file ({}), not an .xlsx workbook", mime), std::string(kText)};
  // A zip that libzip cannot open is a workbook cut short or damaged.
  const bool zip = mime == "application/zip" || mime.starts_with("application/vnd.openxmlformats");
  return {std::move(fallback), std::string(zip ? kDamaged : kNotWorkbook)};
}

// What libmagic is asked about: the upload, or the file by its path.
struct Origin {
  std::string_view bytes;
  const std::string* path = nullptr;

  std::string mime() const {
    if (path) return mime_type([&](magic_t m) { return magic_file(m, path->c_str()); });
    return mime_type([&](magic_t m) { return magic_buffer(m, bytes.data(), bytes.size()); });
  }
};

// ---- the container ----

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

// Opens the container over a source that make_source creates.
template <class MakeSource>
Result<Zip> open_zip(MakeSource make_source) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = nullptr;
  if (zip_source_t* src = make_source(&err)) {
    // libzip takes zero bytes for an archive without entries; an empty
    // upload is no workbook file at all.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size == 0)
      zip_error_set(&err, ZIP_ER_NOZIP, 0);
    else
      z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) zip_source_free(src);
  }
  std::string why = z ? "" : zip_error_strerror(&err);
  zip_error_fini(&err);
  if (!z) return std::unexpected(Error{fmt::format("xlsx: this file is not a readable .xlsx workbook: {}", why)});
  return Zip(z);
}

// Cleaned entry name -> index; a later entry with the same cleaned name wins.
using Index = std::unordered_map<std::string, zip_uint64_t>;

Index index_entries(zip_t* z) {
  Index out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) out[clean_path(name)] = static_cast<zip_uint64_t>(i);
  }
  return out;
}

std::unexpected<Error> too_large(std::string message) { return fail(std::move(message), std::string(kTooLarge)); }

struct Budget {
  std::int64_t left = kMaxExpandedBytes;
};

// What the sheets read so far hold: every row and cell slot, and the text
// copied into cells.
struct Held {
  std::int64_t cells_left = kMaxCells;
  std::int64_t text_left = kMaxCellText;

  Result<void> cells(std::size_t n) {
    cells_left -= static_cast<std::int64_t>(n);
    if (cells_left < 0) return too_large(fmt::format("this workbook has more than {} cells", kMaxCells));
    return {};
  }
  Result<void> text(std::size_t n) {
    text_left -= static_cast<std::int64_t>(n);
    if (text_left < 0)
      return too_large(fmt::format("the cells of this workbook hold more than {} bytes of text", kMaxCellText));
    return {};
  }
};

// ---- XML parts ----

std::string_view local_name(const XML_Char* name) {
  std::string_view s(name);
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
  return s;
}

// The value of the attribute with this local name (the last one if repeated).
std::optional<std::string_view> attribute(const XML_Char** atts, std::string_view local) {
  std::optional<std::string_view> out;
  for (int i = 0; atts[i]; i += 2)
    if (local_name(atts[i]) == local) out = atts[i + 1];
  return out;
}

// What a part's reader does with its elements. A handler that fails sets
// failed; the parse stops there and that error is returned as it is.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void open(std::string_view local, const XML_Char** atts) = 0;
  virtual void close() = 0;
  virtual void chars(std::string_view s) = 0;
  std::optional<Error> failed;
  XML_Parser parser = nullptr;
  bool any_element = false;
  bool done_early = false;  // the handler has read all it wants

 protected:
  void stop_here() {
    done_early = true;
    XML_StopParser(parser, XML_FALSE);
  }
  void fail_with(Error e) {
    if (failed) return;
    failed = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL on_start(void* h, const XML_Char* name, const XML_Char** atts) {
  static_cast<Handler*>(h)->any_element = true;
  static_cast<Handler*>(h)->open(local_name(name), atts);
}
void XMLCALL on_end(void* h, const XML_Char*) { static_cast<Handler*>(h)->close(); }
void XMLCALL on_chars(void* h, const XML_Char* s, int len) {
  static_cast<Handler*>(h)->chars(std::string_view(s, static_cast<std::size_t>(len)));
}
// Workbooks have no use for a document type, and its entities could expand
// a few bytes past every budget: a declaration ends the parse.
void XMLCALL on_doctype(void* h, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<Handler*>(h)->parser, XML_FALSE);
}

struct ParserCloser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Streams one part through the handler, charging every read to the budget.
// A part that holds no element at all reads as nothing when empty_ok.
Result<void> stream_part(zip_t* z, zip_uint64_t index, Budget& budget, Handler& h, bool empty_ok) {
  ZipFile file(zip_fopen_index(z, index, 0));
  if (!file) return fail(zip_strerror(z));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserCloser> parser(XML_ParserCreate(nullptr));
  if (!parser) return fail("XML: out of memory");
  XML_Parser p = parser.get();
  h.parser = p;
  XML_SetUserData(p, &h);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_chars);
  XML_SetStartDoctypeDeclHandler(p, on_doctype);

  constexpr std::int64_t kChunk = 256 * 1024;
  for (;;) {
    if (budget.left <= 0) return too_large(fmt::format("xlsx: this workbook expands to more than {} bytes", kMaxExpandedBytes));
    const std::int64_t want = std::min(kChunk, budget.left);
    void* buf = XML_GetBuffer(p, static_cast<int>(want));
    if (!buf) return fail("XML: out of memory");
    const zip_int64_t n = zip_fread(file.get(), buf, static_cast<zip_uint64_t>(want));
    if (n < 0) return fail(zip_file_strerror(file.get()));
    budget.left -= n;
    const bool last = n == 0;
    if (XML_ParseBuffer(p, static_cast<int>(n), last) != XML_STATUS_OK) {
      if (h.failed) return std::unexpected(*h.failed);
      if (h.done_early) return {};
      const XML_Error code = XML_GetErrorCode(p);
      if (code == XML_ERROR_ABORTED)
        return failf("XML syntax error on line {}: a document type declaration is not allowed",
                     XML_GetCurrentLineNumber(p));
      // Expat says "no element found" for a part cut off inside its root
      // too: only a part that never opened one reads as nothing.
      if (code == XML_ERROR_NO_ELEMENTS && empty_ok && !h.any_element) return {};
      return failf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p), XML_ErrorString(code));
    }
    if (last) return {};
  }
}

// Rich text (a shared string or an inline string): its own t, then the t of
// each run; phonetic runs and anything else are left out. Levels count the
// open elements below the rich text itself (1 = a direct child).
class RichText {
 public:
  void reset() {
    t_.clear();
    runs_.clear();
    in_run_ = false;
    target_ = nullptr;
  }
  void open(std::string_view local, int level) {
    if (level == 1 && local == "t") {
      t_.clear();
      aim(&t_, level);
    } else if (level == 1 && local == "r") {
      in_run_ = true;
      run_t_.clear();
    } else if (level == 2 && in_run_ && local == "t") {
      run_t_.clear();
      aim(&run_t_, level);
    }
  }
  void close(int level) {
    if (target_ && level == target_level_) target_ = nullptr;
    if (level == 1 && in_run_) {
      runs_ += run_t_;
      in_run_ = false;
    }
  }
  // Only text directly inside a t counts.
  void chars(std::string_view s, int level) {
    if (target_ && level == target_level_) target_->append(s);
  }
  // The text, leaving the collector to be reset.
  std::string take() { return runs_.empty() ? std::move(t_) : t_ + runs_; }

 private:
  void aim(std::string* s, int level) {
    target_ = s;
    target_level_ = level;
  }
  std::string t_, runs_, run_t_;
  bool in_run_ = false;
  std::string* target_ = nullptr;
  int target_level_ = 0;
};

// ---- shared strings ----

class SharedStrings : public Handler {
 public:
  std::vector<std::string> table;

  void open(std::string_view local, const XML_Char**) override {
    if (si_depth_ < 0) {
      if (local == "si") si_depth_ = depth_, rich_.reset();
    } else {
      rich_.open(local, depth_ - si_depth_);
    }
    ++depth_;
  }
  void close() override {
    --depth_;
    if (si_depth_ < 0) return;
    if (depth_ > si_depth_) return rich_.close(depth_ - si_depth_);
    si_depth_ = -1;
    if (table.size() >= kMaxStrings)
      return fail_with(Error{"xlsx: this workbook has an implausible number of distinct strings", std::string(kTooLarge)});
    table.push_back(rich_.take());
  }
  void chars(std::string_view s) override {
    if (si_depth_ >= 0) rich_.chars(s, depth_ - si_depth_ - 1);
  }

 private:
  int depth_ = 0;
  int si_depth_ = -1;
  RichText rich_;
};

Result<std::vector<std::string>> read_shared_strings(zip_t* z, const Index& idx, Budget& budget) {
  auto at = idx.find("xl/sharedStrings.xml");
  if (at == idx.end()) return std::vector<std::string>{};
  SharedStrings h;
  if (auto r = stream_part(z, at->second, budget, h, true); !r) {
    if (h.failed) return std::unexpected(*h.failed);
    return fail_wrap(r.error(), "xlsx: reading the shared strings");
  }
  return std::move(h.table);
}

// ---- workbook and relationships ----

struct SheetRef {
  std::string name;
  std::string path;
  bool hidden = false;
};

// The sheets in order and where the cell formats are (empty: none).
struct Book {
  std::vector<SheetRef> sheets;
  std::string styles;
};

// `sheet` elements of `sheets` under the root: name, relationship id and
// whether the sheet is hidden.
struct SheetEntry {
  std::string name, id;
  bool hidden = false;
};

class WorkbookSheets : public Handler {
 public:
  std::vector<SheetEntry> entries;

  void open(std::string_view local, const XML_Char** atts) override {
    if (depth_ == 1) in_sheets_ = local == "sheets";
    if (depth_ == 2 && in_sheets_ && local == "sheet") {
      const auto state = trim_space(attribute(atts, "state").value_or(""));
      entries.push_back({std::string(attribute(atts, "name").value_or("")), std::string(attribute(atts, "id").value_or("")),
                         state == "hidden" || state == "veryHidden"});
    }
    ++depth_;
  }
  void close() override { --depth_; }
  void chars(std::string_view) override {}

 private:
  int depth_ = 0;
  bool in_sheets_ = false;
};

struct Relationship {
  std::string id, target, type;
};

// `Relationship` elements under the root: id, target and type.
class Relationships : public Handler {
 public:
  std::vector<Relationship> rels;

  void open(std::string_view local, const XML_Char** atts) override {
    if (depth_ == 1 && local == "Relationship")
      rels.push_back({std::string(attribute(atts, "Id").value_or("")), std::string(attribute(atts, "Target").value_or("")),
                      std::string(attribute(atts, "Type").value_or(""))});
    ++depth_;
  }
  void close() override { --depth_; }
  void chars(std::string_view) override {}

 private:
  int depth_ = 0;
};

// A target is relative to the xl folder unless it starts with a slash.
std::string resolve_target(std::string_view target) {
  target = trim_space(target);
  if (!target.empty() && target.front() == '/') return clean_path(target.substr(1));
  return clean_path("xl/" + std::string(target));
}

Result<Book> read_workbook(zip_t* z, const Index& idx, Budget& budget, const Origin& origin) {
  auto wb = idx.find("xl/workbook.xml");
  if (wb == idx.end()) {
    // A container that opens but holds no workbook is another document.
    Error e = refusal(origin.mime(), "xlsx: this file is not a workbook (no xl/workbook.xml)");
    if (e.is(kDamaged)) e.kind = kNotWorkbook;
    return std::unexpected(std::move(e));
  }
  WorkbookSheets sheets;
  if (auto r = stream_part(z, wb->second, budget, sheets, false); !r)
    return fail_wrap(r.error(), "xlsx: reading the workbook");

  auto rl = idx.find("xl/_rels/workbook.xml.rels");
  if (rl == idx.end()) return fail("xlsx: the workbook has no relationships part");
  Relationships rels;
  if (auto r = stream_part(z, rl->second, budget, rels, false); !r)
    return fail_wrap(r.error(), "xlsx: reading the workbook relationships");

  Book out;
  std::map<std::string, std::string> target_of;
  for (auto& r : rels.rels) {
    target_of[r.id] = resolve_target(r.target);
    if (std::string_view(r.type).ends_with("/styles")) out.styles = resolve_target(r.target);
  }
  for (auto& e : sheets.entries) {
    // Chart sheets and broken entries have no worksheet relationship.
    if (auto t = target_of.find(e.id); t != target_of.end()) out.sheets.push_back({e.name, t->second, e.hidden});
  }
  return out;
}

// ---- cell formats ----

// Whether a format code shows a percentage: a "%" outside quoted text and
// not escaped.
bool percent_code(std::string_view code) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '"') quoted = !quoted;
    else if (!quoted && code[i] == '\\') ++i;
    else if (!quoted && code[i] == '%') return true;
  }
  return false;
}

// Per cell format (a cell's "s"), whether it shows a percentage: the
// built-in formats 9 and 10, or a custom format with a per cent sign.
class Styles : public Handler {
 public:
  std::vector<bool> percent;

  void open(std::string_view local, const XML_Char** atts) override {
    if (depth_ == 1) section_ = local;
    if (depth_ == 2 && section_ == "numFmts" && local == "numFmt") {
      if (auto id = number(attribute(atts, "numFmtId")))
        custom_[*id] = percent_code(attribute(atts, "formatCode").value_or(""));
    }
    if (depth_ == 2 && section_ == "cellXfs" && local == "xf") {
      if (format_of_.size() >= kMaxFormats)
        return fail_with(Error{fmt::format("xlsx: this workbook has more than {} cell formats", kMaxFormats),
                               std::string(kTooLarge)});
      format_of_.push_back(number(attribute(atts, "numFmtId")).value_or(0));
    }
    ++depth_;
  }
  void close() override {
    if (--depth_ == 0) finish();
  }
  void chars(std::string_view) override {}

 private:
  static std::optional<long> number(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    const auto t = trim_space(*v);
    long n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
  }
  void finish() {
    percent.reserve(format_of_.size());
    for (long id : format_of_) {
      auto c = custom_.find(id);
      percent.push_back(c != custom_.end() ? c->second : id == 9 || id == 10);
    }
  }
  int depth_ = 0;
  std::string section_;
  std::map<long, bool> custom_;
  std::vector<long> format_of_;
};

Result<std::vector<bool>> read_styles(zip_t* z, const Index& idx, Budget& budget, const std::string& path) {
  auto at = idx.find(path.empty() ? "xl/styles.xml" : path);
  if (at == idx.end()) return std::vector<bool>{};
  Styles h;
  if (auto r = stream_part(z, at->second, budget, h, true); !r) {
    if (h.failed) return std::unexpected(*h.failed);
    return fail_wrap(r.error(), "xlsx: reading the cell formats");
  }
  return std::move(h.percent);
}

// ---- one sheet ----

Result<std::int64_t> row_number(std::string_view r) {
  r = trim_space(r);
  if (r.empty()) return 0;
  std::string_view digits = r;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return failf("row number {} is not a number", quote(r));
  return n;
}

Result<void> too_many_rows() { return too_large(fmt::format("this sheet has more than {} rows", kMaxRows)); }

// Rows kept as the sheet places them: by number, gaps as empty rows, a
// repeated number overwriting the earlier row.
class Collect : public Visitor {
 public:
  explicit Collect(Held& held) : held_(held) {}
  std::vector<Sheet> sheets;

  Next sheet(const std::string& name, bool hidden) override {
    sheets.push_back({name, {}, hidden});
    return Next::Go;
  }
  Result<Next> row(std::int64_t number, Row& row) override {
    auto& rows = sheets.back().Rows;
    const auto at = static_cast<std::size_t>(number - 1);
    if (at >= rows.size()) {
      if (auto r = held_.cells(at + 1 - rows.size()); !r) return std::unexpected(r.error());
      rows.resize(at + 1);
    }
    rows[at] = std::move(row);
    return Next::Go;
  }

 private:
  Held& held_;
};

class SheetRows : public Handler {
 public:
  SheetRows(const std::vector<std::string>& strings, const std::vector<bool>& percent, Held& held, Visitor& visitor)
      : strings_(strings), percent_(percent), held_(held), visitor_(visitor) {}
  Next next = Next::Go;  // what the visitor asked for when it ended the sheet early

  void open(std::string_view local, const XML_Char** atts) override {
    if (row_depth_ < 0) {
      if (local == "row") start_row(atts);
    } else if (cell_depth_ < 0) {
      if (depth_ == row_depth_ + 1 && local == "c") start_cell(atts);
    } else if (is_depth_ >= 0) {
      rich_.open(local, depth_ - is_depth_);
    } else if (depth_ == cell_depth_ + 1) {
      if (local == "v") {
        value_.clear();
        v_depth_ = depth_;
      } else if (local == "is") {
        is_depth_ = depth_;
        rich_.reset();
      }
    }
    ++depth_;
  }

  void close() override {
    --depth_;
    if (is_depth_ >= 0) {
      if (depth_ > is_depth_) return rich_.close(depth_ - is_depth_);
      inline_ = rich_.take();
      is_depth_ = -1;
      return;
    }
    if (depth_ == v_depth_) v_depth_ = -1;
    if (depth_ == cell_depth_) end_cell();
    if (depth_ == row_depth_) end_row();
  }

  void chars(std::string_view s) override {
    if (v_depth_ >= 0 && depth_ == v_depth_ + 1) value_.append(s);
    if (is_depth_ >= 0) rich_.chars(s, depth_ - is_depth_ - 1);
  }

 private:
  void start_row(const XML_Char** atts) {
    row_depth_ = depth_;
    row_.clear();
    row_.reserve(width_);  // rows of a sheet tend to be alike
    cells_ = 0;
    auto n = row_number(attribute(atts, "r").value_or(""));
    if (!n) return fail_with(n.error());
    // A row without a number follows the last one.
    num_ = *n > 0 ? *n : last_ + 1;
    if (num_ > static_cast<std::int64_t>(kMaxRows)) return fail_with(too_many_rows().error());
  }

  void end_row() {
    row_depth_ = -1;
    width_ = row_.size();
    last_ = num_;
    // Expat still ends an empty element whose start stopped the parse.
    if (failed || done_early) return;
    auto r = visitor_.row(num_, row_);
    if (!r) return fail_with(r.error());
    if (*r != Next::Go) {
      next = *r;
      stop_here();
    }
  }

  void start_cell(const XML_Char** atts) {
    cell_depth_ = depth_;
    ref_.clear();
    type_.clear();
    style_.clear();
    // All in one pass: a sheet has a cell element for every value.
    for (int i = 0; atts[i]; i += 2) {
      const auto name = local_name(atts[i]);
      if (name == "r") ref_ = atts[i + 1];
      else if (name == "t") type_ = atts[i + 1];
      else if (name == "s") style_ = atts[i + 1];
    }
    value_.clear();
    inline_.clear();
  }

  // Cells are placed as they end, so a row never keeps more than its texts.
  void end_cell() {
    cell_depth_ = -1;
    const int position = cells_++;
    int col = position;
    if (!ref_.empty()) {
      auto c = column_of(ref_);
      if (!c) return fail_with(c.error());
      col = *c;
    }
    if (col >= kMaxColumns)
      return fail_with(Error{fmt::format("this sheet is wider than {} columns", kMaxColumns), std::string(kTooLarge)});
    const auto at = static_cast<std::size_t>(col);
    if (row_.size() <= at) {
      if (auto r = held_.cells(at + 1 - row_.size()); !r) return fail_with(r.error());
      row_.resize(at + 1);
    }
    row_[at] = cell_text();
    if (auto r = held_.text(row_[at].size()); !r) return fail_with(r.error());
  }

  std::string cell_text() const {
    if (type_ == "b") return trim_space(value_) == "1" ? "true" : "false";
    if (type_ == "e") return {};
    if (type_ == "s") return shared(trim_space(value_));
    if (type_ == "inlineStr") return inline_;
    if (type_.empty() || type_ == "n") return shown_number(value_, percent_style());
    return std::string(trim_space(value_));
  }

  bool percent_style() const {
    if (style_.empty() || percent_.empty()) return false;
    std::size_t n = 0;
    const auto v = trim_space(style_);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n < percent_.size() && percent_[n];
  }

  std::string shared(std::string_view v) const {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    long long n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0 || static_cast<std::uint64_t>(n) >= strings_.size())
      return {};
    return strings_[static_cast<std::size_t>(n)];
  }

  const std::vector<std::string>& strings_;
  const std::vector<bool>& percent_;
  Held& held_;
  Visitor& visitor_;
  int depth_ = 0;
  int row_depth_ = -1, cell_depth_ = -1, v_depth_ = -1, is_depth_ = -1;
  std::int64_t num_ = 0, last_ = 0;
  int cells_ = 0;
  std::size_t width_ = 0;  // of the last row
  Row row_;
  std::string ref_, type_, style_, value_, inline_;
  RichText rich_;
};

Result<void> visit_sheets(Zip zip, const Origin& origin, Visitor& visitor, Held& held) {
  zip_t* z = zip.get();
  const Index idx = index_entries(z);
  Budget budget;
  auto strings = read_shared_strings(z, idx, budget);
  if (!strings) return std::unexpected(strings.error());
  auto book = read_workbook(z, idx, budget, origin);
  if (!book) return std::unexpected(book.error());
  if (book->sheets.empty()) return fail("xlsx: this workbook has no sheets");
  auto percent = read_styles(z, idx, budget, book->styles);
  if (!percent) return std::unexpected(percent.error());

  for (auto& ref : book->sheets) {
    auto at = idx.find(ref.path);
    if (at == idx.end()) return failf("xlsx: sheet {} is missing from the workbook ({})", quote(ref.name), ref.path);
    const Next wanted = visitor.sheet(ref.name, ref.hidden);
    if (wanted == Next::Stop) return {};
    if (wanted == Next::SkipSheet) continue;
    SheetRows h(*strings, *percent, held, visitor);
    if (auto r = stream_part(z, at->second, budget, h, true); !r)
      return fail_wrap(r.error(), fmt::format("xlsx: sheet {}", quote(ref.name)));
    if (h.next == Next::Stop) return {};
  }
  return {};
}

// A failure without a kind of its own is a workbook that does not read.
template <class MakeSource>
Result<void> visit_source(MakeSource make_source, const Origin& origin, Visitor& visitor, Held& held) {
  auto zip = open_zip(make_source);
  Result<void> out = zip ? visit_sheets(std::move(*zip), origin, visitor, held)
                         : Result<void>(std::unexpected(refusal(origin.mime(), zip.error().message)));
  if (!out && out.error().kind.empty()) out.error().kind = kDamaged;
  return out;
}

template <class MakeSource>
Result<std::vector<Sheet>> read_source(MakeSource make_source, const Origin& origin) {
  Held held;
  Collect all(held);
  if (auto r = visit_source(make_source, origin, all, held); !r) return std::unexpected(r.error());
  return std::move(all.sheets);
}

// The digits and decimal exponent of v to 15 significant digits, trailing
// zeros dropped ("1.5" is {"15", 0}).
std::pair<std::string, int> significant(double v) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));  // d.ddddddddddddddde±xx
  std::string digits;
  digits += s[0];
  const auto e = s.find('e');
  digits.append(s.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view ex = s.substr(e + 1);
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  return {digits, exponent};
}

}  // namespace

Result<int> column_of(std::string_view ref) {
  int c = 0;
  for (char ch : ref) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
      c = c * 26 + ((ch | 0x20) - 'a' + 1);
      if (c > kMaxColumns) return failf("cell reference {} is beyond column {}", quote(ref), kMaxColumns);
    } else if (ch >= '0' && ch <= '9') {
      if (c == 0) return failf("cell reference {} has no column", quote(ref));
      return c - 1;
    } else {
      return failf("cell reference {} is not a cell reference", quote(ref));
    }
  }
  if (c == 0) return failf("cell reference {} is empty", quote(ref));
  return c - 1;
}

std::string clean_path(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t backs = 0;  // leading ".." kept in a relative path
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > backs) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++backs;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::vector<Sheet>> ReadBytes(std::string_view bytes) {
  return read_source([&](zip_error_t* err) { return zip_source_buffer_create(bytes.data(), bytes.size(), 0, err); },
                     Origin{.bytes = bytes});
}

Result<std::vector<Sheet>> ReadFile(const std::string& path) {
  return read_source([&](zip_error_t* err) { return zip_source_file_create(path.c_str(), 0, -1, err); },
                     Origin{.path = &path});
}

Result<void> VisitBytes(std::string_view bytes, Visitor& visitor) {
  Held held;
  return visit_source([&](zip_error_t* err) { return zip_source_buffer_create(bytes.data(), bytes.size(), 0, err); },
                      Origin{.bytes = bytes}, visitor, held);
}

std::string shown_number(std::string_view stored, bool percent) {
  std::string_view s = trim_space(stored);
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v))
    return std::string(s);
  if (percent) v *= 100;
  std::string out;
  if (v != 0) {
    if (v < 0) out += '-';
    auto [digits, exponent] = significant(std::fabs(v));
    if (exponent >= 15 || exponent < -9) {
      out += digits[0];
      if (digits.size() > 1) out.append(".").append(digits, 1);
      out += fmt::format("E{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() < whole) digits.append(whole - digits.size(), '0');
      out.append(digits, 0, whole);
      if (digits.size() > whole) out.append(".").append(digits, whole);
    } else {
      out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    }
  } else {
    out = "0";
  }
  if (percent) out += '%';
  return out;
}

}  // namespace rilo::xlsx
