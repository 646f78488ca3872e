/*
 * Turns a lane's receipt request into a letter with a subject, a plain text body and an HTML body.
 * Receipt picks the labels and the heading once and hands them to receiptText and receiptHTML,
 * which walk the same document in much the same order: heading, fiscal number, lines, sums,
 * details, verification link, offline notice. The helpers append to one string owned by the
 * caller, so the order of calls is the order on the page. Field values enter the text body as they
 * came and the HTML body through html_escape.
 */
#include "core/mail/receipt.h"

#include <fmt/format.h>

#include <cctype>
#include <iterator>

#include "core/money/money.h"
#include "core/text/text.h"

namespace rilo::mail {
namespace {

using text::trim_space;
using sales::ReceiptDocument;

// Shown in place of a blank fiscal number or unit price, so the row keeps its shape.
constexpr std::string_view kDash = "—";

// Text of nothing but whitespace counts as blank: a taxpayer name of two spaces gives way to the
// shop's name.
bool blank(std::string_view s) { return trim_space(s).empty(); }

// The result is a view of the argument or of the constant dash, so it must not outlive the string
// passed in.
std::string_view or_dash(std::string_view s) { return blank(s) ? kDash : s; }

// The heading name: the taxpayer, else the shop; empty when both are blank.
std::string_view heading_of(const sales::ReceiptEmail& request) {
  // The name is handed back as it stands, outer spaces included, and as a view: the request has to
  // outlive the heading.
  if (!blank(request.receipt.taxpayer_name)) return request.receipt.taxpayer_name;
  if (!blank(request.store)) return request.store;
  return {};
}

// Only a web link becomes a button: a lane's text must not turn into a
// script or a file link in the customer's mail program.
bool web_link(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    // Keeps the index below within a short address.
    if (url.size() < prefix.size()) return false;
    // tolower is undefined for negative values, which a plain char holding a UTF-8 byte can be,
    // hence the cast.
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

// "label value" and a line feed.
void text_row(std::string& out, std::string_view label, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", label, value);
}

// --- HTML pieces --------------------------------------------------------

constexpr std::string_view kTable =
    R"(<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0")";
constexpr std::string_view kMuted = "#69726c";
constexpr std::string_view kFaint = "#818983";

// One summary row: label left, value right, in the given weight and size.
void summary_row(std::string& out, std::string_view label, std::string_view value, int weight,
                 int size) {
  // kTable leaves its tag open so that each user can add attributes of its own; here the bracket
  // right after the placeholder closes it. Every summary row is a complete table, which lets the
  // total be larger than its neighbours.
  fmt::format_to(
      std::back_inserter(out),
      R"({}><tr><td style="padding:2px 0;color:{};font-weight:{};font-size:{}px">{}</td>)"
      R"(<td align="right" style="padding:2px 0;font-weight:{};font-size:{}px;white-space:nowrap">{}</td></tr></table>)"
      "\n",
      kTable, kMuted, weight, size, html_escape(label), weight, size, html_escape(value));
}

// All lines share one table. A receipt without lines still gets that table, empty, with its top
// border.
void line_rows(std::string& out, const Copy& labels, const ReceiptDocument& r) {
  fmt::format_to(std::back_inserter(out),
                 R"({} style="border-top:1px solid #e2e5e1;margin:18px 0">)"
                 "\n",
                 kTable);
  constexpr std::string_view kCell = "padding:10px 0;border-bottom:1px solid #eef0ed";
  for (const auto& line : r.lines) {
    // The left cell stays open after this piece, because the line's VAT, when there is one,
    // belongs under the quantity.
    fmt::format_to(std::back_inserter(out),
                   R"(<tr><td style="{}"><div style="font-weight:600">{}</div>)"
                   R"(<div style="color:{};font-size:13px">{} × {}</div>)",
                   kCell, html_escape(line.name), kMuted, html_escape(line.qty),
                   html_escape(or_dash(line.unit_price)));
    if (!line.vat_amount.empty())
      fmt::format_to(std::back_inserter(out), R"(<div style="color:{};font-size:12px">{} {}</div>)",
                     kFaint, html_escape(labels.vat), html_escape(line.vat_amount));
    // Starts by closing the cell left open above, so this must run for every line, with or without
    // VAT.
    fmt::format_to(
        std::back_inserter(out),
        R"(</td><td align="right" style="{};font-weight:700;white-space:nowrap;vertical-align:top">{}</td></tr>)"
        "\n",
        kCell, html_escape(line.total));
  }
  out += "</table>\n";
}

// Rounding, total, payments, VAT: receiptText writes the same rows in the same order under the
// same conditions, so a change here needs its twin there.
void summary_rows(std::string& out, const Copy& labels, const ReceiptDocument& r) {
  if (!r.rounding.empty()) summary_row(out, labels.rounding, r.rounding, 500, 14);
  // The total has no guard and is written even when empty. Its weight 800 and size 20 set it off
  // from the other rows at 500 and 14.
  summary_row(out, labels.total, r.total, 800, 20);
  for (const auto& p : r.payments) summary_row(out, payment_label(labels, p.name), p.sum, 500, 14);
  // The VAT total wins over the note; the note is shown only when there is no total, and neither
  // gives no row.
  if (!r.vat_total.empty()) {
    summary_row(out, labels.vat, r.vat_total, 500, 14);
  } else if (!r.vat_note.empty()) {
    // The note is a whole sentence of its own, so it takes the label's place and the value cell
    // stays empty.
    summary_row(out, r.vat_note, "", 500, 14);
  }
}

void detail_rows(std::string& out, const Copy& labels, const ReceiptDocument& r) {
  const auto rows = meta(labels, r);
  // Without this an empty table would still draw its top border.
  if (rows.empty()) return;
  fmt::format_to(
      std::back_inserter(out),
      R"({} style="margin-top:18px;border-top:1px solid #e2e5e1;padding-top:12px;color:{};font-size:13px">)"
      "\n",
      kTable, kMuted);
  for (const auto& [label, value] : rows)
    fmt::format_to(
        std::back_inserter(out),
        R"(<tr><td style="padding:3px 0">{}</td><td align="right" style="padding:3px 0">{}</td></tr>)"
        "\n",
        html_escape(label), html_escape(value));
  out += "</table>\n";
}

void verify_block(std::string& out, const Copy& labels, std::string_view url) {
  // Escaped once for both uses, the link target and the visible address. An ampersand in the query
  // becomes an entity, which the mail program turns back when the link is followed.
  const std::string link = html_escape(url);
  // The check reads the raw address, not the escaped one. Any other scheme leaves the label as
  // plain bold text.
  if (web_link(url))
    fmt::format_to(
        std::back_inserter(out),
        R"(<div style="margin-top:20px"><a href="{}" style="display:inline-block;padding:13px 20px;)"
        R"(border-radius:10px;background:#238047;color:#ffffff;font-weight:700;text-decoration:none">{}</a></div>)"
        "\n",
        link, html_escape(labels.verify));
  else
    fmt::format_to(std::back_inserter(out),
                   R"(<div style="margin-top:20px;font-weight:700">{}</div>)"
                   "\n",
                   html_escape(labels.verify));
  // The address is printed in both cases, so it can be read or copied without the button. Breaking
  // inside words keeps a long one within the narrow page.
  fmt::format_to(
      std::back_inserter(out),
      R"(<div style="margin-top:8px;color:{};font-size:12px;word-break:break-all">{}</div>)"
      "\n",
      kFaint, link);
}

}  // namespace

// A single pass over the input, so the ampersands it writes are not escaped again: "a&b" becomes
// "a&amp;b". Calling it twice on the same text would escape them twice. Bytes of multi-byte UTF-8
// letters never equal the five characters and pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Needed because the verification address sits inside a double-quoted attribute, which a
      // bare quote would end early.
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The labels in the rows are views into the texts behind the given Copy, while the values are
// strings of their own, so the rows may outlive the document but not the label texts.
std::vector<std::pair<std::string_view, std::string>> meta(const Copy& labels,
                                                           const ReceiptDocument& r) {
  std::vector<std::pair<std::string_view, std::string>> rows;
  if (!r.issued_at.empty()) rows.emplace_back(labels.date, r.issued_at);
  // Shift and document numbers of zero or less count as absent.
  if (r.shift_number > 0) rows.emplace_back(labels.shift, std::to_string(r.shift_number));
  if (r.doc_number > 0) rows.emplace_back(labels.doc, std::to_string(r.doc_number));
  if (!r.registration_number.empty()) rows.emplace_back(labels.rnm, r.registration_number);
  if (!r.cashbox_number.empty()) rows.emplace_back(labels.znm, r.cashbox_number);
  return rows;
}

std::string receiptText(const Copy& labels, const ReceiptDocument& r, std::string_view heading) {
  std::string out;
  if (!heading.empty()) out.append(heading).append("\n");
  if (!r.taxpayer_in.empty()) text_row(out, labels.tax_id, r.taxpayer_in);
  // Unlike its neighbours this row is always there, with a dash for a blank number.
  text_row(out, labels.fiscal, or_dash(r.fiscal_id));
  // The date appears here and again as the first detail row from meta.
  if (!r.issued_at.empty()) text_row(out, labels.date, r.issued_at);
  out += "\n";
  // One text line per receipt line, so that a mail program's quoting and a
  // search for the article keep its figures with its name.
  for (const auto& line : r.lines) {
    // A missing unit price reads as a dash: quantity 1.250 and total 1 050.50 give "1.250 × — = 1
    // 050.50".
    fmt::format_to(std::back_inserter(out), "{}  {} × {} = {}", line.name, line.qty, or_dash(line.unit_price),
                   line.total);
    if (!line.vat_amount.empty()) fmt::format_to(std::back_inserter(out), "  {} {}", labels.vat, line.vat_amount);
    out += '\n';
  }
  out += "\n";
  if (!r.rounding.empty()) text_row(out, labels.rounding, r.rounding);
  text_row(out, labels.total, r.total);
  for (const auto& p : r.payments) text_row(out, payment_label(labels, p.name), p.sum);
  if (!r.vat_total.empty()) {
    text_row(out, labels.vat, r.vat_total);
  } else if (!r.vat_note.empty()) {
    out.append(r.vat_note).append("\n");
  }
  out += "\n";
  for (const auto& [label, value] : meta(labels, r)) text_row(out, label, value);
  // The address stands alone on its line whatever its scheme; web_link matters only to the HTML
  // body.
  if (!r.verify_url.empty())
    fmt::format_to(std::back_inserter(out), "\n{}\n{}\n", labels.verify, r.verify_url);
  if (r.offline) fmt::format_to(std::back_inserter(out), "\n{}\n", labels.offline);
  return out;
}

std::string receiptHTML(const Copy& labels, const ReceiptDocument& r, std::string_view heading) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>\n"
      "<body style=\"margin:0;padding:24px;background:#f4f5f2;"
      "font:15px/1.5 -apple-system,'Segoe UI',Roboto,sans-serif;color:#16211b\">\n";
  // This outer table and its single cell stay open until the end of the function, so each piece
  // written between must close whatever it opens.
  fmt::format_to(
      std::back_inserter(out),
      R"({} align="center" style="max-width:520px;margin:0 auto;background:#ffffff;border-radius:16px">)"
      "\n<tr><td style=\"padding:26px\">\n",
      kTable);
  if (!heading.empty())
    fmt::format_to(std::back_inserter(out),
                   R"(<div style="font-size:19px;font-weight:700">{}</div>)"
                   "\n",
                   html_escape(heading));
  if (!r.taxpayer_in.empty())
    fmt::format_to(std::back_inserter(out),
                   R"(<div style="color:{};font-size:13px">{} {}</div>)"
                   "\n",
                   kMuted, html_escape(labels.tax_id), html_escape(r.taxpayer_in));
  fmt::format_to(
      std::back_inserter(out),
      R"(<div style="margin-top:10px;color:{};font-size:12px;text-transform:uppercase;letter-spacing:.08em">)"
      R"({}</div>)"
      "\n"
      R"(<div style="font-size:17px;font-weight:700">{}</div>)"
      "\n",
      kMuted, html_escape(labels.fiscal), html_escape(or_dash(r.fiscal_id)));
  line_rows(out, labels, r);
  summary_rows(out, labels, r);
  detail_rows(out, labels, r);
  if (!r.verify_url.empty()) verify_block(out, labels, r.verify_url);
  if (r.offline)
    fmt::format_to(
        std::back_inserter(out),
        R"(<div style="margin-top:16px;padding:12px;border-radius:10px;background:#fbf1e4;color:#8a5a1f;)"
        R"(font-size:13px">{}</div>)"
        "\n",
        html_escape(labels.offline));
  out += "</td></tr></table>\n</body></html>\n";
  return out;
}

Message Receipt(const sales::ReceiptEmail& request) {
  const Copy& labels = copy(request.language);
  const ReceiptDocument& r = request.receipt;
  const std::string_view heading = heading_of(request);
  std::string subject(labels.subject);
  // Each part brings its own separator: number 77 and heading "Ромашка" give "Чек 77 — Ромашка",
  // and with neither the subject is the bare label.
  if (!r.fiscal_id.empty()) subject.append(" ").append(r.fiscal_id);
  if (!heading.empty()) subject.append(" — ").append(heading);
  // Designated initializers have to follow the order in which Message declares its fields.
  return Message{.To = request.to,
                 .Subject = std::move(subject),
                 .Text = receiptText(labels, r, heading),
                 .HTML = receiptHTML(labels, r, heading)};
}

}  // namespace rilo::mail
