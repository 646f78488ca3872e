#include "core/json/json.h"

#include <gtest/gtest.h>

namespace rilo::json {
namespace {

TEST(Json, WriterEscapesMarkupAndKeepsOrder) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(write(value(c.in)), c.want);
}

TEST(Json, SortedDictionary) {
  object o{{"b", 1}, {"a", 2}, {"C", 3}};
  EXPECT_EQ(write(sorted(o)), R"({"C":3,"a":2,"b":1})");
}

TEST(Json, ParseFirstIgnoresTrailingBytes) {
  auto v = parse_first(R"( {"a":1} {"b":2} garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":1})");
  EXPECT_FALSE(parse_first(R"({"a":)"));
  EXPECT_FALSE(parse_first(""));
  EXPECT_FALSE(parse_first("nope"));
}

TEST(Json, FieldsReadTypedValues) {
  auto v = *parse_first(R"({"name":"x","n":5,"ok":true,"list":[1,2],"skip":null,"extra":{}})");
  auto f = *Fields::of(v);
  std::string name;
  std::int64_t n = 0;
  bool ok = false;
  std::vector<std::int64_t> list;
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
  auto bad = f.get("name", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "field name: cannot read string as an integer");
  std::int64_t frac = 0;
  auto v2 = *parse_first(R"({"n":1.5})");
  EXPECT_FALSE(Fields::of(v2)->get("n", frac));
  EXPECT_FALSE(Fields::of(value("str")));
}

TEST(Json, NumberKeyedDictionaries) {
  std::map<std::int64_t, std::string> m{{10, "a"}, {9, "b"}};
  EXPECT_EQ(write(to_value(m)), R"({"10":"a","9":"b"})");
  std::map<std::int64_t, std::string> back;
  ASSERT_TRUE(read(to_value(m), back));
  EXPECT_EQ(back, m);
}

TEST(Json, FloatsLikeGo) {
  EXPECT_EQ(format_float(1.5), "1.5");
  EXPECT_EQ(format_float(100), "100");
  EXPECT_EQ(format_float(1e21), "1e+21");
  EXPECT_EQ(format_float(1e-7), "1e-7");
}

}  // namespace
}  // namespace rilo::json
