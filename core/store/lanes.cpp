// The lanes table.
#include "core/store/lanes.h"

#include "core/store/approvals.h"

namespace rilo::store {

// The comparison is strict: at exactly 35 s a lane still counts as fresh, at 35 s plus 1 ns it is
// stale. A last_seen later than now gives a negative difference, so a lane whose time runs ahead
// is never stale.
bool stale(Time last_seen, Time now) { return now - last_seen > kStaleAfter; }

// The caller's time becomes last_seen; the heartbeat's own hb.at and its lines are dropped. The
// named initialisers must stay in the order Lane declares its fields, or this does not compile.
Lane lane_of(const hub::Heartbeat& hb, Time at) {
  return Lane{.lane_id = hb.lane_id,
              .store_name = hb.store_name,
              .version = hb.version,
              .online = hb.online,
              .health = hb.health,
              .shift_open = hb.shift_open,
              .phase = hb.phase,
              .total = hb.total,
              .items = hb.items,
              .requests = hb.requests,
              .catalog = hb.catalog,
              .backlog = hb.backlog,
              .last_seen = at};
}

hub::LaneState state_of(const Lane& lane) {
  hub::LaneState s;
  s.lane_id = lane.lane_id;
  s.store_name = lane.store_name;
  s.version = lane.version;
  s.online = lane.online;
  s.health = lane.health;
  s.shift_open = lane.shift_open;
  s.phase = lane.phase;
  s.total = lane.total;
  s.items = lane.items;
  s.requests = lane.requests;
  s.catalog = lane.catalog;
  s.backlog = lane.backlog;
  // A row keeps a single time, so both fields get it.
  s.at = lane.last_seen;
  s.last_seen = lane.last_seen;
  return s;
}

namespace {

// Taking Queries lets the same statement run directly on the DB for SeeLane or inside the open
// transaction for SeeHeartbeats.
Result<void> see_lane(Queries& q, Lane lane, Time now) {
  if (lane.lane_id.empty()) return fail("store: a heartbeat needs a lane id");
  // Done before binding, so the zero time is never stored. The lane is a copy, and the caller's
  // value keeps its zero.
  if (is_zero(lane.last_seen)) lane.last_seen = now;
  // Values bind by position, so the column list, the thirteen placeholders and the value list must
  // stay in step. A new column also needs its line in the update part, otherwise a later heartbeat
  // would leave the old value standing.
  auto r = q.exec(
      "INSERT INTO lanes (lane_id, store_name, version, online, health, shift_open, phase, total, items, "
      "requests, catalog, backlog, last_seen) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(lane_id) DO UPDATE SET store_name=excluded.store_name, version=excluded.version, "
      "online=excluded.online, health=excluded.health, shift_open=excluded.shift_open, "
      "phase=excluded.phase, total=excluded.total, items=excluded.items, requests=excluded.requests, "
      "catalog=excluded.catalog, backlog=excluded.backlog, last_seen=excluded.last_seen",
      {lane.lane_id, lane.store_name, lane.version, lane.online, lane.health, lane.shift_open, lane.phase,
       lane.total, lane.items, lane.requests, lane.catalog, lane.backlog, stamp(lane.last_seen)});
  if (!r) return failf("store: recording the heartbeat of {}: {}", lane.lane_id, r.error().message);
  return {};
}

}  // namespace

Result<void> SeeLane(DB& db, Lane lane) { return see_lane(db, std::move(lane), db.now()); }

Result<void> SeeHeartbeats(DB& db, const std::vector<Sighting>& batch) {
  if (batch.empty()) return {};
  // An error returned from the work undoes the rows of lanes already handled in this batch.
  return db.transact([&](Tx& tx) -> Result<void> {
    for (const auto& s : batch) {
      if (auto r = see_lane(tx, s.lane, tx.now()); !r) return r;
      // Called for an empty list too. The lane id goes along because a request that names another
      // lane is refused, which fails the whole batch.
      if (auto r = see_approvals(tx, s.lane.lane_id, s.approvals); !r) return r;
      for (const auto& answer : s.responses) {
        if (auto r = record_response_in(tx, answer, tx.now()); !r) return r;
      }
    }
    return {};
  });
}

Result<std::vector<Lane>> Lanes(DB& db) {
  std::vector<Lane> out;
  auto r = db.query(
      "SELECT lane_id, store_name, version, online, health, shift_open, phase, total, items, requests, "
      "catalog, backlog, last_seen FROM lanes ORDER BY lane_id",
      {}, [&](const Row& row) {
        // Indexes follow the SELECT order. A flag is true only for a stored 1, so 2 reads as
        // false.
        out.push_back(Lane{.lane_id = row.text(0),
                           .store_name = row.text(1),
                           .version = row.text(2),
                           .online = row.int64(3) == 1,
                           .health = row.text(4),
                           .shift_open = row.int64(5) == 1,
                           .phase = row.text(6),
                           .total = row.text(7),
                           .items = row.int64(8),
                           .requests = row.int64(9),
                           .catalog = row.text(10),
                           .backlog = row.int64(11),
                           .last_seen = read_stamp(row.view(12))});
      });
  if (!r) return fail_wrap(r.error(), "store: reading the lanes");
  return out;
}

Result<std::int64_t> lane_count(DB& db) {
  auto n = db.query_int("SELECT count(*) FROM lanes");
  if (!n) return fail_wrap(n.error(), "store: counting the lanes");
  return n->value_or(0);
}

}  // namespace rilo::store
