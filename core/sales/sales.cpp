#include "core/sales/sales.h"

#include <fmt/format.h>

namespace rilo::sales {

std::set<std::int64_t> refunded_lines(const Sale& s) {
  std::set<std::int64_t> held;
  for (const auto& r : s.refunds) {
    if (blocking(r)) held.insert(r.lines.begin(), r.lines.end());
  }
  return held;
}

bool refundable(const Sale& s) {
  const auto held = refunded_lines(s);
  for (const auto& line : s.lines) {
    if (!held.contains(line.index)) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kTooLarge = "суммы чека слишком велики";

}  // namespace

Result<void> check_receipt(const Sale& s) {
  if (money::trim_space(s.lane_id).empty()) return fail("в чеке не указана касса");
  if (s.total < money::Amount(0)) return fail("сумма чека отрицательная");

  std::set<std::int64_t> indexes;
  money::Amount lines;
  for (const auto& l : s.lines) {
    if (!indexes.insert(l.index).second) return fail(fmt::format("позиция {} указана в чеке дважды", l.index));
    if (l.qty < money::Qty(0) || l.unit_price < money::Amount(0) || l.discount < money::Amount(0) ||
        l.total < money::Amount(0))
      return fail(fmt::format("позиция {}: отрицательное количество или сумма", l.index));
    if (!add_to(lines, l.total)) return fail(std::string(kTooLarge));
  }
  money::Amount paid;
  for (const auto& p : s.payments) {
    if (p.amount < money::Amount(0)) return fail("в чеке оплата с отрицательной суммой");
    if (!add_to(paid, p.amount)) return fail(std::string(kTooLarge));
  }
  // Both sides are whole tiyn: a receipt adds up exactly or not at all.
  if (lines != s.total)
    return fail(fmt::format("позиции чека дают {}, а его сумма {}", lines.String(), s.total.String()));
  if (paid != s.total)
    return fail(fmt::format("оплаты чека дают {}, а его сумма {}", paid.String(), s.total.String()));
  return {};
}

}  // namespace rilo::sales
