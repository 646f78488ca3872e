// The back room's two conversations with the lanes, kept on disk so that a
// restart loses neither, and the answer times lanes measure:
//
//  - approval requests: mirrored from each lane's heartbeats (open, closed
//    when the lane stops listing them, decided centrally), with one decision
//    per request that waits until its lane acknowledges it;
//  - lane commands: asked by a manager, collected by the lane (the first
//    collection is remembered), answered once; a lane's automatic Z-report
//    lands in the same table as a command already done;
//  - response times: how long staff took to answer customers.
//
// Times are stored in stamp() form; a stored time that does not parse reads
// as the zero time. Lists come back in time order, not text order, so
// "…:00Z" sorts before "…:00.5Z".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/hub/hub.h"
#include "core/json/record.h"
#include "core/store/store.h"

namespace rilo::store {

// --- Approval requests and decisions ---------------------------------------

// The first fault of a heartbeat's approval list: a request without an id or
// raised at another lane. Checked before anything of the heartbeat is kept.
Result<void> check_approvals(std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list);

// Brings the lane's mirrored requests up to its list, all or nothing: new ones
// open, listed ones reopen (decided ones stay decided), open ones missing from
// the list close. Columns other than the state and last sighting keep the
// first sighting's values.
Result<void> SeeApprovals(DB& db, std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list);

// The same inside a caller's transaction.
Result<void> see_approvals(Tx& tx, std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list);

// Every open request, urgent first, then oldest first.
Result<std::vector<hub::ApprovalRequest>> OpenApprovals(DB& db);

// Records a decision on an open request and marks the request decided, in one
// step; fills the decision's lane, kind and line from the request. Errors a
// staff member reads: "запрос уже исчез с кассы" (no such request), "запрос
// уже обработан или исчез с кассы" (decided or closed).
Result<void> DecideApproval(DB& db, hub::ApprovalDecision& decision);

// The lane's decisions not yet acknowledged, oldest first.
Result<std::vector<hub::ApprovalDecision>> PendingDecisions(DB& db, std::string_view lane_id);

// Marks the lane's decision delivered; "решение не найдено" when it is
// unknown, another lane's, or already acknowledged.
Result<void> AckDecision(DB& db, std::string_view lane_id, std::string_view decision_id);

// --- Lane commands ---------------------------------------------------------

// The kind of a refund command, followed by the receipt's fiscal id.
inline constexpr std::string_view kRefundKind = "refund:";

// Queues a command, asked now (CreatedAt is not used). Refused with "эта касса
// уже получила такое поручение и ещё не ответила" while a command of exactly
// the same kind (suffix included) waits on that lane; a refund also while a
// refund of the same receipt waits on any other lane ("по этому чеку уже
// ждёт команда на возврат на кассе <lane>").
Result<void> AskLane(DB& db, const hub::Command& command);

// Unanswered commands of exactly this kind on every lane, oldest first.
Result<std::vector<hub::Command>> WaitingCommands(DB& db, std::string_view kind);

// The request ids of unfinished refunds whose command was sent again and is
// not answered yet.
Result<std::set<std::string, std::less<>>> RefundsAskedAgain(DB& db);

// The lane's unanswered commands, oldest first; marks those not yet taken as
// taken now. The same commands come back on every call until answered.
Result<std::vector<hub::Command>> LaneCommands(DB& db, std::string_view lane_id);

// Answers one of the lane's waiting commands; "поручение не найдено или уже
// закрыто" when there is none such.
Result<void> LaneAnswered(DB& db, std::string_view lane_id, std::string_view command_id, bool ok,
                          std::string_view detail);

// Files a lane's own report as a command already done by the scheduler, at
// its generation time (now when zero). The same report id again changes
// nothing.
Result<void> RecordLaneReport(DB& db, std::string_view lane_id, std::string_view report_id,
                              std::string_view kind, Time generated_at, std::string_view document);

// The lane's latest commands, done or not, newest first; a limit outside
// 1..100 means 20.
Result<std::vector<hub::Command>> RecentCommands(DB& db, std::string_view lane_id, int limit);

// --- Response times --------------------------------------------------------

// One staff member's answers in a period.
struct StaffResponses {
  std::string staff_id;
  std::string name;
  std::int64_t count = 0;
  std::int64_t median_ms = 0;
};

template <json::FieldsOf<StaffResponses> S, class V>
void fields(S& s, V& v) {
  v("staffId", s.staff_id);
  v("name", s.name);
  v("count", s.count);
  v("medianMs", s.median_ms);
}

// Response times of a period. The median is the wait at index
// floor(0.5 * (n - 1)) of the sorted waits, the 90th percentile at
// floor(0.9 * (n - 1)).
struct ResponseStats {
  std::int64_t count = 0;
  std::int64_t median_ms = 0;
  std::int64_t p90_ms = 0;
  std::int64_t worst_ms = 0;
  std::vector<StaffResponses> staff;            // slowest median first
  std::map<std::string, std::int64_t> by_kind;  // request kind -> answers
};

// The fault of an answer time that cannot be stored: one without a kind.
Result<void> check_response(const hub::Response& response);

// Stores one measured answer; a zero time is now. A request id already
// recorded is kept as it is (lanes report an answer in several heartbeats);
// answers without a request id are always added.
Result<void> RecordResponse(DB& db, const hub::Response& response);

// The same through a transaction's handle, with the time to use for a
// zero one.
Result<void> record_response_in(Queries& q, const hub::Response& response, Time now);

// The statistics of answers given in [from, to).
Result<ResponseStats> Responses(DB& db, Time from, Time to);

}  // namespace rilo::store
