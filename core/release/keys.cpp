#include "core/release/release.h"

namespace rilo::release {

// The publisher's Ed25519 public key. Not a secret; a deployment with its
// own publisher sets "updateKey" in server.json instead of rebuilding.
std::string_view builtin_key() { return "Vo2nguZNIT/3k4RrbnqoUD8oVIJ/1XTz9yg3Gql77Kk="; }

}  // namespace rilo::release
