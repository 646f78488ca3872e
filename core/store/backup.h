// Copies of the whole database, written by SQLite itself while the server
// keeps running: complete and consistent even under concurrent writes. A copy
// is written under a temporary name, checked, and only then given its name,
// so a file with a backup's name is always one that opened and passed
// SQLite's integrity check.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/errors/errors.h"
#include "core/store/store.h"

namespace rilo::store {

// Error kind of a copy refused because its file is already there (the
// normal case for a daily backup taken earlier the same day).
inline constexpr std::string_view kExists = "exists";

// Daily backups are "rilo-<date>-<hour>.db"; snapshots before a change are
// "snapshot-<date>-<time>-<reason>.db". Both sort by name in date order.
inline constexpr std::string_view kBackupPrefix = "rilo-";
inline constexpr std::string_view kSnapshotPrefix = "snapshot-";

// Writes a copy of the database to a new file at path, creating its folder
// (0755) when missing. Fails when the file already exists (kind kExists).
// The copy is made a few pages at a time, each step holding the connection
// only for a moment, so other statements run in between; a stop request
// abandons it between steps. Nothing is left under path unless the whole
// copy was written and passed CheckCopy.
Result<void> BackupTo(DB& db, const std::filesystem::path& path, std::stop_token stop = {});

// Opens the file as a database and runs SQLite's integrity check on it.
Result<void> CheckCopy(const std::filesystem::path& path);

// Removes the temporary files of copies a crash cut off (".part" and their
// journals) from dir; returns how many went.
int RemoveUnfinished(const std::filesystem::path& dir);
// Makes the folder and every copy in it the owner's alone (0700 and 0600):
// copies written by older versions were readable by everyone, and they hold
// PIN hashes and register passwords. Returns how many copies it narrowed.
int MakeCopiesPrivate(const std::filesystem::path& dir);

// What a pruning removed, and the failure that stopped it, if any.
struct Pruned {
  int removed = 0;
  std::optional<Error> failed;
};

// Removes the oldest daily backups in dir beyond keep (0 or less counts as
// 7). Snapshots and other files are never touched; a missing dir removes
// nothing.
Pruned PruneBackups(const std::filesystem::path& dir, int keep);

// The same for the snapshots taken before changes; daily backups are never
// touched.
Pruned PruneSnapshots(const std::filesystem::path& dir, int keep);

}  // namespace rilo::store
