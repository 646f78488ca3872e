#include "core/photos/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform/platform.h"

#include "core/photos/testing/testing.h"

namespace rilo::photos {
namespace {

using testing::Pixels;
using testing::RGBA;

constexpr RGBA kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kYellow{255, 255, 0};

RGBA at(const Picture& p, int x, int y) {
  const auto* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
  return {px[0], px[1], px[2]};
}

// JPEG is lossy: colours are compared within a margin.
bool near(RGBA a, RGBA b, int margin = 12) {
  return std::abs(a.r - b.r) <= margin && std::abs(a.g - b.g) <= margin && std::abs(a.b - b.b) <= margin;
}

::testing::AssertionResult looks(const Picture& p, int x, int y, RGBA want) {
  RGBA got = at(p, x, y);
  if (near(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b);
}

// Red, blue / green, yellow quadrants.
Pixels quadrants(int w, int h) {
  return {w, h, [w, h](int x, int y) { return y < h / 2 ? (x < w / 2 ? kRed : kBlue) : (x < w / 2 ? kGreen : kYellow); }};
}

TEST(ImageTest, EveryFormatIsShrunkToFitTheBox) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  const Case cases[] = {
      {"png 1440x960", testing::png(quadrants(1440, 960)), 720, 480},
      {"png 300x2000", testing::png(quadrants(300, 2000)), 108, 720},
      {"png interlaced", testing::png(quadrants(1000, 1000), true), 720, 720},
      {"jpeg 500x500 keeps its size", testing::jpeg(quadrants(500, 500)), 500, 500},
      {"jpeg 4000x3000 at a reduced scale", testing::jpeg(quadrants(4000, 3000)), 720, 540},
      {"jpeg 2000x50", testing::jpeg(quadrants(2000, 50)), 720, 18},
      {"progressive jpeg", testing::jpeg(quadrants(1600, 1200), 0, true), 720, 540},
      {"lossy webp", testing::webp(quadrants(800, 400), false), 720, 360},
      {"lossless webp", testing::webp(quadrants(720, 721), true), 719, 720},
      {"webp 3000x2000, scaled as it decodes", testing::webp(quadrants(3000, 2000), false), 720, 480},
      {"webp 1000x3000", testing::webp(quadrants(1000, 3000), true), 240, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    ASSERT_EQ(p->rgb.size(), static_cast<size_t>(c.width) * c.height * 3);
    EXPECT_TRUE(looks(*p, 2, 2, kRed));
    EXPECT_TRUE(looks(*p, p->width - 3, 2, kBlue));
    EXPECT_TRUE(looks(*p, 2, p->height - 3, kGreen));
    EXPECT_TRUE(looks(*p, p->width - 3, p->height - 3, kYellow));
  }
}

TEST(ImageTest, BoxAveragingTakesTheMeanOfEachBox) {
  // Columns alternate black and white: every 2 × 2 box is half white.
  Pixels stripes{1440, 720, [](int x, int) { return x % 2 ? RGBA{255, 255, 255} : RGBA{0, 0, 0}; }};
  auto p = decode_fitted(testing::png(stripes), 720);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 720);
  EXPECT_EQ(p->height, 360);
  for (int x : {0, 100, 719}) EXPECT_EQ(at(*p, x, 10), (RGBA{127, 127, 127}));
}

TEST(ImageTest, TransparencyBecomesWhite) {
  Pixels half{200, 100, [](int x, int) { return x < 100 ? RGBA{0, 0, 0, 0} : RGBA{0, 0, 255, 255}; }};
  Pixels faint{200, 100, [](int, int) { return RGBA{0, 0, 0, 128}; }};
  for (const auto& [name, bytes] : {std::pair{"png", testing::png(half)}, {"lossless webp", testing::webp(half, true)}}) {
    SCOPED_TRACE(name);
    auto p = decode_fitted(bytes, 720);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(at(*p, 10, 50), (RGBA{255, 255, 255}));
    EXPECT_EQ(at(*p, 150, 50), (RGBA{0, 0, 255}));
  }
  auto p = decode_fitted(testing::png(faint), 720);
  ASSERT_TRUE(p);
  EXPECT_EQ(at(*p, 10, 10), (RGBA{127, 127, 127}));
}

TEST(ImageTest, CmykJpegsComeOutInRgb) {
  // Adobe's inverted inks: 255 means none. Full magenta and yellow is red.
  auto p = decode_fitted(testing::cmyk_jpeg(64, 32, 255, 0, 0, 255), 720);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->width, 64);
  EXPECT_TRUE(looks(*p, 5, 5, kRed));
  auto big = decode_fitted(testing::cmyk_jpeg(2000, 1000, 255, 255, 255, 0), 720);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->width, 720);
  EXPECT_TRUE(looks(*big, 5, 5, RGBA{0, 0, 0}));
}

TEST(ImageTest, ExifOrientationIsApplied) {
  // A 1600 × 800 picture with red, blue / green, yellow quadrants; what the
  // top corners show once turned as the orientation says.
  struct Case {
    int orientation;
    int width, height;
    RGBA top_left, top_right;
  };
  const Case cases[] = {
      {1, 720, 360, kRed, kBlue},    {2, 720, 360, kBlue, kRed},     {3, 720, 360, kYellow, kGreen},
      {4, 720, 360, kGreen, kYellow}, {5, 360, 720, kRed, kGreen},    {6, 360, 720, kGreen, kRed},
      {7, 360, 720, kYellow, kBlue},  {8, 360, 720, kBlue, kYellow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto p = decode_fitted(testing::jpeg(quadrants(1600, 800), c.orientation), 720);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_TRUE(looks(*p, 3, 3, c.top_left));
    EXPECT_TRUE(looks(*p, p->width - 4, 3, c.top_right));
  }
}

TEST(ImageTest, PicturesDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* size;
  };
  const Case cases[] = {
      {"png", testing::png_declaring(30000, 30000), "30000 × 30000"},
      {"jpeg", testing::jpeg_declaring(30000, 30000), "30000 × 30000"},
      {"webp", testing::webp_declaring(16384, 16384), "16384 × 16384"},
      {"png, one row too long", testing::png_declaring(50'000'001, 1), "50000001 × 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is("too_many_pixels"));
    EXPECT_EQ(p.error().message,
              std::string("the picture declares ") + c.size + " pixels, more than the 50 million that are decoded");
  }
}

TEST(ImageTest, BrokenAndForeignFilesAreRefusedWithAReason) {
  const std::string jpeg = testing::jpeg(quadrants(300, 200));
  const std::string png = testing::png(quadrants(300, 200));
  const std::string webp = testing::webp(quadrants(300, 200), false);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "its bytes are image/gif"},
      {"svg named .jpg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "its bytes are text/plain; charset=utf-8"},
      {"html", "<html><body>no</body></html>", "its bytes are text/html; charset=utf-8"},
      {"text", "hello", "its bytes are text/plain; charset=utf-8"},
      {"jpeg cut in half", jpeg.substr(0, jpeg.size() / 2), "JPEG: the file is cut short"},
      {"jpeg signature only", std::string("\xFF\xD8\xFF", 3), nullptr},
      {"png cut in half", png.substr(0, png.size() / 2), "PNG: the file is cut short"},
      {"png header only", png.substr(0, 20), "PNG: the file is cut short"},
      {"webp cut in half", webp.substr(0, webp.size() / 2), nullptr},
      {"webp header only", webp.substr(0, 16), "WebP: unreadable header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_FALSE(p);
    if (c.message) EXPECT_EQ(p.error().message, c.message);
    else EXPECT_FALSE(p.error().message.empty());
  }
}

TEST(ImageTest, ContentTypesAreSniffedFromTheBytes) {
  const std::pair<std::string, const char*> cases[] = {
      {testing::jpeg(testing::solid(8, 8, kRed)), "image/jpeg"},
      {testing::png(testing::solid(8, 8, kRed)), "image/png"},
      {testing::webp(testing::solid(8, 8, kRed), true), "image/webp"},
      {"GIF87a....", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"BM......", "image/bmp"},
      {std::string("\x00\x00\x01\x00\x01", 5), "image/x-icon"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\0\1\2\3", 4), "application/octet-stream"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_content_type(bytes), type) << bytes;
  EXPECT_EQ(image_format(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), Format::Webp);
  EXPECT_EQ(image_format(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), Format::Unknown);
}

TEST(ImageTest, FittedSizesRoundToTheNearestPixel) {
  struct Case {
    int w, h, width, height;
  } cases[] = {{1440, 960, 720, 480}, {300, 2000, 108, 720}, {500, 500, 500, 500}, {720, 720, 720, 720},
               {721, 1, 720, 1},      {100000, 10, 720, 1},  {0, 5, 0, 5}};
  for (const auto& c : cases) {
    auto s = fitted_size(c.w, c.h, 720);
    EXPECT_EQ(s.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.height) << c.w << "x" << c.h;
  }
}

TEST(ImageTest, EncodedJpegsDecodeToTheSamePicture) {
  auto p = decode_fitted(testing::png(quadrants(400, 300)), 720);
  ASSERT_TRUE(p);
  auto jpeg = encode_jpeg(*p, 86);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(image_format(*jpeg), Format::Jpeg);
  auto back = decode_fitted(*jpeg, 720);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 400);
  EXPECT_TRUE(looks(*back, 350, 250, kYellow));
  EXPECT_FALSE(encode_jpeg(Picture{}, 86));
}

// Inputs the fuzzer once found troublesome: each gives a picture or an error.
TEST(ImageTest, KeptFuzzInputsDecodeOrFail) {
  for (const auto& entry : std::filesystem::directory_iterator(RILO_PHOTOS_TESTDATA "/fuzz")) {
    if (entry.path().filename() == "README") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto bytes = platform::read_file(entry.path());
    ASSERT_TRUE(bytes);
    auto p = decode_fitted(*bytes, 720);
    if (p) EXPECT_LE(std::max(p->width, p->height), 720);
  }
}

}  // namespace
}  // namespace rilo::photos
