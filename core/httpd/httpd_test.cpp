#include "core/httpd/httpd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include "core/httpd/testing.h"

namespace rilo::httpd {
namespace {

using namespace std::chrono_literals;
using testing::fetch;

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
    std::map<std::string, std::string, std::less<>> params;
    const Route* got = r.match(c.method, c.path, params);
    if (c.want_pattern.empty()) {
      EXPECT_EQ(got, nullptr) << c.method << " " << c.path;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(got->pattern, c.want_pattern);
    EXPECT_EQ(params["id"], c.id);
  }
}

TEST(Request, QueryHeadersCookies) {
  Request req;
  req.raw_query = "have=v%201&x=a+b&have=second&flag";
  req.headers = {{"Authorization", "Bearer k"}, {"Cookie", "a=1; rilo_shop=abc ; b=\"q\""}};
  EXPECT_EQ(req.query("have"), "v 1");
  EXPECT_EQ(req.query("x"), "a b");
  EXPECT_TRUE(req.has_query("flag"));
  EXPECT_FALSE(req.has_query("nope"));
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_EQ(req.cookie("rilo_shop").value_or("-"), "abc");
  EXPECT_EQ(req.cookie("b").value_or("-"), "q");
  EXPECT_FALSE(req.cookie("c"));
  EXPECT_EQ(decode_path("/a%20b/%zz"), "/a b/%zz");
}

class LiveServer : public ::testing::Test {
 protected:
  void start(std::shared_ptr<Router> router, Options opts = {}) {
    server_ = std::make_unique<Server>(opts, router);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    addr_ = server_->local_address();
  }
  void TearDown() override {
    if (server_) (void)server_->shutdown();
  }
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(LiveServer, HeadKeepAliveAndBodies) {
  auto r = std::make_shared<Router>();
  r->add({"GET", "/hello", [](Request&, Response& res) { res.body = "hi"; }});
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
  EXPECT_EQ(h.header("Content-Length"), "2");
  EXPECT_EQ(c.send("POST", "/echo", {}, "0123456789").body, "whole:10");
  // Still the same connection after three requests.
  EXPECT_EQ(c.send("POST", "/echo", {}, std::string(100000, 'x')).body, "cut:11");
  EXPECT_EQ(fetch(addr_, "GET", "/missing").status, 404);
}

TEST_F(LiveServer, SlowHandlerDoesNotStallOthers) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  r->add({"GET", "/slow", [released](Request&, Response& res) {
            released.wait_for(10s);
            res.body = "slow";
          }});
  r->add({"GET", "/fast", [](Request&, Response& res) { res.body = "fast"; }});
  start(r, Options{.network_threads = 1});
  std::vector<std::future<testing::Reply>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return fetch(addr_, "GET", "/slow"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fetch(addr_, "GET", "/fast").body, "fast");
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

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
  EXPECT_EQ(started.load(), 2);
  release.set_value();
  for (auto& f : storm) EXPECT_EQ(f.get().body, "hashed");
}

TEST_F(LiveServer, HeaderTimeoutClosesSilentConnection) {
  auto r = std::make_shared<Router>();
  start(r, Options{.header_timeout = 300ms});
  testing::Connection c(addr_);
  auto t0 = std::chrono::steady_clock::now();
  // Half a request line, then silence: the server hangs up.
  EXPECT_EQ(c.raw("GET /x HTTP/1.1\r\n"), "");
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
  std::this_thread::sleep_for(100ms);
  testing::Connection idle(addr_);  // an idle keep-alive connection is closed
  auto result = server_->shutdown();
  EXPECT_TRUE(result);
  EXPECT_EQ(pending.get().body, "done");
  server_.reset();
}

TEST_F(LiveServer, ShutdownGivesUpAfterGrace) {
  auto r = std::make_shared<Router>();
  std::promise<void> release;
  auto released = release.get_future().share();
  r->add({"GET", "/stuck", [released](Request&, Response&) { released.wait_for(10s); }});
  start(r, Options{.shutdown_grace = 200ms});
  auto pending = std::async(std::launch::async, [&] {
    try {
      return fetch(addr_, "GET", "/stuck");
    } catch (...) {
      return testing::Reply{};
    }
  });
  std::this_thread::sleep_for(100ms);
  auto result = server_->shutdown();
  EXPECT_FALSE(result);
  release.set_value();
  pending.wait();
  server_.reset();
}

// The listening socket of this process bound to the port, or -1.
int listening_fd(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t olen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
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
                     if (calls++ == 0) reported.set_value(err.message);
                   }});
  EXPECT_EQ(fetch(addr_, "GET", "/hello").body, "hi");
  int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  int fd = listening_fd(port);
  ASSERT_GE(fd, 0);
  // Shutting a listening socket down makes every later accept fail for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto got = reported.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.get().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerListen, PortInUseFails) {
  auto r = std::make_shared<Router>();
  Server a({}, r);
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  Server b({}, r);
  auto res = b.listen(a.local_address());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("in use"), std::string::npos) << res.error().message;
}

}  // namespace
}  // namespace rilo::httpd
