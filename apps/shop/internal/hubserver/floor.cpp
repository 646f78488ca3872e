#include "apps/shop/internal/hubserver/floor.h"

#include <array>
#include <charconv>
#include <set>

#include "apps/shop/internal/hubserver/floorview.h"
#include "apps/shop/internal/hubserver/lanes.h"
#include "apps/shop/internal/hubserver/updates.h"
#include "core/json/record.h"
#include "core/money/money.h"
#include "core/store/approvals.h"
#include "core/store/products.h"
#include "core/store/sales.h"
#include "core/store/shared.h"
#include "core/store/today.h"
#include "core/store/totals.h"
#include "core/text/text.h"

namespace rilo::hubserver {

namespace {

constexpr int kJournalDays = 14;
constexpr int kJournalLimit = 10000;
constexpr std::size_t kJournalReserve = std::size_t{kJournalLimit} * 640;  // a receipt of a few lines takes about 640 bytes

template <class T>
json::value list_or_null(const std::vector<T>& items, auto view) {
  if (items.empty()) return nullptr;
  json::array out;
  for (const auto& item : items) out.push_back(view(item));
  return out;
}

// The journal's records, written straight to text: two weeks of receipts
// make a reply of several megabytes.
struct LineView {
  std::int64_t index = 0;
  std::string sku, gtin, name, qty, total;
  bool refundable = true;
};

template <json::FieldsOf<LineView> S, class V>
void fields(S& l, V& v) {
  v("index", l.index);
  v("sku", l.sku);
  v.omit("gtin", l.gtin);
  v("name", l.name);
  v("qty", l.qty);
  v("total", l.total);
  v("refundable", l.refundable);
}

struct ReceiptView {
  std::string fiscal_id, lane_id, issued_at, total;
  std::vector<LineView> lines;
};

template <json::FieldsOf<ReceiptView> S, class V>
void fields(S& r, V& v) {
  v("fiscalId", r.fiscal_id);
  v("laneId", r.lane_id);
  v("issuedAt", r.issued_at);
  v("total", r.total);
  v("lines", r.lines);
}

// Takes the receipt's texts rather than copying them.
ReceiptView receipt_view(sales::Sale&& s, const date::time_zone* zone) {
  const auto held = sales::refunded_lines(s);
  ReceiptView out{std::move(s.fiscal_id), std::move(s.lane_id),
                  floor::local_text(zone, s.issued_at, "{:%d.%m.%Y %H:%M:%S}"), s.total.String(), {}};
  out.lines.reserve(s.lines.size());
  for (auto& l : s.lines)
    out.lines.push_back({l.index, std::move(l.sku), std::move(l.gtin), std::move(l.name), l.qty.String(),
                         l.total.String(), !held.contains(l.index)});
  return out;
}

// One unfinished refund; "again" while its command, sent again, waits for
// the lane.
json::object stuck_view(const sales::Refund& r, const date::time_zone* zone, bool again) {
  json::object out{{"requestId", r.request_id},
                   {"fiscalId", r.fiscal_id},
                   {"laneId", r.lane_id},
                   {"at", floor::local_text(zone, r.started_at, "{:%d.%m %H:%M}")},
                   {"amount", r.amount.String()},
                   {"by", r.by_name},
                   {"note", r.note}};
  if (again) out["again"] = true;
  return out;
}

json::object response_view(const store::ResponseStats& s) {
  json::object out{{"count", s.count},
                   {"median", floor::humanMillis(s.median_ms)},
                   {"p90", floor::humanMillis(s.p90_ms)},
                   {"worst", floor::humanMillis(s.worst_ms)}};
  if (!s.staff.empty()) {
    json::array staff;
    for (const auto& m : s.staff)
      staff.push_back(json::object{{"name", m.name}, {"count", m.count}, {"median", floor::humanMillis(m.median_ms)}});
    out["staff"] = std::move(staff);
  }
  return out;
}

// A day named by the query key, year-month-day: the fallback when the key is
// absent or blank, nullopt when it is not a date.
std::optional<date::year_month_day> query_day(const Request& req, std::string_view name, date::year_month_day fallback) {
  const std::string value = req.query(name);
  const auto text = text::trim_space(value);
  if (text.empty()) return fallback;
  return floor::parse_day(text);
}

// A whole number of the query key within [low, high]; the fallback when the
// key is absent, nullopt when it is not such a number.
std::optional<std::int64_t> query_count(const Request& req, std::string_view name, std::int64_t fallback,
                                        std::int64_t low, std::int64_t high) {
  const std::string value = req.query(name);
  const auto text = text::trim_space(value);
  if (text.empty()) return fallback;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < low || n > high) return std::nullopt;
  return n;
}

// The lines of a receipt that refund commands still waiting for a lane
// will take (a command without lines takes every line left). A refund may
// wait on a lane other than the receipt's own.
std::set<std::int64_t> queued_lines(Context& ctx, const sales::Sale& s) {
  std::set<std::int64_t> out;
  auto commands = store::WaitingCommands(ctx.db, std::string(store::kRefundKind) + s.fiscal_id);
  if (!commands) return out;
  const auto held = sales::refunded_lines(s);
  for (const auto& c : *commands) {
    if (!c.lines.empty()) {
      out.insert(c.lines.begin(), c.lines.end());
      continue;
    }
    for (const auto& l : s.lines)
      if (!held.contains(l.index)) out.insert(l.index);
  }
  return out;
}

}  // namespace

std::vector<Route> Floor::routes() {
  return {
      {"GET", "/api/floor", Guard::Staff, bind(&Floor::floor)},
      {"GET", "/api/admin/receipts", Guard::Staff, bind(&Floor::receiptJournalAPI)},
      {"GET", "/api/admin/receipt", Guard::Staff, bind(&Floor::receiptAPI)},
      {"GET", "/api/admin/export/sales", Guard::Staff, bind(&Floor::exportSales)},
  };
}

void Floor::floor(Request&, Response& res) {
  const auto* zone = store::location(ctx_.db);
  const Time now = ctx_.clock.now();
  const auto day = day_of(zone, now);

  json::object out;
  out["store"] = store::storeName(ctx_.db, ctx_.shop_name);
  out["now"] = floor::local_text(zone, now, "{:%H:%M}");
  out["version"] = ctx_.version;
  json::array lanes;
  if (auto states = laneStates(ctx_))
    for (const auto& s : *states) lanes.push_back(json::to_value(s));
  out["lanes"] = std::move(lanes);
  out["articles"] = store::Count(ctx_.db).value_or(0);
  out["unresolved"] = store::CountUnresolved(ctx_.db).value_or(0);
  // The day's takings come from sums kept as receipts are recorded: the same
  // cost at the first receipt of the day as at the fifty-thousandth.
  auto today = store::SalesOfDay(ctx_.db, zone, local_day(zone, now), 10);
  if (!today) ctx_.log.error("floor: reading the day's takings", {{"err", today.error().message}});
  const store::DaySales sold = today.value_or(store::DaySales{});
  out["today"] = floor::toTotalsView(sold.totals);
  // The server's own instant, so the console counts waits from its clock and not the browser's.
  out["at"] = json::to_value(now);
  if (today) {
    std::array<money::Amount, 24> by_hour{};
    for (const auto& h : sold.hours) by_hour[std::size_t(h.hour) % 24] = h.total;
    json::array list;
    for (const auto& sum : by_hour) list.push_back(json::value(sum.String()));
    out["hours"] = std::move(list);
  }
  if (auto earlier = store::RefundsOfEarlierReceipts(ctx_.db, day.from, day.to); earlier && earlier->count > 0)
    out["earlierRefunds"] = json::object{{"count", earlier->count}, {"total", earlier->total.String()}};
  out["release"] = releaseView(ctx_);
  out["server"] = serverBuild(ctx_);
  if (auto r = store::Responses(ctx_.db, day.from, day.to); r && r->count > 0) out["response"] = response_view(*r);
  if (!sold.top.empty()) {
    json::array items;
    for (const auto& a : sold.top)
      items.push_back(json::object{{"name", a.name}, {"qty", a.qty.String()}, {"total", a.total.String()}});
    out["topArticles"] = std::move(items);
  }
  auto shifts = store::Shifts(ctx_.db, 30);
  out["shifts"] = list_or_null(shifts.value_or(std::vector<sales::ShiftSummary>{}),
                               [&](const sales::ShiftSummary& s) { return floor::shift_view(s, zone); });
  auto recent = store::RecentSales(ctx_.db, 25);
  out["sales"] = list_or_null(recent.value_or(std::vector<sales::Sale>{}), [&](const sales::Sale& s) {
    return floor::sale_view(s, sales::refundable(s), zone);
  });
  if (auto stuck = store::UnfinishedRefunds(ctx_.db); stuck && !stuck->empty()) {
    const auto again = store::RefundsAskedAgain(ctx_.db).value_or(std::set<std::string, std::less<>>{});
    out["stuck"] = list_or_null(
        *stuck, [&](const sales::Refund& r) { return stuck_view(r, zone, again.contains(r.request_id)); });
  }
  if (auto open = store::OpenApprovals(ctx_.db); open && !open->empty())
    out["approvals"] = list_or_null(*open, [](const hub::ApprovalRequest& a) { return json::to_value(a); });
  write_json(res, 200, out);
}

// The last two weeks, or the days "from" to "to"; with "limit", one page of
// that many receipts after "offset" of them, and whether more follow.
void Floor::receiptJournalAPI(Request& req, Response& res) {
  const auto* zone = store::location(ctx_.db);
  const auto today = local_day(zone, ctx_.clock.now());
  const bool ranged = !text::trim_space(req.query("to")).empty();
  auto last = query_day(req, "to", today);
  if (!last) return write_error(res, 422, "bad_date", "to: нужна дата вида 2026-08-20");
  auto first = query_day(req, "from", date::year_month_day(date::sys_days(*last) - date::days(kJournalDays - 1)));
  if (!first) return write_error(res, 422, "bad_date", "from: нужна дата вида 2026-08-20");
  if (*last < *first) std::swap(first, last);
  const bool paged = req.has_query("limit");
  const auto limit = query_count(req, "limit", kJournalLimit, 1, 500);
  const auto offset = query_count(req, "offset", 0, 0, 1'000'000);
  if (!limit || !offset) return write_error(res, 422, "bad_page", "limit: от 1 до 500, offset: от 0");
  const auto span = local_days(zone, *first, *last);
  const std::string search = text::lower(text::trim_space(req.query("q")));
  // Written receipt by receipt as they are read: two weeks make several
  // megabytes, and holding them all first doubled the time.
  std::string body;
  body.reserve(search.empty() && !paged ? kJournalReserve : 4096);
  body += "{\"from\":";
  json::append_json(body, floor::day_text(*first));
  body += fmt::format(",\"days\":{},\"receipts\":[", (date::sys_days(*last) - date::sys_days(*first)).count() + 1);
  std::int64_t matched = 0, written = 0;
  bool more = false;
  // Without a search the store stops right after the page (and one more, to tell whether more follow).
  const int read_limit = search.empty() && paged ? static_cast<int>(*offset + *limit + 1) : kJournalLimit;
  auto read = store::ListedSalesBetween(ctx_.db, span.from, ranged ? span.to : kZeroTime, read_limit, [&](sales::Sale& s) {
    if (!search.empty() && !floor::saleMatches(search, s)) return;
    if (matched++ < *offset) return;
    if (written == *limit) {
      more = true;
      return;
    }
    if (written++ > 0) body += ',';
    json::append_json(body, receipt_view(std::move(s), zone));
  });
  if (!read) return db_error(res, read.error());
  body += paged ? fmt::format("],\"more\":{}}}", more) : std::string("]}");
  write_json_text(res, 200, std::move(body));
}

// One receipt as its refund needs it: how it was paid, and which lines are
// already promised to refund commands the lane has not done yet.
void Floor::receiptAPI(Request& req, Response& res) {
  const std::string id(text::trim_space(req.query("id")));
  auto sale = store::Sale(ctx_.db, id);
  if (!sale) return db_error(res, sale.error());
  if (!*sale) return write_error(res, 404, "not_found", "чека " + id + " нет в журнале магазина");
  json::array payments;
  for (const auto& p : (*sale)->payments)
    payments.push_back(json::object{{"kind", floor::paymentName(p.kind)}, {"amount", p.amount.String()}});
  json::array queued;
  for (auto line : queued_lines(ctx_, **sale)) queued.push_back(line);
  write_json(res, 200, json::object{{"fiscalId", (*sale)->fiscal_id},
                                    {"laneId", (*sale)->lane_id},
                                    {"payments", std::move(payments)},
                                    {"queued", std::move(queued)}});
}

void Floor::exportSales(Request& req, Response& res) {
  const auto* zone = store::location(ctx_.db);
  const auto today = local_day(zone, ctx_.clock.now());
  const std::string format(text::trim_space(req.query("format")));
  if (!format.empty() && format != "csv" && format != "xlsx")
    return write_error(res, 422, "bad_format", "format: выгрузка бывает csv или xlsx");
  auto first = query_day(req, "from", today);
  if (!first) return write_error(res, 422, "bad_date", "from: нужна дата вида 2026-08-20");
  auto last = query_day(req, "to", *first);
  if (!last) return write_error(res, 422, "bad_date", "to: нужна дата вида 2026-08-20");
  if (*last < *first) std::swap(first, last);
  const auto span = local_days(zone, *first, *last);
  auto rows = store::SalesExport(ctx_.db, span.from, span.to);
  if (!rows) return db_error(res, rows.error());
  std::vector<floor::ExportLine> lines;
  lines.reserve(rows->size());
  for (auto& r : *rows)
    lines.push_back({std::move(r.sku), std::move(r.barcode), std::move(r.name), r.price, r.qty, r.total});
  const bool workbook = format == "xlsx";
  if (workbook) {
    auto file = floor::export_xlsx(lines, std::chrono::system_clock::to_time_t(ctx_.clock.now()));
    if (!file) {
      ctx_.log.error("a sales workbook could not be written", {{"err", file.error()}});
      return write_error(res, 500, "export_failed", "не удалось собрать файл выгрузки");
    }
    res.body = std::move(*file);
    res.set_header("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  } else {
    res.body = floor::export_csv(lines);
    res.set_header("Content-Type", "text/csv; charset=utf-8");
  }
  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + floor::export_file_name(*first, *last, workbook ? "xlsx" : "csv") + "\"");
  ctx_.log.info("a sales export was downloaded", {{"from", floor::day_text(*first)},
                                                  {"to", floor::day_text(*last)},
                                                  {"articles", static_cast<std::int64_t>(lines.size())},
                                                  {"format", workbook ? "xlsx" : "csv"}});
}

}  // namespace rilo::hubserver
