/*
 * Joins version and commit into one short text for display.
 */
#include "apps/shop/buildinfo.h"

namespace rilo::shop {

std::string Printed(const BuildInfo& b) {
  std::string out(b.version);
  if (!b.commit.empty()) out += " (" + std::string(b.commit) + ")";
  return out;
}

}  // namespace rilo::shop
