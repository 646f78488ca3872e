// Pictures for tests, made with the encoders of the same libraries: JPEG
// (RGB, CMYK, with an EXIF orientation), PNG and WebP with transparency, and
// files whose headers declare far more pixels than they hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rilo::photos::testing {

struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const RGBA&) const = default;
};

// A w × h picture whose pixel (x, y) is paint(x, y).
struct Pixels {
  int width = 0;
  int height = 0;
  std::function<RGBA(int x, int y)> paint;
};

Pixels solid(int w, int h, RGBA colour);

// orientation 0 writes no EXIF block.
std::string jpeg(const Pixels& p, int orientation = 0, bool progressive = false);
// Ink values as the CMYK planes hold them, written with an Adobe marker
// (Adobe's inverted convention: 255 is no ink).
std::string cmyk_jpeg(int w, int h, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k,
                      std::string_view icc = {});
std::string png(const Pixels& p, bool interlaced = false);
std::string webp(const Pixels& p, bool lossless);

// The same with an embedded ICC profile (the JPEG without chroma
// subsampling, the WebP lossless).
std::string jpeg_with_profile(const Pixels& p, std::string_view icc);
std::string png_with_profile(const Pixels& p, std::string_view icc, bool interlaced = false);
std::string webp_with_profile(const Pixels& p, std::string_view icc);
// Two frames, red then blue.
std::string animated_webp(int w, int h);
// A Display P3 profile as phones embed it, made by Little CMS.
std::string display_p3_profile();
// A CMYK profile made by Little CMS for a press whose cyan and magenta inks
// print as each other's colour: a picture converted without it shows cyan
// where the profile says magenta.
std::string swapped_inks_profile();

// Valid headers declaring w × h pixels, followed by a little image data.
std::string png_declaring(std::uint32_t w, std::uint32_t h);
std::string jpeg_declaring(std::uint16_t w, std::uint16_t h);
// A lossless WebP (at most 16384 × 16384).
std::string webp_declaring(int w, int h);

}  // namespace rilo::photos::testing
