// What this binary is: fixed when it is built.
#pragma once

#include <string>
#include <string_view>

namespace rilo::shop {

struct BuildInfo {
  std::string_view version;  // "2.8.3"
  std::string_view commit;   // short commit, empty outside a checkout
  std::string_view date;     // RFC 3339, seconds, "Z"
  std::string_view os;       // "linux", "windows", "darwin"
  std::string_view arch;     // "amd64", "arm64", "386"
};

const BuildInfo& Build();

// "2.8.3 (abc1234)", or the bare version when no commit is known.
std::string Printed(const BuildInfo& b);

// Where the release mirror fetches the signed manifest when server.json
// names no address.
std::string_view builtin_update_url();

}  // namespace rilo::shop
