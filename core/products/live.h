// The live catalogue: the built catalogue and sale rules that lanes' lookups
// answer from, kept until the data it was built from changes. Callers name
// what the data is at (the catalogue version and the configuration revision)
// and how to build it; the cache builds once per change however many callers
// ask at the same time. A build that fails never takes lookups down while a
// good catalogue exists: that one is served until the data builds again, and
// the failing data is not built again until it changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/cache/cache.h"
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
};

class LiveCache {
 public:
  // What the stored data is at now: fills version and revision.
  using ReadKey = std::function<Result<void>(std::string& version, std::optional<std::string>& revision)>;
  // Builds the catalogue for the key just read.
  using Build = std::function<Result<LiveCatalog>(std::string version, std::optional<std::string> revision)>;

  // Told once per failing key.
  using Report = std::function<void(const Error&)>;

  // The catalogue for the current key: the cached one while the key is
  // unchanged, else a fresh build; concurrent callers wait for one build.
  // When the build fails, the last good catalogue (whatever its key), or the
  // build's error when there is none.
  Result<std::shared_ptr<const LiveCatalog>> Get(const ReadKey& read_key, const Build& build,
                                                 const Report& report = nullptr);
  // Forgets the cached catalogue so that the next call builds again.
  void Drop() { latest_.Drop(); }
  // How many times a catalogue has been built.
  int builds() const { return latest_.builds(); }

 private:
  using Key = std::pair<std::string, std::optional<std::string>>;
  cache::Latest<Key, LiveCatalog> latest_;
  std::mutex mu_;  // guards the two below
  std::shared_ptr<const LiveCatalog> last_good_;
  struct Failed {
    Key key;
    Error error;
  };
  std::optional<Failed> failed_;  // the data that did not build, and why
};

}  // namespace rilo::products
