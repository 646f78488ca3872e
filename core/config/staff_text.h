// What staff read when the console's save of the shop configuration is
// refused: the checks' English messages (kept as they are for the log and
// for lanes) told in Russian, with what to do.
#pragma once

#include <string>
#include <string_view>

namespace rilo::config {

// The Russian text for a refusal of the configuration. A message that is
// Russian already loses its module prefix; one not known here becomes a
// general request to check the values.
std::string for_staff(std::string_view message);

}  // namespace rilo::config
