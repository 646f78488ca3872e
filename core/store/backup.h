// Copies of the whole database, written by SQLite itself while the server
// keeps running: complete and consistent even under concurrent writes.
#pragma once

#include <filesystem>

#include "core/errors/errors.h"
#include "core/store/store.h"

namespace rilo::store {

// Writes a copy of the database to a new file at path, creating its folder
// (0755) when missing. Fails when the file already exists.
Result<void> BackupTo(DB& db, const std::filesystem::path& path);

}  // namespace rilo::store
