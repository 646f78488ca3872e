// Workbooks for tests: a container made from given parts (to show one fault
// at a time), a minimal workbook around sheet parts, and the real workbooks
// that openpyxl writes (make_workbooks.py).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::xlsx::testing {

// Part name and its bytes, in archive order.
using Parts = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive (deflated entries) holding the parts.
std::string zip_of(const Parts& parts);

// The workbook, relationships and content-type parts for sheets named by
// `names`, stored as xl/worksheets/sheet<n>.xml (n from 1); the caller adds
// the sheet parts and, when wanted, xl/sharedStrings.xml.
Parts frame(const std::vector<std::string>& names);

// A sheet part with this sheetData content.
std::string sheet_xml(std::string_view rows);

// A workbook of these sheets (name, rows of texts), every text an inline
// string, written as stored (no escaping beyond XML's).
using Table = std::vector<std::vector<std::string>>;
std::string workbook_of(const std::vector<std::pair<std::string, Table>>& sheets);

// Runs make_workbooks.py (openpyxl) into dir; the error names its output.
// which: "all", "prices" (the price lists) or "bombs" (small files that
// expand past the budget). Debian's own python3, which has openpyxl.
Result<void> make_real_workbooks(const std::string& script, const std::string& dir, const std::string& which = "all");

// The whole file.
std::string slurp(const std::string& path);

}  // namespace rilo::xlsx::testing
