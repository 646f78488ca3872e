/*
 * Tests Do against a real HTTP server on the loopback interface. Each test that needs a server
 * starts its own Peer, whose routes cover echoing, a long body, a redirect and an answer that is
 * held back. The held route shares a mutex, a counter and a flag with the test thread, so a test
 * can wait until a request has arrived and the destructor can let it finish. The tests check
 * replies, limits, the sink, redirects, admitted addresses and the ways an exchange ends early.
 */
#include "core/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/httpd/httpd.h"

namespace rilo::httpclient {
namespace {

using namespace std::chrono_literals;

// A peer on a free loopback port: /echo answers what it got, /big more
// bytes than a small limit, /moved a redirect to /echo, and /hold keeps its
// answer until released.
class Peer {
 public:
  Peer() {
    auto router = std::make_shared<httpd::Router>();
    router->add({"POST", "/echo", [](httpd::Request& req, httpd::Response& res) {
                   res.status = 201;
                   res.body = req.method + " " + std::string(req.header("X-Probe")) + " " + req.body;
                 }});
    router->add({"GET", "/echo", [](httpd::Request& req, httpd::Response& res) { res.body = "GET " + req.body; }});
    router->add({"GET", "/big", [](httpd::Request&, httpd::Response& res) { res.body = std::string(100000, 'x'); }});
    router->add({"GET", "/moved", [](httpd::Request&, httpd::Response& res) {
                   res.status = 302;
                   res.set_header("Location", "/echo");
                 }});
    // Counts the request before waiting, so wait_held returns only once the handler has been
    // entered. The wait gives up the mutex, which leaves held() and release() free to take it.
    router->add({"GET", "/hold", [this](httpd::Request&, httpd::Response& res) {
                   std::unique_lock lock(mu_);
                   ++held_;
                   cv_.notify_all();
                   cv_.wait(lock, [&] { return released_; });
                   res.body = "late";
                 }});
    server_ = std::make_unique<httpd::Server>(httpd::Options{.shutdown_grace = 2s}, router);
    // A constructor cannot return a Result, so a failed listen is thrown and the test fails at
    // once.
    if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    server_->start();
    // Port 0 lets the system choose, so the real port is known only after listen.
    url_ = "http://" + server_->local_address();
  }
  ~Peer() {
    // The release comes before shutdown, as a /hold handler still waiting on cv_ could not finish
    // its answer.
    release();
    (void)server_->shutdown();
  }

  std::string url(std::string_view path) const { return url_ + std::string(path); }
  void wait_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mu_);
    // The flag is never reset: after a release, later requests to /hold are answered without
    // waiting.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<httpd::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

TEST(Do, SendsMethodHeadersAndBodyAndReadsTheReply) {
  Peer peer;
  auto r = Do({.method = "POST", .url = peer.url("/echo"), .headers = {{"X-Probe", "p1"}}, .body = "{\"a\":1}"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  // The route answers 201 with method, header and body in one line, so a single comparison shows
  // that all three arrived.
  EXPECT_EQ(r->body, "POST p1 {\"a\":1}");
  EXPECT_FALSE(r->truncated);
}

TEST(Do, KeepsAtMostTheLimitAndSaysSo) {
  Peer peer;
  // /big sends 100000 bytes, a hundred times the limit, yet the cut reply is still a success with
  // its status.
  auto r = Do({.url = peer.url("/big"), .body_limit = 1000});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

// A download to disk: a 2xx body goes to the sink, up to the limit; any
// other reply's body is kept as usual, with its status line's phrase.
TEST(Do, StreamsASuccessfulBodyIntoTheSink) {
  Peer peer;
  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view piece) -> Result<void> {
    got += piece;
    ++pieces;
    return {};
  };
  auto whole = Do({.url = peer.url("/big"), .body_limit = 1 << 20, .sink = sink});
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->reason, "OK");
  EXPECT_EQ(got, std::string(100000, 'x'));
  EXPECT_TRUE(whole->body.empty());
  // More than one call shows that the body is streamed and not collected first.
  EXPECT_GT(pieces, 1);

  got.clear();
  // Through the sink the limit works as it does for Reply::body: exactly 1000 bytes arrive and
  // truncated is set.
  auto cut = Do({.url = peer.url("/big"), .body_limit = 1000, .sink = sink});
  ASSERT_TRUE(cut);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(cut->truncated);

  got.clear();
  // An unknown path gives a 404, whose page must go to Reply::body and leave the sink untouched.
  auto missing = Do({.url = peer.url("/nothing"), .sink = sink});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_TRUE(got.empty()) << "an error page is no download";
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The sink's own error has to come back, not curl's message about a failed write.
  auto refused = Do({.url = peer.url("/big"), .sink = [](std::string_view) -> Result<void> { return fail("disk full"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk full");
}

TEST(Do, AnswersARedirectUnlessAskedToFollowIt) {
  Peer peer;
  auto plain = Do({.url = peer.url("/moved")});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->location, peer.url("/echo"));  // resolved against the request's address
  // One redirect is just enough to get from /moved to /echo. The final reply then has no location,
  // as nothing is left to follow.
  auto followed = Do({.url = peer.url("/moved"), .max_redirects = 1});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET ");
  EXPECT_EQ(followed->location, "");
}

// Links from outside: each connection's address is asked about first, and a
// pinned name goes to the given address without a lookup.
TEST(Do, ConnectionsGoOnlyWhereAdmittedAndPinned) {
  Peer peer;
  std::vector<std::string> asked;
  auto refuse = [&](std::string_view address) -> Result<void> {
    asked.emplace_back(address);
    return fail("refused " + std::string(address));
  };
  auto r = Do({.url = peer.url("/echo"), .admit = refuse});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused 127.0.0.1");
  // Exactly one question: the host is a literal address, so curl has no second one to try.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});

  const std::string port = peer.url("").substr(peer.url("").rfind(':') + 1);
  auto admit = [&](std::string_view address) -> Result<void> {
    asked.emplace_back(address);
    return {};
  };
  // The .invalid domain is reserved and never resolves, so a reply can only come through the
  // pinned address.
  auto pinned = Do({.url = "http://pictures.invalid:" + port + "/echo",
                    .admit = admit,
                    .pinned = {"pictures.invalid:" + port + ":127.0.0.1"},
                    .connect_timeout = 5s,
                    .direct = true});
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->body, "GET ");
  // asked still holds the refusal from the first exchange, hence the look at the last entry only.
  EXPECT_EQ(asked.back(), "127.0.0.1");
}

TEST(Do, AStopRequestEndsAWaitingExchange) {
  Peer peer;
  std::stop_source stop;
  // The stop is requested only when the peer holds the request, so it meets a running transfer and
  // not the check at the start of Do.
  std::thread stopper([&] {
    peer.wait_held();
    stop.request_stop();
  });
  // The time-out is far away: only the stop can end this.
  auto r = Do({.url = peer.url("/hold"), .timeout = 10min}, {.stop = stop.get_token()});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kStopped)) << r.error().message;
}

TEST(Do, ATimeOutEndsAnExchangeThatGetsNoAnswer) {
  Peer peer;
  // The peer accepts the request but never answers within 300 ms; its destructor releases the
  // handler afterwards.
  auto r = Do({.url = peer.url("/hold"), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimedOut)) << r.error().message;
}

TEST(Do, NothingIsSentOnceStoppedOrPastTheDeadline) {
  Peer peer;
  std::stop_source stop;
  stop.request_stop();
  auto stopped = Do({.url = peer.url("/hold")}, {.stop = stop.get_token()});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kStopped));
  // A deadline one second in the past leaves a negative time, which Do reports as timed out.
  auto late = Do({.url = peer.url("/hold")}, {.deadline = std::chrono::steady_clock::now() - 1s});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kTimedOut));
  // The count of held requests shows that neither call reached the peer.
  EXPECT_EQ(peer.held(), 0);
}

TEST(Do, RefusesWhatItMustNotSend) {
  Peer peer;
  // The two schemes are refused by curl's protocol list, the header by Do's own check before
  // anything is sent.
  struct Case {
    std::string name;
    Request req;
  } cases[] = {
      {"a file address", {.url = "file:///etc/passwd"}},
      {"another scheme", {.url = "ftp://127.0.0.1/x"}},
      {"a line break in a header", {.url = peer.url("/echo"), .headers = {{"X-Probe", "a\r\nX-Other: b"}}}},
  };
  for (const auto& c : cases) {
    auto r = Do(c.req);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(Do, ANetworkFailureIsAnError) {
  // A port nobody listens on: a peer's own port after it has gone.
  std::string gone;
  { Peer peer; gone = peer.url("/echo"); }
  // The Peer is destroyed by the end of its block, so its port no longer listens. The 10 s only
  // bound the wait; the kind is not checked.
  auto r = Do({.url = gone, .timeout = 10s});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace rilo::httpclient
