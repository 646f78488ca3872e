// Row helpers shared by the sales and refunds sources; not part of the
// store's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/sales/sales.h"
#include "core/store/store.h"

namespace rilo::store {

// The refunds table's columns in the order scan_refund reads them.
inline constexpr std::string_view kRefundColumns =
    "request_id, fiscal_id, lane_id, by_staff, by_name, state, started_at, finished_at, amount, lines, reason, "
    "refund_fiscal_id, rrn, note";

sales::Refund scan_refund(const Row& row);

// A JSON list column into a vector.
template <class T>
Result<void> decode_list(std::string_view text, std::vector<T>& out) {
  auto v = json::parse_first(text);
  if (!v) return std::unexpected(v.error());
  return json::read(*v, out);
}

}  // namespace rilo::store
