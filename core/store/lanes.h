// The lanes table: the last heartbeat of every lane, kept across restarts.
// A lane's row is created by its first heartbeat and never deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/hub/hub.h"
#include "core/store/store.h"

namespace rilo::store {

// One row of the lanes table.
struct Lane {
  std::string lane_id;
  std::string store_name;
  std::string version;
  bool online = false;
  std::string health;
  bool shift_open = false;
  std::string phase;
  std::string total;  // money text, as the lane sent it
  std::int64_t items = 0;
  std::int64_t requests = 0;
  std::string catalog;
  std::int64_t backlog = 0;
  Time last_seen = kZeroTime;  // the zero time when the stored text does not parse
};

// A lane is stale when more than this has passed since it was last seen.
inline constexpr auto kStaleAfter = std::chrono::seconds(35);
bool stale(Time last_seen, Time now);

// The row a heartbeat makes, last seen at `at`.
Lane lane_of(const hub::Heartbeat& hb, Time at);
// The heartbeat fields of a stored row, with "at" and "lastSeen" set to its
// last seen time; no lines, approvals or responses, and not stale.
hub::LaneState state_of(const Lane& lane);

// Stores the lane's row, replacing every column of an earlier one. A zero
// last seen takes the store's clock.
Result<void> SeeLane(DB& db, Lane lane);
// What one heartbeat stores: the lane's row, the open requests it lists and
// the answer times it measured.
struct Sighting {
  Lane lane;
  std::vector<hub::ApprovalRequest> approvals;
  std::vector<hub::Response> responses;
};

// Stores heartbeats of several lanes in one transaction, all or nothing: for
// each in turn the lane's row (SeeLane), its requests (SeeApprovals) and its
// answer times (RecordResponse), with their errors.
Result<void> SeeHeartbeats(DB& db, const std::vector<Sighting>& batch);

// Every lane ordered by lane id.
Result<std::vector<Lane>> Lanes(DB& db);
// How many lanes have ever reported.
Result<std::int64_t> lane_count(DB& db);

}  // namespace rilo::store
