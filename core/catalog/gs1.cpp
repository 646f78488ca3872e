/*
 * Computes the GS1 check digit that completes a body of digits.
 */
#include "core/catalog/catalog.h"

namespace rilo::catalog {

Result<char> CheckDigit(std::string_view body) {
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos)
    return failf("catalog: check digit body {} contains non-digits", quote(body));
  if (body.size() > 13) return failf("catalog: check digit body {} too long", quote(body));
  int sum = 0, weight = 3;
  // Weights alternate 3, 1 from the right: body "12" sums to 6 + 1 = 7, giving '3'.
  for (auto it = body.rbegin(); it != body.rend(); ++it) {
    sum += (*it - '0') * weight;
    weight = 4 - weight;
  }
  return char('0' + (10 - sum % 10) % 10);
}

}  // namespace rilo::catalog
