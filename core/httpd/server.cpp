#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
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

namespace rilo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Tracks one connection so that shutdown can close it when it is idle.
struct Conn {
  beast::tcp_stream* stream = nullptr;
  std::atomic<bool> busy{false};
  bool gone = false;  // set on the connection's strand before the stream dies
};

std::string remote_text(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

struct Server::Impl {
  Options options;
  std::shared_ptr<const Router> router;
  Wrapper wrapper;
  asio::io_context io;
  asio::thread_pool workers;
  asio::thread_pool slow_workers;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle_cv;
  std::list<std::shared_ptr<Conn>> conns;
  int running = 0;  // requests inside a handler or being written

  Impl(Options o, std::shared_ptr<const Router> r, Wrapper w)
      : options(o), router(std::move(r)), wrapper(std::move(w)), workers(o.worker_threads),
        slow_workers(o.slow_threads) {}

  void run_handler(Request& req, Response& res, const Route& route) {
    if (wrapper) {
      wrapper(req, res, route.handler);
    } else {
      route.handler(req, res);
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
      socket.set_option(tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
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

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto conn = std::make_shared<Conn>();
    conn->stream = &stream;
    std::list<std::shared_ptr<Conn>>::iterator self;
    {
      std::lock_guard lock(mu);
      conns.push_front(conn);
      self = conns.begin();
    }
    std::string remote = remote_text(stream.socket());
    beast::flat_buffer buffer;
    try {
      for (;;) {
        if (stopping) break;
        bool keep = co_await serve_one(stream, buffer, *conn, remote);
        if (!keep) break;
      }
    } catch (const std::exception&) {
      // The peer went away or the stream was closed at shutdown.
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    conn->gone = true;
    {
      std::lock_guard lock(mu);
      conns.erase(self);
      idle_cv.notify_all();
    }
  }

  // Reads, handles and answers one request; false when the connection ends.
  asio::awaitable<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  Conn& conn, const std::string& remote) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    stream.expires_after(options.header_timeout);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) co_return false;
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
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    const Route* route = router->match(req.method, req.path, req.params);
    size_t limit = route ? route->body_limit : kDefaultBodyLimit;

    // Read the body up to limit + 1 bytes.
    bool body_drained = true;
    if (!parser.is_done()) {
      if (h[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, h.version()};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      char chunk[65536];
      while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
        size_t got = sizeof chunk - parser.get().body().size;
        size_t room = limit + 1 - std::min(limit + 1, req.body.size());
        req.body.append(chunk, std::min(got, room));
        if (req.body.size() > limit) {
          req.body_truncated = true;
          body_drained = parser.is_done();
          break;
        }
      }
    }

    if (route) {
      if (route->work == Work::Inline) {
        run_handler(req, res, *route);
      } else {
        auto& pool = route->work == Work::Slow ? slow_workers : workers;
        co_await asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
              run_handler(req, res, *route);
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
    bool head = req.method == "HEAD";
    auto payload = res.payload();
    http::response<http::buffer_body> out{static_cast<http::status>(res.status), h.version()};
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    if (res.status != 204 && res.status != 304 && res.status >= 200) {
      out.content_length(payload.size());
    }
    out.keep_alive(keep);
    if (head || res.status == 204 || res.status == 304) {
      out.body().data = nullptr;
      out.body().size = 0;
    } else {
      out.body().data = const_cast<char*>(payload.data());
      out.body().size = payload.size();
    }
    out.body().more = false;
    http::response_serializer<http::buffer_body> sr{out};
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_return keep;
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
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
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
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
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
      if (idle_only && c->busy) continue;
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
