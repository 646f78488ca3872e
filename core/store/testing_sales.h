// Receipts and refunds for store tests, built in a line each, and a
// database fixture that records them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/sales/sales.h"
#include "core/store/sales.h"
#include "core/store/testing.h"

namespace rilo::store::testutil {

inline Time at(std::string_view text) { return *parse_rfc3339(text); }

inline sales::Line line(std::int64_t index, std::string sku, std::int64_t total, std::int64_t qty = 1000,
                        std::string name = "", std::string gtin = "") {
  sales::Line l;
  l.index = index;
  l.sku = std::move(sku);
  l.name = name.empty() ? "Товар " + l.sku : std::move(name);
  l.gtin = std::move(gtin);
  l.unit = "piece";
  l.qty = money::Qty(qty);
  l.unit_price = money::Amount(qty == 1000 || qty <= 0 ? total : total * 1000 / qty);
  l.total = money::Amount(total);
  return l;
}

inline sales::Payment paid(std::int64_t kind, std::int64_t amount) {
  return sales::Payment{.kind = kind, .amount = money::Amount(amount)};
}

// A receipt whose total is the sum of its lines; paid in cash unless
// payments are given.
inline sales::Sale receipt(std::string fiscal_id, std::string lane, std::string shift, std::string_view issued,
                           std::vector<sales::Line> lines, std::vector<sales::Payment> payments = {}) {
  sales::Sale s;
  s.fiscal_id = std::move(fiscal_id);
  s.lane_id = std::move(lane);
  s.transaction_id = "T-" + s.fiscal_id;
  s.shift_id = std::move(shift);
  s.issued_at = at(issued);
  for (const auto& l : lines) s.total += l.total;
  s.lines = std::move(lines);
  s.payments = payments.empty() ? std::vector{paid(1, s.total.Tiyn())} : std::move(payments);
  return s;
}

inline sales::Refund refund(std::string request_id, std::string fiscal_id, std::vector<std::int64_t> lines,
                            std::int64_t amount = 0, std::string_view started = "2026-03-01T12:00:00Z") {
  sales::Refund r;
  r.request_id = std::move(request_id);
  r.fiscal_id = std::move(fiscal_id);
  r.lane_id = "L1";
  r.by = "S1";
  r.by_name = "Айгерим";
  r.state = std::string(sales::kPending);
  r.started_at = at(started);
  r.amount = money::Amount(amount);
  r.lines = std::move(lines);
  return r;
}

// The same refund reported as ended.
inline sales::Refund ended(sales::Refund r, std::string_view state, std::string_view finished = "2026-03-01T12:05:00Z") {
  r.state = std::string(state);
  r.finished_at = at(finished);
  return r;
}

// A record's wire form, to compare whole records in one line.
std::string wire(const auto& record) { return json::write(json::to_value(record)); }

class SalesDBTest : public DBTest {
 protected:
  void record(const sales::Sale& s) { ASSERT_TRUE(RecordSale(*db, s)); }
};

}  // namespace rilo::store::testutil
