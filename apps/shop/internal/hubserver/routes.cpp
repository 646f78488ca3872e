// The route table. Handlers are registered here as they are built; every
// path that no route takes goes to the console's files.
#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

std::vector<Server::RouteSpec> Server::routes() {
  // A member handler bound to this server.
  auto h = [this](void (Server::*fn)(Request&, Response&)) -> httpd::Handler {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  std::vector<RouteSpec> table;
  table.push_back({"GET", "/api/v1/config", Guard::Lane, h(&Server::sharedConfig)});
  // Routes that hash or check PINs (Argon2) run on the slow pool.
  constexpr auto slow = httpd::Work::Slow;
  constexpr auto body = httpd::kDefaultBodyLimit;
  table.push_back({"PUT", "/api/v1/config", Guard::Lane, h(&Server::saveSharedConfig), body, slow});
  table.push_back({"GET", "/api/setup", Guard::None, h(&Server::setupState)});
  table.push_back({"POST", "/api/setup", Guard::None, h(&Server::runSetup), body, slow});
  table.push_back({"POST", "/api/admin/login", Guard::None, h(&Server::signIn), body, slow});
  table.push_back({"POST", "/api/admin/logout", Guard::None, h(&Server::signOut)});
  table.push_back({"GET", "/api/admin/session", Guard::None, h(&Server::whoami)});
  table.push_back({"GET", "/api/admin/config", Guard::Staff, h(&Server::adminConfig)});
  table.push_back({"PUT", "/api/admin/config", Guard::Staff, h(&Server::saveAdminConfig), body, slow});
  // Lookups wait for a rebuild (which reads the database) after a change.
  table.push_back({"GET", "/api/v1/catalog", Guard::Lane, h(&Server::catalog)});
  table.push_back({"POST", "/api/v1/catalog", Guard::Lane, h(&Server::seedCatalog), kSeedBodyLimit});
  table.push_back({"GET", "/api/v1/catalog/item", Guard::Lane, h(&Server::laneItem)});
  table.push_back({"GET", "/api/v1/catalog/name", Guard::Lane, h(&Server::laneName)});
  table.push_back({"GET", "/api/v1/catalog/templates", Guard::Lane, h(&Server::laneTemplates)});
  table.push_back({"GET", "/api/v1/catalog/picker", Guard::Lane, h(&Server::lanePicker)});
  table.push_back({"GET", "/api/v1/catalog/find", Guard::Lane, h(&Server::laneFind)});
  return table;
}

}  // namespace rilo::hubserver
