// The lanes' receipts and refunds: a lane reports every fiscal receipt it
// prints (stored once however often it is sent), reads receipts back, claims
// lines of a receipt before printing a refund and reports how the refund
// ended, and asks for a shift's totals. Every route needs the lane key.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Sales final : public Feature {
 public:
  explicit Sales(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void recordSale(Request& req, Response& res);
  void recentSales(Request& req, Response& res);
  void sale(Request& req, Response& res);
  void beginRefund(Request& req, Response& res);
  void finishRefund(Request& req, Response& res);
  void totals(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
