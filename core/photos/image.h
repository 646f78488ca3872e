// Pictures in and out: JPEG, PNG and WebP recognised by their bytes,
// decoded (libjpeg-turbo, libpng, libwebp) straight into a picture that fits
// a square box, flattened onto white, and written back as JPEG. The declared
// size is checked before anything is decoded, so a small file that claims
// billions of pixels is refused without allocating them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::photos {

enum class Format { Unknown, Jpeg, Png, Webp };

// The format by its leading bytes (the image signatures of the WHATWG
// sniffing rules).
Format image_format(std::string_view bytes);

// The content type the WHATWG sniffing rules give the first 512 bytes, for
// the kinds a picture link may bring back: "image/jpeg", "image/png",
// "image/webp", "image/gif", "image/bmp", "image/x-icon", and beyond those
// rules "image/tiff", "image/heic" and "image/avif",
// "text/html; charset=utf-8", "text/xml; charset=utf-8", "application/pdf",
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string sniff_content_type(std::string_view bytes);

// An opaque 8-bit RGB picture, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
};

// More declared pixels than this are refused before decoding.
inline constexpr std::int64_t kMaxPixels = 50'000'000;

// The kinds of a refused picture (its English text is for the log).
inline constexpr std::string_view kTooManyPixels = "too_many_pixels";
inline constexpr std::string_view kNotPicture = "not_a_picture";  // not JPEG, PNG or WebP by its bytes
inline constexpr std::string_view kAnimated = "animated";
inline constexpr std::string_view kCutShort = "cut_short";
inline constexpr std::string_view kUnreadable = "unreadable";

// Decodes a JPEG, PNG or WebP and shrinks it to fit box × box by box
// averaging (the longer side becomes box; smaller pictures keep their size),
// transparent areas white. A JPEG's EXIF orientation is applied. JPEGs are
// decoded at a reduced DCT scale when that still leaves at least twice the
// output size. An embedded ICC profile (RGB or grey, or CMYK for a CMYK
// JPEG) is converted to sRGB with Little CMS; a profile for other data than
// the picture holds is left out. A JPEG that lacks only its final EOI marker is taken when
// every pixel was decoded. Errors are plain English texts without a module
// prefix, with one of the kinds above.
Result<Picture> decode_fitted(std::string_view bytes, int box);

// The output size for a w × h picture fitted into box × box.
struct Size {
  int width = 0;
  int height = 0;
};
Size fitted_size(int w, int h, int box);

// A baseline JPEG of the picture.
Result<std::string> encode_jpeg(const Picture& picture, int quality);

}  // namespace rilo::photos
