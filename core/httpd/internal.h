// Helpers shared by the HTTP module's source files; not part of its interface.
#pragma once

#include <strings.h>

#include <string_view>

namespace rilo::httpd::internal {

// A header field value without the optional white space (blanks and tabs)
// around it.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Equal ignoring ASCII case, as header names and codings compare.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rilo::httpd::internal
