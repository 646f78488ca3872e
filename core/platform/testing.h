// Helpers for tests of code that works on files.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace rilo::platform::testing {

// Makes a fresh directory under /tmp (the system's temporary folder on
// Windows) whose name starts with prefix.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
#ifdef _WIN32
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot make a temporary directory");
#else
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + tmpl);
  return tmpl;
#endif
}

// A fresh temporary directory, removed with everything in it at the end.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view prefix = "rilo-test") : path(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A command run by the shell: its exit status and what it printed on
// standard output.
struct Ran {
  int status = -1;
  std::string out;
};

inline Ran run(const std::string& command) {
  Ran ran;
#ifdef _WIN32
  std::FILE* p = ::_popen(command.c_str(), "rb");
#else
  std::FILE* p = ::popen(command.c_str(), "r");
#endif
  if (!p) return ran;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) ran.out.append(buf, n);
#ifdef _WIN32
  ran.status = ::_pclose(p);  // the command's own exit code
#else
  const int status = ::pclose(p);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return ran;
}

}  // namespace rilo::platform::testing
