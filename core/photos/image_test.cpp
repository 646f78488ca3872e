/*
 * Checks decode_fitted, encode_jpeg, fitted_size and the two byte sniffers against pictures whose
 * right answer can be worked out by hand. Most inputs are painted in memory: a Pixels value pairs
 * a size with a function from x and y to a colour, and the testing helpers turn it into file
 * bytes. Those bytes go through decode_fitted with a box of 720, and single pixels of the result
 * are compared, within a margin where the file format or the colour conversion is inexact.
 * Expected colours for wide-gamut profiles come from in_srgb, a second calculation independent of
 * the decoder.
 */
#include "core/photos/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/platform/platform.h"

#include "core/photos/testing/testing.h"

namespace rilo::photos {
namespace {

using testing::Pixels;
using testing::RGBA;

constexpr RGBA kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kYellow{255, 255, 0};

// The caller must keep x and y inside the picture, as the index isn't checked. Leaving out the
// fourth value, as the colour constants do, lets the result be compared with them by ==.
RGBA at(const Picture& p, int x, int y) {
  // Three bytes a pixel, row after row without padding: in a picture 720 wide, pixel (2, 1) starts
  // at byte (720 + 2) * 3 = 2166. The cast makes the whole sum size_t arithmetic.
  const auto* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
  return {px[0], px[1], px[2]};
}

// JPEG is lossy: colours are compared within a margin.
bool near(RGBA a, RGBA b, int margin = 12) {
  // Each channel must be within the margin on its own, the margin itself included. Alpha is not
  // compared.
  return std::abs(a.r - b.r) <= margin && std::abs(a.g - b.g) <= margin && std::abs(a.b - b.b) <= margin;
}

::testing::AssertionResult looks(const Picture& p, int x, int y, RGBA want) {
  // Returning an AssertionResult rather than a bool lets a failed check report the colour found.
  // The int casts in the message print channels as numbers instead of characters.
  RGBA got = at(p, x, y);
  if (near(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b);
}

// Red, blue / green, yellow quadrants.
Pixels quadrants(int w, int h) {
  // The lambda copies w and h because the encoder calls it after this function has returned. The
  // four colours differ, so a flip, a turn or a swap of channels shows up in the corners.
  return {w, h, [w, h](int x, int y) { return y < h / 2 ? (x < w / 2 ? kRed : kBlue) : (x < w / 2 ? kGreen : kYellow); }};
}

// Covers shrinking by whole and by fractional factors, in both directions. For example, 300 × 2000
// gives 300 * 720 / 2000 = 108 wide, and 720 × 721 gives 719.001, rounded to 719, though it is a
// single row too tall.
TEST(ImageTest, EveryFormatIsShrunkToFitTheBox) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  // 4000 × 3000 may be decoded at half scale, since 2000 is still at least twice the output width
  // of 720. 1600 × 1200 may not: even seven eighths is 1400, below 1440.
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
    // ASSERT leaves the whole test at the first failure, so the lines below never dereference a
    // result that holds an error.
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    // Must come before the colour checks, because at() indexes the vector on the strength of width
    // and height.
    ASSERT_EQ(p->rgb.size(), static_cast<size_t>(c.width) * c.height * 3);
    // The samples lie a little inside the corners, clear of the seams between quadrants. Even the
    // 720 × 18 picture works: rows 2 and 15 fall on either side of its middle at row 9.
    EXPECT_TRUE(looks(*p, 2, 2, kRed));
    EXPECT_TRUE(looks(*p, p->width - 3, 2, kBlue));
    EXPECT_TRUE(looks(*p, 2, p->height - 3, kGreen));
    EXPECT_TRUE(looks(*p, p->width - 3, p->height - 3, kYellow));
  }
}

// 1440 × 720 halves exactly, so each output pixel is the mean of four source pixels. PNG is
// lossless, which allows an exact comparison.
TEST(ImageTest, BoxAveragingTakesTheMeanOfEachBox) {
  // Columns alternate black and white: every 2 × 2 box is half white.
  Pixels stripes{1440, 720, [](int x, int) { return x % 2 ? RGBA{255, 255, 255} : RGBA{0, 0, 0}; }};
  auto p = decode_fitted(testing::png(stripes), 720);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 720);
  EXPECT_EQ(p->height, 360);
  // Two black and two white pixels give 510 / 4 = 127.5, and the expected value is 127: the
  // fraction is dropped, not rounded up. The columns tested are the first, one inside and the
  // last.
  for (int x : {0, 100, 719}) EXPECT_EQ(at(*p, x, 10), (RGBA{127, 127, 127}));
}

// The clear half is stored as black with alpha 0, so a decoder that merely dropped alpha would
// show black there. At 200 × 100 nothing is scaled, and the two halves do not mix.
TEST(ImageTest, TransparencyBecomesWhite) {
  Pixels half{200, 100, [](int x, int) { return x < 100 ? RGBA{0, 0, 0, 0} : RGBA{0, 0, 255, 255}; }};
  Pixels faint{200, 100, [](int, int) { return RGBA{0, 0, 0, 128}; }};
  // The explicit std::pair on the first element fixes the type of the list; the second is
  // converted to it.
  for (const auto& [name, bytes] : {std::pair{"png", testing::png(half)}, {"lossless webp", testing::webp(half, true)}}) {
    SCOPED_TRACE(name);
    auto p = decode_fitted(bytes, 720);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(at(*p, 10, 50), (RGBA{255, 255, 255}));
    EXPECT_EQ(at(*p, 150, 50), (RGBA{0, 0, 255}));
  }
  auto p = decode_fitted(testing::png(faint), 720);
  ASSERT_TRUE(p);
  // Black at alpha 128 over white leaves 255 - 128 = 127 of the white.
  EXPECT_EQ(at(*p, 10, 10), (RGBA{127, 127, 127}));
}

TEST(ImageTest, CmykJpegsComeOutInRgb) {
  // Adobe's inverted inks: 255 means none. Full magenta and yellow is red.
  auto p = decode_fitted(testing::cmyk_jpeg(64, 32, 255, 0, 0, 255), 720);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->width, 64);
  EXPECT_TRUE(looks(*p, 5, 5, kRed));
  // Here the black ink alone is full, stored as 0, and the picture is large enough to be shrunk as
  // well, so CMYK data also passes through the scaling.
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
  // The top two corners are a different pair for each of the eight orientations, so they suffice
  // to tell them apart. With 6 the stored left column, red above green, becomes the top row read
  // from the bottom up: green, then red. Orientations 5 to 8 swap the sides, so 1600 × 800 fits as
  // 360 × 720.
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

std::string without_eoi(const std::string& jpeg) {
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(jpeg.ends_with("\xFF\xD9"));
  return jpeg.substr(0, jpeg.size() - 2);
}

// Decodes each file with and without its last two bytes and demands identical pixels. Comparing
// with the whole file, not with known colours, would reveal even a slightly different last row.
TEST(ImageTest, AJpegLackingOnlyItsEndMarkerIsTakenWhole) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"baseline", testing::jpeg(quadrants(300, 200))},
      {"baseline at a reduced scale", testing::jpeg(quadrants(4000, 3000))},
      {"progressive", testing::jpeg(quadrants(1600, 1200), 0, true)},
      {"turned by EXIF", testing::jpeg(quadrants(1600, 800), 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = decode_fitted(c.bytes, 720);
    ASSERT_TRUE(whole) << whole.error().message;
    auto p = decode_fitted(without_eoi(c.bytes), 720);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->width, whole->width);
    EXPECT_EQ(p->height, whole->height);
    // Comparing inside EXPECT_TRUE keeps a failure from printing pixel bytes.
    EXPECT_TRUE(p->rgb == whole->rgb) << "the pixels differ from the whole file's";
  }
}

// The counterpart of the test above: once picture data is gone too, the file must be refused and
// not filled up with guessed pixels.
TEST(ImageTest, AJpegThatLostPixelsIsStillCutShort) {
  const std::string baseline = testing::jpeg(quadrants(300, 200));
  const std::string progressive = testing::jpeg(quadrants(1600, 1200), 0, true);
  // FF DA starts a scan. Within compressed data an FF byte is followed by 00 or a restart marker,
  // so the last match is a real scan header.
  const auto last_scan = progressive.rfind("\xFF\xDA");
  ASSERT_NE(last_scan, std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Dropping 16 bytes takes the two of the end marker and 14 of compressed data, so pixels are
  // lost near the bottom of the picture.
  const Case cases[] = {
      {"baseline cut in its headers", baseline.substr(0, 300)},
      {"baseline cut in half", baseline.substr(0, baseline.size() / 2)},
      {"baseline without its last bytes", baseline.substr(0, baseline.size() - 16)},
      {"progressive cut in half", progressive.substr(0, progressive.size() / 2)},
      // Every line decodes, but without the last refinement.
      {"progressive cut before its last scan", progressive.substr(0, last_scan)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "JPEG: the file is cut short");
    EXPECT_TRUE(p.error().is(kCutShort));
  }
}

TEST(ImageTest, AJpegOfEndlessScansIsRefused) {
  // The last scan of a progressive file repeated: libjpeg would decode each.
  const std::string j = testing::jpeg(quadrants(64, 64), 0, true);
  const auto last_scan = j.rfind("\xFF\xDA");
  // From the last scan header up to, but not including, the two-byte end marker.
  const std::string scan = j.substr(last_scan, j.size() - 2 - last_scan);
  std::string endless = j.substr(0, j.size() - 2);
  // 600 copies on top of the file's own scans exceed the limit of 500. The end marker is put back
  // afterwards, so the refusal cannot be blamed on a file cut short.
  for (int i = 0; i < 600; ++i) endless += scan;
  endless += "\xFF\xD9";
  auto p = decode_fitted(endless, 720);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "JPEG: more than 500 scans");
}

// What a colour-managed viewer shows for a colour of a wide-gamut space: its
// linear light through the space's published RGB to XYZ matrix (D65), then
// XYZ to linear sRGB, then the sRGB curve.
struct Space {
  // Rows are X, Y and Z; columns are linear red, green and blue. Each row sums to the white point,
  // which both spaces share with sRGB, so greys stay neutral.
  double to_xyz[3][3];
  double gamma;  // 0: the sRGB curve
};
constexpr Space kAdobeRgb{{{0.5767309, 0.1855540, 0.1881852}, {0.2973769, 0.6273491, 0.0752741}, {0.0270343, 0.0706872, 0.9911085}},
                          563.0 / 256.0};
constexpr Space kDisplayP3{{{0.4865709, 0.2656677, 0.1982173}, {0.2289746, 0.6917385, 0.0792869}, {0.0, 0.0451134, 1.0439444}},
                           0};

// Takes 0 to 1, as does its inverse below. 128 / 255 = 0.502 becomes about 0.216 in linear light.
double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// The matrices hold for linear light alone, so the curve is undone first and the sRGB curve
// applied last.
RGBA in_srgb(const Space& space, RGBA c) {
  constexpr double kFromXyz[3][3] = {
      {3.2404542, -1.5371385, -0.4985314}, {-0.9692660, 1.8760108, 0.0415560}, {0.0556434, -0.2040259, 1.0572252}};
  const double src[3] = {c.r / 255.0, c.g / 255.0, c.b / 255.0};
  double lin[3], xyz[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) lin[i] = space.gamma ? std::pow(src[i], space.gamma) : srgb_to_linear(src[i]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) xyz[i] += space.to_xyz[i][j] * lin[j];
  std::uint8_t out[3];
  for (int i = 0; i < 3; ++i) {
    double v = 0;
    for (int j = 0; j < 3; ++j) v += kFromXyz[i][j] * xyz[j];
    // The inner clamp cuts off colours that sRGB cannot show. The Display P3 patch 60, 160, 90 has
    // a linear red of about -0.024, which becomes 0. Rounding to the nearest step keeps the
    // expected value from being biased downwards.
    out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(linear_to_srgb(std::clamp(v, 0.0, 1.0)), 0.0, 1.0) * 255));
  }
  return {out[0], out[1], out[2]};
}

// Four flat patches of 32 × 32, as testdata/icc/make.sh paints them.
constexpr RGBA kPatches[4] = {{200, 60, 40}, {60, 160, 90}, {50, 80, 200}, {128, 128, 128}};

Pixels patches() {
  // Patches 0 and 1 are the top row, 2 and 3 the bottom row. The tests sample them by the same
  // numbering.
  return {64, 64, [](int x, int y) { return kPatches[(y < 32 ? 0 : 2) + (x < 32 ? 0 : 1)]; }};
}

// Runs two wide-gamut spaces through all three formats. The Adobe RGB files come from other tools,
// so the profile reading is not tested solely against files the helpers wrote.
TEST(ImageTest, EmbeddedColourProfilesAreConvertedToSrgb) {
  auto file = [](const char* name) {
    auto bytes = platform::read_file(std::filesystem::path(RILO_PHOTOS_TESTDATA) / "icc" / name);
    EXPECT_TRUE(bytes) << name;
    // An unreadable file is reported by name above, and the empty string then stands in for its
    // bytes.
    return bytes ? *bytes : std::string();
  };
  const std::string p3 = testing::display_p3_profile();
  struct Case {
    const char* name;
    std::string bytes;
    const Space& space;
  };
  const Case cases[] = {
      {"Adobe RGB JPEG (cjpeg, exiftool)", file("adobe-rgb.jpg"), kAdobeRgb},
      {"Adobe RGB PNG (ImageMagick)", file("adobe-rgb.png"), kAdobeRgb},
      {"Adobe RGB WebP (cwebp)", file("adobe-rgb.webp"), kAdobeRgb},
      {"Display P3 JPEG", testing::jpeg_with_profile(patches(), p3), kDisplayP3},
      {"Display P3 PNG", testing::png_with_profile(patches(), p3), kDisplayP3},
      {"Display P3 WebP", testing::webp_with_profile(patches(), p3), kDisplayP3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ(p->width, 64);
    int moved = 0;
    for (int i = 0; i < 4; ++i) {
      const RGBA want = in_srgb(c.space, kPatches[i]);
      // Samples the centre of each patch, 16 pixels from its edges, so JPEG blur at the seams
      // stays out of the tight margin of 3.
      const RGBA got = at(*p, i % 2 ? 48 : 16, i < 2 ? 16 : 48);
      EXPECT_TRUE(near(got, want, 3)) << "patch " << i << " is " << int(got.r) << "," << int(got.g) << ","
                                      << int(got.b) << ", not " << int(want.r) << "," << int(want.g) << ","
                                      << int(want.b);
      // Counts patches whose expected colour is clearly different from the stored one. The grey
      // patch hardly moves, so it cannot prove a conversion.
      if (!near(kPatches[i], want, 10)) ++moved;
    }
    EXPECT_GE(moved, 2) << "the patches are too close to sRGB to show the conversion";
  }
}

// A price list's photographs are decoded by four workers at once; they
// share the kept transform of a profile.
TEST(ImageTest, PicturesWithProfilesDecodeSideBySide) {
  // The JPEG and the PNG carry the same profile, so workers on different formats meet at the same
  // transform.
  const std::string p3 = testing::jpeg_with_profile(patches(), testing::display_p3_profile());
  const std::string other = testing::png_with_profile(patches(), testing::display_p3_profile());
  // The green patch is a sharp test: its red falls from 60 to 0 when converted, far outside the
  // margin of 3.
  const RGBA want = in_srgb(kDisplayP3, kPatches[1]);
  // Each worker copies its number w, because the loop changes the variable while the threads run.
  // The rest is shared by reference, hence the atomic counter.
  std::vector<std::jthread> workers;
  std::atomic<int> right{0};
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        auto p = decode_fitted(w % 2 ? p3 : other, 720);
        if (p && near(at(*p, 48, 16), want, 3)) ++right;
      }
    });
  // Destroying a jthread joins it, so all workers have finished before the counter is read. 4
  // workers times 5 rounds give 20.
  workers.clear();
  EXPECT_EQ(right.load(), 20);
}

// Print shops' CMYK pictures carry the profile of their press: the inks
// come out as that profile says, and a profile for other data than the
// picture holds is left out.
TEST(ImageTest, CmykJpegsAreConvertedThroughTheirOwnProfile) {
  // Under this profile cyan ink takes away green instead of red, which no plain conversion would
  // do. Half cyan with full yellow thus gives about 255, 128, 0, where the plain formula would
  // give about 127, 255, 0.
  const std::string swapped = testing::swapped_inks_profile();
  const std::string p3 = testing::display_p3_profile();
  struct Case {
    const char* name;
    std::string bytes;
    RGBA want;
  };
  // Stored inverted, as Adobe writes them: 255 is no ink.
  const Case cases[] = {
      {"full cyan, own profile", testing::cmyk_jpeg(32, 32, 0, 255, 255, 255, swapped), {255, 0, 255}},
      {"half cyan and full yellow, own profile", testing::cmyk_jpeg(32, 32, 127, 255, 0, 255, swapped), {255, 128, 0}},
      {"full cyan, no profile", testing::cmyk_jpeg(32, 32, 0, 255, 255, 255), {0, 255, 255}},
      {"full cyan, an RGB profile", testing::cmyk_jpeg(32, 32, 0, 255, 255, 255, p3), {0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_fitted(c.bytes, 720);
    ASSERT_TRUE(p) << p.error().message;
    const RGBA got = at(*p, 16, 16);
    EXPECT_TRUE(near(got, c.want, 8)) << int(got.r) << "," << int(got.g) << "," << int(got.b);
  }
  // An RGB picture with a CMYK profile keeps its colours.
  auto rgb = decode_fitted(testing::jpeg_with_profile(patches(), swapped), 720);
  ASSERT_TRUE(rgb) << rgb.error().message;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(at(*rgb, i % 2 ? 48 : 16, i < 2 ? 16 : 48), kPatches[i], 3)) << i;
}

// 600 letters are no ICC profile. The picture must still decode, with its colours as stored.
TEST(ImageTest, AProfileThatCannotBeReadLeavesTheColours) {
  auto p = decode_fitted(testing::jpeg_with_profile(patches(), std::string(600, 'x')), 720);
  ASSERT_TRUE(p) << p.error().message;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(at(*p, i % 2 ? 48 : 16, i < 2 ? 16 : 48), kPatches[i], 3)) << i;
}

TEST(ImageTest, PicturesDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* size;
  };
  // 30000 × 30000 is 900 million pixels and 16384 × 16384 about 268 million. The last case is a
  // single pixel over the limit and pins the exact boundary.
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
    // The literal, not the constant, is compared, so a change to the text of the kind fails here.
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
  // A null message means that any non-empty text will do. The 20 bytes of PNG end inside the
  // header chunk, after the width and before the height; the 16 bytes of WebP stop before any
  // picture size.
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

// Leading blanks and letter case must not hide HTML. Strings with zero bytes are built with an
// explicit length, since a plain literal would end at the first zero.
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
  // Both inputs share the RIFF start and the size field; the name at byte 8 decides.
  EXPECT_EQ(image_format(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), Format::Webp);
  EXPECT_EQ(image_format(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), Format::Unknown);
}

// 100000 × 10 would come to 0.072 rows, so a side that was not empty is held at 1 or more. A width
// of 0 stays 0 and leaves the other side as it was.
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
  // Well inside the yellow quadrant, which starts at (200, 150); at 400 × 300 neither decoding
  // changes the size.
  EXPECT_TRUE(looks(*back, 350, 250, kYellow));
  // A picture without pixels must give an error, not an empty file.
  EXPECT_FALSE(encode_jpeg(Picture{}, 86));
}

// Inputs the fuzzer once found troublesome: each gives a picture or an error.
TEST(ImageTest, KeptFuzzInputsDecodeOrFail) {
  // Any new file put in the folder is picked up without a change here. A missing folder throws,
  // which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(RILO_PHOTOS_TESTDATA "/fuzz")) {
    if (entry.path().filename() == "README") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto bytes = platform::read_file(entry.path());
    ASSERT_TRUE(bytes);
    auto p = decode_fitted(*bytes, 720);
    // An error is as good as a picture here; what matters is that decoding returns and that a
    // picture fits the box.
    if (p) {
      EXPECT_LE(std::max(p->width, p->height), 720);
    }
  }
}

}  // namespace
}  // namespace rilo::photos
