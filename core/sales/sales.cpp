/*
 * Works out which lines of a sale can still be refunded, checks that the sums of a receipt agree,
 * and reads a JSON list of lines without building a tree. refundable relies on refunded_lines, and
 * both identify a line by its index, which check_receipt requires to be unique. read_listed_lines
 * runs the parser with ListedLines as its handler; the handler's depth and current field decide
 * whether a value is stored, skipped or refused. Each check stops at the first fault and returns
 * its message.
 */
#include "core/sales/sales.h"
#include "core/text/text.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

namespace rilo::sales {

// Refunds for which blocking is false hold nothing. Lines are held whole, and a line named by two
// refunds appears once in the set.
std::set<std::int64_t> refunded_lines(const Sale& s) {
  std::set<std::int64_t> held;
  for (const auto& r : s.refunds) {
    if (blocking(r)) held.insert(r.lines.begin(), r.lines.end());
  }
  return held;
}

bool refundable(const Sale& s) {
  const auto held = refunded_lines(s);
  for (const auto& line : s.lines) {
    if (!held.contains(line.index)) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kTooLarge = "суммы чека слишком велики";

}  // namespace

Result<void> check_receipt(const Sale& s) {
  if (text::trim_space(s.lane_id).empty()) return fail("в чеке не указана касса");
  if (s.total < money::Amount(0)) return fail("сумма чека отрицательная");

  std::set<std::int64_t> indexes;
  money::Amount lines;
  for (const auto& l : s.lines) {
    // Refunds refer to lines by index, so with a repeated index one refund would hold both lines.
    if (!indexes.insert(l.index).second) return fail(fmt::format("позиция {} указана в чеке дважды", l.index));
    if (l.qty < money::Qty(0) || l.unit_price < money::Amount(0) || l.discount < money::Amount(0) ||
        l.total < money::Amount(0))
      return fail(fmt::format("позиция {}: отрицательное количество или сумма", l.index));
    // Negative totals were refused just above, so the sum can only grow, and a failed add_to is
    // reported as amounts that are too large.
    if (!add_to(lines, l.total)) return fail(std::string(kTooLarge));
  }
  money::Amount paid;
  for (const auto& p : s.payments) {
    if (p.amount < money::Amount(0)) return fail("в чеке оплата с отрицательной суммой");
    if (!add_to(paid, p.amount)) return fail(std::string(kTooLarge));
  }
  // Both sides are whole tiyn: a receipt adds up exactly or not at all.
  if (lines != s.total)
    return fail(fmt::format("позиции чека дают {}, а его сумма {}", lines.String(), s.total.String()));
  // Payments must match the total on their own: lines of 700 and 300 with a total of 1000 pass
  // with payments of 600 and 400, but not with 1100 in cash.
  if (paid != s.total)
    return fail(fmt::format("оплаты чека дают {}, а его сумма {}", paid.String(), s.total.String()));
  return {};
}

namespace {

// Event handler for read_listed_lines: an array of flat line objects; keys
// it does not list, and anything nested in a line, are skipped.
class ListedLines {
 public:
  // Boost's basic_parser requires these four limits of its handler; the largest size_t in effect
  // sets none.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ListedLines(std::vector<Line>& out) : out_(out) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) {
    // Inside a line an array is entered and its contents skipped; as an element of the list it is
    // refused.
    if (depth_ == 1) return refuse(ec);  // a line must be an object
    return enter();
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ == 1) {
      if (out_.empty()) out_.reserve(4);  // most receipts have a few lines
      // The line is added when its object opens, so out_.back() is the line being filled until the
      // next one starts.
      out_.emplace_back();
    }
    return enter();
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return leave(); }
  // The parser may deliver a key in several pieces; they gather in key_ until on_key brings the
  // last one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // Keys inside nested objects count as Other, so in {"sku":"a","x":{"sku":"b"}} the line keeps
    // "a".
    field_ = depth_ == 2 ? field_of(key_) : Field::Other;
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (kept()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (kept()) text_.append(s.data(), s.size());
    bool ok = true;
    if (in_line()) {
      switch (field_) {
        case Field::Sku: out_.back().sku = std::move(text_); break;
        case Field::Gtin: out_.back().gtin = std::move(text_); break;
        case Field::Name: out_.back().name = std::move(text_); break;
        case Field::Other: break;
        // Reached for index, qty and total: "qty":"5" is refused, not converted.
        default: ok = false;  // a number given as text
      }
    } else if (depth_ < 2) {
      ok = false;
    }
    // Runs after a move as well, so text_ is certain to be empty before the next string starts.
    text_.clear();
    return ok || refuse(ec);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t n, boost::json::string_view, boost::system::error_code& ec) { return number(n, ec); }
  bool on_uint64(std::uint64_t n, boost::json::string_view, boost::system::error_code& ec) {
    // Too large for the signed fields, so it is treated like a fraction: refused for a known key
    // and skipped for an unknown one.
    if (n > std::uint64_t(INT64_MAX)) return plain(ec);
    return number(static_cast<std::int64_t>(n), ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return plain(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return plain(ec); }
  bool on_null(boost::system::error_code& ec) { return plain(ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  std::string_view fault() const { return fault_; }

 private:
  enum class Field { Other, Index, Sku, Gtin, Name, Qty, Total };

  static Field field_of(std::string_view key) {
    if (key == "index") return Field::Index;
    if (key == "sku") return Field::Sku;
    if (key == "gtin") return Field::Gtin;
    if (key == "name") return Field::Name;
    if (key == "qty") return Field::Qty;
    if (key == "total") return Field::Total;
    return Field::Other;
  }

  // Depth 0 is outside the list, 1 is in the list between lines, 2 is directly in a line, and
  // anything deeper is skipped.
  bool in_line() const { return depth_ == 2; }
  // Only the texts the listing keeps are copied; other keys' values are skipped.
  bool kept() const { return in_line() && (field_ == Field::Sku || field_ == Field::Gtin || field_ == Field::Name); }
  // The field is reset on the way in and out, so a key seen at one level never applies to values
  // at another.
  bool enter() {
    ++depth_;
    field_ = Field::Other;
    return true;
  }
  bool leave() {
    --depth_;
    field_ = Field::Other;
    return true;
  }
  // Keeps the first fault only. The parser expects ec to be set whenever a handler returns false.
  // For a value inside a line, the size of out_ is that line's number counted from one.
  bool refuse(boost::system::error_code& ec) {
    if (fault_.empty()) fault_ = fmt::format("line {}: unexpected value", out_.size());
    ec = boost::json::error::syntax;
    return false;
  }
  // Outside a line, a number in the list or at the top is refused, while one nested deeper is
  // ignored.
  bool number(std::int64_t n, boost::system::error_code& ec) {
    if (!in_line()) return depth_ < 2 ? refuse(ec) : true;
    switch (field_) {
      case Field::Index: out_.back().index = n; break;
      case Field::Qty: out_.back().qty = money::Qty(n); break;
      case Field::Total: out_.back().total = money::Amount(n); break;
      case Field::Other: break;
      default: return refuse(ec);  // text given as a number
    }
    return true;
  }
  // A value that is neither text nor a whole number: fine only where skipped.
  bool plain(boost::system::error_code& ec) {
    if (!in_line()) return depth_ < 2 ? refuse(ec) : true;
    return field_ == Field::Other || refuse(ec);
  }

  std::vector<Line>& out_;
  int depth_ = 0;
  Field field_ = Field::Other;
  std::string key_, text_, fault_;
};

}  // namespace

Result<void> read_listed_lines(std::string_view json_text, std::vector<Line>& out) {
  out.clear();
  boost::json::basic_parser<ListedLines> parser(boost::json::parse_options{}, out);
  boost::system::error_code ec;
  // The false says that no more input follows, so a text that breaks off is an error. The return
  // value is how many characters were used, which the search for trailing text starts from.
  const auto used = parser.write_some(false, json_text.data(), json_text.size(), ec);
  const bool trailing = !ec && json_text.find_first_not_of(" \t\r\n", used) != std::string_view::npos;
  if (!ec && !trailing) return {};
  // Lines read before the fault are dropped, so a caller gets the full list or an empty one.
  out.clear();
  if (trailing) return fail("text after the list of lines");
  // Empty when the parser itself rejected the JSON; then its own message is used.
  const std::string_view fault = parser.handler().fault();
  return fail(fault.empty() ? ec.message() : std::string(fault));
}

}  // namespace rilo::sales
