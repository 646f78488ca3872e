// Receipts and refunds as lanes report them, takings of a period or a shift,
// and the printed receipt a lane asks the server to e-mail.
//
// Money is tiyn (money::Amount) and quantities thousandths (money::Qty) on
// the wire, except in the printed receipt, whose sums are the lane's own
// decimal texts. Each record has to_value (keys in wire order, omit-when-empty
// keys left out when empty, times and nested records always written) and
// read (unknown keys ignored).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/money/money.h"

namespace rilo::sales {

// One sold line of a receipt.
struct Line {
  std::int64_t index = 0;
  std::string sku;
  std::string ntin;
  std::string gtin;
  std::string name;
  std::string unit;
  money::Qty qty;
  money::Amount unit_price;
  money::Amount discount;
  money::Amount total;
  money::VATRate vat_rate;
  money::Amount vat_amount;
  std::vector<std::string> marking_codes;
};

// One payment of a receipt.
struct Payment {
  std::int64_t kind = 0;  // the payment kind
  money::Amount amount;
  std::string rrn;
  std::string auth_code;
  std::string card_mask;
  std::string order_number;
  std::int64_t method = 0;
};

// Where a refund stands.
using State = std::string;
inline constexpr std::string_view kPending = "pending";  // the lane is refunding
inline constexpr std::string_view kDone = "done";        // the refund receipt was printed
inline constexpr std::string_view kFailed = "failed";    // the refund did not happen

// A refund against a receipt. "finishedAt" is the zero time until it ends.
struct Refund {
  std::string request_id;
  std::string fiscal_id;
  std::string lane_id;
  std::string by;  // staff id
  std::string by_name;
  State state;
  Time started_at = kZeroTime;
  Time finished_at = kZeroTime;
  money::Amount amount;
  std::vector<std::int64_t> lines;  // indexes of the refunded lines
  std::string reason;
  std::string refund_fiscal_id;
  std::string rrn;
  std::string note;
};

// A fiscal receipt recorded by a lane.
struct Sale {
  std::string fiscal_id;
  std::string lane_id;
  std::string transaction_id;
  std::string shift_id;
  Time issued_at = kZeroTime;
  std::int64_t doc_number = 0;
  money::Amount total;
  std::vector<Line> lines;
  std::vector<Payment> payments;
  std::vector<Refund> refunds;  // filled in when the server returns a stored receipt
};

// "sales" is null when there are none.
struct SaleList {
  std::vector<Sale> sales;
};

// Sums by payment kind.
using ByKind = std::map<std::int64_t, money::Amount>;

// Takings of a period or a shift.
struct Totals {
  std::string shift_id;
  std::int64_t sales = 0;
  money::Amount sales_total;
  std::int64_t refunds = 0;
  money::Amount refunds_total;
  ByKind by_kind;
};

// One shift on the floor view.
struct ShiftSummary {
  std::string shift_id;
  std::string lane_id;
  Time started_at = kZeroTime;    // first receipt
  Time last_sale_at = kZeroTime;  // last receipt
  std::int64_t sales = 0;
  money::Amount sales_total;
  std::int64_t refunds = 0;
  money::Amount refunds_total;
  money::Amount net_total;
  money::Amount average_check;
  ByKind by_kind;
};

// One line of a printed receipt; sums are the lane's decimal texts.
struct ReceiptRow {
  std::string name;
  std::string qty;
  std::string unit_price;
  std::string total;
  std::string vat_rate;
  std::string vat_amount;
};

// One payment of a printed receipt.
struct ReceiptPaid {
  std::string name;  // the payment's label
  std::string sum;
};

// A receipt as printed.
struct ReceiptDocument {
  std::string fiscal_id;
  std::string total;
  std::string issued_at;  // as printed, not a parsed time
  std::string taxpayer_name;
  std::string taxpayer_in;
  std::string registration_number;
  std::string cashbox_number;
  std::int64_t shift_number = 0;
  std::int64_t doc_number = 0;
  std::string rounding;
  std::string vat_total;
  std::string vat_note;
  std::string verify_url;
  bool offline = false;
  std::vector<ReceiptRow> lines;
  std::vector<ReceiptPaid> payments;
};

// A lane's request to mail a receipt.
struct ReceiptEmail {
  std::string to;  // the address
  std::string store;
  std::string language;
  ReceiptDocument receipt;
};

json::value to_value(const Line& r);
json::value to_value(const Payment& r);
json::value to_value(const Refund& r);
json::value to_value(const Sale& r);
json::value to_value(const SaleList& r);
json::value to_value(const Totals& r);
json::value to_value(const ShiftSummary& r);
json::value to_value(const ReceiptRow& r);
json::value to_value(const ReceiptPaid& r);
json::value to_value(const ReceiptDocument& r);
json::value to_value(const ReceiptEmail& r);

Result<void> read(const json::value& v, Line& out);
Result<void> read(const json::value& v, Payment& out);
Result<void> read(const json::value& v, Refund& out);
Result<void> read(const json::value& v, Sale& out);
Result<void> read(const json::value& v, SaleList& out);
Result<void> read(const json::value& v, Totals& out);
Result<void> read(const json::value& v, ShiftSummary& out);
Result<void> read(const json::value& v, ReceiptRow& out);
Result<void> read(const json::value& v, ReceiptPaid& out);
Result<void> read(const json::value& v, ReceiptDocument& out);
Result<void> read(const json::value& v, ReceiptEmail& out);

}  // namespace rilo::sales
