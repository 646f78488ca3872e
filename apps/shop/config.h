// server.json: the process's own settings, read at start-up and rewritten by
// the mail and cabinet settings saves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/mail/mail.h"
#include "core/tarvo/tarvo.h"

namespace rilo::shop {

namespace fs = std::filesystem;

// The cabinet settings ("tarvo" record) belong to the cabinet client.
using TarvoConfig = tarvo::Config;

// The SMTP settings ("mail" record), described by the mail module.
using MailConfig = mail::Config;

// The record of server.json, keys in file order.
struct Config {
  std::string StoreName;
  std::string Addr;
  std::string DataDir;
  std::string LaneToken;
  std::string ImportToken;
  std::int64_t BackupHour = 0;
  std::int64_t BackupKeep = 0;
  std::string UpdateURL;
  // The publisher's Ed25519 key in standard Base64, replacing the built-in
  // one; empty: the built-in key.
  std::string UpdateKey;
  // The national catalogue's whole search address (a proxy, or a stand-in
  // in tests); empty: the register's own.
  std::string NctURL;
  // Names the console may be opened by besides IP addresses, "localhost"
  // and this machine's name (a name the shop's router gives the server).
  std::vector<std::string> Hosts;
  TarvoConfig Tarvo;
  MailConfig Mail;
};

template <json::FieldsOf<Config> C, class V>
void fields(C& c, V& v) {
  v("storeName", c.StoreName);
  v("addr", c.Addr);
  v("dataDir", c.DataDir);
  v("laneToken", c.LaneToken);
  v("importToken", c.ImportToken);
  v("backupHour", c.BackupHour);
  v("backupKeep", c.BackupKeep);
  v("updateUrl", c.UpdateURL);
  v.omit("updateKey", c.UpdateKey);
  v.omit("nctUrl", c.NctURL);
  v.omit("hosts", c.Hosts);
  v("tarvo", c.Tarvo);  // always written, even when empty
  v("mail", c.Mail);
}

// The file text: two-space indentation and a final line feed.
std::string Encode(const Config& c);

// Empty or out-of-range values replaced by their defaults; the lane and
// import keys are left alone.
void fill_in(Config& c, std::string_view builtin_update_url);

// Joins a directory from server.json onto the base directory. An absolute
// value is joined too, never taken on its own.
fs::path join_under(const fs::path& base, std::string_view rel);

// server.json at a path. Reads and rewrites are serialised, so two saves at
// the same moment each see the other's change.
class ConfigFile {
 public:
  // The built-in release-manifest address fills an empty "updateUrl".
  explicit ConfigFile(fs::path path, std::string builtin_update_url);

  const fs::path& path() const { return path_; }

  struct Loaded {
    Config config;
    bool created = false;  // the file did not exist and was just written
  };
  // Reads the file with the fill-in rules, creating it with new keys when it
  // does not exist.
  Result<Loaded> Load();

  // Re-read, replace one record, write the whole file back.
  Result<void> save_mail(const MailConfig& mail);
  Result<void> save_tarvo(const TarvoConfig& tarvo);

 private:
  Result<Loaded> load_locked();
  Result<void> write_locked(const Config& c);

  fs::path path_;
  std::string builtin_update_url_;
  std::mutex mu_;
};

}  // namespace rilo::shop
