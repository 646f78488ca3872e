// The receipt letter: a lane's printed receipt rendered in the customer's
// language (Russian, Kazakh or English) as plain text and as an HTML page
// laid out with tables and inline styles, so mail programs show it without
// style sheets. Every amount, quantity and date is the lane's own text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mail/mail.h"
#include "core/sales/sales.h"

namespace rilo::mail {

// The labels of one language.
struct Copy {
  std::string_view subject;
  std::string_view fiscal;
  std::string_view tax_id;
  std::string_view date;
  std::string_view shift;
  std::string_view doc;
  std::string_view rnm;
  std::string_view znm;
  std::string_view total;
  std::string_view rounding;
  std::string_view vat;
  std::string_view verify;
  std::string_view offline;
  std::string_view paid;  // a payment without a name
  std::string_view by_card;
  std::string_view by_qr;
  std::string_view by_cash;
};

// The labels of "ru", "kk" or "en"; Russian for anything else.
const Copy& copy(std::string_view language);

// A payment's label: "card", "qr", "cash" and an empty name by the labels,
// any other name as the lane sent it.
std::string_view payment_label(const Copy& labels, std::string_view name);

// The receipt's detail rows (label, value) that have a value: date, shift,
// receipt in shift, RNM, ZNM.
std::vector<std::pair<std::string_view, std::string>> meta(const Copy& labels,
                                                           const sales::ReceiptDocument& r);

// The bodies, under a heading name (empty: none).
std::string receiptText(const Copy& labels, const sales::ReceiptDocument& r,
                        std::string_view heading);
std::string receiptHTML(const Copy& labels, const sales::ReceiptDocument& r,
                        std::string_view heading);

// The letter for a lane's request: subject, both bodies, the recipient.
Message Receipt(const sales::ReceiptEmail& request);

// & ' < > " as HTML entities.
std::string html_escape(std::string_view text);

}  // namespace rilo::mail
