/*
 * Builds pictures and colour profiles in memory and returns them as byte strings, so that tests
 * need no image files. Ordinary pictures start from a Pixels, a size and a paint function, which
 * rows flattens for the libjpeg, libpng or libwebp encoder. Profiles made with Little CMS come
 * back as bytes to be passed as the icc argument. The functions ending in _declaring instead build
 * or patch headers so that the declared size does not match the image data behind it.
 */
#include "core/photos/testing/testing.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <lcms2.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace rilo::photos::testing {
namespace {

// Calls paint once per pixel, top row first, and packs the results without padding between rows,
// which the strides used by the callers rely on. channels is 3 for RGB or 4 to add alpha.
std::vector<std::uint8_t> rows(const Pixels& p, int channels) {
  std::vector<std::uint8_t> out(static_cast<size_t>(p.width) * p.height * channels);
  size_t i = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      RGBA c = p.paint(x, y);
      out[i++] = c.r;
      out[i++] = c.g;
      out[i++] = c.b;
      if (channels == 4) out[i++] = c.a;
    }
  return out;
}

std::string exif_block(int orientation) {
  // "Exif\0\0", a little-endian TIFF header, IFD0 with one entry.
  std::string b("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  // The value comes first because the header is little-endian. Of the seven zeros after it, three
  // fill up the entry's four-byte value field and four say that no further directory follows: 24 +
  // 1 + 7 = 32 bytes.
  b += static_cast<char>(orientation);
  b += std::string("\0\0\0\0\0\0\0", 7);
  return b;
}

std::string compress(J_COLOR_SPACE space, int components, int w, int h, const std::vector<std::uint8_t>& data,
                     const std::string& app1, bool progressive, std::string_view icc = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // libjpeg's standard handler ends the process on a fatal error, so no failure path is needed
  // below.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and may replace it as it grows. buf and size are final only
  // after jpeg_finish_compress, and the buffer is ours to free.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  // Picks the file's colour space from in_color_space, so that must be set before. It also resets
  // the other parameters, so quality, progression and sampling have to come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  if (!icc.empty()) {  // full chroma, so that flat patches keep their colour
    c.comp_info[0].h_samp_factor = 1;
    c.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  // Markers may be written only between jpeg_start_compress and the first scanline.
  if (!icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
  if (!app1.empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()), static_cast<unsigned>(app1.size()));
  const size_t stride = static_cast<size_t>(w) * components;
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(data.data() + stride * c.next_scanline)};
    jpeg_write_scanlines(&c, row, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// Most significant byte first, as PNG wants it: 30000 (0x7530) becomes 00 00 75 30.
void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data. An empty
// chunk such as IEND still has its type and checksum.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// libpng calls this for each piece of output; the pointer is the string given to png_set_write_fn.
void append_png(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

Pixels solid(int w, int h, RGBA colour) {
  return {w, h, [colour](int, int) { return colour; }};
}

// Orientation 0 means that no EXIF block is written at all.
std::string jpeg(const Pixels& p, int orientation, bool progressive) {
  return compress(JCS_RGB, 3, p.width, p.height, rows(p, 3), orientation ? exif_block(orientation) : "", progressive);
}

std::string jpeg_with_profile(const Pixels& p, std::string_view icc) {
  return compress(JCS_RGB, 3, p.width, p.height, rows(p, 3), "", false, icc);
}

std::string cmyk_jpeg(int w, int h, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k,
                      std::string_view icc) {
  std::vector<std::uint8_t> data;
  // The ink bytes go to the encoder as given: libjpeg does not convert when both the input and the
  // file are CMYK.
  for (int i = 0; i < w * h; ++i) data.insert(data.end(), {c, m, y, k});
  return compress(JCS_CMYK, 4, w, h, data, "", false, icc);
}

std::string png(const Pixels& p, bool interlaced) { return png_with_profile(p, {}, interlaced); }

std::string png_with_profile(const Pixels& p, std::string_view icc, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back to this point, where setjmp then returns a value
  // other than 0.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png writing failed");
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The profile has to be set before png_write_info, which writes the chunks that precede the
  // image data.
  if (!icc.empty())
    png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(icc.data()),
                 static_cast<png_uint_32>(icc.size()));
  png_write_info(png, info);
  auto data = rows(p, 4);
  std::vector<png_bytep> pointers;
  // These pointers lead into data, which must stay alive and unchanged until png_write_image
  // returns. That call also makes the separate passes of an interlaced picture.
  for (int y = 0; y < p.height; ++y) pointers.push_back(data.data() + static_cast<size_t>(y) * p.width * 4);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string webp(const Pixels& p, bool lossless) {
  auto data = rows(p, 4);
  std::uint8_t* out = nullptr;
  // The encoder allocates the output itself, hence WebPFree after the copy. The stride is width ×
  // 4 bytes, matching rows with four channels.
  const size_t n = lossless ? WebPEncodeLosslessRGBA(data.data(), p.width, p.height, p.width * 4, &out)
                            : WebPEncodeRGBA(data.data(), p.width, p.height, p.width * 4, 90, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

std::string webp_with_profile(const Pixels& p, std::string_view icc) {
  // Lossless, so that the colours under the profile are exactly the painted ones.
  const std::string image = webp(p, true);
  WebPMux* mux = WebPMuxNew();
  const WebPData bitstream{reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
  const WebPData profile{reinterpret_cast<const std::uint8_t*>(icc.data()), icc.size()};
  WebPData assembled{};
  // The final 1 in the first two calls makes the mux copy the data. The chain stops at the first
  // failure, and the mux is deleted before ok is looked at, so the throw does not leak it.
  const bool ok = WebPMuxSetImage(mux, &bitstream, 1) == WEBP_MUX_OK && WebPMuxSetChunk(mux, "ICCP", &profile, 1) == WEBP_MUX_OK &&
                  WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) throw std::runtime_error("webp muxing failed");
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return out;
}

std::string animated_webp(int w, int h) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  bool ok = enc != nullptr;
  // Failures are gathered in ok instead of leaving early, so that each frame's picture and the
  // encoder are freed on every path.
  for (int frame = 0; ok && frame < 2; ++frame) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    ok = WebPPictureAlloc(&pic);
    // The first frame is red and the second blue: they must differ, because the encoder can merge
    // identical frames into one.
    for (int i = 0; ok && i < w * h; ++i) pic.argb[i] = frame ? 0xFF0000FFu : 0xFFFF0000u;
    ok = ok && WebPAnimEncoderAdd(enc, &pic, frame * 100, &config);
    WebPPictureFree(&pic);
  }
  WebPData data{};
  // A null frame at 200 ms closes the animation and gives the second frame its length; the frames
  // start at 0 and 100 ms, so each lasts 100 ms.
  ok = ok && WebPAnimEncoderAdd(enc, nullptr, 200, nullptr) && WebPAnimEncoderAssemble(enc, &data);
  WebPAnimEncoderDelete(enc);
  if (!ok) throw std::runtime_error("animated webp writing failed");
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return out;
}

namespace {

// The profile's bytes; closes it.
std::string saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With no buffer the call only reports the size needed; the second call fills the string.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

}  // namespace

std::string display_p3_profile() {
  // Display P3: DCI-P3 primaries, the D65 white and the sRGB tone curve.
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // The order is g, a, b, c, d: the curve is (a·x + b)^g from d upwards and c·x below it. At x = 1
  // the sum is 1.055 / 1.055, so white stays 1.
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile holds its own copies of the curve, so it can be freed before the profile is saved.
  cmsFreeToneCurve(curve);
  return saved(profile);
}

namespace {

// Each CLUT point's inks (0 is none) to Lab: the plain formula with cyan and
// magenta exchanged, in sRGB, through Little CMS to Lab.
int swapped_inks(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto to_lab = static_cast<cmsHTRANSFORM>(cargo);
  // Inputs 0 and 1 are read crosswise. Full first ink alone (65535, 0, 0, 0) gives m = 1 and so
  // RGB (1, 0, 1), magenta, where plain CMYK would give cyan. A reader that ignores the profile
  // therefore shows a clearly different colour.
  const double c = in[1] / 65535.0, m = in[0] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  const double rgb[3] = {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
  cmsCIELab lab;
  cmsDoTransform(to_lab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  // A return of 0 would stop the sampling of the table.
  return TRUE;
}

}  // namespace

std::string swapped_inks_profile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // The formats match what swapped_inks passes: three doubles from 0 to 1 in, a cmsCIELab out.
  cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine grid points for each of four inks make 9 × 9 × 9 × 9 = 6561 entries. They start out empty
  // and are filled by the sampling below, which calls swapped_inks once for each.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, swapped_inks, to_lab, 0);
  // Version 4 keeps a table between curves (identity ones here).
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // Writing the tag copied the pipeline. Freeing it also frees its stages, which it has owned
  // since they were inserted, so they are not freed one by one.
  cmsPipelineFree(lut);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return saved(profile);
}

std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
  chunk(out, "IHDR", ihdr);
  // Only 4096 bytes of image data stand behind the header. At 30000 × 30000 grey pixels a full
  // image would need over 900 million, yet chunks and checksums are well formed, so a decoder gets
  // as far as the declared size.
  std::string rows(4096, '\0');
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 9);
  // compress2 took size as the room available and left the length really used in it.
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

std::string jpeg_declaring(std::uint16_t w, std::uint16_t h) {
  std::string j = jpeg(solid(16, 16, {10, 20, 30}));
  // The baseline frame header: marker (2 bytes), length (2) and precision (1) come before the
  // height at 5 and the width at 7, both high byte first. A progressive file has another marker,
  // so the picture here must be a plain one.
  const auto sof = j.find("\xFF\xC0");
  j[sof + 5] = static_cast<char>(h >> 8);
  j[sof + 6] = static_cast<char>(h & 0xFF);
  j[sof + 7] = static_cast<char>(w >> 8);
  j[sof + 8] = static_cast<char>(w & 0xFF);
  return j;
}

std::string webp_declaring(int w, int h) {
  std::string s = webp(solid(4, 4, {1, 2, 3}), true);
  const auto at = s.find("VP8L") + 9;  // past the chunk header and the signature byte
  std::uint32_t bits = 0;
  std::memcpy(&bits, s.data() + at, 4);
  // Width and height are stored less one in 14 bits each, so w and h must be from 1 to 16384;
  // 16384 becomes 0x3FFF. The mask keeps the top four bits, which are not part of the size.
  // Copying through memcpy matches the file's order on a little-endian machine.
  bits = (bits & 0xF0000000u) | static_cast<std::uint32_t>(w - 1) | static_cast<std::uint32_t>(h - 1) << 14;
  std::memcpy(s.data() + at, &bits, 4);
  return s;
}

}  // namespace rilo::photos::testing
