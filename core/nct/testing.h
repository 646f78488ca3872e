// A stand-in for the national catalogue on a free loopback port: each path
// answers as a test sets it (a status and body, a redirect, or no answer
// until the test ends), and every request it got is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/httpd/httpd.h"

namespace rilo::nct::testing {

inline constexpr std::string_view kSearchPath = "/api/core/products/search/";

class Register {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // a redirect
    bool hold = false;     // no answer until the stand-in shuts down
  };
  struct Seen {
    std::string method, target, body, accept, content_type;
  };

  Register() {
    auto router = std::make_shared<httpd::Router>();
    router->fallback({"", "", [this](httpd::Request& req, httpd::Response& res) { respond(req, res); }});
    server_ = std::make_unique<httpd::Server>(httpd::Options{.shutdown_grace = std::chrono::seconds(2)}, router);
    if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    server_->start();
    port_ = server_->local_address().substr(server_->local_address().rfind(':') + 1);
  }
  ~Register() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    (void)server_->shutdown();
  }

  // The search address as "nctUrl" would give it.
  std::string search_url() const { return url(kSearchPath) + "?limit=48&offset=0"; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  // The same port under another host name.
  std::string foreign_url(std::string_view path) const { return "http://localhost:" + port_ + std::string(path); }

  void set(std::string path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(answer);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void respond(httpd::Request& req, httpd::Response& res) {
    Answer a{.status = 404, .body = "no such page"};
    {
      std::unique_lock lock(mu_);
      seen_.push_back({req.method, req.target, req.body, std::string(req.header("Accept")),
                       std::string(req.header("Content-Type"))});
      if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
      if (a.hold) cv_.wait(lock, [&] { return closing_; });
    }
    res.status = a.status;
    res.body = a.body;
    if (!a.location.empty()) res.set_header("Location", a.location);
  }

  std::unique_ptr<httpd::Server> server_;
  std::string port_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, Answer, std::less<>> answers_;
  std::vector<Seen> seen_;
};

}  // namespace rilo::nct::testing
