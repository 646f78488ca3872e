/*
 * Takes the lanes' heartbeats, stores them in batches from one thread, and answers the lane list
 * and the health check. A heartbeat is checked as a whole first; then its basket goes to memory
 * and the rest to HeartbeatWriter::see, which waits a bounded time for run() to store it. mu_
 * guards the queue, the tickets and the stop flag, and is released during the database write.
 * laneStates joins the stored rows with the baskets in memory.
 */
#include "apps/shop/internal/hubserver/lanes.h"

#include "core/store/approvals.h"
#include "core/store/lanes.h"
#include "core/store/products.h"
#include "core/store/shared.h"

namespace rilo::hubserver {

std::optional<std::vector<hub::LaneState>> laneStates(Context& ctx) {
  auto rows = store::Lanes(ctx.db);
  if (!rows) {
    ctx.log.error("could not read the lanes", {{"err", rows.error()}});
    return std::nullopt;
  }
  // One reading of the clock serves all rows, so the lanes are judged stale against the same
  // moment.
  const Time now = ctx.clock.now();
  std::vector<hub::LaneState> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    hub::LaneState s = store::state_of(row);
    s.lines = ctx.baskets.basketOf(row.lane_id);
    s.stale = store::stale(row.last_seen, now);
    out.push_back(std::move(s));
  }
  return out;
}

// The thread uses the mutex, the queue and both conditions as soon as it starts, so thread_ must
// stay the last member declared.
HeartbeatWriter::HeartbeatWriter(store::DB& db, log::Logger& log)
    : db_(db), log_(log), thread_([this] { run(); }) {}

HeartbeatWriter::~HeartbeatWriter() {
  {
    // Set under the mutex, so run() cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::optional<Result<void>> HeartbeatWriter::see(store::Sighting sighting, std::chrono::milliseconds wait) {
  // Shared with the queue, because run() still fills in the ticket after a caller has stopped
  // waiting.
  auto ticket = std::make_shared<Ticket>();
  std::unique_lock lock(mu_);
  // The key is a copy of the lane id, so the sighting can be moved from afterwards.
  auto [it, added] = waiting_.try_emplace(sighting.lane.lane_id);
  Waiting& w = it->second;
  if (added) {
    w.sighting = std::move(sighting);
  } else {
    // The newer report replaces the row and the requests; no answer time
    // may be lost.
    w.sighting.lane = std::move(sighting.lane);
    w.sighting.approvals = std::move(sighting.approvals);
    for (auto& answer : sighting.responses) w.sighting.responses.push_back(std::move(answer));
  }
  // The caller of a replaced heartbeat keeps its ticket and gets the merged one's result.
  w.tickets.push_back(ticket);
  wake_.notify_one();
  // The wait releases the mutex and run() may take the queue away, so w must not be used after it.
  if (!finished_.wait_for(lock, wait, [&] { return ticket->done; })) return std::nullopt;
  return ticket->result;
}

void HeartbeatWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    // An empty queue here means stopping; a stop with heartbeats waiting writes them first.
    if (waiting_.empty()) return;
    // Heartbeats that arrive during the write gather in the emptied queue for the next round.
    auto batch = std::exchange(waiting_, {});
    lock.unlock();
    std::vector<store::Sighting> rows;
    rows.reserve(batch.size());
    for (auto& [lane, w] : batch) rows.push_back(std::move(w.sighting));
    Result<void> stored = store::SeeHeartbeats(db_, rows);
    if (!stored)
      log_.error("could not record heartbeats",
                 {{"lanes", static_cast<std::int64_t>(rows.size())}, {"err", stored.error()}});
    lock.lock();
    for (auto& [lane, w] : batch) {
      for (auto& t : w.tickets) {
        // The batch is one transaction, so its failure is reported to all callers in it.
        t->done = true;
        t->result = stored;
      }
    }
    finished_.notify_all();
  }
}

std::vector<Route> Lanes::routes() {
  return {
      {"GET", "/api/v1/health", Guard::Lane, bind(&Lanes::health)},
      {"POST", "/api/v1/lanes", Guard::Lane, bind(&Lanes::heartbeat)},
      {"GET", "/api/v1/lanes", Guard::Lane, bind(&Lanes::laneList)},
  };
}

void Lanes::health(Request&, Response& res) {
  // A store that cannot count answers 0: the check is about the server.
  hub::Health h{.ok = true,
                .store = store::storeName(ctx_.db, ctx_.shop_name),
                .version = ctx_.version,
                .lanes = store::lane_count(ctx_.db).value_or(0),
                .articles = store::Count(ctx_.db).value_or(0),
                .now = ctx_.clock.now(),
                .started_at = ctx_.started_at};
  write_json(res, 200, json::to_value(h));
}

void Lanes::heartbeat(Request& req, Response& res) {
  auto hb = read_json<hub::Heartbeat>(req);
  if (!hb) return bad_request(res, hb.error());
  const std::string& lane = hb->lane_id;
  if (lane.empty()) return write_error(res, 400, "no_lane", "касса без идентификатора");

  // The whole report is checked before any of it is kept, so a refused one
  // leaves the basket, the lane's row and its requests as they were.
  // What the lane sent is wrong, not the database: 422, and nothing kept.
  if (auto r = store::check_approvals(lane, hb->approvals); !r) {
    ctx_.log.warn("a heartbeat was refused", {{"lane", log::clip(lane)}, {"err", r.error()}});
    return write_error(res, 422, "bad_heartbeat", "запрос подтверждения без номера или от другой кассы");
  }
  for (auto& answer : hb->responses) {
    if (answer.lane_id.empty()) answer.lane_id = lane;
    if (auto r = store::check_response(answer); !r) {
      ctx_.log.warn("could not record a response time", {{"lane", log::clip(lane)}, {"err", r.error()}});
      return write_error(res, 422, "bad_heartbeat", "время ответа без вида запроса");
    }
  }

  const Time now = ctx_.clock.now();
  ctx_.baskets.remember(lane, std::move(hb->lines));
  // Braces evaluate left to right, so lane_of reads the heartbeat before its approvals and
  // responses are moved out.
  auto stored = writer_.see({store::lane_of(*hb, now), std::move(hb->approvals), std::move(hb->responses)},
                            ctx_.heartbeat_wait);
  // No result yet is not an error: the lane gets 200 and the writer stores the row later.
  if (stored && !*stored) return db_error(res, stored->error());
  write_json(res, 200,
             json::object{{"now", json::to_value(now)}, {"ok", true}, {"receiptEmail", ctx_.mailbox.mailReady()}});
}

void Lanes::laneList(Request&, Response& res) {
  auto states = laneStates(ctx_);
  // null means the read failed; an empty array means no lane has reported.
  write_json(res, 200, json::object{{"lanes", states ? json::to_value(*states) : json::value(nullptr)}});
}

}  // namespace rilo::hubserver
