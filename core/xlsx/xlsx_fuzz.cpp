// libFuzzer entry for the workbook reader: any bytes must give sheets or an
// error, never a crash, a leak or undefined behaviour (scripts/fuzz_xlsx.sh).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/xlsx/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sheets = rilo::xlsx::ReadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (sheets) {
    for (const auto& s : *sheets)
      if (s.Rows.size() > rilo::xlsx::kMaxRows) __builtin_trap();
  }
  return 0;
}
