// The receipt letter's labels in the three languages of the shop.
#include "core/mail/receipt.h"

namespace rilo::mail {
namespace {

// The three label sets are constants with static storage, so copy() can hand out references that
// stay valid. Designated initializers follow the member order of Copy, and a label added there
// needs a text in each set. The 72 hours are written out in all three offline texts and have to
// change together.
constexpr Copy kRussian{
    .subject = "Чек",
    .fiscal = "Фискальный чек",
    .tax_id = "БИН/ИИН",
    .date = "Дата",
    .shift = "Смена",
    .doc = "Чек в смене",
    .rnm = "РНМ",
    .znm = "ЗНМ",
    .total = "Итого",
    .rounding = "Округление",
    .vat = "в том числе НДС",
    .verify = "Проверить чек в ОФД",
    .offline = "Чек оформлен автономно — уйдёт в ОФД в течение 72 часов",
    .paid = "Оплата",
    .by_card = "Картой",
    .by_qr = "По QR",
    .by_cash = "Наличными",
};

constexpr Copy kKazakh{
    .subject = "Чек",
    .fiscal = "Фискалдық чек",
    .tax_id = "БСН/ЖСН",
    .date = "Күні",
    .shift = "Ауысым",
    .doc = "Ауысымдағы чек",
    .rnm = "ТТН",
    .znm = "ЗНМ",
    .total = "Барлығы",
    .rounding = "Дөңгелектеу",
    .vat = "оның ішінде ҚҚС",
    .verify = "Чекті ОФД-да тексеру",
    .offline = "Чек дербес режимде ресімделді — 72 сағат ішінде ОФД-ға жіберіледі",
    .paid = "Төлем",
    .by_card = "Картамен",
    .by_qr = "QR арқылы",
    .by_cash = "Қолма-қол",
};

constexpr Copy kEnglish{
    .subject = "Receipt",
    .fiscal = "Fiscal receipt",
    .tax_id = "BIN/IIN",
    .date = "Date",
    .shift = "Shift",
    .doc = "Receipt in shift",
    .rnm = "RNM",
    .znm = "ZNM",
    .total = "Total",
    .rounding = "Rounding",
    .vat = "VAT included",
    .verify = "Verify this receipt",
    .offline = "Issued offline — it reaches the tax service within 72 hours",
    .paid = "Payment",
    .by_card = "Card",
    .by_qr = "QR",
    .by_cash = "Cash",
};

}  // namespace

// The code must match exactly: "KK", "en-US" and an empty string all get the Russian labels.
const Copy& copy(std::string_view language) {
  if (language == "kk") return kKazakh;
  if (language == "en") return kEnglish;
  return kRussian;
}

// An unknown name is returned as it came, as a view of the caller's text, so name must outlive the
// result. An empty name gets the general payment label.
std::string_view payment_label(const Copy& labels, std::string_view name) {
  if (name.empty()) return labels.paid;
  if (name == "card") return labels.by_card;
  if (name == "qr") return labels.by_qr;
  if (name == "cash") return labels.by_cash;
  return name;
}

}  // namespace rilo::mail
