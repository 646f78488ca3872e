/*
 * Keeps ready-made totals of receipts and refunds per shift and per local day, split by payment
 * kind and, for days, by hour and article. A row in day_sums marks a day as kept: keep_day builds
 * it once from the receipts, and from then on sale_added and refund_done add to it. A day that is
 * not kept is left alone, since building it later counts everything anyway. Shifts need no such
 * step; they are kept from their first receipt. A changed receipt is not adjusted in place: its
 * days are dropped and its shifts added up again. These hooks take the caller's transaction, so
 * sums and receipts commit or roll back together.
 */
#include "core/store/sums.h"

#include <map>
#include <set>
#include <utility>

#include <date/tz.h>

#include "core/store/adding.h"

namespace rilo::store::sums {

namespace {

// IF NOT EXISTS lets the script run on every start. Amounts and quantities are whole numbers, so
// repeated adding cannot drift by rounding. The primary keys are also the conflict targets of the
// upserts below and must change together with them.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS day_sums (
  zone TEXT NOT NULL,
  day TEXT NOT NULL,
  sales INTEGER NOT NULL DEFAULT 0,
  sales_total INTEGER NOT NULL DEFAULT 0,
  refunds INTEGER NOT NULL DEFAULT 0,
  refunds_total INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (zone, day)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS day_kind_sums (
  zone TEXT NOT NULL,
  day TEXT NOT NULL,
  kind INTEGER NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (zone, day, kind)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS day_hour_sums (
  zone TEXT NOT NULL,
  day TEXT NOT NULL,
  hour INTEGER NOT NULL,
  sales INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (zone, day, hour)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS day_article_sums (
  zone TEXT NOT NULL,
  day TEXT NOT NULL,
  sku TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  name_at TEXT NOT NULL DEFAULT '',
  lines INTEGER NOT NULL DEFAULT 0,
  qty INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (zone, day, sku)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS day_article_sums_top ON day_article_sums(zone, day, total DESC, sku);
CREATE TABLE IF NOT EXISTS shift_sums (
  shift_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  first_at TEXT NOT NULL,
  last_at TEXT NOT NULL,
  last_rowid INTEGER NOT NULL,
  sales INTEGER NOT NULL DEFAULT 0,
  sales_total INTEGER NOT NULL DEFAULT 0,
  refunds INTEGER NOT NULL DEFAULT 0,
  refunds_total INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (shift_id, lane_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS shift_sums_latest ON shift_sums(last_at DESC, last_rowid DESC);
CREATE TABLE IF NOT EXISTS shift_kind_sums (
  shift_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  kind INTEGER NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (shift_id, lane_id, kind)
) WITHOUT ROWID;
)sql";

// All of these have zone and day columns, so one form of DELETE serves them all. A new table of
// daily sums has to be listed here, or rebuilding a day would meet its old rows.
constexpr std::string_view kDayTables[] = {"day_sums", "day_kind_sums", "day_hour_sums", "day_article_sums"};

// Drops the row count of a write and puts what was being kept in front of an error, as in "store:
// keeping the sums of a day".
Result<void> wrap(Result<Changed> r, std::string_view what) {
  if (!r) return fail_wrap(r.error(), fmt::format("store: keeping the sums of {}", what));
  return {};
}

// A zone's name, and the zone itself when this build knows it.
const date::time_zone* find_zone(const std::string& name) {
  try {
    // locate_zone throws for a name the time zone database does not have.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // A zone that cannot be found is no error: each_kept_day skips it, so a receipt can still be
    // recorded.
    return nullptr;
  }
}

// The zones whose days are kept (one, unless none is yet).
Result<std::vector<std::string>> kept_zones(Queries& q) {
  std::vector<std::string> out;
  // DISTINCT gives one entry per zone however many days it has. build_day deletes the days of
  // other zones, which keeps this list short.
  auto r = q.query("SELECT DISTINCT zone FROM day_sums", {}, [&](const Row& row) { out.push_back(row.text(0)); });
  if (!r) return fail_wrap(r.error(), "store: reading the kept sums");
  return out;
}

// The row alone decides, not its figures: a day without sales has a row of zeros and counts as
// kept, so it is not built again at each request.
Result<bool> is_kept(Queries& q, std::string_view zone, std::string_view day) {
  auto r = q.query_int("SELECT 1 FROM day_sums WHERE zone = ? AND day = ?", {zone, day});
  if (!r) return fail_wrap(r.error(), "store: reading the kept sums");
  return r->has_value();
}

// Gives "2026-03-01". Year first and padded with zeros, so comparing keys as text orders them by
// date, which the cut-off in build_day needs.
std::string day_key(date::year_month_day d) { return date::format("%F", d); }

int local_hour(const date::time_zone* zone, Time t) {
  if (is_zero(t)) return 0;  // 0001-01-01 00:00, which no offset may move
  // The hour is taken from the wall clock and not from the time elapsed since midnight. With an
  // offset of +05:00, 10:20:30 UTC falls in hour 15. When clocks go back, both passes through the
  // repeated hour land in the same row.
  const auto local = date::zoned_time<std::chrono::nanoseconds>(zone, t).get_local_time();
  const auto since_midnight = local - std::chrono::floor<date::days>(local);
  return static_cast<int>(std::chrono::floor<std::chrono::hours>(since_midnight).count());
}

// For each kept zone whose day holds t and is kept: fn(zone name, day).
template <class F>
Result<void> each_kept_day(Tx& tx, Time t, F&& fn) {
  // The list is complete before the first callback runs, so a callback may delete from day_sums,
  // as drop_day does, without disturbing a query in progress.
  auto zones = kept_zones(tx);
  if (!zones) return std::unexpected(zones.error());
  for (const auto& name : *zones) {
    const auto* zone = find_zone(name);
    if (!zone) continue;
    // The same instant can belong to different dates in different zones, so the day is worked out
    // for each zone.
    const std::string day = day_key(local_day(zone, t));
    auto kept = is_kept(tx, name, day);
    if (!kept) return std::unexpected(kept.error());
    // Starting a row here would mark the day as kept while it held just this one receipt. The day
    // is left to keep_day, which counts all its receipts.
    if (!*kept) continue;
    // The first error ends the walk; the caller's transaction then has to be rolled back, since
    // other zones may already be changed.
    if (auto r = fn(zone, name, day); !r) return r;
  }
  return {};
}

Result<void> add_line(Queries& q, std::string_view zone, std::string_view day, const sales::Line& line,
                      std::string_view at) {
  // The name follows the newest receipt while the figures add up whatever the order. If the row
  // has a name from 12:00 and a receipt of 11:00 arrives late, its quantity and total are added
  // but the name stays. On equal times the incoming name wins. SQLite evaluates the right-hand
  // sides on the old row, so the CASE still sees the old name_at.
  return wrap(q.exec("INSERT INTO day_article_sums (zone, day, sku, name, name_at, lines, qty, total) "
                     "VALUES (?, ?, ?, ?, ?, 1, ?, ?) ON CONFLICT (zone, day, sku) DO UPDATE SET "
                     "name = CASE WHEN excluded.name_at >= name_at THEN excluded.name ELSE name END, "
                     "name_at = max(name_at, excluded.name_at), lines = lines + 1, "
                     "qty = qty + excluded.qty, total = total + excluded.total",
                     {zone, day, line.sku, line.name, at, line.qty.Milli(), line.total.Tiyn()}),
              "an article");
}

// Serves both tables of payment kinds: a and b are the zone and day for one, the shift and lane
// for the other, in the order of the key.
Result<void> add_kind(Queries& q, std::string_view table, std::string_view a, std::string_view b,
                      std::int64_t kind, money::Amount amount) {
  const std::string key = table == "day_kind_sums" ? "zone, day" : "shift_id, lane_id";
  // Table and column names cannot be bound as parameters, so they are formatted into the text;
  // callers pass fixed names only. The values are bound. Two payments of one kind on a receipt
  // meet in the same row and add up.
  return wrap(q.exec(fmt::format("INSERT INTO {0} ({1}, kind, amount) VALUES (?, ?, ?, ?) "
                                 "ON CONFLICT ({1}, kind) DO UPDATE SET amount = amount + excluded.amount",
                                 table, key),
                     {a, b, kind, amount.Tiyn()}),
              "a payment kind");
}

// The refunds of a receipt that are done: how many, and how much.
struct Refunded {
  // Amount uses the same whole units as the total columns, so it is added to them without
  // conversion.
  std::int64_t count = 0, amount = 0;
};

Result<Refunded> refunded(Queries& q, std::string_view fiscal_id) {
  Refunded out;
  // An aggregate without GROUP BY returns one row even when nothing matches; sum() is NULL then,
  // and coalesce makes it 0. Refunds in another state than 'done' are not counted.
  auto r = q.query_one("SELECT count(*), coalesce(sum(amount), 0) FROM refunds WHERE fiscal_id = ? AND state = 'done'",
                       {fiscal_id}, [&](const Row& row) {
                         out.count = row.int64(0);
                         out.amount = row.int64(1);
                       });
  if (!r) return fail_wrap(r.error(), "store: reading a receipt's refunds");
  return out;
}

// The where text must hold exactly two placeholders, which are bound to a and b after the two
// figures. An UPDATE that matches no row changes nothing and reports no error, so the row to add
// to has to exist already.
Result<void> add_refunds(Queries& q, std::string_view table, std::string_view where, std::string_view a,
                         std::string_view b, Refunded refunds) {
  // Most receipts have no refund when they are added; this spares them a statement that would add
  // zero.
  if (refunds.count == 0) return {};
  return wrap(q.exec(fmt::format("UPDATE {} SET refunds = refunds + ?, refunds_total = refunds_total + ? WHERE {}",
                                 table, where),
                     {refunds.count, refunds.amount, a, b}),
              "a refund");
}

// Adds one receipt to a day that is_kept has confirmed. The first statement is a plain UPDATE for
// that reason, while the kind, hour and article rows may not exist yet and are upserts. Running it
// twice for a receipt would count it twice.
Result<void> add_to_day(Tx& tx, const date::time_zone* zone, std::string_view name, std::string_view day,
                        const sales::Sale& s, Refunded refunds) {
  if (auto r = wrap(tx.exec("UPDATE day_sums SET sales = sales + 1, sales_total = sales_total + ? "
                            "WHERE zone = ? AND day = ?",
                            {s.total.Tiyn(), name, day}),
                    "a day");
      !r)
    return r;
  for (const auto& p : s.payments) {
    if (auto r = add_kind(tx, "day_kind_sums", name, day, p.kind, p.amount); !r) return r;
  }
  if (auto r = wrap(tx.exec("INSERT INTO day_hour_sums (zone, day, hour, sales, total) VALUES (?, ?, ?, 1, ?) "
                            "ON CONFLICT (zone, day, hour) DO UPDATE SET sales = sales + 1, "
                            "total = total + excluded.total",
                            {name, day, local_hour(zone, s.issued_at), s.total.Tiyn()}),
                    "an hour");
      !r)
    return r;
  // One time for all lines of the receipt. If an article appears on two lines, the later line's
  // name wins the tie in add_line.
  const std::string at = stamp_key(s.issued_at);
  for (const auto& line : s.lines) {
    if (auto r = add_line(tx, name, day, line, at); !r) return r;
  }
  return add_refunds(tx, "day_sums", "zone = ? AND day = ?", name, day, refunds);
}

// Removing the day_sums row along with the rest makes the day not kept, so the next keep_day
// builds it from the receipts. Leaving it would present a day without its parts as complete.
Result<void> drop_day(Tx& tx, std::string_view zone, std::string_view day) {
  for (auto table : kDayTables) {
    if (auto r = wrap(tx.exec(fmt::format("DELETE FROM {} WHERE zone = ? AND day = ?", table), {zone, day}), "a day");
        !r)
      return r;
  }
  return {};
}

Result<void> add_to_shift(Tx& tx, const sales::Sale& s, std::int64_t rowid, Refunded refunds) {
  const std::string at = stamp_key(s.issued_at);
  // last_rowid goes with last_at and breaks ties between receipts of the same time. With last_at
  // 12:00 and rowid 7, a receipt of 12:00 with rowid 9 makes it 9, while one of 11:00 with rowid
  // 12 leaves it at 7 and can only move first_at.
  auto r = wrap(tx.exec("INSERT INTO shift_sums (shift_id, lane_id, first_at, last_at, last_rowid, sales, sales_total) "
                        "VALUES (?, ?, ?, ?, ?, 1, ?) ON CONFLICT (shift_id, lane_id) DO UPDATE SET "
                        "first_at = min(first_at, excluded.first_at), last_at = max(last_at, excluded.last_at), "
                        "last_rowid = CASE WHEN excluded.last_at > last_at OR "
                        "(excluded.last_at = last_at AND excluded.last_rowid > last_rowid) "
                        "THEN excluded.last_rowid ELSE last_rowid END, "
                        "sales = sales + 1, sales_total = sales_total + excluded.sales_total",
                        {s.shift_id, s.lane_id, at, at, rowid, s.total.Tiyn()}),
                "a shift");
  if (!r) return r;
  for (const auto& p : s.payments) {
    if (auto k = add_kind(tx, "shift_kind_sums", s.shift_id, s.lane_id, p.kind, p.amount); !k) return k;
  }
  // Comes after the insert above, which makes sure there is a row for the UPDATE to find.
  return add_refunds(tx, "shift_sums", "shift_id = ? AND lane_id = ?", s.shift_id, s.lane_id, refunds);
}

// Adds up a shift's receipts again from the tables.
Result<void> recompute_shift(Queries& q, std::string_view shift_id, std::string_view lane_id) {
  // Both tables are emptied for this shift first, so the result does not depend on what they held
  // and the inserts below cannot meet old rows.
  for (auto table : {"shift_sums", "shift_kind_sums"}) {
    if (auto r = wrap(q.exec(fmt::format("DELETE FROM {} WHERE shift_id = ? AND lane_id = ?", table),
                             {shift_id, lane_id}),
                      "a shift");
        !r)
      return r;
  }
  // Receipts without a shift belong to no shift's sums, so there is nothing to rebuild.
  if (shift_id.empty()) return {};
  sales::Totals t;
  adding::Span span;
  if (auto r = adding::add_up(q, "s.shift_id = ? AND s.lane_id = ?", {shift_id, lane_id}, {}, t, &span); !r)
    return r;
  // A shift whose last receipt has moved elsewhere ends up with no row at all, rather than one
  // full of zeros.
  if (t.sales == 0) return {};
  // Stamps drop trailing zeros of the fraction, so their lengths differ. With the "Z" left on,
  // "10:20:30Z" would sort after "10:20:30.5Z", because "Z" comes after "."; without it the
  // shorter, earlier time sorts first. Equal times are decided by rowid, as in add_to_shift.
  auto last = q.query_int("SELECT rowid FROM sales WHERE shift_id = ? AND lane_id = ? "
                          "ORDER BY rtrim(issued_at, 'Z') DESC, rowid DESC LIMIT 1",
                          {shift_id, lane_id});
  if (!last) return fail_wrap(last.error(), "store: keeping the sums of a shift");
  auto r = wrap(q.exec("INSERT INTO shift_sums (shift_id, lane_id, first_at, last_at, last_rowid, sales, sales_total, "
                       "refunds, refunds_total) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {shift_id, lane_id, span.first, span.last, last->value_or(0), t.sales, t.sales_total.Tiyn(),
                        t.refunds, t.refunds_total.Tiyn()}),
                "a shift");
  if (!r) return r;
  for (const auto& [kind, amount] : t.by_kind) {
    // The old rows are gone, so for each kind this upsert simply inserts.
    if (auto k = add_kind(q, "shift_kind_sums", shift_id, lane_id, kind, amount); !k) return k;
  }
  return {};
}

// Asks the schema itself, so it works before any of the tables exist.
Result<bool> has_table(DB& db, std::string_view name) {
  auto r = db.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!r) return fail_wrap(r.error(), "store: reading the schema");
  return r->has_value();
}

// The article lines of a day as the sums hold them.
struct ArticleDay {
  // Adds up one article in memory, so that build_day writes one row per article instead of one
  // upsert per line sold.
  std::string name, name_at;
  std::int64_t lines = 0;
  money::Qty qty;
  money::Amount total;
};

// Adds up the day's receipts from the tables into its sums.
Result<void> build_day(Tx& tx, const date::time_zone* zone, const std::string& name, date::year_month_day day) {
  const std::string key = day_key(day);
  // Days before this one are deleted whenever a day is built, which bounds the tables without a
  // separate clean-up. The limit is counted back from the day being built, not from today, and the
  // day exactly kKeptDays earlier stays.
  const std::string oldest = day_key(date::year_month_day(date::sys_days(day) - date::days(kKeptDays)));
  for (auto table : kDayTables) {
    // One zone at a time: the days of a zone no longer the shop's would
    // otherwise be added to by every receipt.
    if (auto r = wrap(tx.exec(fmt::format("DELETE FROM {} WHERE zone <> ? OR day < ? OR day = ?", table),
                              {name, oldest, key}),
                      "a day");
        !r)
      return r;
  }
  // One local day as a span of instants. It can last 23 or 25 hours when the clocks change, so it
  // must not be worked out as 24 hours from midnight.
  const Period period = local_days(zone, day, day);
  const std::string from = stamp_key(period.from), to = stamp_key(period.to);
  const std::vector<Arg> range{from, to};
  sales::Totals t;
  if (auto r = adding::add_up(tx, adding::kInRange, range, {}, t); !r) return r;
  // Written even when the totals are all zero, since this row is what marks the day as kept.
  if (auto r = wrap(tx.exec("INSERT INTO day_sums (zone, day, sales, sales_total, refunds, refunds_total) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            {name, key, t.sales, t.sales_total.Tiyn(), t.refunds, t.refunds_total.Tiyn()}),
                    "a day");
      !r)
    return r;
  for (const auto& [kind, amount] : t.by_kind) {
    if (auto r = add_kind(tx, "day_kind_sums", name, key, kind, amount); !r) return r;
  }

  // Holds only the hours in which something sold, so quiet hours get no row.
  std::map<int, std::pair<std::int64_t, money::Amount>> hours;
  // Holds an error raised by the row callback itself, so that it can be told from a failed query
  // after the walk.
  Result<void> bad;
  auto r = tx.query(fmt::format("SELECT s.issued_at, s.total FROM sales s WHERE {}", adding::kInRange), Args(range),
                    [&](const Row& row) -> Result<void> {
                      auto& [count, total] = hours[local_hour(zone, read_stamp(row.view(0)))];
                      ++count;
                      // add_to refuses a sum that does not fit, and the whole build then fails
                      // instead of storing a wrong total.
                      if (!add_to(total, money::Amount(row.int64(1)))) return bad = adding::too_large("an hour");
                      return {};
                    });
  // Checked before r, because the query hands back the callback's error too and the next check
  // would wrap it a second time.
  if (!bad) return bad;
  if (!r) return fail_wrap(r.error(), "store: keeping the sums of an hour");
  for (const auto& [hour, sum] : hours) {
    if (auto w = wrap(tx.exec("INSERT INTO day_hour_sums (zone, day, hour, sales, total) VALUES (?, ?, ?, ?, ?)",
                              {name, key, hour, sum.first, sum.second.Tiyn()}),
                      "an hour");
        !w)
      return w;
  }

  std::map<std::string, ArticleDay> articles;
  if (auto e = adding::each_line(tx, period.from, period.to, adding::LineDetail::Listed,
                                 "store: keeping the sums of a day",
                                 [&](const sales::Line& line, std::string_view issued) -> Result<void> {
                                   ArticleDay& a = articles[line.sku];
                                   // Overwritten by each line, so the name and time kept are those
                                   // of the last line visited for the article. The time is stored
                                   // so that add_line can judge later receipts against it.
                                   a.name = line.name;
                                   a.name_at = issued;
                                   ++a.lines;
                                   // Quantity and total are both checked; if either overflows, the
                                   // walk stops and the build fails.
                                   if (!add_to(a.qty, line.qty) || !add_to(a.total, line.total))
                                     return adding::too_large("what sold");
                                   return {};
                                 });
      !e)
    return e;
  // A plain INSERT is enough: the map has one entry per article and the day's rows were deleted
  // above.
  for (const auto& [sku, a] : articles) {
    if (auto w = wrap(tx.exec("INSERT INTO day_article_sums (zone, day, sku, name, name_at, lines, qty, total) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                              {name, key, sku, a.name, a.name_at, a.lines, a.qty.Milli(), a.total.Tiyn()}),
                      "an article");
        !w)
      return w;
  }
  return {};
}

}  // namespace

// Checks first without a transaction, so a day already kept costs one read and does not wait for a
// writer. Just when it is missing is the transaction opened, and the check repeated inside it.
Result<void> keep_day(DB& db, const date::time_zone* zone, date::year_month_day day) {
  const std::string name(zone->name());
  auto kept = is_kept(db, name, day_key(day));
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return {};
  return db.transact([&](Tx& tx) -> Result<void> {
    // Another thread may have built it meanwhile.
    auto again = is_kept(tx, name, day_key(day));
    if (!again) return std::unexpected(again.error());
    // Without this second check, two threads that both found the day missing would build it one
    // after the other, the second for nothing.
    if (*again) return {};
    return build_day(tx, zone, name, day);
  });
}

// Has to look for shift_sums before running the script, because afterwards the table is there in
// either case and an older file could no longer be recognised.
Result<void> prepare(DB& db) {
  auto had = has_table(db, "shift_sums");
  if (!had) return std::unexpected(had.error());
  if (auto r = db.script(kTables); !r) return fail_wrap(r.error(), "store: creating the schema");
  // The shifts are already being kept in this file, so adding them up again would only cost time.
  // Days need no such step, as keep_day builds them on demand.
  if (*had) return {};
  // A file of an older version: its shifts are added up once.
  return db.transact([&](Tx& tx) -> Result<void> {
    // The pairs are collected first and recomputed after the query has ended, so nothing is
    // written while it is still walking over sales.
    std::vector<std::pair<std::string, std::string>> shifts;
    auto r = tx.query("SELECT DISTINCT shift_id, lane_id FROM sales WHERE shift_id <> ''", {},
                      [&](const Row& row) { shifts.emplace_back(row.text(0), row.text(1)); });
    if (!r) return fail_wrap(r.error(), "store: reading shifts");
    for (const auto& [shift, lane] : shifts) {
      if (auto c = recompute_shift(tx, shift, lane); !c) return c;
    }
    return {};
  });
}

// Where a receipt stands now: its row, time, shift and lane. For sale_changed this has to be read
// before the receipt is overwritten, as the old values cannot be found afterwards. An unknown
// receipt gives an empty optional, not an error.
Result<std::optional<Stored>> stored(Queries& q, std::string_view fiscal_id) {
  std::optional<Stored> out;
  auto r = q.query_one("SELECT rowid, issued_at, shift_id, lane_id FROM sales WHERE fiscal_id = ?", {fiscal_id},
                       [&](const Row& row) {
                         out = Stored{row.int64(0), read_stamp(row.view(1)), row.text(2), row.text(3)};
                       });
  if (!r) return fail_wrap(r.error(), "store: reading a receipt");
  return out;
}

// To be called once for each new receipt, since it adds to the sums rather than recomputing them.
// rowid is the receipt's row in sales and settles which of two receipts of the same time is the
// shift's last.
Result<void> sale_added(Tx& tx, const sales::Sale& s, std::int64_t rowid) {
  // A refund recorded before its receipt counts once the receipt is here.
  auto refunds = refunded(tx, s.fiscal_id);
  if (!refunds) return std::unexpected(refunds.error());
  auto days = each_kept_day(tx, s.issued_at, [&](const date::time_zone* zone, std::string_view name,
                                                 std::string_view day) {
    return add_to_day(tx, zone, name, day, s, *refunds);
  });
  if (!days) return days;
  // A receipt without a shift still counts in its day.
  if (s.shift_id.empty()) return {};
  return add_to_shift(tx, s, rowid, *refunds);
}

// The old amounts and lines are not in Stored, so they cannot be subtracted; everything the
// receipt touched is dropped or added up again. The new values must already be in the tables,
// because recompute_shift reads them from there.
Result<void> sale_changed(Tx& tx, const Stored& before, const sales::Sale& after) {
  // A receipt may have moved to another day, so both are dropped. If it is the same day, the
  // second pass finds it no longer kept and does nothing.
  for (Time t : {before.issued_at, after.issued_at}) {
    auto r = each_kept_day(tx, t, [&](const date::time_zone*, std::string_view name, std::string_view day) {
      return drop_day(tx, name, day);
    });
    if (!r) return r;
  }
  if (auto r = recompute_shift(tx, before.shift_id, before.lane_id); !r) return r;
  // The shift was recomputed just above and already includes the new values; only a move to
  // another shift or lane needs the second one done too.
  if (before.shift_id == after.shift_id && before.lane_id == after.lane_id) return {};
  return recompute_shift(tx, after.shift_id, after.lane_id);
}

// To be called once for each refund that becomes done. A refund is counted either here or, if its
// receipt arrives later, by sale_added through refunded().
Result<void> refund_done(Tx& tx, std::string_view fiscal_id, money::Amount amount) {
  auto sale = stored(tx, fiscal_id);
  if (!sale) return std::unexpected(sale.error());
  if (!*sale) return {};  // counted once its receipt is recorded
  const Refunded one{1, amount.Tiyn()};
  // The refund goes to the day on which its receipt was issued, not to the day of the refund, and
  // likewise to the receipt's shift. This matches sale_added, which counts earlier refunds in the
  // same place.
  auto days = each_kept_day(tx, (*sale)->issued_at, [&](const date::time_zone*, std::string_view name,
                                                       std::string_view day) {
    return add_refunds(tx, "day_sums", "zone = ? AND day = ?", name, day, one);
  });
  if (!days) return days;
  if ((*sale)->shift_id.empty()) return {};
  return add_refunds(tx, "shift_sums", "shift_id = ? AND lane_id = ?", (*sale)->shift_id, (*sale)->lane_id, one);
}

}  // namespace rilo::store::sums
