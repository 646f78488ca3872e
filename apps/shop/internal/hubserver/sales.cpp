#include "apps/shop/internal/hubserver/sales.h"

#include <charconv>

#include "apps/shop/internal/hubserver/tarvo.h"
#include "core/money/money.h"
#include "core/sales/sales.h"
#include "core/store/sales.h"
#include "core/store/totals.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

constexpr std::string_view kOk = R"({"ok":true})";

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// The whole text as a decimal integer; 0 when it is none.
int decimal(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// A list of line indexes as the log shows it: [1 2 3].
std::string line_list(const std::vector<std::int64_t>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? " " : "") + std::to_string(lines[i]);
  return out + "]";
}

}  // namespace

std::vector<Route> Sales::routes() {
  return {
      {"POST", "/api/v1/sales", Guard::Lane, bind(&Sales::recordSale)},
      {"GET", "/api/v1/sales", Guard::Lane, bind(&Sales::recentSales)},
      {"GET", "/api/v1/sales/{id}", Guard::Lane, bind(&Sales::sale)},
      {"POST", "/api/v1/refunds", Guard::Lane, bind(&Sales::beginRefund)},
      {"PUT", "/api/v1/refunds/{id}", Guard::Lane, bind(&Sales::finishRefund)},
      {"GET", "/api/v1/totals", Guard::Lane, bind(&Sales::totals)},
  };
}

void Sales::recordSale(Request& req, Response& res) {
  auto sale = read_json<sales::Sale>(req);
  if (!sale) return bad_request(res, sale.error());
  if (blank(sale->fiscal_id)) return write_error(res, 400, "no_receipt", "чек без номера");
  // A receipt that does not add up would skew every total it lands in; the
  // lane keeps it and staff see why in the log.
  if (auto ok = sales::check_receipt(*sale); !ok) {
    ctx_.log.warn("a receipt was refused",
                  {{"receipt", log::clip(sale->fiscal_id)}, {"lane", log::clip(sale->lane_id)}, {"err", ok.error()}});
    return write_error(res, 422, "bad_receipt", ok.error().message);
  }
  // When receipts go to 1C the receipt is queued with its record, so that
  // no stored receipt can miss the queue.
  const auto for_1c = ctx_.cabinet().sale_item(*sale);
  if (auto r = store::RecordSale(ctx_.db, *sale, for_1c ? &*for_1c : nullptr); !r) return db_error(res, r.error());
  if (for_1c) ctx_.cabinet().deliver_soon();
  write_json_text(res, 200, std::string(kOk));
}

void Sales::recentSales(Request& req, Response& res) {
  auto list = store::RecentSales(ctx_.db, decimal(req.query("limit")));
  if (!list) return db_error(res, list.error());
  std::string body;
  json::append_json(body, sales::SaleList{std::move(*list)});
  write_json_text(res, 200, std::move(body));
}

void Sales::sale(Request& req, Response& res) {
  auto sale = store::Sale(ctx_.db, req.param("id"));
  if (!sale) return db_error(res, sale.error());
  if (!*sale) return write_error(res, 404, "not_found", "такого чека нет");
  std::string body;
  json::append_json(body, **sale);
  write_json_text(res, 200, std::move(body));
}

void Sales::beginRefund(Request& req, Response& res) {
  auto body = read_json<sales::Refund>(req);
  if (!body) return bad_request(res, body.error());
  const sales::Refund& refund = *body;
  if (blank(refund.request_id)) return write_error(res, 400, "no_request", "возврат без номера запроса");
  if (refund.fiscal_id.empty()) return write_error(res, 404, "not_found", "такого чека нет в магазине");
  if (blank(refund.lane_id)) return write_error(res, 422, "no_lane", "не указана касса");

  // The store checks the held lines and opens the claim in one transaction:
  // of two lanes claiming a line at once, one wins and one is refused.
  auto claim = store::ClaimRefund(ctx_.db, refund);
  if (!claim) {
    if (claim.error().is(store::kConstraint)) return write_error(res, 409, "refund_exists", claim.error().message);
    return db_error(res, claim.error());
  }
  switch (claim->outcome) {
    case store::Claim::NoSale:
      return write_error(res, 404, "not_found", "такого чека нет в магазине");
    case store::Claim::NoLine:
      return write_error(res, 422, "no_such_line", fmt::format("позиции {} нет в этом чеке", claim->line));
    case store::Claim::Taken:
      ctx_.log.warn("a refund was refused: the lines are already claimed",
                    {{"receipt", log::clip(refund.fiscal_id)}, {"lane", log::clip(refund.lane_id)}, {"line", claim->line}});
      return write_error(res, 409, "already_refunded", "эти позиции уже возвращают на другой кассе");
    case store::Claim::Claimed:
      break;
  }
  ctx_.log.info("refund claimed", {{"receipt", log::clip(refund.fiscal_id)},
                                   {"lane", log::clip(refund.lane_id)},
                                   {"lines", log::clip(line_list(refund.lines))},
                                   {"by", log::clip(refund.by)}});
  write_json_text(res, 200, std::string(kOk));
}

void Sales::finishRefund(Request& req, Response& res) {
  auto body = read_json<sales::Refund>(req);
  if (!body) return bad_request(res, body.error());
  sales::Refund& refund = *body;
  refund.request_id = std::string(req.param("id"));
  if (blank(refund.state)) return write_error(res, 422, "no_state", "не указано, чем закончился возврат");

  if (auto r = store::FinishRefund(ctx_.db, refund); !r) {
    if (r.error().is(store::kNoRefund)) return write_error(res, 404, "not_found", r.error().message);
    // A refund paid out stays paid out, and one that failed may have let
    // another lane take its lines: the first outcome stands.
    if (r.error().is(store::kRefundFinished))
      return write_error(res, 409, "refund_finished", "возврат уже завершён с другим исходом");
    // Anything else is the database's: the lane should report again.
    return db_error(res, r.error());
  }
  ctx_.log.info("refund finished", {{"refund", log::clip(refund.request_id)},
                                    {"state", log::clip(refund.state)},
                                    {"amount", refund.amount.String()}});
  write_json_text(res, 200, std::string(kOk));
}

void Sales::totals(Request& req, Response& res) {
  auto totals = store::ShiftTotals(ctx_.db, req.query("shift"));
  if (!totals) return db_error(res, totals.error());
  write_json(res, 200, json::to_value(*totals));
}

}  // namespace rilo::hubserver
