// The manager's floor view (lanes, today's takings, shifts, receipts, stuck
// refunds, open approvals, answer times, best sellers, takings by hour), the
// receipt journal (the last two weeks or the days asked, whole or a page at
// a time), one receipt as its refund needs it, and the sales export for the
// back office. Each
// source that fails leaves only its own part of the floor view empty.
#pragma once

#include <string>

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Floor final : public Feature {
 public:
  explicit Floor(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void floor(Request& req, Response& res);
  void receiptJournalAPI(Request& req, Response& res);
  void receiptAPI(Request& req, Response& res);
  void exportSales(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
