// The live catalogue: the built catalogue and sale rules that lanes' lookups
// answer from, kept until the data it was built from changes. Callers name
// what the data is at (the catalogue version and the configuration revision)
// and how to build it; the cache builds once per change however many callers
// ask at the same time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/errors/errors.h"
#include "core/policy/policy.h"
#include "core/products/products.h"

namespace rilo::products {

// One build of the catalogue and of the shop's sale rules, for the catalogue
// version and configuration revision it was built from. Never changes once
// built; hold the pointer as long as needed.
struct LiveCatalog {
  std::string version;
  std::optional<std::string> revision;  // none while no configuration is stored
  Catalog catalog;
  policy::RuleSet rules;  // empty when the configuration does not load

  bool built_for(const std::string& v, const std::optional<std::string>& r) const;
};

class LiveCache {
 public:
  // What the stored data is at now: fills version and revision.
  using ReadKey = std::function<Result<void>(std::string& version, std::optional<std::string>& revision)>;
  // Builds the catalogue for the key just read.
  using Build = std::function<Result<LiveCatalog>(std::string version, std::optional<std::string> revision)>;

  // The catalogue for the current key: the cached one while the key is
  // unchanged, else a fresh build; concurrent callers wait for one build.
  Result<std::shared_ptr<const LiveCatalog>> Get(const ReadKey& read_key, const Build& build);
  // Forgets the cached catalogue so that the next call builds again.
  void Drop();
  // How many times a catalogue has been built.
  int builds() const { return builds_.load(); }

 private:
  std::shared_ptr<const LiveCatalog> cached(const std::string& v, const std::optional<std::string>& r);

  std::mutex mu_;        // guards current_
  std::mutex build_mu_;  // one build at a time; taken before mu_
  std::shared_ptr<const LiveCatalog> current_;
  std::atomic<int> builds_{0};
};

}  // namespace rilo::products
