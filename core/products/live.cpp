#include "core/products/live.h"

namespace rilo::products {

Result<std::shared_ptr<const LiveCatalog>> LiveCache::Get(const ReadKey& read_key, const Build& build,
                                                          const Report& report) {
  return latest_.Get(
      [&]() -> Result<Key> {
        Key key;
        if (auto r = read_key(key.first, key.second); !r) return std::unexpected(r.error());
        return key;
      },
      [&](const Key& key) { return build(key.first, key.second); });
}

}  // namespace rilo::products
