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
// "image/webp", "image/gif", "image/bmp", "image/x-icon",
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

// Decodes a JPEG, PNG or WebP and shrinks it to fit box × box by box
// averaging (the longer side becomes box; smaller pictures keep their size),
// transparent areas white. A JPEG's EXIF orientation is applied. JPEGs are
// decoded at a reduced DCT scale when that still leaves at least twice the
// output size. Errors are plain English texts without a module prefix.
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
