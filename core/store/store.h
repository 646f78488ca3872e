// The shop database: one SQLite file, one connection, every statement of the
// process run one after another under one lock.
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
#include "core/products/products.h"

struct sqlite3_stmt;

namespace rilo::store {

// Error kinds of statement failures callers may need to tell apart.
inline constexpr std::string_view kConstraint = "constraint";  // UNIQUE, FOREIGN KEY, NOT NULL, CHECK
inline constexpr std::string_view kBusy = "busy";              // still locked after the busy wait

// The form every table stores instants in: RFC 3339 UTC with up to nine
// fractional digits, trailing zeros dropped.
std::string stamp(Time t);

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

namespace detail {
struct Conn;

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
  // transaction, before it commits), so that the next CatalogVersion()
  // recomputes the version instead of serving the remembered one. Row
  // writes are also caught by a hook on the connection; a bulk
  // "DELETE FROM t" without WHERE may bypass the hook, so call it anyway.
  void invalidate_catalog_version();

 protected:
  Queries(detail::Conn* conn, bool takes_lock) : conn_(conn), takes_lock_(takes_lock) {}
  ~Queries() = default;
  Queries(const Queries&) = delete;
  Queries& operator=(const Queries&) = delete;

  detail::Conn* conn_;

 private:
  Result<void> each_row(std::string_view sql, Args args, const RowFn& fn, bool first_only);

  bool takes_lock_;
};

// --- Records of the catalogue side tables ---------------------------------

// A back-office product group decided by a manager. An empty Categories list
// is a decision too: the group sells without restrictions.
struct Mapping {
  std::string SourceGroup;
  std::vector<std::string> Categories;  // sorted
  std::string DecidedBy;                // staff id
  std::string DecidedAt;                // as stored (stamp form)
};

// A group that articles carry but that nobody has decided yet.
struct GroupWaiting {
  std::string SourceGroup;
  std::int64_t Articles = 0;
};

// One row of the import history.
struct ImportRecord {
  std::string At;  // as stored (stamp form)
  std::string Source;
  std::string Mode;
  std::int64_t Items = 0;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Delisted = 0;
  std::int64_t Review = 0;
  std::string Note;
};

// JSON: {"sourceGroup", "categories", "decidedBy"?, "decidedAt"?},
// {"sourceGroup", "articles"}, {"at", "source", "mode", "items", "created",
// "updated", "delisted", "review", "note"?}.
json::value to_value(const Mapping& m);
Result<void> read(const json::value& v, Mapping& out);
json::value to_value(const GroupWaiting& g);
Result<void> read(const json::value& v, GroupWaiting& out);
json::value to_value(const ImportRecord& r);
Result<void> read(const json::value& v, ImportRecord& out);

// The stored shop configuration document.
struct SharedDocument {
  std::string Document;  // JSON text as saved, without "revision"
  std::string Revision;
};

struct Seeded {
  std::string Revision;
  bool Created = false;  // this call inserted the row
};

// The revision of a configuration document text: SHA-256 of its bytes in
// lower-case hexadecimal.
std::string Revision(std::string_view document);

// Writes one article inside tx at the given time: every column from p except
// that an existing row keeps its position, and keeps its pos_id when p's is
// empty. p.Categories is sorted in place. Replaces the article's barcodes
// with p.Barcodes as given (callers normalise them). Shared by every writer
// of whole articles.
class Tx;
Result<void> upsert(Tx& tx, std::int64_t position, Time at, products::Product& p);

// The handle of one open transaction; valid only inside DB::transact.
class Tx final : public Queries {
 public:
  const Clock& clock() const;
  Time now() const { return clock().now(); }

 private:
  friend class DB;
  explicit Tx(detail::Conn* conn) : Queries(conn, false) {}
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

  const Clock& clock() const;
  Time now() const { return clock().now(); }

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

  // --- Catalogue ----------------------------------------------------------

  // Every article in catalogue order (position, then SKU), barcodes in
  // ascending code order.
  Result<std::vector<products::Product>> Products();
  // The templates in stored order.
  Result<std::vector<products::EmbeddedBarcode>> EmbeddedBarcodes();
  Result<std::int64_t> Count();
  // "<articles>-<latest updated_at>-<photos>-<latest fetched_at>": changes
  // with any write to an article or a photograph record. Served from memory
  // until a writer invalidates it (see invalidate_catalog_version).
  Result<std::string> CatalogVersion();
  // Replaces every article (positions in list order) in one transaction.
  // Without templates (nullopt) the stored ones stay; an empty list removes
  // them.
  Result<void> ReplaceAll(std::vector<products::Product> products,
                          const std::optional<std::vector<products::EmbeddedBarcode>>& templates);
  // Removes every article, its barcodes and photograph records; templates,
  // mappings and the import history stay. Returns how many articles there
  // were.
  Result<std::int64_t> ClearCatalogue();

  // --- Category mappings and import history --------------------------------

  // Every decided group, by name.
  Result<std::vector<Mapping>> Mappings();
  // Decides a group (trimmed) and re-resolves its articles: new categories,
  // released from review unless their price is missing or not positive.
  // Returns how many of the group's articles are now not held.
  Result<std::int64_t> SetMapping(std::string_view group, std::vector<std::string> categories,
                                  std::string_view decided_by);
  // Groups carried by articles without a decision, most articles first.
  Result<std::vector<GroupWaiting>> UnmappedGroups();
  // The newest imports first; a limit outside 1..200 means 50.
  Result<std::vector<ImportRecord>> Imports(int limit);

  // --- Shop configuration document -----------------------------------------

  // The stored document, or nullopt when none is stored yet.
  Result<std::optional<SharedDocument>> SharedConfiguration();
  // Stores the text (inserting or replacing) and returns its revision.
  Result<std::string> SaveSharedConfiguration(std::string_view document);
  // Stores the text only when no document is stored; of concurrent seeders
  // exactly one is told it created the row.
  Result<Seeded> SeedSharedConfiguration(std::string_view document);
  // The stored document's revision (nullopt when none is stored), served
  // from memory until the row is written again: cheap enough to read on
  // every request.
  Result<std::optional<std::string>> SharedRevision();

 private:
  explicit DB(std::unique_ptr<detail::Conn> conn);
  Result<void> run_transaction(const std::function<Result<void>(Tx&)>& fn);
  Result<void> create_schema();
  Result<void> upgrade_columns();
  // Ends every opening: the repair of stored barcodes, which belongs with the
  // catalogue operations.
  Result<void> repair_barcodes();

  std::unique_ptr<detail::Conn> owned_;
};

}  // namespace rilo::store
