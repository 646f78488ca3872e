// A value built from the latest state of some data (the live catalogue, a
// prepared download), shared by every caller until that state moves on.
// The state is named by a key that is cheap to read, such as a version
// text; callers that find the key changed wait for one build of the new
// value however many arrive at once. A failed build is not kept: the next
// caller tries again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/errors/errors.h"
#include "core/platform/platform.h"

namespace rilo::cache {

template <class Key, class T>
class Latest {
 public:
  // What the data is at now.
  using ReadKey = std::function<Result<Key>()>;
  // The value for the key just read.
  using Build = std::function<Result<T>(const Key&)>;

  // The value for the current key: the kept one while the key is unchanged,
  // else a fresh build. A value once returned stays valid for as long as
  // its holder keeps it.
  Result<std::shared_ptr<const T>> Get(const ReadKey& read_key, const Build& build) {
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    if (auto value = kept(*key)) return value;

    // One build at a time; whoever waited here finds the fresh one built.
    std::lock_guard building(build_mu_);
    // Read again: the data may have moved on while this caller waited. The
    // key is read before the data, so a write in between makes the key
    // older than the data, never newer, and only costs one more build.
    key = read_key();
    if (!key) return std::unexpected(key.error());
    if (auto value = kept(*key)) return value;
    auto built = build(*key);
    if (!built) return std::unexpected(built.error());
    auto value = std::make_shared<const T>(std::move(*built));
    ++builds_;
    std::optional<Entry> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(current_, Entry{std::move(*key), value});
    }
    // Freed outside the lock, so that readers do not wait for it. A build
    // frees much (the value it replaces, its own scratch space); resident
    // memory should follow what is held.
    replaced.reset();
    platform::release_free_memory();
    return value;
  }

  // Forgets the kept value so that the next call builds again.
  void Drop() {
    std::lock_guard lock(mu_);
    current_.reset();
  }

  // How many values have been built.
  int builds() const { return builds_.load(); }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const T> value;
  };

  std::shared_ptr<const T> kept(const Key& key) {
    std::lock_guard lock(mu_);
    if (current_ && current_->key == key) return current_->value;
    return nullptr;
  }

  std::mutex mu_;        // guards current_
  std::mutex build_mu_;  // one build at a time; taken before mu_
  std::optional<Entry> current_;
  std::atomic<int> builds_{0};
};

}  // namespace rilo::cache
