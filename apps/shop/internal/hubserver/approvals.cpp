/*
 * Connects staff at the console with the lanes through the store: console handlers save decisions
 * and commands, and a lane finds them at its next poll, so neither side waits for the other. A
 * decision goes from an open request through decideApproval to decisions and ends at ackDecision.
 * A command starts in askLane or refundAgain, goes out through laneCommands and is closed by
 * laneAnswered, after which laneHistory still shows it. Handlers share nothing but the context, so
 * a check made here can go stale, and the store has the last word on saving.
 */
#include "apps/shop/internal/hubserver/approvals.h"

#include <algorithm>
#include <set>

#include "apps/shop/internal/hubserver/session.h"
#include "core/hub/hub.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/store/approvals.h"
#include "core/store/lanes.h"
#include "core/store/sales.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

// The same constant recognises a refund kind, cuts the receipt id out of it in askLane and builds
// it again in refundAgain, so the three cannot drift apart.
constexpr std::string_view kRefundPrefix = store::kRefundKind;

// A staff decision on an approval request.
struct DecideBody {
  std::string pin;
  std::string request_id;
  std::string action;  // "approve" or "deny"
  std::string reason;
};

template <json::FieldsOf<DecideBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("requestId", r.request_id);
  v("action", r.action);
  v.omit("reason", r.reason);
}

// A manager's command for one lane.
struct AskBody {
  std::string pin;
  std::string lane_id;
  std::string kind;
  std::string reason;
  std::vector<std::int64_t> lines;  // line indexes of a refund; none: all that is left
  bool other_lane = false;          // a refund the manager sends to a lane that did not issue the receipt
};

// A body without "laneId" or "kind" still reads and leaves the string empty, so askLane has to
// check for empty values itself. A value of the wrong type, such as text for "lines", fails the
// reading.
template <json::FieldsOf<AskBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v.omit("reason", r.reason);
  v.omit("lines", r.lines);
  v.omit("otherLane", r.other_lane);
}

// A manager's request to send an unfinished refund's command again.
struct AgainBody {
  std::string pin;
  std::string request_id;
};

template <json::FieldsOf<AgainBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("requestId", r.request_id);
}

// Returns its own copy, so the result stays valid whatever happens to the header or body it was
// cut from.
std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// The calling lane as it names itself.
std::string lane_of(const Request& req) { return trimmed(req.header("X-Lane")); }

// What a lane can be asked to do; the two prefixed kinds name their terminal
// or receipt after the colon.
bool known_kind(std::string_view kind) {
  // The comparison is exact: "XREPORT" or a kind with a blank before it is unknown.
  if (kind == "xreport" || kind == "zclose" || kind == "openshift") return true;
  for (std::string_view prefix : {std::string_view("checkterminal:"), kRefundPrefix}) {
    // The prefix alone is not enough. "checkterminal:" has 14 characters and is refused, while
    // "checkterminal:T1" has 16 and passes. A refund prefix followed by blanks also passes here
    // and is stopped later, in refundable.
    if (kind.size() > prefix.size() && kind.starts_with(prefix)) return true;
  }
  return false;
}

// Whether the lane has ever reported to the server.
Result<bool> known_lane(Context& ctx, std::string_view lane_id) {
  // Ids are compared exactly as stored, so the caller must pass a trimmed one.
  auto lanes = store::Lanes(ctx.db);
  if (!lanes) return std::unexpected(lanes.error());
  return std::any_of(lanes->begin(), lanes->end(), [&](const store::Lane& l) { return l.lane_id == lane_id; });
}

// Why a refund of these lines of the receipt cannot be asked of the lane,
// if it cannot: the receipt must be this lane's (or the manager chose
// another lane the server knows, when the receipt's own cannot do it), have
// something left to refund, and the lines (none: all that is left) must be
// its own, free and named once.
Result<void> refundable(Context& ctx, std::string_view fiscal_id, std::string_view lane_id,
                        const std::vector<std::int64_t>& lines, bool other_lane) {
  // known_kind accepts blanks after the colon, so the id can still turn out empty here.
  const std::string id = trimmed(fiscal_id);
  if (id.empty()) return fail("не указан чек");
  // Two levels to unpack: the outer result tells whether the store could be read, the inner one
  // whether it holds such a receipt.
  auto sale = store::Sale(ctx.db, id);
  if (!sale) return std::unexpected(sale.error());
  if (!*sale) return fail("чека " + id + " нет в журнале магазина");
  // When the receipt belongs to the asked lane this block is skipped, so other_lane changes
  // nothing there and the lane need not have reported before.
  if ((*sale)->lane_id != lane_id) {
    if (!other_lane) return fail("этот чек выдала касса " + (*sale)->lane_id + " — возврат делает она");
    auto known = known_lane(ctx, lane_id);
    if (!known) return std::unexpected(known.error());
    if (!*known) return fail(fmt::format("касса {} ещё ни разу не выходила на связь с сервером", lane_id));
  }
  // Must come before the loop over lines: an empty list means all that is left and passes that
  // loop untouched, so this is what stops a refund of nothing.
  if (!sales::refundable(**sale)) return fail("по этому чеку возвращать уже нечего");
  auto held = sales::refunded_lines(**sale);
  // Catches a line named twice in one request. For {2, 2} the first insert succeeds and the second
  // reports false, which refuses the whole request, not just the repeat.
  std::set<std::int64_t> seen;
  for (auto line : lines) {
    bool exists = std::any_of((*sale)->lines.begin(), (*sale)->lines.end(),
                              [&](const sales::Line& l) { return l.index == line; });
    if (!exists || held.contains(line) || !seen.insert(line).second)
      return fail("выбранная позиция уже возвращена или отсутствует в чеке");
  }
  return {};
}

// Answers a lane's poll with what `read` gives for the lane named in
// "X-Lane", wrapped in the List record.
template <class List, class Read>
void answer_poll(const Request& req, Response& res, Read read) {
  // List is named by the caller and Read is deduced from the lambda. The blank check comes before
  // read runs, because reading can change the store: collecting commands marks them taken.
  const std::string lane = lane_of(req);
  if (lane.empty()) return write_error(res, 400, "no_lane", "касса не передала свой идентификатор");
  auto list = read(lane);
  if (!list) return db_error(res, list.error());
  write_json(res, 200, json::to_value(List{std::move(*list)}));
}

}  // namespace

std::vector<Route> Approvals::routes() {
  // The limit is the default one; it is written out because the kind of work comes after it in a
  // route. Routes that check no PIN leave out both.
  constexpr auto body = httpd::kDefaultBodyLimit;
  // Console actions check a PIN (Argon2): the slow pool.
  constexpr auto slow = httpd::Work::Slow;
  return {
      {"GET", "/api/v1/decisions", Guard::Lane, bind(&Approvals::decisions)},
      {"POST", "/api/v1/decisions/{id}/ack", Guard::Lane, bind(&Approvals::ackDecision)},
      {"POST", "/api/admin/approval", Guard::Staff, bind(&Approvals::decideApproval), body, slow},
      {"GET", "/api/v1/commands", Guard::Lane, bind(&Approvals::laneCommands)},
      {"PUT", "/api/v1/commands/{id}", Guard::Lane, bind(&Approvals::laneAnswered)},
      {"POST", "/api/v1/reports", Guard::Lane, bind(&Approvals::laneReport)},
      {"POST", "/api/admin/lane/command", Guard::Staff, bind(&Approvals::askLane), body, slow},
      {"GET", "/api/admin/lane/commands", Guard::Staff, bind(&Approvals::laneHistory)},
      {"POST", "/api/admin/refund/again", Guard::Staff, bind(&Approvals::refundAgain), body, slow},
  };
}

// --- Lanes -------------------------------------------------------------------

void Approvals::decisions(Request& req, Response& res) {
  // Reading does not use a decision up. It goes out on every poll until the lane acknowledges it,
  // so a reply lost on the way is made good by the next poll.
  answer_poll<hub::DecisionList>(req, res, [&](const std::string& lane) { return store::PendingDecisions(ctx_.db, lane); });
}

void Approvals::ackDecision(Request& req, Response& res) {
  // The lane goes in along with the decision id, so one lane cannot acknowledge what was meant for
  // another. A second acknowledgement finds nothing and gets 404.
  if (auto r = store::AckDecision(ctx_.db, lane_of(req), req.param("id")); !r)
    return write_error(res, 404, "not_found", r.error().message);
  write_json(res, 200, json::object{{"ok", true}});
}

void Approvals::laneCommands(Request& req, Response& res) {
  // Collecting marks the commands taken.
  answer_poll<hub::CommandList>(req, res, [&](const std::string& lane) { return store::LaneCommands(ctx_.db, lane); });
}

void Approvals::laneAnswered(Request& req, Response& res) {
  // A blank lane is not refused here. It goes to the store, which finds no command for it, and the
  // answer is 404.
  const std::string lane = lane_of(req);
  auto body = read_json<hub::CommandResult>(req);
  if (!body) return bad_request(res, body.error());
  const std::string id(req.param("id"));
  // body->ok tells whether the lane managed the job; the status of this reply tells whether its
  // answer was recorded. A failed job reported properly therefore still gets 200.
  if (auto r = store::LaneAnswered(ctx_.db, lane, id, body->ok, body->detail); !r)
    return write_error(res, 404, "not_found", r.error().message);
  ctx_.log.info("a till answered the back room", {{"lane", log::clip(lane)}, {"command", log::clip(id)}, {"ok", body->ok}});
  write_json(res, 200, json::object{{"ok", true}});
}

void Approvals::laneReport(Request& req, Response& res) {
  const std::string lane = lane_of(req);
  auto report = read_json<hub::AutomaticReport>(req);
  if (!report) return bad_request(res, report.error());
  // The kind is settled here, while an empty lane, id or document is left for the store to refuse.
  if (report->kind != "zclose") return write_error(res, 422, "bad_kind", "ожидался Z-отчёт");
  // The id is chosen by the lane, not made here. A lane that lost our reply can send the report
  // again under the same id and it is stored once.
  if (auto r = store::RecordLaneReport(ctx_.db, lane, report->id, report->kind, report->generated_at,
                                       report->detail);
      !r)
    return write_error(res, 422, "report", r.error().message);
  ctx_.log.info("an automatic fiscal report arrived", {{"lane", log::clip(lane)}, {"report", log::clip(report->id)}});
  write_json(res, 200, json::object{{"ok", true}});
}

// --- The console ---------------------------------------------------------------

void Approvals::decideApproval(Request& req, Response& res) {
  auto body = read_json<DecideBody>(req);
  if (!body) return bad_request(res, body.error());
  // An attendant may decide too, unlike the commands below, which need a manager. The PIN must
  // belong to the member who is signed in.
  auto actor = actorFor(ctx_, req, body->pin, false);
  if (!actor) return write_error(res, 401, "unauthorised", actor.error().message);

  // The lookup covers the open requests of all lanes. The console names just the request, and its
  // lane is taken from the stored row.
  auto open = store::OpenApprovals(ctx_.db);
  if (!open) return db_error(res, open.error());
  auto it = std::find_if(open->begin(), open->end(),
                         [&](const hub::ApprovalRequest& a) { return a.id == body->request_id; });
  if (it == open->end()) return write_error(res, 409, "gone", "запрос уже исчез с кассы");
  // The word and the matching flag must agree. With can_approve false and can_deny true, "approve"
  // is refused and "deny" passes; any other word, such as "maybe", fails both halves.
  const bool allowed = (body->action == "approve" && it->can_approve) || (body->action == "deny" && it->can_deny);
  if (!allowed) return write_error(res, 422, "invalid_action", "это действие для запроса недоступно");

  auto id = NewToken();
  if (!id) return write_error(res, 500, "random", id.error().message);
  const config::Staff& staff = actor->staff;
  // What is decided comes from the stored request and who decides from the checked PIN; the body
  // supplies just the action and the reason. The fresh id is what the lane later acknowledges.
  hub::ApprovalDecision decision{.id = std::move(*id),
                                 .request_id = it->id,
                                 .lane_id = it->lane_id,
                                 .kind = it->kind,
                                 .line_id = it->line_id,
                                 .action = body->action,
                                 .staff_id = staff.ID,
                                 .staff_name = staff.Name,
                                 .role = staff.Role,
                                 .reason = body->reason,
                                 .at = ctx_.clock.now()};
  // A heartbeat may have closed the request since it was read.
  if (auto r = store::DecideApproval(ctx_.db, decision); !r) return write_error(res, 409, "gone", r.error().message);
  // Logged after the store has accepted the decision, so the line stands for a saved one.
  ctx_.log.info("central approval recorded", {{"lane", log::clip(decision.lane_id)},
                                               {"request", log::clip(decision.request_id)},
                                               {"action", log::clip(decision.action)},
                                               {"by", staff.ID}});
  write_json(res, 200, json::object{{"ok", true}});
}

void Approvals::askLane(Request& req, Response& res) {
  // On a refusal manager_change has already written the response, so the handler must return
  // without writing another.
  auto got = manager_change<AskBody>(ctx_, req, res);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  // Checked before the lane, so a request wrong in both gets "unknown_command".
  if (!known_kind(body.kind)) return write_error(res, 422, "unknown_command", "эта касса не умеет такого поручения");
  // Trimmed once: the refund check, the stored command and the lane's polls
  // all see the same id.
  const std::string lane = trimmed(body.lane_id);
  if (lane.empty()) return write_error(res, 422, "no_lane", "не указана касса");
  if (body.kind.starts_with(kRefundPrefix)) {
    // Cuts the receipt id out of the kind: "refund:F-1" gives "F-1". The view points into
    // body.kind, which outlives the call.
    if (auto r = refundable(ctx_, std::string_view(body.kind).substr(kRefundPrefix.size()), lane, body.lines,
                            body.other_lane);
        !r)
      return write_error(res, 422, "not_refundable", r.error().message);
  }

  auto id = NewToken();
  if (!id) return write_error(res, 500, "random", id.error().message);
  // The kind is stored whole, with the receipt or terminal in it. refund_id stays unset because
  // this is a new refund; refundAgain fills it in.
  hub::Command command{.id = std::move(*id),
                       .lane_id = lane,
                       .kind = body.kind,
                       .staff_id = actor.staff.ID,
                       .staff_name = actor.staff.Name,
                       .reason = trimmed(body.reason),
                       .lines = body.lines};
  // The store refuses a command when one like it still waits, which the checks above do not look
  // at.
  if (auto r = store::AskLane(ctx_.db, command); !r) return write_error(res, 409, "refused", r.error().message);
  ctx_.log.info("the back room asked a till to do something",
                {{"staff", actor.staff.ID}, {"lane", log::clip(lane)}, {"kind", log::clip(command.kind)}});
  write_json(res, 200, json::object{{"id", command.id}, {"ok", true}});
}

void Approvals::refundAgain(Request& req, Response& res) {
  // The body names just the claim. Lane, receipt and lines come from the stored refund, so the
  // console cannot change them on the way.
  auto got = manager_change<AgainBody>(ctx_, req, res);
  if (!got) return;
  auto& [body, actor, doc] = *got;
  auto refund = store::FindRefund(ctx_.db, trimmed(body.request_id));
  if (!refund) return db_error(res, refund.error());
  if (!*refund) return write_error(res, 404, "not_found", "такого возврата нет");
  // An ended refund was paid out or let go of its lines: doing it again
  // could pay twice.
  if (store::final_state((*refund)->state))
    return write_error(res, 409, "refund_ended",
                       (*refund)->state == sales::kDone ? "этот возврат уже сделан" : "этот возврат уже не состоялся");

  auto id = NewToken();
  if (!id) return write_error(res, 500, "random", id.error().message);
  // A reference into refund, which must stay alive until the last log line below.
  const sales::Refund& r = **refund;
  // Lane, lines, reason and claim id repeat the stored refund, so the lane claims the same thing
  // under the same id. The staff fields name the manager asking now, not the one who began it.
  hub::Command command{.id = std::move(*id),
                       .lane_id = r.lane_id,
                       .kind = std::string(kRefundPrefix) + r.fiscal_id,
                       .staff_id = actor.staff.ID,
                       .staff_name = actor.staff.Name,
                       .reason = r.reason,
                       .lines = r.lines,
                       .refund_id = r.request_id};
  // Asking twice in a row is stopped here: while the first command waits, the second gets 409.
  if (auto a = store::AskLane(ctx_.db, command); !a) return write_error(res, 409, "refused", a.error().message);
  ctx_.log.info("the back room asked a till to refund again", {{"staff", actor.staff.ID},
                                                               {"lane", log::clip(r.lane_id)},
                                                               {"refund", log::clip(r.request_id)}});
  write_json(res, 200, json::object{{"id", command.id}, {"ok", true}});
}

void Approvals::laneHistory(Request& req, Response& res) {
  const std::string lane = trimmed(req.query("lane"));
  if (lane.empty()) return write_error(res, 422, "no_lane", "не указана касса");
  // Holds both what managers asked for and the reports a lane sent by itself, at most 20 entries.
  auto history = store::RecentCommands(ctx_.db, lane, 20);
  if (!history) return db_error(res, history.error());
  // The console always gets a list, even an empty one.
  write_json(res, 200, json::object{{"commands", json::to_value(*history)}});
}

}  // namespace rilo::hubserver
