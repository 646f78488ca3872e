/*
 * Tests JSON reading and writing mostly by comparing exact output text, so key order, escapes and
 * number spelling are all pinned. Two small record types in a separate namespace, one nested in
 * the other, exercise the templates for lists, dictionaries, optionals and enumerations. Failure
 * cases check either that an error is returned or its full message, including the path to the
 * offending field.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include "core/json/record.h"
#include "core/json/testing.h"

// Records outside rilo::json, found only through their descriptions.
namespace demo {

// The int8_t underlying type matters: it is what makes 300 out of range in the reading tests.
enum class Kind : std::int8_t { None = 0, Some = 3 };

struct Inner {
  std::string name;
  Kind kind = Kind::None;
  std::uint32_t bits = 0;
};

// One description serves reading and writing, so it must accept both a const and a non-const
// record, as the Record concept demands.
template <rilo::json::FieldsOf<Inner> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  // Absent from the output when the kind is None, whereas name and bits are written even when
  // empty or 0.
  v.omit("kind", r.kind);
  v("bits", r.bits);
}

struct Outer {
  std::int64_t version = 1;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  std::vector<Inner> unset;
};

template <rilo::json::FieldsOf<Outer> R, class V>
void fields(R& r, V& v) {
  // Reading gives 1 when the key is absent, null or 0.
  v.fallback("version", r.version, 1);
  v("items", r.items);
  v.omit("byName", r.by_name);
  // An empty list is written as null here, while items, also a list, is written as [].
  v.or_null("unset", r.unset);
}

}  // namespace demo

namespace rilo::json {
namespace {

TEST(Json, WriterEscapesMarkupAndKeepsOrder) {
  // z is put before a to show that keys are not sorted, and the empty string must leave no key
  // behind.
  Writer w;
  w.put("z", std::string("<a & b>")).put("a", std::int64_t{1}).omit_empty("empty", std::string());
  EXPECT_EQ(write(w.done()), R"({"z":"\u003ca \u0026 b\u003e","a":1})");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"Сүт", "\"Сүт\""},
      {"\xff", R"("\ufffd")"},
      {"\u2028", R"("\u2028")"},
      // escapes between runs of plain text keep both sides whole
      {"ab\"Сүт\u2029cd\xff" "ef<g", R"("ab\"Сүт\u2029cd\ufffdef\u003cg")"},
      {"x\b\fy", R"("x\b\fy")"},
      {"end \xd0", R"("end \ufffd")"},  // a sequence cut short at the end
      {"\xd0" "A\xc1\x81", R"("\ufffdA\ufffd\ufffd")"},  // a lead byte without its tail; an overlong form
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(value(c.in)), c.want);
}

TEST(Json, SortedDictionary) {
  // Byte order puts capitals first: 'C' is 0x43 and 'a' is 0x61.
  object o{{"b", 1}, {"a", 2}, {"C", 3}};
  EXPECT_EQ(write(sorted(o)), R"({"C":3,"a":2,"b":1})");
}

TEST(Json, ParseFirstIgnoresTrailingBytes) {
  auto v = parse_first(R"( {"a":1} {"b":2} garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":1})");
  // Trailing bytes are tolerated, but a value that is cut short, missing or misspelt is not.
  EXPECT_FALSE(parse_first(R"({"a":)"));
  EXPECT_FALSE(parse_first(""));
  EXPECT_FALSE(parse_first("nope"));
}

TEST(Json, NumbersAsTextKeepTheirSpelling) {
  // Each number would change if it went through a double or an integer: 1250.50 would lose its
  // last zero, 1e3 its exponent, and 18446744073709551616 is 2^64, one more than uint64 can hold.
  auto v = parse_first_numbers_as_text(
      R"( {"price": 1250.50, "id": 1, "big": 18446744073709551616, "neg": -0.0, "exp": 1e3,)"
      R"( "text": "12", "list": [7, true, null, {"k": 2.5}]} trailing)");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(write(*v),
            R"({"price":"1250.50","id":"1","big":"18446744073709551616","neg":"-0.0","exp":"1e3",)"
            R"("text":"12","list":["7",true,null,{"k":"2.5"}]})");
  // Nothing follows the digits, so only the end of the input shows that the number is complete.
  auto bare = parse_first_numbers_as_text("42");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(write(*bare), R"("42")");
  for (std::string_view bad : {"", "{\"a\":", "nope", "[1,]"}) EXPECT_FALSE(parse_first_numbers_as_text(bad)) << bad;
}

TEST(Json, FieldsReadTypedValues) {
  // v has to stay alive while f is in use, because Fields points into it.
  auto v = *parse_first(R"({"name":"x","n":5,"ok":true,"list":[1,2],"skip":null,"extra":{}})");
  auto f = *Fields::of(v);
  std::string name;
  std::int64_t n = 0;
  bool ok = false;
  std::vector<std::int64_t> list;
  // A non-empty start value proves that a null field leaves its target alone.
  std::string skip = "kept";
  ASSERT_TRUE(f.get("name", name));
  ASSERT_TRUE(f.get("n", n));
  ASSERT_TRUE(f.get("ok", ok));
  ASSERT_TRUE(f.get("list", list));
  ASSERT_TRUE(f.get("skip", skip));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(list, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(skip, "kept");
  // Reads a string field into an integer to check that the message gains the field's name as a
  // prefix.
  auto bad = f.get("name", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "field name: cannot read string as an integer");
  std::int64_t frac = 0;
  auto v2 = *parse_first(R"({"n":1.5})");
  EXPECT_FALSE(Fields::of(v2)->get("n", frac));
  EXPECT_FALSE(Fields::of(value("str")));
}

TEST(Json, NumberKeyedDictionaries) {
  // The map iterates 9 before 10, but the output sorts keys as text, where "10" comes before "9".
  std::map<std::int64_t, std::string> m{{10, "a"}, {9, "b"}};
  EXPECT_EQ(write(to_value(m)), R"({"10":"a","9":"b"})");
  std::map<std::int64_t, std::string> back;
  ASSERT_TRUE(read(to_value(m), back));
  EXPECT_EQ(back, m);
}

TEST(Json, RecordsNestAndWriteTheSameAsTextAndDocument) {
  demo::Outer o;
  o.version = 2;
  // 4294967295 is the largest uint32, so a signed 32-bit step anywhere on the way would show. The
  // second item is all defaults, to separate omitted fields from those always written.
  o.items = {{"a<b", demo::Kind::Some, 4294967295u}, {"", demo::Kind::None, 0}};
  o.by_name = {{"z", {"z", demo::Kind::None, 1}}};
  const std::string want =
      R"({"version":2,"items":[{"name":"a\u003cb","kind":3,"bits":4294967295},{"name":"","bits":0}],)"
      R"("byName":{"z":{"name":"z","bits":1}},"unset":null})";
  // The direct text path and the document path must agree byte for byte.
  std::string text;
  append_json(text, o);
  EXPECT_EQ(text, want);
  EXPECT_EQ(write(to_value(o)), want);

  // Reads the text back and encodes it again, which compares whole records without needing an
  // equality operator on them.
  demo::Outer back;
  ASSERT_TRUE(read(*parse_first(text), back));
  EXPECT_EQ(write(to_value(back)), want);

  std::optional<demo::Inner> one;
  ASSERT_TRUE(read(*parse_first(R"({"name":"x","kind":3})"), one));
  EXPECT_EQ(one->kind, demo::Kind::Some);
}

TEST(Json, RecordReadingRules) {
  // want is the record encoded again after reading, or "error: " and the message when reading
  // fails. Nested failures name each step from the outside in: field, item index or dictionary
  // key, then the inner field.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{}", R"({"version":1,"items":[],"unset":null})"},
      {R"({"version":0})", R"({"version":1,"items":[],"unset":null})"},
      {R"({"version":null})", R"({"version":1,"items":[],"unset":null})"},
      {R"({"version":7,"extra":true,"items":[{"kind":3}]})",
       R"({"version":7,"items":[{"name":"","kind":3,"bits":0}],"unset":null})"},
      {R"({"items":[{"kind":300}]})", "error: field items: item 0: field kind: 300 is out of range"},
      {R"({"items":[{"bits":-1}]})", "error: field items: item 0: field bits: number out of range"},
      {R"({"items":[{"bits":4294967296}]})", "error: field items: item 0: field bits: number out of range"},
      {R"({"byName":{"k":{"name":1}}})", "error: field byName: key k: field name: cannot read number as a string"},
      {R"({"version":"1"})", "error: field version: cannot read string as an integer"},
      {"[]", "error: cannot read array as an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(reencode<demo::Outer>(c.in), c.want) << c.in;
}

TEST(Json, FloatsLikeGo) {
  // 1e21 is the first magnitude written with an exponent, and 1e-7 lies below the 1e-6 limit and
  // checks that its exponent has no leading zero.
  EXPECT_EQ(format_float(1.5), "1.5");
  EXPECT_EQ(format_float(100), "100");
  EXPECT_EQ(format_float(1e21), "1e+21");
  EXPECT_EQ(format_float(1e-7), "1e-7");
}

}  // namespace
}  // namespace rilo::json
