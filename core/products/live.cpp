#include "core/products/live.h"

namespace rilo::products {

bool LiveCatalog::built_for(const std::string& v, const std::optional<std::string>& r) const {
  return version == v && revision == r;
}

std::shared_ptr<const LiveCatalog> LiveCache::cached(const std::string& v,
                                                     const std::optional<std::string>& r) {
  std::lock_guard lock(mu_);
  if (current_ && current_->built_for(v, r)) return current_;
  return nullptr;
}

Result<std::shared_ptr<const LiveCatalog>> LiveCache::Get(const ReadKey& read_key, const Build& build) {
  std::string version;
  std::optional<std::string> revision;
  if (auto r = read_key(version, revision); !r) return std::unexpected(r.error());
  if (auto live = cached(version, revision)) return live;

  // One build at a time; whoever waited here finds the fresh one built.
  std::lock_guard building(build_mu_);
  // Read again: the data may have moved on while this caller waited. The
  // key is read before the rows, so a write in between makes the key older
  // than the rows, never newer, and only costs one more build.
  if (auto r = read_key(version, revision); !r) return std::unexpected(r.error());
  if (auto live = cached(version, revision)) return live;

  auto built = build(std::move(version), std::move(revision));
  if (!built) return std::unexpected(built.error());
  auto live = std::make_shared<const LiveCatalog>(std::move(*built));
  ++builds_;
  std::lock_guard lock(mu_);
  current_ = live;
  return live;
}

void LiveCache::Drop() {
  std::lock_guard lock(mu_);
  current_.reset();
}

}  // namespace rilo::products
