// Receipts into 1C: a recorded receipt and the catalogue turned into the
// variables of the cabinet's sales script, the script run, and its answer
// read back as created, refused by 1C with a reason (unknown articles,
// alcohol outside the hours 1C takes it), or failed.
//
// Every document carries a stable id of its receipt ("fiscal_id" and
// "doc_uid", derived from the fiscal id alone), so that 1C can recognise a
// receipt sent again after an answer was lost and not book it twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/sales/sales.h"
#include "core/tarvo/tarvo.h"

namespace rilo::tarvo {

// Error kind of a receipt that 1C answered and refused; the message is the
// reason.
inline constexpr std::string_view kRejected = "rejected";

// Error kind of a receipt the settings cannot describe (its lane has no
// register, a payment kind has no 1C type): it fails the same way until the
// settings change, whatever the other receipts do.
inline constexpr std::string_view kUnsendable = "unsendable";

// "No value" wherever 1C expects an id.
inline constexpr std::string_view kZeroID = "00000000-0000-0000-0000-000000000000";

// One condition of the sales script as 1C reports it.
struct Gate {
  Loose Resolved, Expected, AlcoLines, Hour, AlcoFrom, AlcoTo;
};

template <json::FieldsOf<Gate> R, class V>
void fields(R& r, V& v) {
  v("Resolved", r.Resolved);
  v("Expected", r.Expected);
  v("AlcoLines", r.AlcoLines);
  v("Hour", r.Hour);
  v("AlcoFrom", r.AlcoFrom);
  v("AlcoTo", r.AlcoTo);
}

// 1C's refusal of a receipt and why.
struct Rejection {
  std::int64_t Resolved = 0;   // lines 1C matched to its articles
  std::int64_t Expected = 0;   // lines it expected
  std::int64_t AlcoLines = 0;  // alcohol lines of the receipt
  std::int64_t Hour = 0;       // hour of issue as 1C saw it
  std::int64_t From = 0, To = 0;  // hours between which 1C takes alcohol
  std::string Reason;

  Error error() const { return Error{Reason, std::string(kRejected)}; }
};

// The refusal described by the first gate ("1С не создала чек и не сказала
// почему" without one).
Rejection rejected(const std::vector<Gate>& gates);

// A loose text as a whole decimal number; 0 when it is not one ("12.0" too).
std::int64_t whole(std::string_view text);

// The receipt's stable document id: a UUID made from the SHA-256 of its
// fiscal id.
std::string document_id(std::string_view fiscal_id);

// The body of the sales script run for a receipt, {"vars": {...}}. Settings
// errors come before anything is sent: "выгрузка чеков в 1С не настроена",
// "неверный часовой пояс …", and of kind kUnsendable "для кассы <lane> не
// указан UID КассыККМ", "для вида оплаты <kind> не указан UID 1С".
Result<std::string> sale_document(const Config& settings, const sales::Sale& sale, const Articles& articles);

// The receipt settings a person typed, checked before they are kept: the
// time zone loads, 1C ids (registers, terminals, payment types) have the
// form of one, lane ids are not blank and the sales script number is not
// negative. The error is the reason, in Russian.
Result<void> check_settings(const Config& settings);

// The script's answer: success when 1C created the receipt, a kRejected
// error when it answered "ok" without creating it, else a failure.
Result<void> read_sale_answer(std::string_view answer);

}  // namespace rilo::tarvo
