// The lines printed on standard output once the server listens, for the
// person at the shop's PC: the shop, the addresses at which the console
// opens, the code that pairs a lane with this server, and the catalogue's
// size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/netinfo/netinfo.h"

namespace rilo::shop {

std::string banner_text(std::string_view store_name, const std::vector<netinfo::Address>& addresses,
                        std::string_view pairing_code, std::int64_t articles);

}  // namespace rilo::shop
