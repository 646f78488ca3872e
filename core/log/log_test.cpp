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
