#include "apps/shop/backup.h"

#include <fmt/format.h>

#include "core/store/backup.h"

namespace rilo::shop {

std::string snapshot_name(Time at, std::string_view reason) {
  LocalTime t = local_time(at);
  return fmt::format("snapshot-{:04d}-{:02d}-{:02d}-{:02d}{:02d}-{}.db", t.year, t.month, t.day,
                     t.hour, t.minute, reason);
}

Result<std::string> take_snapshot(store::DB& db, const std::filesystem::path& backups_dir,
                                 const Clock& clock, log::Logger& logger, std::string_view reason) {
  const std::string path = (backups_dir / snapshot_name(clock.now(), reason)).string();
  if (auto r = store::BackupTo(db, path); !r) return std::unexpected(r.error());
  logger.info("a copy of the database was taken before an irreversible change",
              {{"file", path}, {"reason", reason}});
  return path;
}

}  // namespace rilo::shop
