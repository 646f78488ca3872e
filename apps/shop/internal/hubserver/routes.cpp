// The route table. Handlers are registered here as they are built; every
// path that no route takes goes to the console's files.
#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

std::vector<Server::RouteSpec> Server::routes() {
  std::vector<RouteSpec> table;
  return table;
}

}  // namespace rilo::hubserver
