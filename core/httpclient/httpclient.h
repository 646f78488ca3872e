// Outgoing HTTP over libcurl. Every call the server makes to another service
// goes through Do: it is bounded by a stop request, a deadline and a
// time-out, keeps at most a given number of reply bytes, speaks only http and
// https, checks certificates, and follows no redirect unless asked to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace rilo::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;
using SteadyTime = std::chrono::steady_clock::time_point;

// What may end an exchange early: a stop request (the server is shutting
// down) and a moment after which no time is left.
struct Cancel {
  std::stop_token stop;
  SteadyTime deadline = SteadyTime::max();
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{120000};  // the whole exchange
  std::size_t body_limit = 1 << 20;           // reply bytes kept
  long max_redirects = 0;                     // 0: a 3xx is the reply
  // When set, receives the body of a 2xx reply piece by piece instead of
  // Reply::body (a download to disk), still up to body_limit bytes; an
  // error it returns ends the exchange with that error.
  std::function<Result<void>(std::string_view)> sink;

  // For links that come from outside. Every address a connection is about
  // to be opened to ("203.0.113.5", "2001:db8::1") goes through admit first;
  // an error it returns ends the exchange with that error.
  std::function<Result<void>(std::string_view address)> admit;
  // "host:port:address[,address…]" entries: connections to that host and
  // port go to those addresses, with no name lookup of curl's own.
  std::vector<std::string> pinned;
  // Bounds the name lookup and each connection; 0 leaves curl's own.
  std::chrono::milliseconds connect_timeout{0};
  bool direct = false;  // no proxy, whatever the environment says
};

struct Reply {
  int status = 0;
  std::string reason;      // the status line's phrase ("Not Found"), when the peer sent one
  std::string body;        // at most body_limit bytes
  bool truncated = false;  // the reply had more than body_limit bytes
  // Where a redirect that was not followed points: its "Location" resolved
  // against the request's address; empty for any other reply.
  std::string location;
};

// Error kinds of Do.
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kTimedOut = "timed_out";
// The peer refused or never took the connection.
inline constexpr std::string_view kCannotConnect = "cannot_connect";
// The secure connection failed: the certificate or the TLS exchange.
inline constexpr std::string_view kTLS = "tls";

// One exchange. Any HTTP status is a reply; a transport failure (name,
// connection, TLS, the time-out or the deadline, a stop) is an error with the
// reason as curl gives it. A reply longer than the limit is cut there and
// the transfer ended, which is not an error.
Result<Reply> Do(const Request& req, const Cancel& cancel = {});

}  // namespace rilo::httpclient
