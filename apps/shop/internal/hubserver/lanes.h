// Lanes reporting themselves: the heartbeat (the lane's row, its live basket,
// its open approval requests and the answer times it measured), the lane
// list with the staleness rule, and the lanes' health check.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "core/hub/hub.h"
#include "core/store/lanes.h"

namespace rilo::hubserver {

// Every lane ever seen, in lane-id order, as last reported, with its live
// basket and whether it is stale now. nullopt when the lanes cannot be read
// (logged).
std::optional<std::vector<hub::LaneState>> laneStates(Context& ctx);

// Stores heartbeats from one thread of its own, every lane that reported
// since the last write in one transaction. A lane's later heartbeat replaces
// its earlier one still waiting (answer times add up). A heartbeat waits for
// its transaction up to a bound: a long write (a 1C price list) holds the
// database for seconds, and the lanes are then answered without waiting for
// it and stored as soon as it is free.
class HeartbeatWriter {
 public:
  HeartbeatWriter(store::DB& db, log::Logger& log);
  // Stores whatever still waits, then stops.
  ~HeartbeatWriter();
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

  // The store's answer for the heartbeat, or nullopt when it still waits
  // after `wait` (it is stored later; a failure then is logged).
  std::optional<Result<void>> see(store::Sighting sighting, std::chrono::milliseconds wait);

 private:
  struct Ticket {
    bool done = false;
    Result<void> result;
  };
  struct Waiting {
    store::Sighting sighting;
    std::vector<std::shared_ptr<Ticket>> tickets;
  };
  void run();

  store::DB& db_;
  log::Logger& log_;
  std::mutex mu_;
  std::condition_variable wake_;      // something waits, or stopping
  std::condition_variable finished_;  // a transaction ended
  std::map<std::string, Waiting> waiting_;  // by lane id
  bool stopping_ = false;
  std::thread thread_;
};

class Lanes final : public Feature {
 public:
  explicit Lanes(Context& ctx) : ctx_(ctx), writer_(ctx.db, ctx.log) {}
  std::vector<Route> routes() override;

 private:
  void health(Request& req, Response& res);
  void heartbeat(Request& req, Response& res);
  void laneList(Request& req, Response& res);

  Context& ctx_;
  HeartbeatWriter writer_;
};

}  // namespace rilo::hubserver
