/*
 * Turns barcode text into a 14-digit GTIN or an error. Both public functions share one routine
 * that trims the text, rejects non-digits and excess length, and then checks the last digit; they
 * differ in whether a code of another length may be padded first. The padding relies on the length
 * check before it.
 */
#include "core/catalog/catalog.h"

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::catalog {
namespace {


// The last character of a full code against the check digit of the rest.
Result<void> verify(std::string_view code) {
  auto want = CheckDigit(code.substr(0, code.size() - 1));
  if (!want) return std::unexpected(want.error());
  if (code.back() != *want)
    return failf("catalog: barcode {} has check digit {}, want {}", quote(code), code.back(),
                 *want);
  return {};
}

// Needs at most 14 characters, or the unsigned subtraction wraps to a huge count.
GTIN pad14(std::string_view code) { return std::string(14 - code.size(), '0') + std::string(code); }

Result<Lenient> normalize(std::string_view text, bool lenient) {
  std::string_view code = text::trim_space(text);
  if (code.empty()) return fail("catalog: empty barcode");
  if (code.find_first_not_of("0123456789") != std::string_view::npos)
    return failf("catalog: barcode {} contains non-digits", quote(text));
  if (code.size() > 14) return failf("catalog: barcode {} is longer than 14 digits", quote(text));
  if (standard_length(code.size())) {
    if (auto r = verify(code); !r) return std::unexpected(r.error());
    return Lenient{pad14(code), Repair::None};
  }
  if (!lenient)
    return failf("catalog: barcode {} has non-standard length {}", quote(text), code.size());
  GTIN padded = pad14(code);
  // Only lengths 1 to 7 and 9 to 11 get here, so 12 is enough for the longer ones.
  std::size_t target = code.size() < 8 ? 8 : 12;
  // Checks just the target length, so that the message for 1234567 shows 01234567 and not all 14
  // digits; leading zeros do not change the sum.
  if (auto r = verify(std::string_view(padded).substr(14 - target)); !r)
    return fail_wrap(r.error(), fmt::format("catalog: barcode {} could not be repaired", quote(text)));
  return Lenient{std::move(padded), Repair::ZeroPadded};
}

}  // namespace

std::string String(Repair r) { return r == Repair::ZeroPadded ? "zero-padded" : "none"; }

Result<GTIN> Normalize(std::string_view text) {
  auto r = normalize(text, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->gtin);
}

Result<Lenient> NormalizeLenient(std::string_view text) { return normalize(text, true); }

}  // namespace rilo::catalog
