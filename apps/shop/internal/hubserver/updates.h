// Releases for the lanes and the server's own update. Lanes read the offer
// of the release the server holds and download their build from it (byte
// ranges honoured, so a broken download resumes); managers approve or
// withdraw the held release, ask the publisher for news, and install the
// held server build, after which the server restarts into it.
#pragma once

#include <atomic>

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Updates final : public Feature {
 public:
  explicit Updates(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void laneUpdate(Request& req, Response& res);
  void laneUpdateFile(Request& req, Response& res);
  void approveRelease(Request& req, Response& res);
  void checkRelease(Request& req, Response& res);
  void updateServer(Request& req, Response& res);

  Context& ctx_;
  std::atomic<bool> installing_{false};  // one install at a time, and none after it
};

// The floor's "release" and "server" objects.
json::object releaseView(const Context& ctx);
json::object serverBuild(const Context& ctx);

}  // namespace rilo::hubserver
