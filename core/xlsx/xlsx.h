// Workbooks (.xlsx) as plain text: every worksheet's name, whether it is
// hidden, and its rows of cell texts, in the workbook's order. Values are
// read as spreadsheet programs show them in the General format (numbers to
// 15 significant digits), and a number formatted as a percentage with its
// per cent sign ("16%"); no other formats, no formulas or dates. A file
// that is no .xlsx workbook is told apart by kind (encrypted, an old .xls,
// another format). Workbooks arrive as uploads, so everything a
// small file can expand into is bounded, each bound with its own message:
// the decompressed bytes of all parts together, the distinct strings, the
// rows of a sheet and its columns, and what the sheets hold in memory (the
// cells, gaps included, and their text: a short part can repeat a long
// shared string or reach far columns). Parts are streamed, never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::xlsx {

inline constexpr std::int64_t kMaxExpandedBytes = 268435456;  // all parts together
inline constexpr std::size_t kMaxStrings = 800000;              // shared-string table
inline constexpr std::size_t kMaxRows = 200000;                 // per sheet
inline constexpr int kMaxColumns = 256;
inline constexpr std::int64_t kMaxCells = 4000000;       // all sheets, empty rows and gaps included
inline constexpr std::int64_t kMaxCellText = 134217728;  // bytes of cell text, all sheets
inline constexpr std::size_t kMaxFormats = 65536;          // cell formats of the style part

// Error kinds of a refused file, so that callers can tell staff what to do.
inline constexpr std::string_view kEncrypted = "encrypted";        // saved with a password
inline constexpr std::string_view kOldWorkbook = "old_workbook";   // Excel 97-2003 .xls
inline constexpr std::string_view kOpenDocument = "opendocument"; // .ods and the like
inline constexpr std::string_view kText = "text";                 // CSV or other text
inline constexpr std::string_view kNotWorkbook = "not_workbook";   // anything else
inline constexpr std::string_view kDamaged = "damaged";            // a workbook that does not read
inline constexpr std::string_view kTooLarge = "too_large";         // past one of the bounds above

// One row's cell texts, index 0 = column A; it reaches one past the last
// column that has a cell.
using Row = std::vector<std::string>;

struct Sheet {
  std::string Name;
  std::vector<Row> Rows;  // index 0 = row 1
  bool Hidden = false;    // "hidden" or "veryHidden" in the workbook
};

// The workbook in memory (an uploaded body).
Result<std::vector<Sheet>> ReadBytes(std::string_view bytes);

// What a visitor wants after a sheet's start or one of its rows.
enum class Next { Go, SkipSheet, Stop };

// A reader of the sheets as they stream by, for a caller that needs one
// row at a time and not the whole workbook in memory. Rows come in the
// order the sheet lists them, numbered (1-based) as the sheet numbers
// them; a row without a number follows the last one. The bounds are those
// of ReadBytes.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Next sheet(const std::string& name, bool hidden) = 0;
  // The row may be taken (moved from).
  virtual Result<Next> row(std::int64_t number, Row& row) = 0;
};

// Reads the workbook in memory through the visitor, on the calling thread.
Result<void> VisitBytes(std::string_view bytes, Visitor& visitor);

// The workbook in a file, read at random without loading it whole.
Result<std::vector<Sheet>> ReadFile(const std::string& path);

// A stored number as the General format shows it: rounded to 15
// significant digits, trailing zeros dropped, plain digits from 1e-9 up to
// (not including) 1e15 and "1.23456789012346E+15" beyond; times 100 with a
// "%" for a percentage. Text that is no number comes back as it is.
std::string shown_number(std::string_view stored, bool percent = false);

// The 0-based column of an A1 reference ("A1" 0, "AA7" 26, "IV1" 255).
Result<int> column_of(std::string_view ref);

// The container's form of a part name: slash-separated with "." and ".."
// resolved and repeated slashes collapsed.
std::string clean_path(std::string_view p);

}  // namespace rilo::xlsx
