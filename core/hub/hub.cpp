/*
 * Maps the lane records to and from JSON. A fields() template lists a record's keys: v(...) writes
 * the key whatever the value, v.omit leaves it out when the value is empty, zero or false, and
 * v.or_null turns an empty list into null. The order of the calls is the order of the keys in the
 * output. to_value and read are thin overloads that pass a record to the generic
 * json::write_record and json::read_record.
 */
#include "core/hub/hub.h"

#include "core/json/record.h"

namespace rilo::hub {

using json::FieldsOf;

// An unrestricted line is just its three texts, as in {"name":"Bread","qty":"1","total":"250.00"};
// an empty qty or total still keeps its key.
template <FieldsOf<BasketLine> R, class V>
void fields(R& r, V& v) {
  v("name", r.name);
  v("qty", r.qty);
  v("total", r.total);
  v.omit("restricted", r.restricted);
  v.omit("minAge", r.min_age);
}

template <FieldsOf<ApprovalRequest> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("laneId", r.lane_id);
  v.omit("transactionId", r.transaction_id);
  v("kind", r.kind);
  // Line id 0 means no line on the wire: it is left out, and a reader without the key keeps the
  // default 0.
  v.omit("lineId", r.line_id);
  v.omit("item", r.item);
  v.omit("category", r.category);
  v.omit("minAge", r.min_age);
  v.omit("detail", r.detail);
  // Both permissions are written even when false, so a request that can be neither approved nor
  // denied says so outright.
  v("canApprove", r.can_approve);
  v("canDeny", r.can_deny);
  v.omit("urgent", r.urgent);
  v("since", r.since);
}

template <FieldsOf<Response> R, class V>
void fields(R& r, V& v) {
  v.omit("requestId", r.request_id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  v("action", r.action);
  // Written even at 0, so an immediate answer still carries its measured time.
  v("waitedMs", r.waited_ms);
  v("at", r.at);
}

template <FieldsOf<Heartbeat> R, class V>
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
  // A count of its own, not derived from the approvals list below; either can be absent without
  // the other.
  v.omit("requests", r.requests);
  v.omit("approvals", r.approvals);
  v.omit("catalog", r.catalog);
  v.omit("backlog", r.backlog);
  v.omit("lines", r.lines);
  v.omit("responses", r.responses);
  v("at", r.at);
}

template <FieldsOf<LaneState> R, class V>
void fields(R& r, V& v) {
  // The cast picks the Heartbeat description; calling fields(r, v) here would choose this same
  // template again and never end. Running it first puts the heartbeat's keys ahead of lastSeen and
  // stale.
  fields(json::base_of<Heartbeat>(r), v);
  v("lastSeen", r.last_seen);
  v("stale", r.stale);
}

template <FieldsOf<ApprovalDecision> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("requestId", r.request_id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v.omit("lineId", r.line_id);
  v("action", r.action);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  // An empty role is written as "", while an empty staffName or reason loses its key.
  v("role", r.role);
  v.omit("reason", r.reason);
  v("at", r.at);
}

template <FieldsOf<Command> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("laneId", r.lane_id);
  v("kind", r.kind);
  v("staffId", r.staff_id);
  v.omit("staffName", r.staff_name);
  v("createdAt", r.created_at);
  v.omit("reason", r.reason);
  v.omit("lines", r.lines);
  // False flags are left out, so a failed command shows "done":true with no "ok", and one still
  // waiting shows neither.
  v.omit("done", r.done);
  v.omit("ok", r.ok);
  v.omit("detail", r.detail);
}

template <FieldsOf<CommandResult> R, class V>
void fields(R& r, V& v) {
  // Unlike the ok of a Command, this one is written when false, so a failure is explicit.
  v("ok", r.ok);
  v.omit("detail", r.detail);
}

template <FieldsOf<AutomaticReport> R, class V>
void fields(R& r, V& v) {
  v("id", r.id);
  v("kind", r.kind);
  v("generatedAt", r.generated_at);
  v("detail", r.detail);
}

// No key is ever left out here: a server with no lanes answers "lanes":0.
template <FieldsOf<Health> R, class V>
void fields(R& r, V& v) {
  v("ok", r.ok);
  v("store", r.store);
  v("version", r.version);
  v("lanes", r.lanes);
  v("articles", r.articles);
  v("now", r.now);
  v("startedAt", r.started_at);
}

template <FieldsOf<NameAnswer> R, class V>
void fields(R& r, V& v) {
  v("found", r.found);
  v.omit("name", r.name);
}

template <FieldsOf<ItemAnswer> R, class V>
void fields(R& r, V& v) {
  v("found", r.found);
  // Written for a miss as well, with the item's default values, so readers can rely on the key.
  v("item", r.item);
  v.omit("name", r.name);
}

template <FieldsOf<Catalog> R, class V>
void fields(R& r, V& v) {
  v("version", r.version);
  // An empty list gives "products":null rather than a missing key or [], whereas empty photos
  // disappear altogether.
  v.or_null("products", r.products);
  v.or_null("embeddedBarcodes", r.embedded_barcodes);
  v.omit("photos", r.photos);
  v.omit("unresolved", r.unresolved);
}

template <FieldsOf<DecisionList> R, class V>
void fields(R& r, V& v) {
  v.or_null("decisions", r.decisions);
}

template <FieldsOf<CommandList> R, class V>
void fields(R& r, V& v) {
  v.or_null("commands", r.commands);
}

json::value to_value(const BasketLine& r) { return json::write_record(r); }
json::value to_value(const ApprovalRequest& r) { return json::write_record(r); }
json::value to_value(const Response& r) { return json::write_record(r); }
json::value to_value(const Heartbeat& r) { return json::write_record(r); }
// LaneState derives from Heartbeat, so without its own overload a call would still compile, bind
// to the Heartbeat one and lose lastSeen and stale.
json::value to_value(const LaneState& r) { return json::write_record(r); }
json::value to_value(const ApprovalDecision& r) { return json::write_record(r); }
json::value to_value(const Command& r) { return json::write_record(r); }
json::value to_value(const CommandResult& r) { return json::write_record(r); }
json::value to_value(const AutomaticReport& r) { return json::write_record(r); }
json::value to_value(const Health& r) { return json::write_record(r); }
json::value to_value(const NameAnswer& r) { return json::write_record(r); }
json::value to_value(const ItemAnswer& r) { return json::write_record(r); }
// Goes straight to text for look-ups; the result has to match writing to_value's document, which
// hub_test.cpp compares.
void append_json(std::string& out, const ItemAnswer& r) { json::append_record(out, r); }
json::value to_value(const Catalog& r) { return json::write_record(r); }
json::value to_value(const DecisionList& r) { return json::write_record(r); }
json::value to_value(const CommandList& r) { return json::write_record(r); }

// Absent keys leave members of out untouched, so pass a fresh record unless old values are meant
// to survive. A value of the wrong type comes back as an error Result that names the field.
Result<void> read(const json::value& v, BasketLine& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ApprovalRequest& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Response& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Heartbeat& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, LaneState& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ApprovalDecision& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Command& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, CommandResult& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, AutomaticReport& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Health& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, NameAnswer& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, ItemAnswer& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, Catalog& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, DecisionList& out) { return json::read_record(v, out); }
Result<void> read(const json::value& v, CommandList& out) { return json::read_record(v, out); }

}  // namespace rilo::hub
