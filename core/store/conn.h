// The connection behind DB and Tx, shared by the store's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <vector>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "core/clock/clock.h"
#include "core/errors/errors.h"

namespace rilo::store {

namespace detail {

inline constexpr std::string_view kHeldHere =
    "store: the connection is held by this thread; use the transaction's handle";

// The one connection, its statement cache and the lock every statement takes.
struct Conn {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db = nullptr;
  const Clock* clock = nullptr;
  std::mutex mu;
  // The thread holding mu, so that a DB call made while the same thread holds
  // the connection fails instead of waiting for itself.
  std::atomic<std::thread::id> owner{};
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache;

  // The catalogue version is remembered between writes: a writer of its
  // tables marks it written (while it holds mu); releasing mu turns that into
  // dirty, and the next reader recomputes. So while a long transaction writes,
  // readers keep the version of the data as committed instead of waiting for
  // the connection. version_mu is taken before mu, never the other way round.
  bool catalog_written = false;  // guarded by mu
  std::atomic<bool> catalog_dirty{true};
  std::mutex version_mu;
  std::string version;
  // The configuration document's revision is remembered the same way; a row
  // written to shared_configuration marks it written. shared_mu is taken
  // before mu.
  bool shared_written = false;  // guarded by mu
  std::atomic<bool> shared_dirty{true};
  std::mutex shared_mu;
  std::optional<std::string> shared_revision;

  // Moves on each time the holder of mu lets go after writing to what a
  // price list is worked out from (articles, barcodes, photo records,
  // barcode templates, the category map), committed or not: a change
  // worked out on a snapshot is still current when this has not moved
  // since before the snapshot was taken.
  bool feed_inputs_written = false;  // guarded by mu
  std::atomic<std::uint64_t> catalogue_generation{0};

  bool held_here() const { return owner.load() == std::this_thread::get_id(); }

  // Called by the holder of mu as it lets go: what it wrote is now committed
  // or rolled back, and the remembered values must be read again.
  void publish_writes() {
    if (std::exchange(catalog_written, false)) catalog_dirty.store(true);
    if (std::exchange(shared_written, false)) shared_dirty.store(true);
    if (std::exchange(feed_inputs_written, false)) ++catalogue_generation;
  }

  ~Conn() { close(); }

  void close() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
};

// Read-only connections on the same file, so that reads outside a
// transaction neither wait for the writer nor hold it up: in WAL mode each
// sees the last committed state. Opened on first need, at most kReaders; a
// reader serves one thread at a time, and a thread that already holds one
// (a query run from a row callback) keeps using it.
struct Readers {
  static constexpr std::size_t kReaders = 4;

  std::string uri;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> all;  // guarded by mu
  std::vector<Conn*> idle;                 // guarded by mu
  bool closed = false;                     // guarded by mu
};

// Copies the write-ahead log into the database file on a thread and a
// connection of its own, so that no commit pays for it: SQLite would
// otherwise do it inside the commit that fills the log past its mark,
// holding the writer meanwhile (tens of milliseconds on a busy disk). A
// passive checkpoint waits for neither writers nor readers. The thread
// starts on the first request and ends with stop().
class Checkpointer {
 public:
  // Pages in the log that ask for a checkpoint (SQLite's own default).
  static constexpr int kPages = 1000;
  // Pages past which the writer copies them itself after its commit, as
  // SQLite would: writes that come faster than the background copy would
  // otherwise grow the log without end.
  static constexpr int kWriterPages = 4000;

  explicit Checkpointer(std::string uri) : uri_(std::move(uri)) {}
  ~Checkpointer() { stop(); }

  // Called from the writer's commit with the pages the log now holds.
  void committed(sqlite3* writer, int pages);
  // Runs one checkpoint now and waits for it.
  Result<void> run_now();
  void stop();

 private:
  void loop();
  Result<void> checkpoint();  // with db_mu_ held

  std::string uri_;
  // mu_ is held only to read and set the flags, so that a commit asking
  // for a checkpoint never waits for one under way (which holds db_mu_).
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread thread_;
  bool wanted_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::mutex db_mu_;
  sqlite3* db_ = nullptr;  // guarded by db_mu_
};

// Runs fn with the raw connection while holding it, as one statement would;
// for the few operations SQLite offers only on the handle (the online backup).
Result<void> with_connection(Conn& c, const std::function<Result<void>(sqlite3*)>& fn);

}  // namespace detail

}  // namespace rilo::store
