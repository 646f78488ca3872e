// libFuzzer entry for the picture decoders: any bytes must give a picture
// that fits the box or an error, never a crash, a leak or undefined
// behaviour (scripts/fuzz_images.sh).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/photos/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto picture = rilo::photos::decode_fitted(std::string_view(reinterpret_cast<const char*>(data), size), 720);
  if (picture) {
    if (picture->width > 720 || picture->height > 720 ||
        picture->rgb.size() != static_cast<std::size_t>(picture->width) * picture->height * 3)
      __builtin_trap();
    if (!rilo::photos::encode_jpeg(*picture, 86)) __builtin_trap();
  }
  return 0;
}
