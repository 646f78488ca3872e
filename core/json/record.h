// Records: described once, read and written from the same description.
//
// A record type gets one `fields` function beside it, in its header (found by
// argument-dependent lookup), that names every key in wire order:
//
//   template <json::FieldsOf<Sale> S, class V>
//   void fields(S& s, V& v) {
//     v("fiscalId", s.fiscal_id);
//     v.omit("docNumber", s.doc_number);  // left out when empty
//     ...
//   }
//
// That is all a record needs: json::to_value, json::read and json::append_json
// take any type with a description, and so do lists, dictionaries and
// optionals of it, json::decode and TextWriter. Writing keeps the keys in
// that order, leaves omit() keys out when empty and writes or_null() lists as
// null when empty. Reading ignores unknown keys and leaves a member as it was
// when its key is absent or null; a fallback() key reads as its fallback when
// absent, null or empty. Nested records and times have no emptiness, so they
// are always written. A member whose wire form is not its own shape (money as
// integers, an enumeration or a bit set as its number) gets that form from
// its type's read / to_value / append_json, never from the record.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json.h"

namespace rilo::json {

// R is T or const T: one fields() serves reading and writing.
template <class R, class T>
concept FieldsOf = std::same_as<std::remove_const_t<R>, T>;

// The base part B of a record R, const when R is.
template <class B, class R>
auto& base_of(R& r) {
  if constexpr (std::is_const_v<R>) return static_cast<const B&>(r);
  else return static_cast<B&>(r);
}

class RecordWriter {
 public:
  template <class T>
  void operator()(std::string_view key, const T& v) { w_.put(key, v); }
  template <class T>
  void omit(std::string_view key, const T& v) { w_.omit_empty(key, v); }
  // A list written as null when empty (an unset list).
  template <class T>
  void or_null(std::string_view key, const std::vector<T>& v) { w_.raw(key, list_or_null(v)); }
  template <class T, class D>
  void fallback(std::string_view key, const T& v, const D&) { w_.put(key, v); }
  value done() { return w_.done(); }

 private:
  Writer w_;
};

// Appends a record's object to a string without building a document.
class RecordTextWriter {
 public:
  explicit RecordTextWriter(std::string& out) : w_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& v) { w_.put(key, v); }
  template <class T>
  void omit(std::string_view key, const T& v) { w_.omit_empty(key, v); }
  template <class T>
  void or_null(std::string_view key, const std::vector<T>& v) {
    if (v.empty()) {
      w_.raw(key, value(nullptr));
    } else {
      w_.put(key, v);
    }
  }
  template <class T, class D>
  void fallback(std::string_view key, const T& v, const D&) { w_.put(key, v); }
  void done() { w_.done(); }

 private:
  TextWriter w_;
};

// Stops at the first field that fails.
class RecordReader {
 public:
  explicit RecordReader(const Fields& f) : f_(f) {}
  template <class T>
  void operator()(std::string_view key, T& v) {
    if (result_) result_ = f_.get(key, v);
  }
  template <class T>
  void omit(std::string_view key, T& v) { (*this)(key, v); }
  template <class T>
  void or_null(std::string_view key, T& v) { (*this)(key, v); }
  template <class T, class D>
  void fallback(std::string_view key, T& v, const D& d) {
    T got{};
    (*this)(key, got);
    if (result_) v = empty_value(got) ? T(d) : std::move(got);
  }
  Result<void> result() const { return result_; }

 private:
  const Fields& f_;
  Result<void> result_;
};

template <Record R>
value to_value(const R& r) {
  RecordWriter w;
  fields(r, w);
  return w.done();
}

template <Record R>
void append_json(std::string& out, const R& r) {
  RecordTextWriter w(out);
  fields(r, w);
  w.done();
}

template <Record R>
Result<void> read(const value& v, R& out) {
  auto f = Fields::of(v);
  if (!f) return std::unexpected(f.error());
  RecordReader rd(*f);
  fields(out, rd);
  return rd.result();
}

// Reads one record from the first JSON value of text (a request body).
template <class R>
Result<R> decode(std::string_view text) {
  auto v = parse_first(text);
  if (!v) return std::unexpected(v.error());
  R out{};
  if (auto r = read(*v, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace rilo::json
