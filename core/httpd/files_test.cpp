/*
 * Tests file serving, the HTTP dates and the freshness check, mostly as tables of cases run
 * through one loop. The requests and responses are built by hand, without a server. The date and
 * freshness tests share kSunday, so the header texts in the freshness cases are read against that
 * same second.
 */
#include "core/httpd/files.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rilo::httpd {
namespace {

// The root and docs have an index while fonts has none, so one tree covers both the index and the
// listing answer.
const embedfs::File kFiles[] = {{"index.html", "<h1>x</h1>"},
                                {"app.css", "body{}"},
                                {"fonts/a.woff2", "w"},
                                {"docs/index.html", "docs"}};

// Each path runs through serve_files with a fresh Response, so no header or status carries over
// from the case before. The query on "/docs/index.html" checks that a redirect keeps it.
TEST(Files, ServesLikeAFileServer) {
  embedfs::Tree tree(kFiles);
  struct Case {
    std::string path, query;
    int status;
    std::string body, location, type;
  } cases[] = {
      {"/", "", 200, "<h1>x</h1>", "", "text/html; charset=utf-8"},
      {"/app.css", "", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/index.html", "", 301, "", "./", ""},
      {"/docs/index.html", "a=1", 301, "", "./?a=1", ""},
      {"/docs", "", 301, "", "docs/", ""},
      {"/docs/", "", 200, "docs", "", "text/html; charset=utf-8"},
      {"/app.css/", "", 301, "", "../app.css", ""},
      {"/fonts/", "", 200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n<a href=\"a.woff2\">a.woff2</a>\n</pre>\n", "", "text/html; charset=utf-8"},
      {"/api/v1/nothing", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"/../etc/passwd", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.raw_query = c.query;
    Response res;
    serve_files(tree, req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.payload(), c.body) << c.path;
    // Compared in every case, so a reply that should not redirect is also shown to have no
    // Location.
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
    // An empty type means the header is not checked; the redirect cases use this.
    if (!c.type.empty()) {
      EXPECT_EQ(res.header("Content-Type"), c.type) << c.path;
    }
  }
}

// Serves as the expected value of the date tests and as the file's modification time in the
// freshness test.
constexpr std::time_t kSunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, WritesAnImfFixdate) {
  EXPECT_EQ(http_date(kSunday), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Writing a time and reading it back must return the same second.
  EXPECT_EQ(read_http_date(http_date(1'700'000'000)), 1'700'000'000);
}

// The accepted cases name the same second in three notations, so the two-digit year 94 has to be
// read as 1994. The refused ones show that the whole text must match: a missing or added "GMT",
// trailing text or an hour of 25 gives no value rather than a partial result.
TEST(HttpDate, ReadsTheThreeFormsOfHttp) {
  struct Case {
    std::string text;
    std::optional<std::time_t> time;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSunday},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", kSunday},        // asctime
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT; length=12", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_http_date(c.text), c.time) << c.text;
}

TEST(StillFresh, ByTagFirstThenByDate) {
  // The quotes are part of the tag, which is why the case with the bare 5f-a is not fresh.
  const std::string etag = "\"5f-a\"";
  struct Case {
    std::string name;
    // Kept as a list of pairs so that a case can send both conditional headers and show which one
    // decides.
    std::vector<std::pair<std::string, std::string>> headers;
    bool fresh;
  } cases[] = {
      {"no condition", {}, false},
      {"the same tag", {{"If-None-Match", etag}}, true},
      {"another tag", {{"If-None-Match", "\"other\""}}, false},
      {"a list holding the tag", {{"If-None-Match", "\"a\", \"b\",\t\"5f-a\" "}}, true},
      {"a list without it", {{"If-None-Match", "\"a\", \"b\""}}, false},
      {"the weak tag", {{"If-None-Match", "W/\"5f-a\""}}, true},
      {"a weak tag in a list", {{"If-None-Match", "\"a\", W/\"5f-a\""}}, true},
      {"the tag unquoted", {{"If-None-Match", "5f-a"}}, false},
      {"any tag", {{"If-None-Match", " * "}}, true},
      {"the tag beats an old date", {{"If-None-Match", etag}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, true},
      {"another tag beats a current date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       false},
      {"the file's own date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      {"a second before it", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, false},
      {"a date in the future", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, true},
      {"a bad date", {{"If-Modified-Since", "06.11.1994"}}, false},
      {"the file's own date, RFC 850", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true},
      {"the file's own date, asctime", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.headers = c.headers;
    // The file's time is kSunday, so a header date of 08:49:36 is one second too old, while
    // 08:49:37 is just enough.
    EXPECT_EQ(still_fresh(req, etag, kSunday), c.fresh) << c.name;
  }
}

}  // namespace
}  // namespace rilo::httpd
