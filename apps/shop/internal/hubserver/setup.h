// The first-time set-up: names the shop and makes its first manager, once.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Setup final : public Feature {
 public:
  explicit Setup(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void setupState(Request& req, Response& res);
  void runSetup(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
