// Helpers for tests of record encodings.
#pragma once

#include <string>
#include <string_view>

#include "core/json/record.h"

namespace rilo::json {

// Decodes text as a T and encodes it again; a failure comes back as
// "error: " and its text, so a table of expected outputs can hold both.
template <class T>
std::string reencode(std::string_view text) {
  auto rec = decode<T>(text);
  return rec ? write(to_value(*rec)) : "error: " + rec.error().message;
}

}  // namespace rilo::json
