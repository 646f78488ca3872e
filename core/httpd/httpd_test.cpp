/*
 * Checks route matching and request parsing on plain objects, then runs real servers on loopback
 * ports and talks to them over sockets. A live test builds a Router, hands it to the fixture's
 * start(), which listens on a free port and records the address, and sends requests there until
 * TearDown() shuts the server down. Tests about load hold their handlers on a shared future, look
 * at what the server does meanwhile, then release them. Well-formed requests mostly go through the
 * testing client, while malformed, half-sent or refused ones use a raw socket that can tell an
 * orderly close from a reset.
 */
#include "core/httpd/httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/httpd/files.h"
#include "core/httpd/testing.h"

namespace rilo::httpd {
namespace {

using namespace std::chrono_literals;
using testing::fetch;

// Handlers are null because match() only looks routes up. The table fixes these rules: HEAD finds
// a GET route, {id} takes exactly one non-empty segment, and a pattern ending in a slash matches
// by prefix but not without that slash.
TEST(Router, MatchesMethodPatternAndParams) {
  Router r;
  r.add({"GET", "/api/v1/sales", nullptr});
  r.add({"GET", "/api/v1/sales/{id}", nullptr});
  r.add({"POST", "/api/v1/decisions/{id}/ack", nullptr});
  r.add({"GET", "/photos/", nullptr});
  struct Case {
    std::string method, path;
    std::string want_pattern;  // empty: no match
    std::string id;
  } cases[] = {
      {"GET", "/api/v1/sales", "/api/v1/sales", ""},
      {"HEAD", "/api/v1/sales", "/api/v1/sales", ""},
      {"PUT", "/api/v1/sales", "", ""},
      {"GET", "/api/v1/sales/F-1", "/api/v1/sales/{id}", "F-1"},
      {"GET", "/api/v1/sales/a/b", "", ""},
      {"GET", "/api/v1/sales/", "", ""},
      {"POST", "/api/v1/decisions/d1/ack", "/api/v1/decisions/{id}/ack", "d1"},
      {"GET", "/photos/a/b.jpg", "/photos/", ""},
      {"GET", "/photos", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, so an id captured by an earlier path cannot make a later case
    // pass.
    std::map<std::string, std::string, std::less<>> params;
    const Route* got = r.match(c.method, c.path, params);
    if (c.want_pattern.empty()) {
      EXPECT_EQ(got, nullptr) << c.method << " " << c.path;
      continue;
    }
    // ASSERT rather than EXPECT, since got is dereferenced on the next line.
    ASSERT_NE(got, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(got->pattern, c.want_pattern);
    // For a route without {id} the lookup inserts an empty string, which is what the table expects
    // there.
    EXPECT_EQ(params["id"], c.id);
  }
}

TEST(Request, QueryHeadersCookies) {
  Request req;
  // A repeated name yields its first value, so "have" is "v 1" and not "second". Both %20 and +
  // decode to a space, and a name without an equals sign still counts as present.
  req.raw_query = "have=v%201&x=a+b&have=second&flag";
  // The header name is looked up in lower case further down. The cookie values carry a trailing
  // space and a pair of quotes, both of which cookie() has to strip.
  req.headers = {{"Authorization", "Bearer k"}, {"Cookie", "a=1; rilo_shop=abc ; b=\"q\""}};
  EXPECT_EQ(req.query("have"), "v 1");
  EXPECT_EQ(req.query("x"), "a b");
  EXPECT_TRUE(req.has_query("flag"));
  EXPECT_FALSE(req.has_query("nope"));
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_EQ(req.cookie("rilo_shop").value_or("-"), "abc");
  EXPECT_EQ(req.cookie("b").value_or("-"), "q");
  EXPECT_FALSE(req.cookie("c"));
  // A valid escape is decoded, while a malformed one such as %zz stays in the path as it was.
  EXPECT_EQ(decode_path("/a%20b/%zz"), "/a b/%zz");
}

// A test body must call start() itself, once its routes are added. Many handlers capture the
// test's locals by reference, so their requests must have finished before the body returns:
// TearDown() runs after those locals are gone.
class LiveServer : public ::testing::Test {
 protected:
  void start(std::shared_ptr<Router> router, Options opts = {}, Wrapper wrapper = nullptr) {
    server_ = std::make_unique<Server>(opts, router, std::move(wrapper));
    // Port 0 lets the kernel choose a free port, so the real address can be read only after
    // listen(). A failed ASSERT here leaves start() but not the calling test.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    addr_ = server_->local_address();
  }
  void TearDown() override {
    // Tests that check shutdown() themselves reset server_ afterwards, which makes this a no-op
    // for them.
    if (server_) (void)server_->shutdown();
  }
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(LiveServer, HeadKeepAliveAndBodies) {
  auto r = std::make_shared<Router>();
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  // The limit is 10 bytes and a longer body is cut, not refused: 10 bytes arrive as "whole:10",
  // while 100000 arrive as "cut:11", one byte past the limit with body_truncated set.
  r->add({"POST", "/echo",
          [](Request& req, Response& res) {
            res.body = (req.body_truncated ? "cut:" : "whole:") + std::to_string(req.body.size());
          },
          10});
  start(r);
  testing::Connection c(addr_);
  auto a = c.send("GET", "/hello");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hi");
  auto h = c.send("HEAD", "/hello");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  // HEAD reports the length GET would have sent, the 2 bytes of "hi", although its own body is
  // empty.
  EXPECT_EQ(h.header("Content-Length"), "2");
  EXPECT_EQ(c.send("POST", "/echo", {}, "0123456789").body, "whole:10");
  // Still the same connection after three requests.
  EXPECT_EQ(c.send("POST", "/echo", {}, std::string(100000, 'x')).body, "cut:11");
  EXPECT_EQ(fetch(addr_, "GET", "/missing").status, 404);
}

// A build streamed from its file, whole or from where a lane's download
// broke off, on one keep-alive connection.
TEST_F(LiveServer, FileBodiesAndByteRanges) {
  std::string text(300000, '\0');
  // Steps of 7 modulo 26 run through the whole alphabet before repeating (a, h, o, v, c and so
  // on), so a slice taken at a wrong offset differs unless it is off by a multiple of 26.
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i * 7 % 26);
  char path[] = "/tmp/rilo-file-body-XXXXXX";
  // mkstemp() writes the final name into path, which is why it is a writable array. The handler
  // reopens the file by that name for each request, so it must exist until the last one is done.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  auto r = std::make_shared<Router>();
  r->add({"GET", "/build", [&](Request& req, Response& res) {
            // A shared_ptr built from a null pointer still runs its deleter, and fclose() must not
            // be given null, hence the check.
            std::shared_ptr<std::FILE> f(std::fopen(path, "rb"), [](std::FILE* p) { if (p) std::fclose(p); });
            send_open_file(req, res, std::move(f), "application/octet-stream");
          }});
  start(r);
  const std::string n = std::to_string(text.size());
  // first and length give the slice of text expected as the body. An end past the file is clamped:
  // 299990-400000 becomes 299990-299999, 10 bytes. A suffix of 5 starts at 300000 - 5 = 299995.
  // Offset 300000 is one past the last byte, so nothing can be served and the answer is 416.
  const struct {
    const char* range;
    int status;
    size_t first, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, text.size(), ""},
      {"bytes=100000-", 206, 100000, 200000, "bytes 100000-299999/" + n},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/" + n},
      {"bytes=299990-400000", 206, 299990, 10, "bytes 299990-299999/" + n},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/" + n},
      {"bytes=0-0,5-6", 200, 0, text.size(), ""},  // several ranges: the whole file
      {"bytes=20-10", 200, 0, text.size(), ""},    // not a range: the whole file
      {"bytes=300000-", 416, 0, 0, "bytes */" + n},
  };
  testing::Connection c(addr_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    testing::Headers h;
    // The empty string stands for a request with no Range header at all.
    if (*k.range) h.push_back({"Range", k.range});
    auto got = c.send("GET", "/build", h);
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(got.header("Content-Range"), k.content_range);
    if (k.status != 416) {
      EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
      // Compared inside EXPECT_TRUE so that a mismatch prints the body's size and not up to 300000
      // characters.
      EXPECT_TRUE(got.body == text.substr(k.first, k.length)) << got.body.size();
    }
  }
  auto head = c.send("HEAD", "/build");
  EXPECT_EQ(head.header("Content-Length"), n);
  EXPECT_EQ(head.body, "");
  ::unlink(path);
}

// The handler lets go of a shared body at once; the reply keeps it until it
// is written, and no longer.
TEST_F(LiveServer, SharedBodyLivesUntilWritten) {
  std::string text(4 << 20, 'x');
  // Marks the start of each 4096-byte block with a letter that changes from block to block, so
  // lost or swapped blocks show up in the comparison.
  for (size_t i = 0; i < text.size(); i += 4096) text[i] = char('a' + i / 4096 % 26);
  std::mutex mu;
  // A weak pointer watches the body without keeping it alive, so expired() tells whether the
  // server has dropped its last reference.
  std::weak_ptr<const std::string> sent;
  auto r = std::make_shared<Router>();
  r->add({"GET", "/shared", [&](Request&, Response& res) {
            auto body = std::make_shared<const std::string>(text);
            std::lock_guard lock(mu);
            // Stored before the move below, which leaves body empty. Each run of the handler
            // replaces the pointer, so after the HEAD request it watches that request's body.
            sent = body;
            res.shared_body = std::move(body);
          }});
  start(r);
  testing::Connection c(addr_);
  auto got = c.send("GET", "/shared");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == text);  // not printed: 4 MiB
  EXPECT_EQ(c.send("HEAD", "/shared").header("Content-Length"), std::to_string(text.size()));
  // The next request on the connection starts after the last reply is gone.
  EXPECT_EQ(c.send("GET", "/missing").status, 404);
  // The handler writes sent on a server thread, so it is read under the same mutex.
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.expired());
}

TEST_F(LiveServer, SlowHandlerDoesNotStallOthers) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by several requests at once, and
  // one set_value() frees them all. The 10 s limit in the handler lets a failing test end instead
  // of hanging.
  auto released = release.get_future().share();
  r->add({"GET", "/slow", [released](Request&, Response& res) {
            released.wait_for(10s);
            res.body = "slow";
          }});
  r->add({"GET", "/fast", [](Request&, Response& res) { res.body = "fast"; }});
  // With a single network thread, /fast can be answered only if the waiting handlers do not occupy
  // that thread.
  start(r, Options{.network_threads = 1});
  std::vector<std::future<testing::Reply>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return fetch(addr_, "GET", "/slow"); }));
  // Gives the four slow requests time to reach their handlers; if /fast overtook them, the check
  // would prove nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fetch(addr_, "GET", "/fast").body, "fast");
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

// Four slow requests meet two slow threads and two workers. If slow work could spill onto the
// workers, the waiting handlers would take both of them and /lane would get no answer until the
// release.
TEST_F(LiveServer, SlowWorkStormLeavesTheWorkersFree) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  r->add({"POST", "/hash",
          [&started, released](Request&, Response& res) {
            ++started;
            released.wait_for(10s);
            res.body = "hashed";
          },
          kDefaultBodyLimit, Work::Slow});
  r->add({"GET", "/lane", [](Request&, Response& res) { res.body = "lane"; }});
  start(r, Options{.network_threads = 1, .worker_threads = 2, .slow_threads = 2});
  // Twice as many slow requests as slow threads: the rest queue behind them.
  std::vector<std::future<testing::Reply>> storm;
  for (int i = 0; i < 4; ++i)
    storm.push_back(std::async(std::launch::async, [&] { return fetch(addr_, "POST", "/hash"); }));
  while (started < 2) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(addr_, "GET", "/lane").body, "lane");
  // Still two after the /lane requests: the other two slow requests are queued and have not been
  // started on any other thread.
  EXPECT_EQ(started.load(), 2);
  release.set_value();
  for (auto& f : storm) EXPECT_EQ(f.get().body, "hashed");
}

// Guest work has its own pool and a bounded queue: past it a request is
// answered 503 with Retry-After at once, and the slow pool's work for
// signed-in staff runs meanwhile, never queued behind the guests.
TEST_F(LiveServer, GuestFloodIsBoundedAndLeavesTheSlowPoolFree) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  r->add({"POST", "/sign-in",
          [&started, released](Request&, Response& res) {
            ++started;
            released.wait_for(10s);
            res.body = "checked";
          },
          kDefaultBodyLimit, Work::Guest});
  r->add({"POST", "/confirm", [](Request&, Response& res) { res.body = "confirmed"; }, kDefaultBodyLimit,
          Work::Slow});
  // One guest thread and a queue of two admit three requests: one running, two waiting.
  start(r, Options{.network_threads = 2, .slow_threads = 1, .guest_threads = 1, .guest_queue = 2});
  std::vector<std::future<testing::Reply>> admitted;
  // The wait inside the loop holds back the second request until the first is running. Sent all
  // together, they could find the first still in the queue and one of them would be refused.
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::async(std::launch::async, [&] { return fetch(addr_, "POST", "/sign-in"); }));
    while (started < 1) std::this_thread::sleep_for(5ms);
  }
  // Lets the second and third requests settle in the queue; otherwise one of the requests below
  // could take a place and hang until the release.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) {
    auto refused = fetch(addr_, "POST", "/sign-in");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
  }
  EXPECT_EQ(fetch(addr_, "POST", "/confirm").body, "confirmed");
  // Neither the queued requests nor the refused ones have reached the handler; the count is still
  // the first request alone.
  EXPECT_EQ(started.load(), 1);
  release.set_value();
  for (auto& f : admitted) EXPECT_EQ(f.get().body, "checked");
  // The slots are given back.
  EXPECT_EQ(fetch(addr_, "POST", "/sign-in").body, "checked");
}

// One address cannot crowd the others out: past its cap a new connection
// from it is turned away; past the overall cap a new one closes the oldest
// idle one of the address holding the most that has one, and busy ones are
// never closed: without an idle one the newcomer is turned away.
TEST_F(LiveServer, ConnectionCapsCloseTheOldestIdleFirst) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  r->add({"GET", "/slow", [&started, released](Request&, Response& res) {
            ++started;
            released.wait_for(10s);
            res.body = "slow";
          }});
  // The 60 s header time-out is far longer than the test needs, so an idle connection that closes
  // early was closed because of the caps.
  start(r, Options{.header_timeout = 60s, .max_connections = 6, .max_connections_per_peer = 3});
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // Binds the client to a given source address. Linux treats the whole 127 network as loopback, so
  // one machine can play several peers.
  auto from = [&](const char* source) { return std::make_unique<testing::Connection>(addr_, source); };
  // What a connection gets for its request; nothing when it was closed first.
  auto ask = [&](testing::Connection& c, const std::string& request) {
    // A connection that was turned away may show up as an exception or as an empty reply,
    // depending on when the close arrives. Both come back as an empty string.
    try {
      return c.raw(request);
    } catch (const std::exception&) {
      return std::string();
    }
  };

  std::vector<std::unique_ptr<testing::Connection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(from("127.0.0.1"));
  // Connecting succeeds in the kernel before the server has accepted, so this gives it time to
  // count the three.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask(*from("127.0.0.1"), hello), "") << "a fourth from the same address";
  EXPECT_TRUE(idle[0]->raw(hello).ends_with("hi")) << "the ones it holds stay";
  // The request above asked for the connection to be closed, so its place is free again. After the
  // refill idle[0] is the oldest one still open, and the address is back at its cap of three.
  idle.erase(idle.begin());
  idle.push_back(from("127.0.0.1"));
  std::this_thread::sleep_for(100ms);

  // Three busy ones from another address fill the overall cap.
  std::vector<std::future<std::string>> busy;
  // Three idle and three busy connections make six. Both addresses hold three, but the second has
  // no idle one, so the next newcomer can only displace one from the first.
  for (int i = 0; i < 3; ++i)
    busy.push_back(std::async(std::launch::async, [&] {
      return from("127.0.0.2")->raw("GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    }));
  while (started < 3) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(from("127.0.0.3")->raw(hello).ends_with("hi")) << "room made from an idle one of 127.0.0.1";
  // Its oldest idle one is closed: read until the server hangs up, which a
  // connection left open would do only at the header time-out (60 s). On a
  // busy machine the close may come after the answer above, so no request
  // is sent on it (it would be served first).
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_EQ(idle[0]->raw(""), "") << "its oldest idle one was closed";
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 10s) << "closed at once, not at the header time-out";
  EXPECT_TRUE(idle[1]->raw(hello).ends_with("hi"));
  // This address already holds its three, all of them busy, so the cap per address turns the
  // fourth away.
  EXPECT_EQ(ask(*from("127.0.0.2"), hello), "") << "no idle one of its own to close";
  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b.get().ends_with("slow"));
  // Once the busy requests have been answered and closed, their places can be used again.
  EXPECT_TRUE(from("127.0.0.2")->raw(hello).ends_with("hi"));
}

TEST_F(LiveServer, HeaderTimeoutClosesSilentConnection) {
  auto r = std::make_shared<Router>();
  start(r, Options{.header_timeout = 300ms});
  testing::Connection c(addr_);
  auto t0 = std::chrono::steady_clock::now();
  // Half a request line, then silence: the server hangs up.
  EXPECT_EQ(c.raw("GET /x HTTP/1.1\r\n"), "");
  // The bound is loose, for slow machines, yet short enough to show that the 300 ms setting was
  // applied. The empty reply above means the close comes without an error response.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(LiveServer, ShutdownWaitsForRunningRequest) {
  auto r = std::make_shared<Router>();
  r->add({"GET", "/slow", [](Request&, Response& res) {
            std::this_thread::sleep_for(400ms);
            res.body = "done";
          }});
  start(r);
  auto pending = std::async(std::launch::async, [&] { return fetch(addr_, "GET", "/slow"); });
  // Lets /slow get into its handler, which sleeps 400 ms, so shutdown() begins with roughly 300 ms
  // of it left.
  std::this_thread::sleep_for(100ms);
  testing::Connection idle(addr_);  // an idle keep-alive connection is closed
  auto result = server_->shutdown();
  // True means the running request ended within the grace time; the idle connection opened just
  // before must not hold it up.
  EXPECT_TRUE(result);
  EXPECT_EQ(pending.get().body, "done");
  server_.reset();
}

TEST_F(LiveServer, ShutdownGivesUpAfterGrace) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  r->add({"GET", "/stuck", [released](Request&, Response&) { released.wait_for(10s); }});
  // The grace time is 200 ms while the handler may wait up to 10 s, so shutdown() has to give up
  // first.
  start(r, Options{.shutdown_grace = 200ms});
  auto pending = std::async(std::launch::async, [&] {
    try {
      return fetch(addr_, "GET", "/stuck");
    } catch (...) {
      // The connection may be cut before a reply arrives, so any exception becomes an empty Reply
      // and wait() below needs no error handling.
      return testing::Reply{};
    }
  });
  std::this_thread::sleep_for(100ms);
  auto result = server_->shutdown();
  EXPECT_FALSE(result);
  // Must come after shutdown() has returned: an earlier release would let the handler finish
  // within the grace time and turn the result into true.
  release.set_value();
  pending.wait();
  server_.reset();
}

// The listening socket of this process bound to the port, or -1.
int listening_fd(int port) {
  // Tries descriptors one by one, starting after the three standard streams. Unused numbers and
  // files that are not sockets fail getsockname() and are skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t olen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    // Connections accepted by the server share its local port, so the port alone does not identify
    // the listener; SO_ACCEPTCONN does.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) == 0 && listening) return fd;
  }
  return -1;
}

TEST_F(LiveServer, BrokenListenerIsReportedOnce) {
  auto r = std::make_shared<Router>();
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  std::promise<std::string> reported;
  std::atomic<int> calls{0};
  start(r, Options{.on_accept_error = [&](const Error& err) {
                     // A promise can be set once and throws the second time, so only the first
                     // call sets it. Further calls still raise the count, which the last check
                     // reads.
                     if (calls++ == 0) reported.set_value(err.message);
                   }});
  // A served request shows that the listener worked before it is broken on purpose.
  EXPECT_EQ(fetch(addr_, "GET", "/hello").body, "hi");
  int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  int fd = listening_fd(port);
  ASSERT_GE(fd, 0);
  // Shutting a listening socket down makes every later accept fail for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto got = reported.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.get().empty());
  // Leaves time for a repeated report to arrive before the calls are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

// Small socket buffers make the kernel hold less of what either side sends.
struct Buffers {
  // Zero leaves the system's default size in place.
  int receive = 0, send = 0;
};

// A plain socket, for requests a well-behaved client would never send.
class RawSocket {
 public:
  // Takes only the port from address and connects to loopback. The buffer sizes are set before
  // connect(), because the receive window is negotiated from them during the handshake. A failed
  // connect does not throw; connected() reports it.
  explicit RawSocket(const std::string& address, Buffers buffers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (buffers.receive > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffers.receive, sizeof buffers.receive);
    if (buffers.send > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffers.send, sizeof buffers.send);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into an error; without it SIGPIPE would end the whole test program.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What has arrived so far (at least one byte, unless the connection ended).
  std::string read_some() {
    char buf[1024];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Everything up to the server's close; nullopt when the connection is
  // reset or the server has not closed within `wait`.
  std::optional<std::string> read_to_eof(std::chrono::seconds wait = 20s) {
    // The time-out applies to each recv(), so wait limits the silence between two arrivals and not
    // the total time. It stays set on the socket afterwards.
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      // A time-out and a reset both end here, and what had been read so far is dropped. An empty
      // string, by contrast, means an orderly close without a reply.
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Records the status of every request that passes the wrapper.
struct StatusLog {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> seen;  // path, status
  // The entry is made after next() returns, so it holds the status the inner handling left behind.
  // The wrapper keeps a pointer to this log, which must therefore outlive the requests.
  Wrapper wrapper() {
    return [this](Request& req, Response& res, const Handler& next) {
      next(req, res);
      std::lock_guard lock(mu);
      seen.emplace_back(req.path, res.status);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while the server may still be
  // adding entries.
  std::vector<std::pair<std::string, int>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Without a line end, find() gives npos and the whole text is returned.
std::string status_line(std::string_view reply) { return std::string(reply.substr(0, reply.find("\r\n"))); }

TEST_F(LiveServer, BadRequestsAreAnsweredAndTheServerGoesOn) {
  auto r = std::make_shared<Router>();
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  r->add({"POST", "/echo", [](Request& req, Response& res) { res.body = req.body; }});
  start(r);
  // 65,534 bytes is where one field no longer fits Beast's field container.
  const std::string big(70000, 'x');
  std::string many_fields;
  // Each field is small and they add up to 60,890 bytes, so it is the limit on the header section
  // that is hit here and not the size of a single field.
  for (int i = 0; i < 2000; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"huge header value", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge header name", "GET /hello HTTP/1.1\r\nHost: t\r\n" + big + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header section past the limit", "GET /hello HTTP/1.1\r\nHost: t\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge request target", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge chunked trailer",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(addr_);
    ASSERT_TRUE(s.connected());
    EXPECT_TRUE(s.send(c.bytes));
    // A close that resets the connection would give nullopt, so this also checks that the error
    // reply reaches the client.
    auto got = s.read_to_eof();
    ASSERT_TRUE(got) << "no reply before the close";
    EXPECT_EQ(status_line(*got), c.want);
    EXPECT_NE(got->find("Connection: close"), std::string::npos) << *got;
    // Asked after each bad request, so a failure points to the case that harmed the server.
    EXPECT_EQ(fetch(addr_, "GET", "/hello").body, "hi");
  }
}

TEST_F(LiveServer, ThrowingHandlerAnswers500) {
  auto r = std::make_shared<Router>();
  for (auto work : {Work::Inline, Work::Pool, Work::Slow}) {
    // The path ends in the numeric value of the Work kind. The loop below asks for 0, 1 and 2, so
    // it depends on these three kinds having those values.
    r->add({"GET", "/throw/" + std::to_string(static_cast<int>(work)),
            [](Request&, Response& res) {
              // Set before the throw to show that a half-built response is discarded: the client
              // must get the standard 500 text instead.
              res.body = "half done";
              throw std::runtime_error("boom");
            },
            kDefaultBodyLimit, work});
  }
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  StatusLog log;
  start(r, Options{.network_threads = 1}, log.wrapper());
  testing::Connection c(addr_);
  for (int work = 0; work < 3; ++work) {
    auto got = c.send("GET", "/throw/" + std::to_string(work));
    EXPECT_EQ(got.status, 500) << work;
    EXPECT_EQ(got.body, "500 Internal Server Error\n");
  }
  EXPECT_EQ(c.send("GET", "/hello").body, "hi");
  // The log sees 500 because the exception is dealt with inside next(). Had it passed through the
  // wrapper, there would be no entry for that request.
  EXPECT_EQ(log.get(), (std::vector<std::pair<std::string, int>>{
                           {"/throw/0", 500}, {"/throw/1", 500}, {"/throw/2", 500}, {"/hello", 200}}));
}

class Admission : public LiveServer {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    // The limit of 64 << 20 is 67108864 bytes, exactly the length the refusal tests announce, so
    // their 401 cannot be due to the body size.
    Route guarded{"POST", "/guarded",
                  [this](Request& req, Response& res) {
                    ++handled_;
                    res.body = "got " + std::to_string(req.body.size());
                  },
                  64 << 20};
    // Runs when the headers are in and the body is not, hence the check for an empty body.
    // Returning true lets the request go on; on false the response filled in here is the answer
    // and the handler is skipped.
    guarded.admit = [this](const Request& req, Response& res) {
      ++admits_;
      EXPECT_TRUE(req.body.empty());
      if (req.header("Authorization") == "ok") return true;
      res.status = 401;
      res.body = "no key\n";
      return false;
    };
    r->add(guarded);
    r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
    start(r, {}, log_.wrapper());
  }
  // The handlers and the wrapper use these members through this. They are destroyed before the
  // server in the base class, so TearDown() has to end their use first.
  std::atomic<int> handled_{0}, admits_{0};
  StatusLog log_;
};

TEST_F(Admission, RefusalIsAnsweredWithoutReadingTheBody) {
  RawSocket s(addr_);
  // Declares 64 MiB and sends none of it: the reply can only come from the
  // admission check, and no "100 Continue" may invite the body.
  ASSERT_TRUE(s.send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  auto got = s.read_to_eof();
  ASSERT_TRUE(got);
  EXPECT_EQ(status_line(*got), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(got->find("100 Continue"), std::string::npos);
  // The blank line directly before the text shows that the body is exactly the refusal and nothing
  // more.
  EXPECT_TRUE(got->ends_with("\r\n\r\nno key\n")) << *got;
  EXPECT_EQ(handled_.load(), 0);
  // A refusal passes through the wrapper as well, so it appears in the log.
  EXPECT_EQ(log_.get(), (std::vector<std::pair<std::string, int>>{{"/guarded", 401}}));
}

TEST_F(Admission, RefusalSurvivesABodyStillArriving) {
  // The client sends its body before reading, more of it than the socket
  // buffers hold: closing on unread data would reset the connection and lose
  // the reply.
  RawSocket s(addr_, {.send = 16384});
  // Sends 524,288 of the announced 67,108,864 bytes and then stops. The rest never comes, so the
  // server must end the exchange without waiting for it.
  ASSERT_TRUE(s.send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n\r\n" +
                     std::string(512 << 10, 'b')));
  auto got = s.read_to_eof();
  ASSERT_TRUE(got) << "reset before the reply was read";
  EXPECT_EQ(status_line(*got), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(got->ends_with("no key\n"));
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(Admission, RefusedRequestWithItsWholeBodyKeepsTheConnection) {
  RawSocket s(addr_);
  // Three requests sent back to back. After each refusal the server has to skip the body, 5 plain
  // bytes first and a chunked one next; otherwise "hello" would be taken for the start of the next
  // request.
  ASSERT_TRUE(s.send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /guarded HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"
                     "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto got = s.read_to_eof();
  ASSERT_TRUE(got);
  auto first = got->find("HTTP/1.1 401");
  auto second = got->find("HTTP/1.1 401", first + 1);
  auto third = got->find("HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(second, third);
  EXPECT_TRUE(got->ends_with("hi")) << *got;
  // The check ran once for each of the two refused requests and not for /hello, which has none.
  EXPECT_EQ(admits_.load(), 2);
}

TEST_F(Admission, AdmittedRequestReadsItsBody) {
  RawSocket s(addr_);
  ASSERT_TRUE(s.send("POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: ok\r\n"
                     "Expect: 100-continue\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"));
  // The body is held back until this line arrives, which shows that the server asks for it once
  // the request is admitted.
  EXPECT_EQ(status_line(s.read_some()), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(s.send(std::string(100000, 'b')));
  auto got = s.read_to_eof();
  ASSERT_TRUE(got);
  EXPECT_EQ(status_line(*got), "HTTP/1.1 200 OK");
  EXPECT_TRUE(got->ends_with("got 100000")) << *got;
  EXPECT_EQ(handled_.load(), 1);
}

// A route that refuses longer bodies answers 413 at the headers when the
// length is announced (no "100 Continue", nothing read), and when a chunked
// body passes the limit; the handler never sees either.
TEST_F(LiveServer, RouteThatRefusesLongerBodiesAnswers413) {
  auto r = std::make_shared<Router>();
  std::atomic<int> handled{0};
  Route small{"POST", "/small", [&handled](Request& req, Response& res) {
                ++handled;
                res.body = "got " + std::to_string(req.body.size());
              },
              10};
  // Without this flag a body over the limit would reach the handler cut short, as on a route that
  // only sets a limit.
  small.refuse_longer = true;
  r->add(small);
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  start(r);
  // With a limit of 10, a length of 11 is refused and 10 is accepted. The chunked body passes the
  // limit in its second chunk, at 8 + 8 = 16 bytes. The last field is how often the handler should
  // run.
  struct Case {
    std::string name, bytes, want;
    int handled;
  } cases[] = {
      {"announced and never sent",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", 0},
      {"announced one byte past", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n01234567890",
       "HTTP/1.1 413 Payload Too Large", 0},
      {"chunked past the limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", 0},
      {"exactly the limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789",
       "HTTP/1.1 200 OK", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one counter, so it starts again from zero each time.
    handled = 0;
    RawSocket s(addr_);
    ASSERT_TRUE(s.send(c.bytes));
    auto got = s.read_to_eof();
    ASSERT_TRUE(got);
    EXPECT_EQ(status_line(*got), c.want);
    EXPECT_EQ(got->find("100 Continue"), std::string::npos);
    EXPECT_EQ(handled.load(), c.handled);
  }
  EXPECT_EQ(fetch(addr_, "GET", "/hello").body, "hi");
}

TEST_F(LiveServer, StalledBodyIsCutOffAfterTheIoTimeout) {
  auto r = std::make_shared<Router>();
  std::atomic<int> handled{0};
  r->add({"POST", "/echo", [&handled](Request&, Response&) { ++handled; }});
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
  start(r, Options{.io_timeout = 300ms});
  RawSocket s(addr_);
  // Announces 1000 bytes and sends 10, then keeps the connection open, so only the time-out can
  // end the request.
  ASSERT_TRUE(s.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789"));
  auto got = s.read_to_eof();
  ASSERT_TRUE(got) << "the server kept the half-sent request open";
  // An empty string means the server closed in an orderly way and sent no error response.
  EXPECT_EQ(*got, "");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(fetch(addr_, "GET", "/hello").body, "hi");
}

TEST_F(LiveServer, StalledReaderIsCutOffAfterTheIoTimeout) {
  // Static storage keeps the 16 MiB alive beyond the test body and TearDown(), and lets the
  // handler use them without a capture.
  static const std::string big(16 << 20, 'z');
  auto r = std::make_shared<Router>();
  r->add({"GET", "/big", [](Request&, Response& res) { res.static_body = big; }});
  // The grace time is far longer than the 300 ms time-out, so waiting for the stalled write to end
  // cannot exhaust it.
  start(r, Options{.io_timeout = 300ms, .shutdown_grace = 60s});
  RawSocket s(addr_, {.receive = 4096});
  ASSERT_TRUE(s.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // One read shows that the reply has begun; after it the client leaves the rest unread.
  EXPECT_TRUE(s.read_some().starts_with("HTTP/1.1 200"));
  // The reply is far larger than the socket buffers and nobody reads it: the
  // write stalls until its time-out ends the request, so shutdown finds
  // nothing running instead of waiting out the grace time.
  EXPECT_TRUE(server_->shutdown());
  server_.reset();
}

TEST(ServerListen, PortInUseFails) {
  auto r = std::make_shared<Router>();
  Server a({}, r);
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  // The first server has not been started: listen() alone is enough to occupy the port.
  Server b({}, r);
  auto res = b.listen(a.local_address());
  // ASSERT, because error() is read next and exists only on failure.
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("in use"), std::string::npos) << res.error().message;
}

}  // namespace
}  // namespace rilo::httpd
