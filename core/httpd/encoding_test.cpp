/*
 * Tests the choice of coding, the compressor and the shared body. The coding cases are a table
 * whose header values with_accept turns into requests; compressed output is checked by unpacking
 * it again. Sharing is checked by comparing pointers, since equal text would not reveal a copy.
 */
#include "core/httpd/encoding.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/httpd/testing.h"

namespace rilo::httpd {
namespace {

// Makes one header per value: {"deflate", "gzip"} gives two Accept-Encoding headers, and an empty
// vector gives none.
Request with_accept(std::vector<std::string> values) {
  Request req;
  for (auto& v : values) req.headers.emplace_back("Accept-Encoding", std::move(v));
  return req;
}

TEST(AcceptsGzip, ByQValues) {
  struct Case {
    std::vector<std::string> headers;
    bool gzip;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"gzip, deflate"}, true},
      {{"deflate, GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;Q=0.001"}, true},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},
      {{"*;q=0, gzip"}, true},
      {{"deflate"}, false},
      {{"identity"}, false},
      {{"gzip;q=0.5, identity"}, false},
      {{"gzip;q=0.5, identity;q=0.5"}, true},
      {{"gzip;q=0.5, *"}, false},
      {{"identity;q=0, gzip;q=0.1"}, true},
      {{"gzip;q=2"}, false},      // malformed q-values count for nothing
      {{"gzip;q=abc, *"}, true},
      {{"deflate", "gzip"}, true},  // every header counts
      {{"gzip", "gzip;q=0"}, true},
  };
  for (const auto& c : cases) {
    // The brackets tell a missing header (empty label) from an empty one ("[]").
    std::string label;
    for (const auto& h : c.headers) label += "[" + h + "]";
    EXPECT_EQ(accepts_gzip(with_accept(c.headers)), c.gzip) << label;
  }
}

TEST(Gzip, RoundTrips) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"sku\":\"B" + std::to_string(i) + "\",\"names\":{\"ru\":\"Товар\"}},";
  // Empty input matters here: it must still yield a complete gzip stream that unpacks to nothing.
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    auto z = gzip(data);
    ASSERT_TRUE(z) << z.error().message;
    EXPECT_EQ(testing::gunzip(*z), data);
  }
  EXPECT_LT(gzip(big)->size(), big.size() / 5);
}

TEST(SharedBody, SendsPlainOrGzipWithoutCopying) {
  std::string text(100000, 'a');
  SharedBody body("application/json; charset=utf-8", text);

  Response plain;
  body.Send(with_accept({}), plain);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.payload(), text);
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  // The same address, not just the same text: the reply points at the body's own string.
  EXPECT_EQ(plain.shared_body.get(), &body.bytes());
  EXPECT_TRUE(plain.body.empty());

  // Replies from many threads share one compression.
  std::vector<Response> replies(8);
  std::vector<std::thread> threads;
  // The vector already has its final size, so each thread's reference stays valid and each writes
  // to its own Response. 201 shows that the status argument is used in place of the default.
  for (auto& res : replies) threads.emplace_back([&] { body.Send(with_accept({"gzip"}), res, 201); });
  for (auto& t : threads) t.join();
  for (const auto& res : replies) {
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.header("Content-Encoding"), "gzip");
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
    // Compares the pointers, so it fails if any thread had compressed a copy of its own.
    EXPECT_EQ(res.shared_body, replies[0].shared_body);
  }
  EXPECT_EQ(testing::gunzip(std::string(replies[0].payload())), text);
}

}  // namespace
}  // namespace rilo::httpd
