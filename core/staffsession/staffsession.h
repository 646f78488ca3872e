// The staff session store: sessions by random id, each holding a copy of the
// record it was started for. Sessions live only in memory; a restart signs
// everybody out. Every operation takes the store's one lock.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/crypto/crypto.h"
#include "core/errors/errors.h"

namespace rilo::staffsession {

struct Options {
  Duration lifetime{0};  // 8 hours when 0 or less
  Duration idle{0};      // 0 or less: no idle limit
  std::string cookie;    // "rilo_session" when empty
};

// A session id: 24 random bytes in unpadded URL-safe Base64 (32 characters).
inline Result<std::string> new_id() { return crypto::random_token(); }

template <class T>
class Store {
 public:
  Store(const Clock& clock, Options options) : clock_(clock), options_(std::move(options)) {
    if (options_.lifetime <= Duration::zero()) options_.lifetime = std::chrono::hours(8);
    if (options_.cookie.empty()) options_.cookie = "rilo_session";
  }

  const std::string& cookie_name() const { return options_.cookie; }
  Duration lifetime() const { return options_.lifetime; }

  // A new session for the record; expired sessions are dropped on the way.
  Result<std::string> Start(const T& record) {
    auto id = new_id();
    if (!id) return id;
    std::lock_guard lock(mu_);
    Time now = clock_.now();
    std::erase_if(live_, [&](const auto& kv) { return expired(kv.second, now); });
    live_[*id] = Session{record, now, now};
    return id;
  }

  // The record of a live session; refreshes its last-seen time.
  std::optional<T> Lookup(std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return std::nullopt;
    Time now = clock_.now();
    if (expired(it->second, now)) {
      live_.erase(it);
      return std::nullopt;
    }
    it->second.seen = now;
    return it->second.record;
  }

  // Lookup by the request's cookie of the store's name.
  template <class Request>
  std::optional<T> From(const Request& req) {
    auto id = req.cookie(options_.cookie);
    if (!id) return std::nullopt;
    return Lookup(*id);
  }

  void End(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(id); it != live_.end()) live_.erase(it);
  }

  template <class Request>
  void EndRequest(const Request& req) {
    if (auto id = req.cookie(options_.cookie)) End(*id);
  }

 private:
  struct Session {
    T record;
    Time created;
    Time seen;
  };

  bool expired(const Session& s, Time now) const {
    if (now - s.created > options_.lifetime) return true;
    return options_.idle > Duration::zero() && now - s.seen > options_.idle;
  }

  const Clock& clock_;
  Options options_;
  std::mutex mu_;
  std::map<std::string, Session, std::less<>> live_;
};

}  // namespace rilo::staffsession
