#include "core/store/backup.h"

#include <system_error>

#include "core/platform/platform.h"

namespace rilo::store {

namespace fs = std::filesystem;

Result<void> BackupTo(DB& db, const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto r = platform::make_dirs(dir, 0755); !r)
      return failf("store: preparing {}: {}", dir.string(), r.error().message);
  }
  std::error_code ec;
  if (fs::exists(path, ec)) return failf("store: {} already exists", path.string());
  // VACUUM INTO takes no parameter: the path goes in as an SQL string
  // literal, its quotes doubled so that no path can end the literal.
  std::string target;
  for (char c : path.string()) {
    if (c == '\\') target += '/';
    else if (c == '\'') target += "''";
    else target += c;
  }
  if (auto r = db.script("VACUUM INTO '" + target + "'"); !r)
    return failf("store: backing up to {}: {}", path.string(), r.error().message);
  return {};
}

}  // namespace rilo::store
