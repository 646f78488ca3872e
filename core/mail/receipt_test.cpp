/*
 * Checks the letters that Receipt builds by comparing them with exact strings, Russian labels
 * unless a test names another language. Tests of the whole layout start from full_receipt and
 * change a field or two; tests of a single rule start from an empty request and fill in only what
 * the rule needs. Since one call yields the subject and both bodies, many tests look at the same
 * value in more than one of them. The expected strings pin the label wording too, so a changed
 * label has to be changed here as well.
 */
#include "core/mail/receipt.h"

#include <gtest/gtest.h>

namespace rilo::mail {
namespace {

// Counts matches that do not overlap, as the search resumes behind each one. The text sought must
// not be empty: the position would then never advance and the loop would not end.
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// A receipt with every field the lane may send.
sales::ReceiptEmail full_receipt(std::string language = "ru") {
  sales::ReceiptEmail e;
  e.to = "buyer@mail.kz";
  e.store = "Ромашка";
  e.language = std::move(language);
  auto& r = e.receipt;
  r.fiscal_id = "000123456789";
  // The figures agree with each other: lines of 200.00 and 1 050.50 make 1 250.50, the rounding of
  // -0.50 brings 1 250.00, and the payments of 1 000.00 and 250.00 add up to it. The letter code
  // does no sums, it only prints these texts.
  r.total = "1 250.00";
  r.issued_at = "02.03.2026 14:05";
  r.taxpayer_name = "ТОО «Ромашка»";
  r.taxpayer_in = "123456789012";
  r.registration_number = "010101234567";
  r.cashbox_number = "ZNM0001";
  r.shift_number = 12;
  r.doc_number = 34;
  r.rounding = "-0.50";
  r.vat_total = "133.93";
  // The ampersand is there on purpose: it must stay bare in the text body and become an entity in
  // the HTML.
  r.verify_url = "https://ofd.kz/check?i=1&f=2";
  r.offline = true;
  // The second line lacks a unit price and VAT, which covers the dash and the omitted VAT part.
  r.lines = {{.name = "Хлеб",
              .qty = "1",
              .unit_price = "200.00",
              .total = "200.00",
              .vat_rate = "12%",
              .vat_amount = "21.43"},
             {.name = "Яблоки", .qty = "1.250", .total = "1 050.50"}};
  r.payments = {{.name = "card", .sum = "1 000.00"}, {.name = "cash", .sum = "250.00"}};
  return e;
}

TEST(ReceiptText, EveryFieldInItsPlace) {
  const Message m = Receipt(full_receipt());
  EXPECT_EQ(m.To, "buyer@mail.kz");
  EXPECT_EQ(m.Subject, "Чек 000123456789 — ТОО «Ромашка»");
  // Comparing the body as one string also fixes the row order, the blank lines between groups and
  // the double space after an article's name.
  EXPECT_EQ(m.Text,
            "ТОО «Ромашка»\n"
            "БИН/ИИН 123456789012\n"
            "Фискальный чек 000123456789\n"
            "Дата 02.03.2026 14:05\n"
            "\n"
            "Хлеб  1 × 200.00 = 200.00  в том числе НДС 21.43\n"
            "Яблоки  1.250 × — = 1 050.50\n"
            "\n"
            "Округление -0.50\n"
            "Итого 1 250.00\n"
            "Картой 1 000.00\n"
            "Наличными 250.00\n"
            "в том числе НДС 133.93\n"
            "\n"
            "Дата 02.03.2026 14:05\n"
            "Смена 12\n"
            "Чек в смене 34\n"
            "РНМ 010101234567\n"
            "ЗНМ ZNM0001\n"
            "\n"
            "Проверить чек в ОФД\n"
            "https://ofd.kz/check?i=1&f=2\n"
            "\n"
            "Чек оформлен автономно — уйдёт в ОФД в течение 72 часов\n");
}

TEST(ReceiptText, LanguagePicksTheLabels) {
  struct Case {
    const char* language;
    const char* subject;
    const char* total;
    const char* offline;
  } cases[] = {
      {"ru", "Чек", "Итого", "Чек оформлен автономно — уйдёт в ОФД в течение 72 часов"},
      {"kk", "Чек", "Барлығы", "Чек дербес режимде ресімделді — 72 сағат ішінде ОФД-ға жіберіледі"},
      {"en", "Receipt", "Total", "Issued offline — it reaches the tax service within 72 hours"},
      {"de", "Чек", "Итого", "Чек оформлен автономно — уйдёт в ОФД в течение 72 часов"},
      {"", "Чек", "Итого", "Чек оформлен автономно — уйдёт в ОФД в течение 72 часов"},
  };
  // "de" and the empty language expect the Russian labels, which covers the fallback.
  for (const auto& c : cases) {
    const Message m = Receipt(full_receipt(c.language));
    // Russian and Kazakh share the subject word, so the total and the offline notice are what tell
    // these two apart.
    EXPECT_EQ(m.Subject, std::string(c.subject) + " 000123456789 — ТОО «Ромашка»") << c.language;
    // The leading line feed ties the match to the start of a row.
    EXPECT_NE(m.Text.find(std::string("\n") + c.total + " 1 250.00\n"), std::string::npos)
        << c.language;
    // The offline notice has to be the very last thing in the text body.
    EXPECT_TRUE(m.Text.ends_with(std::string("\n") + c.offline + "\n")) << c.language;
    EXPECT_NE(m.HTML.find(c.offline), std::string::npos) << c.language;
  }
  // Spot checks of labels that the cases above do not compare.
  const Copy& kk = copy("kk");
  EXPECT_EQ(kk.tax_id, "БСН/ЖСН");
  EXPECT_EQ(kk.rnm, "ТТН");
  EXPECT_EQ(copy("en").doc, "Receipt in shift");
}

TEST(ReceiptText, HeadingAndSubject) {
  struct Case {
    const char* name;
    std::string taxpayer, store, fiscal;
    std::string subject, first_line;
  } cases[] = {
      {"taxpayer first", "ТОО «Ромашка»", "Ромашка", "77", "Чек 77 — ТОО «Ромашка»",
       "ТОО «Ромашка»"},
      {"store when no taxpayer", "  ", "Ромашка", "77", "Чек 77 — Ромашка", "Ромашка"},
      {"neither", "", " ", "77", "Чек 77", "Фискальный чек 77"},
      {"blank fiscal number", "", "", "", "Чек", "Фискальный чек —"},
  };
  // The second case has a taxpayer name of two spaces, which must lose to the shop; the third has
  // a shop of one space, which leaves no heading at all.
  for (const auto& c : cases) {
    sales::ReceiptEmail e;
    e.store = c.store;
    e.receipt.taxpayer_name = c.taxpayer;
    e.receipt.fiscal_id = c.fiscal;
    const Message m = Receipt(e);
    EXPECT_EQ(m.Subject, c.subject) << c.name;
    // The text up to the first line feed is the heading or, without one, the fiscal number row,
    // which proves that no empty line is left at the top.
    EXPECT_EQ(m.Text.substr(0, m.Text.find('\n')), c.first_line) << c.name;
  }
}

TEST(ReceiptText, PaymentLabels) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {{"card", "Картой"},
               {"qr", "По QR"},
               {"cash", "Наличными"},
               {"", "Оплата"},
               {"bonus", "bonus"}};
  for (const auto& c : cases) {
    sales::ReceiptEmail e;
    e.receipt.payments = {{.name = c.name, .sum = "5.00"}};
    const Message m = Receipt(e);
    // "bonus" is not a known name and must come through unchanged, while the empty name gets a
    // label of its own.
    EXPECT_NE(m.Text.find(std::string("\n") + c.label + " 5.00\n"), std::string::npos) << c.name;
    // The bracket before and the cell's end after the label make sure that it fills the cell
    // alone.
    EXPECT_NE(m.HTML.find(std::string(">") + c.label + "</td>"), std::string::npos) << c.name;
  }
}

TEST(ReceiptText, DetailRowsOnlyWithValues) {
  sales::ReceiptDocument r;
  r.shift_number = 0;
  r.doc_number = 0;
  r.cashbox_number = "ZNM0001";
  const auto rows = meta(copy("ru"), r);
  // An assertion rather than an expectation, because the next line reads the first row and must
  // not run without one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "ЗНМ");

  // The temporary receipt is gone after this statement; the rows stay usable because meta copies
  // the values and takes its label views from the Copy.
  const auto all = meta(copy("en"), full_receipt().receipt);
  std::vector<std::string_view> labels;
  for (const auto& row : all) labels.push_back(row.first);
  EXPECT_EQ(labels,
            (std::vector<std::string_view>{"Date", "Shift", "Receipt in shift", "RNM", "ZNM"}));
}

TEST(ReceiptText, VATNoteWhenNoVATTotal) {
  auto e = full_receipt();
  // The total has to go first, since the note is printed only without it.
  e.receipt.vat_total.clear();
  e.receipt.vat_note = "Без НДС";
  const Message m = Receipt(e);
  // The blank line after the note shows that it ends the group of sums, just where the VAT row
  // would stand.
  EXPECT_NE(m.Text.find("\nНаличными 250.00\nБез НДС\n\n"), std::string::npos) << m.Text;
  EXPECT_NE(m.HTML.find(">Без НДС</td>"), std::string::npos);
}

TEST(ReceiptHTML, TextsAreEscapedOnlyInTheHTML) {
  sales::ReceiptEmail e;
  // Holds all five characters that html_escape replaces.
  e.store = "Дом <&> 'Ромашка' \"1\"";
  e.receipt.lines = {{.name = "<b>Хлеб</b>", .qty = "1", .total = "1.00"}};
  const Message m = Receipt(e);
  EXPECT_NE(m.Text.find("Дом <&> 'Ромашка' \"1\"\n"), std::string::npos);
  EXPECT_NE(m.Text.find("<b>Хлеб</b>  1 × — = 1.00\n"), std::string::npos);
  EXPECT_NE(m.HTML.find("Дом &lt;&amp;&gt; &#39;Ромашка&#39; &#34;1&#34;"), std::string::npos)
      << m.HTML;
  EXPECT_NE(m.HTML.find("&lt;b&gt;Хлеб&lt;/b&gt;"), std::string::npos);
  // The page's own markup never uses this tag, so a match could only come from the article's name.
  EXPECT_EQ(m.HTML.find("<b>"), std::string::npos);
  // The subject is plain text and keeps the characters as they are. With no fiscal number the dash
  // follows the label directly.
  EXPECT_EQ(m.Subject, "Чек — Дом <&> 'Ромашка' \"1\"");
}

TEST(ReceiptHTML, LaidOutWithPresentationTables) {
  const Message m = Receipt(full_receipt());
  EXPECT_TRUE(m.HTML.starts_with("<!DOCTYPE html>"));
  // This receipt yields eight: the outer one, the lines, five summary rows and the details. The
  // lower bound leaves room for layout changes.
  EXPECT_GE(count(m.HTML, "<table"), 5u);
  // Equal counts mean that no table lacks the role, and the next check that each one is closed.
  EXPECT_EQ(count(m.HTML, "<table"), count(m.HTML, "<table role=\"presentation\""));
  EXPECT_EQ(count(m.HTML, "<table"), count(m.HTML, "</table>"));
  EXPECT_EQ(m.HTML.find("<style"), std::string::npos);
  EXPECT_NE(m.HTML.find("max-width:520px"), std::string::npos);
  // The unit price missing shows a dash, the VAT of a line its amount.
  EXPECT_NE(m.HTML.find(">1.250 × —</div>"), std::string::npos);
  EXPECT_NE(m.HTML.find(">в том числе НДС 21.43</div>"), std::string::npos);
  EXPECT_NE(m.HTML.find("<a href=\"https://ofd.kz/check?i=1&amp;f=2\""), std::string::npos);
  EXPECT_NE(m.HTML.find(">Проверить чек в ОФД</a>"), std::string::npos);
}

TEST(ReceiptHTML, OnlyAWebLinkBecomesAButton) {
  for (std::string url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"}) {
    auto e = full_receipt();
    e.receipt.verify_url = url;
    const Message m = Receipt(e);
    EXPECT_EQ(m.HTML.find("<a "), std::string::npos) << url;
    // The label must still be shown, as plain text instead of a link.
    EXPECT_NE(m.HTML.find(">Проверить чек в ОФД</div>"), std::string::npos) << url;
    EXPECT_NE(m.Text.find("\n" + url + "\n"), std::string::npos) << url;
  }
  auto e = full_receipt();
  // The scheme is matched without regard to case, and the address keeps its own spelling in the
  // link.
  e.receipt.verify_url = "HTTP://ofd.kz/c";
  EXPECT_NE(Receipt(e).HTML.find("<a href=\"HTTP://ofd.kz/c\""), std::string::npos);
}

}  // namespace
}  // namespace rilo::mail
