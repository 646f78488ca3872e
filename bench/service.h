// The whole service in the benchmark's own process, on a free port of
// 127.0.0.1, with a manager signed in: what the benchmarks that time routes
// share.
#pragma once

#include <memory>
#include <string>

#include "apps/shop/internal/hubserver/server.h"
#include "bench/bench.h"
#include "core/config/config.h"
#include "core/httpd/httpd.h"
#include "core/httpd/testing.h"

namespace rilo::bench {

class Service {
 public:
  Service(store::DB& db, log::Logger& logger, const Clock* clock, std::string lane_key,
          std::string import_key = std::string(40, 'i'))
      : server_(db, logger, "Бенчмарк", std::move(lane_key), std::move(import_key), clock, "2.8.3") {
    auto handler = server_.make_handler();
    http_ = std::make_unique<httpd::Server>(httpd::Options{}, handler.router, handler.wrapper);
    if (auto r = http_->listen("127.0.0.1:0"); !r) die(r.error().message);
    http_->start();
    config::Staff manager;
    manager.ID = "m1";
    manager.Name = "Менеджер";
    manager.Role = "manager";
    auto session = server_.sessions().Start(manager);
    if (!session) die("no session");
    manager_ = {{"Cookie", "rilo_shop=" + *session}};
  }
  ~Service() { (void)http_->shutdown(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string address() const { return http_->local_address(); }
  // The signed-in manager's cookie.
  const httpd::testing::Headers& manager() const { return manager_; }
  hubserver::Server& server() { return server_; }

 private:
  hubserver::Server server_;
  std::unique_ptr<httpd::Server> http_;
  httpd::testing::Headers manager_;
};

}  // namespace rilo::bench
