// Workbooks (.xlsx) written: one sheet of a bold, frozen header row over
// rows of text and number cells, each column with its width and number
// format. Texts are inline strings, so a spreadsheet never takes one for a
// formula or a number (codes keep their leading zeros); numbers are written
// from the decimal text given, so money keeps its exact value. The
// container is made in memory with libzip. A Sheet is filled and finished
// by one thread at a time.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::xlsxwrite {

enum class Format {
  Text,    // "@": what is typed over it stays text too
  Money,   // "#,##0.00"
  Number,  // General
};

struct Column {
  std::string title;
  Format format = Format::Text;
  double width = 12;  // in characters
};

class Sheet {
 public:
  Sheet(std::string name, std::vector<Column> columns);

  // One row, a cell per column: any text for a Text column (control
  // characters XML cannot hold and invalid UTF-8 become U+FFFD), a decimal
  // number such as "-12.50" for the others.
  Result<void> add(std::initializer_list<std::string_view> cells);

  // The workbook file; modified is the time its entries carry.
  Result<std::string> finish(std::time_t modified) const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::string rows_;  // <row> elements
  int row_count_ = 0;
};

// The A1 name of a 0-based column ("A", "Z", "AA").
std::string column_name(int column);

}  // namespace rilo::xlsxwrite
