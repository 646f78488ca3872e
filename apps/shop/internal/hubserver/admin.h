// The catalogue's back-office side: the 1C price-list upload (import key),
// and for the console the catalogue editor (read it, save it whole, save one
// article, empty it), the mapping of back-office groups to regulated
// categories with the import history, and the 1C connection settings. Every
// console change asks for a manager's PIN in the body.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Admin final : public Feature {
 public:
  explicit Admin(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

  // A whole price list or catalogue is bigger than other bodies.
  static constexpr size_t kCatalogBodyLimit = 64 << 20;
  static constexpr size_t kProductBodyLimit = 20 << 20;

 private:
  void importProducts(Request& req, Response& res);
  void adminCatalog(Request& req, Response& res);
  void saveAdminCatalog(Request& req, Response& res);
  void saveAdminProduct(Request& req, Response& res);
  void clearCatalogue(Request& req, Response& res);
  void adminMappings(Request& req, Response& res);
  void saveAdminMapping(Request& req, Response& res);
  void integration(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
