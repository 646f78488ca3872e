#include "core/httpd/files.h"

#include <gtest/gtest.h>

namespace rilo::httpd {
namespace {

const embedfs::File kFiles[] = {{"index.html", "<h1>x</h1>"},
                                {"app.css", "body{}"},
                                {"fonts/a.woff2", "w"},
                                {"docs/index.html", "docs"}};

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
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(res.header("Content-Type"), c.type) << c.path;
    }
  }
}

}  // namespace
}  // namespace rilo::httpd
