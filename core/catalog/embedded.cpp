/*
 * Checks the templates of weight and price codes and names the value kinds. One template is
 * scanned character by character while the roles are counted, and the counts are judged after the
 * scan. A set is checked template by template first, so the comparison of pairs that follows works
 * on patterns of known length and alphabet.
 */
#include "core/catalog/catalog.h"

#include <unicode/utf8.h>

namespace rilo::catalog {
namespace {

bool literal(char c) { return c >= '0' && c <= '9'; }

// Whether every code b accepts is also accepted by a, which comes first.
bool shadows(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // An I, V, X or C in a puts no demand on b here, but a literal in a must stand at the same place
  // in b: "2X" covers "22", while "22" does not cover "2X".
  for (std::size_t i = 0; i < a.size(); ++i)
    if (literal(a[i]) && a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::string String(ValueKind k) {
  switch (k) {
    case ValueKind::WeightGrams: return "weight-grams";
    case ValueKind::PriceTenge: return "price-tenge";
    case ValueKind::PriceTiyn: return "price-tiyn";
  }
  return "unknown";
}

Result<void> Validate(const EmbeddedTemplate& t) {
  if (t.Name.empty()) return fail("catalog: embedded template has no name");
  const std::string& p = t.Pattern;
  const auto name = quote(t.Name);
  if (!standard_length(p.size()))
    return failf("catalog: template {} length {} is not a GTIN length", name, p.size());

  int literals = 0, items = 0, values = 0, checks = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.data());
  const auto len = static_cast<std::int32_t>(p.size());
  for (std::int32_t i = 0; i < len;) {
    // U8_NEXT moves i past the whole character, so its starting byte is kept for the position
    // check and the message.
    const std::int32_t pos = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c >= '0' && c <= '9') {
      ++literals;
    } else if (c == 'I') {
      ++items;
    } else if (c == 'V') {
      ++values;
    } else if (c == 'C') {
      if (pos != len - 1)
        return failf("catalog: template {} has 'C' at position {}, must be last", name, pos);
      ++checks;
    } else if (c != 'X') {
      // U8_NEXT gives a negative value for malformed UTF-8, which is shown as the replacement
      // character.
      return failf("catalog: template {} has invalid pattern char {}", name,
                   quote_rune(c < 0 ? 0xFFFD : char32_t(c)));
    }
  }
  if (literals == 0)
    return failf("catalog: template {} has no literal prefix, it would match every barcode", name);
  if (items == 0) return failf("catalog: template {} extracts no item code", name);
  if (values == 0) return failf("catalog: template {} extracts no value", name);
  // A 'C' before the end has already returned, so this catches a pattern with none.
  if (checks != 1) return failf("catalog: template {} must have exactly one 'C'", name);
  if (t.Value != ValueKind::WeightGrams && t.Value != ValueKind::PriceTenge &&
      t.Value != ValueKind::PriceTiyn)
    return failf("catalog: template {} has invalid value kind {}", name,
                 std::int64_t(t.Value));
  return {};
}

Result<void> Validate(const EmbeddedSet& set) {
  for (const auto& t : set)
    if (auto r = Validate(t); !r) return r;
  for (std::size_t a = 0; a < set.size(); ++a)
    for (std::size_t b = a + 1; b < set.size(); ++b)
      if (shadows(set[a].Pattern, set[b].Pattern))
        return failf("catalog: template {} shadows {}; order the more specific prefix first",
                     quote(set[a].Name), quote(set[b].Name));
  return {};
}

}  // namespace rilo::catalog
