// Read-only file trees compiled into the binary (see cmake/Embed.cmake), and
// an overlay that looks a path up in one tree and then in another.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::embedfs {

struct File {
  std::string_view path;  // relative, "/"-separated, no leading "/"
  std::string_view data;
};

// What a lookup found: a file with its bytes, a directory, or nothing.
struct Entry {
  enum Kind { Missing, Regular, Directory } kind = Missing;
  std::string_view data;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `path` is relative ("" is the root), without leading or trailing "/".
  virtual Entry lookup(std::string_view path) const = 0;
  // Names directly inside a directory, sorted; directories end in "/".
  virtual std::vector<std::string> list(std::string_view dir) const = 0;
};

class Tree final : public FileSystem {
 public:
  explicit Tree(std::span<const File> files);
  Entry lookup(std::string_view path) const override;
  std::vector<std::string> list(std::string_view dir) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs_;
};

// Looks in `first`, and when that finds nothing, in `second`.
class Overlay final : public FileSystem {
 public:
  Overlay(const FileSystem& first, const FileSystem& second) : first_(first), second_(second) {}
  Entry lookup(std::string_view path) const override;
  std::vector<std::string> list(std::string_view dir) const override;

 private:
  const FileSystem& first_;
  const FileSystem& second_;
};

}  // namespace rilo::embedfs

namespace rilo::embedfs {
// The compiled-in trees (defined by generated sources).
const Tree& console_files();
const Tree& shared_ui_files();
}  // namespace rilo::embedfs
