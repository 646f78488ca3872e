// Photographs and their records agree after a power cut. The server is
// killed outright while managers upload photographs; then the folder is
// left as a cut-off save and a cut-off removal would leave it (a temporary
// file, a record whose file is gone). After the restart no temporary file
// is served or kept, and every record with a path has its file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/httpd/testing.h"
#include "core/photos/testing/testing.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using e2e::parse;
using httpd::testing::fetch;
using httpd::testing::Headers;
namespace fs = std::filesystem;

constexpr int kArticles = 20;

std::string catalogue() {
  std::string out = R"({"products":[)";
  for (int n = 0; n < kArticles; ++n) {
    if (n) out += ',';
    out += R"({"sku":"P)" + std::to_string(n) + R"(","names":{"ru":"Товар"},"price":"100","vat":"16","unit":"piece"})";
  }
  return out + "]}";
}

// A photograph big enough that saving it takes a moment.
std::string picture() {
  return photos::testing::jpeg({3000, 2000, [](int x, int y) {
                                  const auto n = static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u);
                                  return photos::testing::RGBA{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(x),
                                                               static_cast<std::uint8_t>(y)};
                                }});
}

TEST(PhotoCrash, NoHalfWrittenPhotographsAndNoRecordsWithoutFiles) {
  e2e::ServerProcess server("rilo-photocrash");
  ASSERT_TRUE(server.start()) << server.errors();
  const e2e::Manager manager = e2e::set_up_and_sign_in(server.addr());
  ASSERT_FALSE(manager.cookie.empty());
  ASSERT_EQ(fetch(server.addr(), "POST", "/api/v1/catalog", server.lane(), catalogue()).status, 201);
  const Headers console = {{"Cookie", manager.cookie}, {"X-Manager-PIN", manager.pin}};
  const std::string image = picture();
  for (int n = 0; n < 3; ++n) {
    auto r = fetch(server.addr(), "PUT", "/api/admin/photo?sku=P" + std::to_string(n), console, image);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Two managers keep uploading; the power goes after a few more photographs.
  std::atomic<int> saved{0};
  std::atomic<bool> down{false};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 2; ++t) {
    uploaders.emplace_back([&, t] {
      // The test client throws when the killed server drops the connection.
      try {
        for (int n = 3 + t; !down; n = n + 2 >= kArticles ? 3 + t : n + 2) {
          auto r = fetch(server.addr(), "PUT", "/api/admin/photo?sku=P" + std::to_string(n), console, image);
          if (r.status == 200) ++saved;
        }
      } catch (const std::exception&) {
      }
    });
  }
  while (saved < 4) std::this_thread::sleep_for(5ms);
  server.kill();
  down = true;
  for (auto& u : uploaders) u.join();

  // What a save and a removal cut off at the worst moment leave behind.
  const fs::path folder = server.dir() / "data" / "photos";
  std::ofstream(folder / "P1.jpg.tmp12345") << "half a photograph";
  fs::remove(folder / "P0.jpg");
  ASSERT_EQ(e2e::query_file(server.database(), "SELECT count(*) FROM product_photos WHERE sku = 'P0'"), "1");

  ASSERT_TRUE(server.start()) << server.errors();
  EXPECT_EQ(fetch(server.addr(), "GET", "/photos/P1.jpg.tmp12345").status, 404);
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_EQ(e2e::query_file(server.database(), "SELECT count(*) FROM product_photos WHERE sku = 'P0'"), "0");

  const std::string recorded =
      e2e::query_file(server.database(), "SELECT group_concat(sku, ' ') FROM product_photos WHERE path <> ''");
  ASSERT_FALSE(recorded.empty());
  for (size_t at = 0; at < recorded.size();) {
    const size_t end = std::min(recorded.find(' ', at), recorded.size());
    const std::string sku = recorded.substr(at, end - at);
    at = end + 1;
    EXPECT_TRUE(fs::exists(folder / (sku + ".jpg"))) << sku;
    EXPECT_EQ(fetch(server.addr(), "GET", "/photos/" + sku + ".jpg").status, 200) << sku;
  }
  // The lanes' catalogue links only photographs that are there.
  auto cat = parse(fetch(server.addr(), "GET", "/api/v1/catalog", server.lane()).body);
  ASSERT_TRUE(cat.is_object());
  if (const auto* links = cat.as_object().if_contains("photos")) {
    for (const auto& [sku, link] : links->as_object()) {
      EXPECT_TRUE(fs::exists(folder / (std::string(sku) + ".jpg"))) << sku;
      EXPECT_EQ(fetch(server.addr(), "GET", std::string(link.as_string())).status, 200) << link;
    }
  }
  EXPECT_TRUE(server.stop()) << server.errors();
}

}  // namespace
}  // namespace rilo
