/*
 * Converts between JSON text and Boost document values, and between those values and C++ types.
 * Parsing feeds the text to a Boost push parser and takes the first complete value; writing walks
 * a value recursively and appends to one output string. Document strings, object keys and directly
 * written text share one escaper, so a string has the same encoding on either writing path. The
 * read overloads check a value's kind before they assign, and report a mismatch as an error result
 * rather than an exception.
 */
#include "core/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value_stack.hpp>

namespace rilo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned cp;
  if (b0 < 0x80) return 1;
  // The lead byte's high bits give the length and its remaining bits start the code point. A stray
  // continuation byte (10xxxxxx) matches none of the patterns and yields 0.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. The bytes C1 81 decode to 0x41,
  // below the 0x80 minimum for two bytes, so this overlong form is refused, as are surrogates and
  // values above 0x10FFFF.
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Bytes written as they are: printable ASCII other than quote, backslash
// and the HTML-significant < > &.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void write_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: append_u(out, c);
  }
}

// Copies runs of bytes that need no escape in one append: replies of
// megabytes are mostly such runs.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Copies the pending bytes [run, i) but does not move run. A branch that flushes must then write
  // its replacement and set run past the consumed input, or those bytes would be copied again.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      write_escape(out, c);
      run = ++i;
      continue;
    }
    // Two-byte letters (Cyrillic) are most of the text: checked here, not
    // in the general decoder.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // The bytes stay in the current run, so nothing is flushed. The lead range starts at C2
      // because C0 and C1 can only begin overlong forms.
      i += 2;
      continue;
    }
    size_t len = utf8_len(s, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      // The third byte is A8 or A9 here, and its lowest bit picks between 2028 and 2029.
      append_u(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) & 1u));
      run = i += 3;
      continue;
    }
    i += len;
  }
  // Copies what follows the last escape, or the whole string when nothing needed escaping.
  flush();
  out += '"';
}

// Recurses once per nesting level. With indent 0 the newline helper does nothing, so one walk
// serves both the compact and the indented form; with indent 2, an item at depth 3 starts after
// six spaces.
void write_value(std::string& out, const value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += format_float(v.get_double()); break;
    case boost::json::kind::string: write_string(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      // An empty array gets no line break and stays [] even when indenting; objects follow the
      // same rule.
      if (!a.empty()) newline(depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, kv.key());
        out += indent > 0 ? ": " : ":";
        write_value(out, kv.value(), indent, depth + 1);
      }
      if (!o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<value> parse_first(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 42 could continue in a further chunk, so the parser is not done until
  // finish tells it that the input has ended. A closed object or array is already done, and
  // calling finish is skipped.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(ec.message());
  if (!p.done()) return fail("unexpected end of JSON input");
  // release needs a completed document, which the checks above ensure.
  return p.release();
}

namespace {

// Builds the document as Boost's own parser does, except that numbers are
// pushed as the text they were written in.
struct NumbersAsText {
  // basic_parser requires its handler to declare these limits. The largest size_t means that the
  // handler sets no practical bound.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Finished values pile up here until their container closes: push_array(n) replaces the top n
  // values with one array, and push_object(n) does so with n key and value pairs.
  boost::json::value_stack st;
  std::string number;  // the parts of the number being read

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) { st.push_object(n); return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) { st.push_array(n); return true; }
  // A key or string may arrive in pieces. push_chars holds them until the closing push_key or
  // push_string joins them with the last piece.
  bool on_key_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_key(sv s, std::size_t, ec_t&) { st.push_key(s); return true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_string(sv s, std::size_t, ec_t&) { st.push_string(s); return true; }
  bool on_number_part(sv s, ec_t&) { number.append(s.data(), s.size()); return true; }
  // s is only the last piece, so it is joined to the parts gathered before it. Clearing number
  // afterwards keeps this number's digits out of the next one.
  bool whole_number(sv s) {
    number.append(s.data(), s.size());
    st.push_string(sv(number.data(), number.size()));
    number.clear();
    return true;
  }
  // The converted number is ignored in these three callbacks and only its spelling is kept. An
  // integer too large for 64 bits arrives as a double, yet its digits survive.
  bool on_int64(std::int64_t, sv s, ec_t&) { return whole_number(s); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return whole_number(s); }
  bool on_double(double, sv s, ec_t&) { return whole_number(s); }
  bool on_bool(bool b, ec_t&) { st.push_bool(b); return true; }
  bool on_null(ec_t&) { st.push_null(); return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

Result<value> parse_first_numbers_as_text(std::string_view text) {
  boost::json::basic_parser<NumbersAsText> p{boost::json::parse_options{}};
  // value_stack has to be reset before the first value is pushed.
  p.handler().st.reset();
  boost::system::error_code ec;
  // false says that no more input follows, so a number at the very end is completed at once and a
  // truncated document is an error, without a separate finish call.
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) return fail(ec.message());
  if (!p.done()) return fail("unexpected end of JSON input");
  return p.handler().st.release();
}

void append_string(std::string& out, std::string_view s) { write_string(out, s); }

void append(std::string& out, const value& v) { write_value(out, v, 0, 0); }

void append_json(std::string& out, std::int64_t n) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_json(std::string& out, Time t) { append_string(out, format_rfc3339(t)); }

std::string write(const value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

std::string write_indented(const value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

object sorted(const object& o) {
  // Sorting pointers moves no keys or values; each pair is copied once, into the result. The
  // pointers hold because o is not changed meanwhile.
  std::vector<const boost::json::key_value_pair*> pairs;
  pairs.reserve(o.size());
  for (const auto& kv : o) pairs.push_back(&kv);
  std::sort(pairs.begin(), pairs.end(),
            [](auto* a, auto* b) { return a->key() < b->key(); });
  object out;
  out.reserve(o.size());
  for (auto* kv : pairs) out.emplace(kv->key(), kv->value());
  return out;
}

std::string format_float(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the exponent form, which would otherwise write it as 0e+00.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = sci ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // The exponent without leading zeros: e-07 is written e-7.
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so there is at most one leading zero. e + 2
    // skips the 'e' and the sign: 1e-07 loses its 0, while 1e+21 is left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

std::string_view type_name(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Result<void> read(const value& v, std::string& out) {
  if (!v.is_string()) return failf("cannot read {} as a string", type_name(v));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Result<void> read(const value& v, bool& out) {
  if (!v.is_bool()) return failf("cannot read {} as a bool", type_name(v));
  out = v.get_bool();
  return {};
}

Result<void> read(const value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) return fail("number out of range");
  // Numbers written with a fraction or an exponent are parsed as doubles, so 1e3 is refused here
  // just like 1.5.
  if (v.is_double()) return failf("cannot read number {} as an integer", format_float(v.get_double()));
  return failf("cannot read {} as an integer", type_name(v));
}

Result<void> read(const value& v, std::int32_t& out) {
  // Read at full width first, so that out changes only after the range check has passed.
  std::int64_t wide = 0;
  if (auto r = read(v, wide); !r) return r;
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max())
    return fail("number out of range");
  out = static_cast<std::int32_t>(wide);
  return {};
}

Result<void> read(const value& v, std::uint32_t& out) {
  std::int64_t wide = 0;
  if (auto r = read(v, wide); !r) return r;
  if (!std::in_range<std::uint32_t>(wide)) return fail("number out of range");
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Result<void> read(const value& v, double& out) {
  if (!v.is_number()) return failf("cannot read {} as a number", type_name(v));
  // Integers are accepted too; beyond 2^53 they may be rounded.
  out = v.to_number<double>();
  return {};
}

Result<void> read(const value& v, Time& out) {
  if (!v.is_string()) return failf("cannot read {} as a time", type_name(v));
  auto t = parse_rfc3339(std::string_view(v.get_string()));
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

Result<void> read(const value& v, value& out) {
  out = v;
  return {};
}

// Null yields a Fields without an object, on which every get succeeds and changes nothing.
Result<Fields> Fields::of(const value& v) {
  Fields f;
  if (v.is_null()) return f;
  if (!v.is_object()) return failf("cannot read {} as an object", type_name(v));
  // Only a pointer is kept, so v must outlive the returned Fields and stay unmodified.
  f.obj_ = &v.get_object();
  return f;
}

namespace detail {
Result<void> read_key(std::string_view k, std::string& out) {
  out.assign(k);
  return {};
}
Result<void> read_key(std::string_view k, std::int64_t& out) {
  auto r = std::from_chars(k.data(), k.data() + k.size(), out);
  // The end check refuses a key such as "12x", where from_chars stops early without an error. It
  // has stored 12 in out by then, so callers must drop out on failure.
  if (r.ec != std::errc() || r.ptr != k.data() + k.size())
    return failf("dictionary key {} is not a number", quote(k));
  return {};
}
Result<void> read_key(std::string_view k, std::int32_t& out) {
  auto r = std::from_chars(k.data(), k.data() + k.size(), out);
  if (r.ec != std::errc() || r.ptr != k.data() + k.size())
    return failf("dictionary key {} is not a number", quote(k));
  return {};
}
}  // namespace detail

value to_value(const std::string& s) { return value(boost::json::string_view(s)); }
value to_value(std::string_view s) { return value(boost::json::string_view(s.data(), s.size())); }
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and outranks building a string_view. s must be null-terminated.
value to_value(const char* s) { return value(boost::json::string_view(s)); }
value to_value(bool b) { return value(b); }
value to_value(std::int64_t n) { return value(n); }
value to_value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
value to_value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
value to_value(double d) { return value(d); }
value to_value(Time t) { return to_value(format_rfc3339(t)); }

}  // namespace rilo::json
