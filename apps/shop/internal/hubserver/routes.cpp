// The features of the service, in route order. A new feature adds its files
// and one line here; every path that no route takes goes to the console's
// files.
#include "apps/shop/internal/hubserver/admin.h"
#include "apps/shop/internal/hubserver/approvals.h"
#include "apps/shop/internal/hubserver/floor.h"
#include "apps/shop/internal/hubserver/lanes.h"
#include "apps/shop/internal/hubserver/mail.h"
#include "apps/shop/internal/hubserver/nct.h"
#include "apps/shop/internal/hubserver/sales.h"
#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/hubserver/setup.h"
#include "apps/shop/internal/hubserver/shopcatalog.h"
#include "apps/shop/internal/hubserver/tarvo.h"
#include "apps/shop/internal/hubserver/updates.h"
#include "apps/shop/internal/hubserver/uploads.h"

namespace rilo::hubserver {

std::vector<std::unique_ptr<Feature>> features(Context& ctx) {
  std::vector<std::unique_ptr<Feature>> list;
  list.push_back(std::make_unique<ShopCatalog>(ctx));
  list.push_back(std::make_unique<Setup>(ctx));
  list.push_back(std::make_unique<Session>(ctx));
  list.push_back(std::make_unique<Admin>(ctx));
  list.push_back(std::make_unique<Sales>(ctx));
  list.push_back(std::make_unique<Lanes>(ctx));
  list.push_back(std::make_unique<Approvals>(ctx));
  list.push_back(std::make_unique<Floor>(ctx));
  list.push_back(std::make_unique<Tarvo>(ctx));
  list.push_back(std::make_unique<Updates>(ctx));
  list.push_back(std::make_unique<Mail>(ctx));
  list.push_back(std::make_unique<Uploads>(ctx));
  list.push_back(std::make_unique<Nct>(ctx));
  return list;
}

}  // namespace rilo::hubserver
