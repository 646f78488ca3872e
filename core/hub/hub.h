// Records that lanes, the server and the console exchange about lanes
// themselves: heartbeats and lane states, live basket lines, approval
// requests and the staff's decisions, back-room commands, measured answer
// times, automatic reports, the health answer and the lane catalogue with its
// look-up answers.
//
// Each record has to_value (keys in wire order, omit-when-empty keys left out
// when empty, times and nested records always written) and read (unknown keys
// ignored, absent keys leave the member as it was). Money that lanes send as
// text ("total" of a heartbeat) stays the lane's text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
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
};

// A lane's undelivered decisions; "decisions" is null when there are none.
struct DecisionList {
  std::vector<ApprovalDecision> decisions;
};

// "commands" is null when there are none, as lanes read it; the console's
// lane history answers an empty array instead and replaces the key itself.
struct CommandList {
  std::vector<Command> commands;
};

json::value to_value(const BasketLine& r);
json::value to_value(const ApprovalRequest& r);
json::value to_value(const Response& r);
json::value to_value(const Heartbeat& r);
json::value to_value(const LaneState& r);
json::value to_value(const ApprovalDecision& r);
json::value to_value(const Command& r);
json::value to_value(const CommandResult& r);
json::value to_value(const AutomaticReport& r);
json::value to_value(const Health& r);
json::value to_value(const NameAnswer& r);
json::value to_value(const ItemAnswer& r);
void append_json(std::string& out, const ItemAnswer& r);  // the same, as text
json::value to_value(const Catalog& r);
json::value to_value(const DecisionList& r);
json::value to_value(const CommandList& r);

Result<void> read(const json::value& v, BasketLine& out);
Result<void> read(const json::value& v, ApprovalRequest& out);
Result<void> read(const json::value& v, Response& out);
Result<void> read(const json::value& v, Heartbeat& out);
Result<void> read(const json::value& v, LaneState& out);
Result<void> read(const json::value& v, ApprovalDecision& out);
Result<void> read(const json::value& v, Command& out);
Result<void> read(const json::value& v, CommandResult& out);
Result<void> read(const json::value& v, AutomaticReport& out);
Result<void> read(const json::value& v, Health& out);
Result<void> read(const json::value& v, NameAnswer& out);
Result<void> read(const json::value& v, ItemAnswer& out);
Result<void> read(const json::value& v, Catalog& out);
Result<void> read(const json::value& v, DecisionList& out);
Result<void> read(const json::value& v, CommandList& out);

}  // namespace rilo::hub
