/*
 * Builds a directory tree from a flat list of files and answers lookups and listings from it. The
 * Tree constructor does all the work and its maps do not change afterwards; Overlay holds only
 * references and asks its two trees in order. File contents are kept as views, so their bytes, and
 * the trees under an Overlay, must outlive the objects using them.
 */
#include "core/embedfs/embedfs.h"

#include <algorithm>

namespace rilo::embedfs {

Tree::Tree(std::span<const File> files) {
  // The root exists even when there are no files.
  dirs_[""];
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    // With a repeated path, emplace keeps the data of the first.
    files_.emplace(std::string(f.path), f.data);
    // Register every parent directory and the entry inside it.
    std::string path(f.path);
    std::string name = path;
    // Climbs from the file to the root: "fonts/a.woff2" enters "a.woff2" under "fonts", then
    // "fonts/" under the root. Only the first round handles the file itself, so later names get a
    // slash.
    for (;;) {
      auto slash = path.rfind('/');
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
      auto& entries = dirs_[parent];
      std::string item = leaf + (path == name ? "" : "/");
      // Files in the same directory bring up the same parents again.
      if (std::find(entries.begin(), entries.end(), item) == entries.end()) entries.push_back(item);
      if (slash == std::string::npos) break;
      path = parent;
    }
  }
  for (auto& [dir, entries] : dirs_) std::sort(entries.begin(), entries.end());
}

Entry Tree::lookup(std::string_view path) const {
  if (auto it = files_.find(path); it != files_.end()) return {Entry::Regular, it->second};
  if (dirs_.find(path) != dirs_.end()) return {Entry::Directory, {}};
  return {};
}

std::vector<std::string> Tree::list(std::string_view dir) const {
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? std::vector<std::string>{} : it->second;
}

Entry Overlay::lookup(std::string_view path) const {
  Entry e = first_.lookup(path);
  return e.kind != Entry::Missing ? e : second_.lookup(path);
}

std::vector<std::string> Overlay::list(std::string_view dir) const {
  // A directory found in both trees is listed from the first alone; the lists are not merged.
  if (first_.lookup(dir).kind == Entry::Directory) return first_.list(dir);
  return second_.list(dir);
}

}  // namespace rilo::embedfs
