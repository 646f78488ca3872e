// Unicode-aware text helpers shared by searches: lower-casing and case
// folding by the Unicode tables, so Cyrillic and Kazakh letters behave like
// Latin ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rilo::text {

// Strips Unicode white space from both ends.
std::string_view trim_space(std::string_view s);

// Lower case by the Unicode mappings (root locale).
std::string lower(std::string_view s);
// Case folding: two texts equal after folding are equal ignoring case.
std::string fold(std::string_view s);

// A count in Russian: the form its plural category takes ("1 товар",
// "3 товара", "5 товаров"), with "{}" in it replaced by the number.
std::string plural(std::int64_t n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace rilo::text
