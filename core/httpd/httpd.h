// The HTTP/1.1 server: our own Request/Response types, a route table that is
// plain data, and a Beast/Asio listener behind them.
//
// Network threads only parse and write; handlers run on a worker pool, so a
// handler that waits never stalls other connections. Long work (Argon2, an
// outgoing call) has a small pool of its own, so a storm of it cannot take
// every worker from the lanes. A route's admission check runs on the headers
// alone, so a refused request is answered without its body being read. Bodies
// are read up to the route's limit plus one byte; a longer body is cut and the
// handler is told. Headers past 32 KiB are answered 431, requests the parser
// rejects 400; a handler that throws answers 500.
#pragma once

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::httpd {

inline constexpr size_t kDefaultBodyLimit = 8 << 20;

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // percent-decoded path
  std::string raw_path;    // path as sent
  std::string raw_query;   // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // at most the route's limit plus one byte
  bool body_truncated = false;
  std::string remote;      // peer "address:port"
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::map<std::string, std::string, std::less<>> params;  // "{id}" segments

  // First value of a header, any letter case; empty when absent.
  std::string_view header(std::string_view name) const;
  // First value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view key) const;
  bool has_query(std::string_view key) const;
  std::optional<std::string> find_query(std::string_view key) const;
  // Value of a cookie; nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;
  std::string_view param(std::string_view name) const;

 private:
  // The query, decoded once on first use.
  const std::vector<std::pair<std::string, std::string>>& query_pairs() const;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// A body read from an open file while it is sent (a build of tens of
// megabytes): `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<std::FILE> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body that lives as long as the program (embedded files): sent without a
  // copy when `body` is empty.
  std::string_view static_body;
  // A body shared with other replies (a cached document): sent without a
  // copy when `body` is empty; the reply holds it until it is written.
  std::shared_ptr<const std::string> shared_body;
  // Sent instead of the bodies above when set.
  std::optional<FileBody> file;
  // Ask the frame to close the connection after this reply.
  bool close = false;

  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
  std::string_view payload() const {
    if (!body.empty()) return body;
    return shared_body ? std::string_view(*shared_body) : static_body;
  }
};

using Handler = std::function<void(Request&, Response&)>;

// Runs with the headers only (body empty), on the network thread: must be cheap and never wait.
// Returns false after writing the refusal into the response; the body is then not read.
using Admit = std::function<bool(const Request&, Response&)>;

// Where a route's handler runs.
enum class Work {
  Inline,  // cheap and never waits: on the network thread
  Pool,    // may wait (the database): on the worker pool
  Slow,    // long CPU or memory work, or outgoing calls: on the slow pool
  // Long work anyone may start without a key (a sign-in's PIN check): a
  // small pool of its own whose queue is bounded, so that a flood of it
  // never delays the slow pool's work for signed-in staff. Past the bound
  // a request is answered 503 with Retry-After.
  Guest,
};

struct Route {
  std::string method;   // exact; a GET route also answers HEAD
  std::string pattern;  // "/api/v1/sales/{id}"; a trailing "/" matches everything below
  Handler handler;
  size_t body_limit = kDefaultBodyLimit;
  Work work = Work::Pool;
  Admit admit;  // empty: always admitted
  // A body past the limit is answered 413 instead of reaching the handler
  // cut; an announced one before any of it is read. For routes anyone may
  // call, so that nobody can make the server hold what it will not use.
  bool refuse_longer = false;
};

// Matches requests to routes in registration order; the fallback takes the rest.
class Router {
 public:
  void add(Route route);
  void fallback(Route route);  // method and pattern ignored
  // The route for a request, filling `params`; nullptr when nothing matches.
  const Route* match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>& params) const;

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;
    bool prefix = false;
  };
  std::vector<Compiled> routes_;
  std::optional<Route> fallback_;
};

// Runs a whole request through the router (and the wrapper, when set) without
// any network; used by the server and handy in tests.
using Wrapper = std::function<void(Request&, Response&, const Handler& next)>;

struct Options {
  std::chrono::milliseconds header_timeout{5000};
  // Bounds each read of a body and each write of a reply, so a peer that
  // stops halfway does not hold its connection.
  std::chrono::milliseconds io_timeout{30000};
  std::chrono::milliseconds shutdown_grace{10000};
  unsigned network_threads = 0;  // 0: one per core
  unsigned worker_threads = 64;
  unsigned slow_threads = 8;  // each Argon2 check holds 64 MiB
  unsigned guest_threads = 2;
  unsigned guest_queue = 16;  // guest requests waiting beside those running
  // Connections open at once, overall and from one peer address. A new
  // connection from a peer at its cap is closed at once; past the overall
  // cap it closes the oldest idle one (waiting for its request) of the peer
  // holding the most that has one, or is closed itself when none is idle.
  // So one address cannot crowd the others out.
  unsigned max_connections = 4096;
  unsigned max_connections_per_peer = 256;
  // Called once, from a network thread, when accepting ends for good on an
  // error other than shutdown (a passing shortage of file descriptors or
  // memory is waited out instead). No more connections are taken after it.
  std::function<void(const Error&)> on_accept_error;
};

class Server {
 public:
  Server(Options options, std::shared_ptr<const Router> router, Wrapper wrapper = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (empty host: every address). The error
  // text is the system's reason.
  Result<void> listen(std::string_view address);
  // The bound address, "127.0.0.1:54321" (useful with port 0).
  std::string local_address() const;
  // Starts the network threads and accepts connections; returns at once.
  void start();
  // Stops accepting, closes idle connections and waits up to the grace time
  // for running requests; an error when some were still running.
  Result<void> shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes a path; "+" stays "+". Invalid escapes are kept as they are.
std::string decode_path(std::string_view raw);

// Reason phrase for a status code, as in "404 Not Found".
std::string_view status_text(int status);

}  // namespace rilo::httpd
