#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <unordered_map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/httpd/httpd.h"
#include "core/platform/platform.h"

namespace rilo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The request line and header fields together. Beast throws (from inside the
// read) on a single field of 64 KiB, so this stays well below that.
constexpr std::uint32_t kHeaderLimit = 32 << 10;
// What the read buffer may hold. Chunked trailers are not bound by the header
// limit, only by this; it must stay below the 64 KiB field size too.
constexpr size_t kBufferLimit = 60 << 10;
// What one read of a body may take, and what a connection between requests
// keeps of its buffer.
constexpr size_t kBodyPiece = 256 << 10;
constexpr size_t kIdleBuffer = 4 << 10;
// After a reply that leaves part of the request unread, what is still
// arriving is read and dropped for this long (or this many bytes) before the
// close: closing with unread data sends a reset that can destroy the reply.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 1 << 20;

using Parser = http::request_parser<http::buffer_body>;

// Tracks one connection so that shutdown, or a newer connection past the
// caps, can close it when it is idle.
struct Conn {
  beast::tcp_stream* stream = nullptr;  // set once its coroutine runs (under the server's lock)
  std::string peer;                     // the peer's address without its port
  std::atomic<bool> busy{false};
  std::atomic<bool> evicted{false};  // closed to make room; no longer counted
  bool gone = false;  // set on the connection's strand before the stream dies
  std::list<std::shared_ptr<Conn>>::iterator self;  // its place in the server's list
};

// How a connection goes on after a request.
enum class Next {
  Keep,    // read the next request
  Close,   // nothing of the request is left unread
  Linger,  // the peer may still be sending: drain before closing
};

std::string peer_text(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

std::string remote_text(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool too_large(const boost::system::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// A request the parser rejects, as opposed to a peer that went away or was slow.
bool malformed(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  auto e = static_cast<http::error>(ec.value());
  return e >= http::error::bad_line_ending && e <= http::error::multiple_content_length;
}

// A reply the frame writes itself: "431 Request Header Fields Too Large".
void frame_reply(Response& res, int status) {
  res = Response{};
  res.status = status;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(status_text(status)) + "\n";
}

// Feeds body bytes that already sit in the buffer to the parser and drops
// them; true when that completes the request.
bool discard_buffered(Parser& parser, beast::flat_buffer& buffer) {
  char sink[4096];
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || (used == 0 && parser.get().body().size == sizeof sink)) break;
  }
  return parser.is_done();
}

}  // namespace

struct Server::Impl {
  Options options;
  std::shared_ptr<const Router> router;
  Wrapper wrapper;

  // Declared before the io_context: connection frames it still holds at
  // destruction unregister themselves here.
  std::mutex mu;
  std::condition_variable idle_cv;
  std::list<std::shared_ptr<Conn>> conns;  // newest first
  std::unordered_map<std::string, unsigned> per_peer;  // connections counted, by peer
  unsigned counted = 0;  // connections not evicted
  int running = 0;  // requests inside a handler or being written

  asio::io_context io;
  asio::thread_pool workers;
  asio::thread_pool slow_workers;
  asio::thread_pool guest_workers;
  std::atomic<unsigned> guests{0};  // guest requests running or waiting
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  Impl(Options o, std::shared_ptr<const Router> r, Wrapper w)
      : options(o), router(std::move(r)), wrapper(std::move(w)), workers(o.worker_threads),
        slow_workers(o.slow_threads), guest_workers(o.guest_threads) {}

  // No exception may end a network thread: one bad request must not take the
  // process down, so the thread goes back to serving.
  void run_network() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        if (io.stopped()) return;
      }
    }
  }

  // Runs the handler through the wrapper; a throwing handler answers 500 and
  // the wrapper still sees the reply.
  void run_handler(Request& req, Response& res, const Handler& handler) noexcept {
    Handler guarded = [&handler](Request& q, Response& s) {
      try {
        handler(q, s);
      } catch (...) {
        frame_reply(s, 500);
      }
    };
    try {
      if (wrapper) {
        wrapper(req, res, guarded);
      } else {
        guarded(req, res);
      }
    } catch (...) {
      frame_reply(res, 500);
    }
  }

  // Accept failures that pass by themselves.
  static bool transient(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
           ec == e::try_again || ec == e::would_block ||
           ec == boost::system::errc::too_many_files_open_in_system;
  }

  asio::awaitable<void> accept_loop() {
    using Ms = std::chrono::milliseconds;
    Ms backoff = Ms::zero();
    for (;;) {
      boost::system::error_code ec;
      // Each connection gets its own strand, so shutdown can touch its socket safely.
      tcp::socket socket = co_await acceptor.async_accept(
          asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopping || ec == asio::error::operation_aborted) co_return;
        if (transient(ec)) {
          // Out of descriptors or memory for a moment: wait instead of
          // spinning on the same failure, a little longer each time.
          backoff = std::min(backoff == Ms::zero() ? Ms(5) : backoff * 2, Ms(1000));
          asio::steady_timer timer(io, backoff);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        if (options.on_accept_error) options.on_accept_error(Error{ec.message()});
        co_return;
      }
      backoff = Ms::zero();
      auto conn = admit_connection(peer_text(socket));
      if (!conn) {
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket), std::move(conn)), asio::detached);
    }
  }

  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--running == 0) idle_cv.notify_all();
  }

  // Stops counting a connection (under mu).
  void uncount(Conn& c) {
    auto it = per_peer.find(c.peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --counted;
  }

  // Closes the oldest idle connection of the peer holding the most that has
  // one (under mu); false when no connection is idle.
  bool evict_oldest_idle_anywhere() {
    std::vector<std::pair<unsigned, std::string>> peers;
    for (const auto& [p, n] : per_peer) peers.emplace_back(n, p);
    std::sort(peers.begin(), peers.end(), std::greater<>());
    for (const auto& [n, p] : peers)
      if (evict_oldest_idle(p)) return true;
    return false;
  }

  // Closes the peer's oldest idle connection (under mu); false when none of
  // its connections is idle.
  bool evict_oldest_idle(const std::string& peer) {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      auto& c = *it;
      if (c->peer != peer || c->busy || c->evicted || !c->stream) continue;
      c->evicted = true;
      uncount(*c);
      auto conn = c;
      asio::post(c->stream->get_executor(), [conn] {
        if (conn->gone || conn->busy) return;  // a busy one ends after its reply
        boost::system::error_code ec;
        conn->stream->socket().cancel(ec);
        conn->stream->socket().close(ec);
      });
      return true;
    }
    return false;
  }

  // Counts and lists a new connection from peer, making room within the
  // caps; none when there is no room for it.
  std::shared_ptr<Conn> admit_connection(std::string peer) {
    std::lock_guard lock(mu);
    auto known = per_peer.find(peer);
    const unsigned mine = known == per_peer.end() ? 0 : known->second;
    // A peer at its own cap is turned away: closing its older ones would only
    // make room for it to open them again.
    if (mine >= options.max_connections_per_peer) return nullptr;
    if (counted >= options.max_connections && !evict_oldest_idle_anywhere()) return nullptr;
    auto conn = std::make_shared<Conn>();
    conn->peer = std::move(peer);
    ++per_peer[conn->peer];
    ++counted;
    conns.push_front(conn);
    conn->self = conns.begin();
    return conn;
  }

  // Keeps a connection listed for as long as its coroutine frame lives,
  // also when the frame is destroyed without finishing.
  struct Registration {
    Impl& impl;
    std::shared_ptr<Conn> conn;
    Registration(Impl& i, std::shared_ptr<Conn> c, beast::tcp_stream& stream) : impl(i), conn(std::move(c)) {
      std::lock_guard lock(impl.mu);
      conn->stream = &stream;
    }
    ~Registration() {
      conn->gone = true;
      std::lock_guard lock(impl.mu);
      if (!conn->evicted) impl.uncount(*conn);
      impl.conns.erase(conn->self);
      impl.idle_cv.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Conn> conn) {
    beast::tcp_stream stream(std::move(socket));
    Registration reg(*this, std::move(conn), stream);
    std::string remote = remote_text(stream.socket());
    beast::flat_buffer buffer(kBufferLimit);
    Next next = Next::Close;
    try {
      for (;;) {
        if (stopping || reg.conn->evicted) break;
        next = co_await serve_one(stream, buffer, *reg.conn, remote);
        if (next != Next::Keep) break;
        // An idle connection keeps only a small buffer.
        if (buffer.size() == 0 && buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
      }
      if (next == Next::Linger && !stopping) co_await linger(stream);
    } catch (const std::exception&) {
      // The peer went away or the stream was closed at shutdown.
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  // Half-closes and drops whatever the peer still sends, so that the close
  // does not reset the connection before the peer has read the reply.
  asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream.expires_after(kLingerTime);
    char sink[16384];
    for (size_t seen = 0; seen < kLingerBytes;) {
      seen += co_await stream.async_read_some(asio::buffer(sink),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    stream.expires_never();
  }

  // Writes a reply, bounding each write by the I/O time-out; false when the
  // connection failed. A file body is read and sent a piece at a time.
  asio::awaitable<bool> write_reply(beast::tcp_stream& stream, const Response& res,
                                    bool head, unsigned version, bool keep) {
    auto payload = res.payload();
    const bool bodiless = head || res.status == 204 || res.status == 304;
    http::response<http::buffer_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    if (res.status != 204 && res.status != 304 && res.status >= 200) {
      out.content_length(res.file ? res.file->length : payload.size());
    }
    out.keep_alive(keep);
    std::string chunk;
    std::uint64_t left = 0, at = 0;
    if (bodiless) {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    } else if (res.file) {
      left = res.file->length;
      at = res.file->offset;
      out.body().data = nullptr;
      out.body().more = left > 0;
    } else {
      out.body().data = const_cast<char*>(payload.data());
      out.body().size = payload.size();
      out.body().more = false;
    }
    http::response_serializer<http::buffer_body> sr{out};
    boost::system::error_code ec;
    if (bodiless || !res.file) {
      while (!ec && !sr.is_done()) {
        stream.expires_after(options.io_timeout);
        co_await http::async_write_some(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      // Beast's streaming pattern: the header, then one piece at a time;
      // need_buffer only says that the piece has been written.
      stream.expires_after(options.io_timeout);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      constexpr std::size_t kPiece = 1 << 16;
      while (!ec && !sr.is_done()) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
        const auto n = chunk.empty() ? 0 : platform::read_at(res.file->file.get(), chunk.data(), chunk.size(), at);
        if (n < 0 || (n == 0 && left > 0)) {  // the file failed or shrank: the reply cannot be completed
          ec = asio::error::broken_pipe;
          break;
        }
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
        out.body().data = n > 0 ? chunk.data() : nullptr;
        out.body().size = static_cast<std::size_t>(n);
        out.body().more = left > 0;
        stream.expires_after(options.io_timeout);
        co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
      }
    }
    stream.expires_never();
    co_return !ec;
  }

  // Reads, handles and answers one request.
  asio::awaitable<Next> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  Conn& conn, const std::string& remote) {
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    stream.expires_after(options.header_timeout);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) {
      if (!too_large(ec) && !malformed(ec)) co_return Next::Close;
      Response res;
      frame_reply(res, too_large(ec) ? 431 : 400);
      co_await write_reply(stream, res, false, 11, false);
      co_return Next::Linger;
    }
    conn.busy = true;
    enter();
    struct Leave {
      Impl* impl;
      Conn* conn;
      ~Leave() {
        conn->busy = false;
        impl->leave();
      }
    } leave_guard{this, &conn};

    Request req;
    Response res;
    auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.path = decode_path(req.raw_path);
    req.remote = remote;
    req.version = h.version();
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool head = req.method == "HEAD";

    const Route* route = router->match(req.method, req.path, req.params);
    size_t limit = route ? route->body_limit : kDefaultBodyLimit;

    // Admission comes before the body: a refused request is answered without
    // reading what it declares. Refusals skip the handler but not the wrapper,
    // so the request log sees them.
    bool refused = false;
    bool body_drained = true;
    if (route && route->admit) {
      try {
        refused = !route->admit(req, res);
      } catch (...) {
        frame_reply(res, 500);
        refused = true;
      }
      if (refused) body_drained = discard_buffered(parser, buffer);
    }

    if (!refused && route && route->refuse_longer && parser.content_length() &&
        *parser.content_length() > limit) {
      frame_reply(res, 413);
      refused = true;
      body_drained = discard_buffered(parser, buffer);
    }

    // Read the body up to limit + 1 bytes.
    if (!refused && !parser.is_done()) {
      if (h[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, h.version()};
        stream.expires_after(options.io_timeout);
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec) co_return Next::Close;
      }
      // The body is read in large pieces straight into the request: the
      // buffer, which holds only headers between requests, grows for it
      // (left small, every read would take 512 bytes), and no piece is kept
      // in this coroutine's frame.
      buffer.reserve(kBufferLimit);
      if (auto declared = parser.content_length()) req.body.reserve(std::min<std::uint64_t>(*declared, limit + 1));
      while (!parser.is_done()) {
        const size_t had = req.body.size();
        const size_t piece = std::min(kBodyPiece, limit + 1 - had);  // had <= limit here
        req.body.resize(had + piece);
        parser.get().body().data = req.body.data() + had;
        parser.get().body().size = piece;
        stream.expires_after(options.io_timeout);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        req.body.resize(had + (piece - parser.get().body().size));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          if (!too_large(ec) && !malformed(ec)) co_return Next::Close;
          frame_reply(res, too_large(ec) ? 431 : 400);
          refused = true;
          body_drained = false;
          break;
        }
        if (req.body.size() > limit) {
          req.body_truncated = true;
          body_drained = parser.is_done();
          if (route && route->refuse_longer) {
            frame_reply(res, 413);
            refused = true;
          }
          break;
        }
      }
    }

    // A full guest queue is answered at once: waiting would only hold the
    // connection and the body.
    struct GuestSlot {
      std::atomic<unsigned>* count = nullptr;
      ~GuestSlot() {
        if (count) --*count;
      }
    } guest_slot;
    if (!refused && route && route->work == Work::Guest) {
      if (guests.fetch_add(1) >= options.guest_threads + options.guest_queue) {
        --guests;
        frame_reply(res, 503);
        res.set_header("Retry-After", "1");
        refused = true;
      } else {
        guest_slot.count = &guests;
      }
    }

    if (refused) {
      run_handler(req, res, [](Request&, Response&) {});
    } else if (route) {
      if (route->work == Work::Inline) {
        run_handler(req, res, route->handler);
      } else {
        auto& pool = route->work == Work::Slow    ? slow_workers
                     : route->work == Work::Guest ? guest_workers
                                                  : workers;
        co_await asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
              run_handler(req, res, route->handler);
              co_return;
            },
            asio::use_awaitable);
      }
    } else {
      res.status = 404;
      res.set_header("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
    }

    bool keep = h.keep_alive() && body_drained && !res.close && !stopping;
    if (!co_await write_reply(stream, res, head, h.version(), keep)) co_return Next::Close;
    if (keep) co_return Next::Keep;
    co_return body_drained ? Next::Close : Next::Linger;
  }
};

Server::Server(Options options, std::shared_ptr<const Router> router, Wrapper wrapper)
    : impl_(std::make_unique<Impl>(options, std::move(router), std::move(wrapper))) {}

Server::~Server() {
  if (!impl_->io.stopped()) {
    impl_->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->workers.join();
  impl_->slow_workers.join();
  impl_->guest_workers.join();
}

Result<void> Server::listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no such host");
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) {
    if (const int err = platform::prepare_listener(static_cast<std::intptr_t>(a.native_handle())); err != 0)
      ec = boost::system::error_code(err, boost::system::system_category());
  }
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return fail(ec.message());
  }
  return {};
}

std::string Server::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void Server::start() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  unsigned n = impl_->options.network_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->run_network(); });
}

Result<void> Server::shutdown() {
  auto& im = *impl_;
  im.stopping = true;
  asio::post(im.io, [&im] {
    boost::system::error_code ec;
    im.acceptor.close(ec);
  });
  // Close connections that wait for a request (or, after the grace time, all
  // of them); busy ones end after their reply.
  auto close_conns = [&im](bool idle_only) {
    std::lock_guard lock(im.mu);
    for (auto& c : im.conns) {
      if ((idle_only && c->busy) || !c->stream) continue;
      auto conn = c;
      asio::post(c->stream->get_executor(), [conn, idle_only] {
        if (conn->gone || (idle_only && conn->busy)) return;
        boost::system::error_code ec;
        conn->stream->socket().cancel(ec);
        if (!idle_only) conn->stream->socket().close(ec);
      });
    }
  };
  close_conns(true);
  bool done;
  {
    std::unique_lock lock(im.mu);
    auto deadline = std::chrono::steady_clock::now() + im.options.shutdown_grace;
    done = im.idle_cv.wait_until(lock, deadline, [&] { return im.running == 0; });
  }
  close_conns(done);
  // Give the connection coroutines a moment to finish their replies.
  {
    std::unique_lock lock(im.mu);
    im.idle_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return im.conns.empty(); });
  }
  im.io.stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  if (!done) return fail("context deadline exceeded");
  return {};
}

}  // namespace rilo::httpd
