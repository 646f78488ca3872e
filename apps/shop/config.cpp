/*
 * Reads server.json into a Config, fills its gaps, and writes the file on the first run and on
 * each settings save. Load and the saves take the mutex once and then use load_locked and
 * write_locked, which expect it held; std::mutex is not recursive, so a save must not call Load. A
 * save reads, changes one record and writes everything back, so filled-in defaults become part of
 * the file.
 */
#include "apps/shop/config.h"

#include <boost/json/parse.hpp>

#include "core/config/uid.h"
#include "core/money/money.h"
#include "core/platform/platform.h"
#include "core/release/release.h"
#include "core/text/text.h"

namespace rilo::shop {

std::string Encode(const Config& c) { return json::write_indented(json::to_value(c)) + "\n"; }

namespace {

// First-run values, also what an empty value is filled in with.
constexpr std::string_view kStoreName = "Магазин";
constexpr std::string_view kAddr = "0.0.0.0:8090";
constexpr std::string_view kDataDir = "data";
constexpr std::int64_t kBackupHour = 3;
constexpr std::int64_t kBackupKeep = 7;

}  // namespace

void fill_in(Config& c, std::string_view builtin_update_url) {
  if (c.Addr.empty()) c.Addr = kAddr;
  if (c.DataDir.empty()) c.DataDir = kDataDir;
  if (c.StoreName.empty()) c.StoreName = kStoreName;
  if (c.UpdateURL.empty()) c.UpdateURL = builtin_update_url;
  // Hour 0 is midnight and stays, so a file without the key backs up at 0, not 3; 24 or -1 becomes
  // 3.
  if (c.BackupHour < 0 || c.BackupHour > 23) c.BackupHour = kBackupHour;
  if (c.BackupKeep <= 0) c.BackupKeep = kBackupKeep;
}

fs::path join_under(const fs::path& base, std::string_view rel) {
  // Joined as text because the path operator / drops the base when its right side is absolute.
  std::string joined = base.string();
  if (!rel.empty()) joined += "/" + std::string(rel);
  // Works on the text alone, without the disk. "/srv/shop/./a/../b" becomes "/srv/shop/b", but
  // "/srv/shop/data/" keeps its slash for the next step.
  fs::path out = fs::path(joined).lexically_normal();
  // "a/b/" and "a/b" name the same directory; keep the short form.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

ConfigFile::ConfigFile(fs::path path, std::string builtin_update_url)
    : path_(std::move(path)), builtin_update_url_(std::move(builtin_update_url)) {}

Result<ConfigFile::Loaded> ConfigFile::Load() {
  std::lock_guard lock(mu_);
  return load_locked();
}

Result<void> ConfigFile::write_locked(const Config& c) {
  if (auto r = platform::make_dirs(path_.parent_path(), 0755); !r) return r;
  // Mode 0600 because the file holds the lane and import keys and the mail password.
  return platform::write_file_atomic(path_, Encode(c), 0600);
}

Result<ConfigFile::Loaded> ConfigFile::load_locked() {
  const std::string path = path_.string();
  auto text = platform::read_file(path_);
  // Only a missing file counts as a first run. Any other read error is returned further down, so
  // an existing file is not replaced by one with new keys.
  if (!text && text.error().is(platform::kNotFound)) {
    auto lane = config::NewToken();
    if (!lane) return std::unexpected(lane.error());
    auto import = config::NewToken();
    if (!import) return std::unexpected(import.error());
    Config c{.StoreName = std::string(kStoreName),
             .Addr = std::string(kAddr),
             .DataDir = std::string(kDataDir),
             .LaneToken = *lane,
             .ImportToken = *import,
             .BackupHour = kBackupHour,
             .BackupKeep = kBackupKeep};
    if (auto r = write_locked(c); !r) return std::unexpected(r.error());
    // The file keeps its empty "updateUrl"; the run uses the built-in one.
    fill_in(c, builtin_update_url_);
    return Loaded{std::move(c), true};
  }
  if (!text) return failf("reading {}: {}", path, text.error().message);

  Config c;
  boost::system::error_code ec;
  json::value v = boost::json::parse(*text, ec);
  if (ec) return failf("{} is not valid JSON: {}", path, ec.message());
  // A file holding only null reads as an empty record; the missing lane key
  // then stops start-up.
  if (!v.is_null()) {
    if (auto r = json::read(v, c); !r) return failf("{} is not valid JSON: {}", path, r.error().message);
  }
  fill_in(c, builtin_update_url_);
  if (text::trim_space(c.LaneToken).empty())
    return failf("{} has no laneToken; the tills would have no way to authenticate", path);
  // Parsed only to reject a bad key at load; the Config keeps the text. A blank value counts as no
  // key.
  if (!text::trim_space(c.UpdateKey).empty()) {
    if (auto key = release::ParseKey(c.UpdateKey); !key) return failf("{}: updateKey: {}", path, key.error().message);
  }
  return Loaded{std::move(c), false};
}

Result<void> ConfigFile::save_mail(const MailConfig& mail) {
  std::lock_guard lock(mu_);
  // Read under the lock that also covers the write, so the other save's record is carried over. A
  // file that fails its checks returns here, before anything is written.
  auto loaded = load_locked();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->config.Mail = mail;
  return write_locked(loaded->config);
}

Result<void> ConfigFile::save_tarvo(const TarvoConfig& tarvo) {
  std::lock_guard lock(mu_);
  auto loaded = load_locked();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->config.Tarvo = tarvo;
  return write_locked(loaded->config);
}

}  // namespace rilo::shop
