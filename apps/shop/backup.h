// Copies of the database in <data dir>/backups: one a day at the configured
// hour, kept to the configured number, and the snapshot a handler asks for
// right before an irreversible change, of which the newest 20 are kept.
// Every copy is checked before it gets its name (store::BackupTo), and older
// copies are pruned only after a new one passed.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/log/log.h"
#include "core/store/store.h"

namespace rilo::shop {

inline constexpr std::string_view kBackupsDir = "backups";
// Snapshots are taken on demand and would otherwise pile up for good.
inline constexpr int kSnapshotsKept = 20;
inline constexpr auto kBackupTick = std::chrono::minutes(10);

// "rilo-YYYY-MM-DD-HH00.db": the local day of `day` and the backup hour.
std::string daily_backup_name(Time day, int hour);

// "snapshot-YYYY-MM-DD-HHMM-<reason>.db" in this machine's local time.
std::string snapshot_name(Time at, std::string_view reason);

struct BackupSettings {
  std::filesystem::path dir;  // <data dir>/backups
  int hour = 3;               // 0..23, local time
  int keep = 7;               // daily copies kept
};

class Backups {
 public:
  Backups(store::DB& db, BackupSettings settings, const Clock& clock, log::Logger& logger)
      : db_(db), settings_(std::move(settings)), clock_(clock), logger_(logger) {}

  // Removes what copies cut off by a crash left; call before serving, while
  // no copy is being written.
  void clear_leftovers();

  // Takes the backup of t's day unless it is there, then prunes. "Already
  // there" is the normal case and stays quiet; any other failure is logged
  // at ERROR and nothing is pruned. True when a copy was taken.
  bool take_daily_if_missing(Time t, std::stop_token stop = {});

  // Takes a snapshot and returns its path; two in the same minute with the
  // same reason: the second fails ("already exists"). Older snapshots beyond
  // kSnapshotsKept are removed afterwards.
  Result<std::string> snapshot(std::string_view reason);

  // The daily loop: the day's backup at once if missing, then a check every
  // tick during the backup hour, until stop.
  void run(std::stop_token stop, std::chrono::milliseconds tick = kBackupTick);

 private:
  store::DB& db_;
  BackupSettings settings_;
  const Clock& clock_;
  log::Logger& logger_;
};

}  // namespace rilo::shop
