// What every feature of the service shares: the database, the clock, the
// log, the access keys, the staff sessions with the sign-in limiter, the
// lanes' live baskets, the catalogue service and the shop's mailbox. Created
// once by Server and handed to each feature.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/shop/internal/catalogue/catalogue.h"
#include "apps/shop/internal/exchange/exchange.h"
#include "apps/shop/internal/hubserver/mailbox.h"
#include "core/authgate/authgate.h"
#include "core/cache/cache.h"
#include "core/clock/clock.h"
#include "core/config/config.h"
#include "core/errors/errors.h"
#include "core/httpd/encoding.h"
#include "core/httpd/httpd.h"
#include "core/hub/hub.h"
#include "core/log/log.h"
#include "core/products/live.h"
#include "core/staffsession/staffsession.h"

namespace rilo::store {
class DB;
}

namespace rilo::releases {
class Mirror;
}

namespace rilo::photos {
class Store;
}

namespace rilo::photofetch {
class Fetcher;
}

namespace rilo::hubserver {


// The lanes' live baskets by lane id, as their last heartbeats carried them;
// in memory only, so empty after a restart.
class Baskets {
 public:
  // Keeps the lane's lines; no lines forgets the lane's basket.
  void remember(const std::string& lane_id, std::vector<hub::BasketLine> lines);
  // The lane's remembered lines; none when it has no basket.
  std::vector<hub::BasketLine> basketOf(std::string_view lane_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<hub::BasketLine>, std::less<>> lines_;
};

struct Context {
  Context(store::DB& db, log::Logger& log, const Clock& clock, std::string shop_name,
          std::string lane_key, std::string import_key, std::string version, photos::Store* photos);
  ~Context();

  store::DB& db;
  log::Logger& log;
  const Clock& clock;
  const std::string shop_name;  // "storeName" of server.json
  const std::string lane_key;
  const std::string import_key;
  const std::string version;
  const Time started_at;
  std::string build_os;  // "linux/amd64": what the floor view shows of this build
  // The release mirror; none when this server hands out no updates.
  releases::Mirror* mirror = nullptr;
  // The product photographs; none when this server keeps none.
  photos::Store* const photos;
  // What fetches spreadsheet photo links; none: each photo job makes its own.
  const photofetch::Fetcher* fetcher = nullptr;
  // Stops serving in order once the current replies are out, then starts
  // the program installed at the path in place of this process. Installed
  // by start-up; none means updates cannot restart the server.
  std::function<void(std::string program)> restart;
  // The program file an update replaces; empty: the running executable.
  std::string program;
  // The national catalogue's search address ("nctUrl" of server.json);
  // empty: the register's own.
  std::string nct_url;
  // Where other machines of the shop reach this server ("http://host:port",
  // the start-up banner's addresses); empty when only this machine can.
  std::vector<std::string> shop_urls;
  staffsession::Store<config::Staff> sessions;
  authgate::Limiter limiter;  // sign-in failures by peer host
  // Wrong PINs confirming a change, by session and by staff member, with
  // the sign-in's rules: the fifth ends the session and locks both out.
  authgate::Limiter confirmations;
  // Wrong sign-ins by staff code from any address: a growing delay.
  authgate::SlowDown slowdown;
  Baskets baskets;
  Mailbox mailbox;  // receipt mail settings, set at start-up and by the console
  // How long a heartbeat waits for its write before it is answered and
  // stored later: a 1C price list holds the database for seconds, and a busy
  // disk can hold a commit for a few hundred milliseconds.
  std::chrono::milliseconds heartbeat_wait{50};

  // Every change to the catalogue, and the live catalogue lanes read.
  catalogue::Service catalogue;
  // A handler that changes the catalogue or the configuration, made to
  // rebuild the live catalogue after a successful answer and before the reply
  // leaves: the writer waits for the build instead of the first lane lookup.
  httpd::Handler rebuilding_catalog(httpd::Handler handler);
  // The whole catalogue as lanes download it, built once per catalogue
  // version and shared by every download of that version.
  cache::Latest<std::string, httpd::SharedBody> catalog_download;

  // Takes a copy of the database before an irreversible change and returns
  // its path; installed at start-up.
  using SnapshotHook = std::function<Result<std::string>(std::string_view reason)>;
  void OnSnapshot(SnapshotHook hook);
  // The hook's answer; nullopt when none is installed (no copy is taken).
  std::optional<Result<std::string>> snapshot(std::string_view reason);

  // The tarvo cabinet: its client and settings, the receipt queue to 1C
  // and the background work (tarvo.h).
  exchange::Cabinet& cabinet() { return *cabinet_; }

 private:
  std::shared_mutex hook_mu_;  // guards snapshot_
  SnapshotHook snapshot_;
  // Last, so that its background work ends before anything it uses goes.
  std::unique_ptr<exchange::Cabinet> cabinet_;
};

}  // namespace rilo::hubserver
