/*
 * Wraps the build step so that a failing key is remembered and answered from failed_, and falls
 * back to the last good catalogue when no current one can be had.
 */
#include "core/products/live.h"

namespace rilo::products {

Result<std::shared_ptr<const LiveCatalog>> LiveCache::Get(const ReadKey& read_key, const Build& build,
                                                          const Report& report) {
  // Data that did not build is not built again while it stays as it is.
  auto build_once = [&](const Key& key) -> Result<LiveCatalog> {
    {
      std::lock_guard lock(mu_);
      if (failed_ && failed_->key == key) return std::unexpected(failed_->error);
    }
    // Runs without mu_, so a slow build does not hold up callers that need the lock.
    auto built = build(key.first, key.second);
    if (!built) {
      std::lock_guard lock(mu_);
      failed_ = Failed{key, built.error()};
      // mu_ is held here, so report must not call Get on this cache.
      if (report) report(built.error());
    }
    return built;
  };
  auto got = latest_.Get(
      [&]() -> Result<Key> {
        Key key;
        if (auto r = read_key(key.first, key.second); !r) return std::unexpected(r.error());
        return key;
      },
      build_once);
  std::lock_guard lock(mu_);
  if (got) {
    last_good_ = *got;
    return got;
  }
  if (last_good_) return last_good_;
  return got;
}

}  // namespace rilo::products
