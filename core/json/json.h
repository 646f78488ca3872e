// JSON reading and writing with the system's conventions.
//
// Reading: one value is decoded from a byte-limited body and anything after it
// is ignored; records then pull their fields through Fields, which ignores
// unknown keys, leaves a field untouched when it is absent or null, and
// refuses a value of the wrong type.
//
// Writing: objects keep insertion order (records are written in their own key
// order; dictionaries go through sorted()); <, > and & are escaped as
// \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/clock/clock.h"
#include "core/errors/errors.h"

namespace rilo::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Decodes the first JSON value of text; bytes after it are ignored. A text
// that ends before the value does fails.
Result<value> parse_first(std::string_view text);

// As parse_first, but every number becomes a string holding the number
// exactly as written (1250.50 stays "1250.50", 1e3 stays "1e3"): for peers
// whose numbers are texts to us, read without rounding.
Result<value> parse_first_numbers_as_text(std::string_view text);

// Serialises without insignificant white space.
std::string write(const value& v);

// Serialises with two-space indentation (files people may read).
std::string write_indented(const value& v);

// A copy of the object with its keys in byte order.
object sorted(const object& o);

// A number as replies write it: the shortest text that reads back as the
// same double, in exponent form (1e-7, 1e+21, exponent without leading
// zeros) below 1e-6 and from 1e21; "null" for what is not finite.
std::string format_float(double d);

// --- Reading fields -------------------------------------------------------

// A JSON type name for messages ("string", "number", "object", ...).
std::string_view type_name(const value& v);

Result<void> read(const value& v, std::string& out);
Result<void> read(const value& v, bool& out);
Result<void> read(const value& v, std::int64_t& out);
Result<void> read(const value& v, std::int32_t& out);
Result<void> read(const value& v, std::uint32_t& out);
Result<void> read(const value& v, double& out);
Result<void> read(const value& v, Time& out);
Result<void> read(const value& v, value& out);
// An enumeration travels as its number.
template <class E>
  requires std::is_enum_v<E>
Result<void> read(const value& v, E& out);

// --- Records ----------------------------------------------------------------
//
// A record is a type with a fields() description beside it (see record.h),
// found by argument-dependent lookup. It is read and written through the same
// read / to_value / append_json as any other value, so it nests in lists,
// dictionaries and optionals. They are declared here, ahead of the container
// templates that call them, and defined in record.h, which every description
// includes.

namespace detail {
// Takes any field: it only asks whether a type has a description.
struct AnyField {
  template <class T>
  void operator()(std::string_view, T&) {}
  template <class T>
  void omit(std::string_view, T&) {}
  template <class T>
  void or_null(std::string_view, T&) {}
  template <class T, class D>
  void fallback(std::string_view, T&, const D&) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& r, const T& c, detail::AnyField& f) {
  fields(r, f);
  fields(c, f);
};

template <Record R>
Result<void> read(const value& v, R& out);
template <Record R>
value to_value(const R& r);
template <Record R>
void append_json(std::string& out, const R& r);

template <class T>
Result<void> read(const value& v, std::vector<T>& out);
template <class K, class T>
Result<void> read(const value& v, std::map<K, T>& out);
template <class T>
Result<void> read(const value& v, std::optional<T>& out);

// Pulls named fields out of an object. A null or absent value leaves the
// target as it was; a value that is not an object at all is an error.
class Fields {
 public:
  static Result<Fields> of(const value& v);

  template <class T>
  Result<void> get(std::string_view key, T& out) const {
    if (!obj_) return {};
    auto it = obj_->find(key);
    if (it == obj_->end() || it->value().is_null()) return {};
    auto r = read(it->value(), out);
    if (!r) return fail_wrap(r.error(), std::string("field ") + std::string(key));
    return {};
  }

  const object* raw() const { return obj_; }

 private:
  const object* obj_ = nullptr;
};

template <class T>
Result<void> read(const value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return failf("cannot read {} as a list", type_name(v));
  const auto& a = v.get_array();
  std::vector<T> items(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) continue;
    auto r = read(a[i], items[i]);
    if (!r) return fail_wrap(r.error(), "item " + std::to_string(i));
  }
  out = std::move(items);
  return {};
}

namespace detail {
Result<void> read_key(std::string_view k, std::string& out);
Result<void> read_key(std::string_view k, std::int64_t& out);
Result<void> read_key(std::string_view k, std::int32_t& out);
}  // namespace detail

template <class K, class T>
Result<void> read(const value& v, std::map<K, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return failf("cannot read {} as a dictionary", type_name(v));
  std::map<K, T> items;
  for (const auto& kv : v.get_object()) {
    K key{};
    if (auto r = detail::read_key(kv.key(), key); !r) return std::unexpected(r.error());
    T item{};
    if (!kv.value().is_null()) {
      auto r = read(kv.value(), item);
      if (!r) return fail_wrap(r.error(), "key " + std::string(kv.key()));
    }
    items[key] = std::move(item);
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<void> read(const value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto r = read(v, item); !r) return r;
  out = std::move(item);
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Result<void> read(const value& v, E& out) {
  std::int64_t n = 0;
  if (auto r = read(v, n); !r) return r;
  if (!std::in_range<std::underlying_type_t<E>>(n)) return failf("{} is out of range", n);
  out = E(n);
  return {};
}

// --- Writing fields -------------------------------------------------------

value to_value(const std::string& s);
value to_value(std::string_view s);
value to_value(const char* s);
value to_value(bool b);
value to_value(std::int64_t n);
value to_value(std::int32_t n);
value to_value(std::uint32_t n);
value to_value(double d);
value to_value(Time t);  // RFC 3339, always written
template <class E>
  requires std::is_enum_v<E>
value to_value(E e) {
  return to_value(static_cast<std::int64_t>(e));
}

template <class T>
value to_value(const std::vector<T>& items);  // always a list, [] when empty
template <class T>
value list_or_null(const std::vector<T>& items);  // null when empty (an unset list)
template <class K, class T>
value to_value(const std::map<K, T>& items);

// Emptiness by the omit-when-empty rule: "", 0, false, empty list or map.
inline bool empty_value(const std::string& s) { return s.empty(); }
inline bool empty_value(bool b) { return !b; }
inline bool empty_value(std::int64_t n) { return n == 0; }
inline bool empty_value(std::int32_t n) { return n == 0; }
inline bool empty_value(std::uint32_t n) { return n == 0; }
inline bool empty_value(double d) { return d == 0; }
template <class E>
  requires std::is_enum_v<E>
bool empty_value(E e) {
  return e == E{};
}
template <class T>
bool empty_value(const std::vector<T>& v) { return v.empty(); }
template <class K, class T>
bool empty_value(const std::map<K, T>& m) { return m.empty(); }

// Builds a record's object in key order.
class Writer {
 public:
  template <class T>
  Writer& put(std::string_view key, const T& v) {
    obj_.emplace(key, to_value(v));
    return *this;
  }
  // Left out when empty (omit-when-empty).
  template <class T>
  Writer& omit_empty(std::string_view key, const T& v) {
    if (!empty_value(v)) obj_.emplace(key, to_value(v));
    return *this;
  }
  Writer& raw(std::string_view key, value v) {
    obj_.emplace(key, std::move(v));
    return *this;
  }
  object take() { return std::move(obj_); }
  value done() { return value(std::move(obj_)); }

 private:
  object obj_;
};

// --- Writing text directly ------------------------------------------------
//
// Hot replies skip the document tree: TextWriter appends a record's object
// straight to a string. Values with an append_json overload (strings,
// numbers, times, records) are written in place; any other value goes
// through its to_value().

// A quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// The encoding of a document value.
void append(std::string& out, const value& v);

inline void append_json(std::string& out, std::string_view s) { append_string(out, s); }
inline void append_json(std::string& out, const std::string& s) { append_string(out, s); }
inline void append_json(std::string& out, bool b) { out += b ? "true" : "false"; }
void append_json(std::string& out, std::int64_t n);
inline void append_json(std::string& out, std::int32_t n) { append_json(out, std::int64_t{n}); }
inline void append_json(std::string& out, std::uint32_t n) { append_json(out, std::int64_t{n}); }
template <class E>
  requires std::is_enum_v<E>
void append_json(std::string& out, E e) {
  append_json(out, static_cast<std::int64_t>(e));
}
void append_json(std::string& out, Time t);
// A list item by item, never as a document tree; [] when empty.
template <class T>
void append_json(std::string& out, const std::vector<T>& items);

template <class T>
void append_any(std::string& out, const T& v) {
  if constexpr (requires { append_json(out, v); }) {
    append_json(out, v);
  } else {
    append(out, to_value(v));
  }
}

template <class T>
void append_json(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append_any(out, items[i]);
  }
  out += ']';
}

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) { out_ += '{'; }
  template <class T>
  TextWriter& put(std::string_view key, const T& v) {
    this->key(key);
    append_any(out_, v);
    return *this;
  }
  template <class T>
  TextWriter& omit_empty(std::string_view key, const T& v) {
    if (!empty_value(v)) put(key, v);
    return *this;
  }
  TextWriter& raw(std::string_view key, const value& v) {
    this->key(key);
    append(out_, v);
    return *this;
  }
  void done() { out_ += '}'; }

 private:
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

template <class T>
value to_value(const std::vector<T>& items) {
  array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(to_value(item));
  return value(std::move(a));
}

template <class T>
value list_or_null(const std::vector<T>& items) {
  return items.empty() ? value(nullptr) : to_value(items);
}

namespace detail {
inline std::string key_text(const std::string& k) { return k; }
inline std::string key_text(std::int64_t k) { return std::to_string(k); }
inline std::string key_text(std::int32_t k) { return std::to_string(k); }
}  // namespace detail

template <class K, class T>
value to_value(const std::map<K, T>& items) {
  object o;
  for (const auto& [k, item] : items) o.emplace(detail::key_text(k), to_value(item));
  return value(sorted(o));
}

}  // namespace rilo::json
