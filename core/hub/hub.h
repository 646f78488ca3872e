// Records that lanes, the server and the console exchange about lanes
// themselves: heartbeats and lane states, live basket lines, approval
// requests and the staff's decisions, back-room commands, measured answer
// times, automatic reports, the health answer and the lane catalogue with its
// look-up answers.
//
// Each record has a fields() description (keys in wire order, omit-when-empty
// keys left out when empty, times and nested records always written; unknown
// keys ignored when read, absent keys leave the member as it was). Money that lanes send as
// text ("total" of a heartbeat) stays the lane's text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/products/products.h"

namespace rilo::hub {

// One line of a lane's live basket, as the lane shows it.
struct BasketLine {
  std::string name;
  std::string qty;    // the quantity as the lane shows it
  std::string total;  // money text
  bool restricted = false;
  std::int64_t min_age = 0;
};

// A request for a staff decision raised at a lane.
struct ApprovalRequest {
  std::string id;  // unique across lanes
  std::string lane_id;
  std::string transaction_id;
  std::string kind;
  std::int64_t line_id = 0;
  std::string item;
  std::string category;
  std::int64_t min_age = 0;
  std::string detail;
  bool can_approve = false;
  bool can_deny = false;
  bool urgent = false;
  Time since = kZeroTime;
};

// One measured answer time of a staff member to an approval request.
struct Response {
  std::string request_id;
  std::string lane_id;
  std::string kind;
  std::string staff_id;
  std::string staff_name;
  std::string action;
  std::int64_t waited_ms = 0;
  Time at = kZeroTime;
};

// A lane's periodic report.
struct Heartbeat {
  std::string lane_id;
  std::string store_name;
  std::string version;
  bool online = false;
  std::string health;  // why the lane cannot sell
  bool shift_open = false;
  std::string phase;
  std::string total;  // money text of the current basket
  std::int64_t items = 0;
  std::int64_t requests = 0;
  std::vector<ApprovalRequest> approvals;
  std::string catalog;  // catalogue version the lane holds
  std::int64_t backlog = 0;
  std::vector<BasketLine> lines;
  std::vector<Response> responses;
  Time at = kZeroTime;
};

// A lane as the server last saw it: the heartbeat's keys, then these.
struct LaneState : Heartbeat {
  Time last_seen = kZeroTime;
  bool stale = false;
};

// A staff decision waiting for its lane.
struct ApprovalDecision {
  std::string id;
  std::string request_id;
  std::string lane_id;
  std::string kind;
  std::int64_t line_id = 0;
  std::string action;
  std::string staff_id;
  std::string staff_name;
  std::string role;
  std::string reason;
  Time at = kZeroTime;
};

// What the back room asks one lane to do, and, once done, how it went.
struct Command {
  std::string id;
  std::string lane_id;
  std::string kind;
  std::string staff_id;
  std::string staff_name;
  Time created_at = kZeroTime;
  std::string reason;
  std::vector<std::int64_t> lines;
  // A refund asked again: the request id of the unfinished refund the lane
  // claimed before, which it claims and finishes under the same id.
  std::string refund_id;
  bool done = false;
  bool ok = false;
  std::string detail;
};

// A lane's answer to a command.
struct CommandResult {
  bool ok = false;
  std::string detail;
};

// A report a lane produced by itself.
struct AutomaticReport {
  std::string id;
  std::string kind;
  Time generated_at = kZeroTime;
  std::string detail;
};

// The answer to the lanes' health check.
struct Health {
  bool ok = false;
  std::string store;
  std::string version;
  std::int64_t lanes = 0;
  std::int64_t articles = 0;
  Time now = kZeroTime;
  Time started_at = kZeroTime;
};

// The answer to a look-up of an article's name.
struct NameAnswer {
  bool found = false;
  std::string name;
};

// The answer to a look-up of an article for the basket; "item" is written
// even when nothing was found (then all its fields are empty).
// Look-ups write it with json::append_json, straight to text.
struct ItemAnswer {
  bool found = false;
  products::ItemToAdd item;
  std::string name;
};

using ProductList = std::vector<products::Product>;
using TemplateList = std::vector<products::EmbeddedBarcode>;

// The whole lane catalogue. "products" and "embeddedBarcodes" are null when
// there are none (the console's catalogue editor answers "products": []
// instead and replaces the key itself).
struct Catalog {
  std::string version;
  ProductList products;
  TemplateList embedded_barcodes;
  std::map<std::string, std::string> photos;  // SKU -> photograph address
  std::int64_t unresolved = 0;                // articles held for review
  // SKUs whose price changed today in the shop: the console's alone, lanes
  // never get it.
  std::vector<std::string> price_changed_today;
};

// The templates a catalogue document sends: none when "embeddedBarcodes" is
// absent or null (the stored ones stay), else its list, even an empty one
// (which clears them). read is the document already read from doc.
inline std::optional<TemplateList> sent_templates(const json::value& doc, const Catalog& read) {
  const auto* obj = doc.if_object();
  const auto* t = obj ? obj->if_contains("embeddedBarcodes") : nullptr;
  if (!t || t->is_null()) return std::nullopt;
  return read.embedded_barcodes;
}

// A lane's undelivered decisions; "decisions" is null when there are none.
struct DecisionList {
  std::vector<ApprovalDecision> decisions;
};

// "commands" is null when there are none, as lanes read it; the console's
// lane history answers an empty array instead and replaces the key itself.
struct CommandList {
  std::vector<Command> commands;
};

// --- JSON -----------------------------------------------------------------

template <json::FieldsOf<BasketLine> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("qty", r.qty);
  v("total", r.total);
  v.omit("restricted", r.restricted);
  v.omit("minAge", r.min_age);
}

template <json::FieldsOf<ApprovalRequest> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("laneId", r.lane_id);
  v.omit("transactionId", r.transaction_id);
  v("kind", r.kind);
  v.omit("lineId", r.line_id);
  v.omit("item", r.item);
  v.omit("category", r.category);
  v.omit("minAge", r.min_age);
  v.omit("detail", r.detail);
  v("canApprove", r.can_approve);
  v("canDeny", r.can_deny);
  v.omit("urgent", r.urgent);
  v("since", r.since);
}

template <json::FieldsOf<Response> R, class V>
void fields(R& r, V& v) {
  v.omit("requestId", r.request_id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  v("action", r.action);
  v("waitedMs", r.waited_ms);
  v("at", r.at);
}

template <json::FieldsOf<Heartbeat> R, class V>
void fields(R& r, V& v) {
  v("laneId", r.lane_id);
  v.omit("storeName", r.store_name);
  v.omit("version", r.version);
  v("online", r.online);
  v.omit("health", r.health);
  v("shiftOpen", r.shift_open);
  v.omit("phase", r.phase);
  v.omit("total", r.total);
  v.omit("items", r.items);
  v.omit("requests", r.requests);
  v.omit("approvals", r.approvals);
  v.omit("catalog", r.catalog);
  v.omit("backlog", r.backlog);
  v.omit("lines", r.lines);
  v.omit("responses", r.responses);
  v("at", r.at);
}

template <json::FieldsOf<LaneState> R, class V>
void fields(R& r, V& v) {
  fields(json::base_of<Heartbeat>(r), v);
  v("lastSeen", r.last_seen);
  v("stale", r.stale);
}

template <json::FieldsOf<ApprovalDecision> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("requestId", r.request_id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v.omit("lineId", r.line_id);
  v("action", r.action);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  v("role", r.role);
  v.omit("reason", r.reason);
  v("at", r.at);
}

template <json::FieldsOf<Command> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  v("createdAt", r.created_at);
  v.omit("reason", r.reason);
  v.omit("lines", r.lines);
  v.omit("refundId", r.refund_id);
  v.omit("done", r.done);
  v.omit("ok", r.ok);
  v.omit("detail", r.detail);
}

template <json::FieldsOf<CommandResult> R, class V>
void fields(R& r, V& v) {
  v("ok", r.ok);
  v.omit("detail", r.detail);
}

template <json::FieldsOf<AutomaticReport> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("kind", r.kind);
  v("generatedAt", r.generated_at);
  v("detail", r.detail);
}

template <json::FieldsOf<Health> R, class V>
void fields(R& r, V& v) {
  v("ok", r.ok);
  v("store", r.store);
  v("version", r.version);
  v("lanes", r.lanes);
  v("articles", r.articles);
  v("now", r.now);
  v("startedAt", r.started_at);
}

template <json::FieldsOf<NameAnswer> R, class V>
void fields(R& r, V& v) {
  v("found", r.found);
  v.omit("name", r.name);
}

template <json::FieldsOf<ItemAnswer> R, class V>
void fields(R& r, V& v) {
  v("found", r.found);
  v("item", r.item);
  v.omit("name", r.name);
}

template <json::FieldsOf<Catalog> R, class V>
void fields(R& r, V& v) {
  v("version", r.version);
  v.or_null("products", r.products);
  v.or_null("embeddedBarcodes", r.embedded_barcodes);
  v.omit("photos", r.photos);
  v.omit("unresolved", r.unresolved);
  v.omit("priceChangedToday", r.price_changed_today);
}

template <json::FieldsOf<DecisionList> R, class V>
void fields(R& r, V& v) {
  v.or_null("decisions", r.decisions);
}

template <json::FieldsOf<CommandList> R, class V>
void fields(R& r, V& v) {
  v.or_null("commands", r.commands);
}

}  // namespace rilo::hub
