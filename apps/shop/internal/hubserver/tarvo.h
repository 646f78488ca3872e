// The console's side of the 1C exchange (exchange.h): the cabinet settings
// and a pull by hand; the queue is shown in the status document (also part
// of the mappings reply).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "apps/shop/internal/exchange/exchange.h"
#include "apps/shop/internal/hubserver/server.h"
#include "core/feed/feed.h"
#include "core/store/outbox.h"
#include "core/tarvo/tarvo.h"

namespace rilo::hubserver {

using exchange::Cabinet;

class Tarvo final : public Feature {
 public:
  explicit Tarvo(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void saveTarvo(Request& req, Response& res);
  void syncTarvo(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
