// The national catalogue lookup of the console's product wizard: a barcode
// searched in the public register, answered as a prefilled article.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Nct final : public Feature {
 public:
  explicit Nct(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void lookupNCT(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
