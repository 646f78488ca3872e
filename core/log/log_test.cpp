#include "core/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rilo::log {
namespace {

TEST(Log, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"Магазин", "Магазин"},
      {"/api/v1/sales", "/api/v1/sales"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.in), c.want) << c.in;
}

TEST(Log, ClipCapsValuesOnCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 256, "short"},
      {"", 0, ""},
      {"exactly", 7, "exactly"},
      {"/api/v1/sales", 4, "/api…(cut 9 bytes)"},
      {"abc", 0, "…(cut 3 bytes)"},
      // "Ж" is two bytes: a cut in its middle keeps the whole letter out.
      {"aЖb", 2, "a…(cut 3 bytes)"},
      {"aЖb", 3, "aЖ…(cut 1 bytes)"},
      // A four-byte sequence cut after each of its bytes.
      {"x😀", 2, "x…(cut 4 bytes)"},
      {"x😀", 3, "x…(cut 4 bytes)"},
      {"x😀", 4, "x…(cut 4 bytes)"},
      {"x😀y", 5, "x😀…(cut 1 bytes)"},
      // Stray continuation bytes are no sequence: at most three are given back.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80…(cut 4 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.max), c.want) << c.in << " " << c.max;
  EXPECT_EQ(clip(std::string(300, 'p')), std::string(256, 'p') + "…(cut 44 bytes)");
}

TEST(Log, RecordLayout) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  auto t = *parse_rfc3339("2026-03-01T10:20:30.123456Z");
  auto line = format_record(t, Level::Warn, "keep the keys: the tills and 1С need them",
                            {{"screen", "rilo-server -keys"}, {"n", 3}});
  EXPECT_EQ(line,
            "time=2026-03-01T19:20:30.123+09:00 level=WARN "
            "msg=\"keep the keys: the tills and 1С need them\" "
            "screen=\"rilo-server -keys\" n=3");
}

// A record stays within its bound whatever its values hold: long values are
// clipped, escapes that blow a value up cost the attributes after it, and
// the record says how many it left out.
TEST(Log, RecordsAreBoundedWhateverTheirValues) {
  const std::string huge(4 << 20, 'u'), controls(3000, '\x01');
  const Time t = *parse_rfc3339("2026-03-01T10:20:30Z");
  struct Case {
    std::string name, line, must_hold, ends_with;
  } cases[] = {
      {"a huge value and message", format_record(t, Level::Warn, huge, {{"uid", huge}, {"from", "10.0.0.7"}}),
       "from=10.0.0.7", "from=10.0.0.7"},
      {"values that escape six times over",
       format_record(t, Level::Warn, "m", {{"a", controls}, {"b", controls}, {"c", controls}, {"from", "x"}}),
       "a=\"\\x01", " cut=3"},
      {"a huge key", format_record(t, Level::Warn, "m", {{huge, "v"}}), "…(cut", "=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(c.line.size(), kMaxRecordBytes);
    EXPECT_NE(c.line.find(c.must_hold), std::string::npos) << c.line.substr(0, 200);
    EXPECT_TRUE(c.line.ends_with(c.ends_with)) << c.line.substr(c.line.size() - 40);
  }
}

TEST(Log, DebugIsDroppedAndSinksGetEveryRecord) {
  Capture cap;
  Logger logger;
  logger.add_sink(cap.sink());
  logger.debug("hidden");
  logger.info("shown", {{"k", "v"}});
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.contains("level=INFO msg=shown k=v"));
}

}  // namespace
}  // namespace rilo::log
