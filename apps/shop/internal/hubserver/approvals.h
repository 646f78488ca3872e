// The back room and the lanes talking through the server. Staff decide the
// approval requests that lanes mirror in their heartbeats; lanes collect the
// decisions and acknowledge them. Managers ask a lane for a report, a shift
// change, a terminal check or a refund; the lane collects the command,
// answers it, and hands in its own end-of-day Z-report. A refund that a lane
// claimed and never finished can be sent to it again under the same claim.
//
// A lane names itself in the "X-Lane" header, taken without surrounding
// white space.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Approvals final : public Feature {
 public:
  explicit Approvals(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  // Lanes.
  void decisions(Request& req, Response& res);
  void ackDecision(Request& req, Response& res);
  void laneCommands(Request& req, Response& res);
  void laneAnswered(Request& req, Response& res);
  void laneReport(Request& req, Response& res);
  // The console.
  void decideApproval(Request& req, Response& res);
  void askLane(Request& req, Response& res);
  void laneHistory(Request& req, Response& res);
  void refundAgain(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
