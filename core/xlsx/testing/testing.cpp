/*
 * Builds workbooks for tests in memory, or has a Python script write them to disk. workbook_of is
 * the short way: it takes the fixed parts from frame, adds one sheet_xml part per table and packs
 * the lot with zip_of. A test that needs an unusual container can call those three itself and
 * change the parts in between.
 */
#include "core/xlsx/testing/testing.h"

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace rilo::xlsx::testing {

std::string zip_of(const Parts& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // The archive takes over the source and releases it in zip_close. The extra reference keeps the
  // buffer alive so the finished bytes can be read afterwards, and zip_source_free below gives it
  // back.
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : parts) {
    // With 0 as the last argument libzip neither copies nor frees the bytes. It reads them in
    // zip_close, so parts must stay unchanged until then.
    zip_source_t* part = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), part, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 9);
  }
  zip_close(z);
  std::string out;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// The number n ties three places together: the first sheet gets sheetId 1, the link rId1 and the
// target worksheets/sheet1.xml, which is relative to xl/. Names go in unescaped, so they must
// already be valid inside an XML attribute.
Parts frame(const std::vector<std::string>& names) {
  std::string sheets, rels;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto n = std::to_string(i + 1);
    sheets += "<sheet name=\"" + names[i] + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
  }
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" +
           sheets + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           rels + "</Relationships>"},
  };
}

std::string sheet_xml(std::string_view rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         std::string(rows) + "</sheetData></worksheet>";
}

namespace {

// Each character is looked at once, so the ampersand of an inserted entity is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". Quotes stay as they are, which suits element text but not
// attributes.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string workbook_of(const std::vector<std::pair<std::string, Table>>& sheets) {
  std::vector<std::string> names;
  for (const auto& s : sheets) names.push_back(s.first);
  Parts parts = frame(names);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string rows;
    for (const auto& row : sheets[i].second) {
      rows += "<row>";
      // Cells carry no reference, so their column follows from their order; an empty text still
      // writes a cell and keeps the later ones in place.
      for (const auto& cell : row) rows += "<c t=\"inlineStr\"><is><t>" + escaped(cell) + "</t></is></c>";
      rows += "</row>";
    }
    // The part name must match the target that frame wrote for the same index.
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheet_xml(rows));
  }
  return zip_of(parts);
}

Result<void> make_real_workbooks(const std::string& script, const std::string& dir, const std::string& which) {
  // Error output is merged into the pipe so that a Python traceback ends up in the returned
  // message.
  const std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "' " + which + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return fail("cannot start /usr/bin/python3");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // All output is read before this, so the script cannot block on a full pipe. rc is the raw wait
  // status: exit code 1 shows as 256 on Linux, and an interpreter the shell cannot find as 32512,
  // which is 127 times 256.
  if (int rc = pclose(p); rc != 0) return failf("make_workbooks.py failed ({}): {}", rc, out);
  return {};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rilo::xlsx::testing
