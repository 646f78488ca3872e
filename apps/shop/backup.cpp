/*
 * Names, takes and prunes database copies of two kinds, daily and snapshot, in one folder. The
 * file name is the only record here that a copy was taken: store::BackupTo refuses a name that
 * exists, and that refusal keeps a day to one copy. The loop in run goes through
 * take_daily_if_missing, which logs a failure and leaves the retry to a later tick, while snapshot
 * hands its failure to the caller. Both prune only after a successful copy, each kind with its own
 * limit.
 */
#include "apps/shop/backup.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/store/backup.h"

namespace rilo::shop {

std::string daily_backup_name(Time day, int hour) {
  // Only the date comes from `day`; the hour is the argument, so each moment of one local day
  // gives the same name.
  LocalTime t = local_time(day);
  return fmt::format("rilo-{:04d}-{:02d}-{:02d}-{:02d}00.db", t.year, t.month, t.day, hour);
}

std::string snapshot_name(Time at, std::string_view reason) {
  LocalTime t = local_time(at);
  return fmt::format("snapshot-{:04d}-{:02d}-{:02d}-{:02d}{:02d}-{}.db", t.year, t.month, t.day,
                     t.hour, t.minute, reason);
}

void Backups::clear_leftovers() {
  if (int n = store::RemoveUnfinished(settings_.dir); n > 0)
    logger_.info("removed unfinished copies", {{"dir", settings_.dir.string()}, {"removed", n}});
  if (int n = store::MakeCopiesPrivate(settings_.dir); n > 0)
    logger_.info("copies made readable by this account only", {{"dir", settings_.dir.string()}, {"copies", n}});
}

bool Backups::take_daily_if_missing(Time t, std::stop_token stop) {
  const std::string name = daily_backup_name(t, settings_.hour);
  const auto path = settings_.dir / name;
  if (auto r = store::BackupTo(db_, path, stop); !r) {
    // A failure other than "already there" (a full disk, a folder that
    // cannot be written, a damaged copy) must be seen; the next tick in the
    // hour, or the next day, tries again.
    if (r.error().is(store::kExists)) {
      logger_.debug("backup not taken", {{"file", name}, {"err", r.error()}});
    } else {
      logger_.error("backup not taken", {{"file", name}, {"err", r.error()}});
    }
    return false;
  }
  auto pruned = store::PruneBackups(settings_.dir, settings_.keep);
  if (pruned.failed) logger_.warn("could not clear old backups", {{"err", *pruned.failed}});
  logger_.info("backup taken",
               {{"file", path.string()}, {"kept", settings_.keep}, {"removed", pruned.removed}});
  return true;
}

namespace {

// The text with the folder's path left out: "store: /srv/data/backups/x.db
// already exists" reads "store: x.db already exists".
std::string without_dir(std::string text, const std::filesystem::path& dir) {
  const std::string full = dir.string();
  // The form with the slash goes first. What the second pass still finds is the folder named on
  // its own, and that becomes its last part, "backups".
  for (const auto& [from, to] : {std::pair{full + "/", std::string()}, std::pair{full, dir.filename().string()}}) {
    // The search resumes after the inserted text. With a relative folder "backups", from and to
    // are equal in the second pass, and resuming at the same position would never end.
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Result<std::string> Backups::snapshot(std::string_view reason) {
  const std::string path = (settings_.dir / snapshot_name(clock_.now(), reason)).string();
  if (auto r = store::BackupTo(db_, path); !r) {
    // Staff read the reason; the server's paths stay in the log.
    logger_.error("a copy of the database could not be taken", {{"reason", reason}, {"err", r.error()}});
    return fail(without_dir(r.error().message, settings_.dir));
  }
  logger_.info("a copy of the database was taken before an irreversible change",
               {{"file", path}, {"reason", reason}});
  auto pruned = store::PruneSnapshots(settings_.dir, kSnapshotsKept);
  if (pruned.failed) logger_.warn("could not clear old snapshots", {{"err", *pruned.failed}});
  return path;
}

void Backups::run(std::stop_token stop, std::chrono::milliseconds tick) {
  // Covers a start after the backup hour: the day's copy is taken now, whatever the time.
  take_daily_if_missing(clock_.now(), stop);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  for (;;) {
    // Nothing notifies wake and the predicate is always false, so the wait ends on the tick or on
    // a stop request. The mutex guards no data; the wait needs a lock.
    wake.wait_for(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) return;
    const Time t = clock_.now();
    // A tick longer than an hour could step over the backup hour. With ten minutes, several ticks
    // fall into it and all after a successful one find the name taken.
    if (local_time(t).hour == settings_.hour) take_daily_if_missing(t, stop);
  }
}

}  // namespace rilo::shop
