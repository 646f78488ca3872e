// The shop database: one SQLite file with one writing connection, so every
// change is one transaction after another under one lock, and a small pool
// of read-only connections beside it: a read outside a transaction (query,
// query_one, query_int, query_text on the DB) sees the last committed state
// and never waits for a writer, nor holds one up. Statements that change
// something (exec, script) and everything inside transact take the writer.
// This header is the connections and transactions; each table group has its
// own header beside it (products.h, mappings.h, shared.h, ...) with free
// functions taking the DB.
//
// Statements take positional parameters only ("?"), passed as a braced list:
//
//   db.exec("UPDATE products SET price = ? WHERE sku = ?", {price, sku});
//   db.query("SELECT sku, price FROM products WHERE disabled = ?", {false},
//            [&](const Row& r) { out.push_back({r.text(0), r.text(1)}); });
//   db.transact([&](Tx& tx) -> Result<void> { ... tx.exec(...) ... });
//
// Inside a transaction use the Tx handle only: the transaction holds the
// connection, so a DB call from the same thread is refused rather than left
// waiting for itself.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/json.h"

struct sqlite3_stmt;

namespace rilo::store {

// Error kinds of statement failures callers may need to tell apart.
inline constexpr std::string_view kConstraint = "constraint";  // UNIQUE, FOREIGN KEY, NOT NULL, CHECK
inline constexpr std::string_view kBusy = "busy";              // still locked after the busy wait

// The form every table stores instants in: RFC 3339 UTC with up to nine
// fractional digits, trailing zeros dropped.
std::string stamp(Time t);
// A stored instant; text that does not parse is the zero time.
Time read_stamp(std::string_view text);
// The stamp without its "Z": with trailing zeros dropped, these compare as
// text in the order of time (with the "Z", 10:00:00Z would sort after
// 10:00:00.5Z). Columns are compared as rtrim(column, 'Z').
std::string stamp_key(Time t);

// The "file:" URI the database is opened with: the path with backslashes
// turned into slashes and "%", "?", "#" escaped, then the connection pragmas
// as "_pragma" options.
std::string connection_uri(std::string_view path);

// One positional parameter. Texts are copied into the statement when bound,
// so a temporary is fine.
class Arg {
 public:
  enum class Kind { null, integer, real, text };

  Arg(std::nullptr_t) {}
  Arg(std::string_view s) : kind_(Kind::text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::text), text_(s) {}
  Arg(const char* s) : kind_(Kind::text), text_(s) {}
  Arg(double d) : kind_(Kind::real), real_(d) {}
  template <std::integral T>
  Arg(T n) : kind_(Kind::integer), int_(static_cast<std::int64_t>(n)) {}  // bool as 0/1

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

// The parameters of one statement: a braced list {a, b, c} or a vector built
// at run time.
class Args {
 public:
  Args() = default;
  // The list lives until the end of the full expression that holds the call,
  // which is as long as Args is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  Args(std::initializer_list<Arg> list) : data_(list.begin()), size_(list.size()) {}
#pragma GCC diagnostic pop
  Args(const std::vector<Arg>& list) : data_(list.data()), size_(list.size()) {}

  const Arg* begin() const { return data_; }
  const Arg* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  const Arg* data_ = nullptr;
  std::size_t size_ = 0;
};

// The current row of a query; columns are numbered from 0 in SELECT order.
// A NULL reads as "", 0 or false.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int columns() const;
  bool is_null(int col) const;
  std::string text(int col) const;
  // The same without a copy; valid until the next row.
  std::string_view view(int col) const;
  std::int64_t int64(int col) const;
  int int32(int col) const;
  bool flag(int col) const;  // INTEGER 0/1 columns
  double real(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// What a changing statement did.
struct Changed {
  std::int64_t rows = 0;     // rows inserted, updated or deleted
  std::int64_t last_id = 0;  // rowid of the last insert on the connection
};

using RowFn = std::function<Result<void>(const Row&)>;

class Queries;

namespace detail {
struct Conn;
struct Readers;
class Checkpointer;
// The connection behind a handle, for the table groups' own source files.
Conn& conn_of(Queries& q);

// Lets a row callback return nothing or a Result<void> (an error stops the
// query and is returned as it is).
template <class F>
RowFn row_fn(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
    return [&fn](const Row& r) -> Result<void> {
      fn(r);
      return {};
    };
  } else {
    return [&fn](const Row& r) -> Result<void> { return fn(r); };
  }
}
}  // namespace detail

// The statement API shared by DB (each call takes the connection lock) and Tx
// (runs inside the transaction that already holds it). Prepared statements
// are cached per SQL text.
class Queries {
 public:
  // Runs one statement that returns no rows (or whose rows are not wanted).
  Result<Changed> exec(std::string_view sql, Args args = {});

  // Calls fn for every row, in order; an error from fn stops the query.
  template <class F>
  Result<void> query(std::string_view sql, Args args, F&& fn) {
    return each_row(sql, args, detail::row_fn(fn), false);
  }

  // Calls fn for the first row only; false when there was none.
  template <class F>
  Result<bool> query_one(std::string_view sql, Args args, F&& fn) {
    bool found = false;
    auto inner = detail::row_fn(fn);
    auto r = each_row(
        sql, args,
        [&](const Row& row) {
          found = true;
          return inner(row);
        },
        true);
    if (!r) return std::unexpected(r.error());
    return found;
  }

  // The first column of the first row; nullopt when there is no row.
  Result<std::optional<std::int64_t>> query_int(std::string_view sql, Args args = {});
  Result<std::optional<std::string>> query_text(std::string_view sql, Args args = {});

  // Runs several statements separated by ";" without parameters (schema
  // batches, maintenance). Not cached.
  Result<void> script(std::string_view sql);

  // Every writer of `products` or `product_photos` calls this (inside its
  // transaction, before it commits), so that the first CatalogVersion()
  // after the transaction recomputes the version instead of serving the
  // remembered one; readers during the transaction keep the committed one. Row
  // writes are also caught by a hook on the connection; a bulk
  // "DELETE FROM t" without WHERE may bypass the hook, so call it anyway.
  void invalidate_catalog_version();

 protected:
  Queries(detail::Conn* conn, bool takes_lock, detail::Readers* readers = nullptr)
      : conn_(conn), readers_(readers), takes_lock_(takes_lock) {}
  ~Queries() = default;
  Queries(const Queries&) = delete;
  Queries& operator=(const Queries&) = delete;

  detail::Conn* conn_;
  detail::Readers* readers_;  // reads outside a transaction go here when set

 private:
  friend detail::Conn& detail::conn_of(Queries& q);
  Result<void> each_row(std::string_view sql, Args args, const RowFn& fn, bool first_only);

  bool takes_lock_;
};

// The handle of one open transaction; valid only inside DB::transact.
class Tx final : public Queries {
 public:
  const Clock& clock() const;
  Time now() const { return clock().now(); }

 private:
  friend class DB;
  explicit Tx(detail::Conn* conn) : Queries(conn, false) {}
};

// A consistent view of the last committed state, on a reader; valid only
// inside DB::read. Statements that change something fail.
class Snapshot final : public Queries {
 private:
  friend class DB;
  explicit Snapshot(detail::Conn* conn) : Queries(conn, false) {}
};

class DB final : public Queries {
 public:
  // Opens (creating when missing) the database file at path, creates the
  // schema and brings older files up to the current columns. Without a clock
  // the wall clock is used; a given clock must outlive the DB.
  static Result<std::unique_ptr<DB>> Open(std::string_view path, const Clock* clock = nullptr);

  ~DB();

  // Closes the connection; later statements fail. Safe to call twice.
  Result<void> Close();

  // Copies what the write-ahead log holds into the database file, as far as
  // no reader needs it (a passive checkpoint), on the connection that does
  // so in the background whenever the log grows past 1,000 pages. A writer
  // of many pages calls it so that the log is short again at once.
  Result<void> checkpoint();

  const Clock& clock() const;
  Time now() const { return clock().now(); }

  // Runs fn on a reader inside one read transaction, so that all its
  // statements see the same committed state; writers go on meanwhile. fn
  // returns Result<void> or Result<T>.
  template <class F>
  auto read(F&& fn) -> std::invoke_result_t<F&, Snapshot&> {
    using R = std::invoke_result_t<F&, Snapshot&>;
    if constexpr (std::is_same_v<R, Result<void>>) {
      return run_read(std::function<Result<void>(Snapshot&)>(std::ref(fn)));
    } else {
      std::optional<R> out;
      auto r = run_read([&](Snapshot& s) -> Result<void> {
        out.emplace(fn(s));
        if (!*out) return std::unexpected(out->error());
        return {};
      });
      if (!r) return R(std::unexpected(r.error()));
      return std::move(*out);
    }
  }

  // Moves on whenever a transaction that wrote articles, barcodes, photo
  // records, barcode templates or the category map lets go of the writer.
  // Read before a snapshot and again inside a transaction: unchanged, what
  // was worked out on the snapshot still holds.
  std::uint64_t catalogue_generation() const;

  // Runs fn inside BEGIN ... COMMIT holding the connection the whole time.
  // Every way out other than a successful COMMIT rolls back: an error result,
  // an exception (rethrown after the rollback) or a failing COMMIT. fn
  // returns Result<void> or Result<T>; its result is passed through.
  template <class F>
  auto transact(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    if constexpr (std::is_same_v<R, Result<void>>) {
      return run_transaction(std::function<Result<void>(Tx&)>(std::ref(fn)));
    } else {
      std::optional<R> out;
      auto r = run_transaction([&](Tx& tx) -> Result<void> {
        out.emplace(fn(tx));
        if (!*out) return std::unexpected(out->error());
        return {};
      });
      if (!r) return R(std::unexpected(r.error()));
      return std::move(*out);
    }
  }

 private:
  DB(std::unique_ptr<detail::Conn> conn, std::unique_ptr<detail::Readers> readers,
     std::unique_ptr<detail::Checkpointer> checkpointer);
  Result<void> run_transaction(const std::function<Result<void>(Tx&)>& fn);
  Result<void> run_read(const std::function<Result<void>(Snapshot&)>& fn);

  std::unique_ptr<detail::Conn> owned_;
  std::unique_ptr<detail::Readers> owned_readers_;
  std::unique_ptr<detail::Checkpointer> checkpointer_;
};

}  // namespace rilo::store
