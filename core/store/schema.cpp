// The schema: every table and index, the columns older files gain, and the
// steps a file goes through each time it is opened.
#include <fmt/format.h>

#include "core/store/internal.h"
#include "core/store/sums.h"
#include "core/store/products.h"

namespace rilo::store {
namespace {

// The tables in creation order, one batch per step; every statement leaves an
// existing table or index as it is.
constexpr std::string_view kSchema[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS products (
  sku TEXT PRIMARY KEY,
  ntin TEXT NOT NULL DEFAULT '',
  names TEXT NOT NULL DEFAULT '{}',
  item_code TEXT NOT NULL DEFAULT '',
  plu TEXT NOT NULL DEFAULT '',
  price TEXT NOT NULL,
  promo_price TEXT NOT NULL DEFAULT '',
  promo_from TEXT NOT NULL DEFAULT '',
  promo_to TEXT NOT NULL DEFAULT '',
  vat TEXT NOT NULL,
  unit TEXT NOT NULL,
  categories TEXT NOT NULL DEFAULT '[]',
  marking TEXT NOT NULL DEFAULT '',
  max_qty INTEGER NOT NULL DEFAULT 0,
  min_weight INTEGER NOT NULL DEFAULT 0,
  max_weight INTEGER NOT NULL DEFAULT 0,
  shelf_group TEXT NOT NULL DEFAULT '',
  in_picker INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  source_group TEXT NOT NULL DEFAULT '',
  needs_review INTEGER NOT NULL DEFAULT 0,
  review_reason TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT '',
  pos_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS barcodes (
  code TEXT PRIMARY KEY,
  sku TEXT NOT NULL REFERENCES products(sku) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS barcodes_sku ON barcodes(sku);
CREATE TABLE IF NOT EXISTS embedded_barcodes (
  name TEXT PRIMARY KEY,
  pattern TEXT NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS category_map (
  source_group TEXT PRIMARY KEY,
  categories TEXT NOT NULL DEFAULT '[]',
  decided_by TEXT NOT NULL DEFAULT '',
  decided_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS imports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  source TEXT NOT NULL,
  mode TEXT NOT NULL,
  items INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0,
  delisted INTEGER NOT NULL DEFAULT 0,
  review INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS configuration (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  document TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS shared_configuration (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  document TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS staff (
  id TEXT PRIMARY KEY,
  uid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  barcode TEXT NOT NULL DEFAULT '',
  pin_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS staff_barcode_unique ON staff(barcode) WHERE barcode <> '';
CREATE TABLE IF NOT EXISTS approval_requests (
  request_id TEXT PRIMARY KEY,
  lane_id TEXT NOT NULL,
  transaction_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  line_id INTEGER NOT NULL DEFAULT 0,
  item TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  min_age INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '',
  can_approve INTEGER NOT NULL DEFAULT 0,
  can_deny INTEGER NOT NULL DEFAULT 0,
  urgent INTEGER NOT NULL DEFAULT 0,
  since_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX IF NOT EXISTS approval_requests_open ON approval_requests(state, last_seen_at);
CREATE TABLE IF NOT EXISTS approval_decisions (
  decision_id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL UNIQUE REFERENCES approval_requests(request_id),
  lane_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  line_id INTEGER NOT NULL DEFAULT 0,
  action TEXT NOT NULL,
  staff_id TEXT NOT NULL,
  staff_name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  lines TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  delivered_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS approval_decisions_lane ON approval_decisions(lane_id, delivered_at, created_at);
CREATE TABLE IF NOT EXISTS lane_commands (
  command_id TEXT PRIMARY KEY,
  lane_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  staff_id TEXT NOT NULL,
  staff_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  taken_at TEXT NOT NULL DEFAULT '',
  done_at TEXT NOT NULL DEFAULT '',
  ok INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS lane_commands_pending ON lane_commands(lane_id, done_at, created_at);
CREATE TABLE IF NOT EXISTS transaction_logs (
  transaction_id TEXT PRIMARY KEY,
  events TEXT NOT NULL DEFAULT '[]',
  terminal INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS transaction_logs_open ON transaction_logs(terminal, updated_at);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS sales (
  fiscal_id TEXT PRIMARY KEY,
  lane_id TEXT NOT NULL DEFAULT '',
  transaction_id TEXT NOT NULL DEFAULT '',
  shift_id TEXT NOT NULL DEFAULT '',
  issued_at TEXT NOT NULL,
  doc_number INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  lines TEXT NOT NULL DEFAULT '[]',
  payments TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS sales_issued ON sales(issued_at DESC);
CREATE INDEX IF NOT EXISTS sales_shift ON sales(shift_id);
CREATE TABLE IF NOT EXISTS refunds (
  request_id TEXT PRIMARY KEY,
  fiscal_id TEXT NOT NULL,
  lane_id TEXT NOT NULL DEFAULT '',
  by_staff TEXT NOT NULL DEFAULT '',
  by_name TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  amount INTEGER NOT NULL DEFAULT 0,
  lines TEXT NOT NULL DEFAULT '[]',
  reason TEXT NOT NULL DEFAULT '',
  refund_fiscal_id TEXT NOT NULL DEFAULT '',
  rrn TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS refunds_sale ON refunds(fiscal_id);
CREATE INDEX IF NOT EXISTS refunds_state ON refunds(state);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS lanes (
  lane_id TEXT PRIMARY KEY,
  store_name TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  online INTEGER NOT NULL DEFAULT 0,
  shift_open INTEGER NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT '',
  total TEXT NOT NULL DEFAULT '',
  items INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0,
  catalog TEXT NOT NULL DEFAULT '',
  backlog INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  payload TEXT NOT NULL,
  at TEXT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS outbox_item ON outbox(kind, ref);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS responses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL DEFAULT '',
  lane_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  staff_id TEXT NOT NULL DEFAULT '',
  staff_name TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT '',
  waited_ms INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS responses_at ON responses(at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS responses_request ON responses(request_id) WHERE request_id <> '';
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS product_photos (
  sku TEXT PRIMARY KEY,
  path TEXT NOT NULL DEFAULT '',
  source_url TEXT NOT NULL DEFAULT '',
  fetched_at TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS product_photos_source ON product_photos(source_url);
)sql",
};

// Columns that older files lack, in the order they were introduced. Those in
// no CREATE statement reach new files here too.
struct Upgrade {
  // All three are pasted as they stand into the ALTER TABLE text, so they must be plain SQL words
  // from the list below and never outside input. SQLite refuses to add a NOT NULL column without a
  // non-null default, so a definition with NOT NULL has to carry one.
  std::string_view table, column, definition;
};
// On a new file staff.uid already comes from its CREATE statement and is passed over, while
// outbox.refused is in none and is added. Added columns go to the end of the table:
// lane_commands.reason stands before taken_at in a new file but after detail in a file that gained
// it here, so code must name columns and not count on positions. An entry goes by column name
// alone; editing its definition changes nothing in files that have the column.
constexpr Upgrade kUpgrades[] = {
    {"staff", "uid", "TEXT NOT NULL DEFAULT ''"},
    {"lanes", "backlog", "INTEGER NOT NULL DEFAULT 0"},
    {"products", "promo_price", "TEXT NOT NULL DEFAULT ''"},
    {"products", "promo_from", "TEXT NOT NULL DEFAULT ''"},
    {"products", "promo_to", "TEXT NOT NULL DEFAULT ''"},
    {"lane_commands", "reason", "TEXT NOT NULL DEFAULT ''"},
    {"lane_commands", "lines", "TEXT NOT NULL DEFAULT '[]'"},
    {"products", "pos_id", "TEXT NOT NULL DEFAULT ''"},
    {"lanes", "health", "TEXT NOT NULL DEFAULT ''"},
    {"outbox", "refused", "INTEGER NOT NULL DEFAULT 0"},
    // Empty for articles whose price has not changed since: never "today".
    {"products", "price_changed_at", "TEXT NOT NULL DEFAULT ''"},
    {"lane_commands", "refund_id", "TEXT NOT NULL DEFAULT ''"},
};

// Indexes over columns that an older file may lack, made where the column
// is there. The catalogue version takes its latest stamp by time; this one
// spares it a pass over every article.
Result<void> create_late_indexes(DB& db) {
  // Every heartbeat closes the open requests its lane no longer lists.
  // Answer times of a day are read by instant, not by text.
  if (auto r = db.script(
          "CREATE INDEX IF NOT EXISTS approval_requests_lane ON approval_requests(lane_id, state);"
          "CREATE INDEX IF NOT EXISTS responses_moment ON responses(rtrim(at, 'Z'))");
      !r)
    return fail_wrap(r.error(), "store: creating the schema");
  // Receipts and refunds are ranged and ordered by instant, not by text.
  if (auto r = db.script(
          "CREATE INDEX IF NOT EXISTS sales_moment ON sales(rtrim(issued_at, 'Z'));"
          "CREATE INDEX IF NOT EXISTS refunds_unfinished ON refunds(rtrim(started_at, 'Z')) "
          "WHERE state NOT IN ('done', 'failed')");
      !r)
    return fail_wrap(r.error(), "store: creating the schema");
  // A delivery run reads its kind's queue in queue order (outbox.h); the
  // column is there by now, added by the upgrades.
  if (auto r = db.script(
          "CREATE INDEX IF NOT EXISTS outbox_queue ON outbox(kind, refused, "
          "(CASE WHEN refused THEN tries ELSE 0 END), id)");
      !r)
    return fail_wrap(r.error(), "store: creating the schema");
  // Indexes on article columns that files of older versions may lack: those
  // go without.
  bool stamped = false, held = false, placed = false;
  // The callback sees one column per row, so each flag is joined with || to stay true once its
  // column has passed. These three are looked up because kUpgrades does not add them: a file made
  // without one still lacks it at this point.
  auto r = db.query("SELECT name FROM pragma_table_info('products')", {}, [&](const Row& row) {
    stamped = stamped || row.view(0) == "updated_at";
    held = held || row.view(0) == "needs_review";
    placed = placed || row.view(0) == "position";
  });
  // A failed read must end here: with the flags still false it would pass for a file without the
  // columns, and the indexes would be left out with no error.
  if (!r) return fail_wrap(r.error(), "store: reading the columns of products");
  if (stamped) {
    // SQLite uses an index on expressions only for queries that spell the same expressions, so a
    // reader has to write both as they stand here. julianday works in milliseconds; the text
    // settles the order of stamps closer than that. The Z has to go because '.' sorts before 'Z':
    // 10:00:00.5Z would come before 10:00:00Z, while 10:00:00 rightly comes before 10:00:00.5.
    auto c = db.script(
        "CREATE INDEX IF NOT EXISTS products_updated ON products(julianday(updated_at), rtrim(updated_at, 'Z'))");
    if (!c) return fail_wrap(c.error(), "store: creating the schema");
  }
  // A single article's save checks its PLU and scale item code against
  // every other article's, and puts a new article after the last one.
  if (auto c = db.script("CREATE INDEX IF NOT EXISTS products_plu ON products(plu) WHERE plu <> '';"
                         "CREATE INDEX IF NOT EXISTS products_item_code ON products(item_code) WHERE item_code <> ''");
      !c)
    return fail_wrap(c.error(), "store: creating the schema");
  // The highest position can be read from the end of this index, where a file without it needs a
  // pass over the table. The index is not unique, so it does not stop two articles from sharing a
  // position.
  if (placed) {
    auto c = db.script("CREATE INDEX IF NOT EXISTS products_position ON products(position)");
    if (!c) return fail_wrap(c.error(), "store: creating the schema");
  }
  // The floor view counts the held articles on every poll; few are held.
  if (held) {
    // An article enters the index when needs_review becomes 1 and leaves it when the mark is
    // cleared. SQLite turns to it only when the query's own WHERE implies the same condition:
    // needs_review = 1 qualifies, needs_review <> 0 does not.
    auto c = db.script("CREATE INDEX IF NOT EXISTS products_held ON products(needs_review) WHERE needs_review = 1");
    if (!c) return fail_wrap(c.error(), "store: creating the schema");
  }
  return {};
}

// An existing table keeps the shape it has, so a column added to a CREATE statement reaches new
// files only and needs an entry in kUpgrades for the others. An index over such a column cannot
// stand in a batch either: the batches run before upgrade_columns, and on an older file CREATE
// INDEX would fail on the missing column. create_late_indexes is the place for it.
Result<void> create_schema(DB& db) {
  for (auto batch : kSchema) {
    if (auto r = db.script(batch); !r) return fail_wrap(r.error(), "store: creating the schema");
  }
  return {};
}

Result<void> upgrade_columns(DB& db) {
  for (const auto& u : kUpgrades) {
    bool present = false;
    auto r = db.query("SELECT name FROM pragma_table_info(?)", {u.table}, [&](const Row& row) {
      // This comparison heeds letter case, though SQLite's column names do not. An entry has to be
      // spelled as in the CREATE statement, or an existing column would seem missing and be added
      // again, which SQLite refuses as a duplicate.
      if (row.text(0) == u.column) present = true;
    });
    if (!r) return failf("store: reading the columns of {}: {}", u.table, r.error().message);
    if (present) continue;
    // Names and types cannot be bound as parameters, hence the formatted text: the lanes.backlog
    // entry becomes ALTER TABLE lanes ADD COLUMN backlog INTEGER NOT NULL DEFAULT 0. Rows already
    // stored then read the default, so an item queued before outbox.refused existed counts as not
    // refused.
    auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", u.table, u.column, u.definition);
    if (auto a = db.script(sql); !a)
      return failf("store: adding {}.{}: {}", u.table, u.column, a.error().message);
  }
  return {};
}

}  // namespace

// New and older files take the same path, and the first error is returned without running the
// later steps. On a file that is up to date the first three steps find their tables, columns and
// indexes in place and change nothing. A step added here must likewise bear being run again.
Result<void> prepare_schema(DB& db) {
  if (auto r = create_schema(db); !r) return r;
  if (auto r = upgrade_columns(db); !r) return r;
  // Has to follow the upgrades even on a new file: the outbox_queue index names outbox.refused,
  // which no CREATE statement contains.
  if (auto r = create_late_indexes(db); !r) return r;
  // The sums and the barcode repair come once tables and columns are complete. A failed repair is
  // the result of the whole preparation, so the caller gets an error and not a file that seems
  // ready.
  if (auto r = sums::prepare(db); !r) return r;
  return repairBarcodes(db);
}

}  // namespace rilo::store
