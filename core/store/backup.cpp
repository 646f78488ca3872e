#include "core/store/backup.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/platform/platform.h"
#include "core/store/conn.h"

namespace rilo::store {

namespace fs = std::filesystem;

namespace {

// Pages copied while the connection is held: a few milliseconds of work, so
// a lane's receipt waits at most that long behind a backup.
constexpr int kPagesPerStep = 256;
constexpr auto kStepPause = std::chrono::milliseconds(1);
constexpr auto kBusyPause = std::chrono::milliseconds(20);
constexpr int kBusyTries = 500;

constexpr int kDefaultKeep = 7;

Error sqlite_failure(sqlite3* db, int rc) {
  // A backup step's failure is not recorded on the destination's handle,
  // which then reads "not an error": the code's own text is the cause.
  if (db && rc != SQLITE_DONE && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return Error{sqlite3_errmsg(db), {}};
  return Error{sqlite3_errstr(rc), {}};
}

// A destination handle that is always closed.
struct Dest {
  sqlite3* db = nullptr;
  ~Dest() { sqlite3_close_v2(db); }
};

Result<void> copy_online(DB& source, const fs::path& to, std::stop_token stop) {
  // A copy holds what the database holds: the owner's alone, like it.
  if (auto r = platform::make_private(to); !r) return r;
  Dest dest;
  int rc = sqlite3_open_v2(to.string().c_str(), &dest.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(dest.db, rc));

  detail::Conn& conn = detail::conn_of(source);
  sqlite3_backup* backup = nullptr;
  if (auto r = detail::with_connection(conn, [&](sqlite3* src) -> Result<void> {
        backup = sqlite3_backup_init(dest.db, "main", src, "main");
        if (!backup) return std::unexpected(sqlite_failure(dest.db, sqlite3_errcode(dest.db)));
        return {};
      });
      !r)
    return r;

  // Writes through the same connection between steps reach the copy too
  // (SQLite updates a running backup), so the copy is the database as it
  // stands when the last step ends.
  Result<void> outcome;
  int busy = 0;
  for (;;) {
    if (stop.stop_requested()) {
      outcome = fail("the copy was stopped");
      break;
    }
    rc = SQLITE_OK;
    auto step = detail::with_connection(conn, [&](sqlite3*) -> Result<void> {
      rc = sqlite3_backup_step(backup, kPagesPerStep);
      return {};
    });
    if (!step) {
      outcome = step;
      break;
    }
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      // A mutex is not fair: without a pause the next step would take the
      // connection again before a waiting lane's statement.
      std::this_thread::sleep_for(kStepPause);
      continue;
    }
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy < kBusyTries) {
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    outcome = std::unexpected(sqlite_failure(dest.db, rc));
    break;
  }
  // finish touches the source connection as well.
  int finished = SQLITE_OK;
  if (!detail::with_connection(conn, [&](sqlite3*) -> Result<void> {
        finished = sqlite3_backup_finish(backup);
        return {};
      }))
    finished = sqlite3_backup_finish(backup);  // closed meanwhile: SQLite keeps the handle until then
  if (!outcome) return outcome;
  if (finished != SQLITE_OK) return std::unexpected(sqlite_failure(dest.db, finished));
  rc = sqlite3_close_v2(dest.db);
  dest.db = nullptr;
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(nullptr, rc));
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  for (const char* side : {"-journal", "-wal", "-shm"}) fs::remove(p.string() + side, ec);
}

// The names of plain files in dir that begin with prefix and end with ".db".
Result<std::vector<std::string>> copies_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return failf("store: reading {}: {}", dir.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failf("store: reading {}: {}", dir.string(), ec.message());
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".db")) names.push_back(std::move(name));
  }
  if (ec) return failf("store: reading {}: {}", dir.string(), ec.message());
  return names;
}

Pruned prune_oldest(const fs::path& dir, std::string_view prefix, int keep, std::string_view what) {
  Pruned out;
  if (keep <= 0) keep = kDefaultKeep;
  auto names = copies_in(dir, prefix);
  if (!names) {
    out.failed = names.error();
    return out;
  }
  if (std::ssize(*names) <= keep) return out;
  std::sort(names->begin(), names->end());
  const auto excess = names->size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    if (!fs::remove(dir / (*names)[i], ec) && ec) {
      out.failed = Error{fmt::format("store: removing old {} {}: {}", what, (*names)[i], ec.message()), {}};
      return out;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace

Result<void> CheckCopy(const fs::path& path) {
  Dest copy;
  int rc = sqlite3_open_v2(path.string().c_str(), &copy.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(copy.db, rc));
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(copy.db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(copy.db, rc));
  rc = sqlite3_step(stmt);
  std::string verdict;
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure(copy.db, rc));
  if (verdict != "ok") return failf("integrity check: {}", verdict);
  return {};
}

Result<void> BackupTo(DB& db, const fs::path& path, std::stop_token stop) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    // The copies' folder is the owner's alone, like the copies.
    if (auto r = platform::make_dirs(dir, 0700); !r)
      return failf("store: preparing {}: {}", dir.string(), r.error().message);
  }
  std::error_code ec;
  if (fs::exists(path, ec)) return fail(fmt::format("store: {} already exists", path.string()), std::string(kExists));

  // A half-written or damaged copy never carries a backup's name.
  const fs::path part = path.string() + ".part";
  remove_quietly(part);
  if (auto r = copy_online(db, part, stop); !r) {
    remove_quietly(part);
    return failf("store: backing up to {}: {}", path.string(), r.error().message);
  }
  if (auto r = CheckCopy(part); !r) {
    remove_quietly(part);
    return failf("store: checking the copy {}: {}", path.string(), r.error().message);
  }
  if (fs::exists(path, ec)) {
    remove_quietly(part);
    return fail(fmt::format("store: {} already exists", path.string()), std::string(kExists));
  }
  fs::rename(part, path, ec);
  if (ec) {
    remove_quietly(part);
    return failf("store: backing up to {}: {}", path.string(), ec.message());
  }
  return {};
}

int RemoveUnfinished(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".part") || name.ends_with(".part-journal")) found.push_back(it->path());
  }
  for (const auto& p : found)
    if (fs::remove(p, ec)) ++removed;
  return removed;
}

int MakeCopiesPrivate(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  int narrowed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".db") continue;
    const auto mode = platform::file_mode(it->path());
    if (mode && (*mode & 0077) == 0) continue;
    if (platform::make_private(it->path())) ++narrowed;
  }
  return narrowed;
}

Pruned PruneBackups(const fs::path& dir, int keep) { return prune_oldest(dir, kBackupPrefix, keep, "backup"); }

Pruned PruneSnapshots(const fs::path& dir, int keep) {
  return prune_oldest(dir, kSnapshotPrefix, keep, "snapshot");
}

}  // namespace rilo::store
