// Points date/tz at the zone database shipped with the program: the
// "tzdata" folder beside the executable, or RILO_TZDATA (the build tree's
// copy, for tests). Runs before main, so every first zone lookup sees it.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <date/tz.h>

namespace {

// date/tz opens its files by narrow names: the short form of a folder
// named beyond ASCII.
std::filesystem::path program_folder() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  buf.resize(n);
  std::wstring folder = std::filesystem::path(buf).parent_path().native();
  std::wstring short_name(32768, L'\0');
  n = ::GetShortPathNameW(folder.c_str(), short_name.data(), DWORD(short_name.size()));
  if (n > 0 && n < short_name.size()) {
    short_name.resize(n);
    folder = short_name;
  }
  return folder;
}

const bool kZonesPlaced = [] {
  std::filesystem::path dir;
  if (const char* env = std::getenv("RILO_TZDATA"); env && *env) dir = env;
  else dir = program_folder() / "tzdata";
  date::set_install(dir.string());
  return true;
}();

}  // namespace
