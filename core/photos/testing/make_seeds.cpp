// Writes small pictures of every kind the decoders take into a folder: the
// fuzzer's seeds (scripts/fuzz_images.sh).
#include <cstdio>
#include <fstream>
#include <string>

#include "core/photos/testing/testing.h"

// The folder has to exist already, since opening an output stream does not create one. Files of
// the same names are overwritten.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  namespace t = rilo::photos::testing;
  const std::string dir = argv[1];
  // The largest values are 23 × 10 = 230 and 15 × 15 = 225, so both fit a byte. The left half is
  // opaque and the right half mostly transparent; the JPEG seeds drop the alpha.
  const t::Pixels quarters{24, 16, [](int x, int y) {
                             return t::RGBA{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 15), 90,
                                            static_cast<std::uint8_t>(x < 12 ? 255 : 40)};
                           }};
  // The "bomb" files are small but declare huge sizes. 16384 is the most a lossless WebP header
  // can hold.
  const std::pair<const char*, std::string> seeds[] = {
      {"plain.jpg", t::jpeg(quarters)},
      {"rotated.jpg", t::jpeg(quarters, 6)},
      {"progressive.jpg", t::jpeg(quarters, 0, true)},
      {"cmyk.jpg", t::cmyk_jpeg(16, 8, 255, 0, 0, 255)},
      {"cmyk-profile.jpg", t::cmyk_jpeg(16, 8, 0, 255, 255, 255, t::swapped_inks_profile())},
      {"alpha.png", t::png(quarters)},
      {"interlaced.png", t::png(quarters, true)},
      {"lossy.webp", t::webp(quarters, false)},
      {"lossless.webp", t::webp(quarters, true)},
      {"p3.jpg", t::jpeg_with_profile(quarters, t::display_p3_profile())},
      {"p3.png", t::png_with_profile(quarters, t::display_p3_profile())},
      {"p3.webp", t::webp_with_profile(quarters, t::display_p3_profile())},
      {"animated.webp", t::animated_webp(8, 8)},
      {"bomb.png", t::png_declaring(30000, 30000)},
      {"bomb.jpg", t::jpeg_declaring(30000, 30000)},
      {"bomb.webp", t::webp_declaring(16384, 16384)},
  };
  // Binary mode keeps newline bytes inside the pictures from being translated on Windows.
  for (const auto& [name, bytes] : seeds) std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  return 0;
}
