#include "core/store/store.h"
#include "core/store/conn.h"
#include "core/store/internal.h"

#include <filesystem>
#include <unordered_map>

#include <sqlite3.h>

#include "core/platform/platform.h"

namespace rilo::store {


namespace {

using detail::Conn;

Error sqlite_error(sqlite3* db, int rc) {
  std::string kind;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: kind = kConstraint; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = kBusy; break;
    default: break;
  }
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{msg ? msg : sqlite3_errstr(rc), std::move(kind)};
}

Error closed_error() { return Error{"store: the database is closed", {}}; }

// Holds the connection for one statement or one whole transaction.
class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  Result<void> take(Conn& c) {
    if (c.held_here()) return fail(std::string(detail::kHeldHere));
    lock_ = std::unique_lock<std::mutex>(c.mu);
    conn_ = &c;
    c.owner.store(std::this_thread::get_id());
    if (!c.db) return std::unexpected(closed_error());
    return {};
  }

  void release() {
    if (!conn_) return;
    conn_->publish_writes();
    conn_->owner.store(std::thread::id{});
    lock_.unlock();
    conn_ = nullptr;
  }

 private:
  Conn* conn_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// One reader of the pool held by this thread for one read; a read made
// from inside another's row callback reuses the thread's reader of that
// pool.
class ReaderHold {
 public:
  ReaderHold() = default;
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  ~ReaderHold() {
    if (!conn_) return;
    held() = outer_;
    {
      std::lock_guard lock(pool_->mu);
      pool_->idle.push_back(conn_);
    }
    pool_->freed.notify_one();
  }

  Result<Conn*> take(detail::Readers& pool) {
    if (held().pool == &pool) return held().conn;
    std::unique_lock lock(pool.mu);
    pool.freed.wait(lock, [&] { return pool.closed || !pool.idle.empty() || pool.all.size() < pool.kReaders; });
    if (pool.closed) return std::unexpected(closed_error());
    if (pool.idle.empty()) {
      auto opened = open_reader(pool.uri);
      if (!opened) return std::unexpected(opened.error());
      pool.all.push_back(std::move(*opened));
      pool.idle.push_back(pool.all.back().get());
    }
    conn_ = pool.idle.back();
    pool.idle.pop_back();
    pool_ = &pool;
    outer_ = held();
    held() = {pool_, conn_};
    return conn_;
  }

 private:
  struct Held {
    detail::Readers* pool = nullptr;
    Conn* conn = nullptr;
  };
  static Held& held() {
    thread_local Held h;
    return h;
  }
  static Result<std::unique_ptr<Conn>> open_reader(const std::string& uri);

  detail::Readers* pool_ = nullptr;
  Conn* conn_ = nullptr;
  Held outer_;
};

// Takes the lock when the caller is the DB; a Tx already holds it.
Result<void> enter(Conn& c, bool takes_lock, Hold& hold) {
  if (takes_lock) return hold.take(c);
  if (!c.db) return std::unexpected(closed_error());
  return {};
}

bool only_blanks(const char* tail) {
  for (; tail && *tail; ++tail) {
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') return false;
  }
  return true;
}

// A prepared statement borrowed for one call: the cached one for its SQL, or
// a one-off when the cached one is in use further up the stack (a query run
// from inside another query's row callback). Giving it back resets it.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_) entry_->in_use = false;
    else sqlite3_finalize(stmt_);
  }

  Result<void> take(Conn& c, std::string_view sql) {
    auto it = c.cache.find(sql);
    if (it != c.cache.end() && !it->second.in_use) {
      entry_ = &it->second;
      entry_->in_use = true;
      stmt_ = entry_->stmt;
      return {};
    }
    const char* tail = nullptr;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c.db, rc));
    if (!s) return fail("store: empty statement");
    if (tail && tail < sql.data() + sql.size() &&
        !only_blanks(std::string(tail, sql.data() + sql.size()).c_str())) {
      sqlite3_finalize(s);
      return failf("store: more than one statement in {}", quote(sql));
    }
    stmt_ = s;
    if (it == c.cache.end()) {
      entry_ = &c.cache.emplace(std::string(sql), Conn::Cached{s, true}).first->second;
    }
    return {};
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  Conn::Cached* entry_ = nullptr;
};

Result<void> bind(Conn& c, sqlite3_stmt* s, const Args& args) {
  int want = sqlite3_bind_parameter_count(s);
  if (static_cast<std::size_t>(want) != args.size())
    return failf("store: expected {} arguments, got {}", want, args.size());
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::null: rc = sqlite3_bind_null(s, i); break;
      case Arg::Kind::integer: rc = sqlite3_bind_int64(s, i, a.integer()); break;
      case Arg::Kind::real: rc = sqlite3_bind_double(s, i, a.real()); break;
      case Arg::Kind::text:
        // A default string_view has no data pointer, which SQLite would
        // bind as NULL; a text parameter is always text.
        rc = sqlite3_bind_text64(s, i, a.text().data() ? a.text().data() : "", a.text().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c.db, rc));
    ++i;
  }
  return {};
}

// Prepares, binds and steps one statement, handing each row to fn (when
// given). Rows after the first are not read when first_only is set.
Result<void> run(Conn& c, std::string_view sql, const Args& args, const RowFn* fn,
                 bool first_only) {
  Lease lease;
  if (auto r = lease.take(c, sql); !r) return r;
  sqlite3_stmt* s = lease.get();
  if (auto r = bind(c, s, args); !r) return r;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (!fn) continue;
      if (auto r = (*fn)(Row(s)); !r) return r;
      if (first_only) return {};
      continue;
    }
    if (rc == SQLITE_DONE) return {};
    return std::unexpected(sqlite_error(c.db, rc));
  }
}

Result<void> run_script(Conn& c, std::string_view sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(c.db, std::string(sql).c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e = sqlite_error(c.db, rc);
  if (msg) {
    e.message = msg;
    sqlite3_free(msg);
  }
  return std::unexpected(std::move(e));
}

Result<std::unique_ptr<Conn>> ReaderHold::open_reader(const std::string& uri) {
  auto c = std::make_unique<Conn>();
  int rc = sqlite3_open_v2(uri.c_str(), &c->db, SQLITE_OPEN_URI | SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return failf("store: opening a reader: {}", sqlite_error(c->db, rc).message);
  sqlite3_extended_result_codes(c->db, 1);
  // A smaller page cache than the writer's: the readers share the file's
  // pages through the system's cache, and four of them add up.
  if (auto r = run_script(*c, "PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL; PRAGMA foreign_keys = 1; "
                              "PRAGMA query_only = 1; PRAGMA cache_size = -2048;"); !r)
    return failf("store: opening a reader: {}", r.error().message);
  return c;
}

// Ends an open transaction; a failed statement may already have ended it.
// The caller is already returning the error that made it roll back; a
// rollback that fails too leaves the transaction open, and the next BEGIN
// reports that.
void roll_back(Conn& c) {
  if (c.db && !sqlite3_get_autocommit(c.db)) (void)run_script(c, "ROLLBACK");
}

}  // namespace

std::string stamp(Time t) { return format_rfc3339(t); }

Time read_stamp(std::string_view text) { return parse_rfc3339(text).value_or(kZeroTime); }

std::string stamp_key(Time t) {
  std::string s = stamp(t);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s;
}

std::string connection_uri(std::string_view path) {
  std::string out = "file:";
  out.reserve(path.size() + 160);
  for (char ch : path) {
    switch (ch) {
      case '\\': out += '/'; break;
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += ch;
    }
  }
  out += "?_pragma=journal_mode(WAL)&_pragma=synchronous(FULL)";
  out += "&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)";
  return out;
}

// --- Row ------------------------------------------------------------------

int Row::columns() const { return sqlite3_column_count(stmt_); }
bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Row::text(int col) const { return std::string(view(col)); }

std::string_view Row::view(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Row::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
int Row::int32(int col) const { return sqlite3_column_int(stmt_, col); }
bool Row::flag(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
double Row::real(int col) const { return sqlite3_column_double(stmt_, col); }

// --- Queries --------------------------------------------------------------

Result<Changed> Queries::exec(std::string_view sql, Args args) {
  Hold hold;
  if (auto r = enter(*conn_, takes_lock_, hold); !r) return std::unexpected(r.error());
  if (auto r = run(*conn_, sql, args, nullptr, false); !r) return std::unexpected(r.error());
  return Changed{sqlite3_changes64(conn_->db), sqlite3_last_insert_rowid(conn_->db)};
}

Result<void> Queries::each_row(std::string_view sql, Args args, const RowFn& fn, bool first_only) {
  if (readers_) {
    // Reading the committed state while this thread holds the writer would
    // miss its own uncommitted writes: refused like any DB call then.
    if (conn_->held_here()) return fail(std::string(detail::kHeldHere));
    ReaderHold reader;
    auto c = reader.take(*readers_);
    if (!c) return std::unexpected(c.error());
    return run(**c, sql, args, &fn, first_only);
  }
  Hold hold;
  if (auto r = enter(*conn_, takes_lock_, hold); !r) return r;
  return run(*conn_, sql, args, &fn, first_only);
}

Result<std::optional<std::int64_t>> Queries::query_int(std::string_view sql, Args args) {
  std::optional<std::int64_t> out;
  auto r = query_one(sql, args, [&](const Row& row) { out = row.int64(0); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::optional<std::string>> Queries::query_text(std::string_view sql, Args args) {
  std::optional<std::string> out;
  auto r = query_one(sql, args, [&](const Row& row) { out = row.text(0); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> Queries::script(std::string_view sql) {
  Hold hold;
  if (auto r = enter(*conn_, takes_lock_, hold); !r) return r;
  return run_script(*conn_, sql);
}

void Queries::invalidate_catalog_version() {
  // A Tx holds mu; a DB call outside one marks the version at once.
  if (takes_lock_) {
    conn_->catalog_dirty.store(true);
    ++conn_->catalogue_generation;
  } else {
    conn_->catalog_written = true;
    conn_->feed_inputs_written = true;
  }
}

detail::Conn& detail::conn_of(Queries& q) { return *q.conn_; }

Result<void> detail::with_connection(Conn& c, const std::function<Result<void>(sqlite3*)>& fn) {
  Hold hold;
  if (auto r = hold.take(c); !r) return r;
  return fn(c.db);
}

const Clock& Tx::clock() const { return *conn_->clock; }

// --- DB -------------------------------------------------------------------


DB::DB(std::unique_ptr<detail::Conn> conn, std::unique_ptr<detail::Readers> readers,
       std::unique_ptr<detail::Checkpointer> checkpointer)
    : Queries(conn.get(), true, readers.get()),
      owned_(std::move(conn)),
      owned_readers_(std::move(readers)),
      checkpointer_(std::move(checkpointer)) {}

// --- Checkpointer ---------------------------------------------------------

void detail::Checkpointer::committed(sqlite3* writer, int pages) {
  if (pages >= kWriterPages) {
    (void)sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  if (pages < kPages) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    wanted_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  wake_.notify_one();
}

Result<void> detail::Checkpointer::run_now() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(closed_error());
  }
  std::lock_guard lock(db_mu_);
  return checkpoint();
}

void detail::Checkpointer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(db_mu_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void detail::Checkpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    {
      // A failure leaves the pages in the log; the next request tries again.
      std::lock_guard db_lock(db_mu_);
      (void)checkpoint();
    }
    lock.lock();
  }
}

Result<void> detail::Checkpointer::checkpoint() {
  if (!db_) {
    int rc = sqlite3_open_v2(uri_.c_str(), &db_, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqlite_error(db_, rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return std::unexpected(std::move(e));
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(std::string_view path, const Clock* clock) {
  auto dir = std::filesystem::path(path).parent_path();
  if (auto r = platform::make_dirs(dir, 0755); !r)
    return failf("store: creating {}: {}", dir.string(), r.error().message);

  // PIN hashes and register passwords live here: the owner's alone. SQLite
  // gives a new -wal and -shm the database file's mode; older ones are
  // narrowed too.
  if (auto r = platform::make_private(std::string(path)); !r)
    return failf("store: opening {}: {}", path, r.error().message);
  for (const char* side : {"-wal", "-shm"}) {
    std::error_code ec;
    const std::string file = std::string(path) + side;
    if (!std::filesystem::exists(file, ec)) continue;
    if (auto r = platform::make_private(file); !r) return failf("store: opening {}: {}", path, r.error().message);
  }

  auto conn = std::make_unique<detail::Conn>();
  conn->clock = clock ? clock : &wall_clock();
  const std::string uri = connection_uri(path);
  int rc = sqlite3_open_v2(uri.c_str(), &conn->db,
                           // The connection's own mutex serialises every use; SQLite's
                           // would be taken again for every column read.
                           SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return failf("store: opening {}: {}", path, sqlite_error(conn->db, rc).message);
  sqlite3_extended_result_codes(conn->db, 1);
  // Any row written to the tables the catalogue version is made of makes the
  // remembered version stale, whoever wrote it; the same for the
  // configuration document and its remembered revision.
  sqlite3_update_hook(
      conn->db,
      [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        std::string_view t(table);
        auto* c = static_cast<detail::Conn*>(arg);
        if (t == "products" || t == "product_photos") c->catalog_written = true;
        if (t == "products" || t == "product_photos" || t == "barcodes" || t == "embedded_barcodes" ||
            t == "category_map")
          c->feed_inputs_written = true;
        if (t == "shared_configuration") c->shared_written = true;
      },
      conn.get());
  // SQLite itself does not read the "_pragma" options of the URI; they are
  // applied here. The busy wait comes first so that switching the journal
  // waits for another holder of the file.
  if (auto r = run_script(*conn,
                          "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                          "PRAGMA synchronous = FULL; PRAGMA foreign_keys = 1; PRAGMA cache_size = -32768;");
      !r)
    return failf("store: opening {}: {}", path, r.error().message);

  auto readers = std::make_unique<detail::Readers>();
  readers->uri = uri;
  // The log is copied into the file in the background instead of inside
  // the commit that fills it (SQLite's automatic checkpoint is off once a
  // hook is set).
  auto checkpointer = std::make_unique<detail::Checkpointer>(uri);
  sqlite3_wal_hook(
      conn->db,
      [](void* arg, sqlite3* writer, const char*, int pages) {
        static_cast<detail::Checkpointer*>(arg)->committed(writer, pages);
        return SQLITE_OK;
      },
      checkpointer.get());
  std::unique_ptr<DB> db(new DB(std::move(conn), std::move(readers), std::move(checkpointer)));
  if (auto r = prepare_schema(*db); !r) return std::unexpected(r.error());
  return db;
}

Result<void> DB::checkpoint() {
  auto r = checkpointer_->run_now();
  if (!r) return fail_wrap(r.error(), "store: checkpoint");
  return {};
}

Result<void> DB::Close() {
  if (!owned_) return {};
  Hold hold;
  if (auto r = hold.take(*owned_); !r) {
    if (!owned_->db) return {};  // already closed
    return r;
  }
  // No commit runs while the writer is held, so the hook stays quiet.
  checkpointer_->stop();
  owned_->close();
  {
    // Waits for reads under way: a reader is closed only when given back.
    std::unique_lock lock(owned_readers_->mu);
    owned_readers_->closed = true;
    owned_readers_->freed.wait(lock, [&] { return owned_readers_->idle.size() == owned_readers_->all.size(); });
    owned_readers_->all.clear();
    owned_readers_->idle.clear();
  }
  owned_readers_->freed.notify_all();
  // The remembered catalogue version and configuration revision must not
  // outlive the connection: reads after closing fail like every statement.
  owned_->catalog_dirty.store(true);
  owned_->shared_dirty.store(true);
  return {};
}

const Clock& DB::clock() const { return *owned_->clock; }

std::uint64_t DB::catalogue_generation() const { return owned_->catalogue_generation.load(); }

Result<void> DB::run_read(const std::function<Result<void>(Snapshot&)>& fn) {
  if (conn_->held_here()) return fail(std::string(detail::kHeldHere));
  ReaderHold reader;
  auto c = reader.take(*readers_);
  if (!c) return std::unexpected(c.error());
  // Inside another read of this thread the snapshot is already open.
  const bool outer = sqlite3_get_autocommit((*c)->db) != 0;
  if (outer) {
    if (auto r = run_script(**c, "BEGIN"); !r) return r;
  }
  Snapshot snapshot(*c);
  Result<void> result;
  try {
    result = fn(snapshot);
  } catch (...) {
    if (outer) roll_back(**c);
    throw;
  }
  if (outer) roll_back(**c);  // nothing to keep: ends the read
  return result;
}

Result<void> DB::run_transaction(const std::function<Result<void>(Tx&)>& fn) {
  Hold hold;
  if (auto r = hold.take(*conn_); !r) return r;
  if (auto r = run_script(*conn_, "BEGIN IMMEDIATE"); !r) return r;
  Tx tx(conn_);
  Result<void> result;
  try {
    result = fn(tx);
  } catch (...) {
    roll_back(*conn_);
    throw;
  }
  if (!result) {
    roll_back(*conn_);
    return result;
  }
  if (auto r = run_script(*conn_, "COMMIT"); !r) {
    roll_back(*conn_);
    return r;
  }
  return {};
}

}  // namespace rilo::store
