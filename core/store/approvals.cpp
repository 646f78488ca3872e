// Approval requests and decisions, lane commands, response times.
#include "core/store/approvals.h"

#include <algorithm>

#include "core/json/json.h"

namespace rilo::store {
namespace {

constexpr std::string_view kGone = "запрос уже исчез с кассы";
constexpr std::string_view kDecided = "запрос уже обработан или исчез с кассы";

// Lists are ordered by rtrim(<time>, 'Z'): every stamp ends in "Z" and has
// no trailing zeros, so without the "Z" the texts sort as the instants do
// ("…:00" before "…:00.5", where "…:00Z" would sort after "…:00.5Z").

hub::ApprovalRequest request_of(const Row& row) {
  // Columns are read by position, so the SELECT in OpenApprovals must list them in this order. A
  // flag is true when its column holds exactly 1.
  return hub::ApprovalRequest{.id = row.text(0),
                              .lane_id = row.text(1),
                              .transaction_id = row.text(2),
                              .kind = row.text(3),
                              .line_id = row.int64(4),
                              .item = row.text(5),
                              .category = row.text(6),
                              .min_age = row.int64(7),
                              .detail = row.text(8),
                              .can_approve = row.int64(9) == 1,
                              .can_deny = row.int64(10) == 1,
                              .urgent = row.int64(11) == 1,
                              .since = read_stamp(row.view(12))};
}

// The columns command_of reads, in its order.
#define RILO_COMMAND_COLUMNS \
  "SELECT command_id, lane_id, kind, staff_id, staff_name, created_at, reason, lines, done_at, ok, detail, refund_id "

// A command counts as done once done_at holds text; no separate flag is stored. The refund id is
// the last column, 11, although it is set before the done fields here. Line items are kept as JSON
// text, and text that does not decode fails the whole command.
Result<hub::Command> command_of(const Row& row) {
  hub::Command c{.id = row.text(0),
                 .lane_id = row.text(1),
                 .kind = row.text(2),
                 .staff_id = row.text(3),
                 .staff_name = row.text(4),
                 .created_at = read_stamp(row.view(5)),
                 .reason = row.text(6),
                 .refund_id = row.text(11),
                 .done = !row.view(8).empty(),
                 .ok = row.int64(9) == 1,
                 .detail = row.text(10)};
  auto v = json::parse_first(row.view(7));
  if (!v) return fail_wrap(v.error(), "store: decoding command lines");
  if (auto r = json::read(*v, c.lines); !r) return fail_wrap(r.error(), "store: decoding command lines");
  return c;
}

// The statement must begin with RILO_COMMAND_COLUMNS, since command_of reads by position. One
// command that fails to decode ends the read with its error, and the commands gathered so far are
// not returned.
Result<std::vector<hub::Command>> read_commands(DB& db, std::string_view sql, Args args) {
  std::vector<hub::Command> out;
  auto r = db.query(sql, args, [&](const Row& row) -> Result<void> {
    auto c = command_of(row);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The wait at floor(share * (n - 1)) of a sorted list.
std::int64_t at_share(const std::vector<std::int64_t>& sorted, double share) {
  // The list must not be empty, or size() - 1 wraps around. The cast drops the fraction: with 10
  // waits, share 0.9 gives 8.1 and so index 8, and share 0.5 gives 4.5 and so index 4. With two
  // waits the median is the smaller one.
  auto i = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

// --- Approval requests and decisions ---------------------------------------

Result<void> check_approvals(std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list) {
  // An empty list passes: it means the lane has nothing waiting.
  for (const auto& a : list) {
    if (a.id.empty() || a.lane_id != lane_id)
      return failf("store: invalid approval request for lane {}", quote(lane_id));
  }
  return {};
}

Result<void> see_approvals(Tx& tx, std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list) {
  // Checked here as well as in SeeApprovals, because callers with their own transaction come
  // straight to this function.
  if (auto r = check_approvals(lane_id, list); !r) return r;
  // One stamp serves the whole list, so requests seen together share a last sighting, and those
  // that came without a start time share that too.
  const std::string now = stamp(tx.now());
  json::array ids;
  for (const auto& a : list) {
    // A request id already known keeps its row. If it was closed it becomes open again, and if it
    // was decided it stays so, which stops a lane that still lists it from offering it for a
    // second decision.
    auto r = tx.exec(
        "INSERT INTO approval_requests (request_id, lane_id, transaction_id, kind, line_id, item, category, "
        "min_age, detail, can_approve, can_deny, urgent, since_at, last_seen_at, state) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,'open') "
        "ON CONFLICT(request_id) DO UPDATE SET last_seen_at = excluded.last_seen_at, "
        "state = CASE WHEN approval_requests.state = 'decided' THEN 'decided' ELSE 'open' END",
        {a.id, lane_id, a.transaction_id, a.kind, a.line_id, a.item, a.category, a.min_age, a.detail,
         a.can_approve, a.can_deny, a.urgent, is_zero(a.since) ? now : stamp(a.since), now});
    if (!r) return fail_wrap(r.error(), "store: recording approval request");
    // The ids travel to the closing UPDATE as one JSON parameter that json_each turns into rows,
    // so the statement is the same for any number of them. An empty list becomes "[]"; NOT IN over
    // no rows is true, so all the lane's open requests close.
    ids.emplace_back(a.id);
  }
  // One statement closes every open request the lane no longer lists.
  auto c = tx.exec(
      "UPDATE approval_requests SET state = 'closed' WHERE lane_id = ? AND state = 'open' "
      "AND request_id NOT IN (SELECT value FROM json_each(?))",
      {lane_id, json::write(ids)});
  if (!c) return fail_wrap(c.error(), "store: closing approval requests");
  return {};
}

Result<void> SeeApprovals(DB& db, std::string_view lane_id, const std::vector<hub::ApprovalRequest>& list) {
  // A faulty list is turned away before a transaction is opened.
  if (auto r = check_approvals(lane_id, list); !r) return r;
  return db.transact([&](Tx& tx) { return see_approvals(tx, lane_id, list); });
}

Result<std::vector<hub::ApprovalRequest>> OpenApprovals(DB& db) {
  std::vector<hub::ApprovalRequest> out;
  // The test urgent = 1 is the one request_of uses, so the order agrees with the flag returned.
  // Requests with equal times keep the order of their rows.
  auto r = db.query(
      "SELECT request_id, lane_id, transaction_id, kind, line_id, item, category, min_age, detail, "
      "can_approve, can_deny, urgent, since_at FROM approval_requests WHERE state = 'open' "
      "ORDER BY urgent = 1 DESC, rtrim(since_at, 'Z'), rowid",
      {}, [&](const Row& row) { out.push_back(request_of(row)); });
  if (!r) return fail_wrap(r.error(), "store: reading open approval requests");
  return out;
}

Result<void> DecideApproval(DB& db, hub::ApprovalDecision& decision) {
  return db.transact([&](Tx& tx) -> Result<void> {
    std::string state;
    // Work goes on in a copy, so the caller's decision stays as it was if the request is not open
    // or a write fails. Lane, kind and line are overwritten from the stored request, whatever the
    // caller had put there.
    hub::ApprovalDecision d = decision;
    auto found = tx.query_one("SELECT state, lane_id, kind, line_id FROM approval_requests WHERE request_id = ?",
                              {decision.request_id}, [&](const Row& row) {
                                state = row.text(0);
                                d.lane_id = row.text(1);
                                d.kind = row.text(2);
                                d.line_id = row.int64(3);
                              });
    if (!found) return std::unexpected(found.error());
    // The outer result tells whether the query ran, the inner one whether a row was found.
    if (!*found) return fail(std::string(kGone));
    // The state is read in the transaction that changes it, so of two people deciding one request
    // the second finds it decided and no second decision is recorded.
    if (state != "open") return fail(std::string(kDecided));
    auto r = tx.exec(
        "INSERT INTO approval_decisions (decision_id, request_id, lane_id, kind, line_id, action, staff_id, "
        "staff_name, role, reason, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {d.id, d.request_id, d.lane_id, d.kind, d.line_id, d.action, d.staff_id, d.staff_name, d.role, d.reason,
         stamp(d.at)});
    if (!r) return fail_wrap(r.error(), "store: recording approval decision");
    auto u = tx.exec("UPDATE approval_requests SET state = 'decided' WHERE request_id = ?", {d.request_id});
    if (!u) return fail_wrap(u.error(), "store: recording approval decision");
    // Handed back only after both writes have succeeded.
    decision = std::move(d);
    return {};
  });
}

Result<std::vector<hub::ApprovalDecision>> PendingDecisions(DB& db, std::string_view lane_id) {
  std::vector<hub::ApprovalDecision> out;
  // Reading marks nothing as delivered. A decision comes back on each call until AckDecision fills
  // its delivered_at, so a lane that lost a reply gets it again.
  auto r = db.query(
      "SELECT decision_id, request_id, lane_id, kind, line_id, action, staff_id, staff_name, role, reason, "
      "created_at FROM approval_decisions WHERE lane_id = ? AND delivered_at = '' "
      "ORDER BY rtrim(created_at, 'Z'), rowid",
      {lane_id}, [&](const Row& row) {
        out.push_back(hub::ApprovalDecision{.id = row.text(0),
                                            .request_id = row.text(1),
                                            .lane_id = row.text(2),
                                            .kind = row.text(3),
                                            .line_id = row.int64(4),
                                            .action = row.text(5),
                                            .staff_id = row.text(6),
                                            .staff_name = row.text(7),
                                            .role = row.text(8),
                                            .reason = row.text(9),
                                            .at = read_stamp(row.view(10))});
      });
  if (!r) return fail_wrap(r.error(), "store: reading pending decisions");
  return out;
}

Result<void> AckDecision(DB& db, std::string_view lane_id, std::string_view decision_id) {
  // The condition on an empty delivered_at keeps the time of the first acknowledgement when a lane
  // repeats it; the repeat then changes no row and gets the error below.
  auto r = db.exec(
      "UPDATE approval_decisions SET delivered_at = ? WHERE decision_id = ? AND lane_id = ? AND delivered_at = ''",
      {stamp(db.now()), decision_id, lane_id});
  if (!r) return std::unexpected(r.error());
  if (r->rows == 0) return fail("решение не найдено");
  return {};
}

// --- Lane commands ---------------------------------------------------------

Result<void> AskLane(DB& db, const hub::Command& command) {
  if (command.id.empty() || command.lane_id.empty() || command.kind.empty())
    return fail("store: a command needs an id, a lane and a kind");
  // Encoded before the transaction begins, so the connection is not held for it.
  const std::string lines = json::write(json::to_value(command.lines));
  // The count and the insert hold the connection together, so two managers
  // asking at once cannot both queue the same kind.
  return db.transact([&](Tx& tx) -> Result<void> {
    // A receipt's refund may go to a lane other than the one that issued
    // it, so a waiting refund of the same receipt is looked for on every lane.
    const bool refund = command.kind.starts_with(kRefundKind);
    // The bound refund flag widens the search: when true, the OR accepts every lane; when false,
    // only the command's own lane matches. The kind is compared whole, so "refund:42" does not
    // block "refund:43". Ordering by a match with the own lane puts that one first, so if both it
    // and another lane have the command waiting, the message is about the own lane.
    auto waiting = tx.query_text(
        "SELECT lane_id FROM lane_commands WHERE done_at = '' AND kind = ? AND (lane_id = ? OR ?) "
        "ORDER BY lane_id = ? DESC LIMIT 1",
        {command.kind, command.lane_id, refund, command.lane_id});
    if (!waiting) return std::unexpected(waiting.error());
    // Holds the lane of the waiting command, or nothing when the new one may be queued.
    if (*waiting) {
      if (**waiting == command.lane_id) return fail("эта касса уже получила такое поручение и ещё не ответила");
      return fail(fmt::format("по этому чеку уже ждёт команда на возврат на кассе {}", **waiting));
    }
    // The creation time comes from the transaction's clock, not from the command, so the order of
    // the queue follows the time of asking.
    auto r = tx.exec(
        "INSERT INTO lane_commands (command_id, lane_id, kind, staff_id, staff_name, created_at, reason, lines, "
        "refund_id) VALUES (?,?,?,?,?,?,?,?,?)",
        {command.id, command.lane_id, command.kind, command.staff_id, command.staff_name, stamp(tx.now()),
         command.reason, lines, command.refund_id});
    if (!r) return fail_wrap(r.error(), "store: recording a lane command");
    return {};
  });
}

Result<std::vector<hub::Command>> WaitingCommands(DB& db, std::string_view kind) {
  // The kind must match in full: for a refund that means the prefix with the fiscal id, as the
  // bare prefix does not find "refund:42".
  return read_commands(db,
                       RILO_COMMAND_COLUMNS "FROM lane_commands WHERE kind = ? AND done_at = '' "
                                            "ORDER BY rtrim(created_at, 'Z'), rowid",
                       {kind});
}

Result<std::set<std::string, std::less<>>> RefundsAskedAgain(DB& db) {
  // A refund asked for again more than once appears once. The transparent comparison lets callers
  // search by string_view without building a string.
  std::set<std::string, std::less<>> out;
  auto r = db.query("SELECT refund_id FROM lane_commands WHERE done_at = '' AND refund_id != ''", {},
                    [&](const Row& row) { out.insert(row.text(0)); });
  if (!r) return fail_wrap(r.error(), "store: reading refunds asked again");
  return out;
}

Result<std::vector<hub::Command>> LaneCommands(DB& db, std::string_view lane_id) {
  auto out = read_commands(db,
                           RILO_COMMAND_COLUMNS "FROM lane_commands WHERE lane_id = ? AND done_at = '' "
                                                "ORDER BY rtrim(created_at, 'Z'), rowid",
                           {lane_id});
  // With nothing waiting, the update below is skipped, so a lane that polls while idle causes no
  // write.
  if (!out || out->empty()) return out;
  // Only the first collection is remembered; a lane polls again anyway if
  // this fails.
  (void)db.exec("UPDATE lane_commands SET taken_at = ? WHERE lane_id = ? AND done_at = '' AND taken_at = ''",
                {stamp(db.now()), lane_id});
  return out;
}

Result<void> LaneAnswered(DB& db, std::string_view lane_id, std::string_view command_id, bool ok,
                          std::string_view detail) {
  // Matching on the lane keeps one lane from closing another's command, and matching on an empty
  // done_at keeps the first answer when a second arrives. Setting done_at takes the command out of
  // LaneCommands and WaitingCommands and lets AskLane queue the same kind again.
  auto r = db.exec(
      "UPDATE lane_commands SET done_at = ?, ok = ?, detail = ? WHERE command_id = ? AND lane_id = ? AND done_at = ''",
      {stamp(db.now()), ok, detail, command_id, lane_id});
  if (!r) return std::unexpected(r.error());
  if (r->rows == 0) return fail("поручение не найдено или уже закрыто");
  return {};
}

Result<void> RecordLaneReport(DB& db, std::string_view lane_id, std::string_view report_id,
                              std::string_view kind, Time generated_at, std::string_view document) {
  if (lane_id.empty() || report_id.empty() || kind.empty() || document.empty())
    return fail("store: an automatic report needs a lane, id, kind and document");
  // The one stamp fills the created, taken and done times, so RecentCommands places the report by
  // when it was generated, not by when it arrived.
  const std::string at = stamp(is_zero(generated_at) ? db.now() : generated_at);
  // The row is written as already taken and done, so it is not handed to the lane and does not
  // block AskLane. The document goes into detail, and lines gets "[]" because command_of fails on
  // text that is not JSON.
  auto r = db.exec(
      "INSERT INTO lane_commands (command_id, lane_id, kind, staff_id, staff_name, created_at, reason, lines, "
      "taken_at, done_at, ok, detail) VALUES (?,?,?,'scheduler','Автоматически',?,'окончание времени работы','[]',?,?,1,?) "
      "ON CONFLICT(command_id) DO NOTHING",
      {report_id, lane_id, kind, at, at, at, document});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<hub::Command>> RecentCommands(DB& db, std::string_view lane_id, int limit) {
  // A limit out of range is replaced, not clamped: 150 gives 20, not 100.
  if (limit < 1 || limit > 100) limit = 20;
  return read_commands(db,
                       RILO_COMMAND_COLUMNS "FROM lane_commands WHERE lane_id = ? "
                                            "ORDER BY rtrim(created_at, 'Z') DESC, rowid DESC LIMIT ?",
                       {lane_id, limit});
}

// --- Response times --------------------------------------------------------

Result<void> check_response(const hub::Response& response) {
  if (response.kind.empty()) return fail("store: a response needs a kind");
  return {};
}

Result<void> record_response_in(Queries& q, const hub::Response& response, Time now) {
  if (auto r = check_response(response); !r) return r;
  const Time at = is_zero(response.at) ? now : response.at;
  // The number of rows written is not looked at, so an answer already recorded returns success
  // just like a new one, and a lane may repeat it freely.
  auto r = q.exec(
      "INSERT INTO responses (request_id, lane_id, kind, staff_id, staff_name, action, waited_ms, at) "
      "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING",
      {response.request_id, response.lane_id, response.kind, response.staff_id, response.staff_name,
       response.action, response.waited_ms, stamp(at)});
  if (!r) return fail_wrap(r.error(), "store: recording a response");
  return {};
}

Result<void> RecordResponse(DB& db, const hub::Response& response) {
  // The connection itself serves as the query handle, so the insert runs here without a
  // transaction of its own.
  return record_response_in(db, response, db.now());
}

Result<ResponseStats> Responses(DB& db, Time from, Time to) {
  ResponseStats out;
  std::vector<std::int64_t> all;
  std::vector<StaffResponses> staff;              // in order of first answer
  std::vector<std::vector<std::int64_t>> waits;   // beside staff
  std::map<std::string, std::size_t> index;       // staff id -> place in staff
  // Compared without the "Z" (see above), so that an answer half a second
  // after "from" is inside the range; responses_moment serves the condition.
  auto r = db.query("SELECT kind, staff_id, staff_name, waited_ms FROM responses "
                    "WHERE rtrim(at, 'Z') >= ? AND rtrim(at, 'Z') < ?",
                    {stamp_key(from), stamp_key(to)}, [&](const Row& row) {
                      // Counted before the staff id is looked at, so the counts by kind add up to
                      // the overall count.
                      out.by_kind[row.text(0)] += 1;
                      const std::int64_t wait = row.int64(3);
                      all.push_back(wait);
                      std::string id = row.text(1);
                      // An answer without a staff id stays in the overall figures but belongs to
                      // no member, so the members' counts can add up to less than the total.
                      if (id.empty()) return;
                      // For a new id, the current size of staff is the place its entry is about to
                      // take. The map copies the id, which is why it can still be moved into the
                      // entry below.
                      auto [it, added] = index.try_emplace(id, staff.size());
                      if (added) {
                        staff.push_back(StaffResponses{.staff_id = std::move(id)});
                        // Both vectors must grow together, since one index is used for staff and
                        // waits.
                        waits.emplace_back();
                      }
                      waits[it->second].push_back(wait);
                      auto& member = staff[it->second];
                      // Takes the first name that is not empty, so an answer recorded without one
                      // does not leave the member nameless.
                      if (member.name.empty()) member.name = row.text(2);
                    });
  if (!r) return fail_wrap(r.error(), "store: reading responses");
  // With no answers the zeros stand; at_share must not be given an empty list.
  if (all.empty()) return out;
  std::sort(all.begin(), all.end());
  out.count = static_cast<std::int64_t>(all.size());
  // For waits of 1000, 2000, 3000 and 10000 ms, 0.5 * 3 gives index 1 and a median of 2000, 0.9 *
  // 3 gives index 2 and a 90th percentile of 3000, and the worst is 10000.
  out.median_ms = at_share(all, 0.5);
  out.p90_ms = at_share(all, 0.9);
  out.worst_ms = all.back();
  for (std::size_t i = 0; i < staff.size(); ++i) {
    auto& list = waits[i];
    // Never empty here, because a member's list is created together with its first wait.
    std::sort(list.begin(), list.end());
    staff[i].count = static_cast<std::int64_t>(list.size());
    staff[i].median_ms = at_share(list, 0.5);
  }
  // Must come after the loop: once staff is reordered, its places no longer match those in waits
  // and index. Members with equal medians keep their earlier order.
  std::stable_sort(staff.begin(), staff.end(),
                   [](const StaffResponses& a, const StaffResponses& b) { return a.median_ms > b.median_ms; });
  out.staff = std::move(staff);
  return out;
}

#undef RILO_COMMAND_COLUMNS

}  // namespace rilo::store
