// Product photographs: a 4000 × 3000 JPEG made into the 720-pixel photograph
// by the photo store (decode at a reduced DCT scale, box averaging, JPEG 86,
// atomic write), best and median of several runs; and a photo job of 100
// links fetched from a stand-in picture site on loopback, stored and
// recorded. bench/photo_bench.sh runs it beside vipsthumbnail.
//
// photo_bench <folder> [runs]: writes <folder>/big.jpg first (for the
// comparison), then times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/httpd/httpd.h"
#include "core/photofetch/photofetch.h"
#include "core/photos/photos.h"
#include "core/photos/testing/testing.h"
#include "core/sheetimport/apply.h"
#include "core/store/photos.h"
#include "core/store/store.h"

namespace {

using namespace rilo;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Something like a photograph: smooth shading with fine detail, so that
// the JPEG is of a realistic size.
photos::testing::Pixels scene(int w, int h) {
  return {w, h, [](int x, int y) {
            const auto n = static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u);
            return photos::testing::RGBA{static_cast<std::uint8_t>((x / 16 + (n & 15)) & 255),
                                         static_cast<std::uint8_t>((y / 12 + (n >> 4 & 15)) & 255),
                                         static_cast<std::uint8_t>(((x + y) / 28) & 255)};
          }};
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: photo_bench <folder> [runs]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  fs::create_directories(dir);
  const std::string big = photos::testing::jpeg(scene(4000, 3000));
  std::ofstream(dir / "big.jpg", std::ios::binary) << big;

  auto store = photos::Store::Open(dir / "photos");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  // The same scene as a lossy WebP, as phones and shops' sites send them.
  const std::string big_webp = photos::testing::webp(scene(4000, 3000), false);
  std::ofstream(dir / "big.webp", std::ios::binary) << big_webp;
  // The same JPEG carrying a Display P3 profile (an APP2 segment after
  // SOI), as phones send it: turned into sRGB on the way.
  const std::string p3 = photos::testing::display_p3_profile();
  std::string segment = std::string("ICC_PROFILE\0\x01\x01", 14) + p3;
  const auto length = segment.size() + 2;
  const std::string big_p3 = big.substr(0, 2) + "\xFF\xE2" + static_cast<char>(length >> 8) +
                             static_cast<char>(length & 0xFF) + segment + big.substr(2);
  for (const auto& [kind, bytes] :
       {std::pair{"JPEG", &big}, std::pair{"WebP", &big_webp}, std::pair{"JPEG+P3", &big_p3}}) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const auto start = Steady::now();
      if (auto r = (*store)->Save("big", *bytes); !r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
      }
      ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("photo 4000x3000 %s (%.1f MB) -> 720 px: best %.1f ms, median %.1f ms (%d runs)\n", kind,
                bytes->size() / 1e6, ms.front(), ms[ms.size() / 2], runs);
  }

  // 100 links, each a 1600 × 1200 JPEG, from a site on loopback.
  const std::string picture = photos::testing::jpeg(scene(1600, 1200));
  auto router = std::make_shared<httpd::Router>();
  router->add({"GET", "/p/{n}", [&](httpd::Request&, httpd::Response& res) { res.static_body = picture; }});
  httpd::Server site(httpd::Options{}, router);
  if (auto r = site.listen("127.0.0.1:0"); !r) return 1;
  site.start();
  sheetimport::Result sheet;
  for (int i = 0; i < 100; ++i) {
    const std::string sku = "P" + std::to_string(i);
    sheet.Feed.Items.push_back({.SKU = sku, .Name = sku, .Price = "1"});
    sheet.Photos.push_back({sku, "http://" + site.local_address() + "/p/" + std::to_string(i)});
  }
  auto db = store::DB::Open((dir / "store.db").string());
  if (!db) return 1;
  sheetimport::DatabaseCatalogue catalogue(**db);
  sheetimport::StoreGallery gallery(**store);
  const photofetch::Fetcher fetcher(photofetch::Options{.allowLoopback = true});
  sheetimport::WebFetcher web(fetcher);
  const auto start = Steady::now();
  auto done = sheetimport::FetchPhotos({}, catalogue, &gallery, &web, sheet, {});
  const double job_ms = ms_since(start);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("photo job of 100 links (1600x1200 JPEG, %.0f kB each, 4 workers): %.0f ms, %lld stored, %zu failed\n",
              picture.size() / 1e3, job_ms, static_cast<long long>(done->PhotosFetched), done->PhotosFailed.size());
  (void)site.shutdown();
  (void)(*db)->Close();
  return 0;
}
