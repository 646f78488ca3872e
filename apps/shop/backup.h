// Copies of the database in <data dir>/backups: the snapshot a handler asks
// for right before an irreversible change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/log/log.h"
#include "core/store/store.h"

namespace rilo::shop {

inline constexpr std::string_view kBackupsDir = "backups";

// "snapshot-YYYY-MM-DD-HHMM-<reason>.db" in this machine's local time.
std::string snapshot_name(Time at, std::string_view reason);

// Takes a snapshot into backups_dir and returns its path. Two in the same
// minute with the same reason: the second fails ("already exists").
Result<std::string> take_snapshot(store::DB& db, const std::filesystem::path& backups_dir,
                                 const Clock& clock, log::Logger& logger, std::string_view reason);

}  // namespace rilo::shop
