// The 1C exchange: the tarvo cabinet's live client and settings with the
// hook that writes them back to server.json, the durable queue of receipts
// for 1C (each queued with its receipt, in one transaction) and its delivery,
// the price-list pull with its cursor (applied through the catalogue
// service), and the background work: a loop that wakes every minute to push
// receipts and pull when the period has passed, and a worker that delivers
// queued receipts as soon as they are recorded.
//
// Thread rules: every method may be called from any thread; settings live
// under one lock that is never held across a call out; delivery runs never
// overlap; stop() ends every cabinet call in flight and waits for the work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "apps/shop/internal/catalogue/catalogue.h"
#include "core/clock/clock.h"
#include "core/feed/feed.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/sales/sales.h"
#include "core/store/outbox.h"
#include "core/tarvo/tarvo.h"

namespace rilo::store {
class DB;
}

namespace rilo::exchange {

// The outbox kind of receipts waiting for 1C.
inline constexpr std::string_view kTarvoSale = "tarvo-sale";

class Cabinet {
 public:
  // Writes the whole settings record back (to server.json).
  using SaveHook = std::function<Result<void>(const tarvo::Config&)>;

  // Error kinds of replace_settings.
  static constexpr std::string_view kOff = "tarvo_off";          // no save hook
  static constexpr std::string_view kInvalid = "invalid_tarvo";  // the edit refused the settings
  static constexpr std::string_view kSaveFailed = "save";        // the hook failed

  Cabinet(store::DB& db, log::Logger& log, const Clock& clock, catalogue::Service& catalogue);
  ~Cabinet();  // stops the background work
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // A client for the settings, or none when they are not Configured.
  // The cabinet as the exchange uses it: what pulls the price list and what
  // sends receipts (one client may be both).
  struct Connection {
    std::shared_ptr<tarvo::Puller> puller;
    std::shared_ptr<tarvo::SalePusher> pusher;
  };
  static Connection client_for(const tarvo::Config& settings);

  // Installs the client (none: the cabinet is off) with its settings.
  void UseTarvo(Connection cabinet, tarvo::Config settings);
  void OnTarvoSave(SaveHook hook);

  struct State {
    std::shared_ptr<tarvo::Puller> client;
    std::shared_ptr<tarvo::SalePusher> pusher;  // none: receipts are not sent
    tarvo::Config settings;
    bool editable = false;  // a save hook is installed
  };
  State tarvoState() const;

  // Replaces the settings: edit makes the new ones from the current ones
  // (or refuses them), the hook writes them, and a new client (without
  // tokens) is installed with them. Saves and cursor updates run one at a
  // time, so neither undoes the other.
  Result<void> replace_settings(const std::function<Result<tarvo::Config>(const tarvo::Config&)>& edit);

  // --- Background work ---
  // Starts the loop (one tick per period) and the receipt worker, which
  // first delivers whatever an earlier run left queued.
  void start(std::chrono::milliseconds period = std::chrono::minutes(1));
  // Ends every cabinet call in flight and waits for the background work.
  void stop();
  // Raised by stop(); console pulls are bound to it too.
  std::stop_token stopping() const { return stop_.get_token(); }
  // One tick: wake the receipt worker when receipts go to 1C, and pull when
  // the period has passed since the last timed pull.
  void tick(std::stop_token stop);

  // --- Receipts ---
  // The queue item of a receipt when receipts go to 1C; none otherwise (a
  // receipt recorded then is never sent).
  std::optional<store::OutboxItem> sale_item(const sales::Sale& sale) const;
  // A receipt was queued: the worker starts a delivery run.
  void deliver_soon();
  // One delivery run; runs never overlap. Receipts go in queue order; one
  // that 1C refuses, or that the settings cannot describe, waits with its
  // reason behind the others; any other failure ends the run so that later
  // receipts do not overtake it. Delivered receipts leave the queue, and so
  // do unreadable ones (logged).
  void drainTarvoSales(std::stop_token stop, tarvo::SalePusher& pusher);

  // --- Price list ---
  struct Pulled {
    feed::Result result;
    std::optional<Error> cursor;  // the catalogue changed but the cursor was not saved
  };
  // Fetches the price list since the cursor, applies it to the articles
  // the shop knows and moves the cursor to the pull's start.
  Result<Pulled> pullTarvo(std::stop_token stop, tarvo::Puller& puller);

  // The document the console shows: settings without the password, the
  // receipt queue and the lanes.
  json::value tarvoStatus();

 private:
  // The save hook and the settings, copied under the lock.
  std::pair<SaveHook, tarvo::Config> hook_and_settings() const;
  // Offers one queued receipt; false when the run must end there.
  bool deliver(std::stop_token stop, tarvo::SalePusher& pusher, const store::OutboxItem& item,
               const tarvo::Articles& articles);
  Result<void> advanceTarvoCursor(Time started, const tarvo::Config& pulled_with);
  void run_loop(std::stop_token stop, std::chrono::milliseconds period);
  void run_worker(std::stop_token stop);
  json::value tarvoQueue(std::int64_t& count);
  json::value tarvoLanes();

  store::DB& db_;
  log::Logger& log_;
  const Clock& clock_;
  catalogue::Service& catalogue_;

  mutable std::mutex tarvoMu_;  // guards the four below; never held across a call out
  std::shared_ptr<tarvo::Puller> client_;
  std::shared_ptr<tarvo::SalePusher> pusher_;
  tarvo::Config settings_;
  SaveHook save_;
  Time last_pull_ = kZeroTime;  // start of the last timed pull

  std::mutex save_mu_;        // one settings save or cursor update at a time
  std::mutex tarvoSendMu_;    // one delivery run at a time

  std::stop_source stop_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;  // guarded by wake_mu_
  std::jthread loop_, worker_;
};

// Parses the pull cursor: blank gives the zero time (a full pull). Error:
// "неверное время последней выгрузки Tarvo "<text>": <cause>".
Result<Time> parseTarvoCursor(std::string_view text);

}  // namespace rilo::exchange
