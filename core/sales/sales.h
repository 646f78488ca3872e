// Receipts and refunds as lanes report them, takings of a period or a shift,
// and the printed receipt a lane asks the server to e-mail.
//
// Money is tiyn (money::Amount) and quantities thousandths (money::Qty) on
// the wire, except in the printed receipt, whose sums are the lane's own
// decimal texts. Each record has a fields() description (keys in wire order,
// omit-when-empty keys left out when empty, times and nested records always
// written; unknown keys ignored when read).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"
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

// --- Refund rules ---------------------------------------------------------

// A refund holds its lines unless it failed.
inline bool blocking(const Refund& r) { return r.state != kFailed; }

// The line indexes held by the sale's blocking refunds.
std::set<std::int64_t> refunded_lines(const Sale& s);

// Whether some line of the sale is not held by a blocking refund; a sale
// without lines has nothing to refund.
bool refundable(const Sale& s);

// The first reason, in Russian, why a receipt does not add up: no lane,
// a negative sum, a line index given twice, lines or payments whose sums
// differ from the total, or sums too large to add. The fiscal id is the
// caller's to check.
Result<void> check_receipt(const Sale& s);

// Reads stored lines keeping only what a list of receipts shows: index, SKU,
// GTIN, name, quantity and total. Streams the text without building a
// document, since the journal lists thousands of receipts at once.
Result<void> read_listed_lines(std::string_view json_text, std::vector<Line>& out);

// --- JSON -----------------------------------------------------------------

template <json::FieldsOf<Line> R, class V>
void fields(R& r, V& v) {
  v("index", r.index);
  v("sku", r.sku);
  v.omit("ntin", r.ntin);
  v.omit("gtin", r.gtin);
  v("name", r.name);
  v("unit", r.unit);
  v("qty", r.qty);
  v("unitPrice", r.unit_price);
  v.omit("discount", r.discount);
  v("total", r.total);
  v("vatRate", r.vat_rate);
  v("vatAmount", r.vat_amount);
  v.omit("markingCodes", r.marking_codes);
}

template <json::FieldsOf<Payment> R, class V>
void fields(R& r, V& v) {
  v("kind", r.kind);
  v("amount", r.amount);
  v.omit("rrn", r.rrn);
  v.omit("authCode", r.auth_code);
  v.omit("cardMask", r.card_mask);
  v.omit("orderNumber", r.order_number);
  v.omit("method", r.method);
}

template <json::FieldsOf<Refund> R, class V>
void fields(R& r, V& v) {
  v("requestId", r.request_id);
  v("fiscalId", r.fiscal_id);
  v("laneId", r.lane_id);
  v("by", r.by);
  v.omit("byName", r.by_name);
  v("state", r.state);
  v("startedAt", r.started_at);
  v("finishedAt", r.finished_at);
  v("amount", r.amount);
  v("lines", r.lines);
  v.omit("reason", r.reason);
  v.omit("refundFiscalId", r.refund_fiscal_id);
  v.omit("rrn", r.rrn);
  v.omit("note", r.note);
}

template <json::FieldsOf<Sale> R, class V>
void fields(R& r, V& v) {
  v("fiscalId", r.fiscal_id);
  v("laneId", r.lane_id);
  v("transactionId", r.transaction_id);
  v("shiftId", r.shift_id);
  v("issuedAt", r.issued_at);
  v.omit("docNumber", r.doc_number);
  v("total", r.total);
  v("lines", r.lines);
  v("payments", r.payments);
  v.omit("refunds", r.refunds);
}

template <json::FieldsOf<SaleList> R, class V>
void fields(R& r, V& v) {
  v.or_null("sales", r.sales);
}

template <json::FieldsOf<Totals> R, class V>
void fields(R& r, V& v) {
  v.omit("shiftId", r.shift_id);
  v("sales", r.sales);
  v("salesTotal", r.sales_total);
  v("refunds", r.refunds);
  v("refundsTotal", r.refunds_total);
  v.omit("byKind", r.by_kind);
}

template <json::FieldsOf<ShiftSummary> R, class V>
void fields(R& r, V& v) {
  v("shiftId", r.shift_id);
  v("laneId", r.lane_id);
  v("startedAt", r.started_at);
  v("lastSaleAt", r.last_sale_at);
  v("sales", r.sales);
  v("salesTotal", r.sales_total);
  v("refunds", r.refunds);
  v("refundsTotal", r.refunds_total);
  v("netTotal", r.net_total);
  v("averageCheck", r.average_check);
  v.omit("byKind", r.by_kind);
}

template <json::FieldsOf<ReceiptRow> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("qty", r.qty);
  v.omit("unitPrice", r.unit_price);
  v("total", r.total);
  v.omit("vatRate", r.vat_rate);
  v.omit("vatAmount", r.vat_amount);
}

template <json::FieldsOf<ReceiptPaid> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("sum", r.sum);
}

template <json::FieldsOf<ReceiptDocument> R, class V>
void fields(R& r, V& v) {
  v("fiscalId", r.fiscal_id);
  v("total", r.total);
  v.omit("issuedAt", r.issued_at);
  v.omit("taxpayerName", r.taxpayer_name);
  v.omit("taxpayerIn", r.taxpayer_in);
  v.omit("registrationNumber", r.registration_number);
  v.omit("cashboxNumber", r.cashbox_number);
  v.omit("shiftNumber", r.shift_number);
  v.omit("docNumber", r.doc_number);
  v.omit("rounding", r.rounding);
  v.omit("vatTotal", r.vat_total);
  v.omit("vatNote", r.vat_note);
  v.omit("verifyUrl", r.verify_url);
  v.omit("offline", r.offline);
  v.omit("lines", r.lines);
  v.omit("payments", r.payments);
}

template <json::FieldsOf<ReceiptEmail> R, class V>
void fields(R& r, V& v) {
  v("to", r.to);
  v.omit("store", r.store);
  v.omit("language", r.language);
  v("receipt", r.receipt);
}

}  // namespace rilo::sales
