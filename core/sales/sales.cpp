#include "core/sales/sales.h"

#include "core/json/record.h"

namespace rilo::sales {

using json::FieldsOf;

template <FieldsOf<Line> R, class V>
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

template <FieldsOf<Payment> R, class V>
void fields(R& r, V& v) {
  v("kind", r.kind);
  v("amount", r.amount);
  v.omit("rrn", r.rrn);
  v.omit("authCode", r.auth_code);
  v.omit("cardMask", r.card_mask);
  v.omit("orderNumber", r.order_number);
  v.omit("method", r.method);
}

template <FieldsOf<Refund> R, class V>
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

template <FieldsOf<Sale> R, class V>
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

template <FieldsOf<SaleList> R, class V>
void fields(R& r, V& v) {
  v.or_null("sales", r.sales);
}

template <FieldsOf<Totals> R, class V>
void fields(R& r, V& v) {
  v.omit("shiftId", r.shift_id);
  v("sales", r.sales);
  v("salesTotal", r.sales_total);
  v("refunds", r.refunds);
  v("refundsTotal", r.refunds_total);
  v.omit("byKind", r.by_kind);
}

template <FieldsOf<ShiftSummary> R, class V>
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

template <FieldsOf<ReceiptRow> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("qty", r.qty);
  v.omit("unitPrice", r.unit_price);
  v("total", r.total);
  v.omit("vatRate", r.vat_rate);
  v.omit("vatAmount", r.vat_amount);
}

template <FieldsOf<ReceiptPaid> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("sum", r.sum);
}

template <FieldsOf<ReceiptDocument> R, class V>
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

template <FieldsOf<ReceiptEmail> R, class V>
void fields(R& r, V& v) {
  v("to", r.to);
  v.omit("store", r.store);
  v.omit("language", r.language);
  v("receipt", r.receipt);
}

json::value to_value(const Line& r) { return json::write_record(r); }
json::value to_value(const Payment& r) { return json::write_record(r); }
json::value to_value(const Refund& r) { return json::write_record(r); }
json::value to_value(const Sale& r) { return json::write_record(r); }
json::value to_value(const SaleList& r) { return json::write_record(r); }
json::value to_value(const Totals& r) { return json::write_record(r); }
json::value to_value(const ShiftSummary& r) { return json::write_record(r); }
json::value to_value(const ReceiptRow& r) { return json::write_record(r); }
json::value to_value(const ReceiptPaid& r) { return json::write_record(r); }
json::value to_value(const ReceiptDocument& r) { return json::write_record(r); }
json::value to_value(const ReceiptEmail& r) { return json::write_record(r); }

Result<void> read(const json::value& v, Line& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Payment& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Refund& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Sale& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, SaleList& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Totals& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ShiftSummary& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ReceiptRow& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ReceiptPaid& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ReceiptDocument& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ReceiptEmail& out) { return json::read_record(v, out); }

}  // namespace rilo::sales
