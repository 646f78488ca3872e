/*
 * Wires up the state that the shop server's handlers share, and guards the parts that change while
 * it runs. Handlers that alter catalogue data are wrapped so that success refreshes the live
 * catalogue. Lane baskets and the snapshot hook each sit behind a reader-writer lock, and readers
 * take copies, so no lock outlives the call that took it.
 */
#include "apps/shop/internal/hubserver/context.h"

#include <chrono>


namespace rilo::hubserver {
// The catalogue's callback looks the hook up on each call, so OnSnapshot may install it after
// construction.
Context::Context(store::DB& db, log::Logger& log, const Clock& clock, std::string shop_name,
                 std::string lane_key, std::string import_key, std::string version, photos::Store* photos)
    : db(db),
      log(log),
      clock(clock),
      shop_name(std::move(shop_name)),
      lane_key(std::move(lane_key)),
      import_key(std::move(import_key)),
      version(std::move(version)),
      started_at(clock.now()),
      photos(photos),
      sessions(clock, {.lifetime = std::chrono::hours(8), .cookie = "rilo_shop"}),
      limiter(clock),
      confirmations(clock),
      slowdown(clock),
      catalogue(db, log, clock, photos,
                [this](std::string_view reason) -> Result<std::string> {
                  // No hook installed: no copy is taken.
                  return snapshot(reason).value_or(std::string());
                }),
      cabinet_(std::make_unique<exchange::Cabinet>(db, log, clock, catalogue)) {}

Context::~Context() = default;

// The returned handler captures this, so the Context must outlive it. A 204 triggers the rebuild,
// a 422 does not.
httpd::Handler Context::rebuilding_catalog(httpd::Handler handler) {
  return [this, handler = std::move(handler)](httpd::Request& req, httpd::Response& res) {
    handler(req, res);
    // A failed build is logged by the service, and lanes keep the last good one.
    if (res.status >= 200 && res.status < 300) (void)catalogue.live();
  };
}

void Baskets::remember(const std::string& lane_id, std::vector<hub::BasketLine> lines) {
  std::unique_lock lock(mu_);
  // An empty basket drops the lane's entry, which basketOf reports the same way as an unknown
  // lane.
  if (lines.empty()) {
    lines_.erase(lane_id);
  } else {
    lines_.insert_or_assign(lane_id, std::move(lines));
  }
}

std::vector<hub::BasketLine> Baskets::basketOf(std::string_view lane_id) const {
  std::shared_lock lock(mu_);
  auto it = lines_.find(lane_id);
  return it == lines_.end() ? std::vector<hub::BasketLine>{} : it->second;
}

void Context::OnSnapshot(SnapshotHook hook) {
  std::unique_lock lock(hook_mu_);
  snapshot_ = std::move(hook);
}

// nullopt means no hook is installed; a hook that ran and failed gives an engaged optional holding
// the error.
std::optional<Result<std::string>> Context::snapshot(std::string_view reason) {
  SnapshotHook hook;
  {
    std::shared_lock lock(hook_mu_);
    hook = snapshot_;
  }
  // Called outside the lock: a copy of a large database takes a while.
  if (!hook) return std::nullopt;
  return hook(reason);
}

}  // namespace rilo::hubserver
