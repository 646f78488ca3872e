#include "core/photos/image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <lcms2.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace rilo::photos {
namespace {

constexpr std::string_view kJpegMagic("\xFF\xD8\xFF", 3);
constexpr std::string_view kPngMagic("\x89PNG\r\n\x1A\n", 8);
// A progressive JPEG may repeat scans without end; real ones have a few dozen.
constexpr int kMaxJpegScans = 500;
// What libjpeg may allocate for one picture (coefficients of a large
// progressive JPEG); past it the decoder fails instead of growing.
constexpr long kJpegMemory = 256L << 20;

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool starts_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

Error too_many_pixels(std::int64_t w, std::int64_t h) {
  return Error{fmt::format("the picture declares {} × {} pixels, more than the {} million that are decoded", w, h,
                           kMaxPixels / 1'000'000),
               std::string(kTooManyPixels)};
}

bool within_limit(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

std::unexpected<Error> cut_short(std::string_view format) {
  return fail(fmt::format("{}: the file is cut short", format), std::string(kCutShort));
}

std::unexpected<Error> unreadable(std::string_view format, std::string_view why) {
  return fail(fmt::format("{}: {}", format, why), std::string(kUnreadable));
}

// ---- Colour ----

using Profile = std::unique_ptr<void, decltype(&cmsCloseProfile)>;
using Transform = std::shared_ptr<void>;

// What decoded pixels hold: RGB triples (grey pictures too), or a JPEG's
// CMYK inks, plain or in Adobe's inverted form (255 is no ink).
enum class Inks { None, Plain, Inverted };

// The transform from a profile into sRGB; null for a profile Little CMS
// cannot read, or one for another kind of data than the pixels hold (an
// RGB profile says nothing about inks, nor a CMYK one about RGB). Made
// without Little CMS's one-pixel cache, so that threads may share it.
Transform make_transform(std::string_view icc, Inks inks) {
  Profile in(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())), cmsCloseProfile);
  if (!in) return nullptr;
  cmsUInt32Number format = 0;
  switch (cmsGetColorSpace(in.get())) {
    case cmsSigRgbData: format = inks == Inks::None ? TYPE_RGB_8 : 0; break;
    // Grey pictures arrive as RGB triples: the first of each is read.
    case cmsSigGrayData:
      format = inks == Inks::None ? COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2) : 0;
      break;
    case cmsSigCmykData:
      format = inks == Inks::Plain ? TYPE_CMYK_8 : inks == Inks::Inverted ? TYPE_CMYK_8_REV : 0;
      break;
    default: break;
  }
  if (format == 0) return nullptr;
  Profile srgb(cmsCreate_sRGBProfile(), cmsCloseProfile);
  if (!srgb) return nullptr;
  cmsHTRANSFORM t = cmsCreateTransform(in.get(), format, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  return t ? Transform(t, cmsDeleteTransform) : nullptr;
}

// Phones embed the same few profiles in every photograph: the transform of
// the last one is kept (making one costs about as much as using it).
Transform transform_for(std::string_view icc, Inks inks) {
  constexpr size_t kKeptProfile = 64 << 10;
  static std::mutex mu;
  static std::string last_icc;
  static Inks last_inks = Inks::None;
  static Transform last;
  {
    std::lock_guard lock(mu);
    if (last && icc == last_icc && inks == last_inks) return last;
  }
  Transform t = make_transform(icc, inks);
  if (t && icc.size() <= kKeptProfile) {
    std::lock_guard lock(mu);
    last_icc.assign(icc);
    last_inks = inks;
    last = t;
  }
  return t;
}

// The picture's colours moved from its embedded profile into sRGB, as a
// colour-managed viewer shows them. A profile that gives no transform
// leaves the colours as they are: the picture is still better taken than
// refused.
void to_srgb(Picture& p, std::string_view icc) {
  if (icc.empty() || p.rgb.empty()) return;
  const Transform t = transform_for(icc, Inks::None);
  if (!t) return;
  std::vector<std::uint8_t> out(p.rgb.size());
  cmsDoTransform(t.get(), p.rgb.data(), out.data(), static_cast<cmsUInt32Number>(p.rgb.size() / 3));
  p.rgb = std::move(out);
}

// Box averaging fed one source row at a time: each source row belongs to
// exactly one output row, so only one output row of sums is kept.
class Shrinker {
 public:
  Shrinker(int src_w, int src_h, int out_w, int out_h) : sw_(src_w), sh_(src_h), ow_(out_w), oh_(out_h) {
    column_.resize(static_cast<size_t>(sw_));
    widths_.assign(static_cast<size_t>(ow_), 0);
    for (int j = 0; j < ow_; ++j) {
      const int from = static_cast<int>(static_cast<std::int64_t>(j) * sw_ / ow_);
      const int to = std::max(from + 1, static_cast<int>(static_cast<std::int64_t>(j + 1) * sw_ / ow_));
      for (int x = from; x < to && x < sw_; ++x) column_[static_cast<size_t>(x)] = j;
      widths_[static_cast<size_t>(j)] = std::min(to, sw_) - from;
    }
    sums_.assign(static_cast<size_t>(ow_) * 3, 0);
    out_.width = ow_;
    out_.height = oh_;
    out_.rgb.resize(static_cast<size_t>(ow_) * static_cast<size_t>(oh_) * 3);
    row_end_ = end_of(0);
  }

  // One source row of sw RGB pixels, top to bottom.
  void add(const std::uint8_t* rgb) {
    if (y_ >= sh_) return;
    std::uint32_t* sums = sums_.data();
    const int* col = column_.data();
    for (int x = 0; x < sw_; ++x, rgb += 3) {
      std::uint32_t* s = sums + col[x] * 3;
      s[0] += rgb[0];
      s[1] += rgb[1];
      s[2] += rgb[2];
    }
    ++rows_;
    ++y_;
    if (y_ == row_end_) emit();
  }

  bool done() const { return y_ >= sh_; }
  Picture take() { return std::move(out_); }

 private:
  int end_of(int i) const {
    const int from = static_cast<int>(static_cast<std::int64_t>(i) * sh_ / oh_);
    return std::min(sh_, std::max(from + 1, static_cast<int>(static_cast<std::int64_t>(i + 1) * sh_ / oh_)));
  }

  void emit() {
    std::uint8_t* dst = out_.rgb.data() + static_cast<size_t>(i_) * static_cast<size_t>(ow_) * 3;
    for (int j = 0; j < ow_; ++j) {
      const std::uint32_t n = static_cast<std::uint32_t>(rows_) * static_cast<std::uint32_t>(widths_[static_cast<size_t>(j)]);
      for (int c = 0; c < 3; ++c) dst[j * 3 + c] = static_cast<std::uint8_t>(sums_[static_cast<size_t>(j) * 3 + c] / n);
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    rows_ = 0;
    if (++i_ < oh_) row_end_ = end_of(i_);
  }

  int sw_, sh_, ow_, oh_;
  std::vector<int> column_;  // source column -> output column
  std::vector<int> widths_;  // source columns per output column
  std::vector<std::uint32_t> sums_;
  Picture out_;
  int y_ = 0, i_ = 0, rows_ = 0, row_end_ = 0;
};

// RGBA onto white.
void flatten(const std::uint8_t* rgba, std::uint8_t* rgb, int width) {
  for (int x = 0; x < width; ++x, rgba += 4, rgb += 3) {
    const unsigned a = rgba[3];
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>((rgba[c] * a + 255u * (255u - a) + 127u) / 255u);
  }
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  bool ended;    // the data ran out before an EOI marker
  bool starved;  // and a scan still wanted data after that
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// A file that ends without its EOI marker makes libjpeg warn once and
// pretend the marker is there; only a scan that then runs out of bits
// (zeros stuffed in, a restart marker missing) means pixels were lost.
void jpeg_note(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF) err->ended = true;
  else if (err->ended && (code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC)) err->starved = true;
}

struct JpegProgress {
  jpeg_progress_mgr mgr;
  unsigned scanned;  // bit per component seen in a scan
};

void jpeg_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  for (int i = 0; i < d->comps_in_scan; ++i) progress->scanned |= 1u << (d->cur_comp_info[i]->component_index & 31);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(err->text, sizeof err->text, "more than %d scans", kMaxJpegScans);
    std::longjmp(err->jump, 1);
  }
}

// The EXIF orientation (1 to 8) of an APP1 marker; 1 when there is none.
int exif_orientation(const std::uint8_t* data, size_t size) {
  constexpr std::string_view kExif("Exif\0\0", 6);
  if (size < 14 || std::memcmp(data, kExif.data(), kExif.size()) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  const size_t n = size - 6;
  const bool le = tiff[0] == 'I' && tiff[1] == 'I';
  if (!le && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](size_t at) -> unsigned { return le ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1]; };
  auto u32 = [&](size_t at) -> std::uint32_t {
    return le ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
              : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
  };
  const std::uint32_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return 1;
  const unsigned entries = u16(ifd);
  for (unsigned e = 0; e < entries; ++e) {
    const size_t at = ifd + 2 + size_t(e) * 12;
    if (at + 12 > n) return 1;
    if (u16(at) == 0x0112 && u16(at + 2) == 3) {
      const unsigned v = u16(at + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// Everything the JPEG decoder touches lives here, set up before setjmp.
struct JpegState {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  JpegProgress progress{};
  std::string icc;
  Transform inks;  // a CMYK picture's own profile into sRGB
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> rgb;
  std::unique_ptr<Shrinker> shrink;
  int orientation = 1;
  std::int64_t declared_w = 0, declared_h = 0;
  bool over_limit = false;
  bool complete = false;
};

// Whether a JPEG whose data ran out before its EOI marker still gave every
// pixel: no scan went short, every component had its scan, and in a
// progressive file every coefficient got its last refinement (a file cut
// between two scans ends cleanly but lacks detail).
bool whole_after_end(const jpeg_decompress_struct& c, unsigned scanned) {
  if (c.err && reinterpret_cast<const JpegError*>(c.err)->starved) return false;
  for (int ci = 0; ci < c.num_components; ++ci)
    if (!(scanned & (1u << (c.comp_info[ci].component_index & 31)))) return false;
  if (!c.progressive_mode) return true;
  if (!c.coef_bits) return false;
  for (int ci = 0; ci < c.num_components; ++ci)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (c.coef_bits[ci][k] != 0) return false;
  return true;
}

// Adobe's CMYK JPEGs store the inks inverted (most CMYK JPEGs in the wild).
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<std::uint8_t>((v * k + 127u) / 255u);
    }
  }
}

// Returns false after a libjpeg failure (the text is in st.err.text).
bool run_jpeg(JpegState& st, std::string_view bytes, int box) {
  j_decompress_ptr c = &st.cinfo;
  if (setjmp(st.err.jump)) return false;
  jpeg_create_decompress(c);
  c->progress = &st.progress.mgr;  // creating the decompressor clears it
  jpeg_mem_src(c, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(c, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(c, JPEG_APP0 + 2, 0xFFFF);  // ICC profile chunks
  jpeg_read_header(c, TRUE);
  st.declared_w = c->image_width;
  st.declared_h = c->image_height;
  if (!within_limit(st.declared_w, st.declared_h)) {
    st.over_limit = true;
    return true;
  }
  for (jpeg_saved_marker_ptr m = c->marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      st.orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }
  JOCTET* icc = nullptr;
  unsigned icc_size = 0;
  if (jpeg_read_icc_profile(c, &icc, &icc_size)) {
    st.icc.assign(reinterpret_cast<const char*>(icc), icc_size);
    std::free(icc);
  }
  c->mem->max_memory_to_use = kJpegMemory;
  const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  c->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // Inks become RGB through their own CMYK profile, row by row; without one
  // (or with a profile for other data) by the plain formula.
  if (cmyk) {
    if (!st.icc.empty()) st.inks = transform_for(st.icc, c->saw_Adobe_marker ? Inks::Inverted : Inks::Plain);
    st.icc.clear();
  }
  const Size out = fitted_size(static_cast<int>(c->image_width), static_cast<int>(c->image_height), box);
  if (out.width < static_cast<int>(c->image_width)) {
    // The smallest DCT scale that still leaves twice the output size.
    c->do_fancy_upsampling = FALSE;
    for (unsigned denom : {8u, 4u, 2u}) {
      c->scale_num = 1;
      c->scale_denom = denom;
      jpeg_calc_output_dimensions(c);
      if (c->output_width >= 2u * unsigned(out.width) && c->output_height >= 2u * unsigned(out.height)) break;
      c->scale_denom = 1;
    }
  }
  jpeg_start_decompress(c);
  const int w = static_cast<int>(c->output_width);
  const int h = static_cast<int>(c->output_height);
  st.row.resize(static_cast<size_t>(w) * static_cast<size_t>(c->output_components));
  st.rgb.resize(static_cast<size_t>(w) * 3);
  st.shrink = std::make_unique<Shrinker>(w, h, std::min(out.width, w), std::min(out.height, h));
  while (c->output_scanline < c->output_height) {
    JSAMPROW rows[1] = {st.row.data()};
    if (jpeg_read_scanlines(c, rows, 1) != 1) break;
    if (cmyk) {
      if (st.inks) cmsDoTransform(st.inks.get(), st.row.data(), st.rgb.data(), static_cast<cmsUInt32Number>(w));
      else cmyk_to_rgb(st.row.data(), st.rgb.data(), w, c->saw_Adobe_marker);
      st.shrink->add(st.rgb.data());
    } else {
      st.shrink->add(st.row.data());
    }
  }
  st.complete = !st.err.ended || whole_after_end(*c, st.progress.scanned);
  return true;
}

// The picture turned as its EXIF orientation says.
Picture orient(Picture p, int orientation) {
  if (orientation <= 1 || orientation > 8) return p;
  const int w = p.width, h = p.height;
  const bool swap = orientation >= 5;
  Picture out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(p.rgb.size())};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(&out.rgb[(static_cast<size_t>(y) * out.width + x) * 3], &p.rgb[(static_cast<size_t>(sy) * w + sx) * 3], 3);
    }
  }
  return out;
}

Result<Picture> decode_jpeg(std::string_view bytes, int box) {
  auto st = std::make_unique<JpegState>();
  st->cinfo.err = jpeg_std_error(&st->err.mgr);
  st->err.mgr.error_exit = jpeg_fail;
  st->err.mgr.emit_message = jpeg_note;
  st->progress.mgr.progress_monitor = jpeg_scans;
  const bool ok = run_jpeg(*st, bytes, box);
  jpeg_destroy_decompress(&st->cinfo);
  // A file that ends inside its headers fails rather than warns.
  if (!ok) return st->err.ended ? cut_short("JPEG") : unreadable("JPEG", st->err.text);
  if (st->over_limit) return std::unexpected(too_many_pixels(st->declared_w, st->declared_h));
  if (!st->complete || !st->shrink || !st->shrink->done()) return cut_short("JPEG");
  Picture p = st->shrink->take();
  to_srgb(p, st->icc);
  return orient(std::move(p), st->orientation);
}

// ---- PNG ----

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  size_t at = 0;
  std::string text;
  std::vector<std::uint8_t> rows;  // one row, or the whole picture when interlaced
  std::vector<std::uint8_t> rgb;
  std::unique_ptr<Shrinker> shrink;
  std::int64_t declared_w = 0, declared_h = 0;
  bool over_limit = false;
  std::string icc;
};

constexpr std::string_view kPngCutShort = "the file is cut short";

void png_fail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->text = msg ? msg : "unreadable";
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (st->bytes.size() - st->at < n) png_error(png, kPngCutShort.data());
  std::memcpy(out, st->bytes.data() + st->at, n);
  st->at += n;
}

bool run_png(PngState& st, int box) {
  png_structp png = st.png;
  png_infop info = st.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &st, png_read_bytes);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  st.declared_w = w;
  st.declared_h = h;
  if (!within_limit(w, h)) {
    st.over_limit = true;
    return true;
  }
  png_charp icc_name = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 icc_size = 0;
  int icc_compression = 0;
  if (png_get_iCCP(png, info, &icc_name, &icc_compression, &icc, &icc_size) == PNG_INFO_iCCP && icc)
    st.icc.assign(reinterpret_cast<const char*>(icc), icc_size);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unexpected row layout");
  const Size out = fitted_size(static_cast<int>(w), static_cast<int>(h), box);
  st.shrink = std::make_unique<Shrinker>(static_cast<int>(w), static_cast<int>(h), out.width, out.height);
  st.rgb.resize(static_cast<size_t>(w) * 3);
  const size_t stride = static_cast<size_t>(w) * 4;
  if (passes == 1) {
    st.rows.resize(stride);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, st.rows.data(), nullptr);
      flatten(st.rows.data(), st.rgb.data(), static_cast<int>(w));
      st.shrink->add(st.rgb.data());
    }
    return true;
  }
  // Interlaced rows come in several passes over the whole picture.
  st.rows.resize(stride * h);
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, st.rows.data() + stride * y, nullptr);
  for (png_uint_32 y = 0; y < h; ++y) {
    flatten(st.rows.data() + stride * y, st.rgb.data(), static_cast<int>(w));
    st.shrink->add(st.rgb.data());
  }
  return true;
}

Result<Picture> decode_png(std::string_view bytes, int box) {
  auto st = std::make_unique<PngState>();
  st->bytes = bytes;
  st->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st.get(), png_fail, png_quiet);
  if (!st->png) return fail("PNG: out of memory");
  st->info = png_create_info_struct(st->png);
  if (!st->info) {
    png_destroy_read_struct(&st->png, nullptr, nullptr);
    return fail("PNG: out of memory");
  }
  const bool ok = run_png(*st, box);
  png_destroy_read_struct(&st->png, &st->info, nullptr);
  if (!ok) return st->text == kPngCutShort ? cut_short("PNG") : unreadable("PNG", st->text);
  if (st->over_limit) return std::unexpected(too_many_pixels(st->declared_w, st->declared_h));
  Picture p = st->shrink->take();
  to_srgb(p, st->icc);
  return p;
}

// ---- WebP ----

// The ICCP chunk of an extended WebP, or "".
std::string webp_profile(std::string_view bytes) {
  WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete);
  if (!demux || !(WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) return {};
  WebPChunkIterator chunk;
  std::string out;
  if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    out.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return out;
}

Result<Picture> decode_webp(std::string_view bytes, int box) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return unreadable("WebP", "unreadable header");
  if (!within_limit(f.width, f.height)) return std::unexpected(too_many_pixels(f.width, f.height));
  if (f.has_animation) return fail("WebP: animated pictures are not taken", std::string(kAnimated));
  const Size out = fitted_size(f.width, f.height, box);
  // libwebp scales as it decodes, as the JPEG path does with its DCT scale:
  // to twice the output, which the box average then halves, so a large
  // picture is never held whole.
  const int w = std::min(f.width, out.width * 2), h = std::min(f.height, out.height * 2);
  const size_t stride = static_cast<size_t>(w) * 4;
  std::vector<std::uint8_t> rgba(stride * static_cast<size_t>(h));
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("WebP: the decoder does not match its library");
  config.options.use_scaling = w != f.width || h != f.height;
  config.options.use_threads = 1;  // libwebp filters rows on a second thread
  config.options.scaled_width = w;
  config.options.scaled_height = h;
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = rgba.size();
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) return cut_short("WebP");
  if (status != VP8_STATUS_OK) return unreadable("WebP", "the picture cannot be decoded");
  Shrinker shrink(w, h, out.width, out.height);
  std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    flatten(rgba.data() + stride * static_cast<size_t>(y), rgb.data(), w);
    shrink.add(rgb.data());
  }
  Picture p = shrink.take();
  to_srgb(p, webp_profile(bytes));
  return p;
}

// ---- JPEG out ----

struct JpegOut {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool run_encode(JpegOut& st, const Picture& p, int quality) {
  j_compress_ptr c = &st.cinfo;
  if (setjmp(st.err.jump)) return false;
  jpeg_create_compress(c);
  jpeg_mem_dest(c, &st.buf, &st.size);
  c->image_width = static_cast<JDIMENSION>(p.width);
  c->image_height = static_cast<JDIMENSION>(p.height);
  c->input_components = 3;
  c->in_color_space = JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  const size_t stride = static_cast<size_t>(p.width) * 3;
  while (c->next_scanline < c->image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(p.rgb.data() + stride * c->next_scanline)};
    jpeg_write_scanlines(c, row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

Format image_format(std::string_view bytes) {
  if (starts(bytes, kJpegMagic)) return Format::Jpeg;
  if (starts(bytes, kPngMagic)) return Format::Png;
  if (bytes.size() >= 14 && starts(bytes, "RIFF") && bytes.substr(8, 6) == "WEBPVP") return Format::Webp;
  return Format::Unknown;
}

std::string sniff_content_type(std::string_view bytes) {
  bytes = bytes.substr(0, 512);
  switch (image_format(bytes)) {
    case Format::Jpeg: return "image/jpeg";
    case Format::Png: return "image/png";
    case Format::Webp: return "image/webp";
    case Format::Unknown: break;
  }
  std::string_view text = bytes;
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtml) {
    if (starts_nocase(text, tag) && text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (starts(text, "<?xml")) return "text/xml; charset=utf-8";
  if (starts(bytes, "%PDF-")) return "application/pdf";
  if (starts(bytes, "GIF87a") || starts(bytes, "GIF89a")) return "image/gif";
  if (starts(bytes, "BM")) return "image/bmp";
  if (starts(bytes, std::string_view("II*\0", 4)) || starts(bytes, std::string_view("MM\0*", 4))) return "image/tiff";
  // ISO media files ("ftyp" box): phones' HEIC photographs and AVIF.
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
    const std::string_view brand = bytes.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "heim" || brand == "heis" || brand == "mif1" ||
        brand == "msf1")
      return "image/heic";
  }
  if (starts(bytes, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts(bytes, "\xFE\xFF") || starts(bytes, "\xFF\xFE") || starts(bytes, "\xEF\xBB\xBF"))
    return "text/plain; charset=utf-8";
  for (unsigned char c : bytes) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Size fitted_size(int w, int h, int box) {
  if (w <= 0 || h <= 0 || (w <= box && h <= box)) return {w, h};
  const double scale = w < h ? double(box) / h : double(box) / w;
  return {std::max(1, static_cast<int>(w * scale + 0.5)), std::max(1, static_cast<int>(h * scale + 0.5))};
}

Result<Picture> decode_fitted(std::string_view bytes, int box) {
  switch (image_format(bytes)) {
    case Format::Jpeg: return decode_jpeg(bytes, box);
    case Format::Png: return decode_png(bytes, box);
    case Format::Webp: return decode_webp(bytes, box);
    case Format::Unknown: break;
  }
  return fail(fmt::format("its bytes are {}", sniff_content_type(bytes)), std::string(kNotPicture));
}

Result<std::string> encode_jpeg(const Picture& picture, int quality) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3)
    return fail("the picture is empty");
  auto st = std::make_unique<JpegOut>();
  st->cinfo.err = jpeg_std_error(&st->err.mgr);
  st->err.mgr.error_exit = jpeg_fail;
  const bool ok = run_encode(*st, picture, quality);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(st->buf), st->size);
  jpeg_destroy_compress(&st->cinfo);
  std::free(st->buf);
  if (!ok) return failf("JPEG: {}", st->err.text);
  return out;
}

}  // namespace rilo::photos
