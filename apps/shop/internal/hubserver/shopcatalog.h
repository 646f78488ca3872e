// The shop's shared catalogue and configuration. For lanes: the whole
// catalogue for download, the first lane's upload into an empty server, the
// lookups a lane makes while selling (answered from the live catalogue), and
// the configuration document (download, and the first lane's upload). For
// the console: the configuration's view and save.
#pragma once

#include <mutex>

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class ShopCatalog final : public Feature {
 public:
  explicit ShopCatalog(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

  // A whole catalogue from the first lane is bigger than other bodies.
  static constexpr size_t kSeedBodyLimit = 64 << 20;

 private:
  // Lane catalogue and lookups (shopcatalog.cpp).
  void catalog(Request& req, Response& res);
  void seedCatalog(Request& req, Response& res);
  void laneItem(Request& req, Response& res);
  void laneName(Request& req, Response& res);
  void laneTemplates(Request& req, Response& res);
  void lanePicker(Request& req, Response& res);
  void laneFind(Request& req, Response& res);

  // The configuration document (shopcatalog_config.cpp).
  void sharedConfig(Request& req, Response& res);
  void saveSharedConfig(Request& req, Response& res);
  void adminConfig(Request& req, Response& res);
  void saveAdminConfig(Request& req, Response& res);
  // The first problem of a document about to be stored; store failures carry
  // the kind "db".
  Result<void> validateShared(const config::SharedConfig& doc);

  Context& ctx_;
  std::mutex seed_mu_;  // one first upload at a time
};

}  // namespace rilo::hubserver
