// The release mirror: watches the publisher's signed manifest, keeps one
// release's builds on disk for the lanes, and offers it to them once a
// manager has approved it. Only a document that passed the signature check
// is ever held or handed on, and only a release newer than the held one
// replaces it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <atomic>
#include <string>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/release/release.h"
#include "core/update/update.h"

namespace rilo::releases {

namespace fs = std::filesystem;

// Why a mirror switched off by "updateUrl" asks nobody.
inline constexpr std::string_view kUpdatesOff = "обновления на этом сервере выключены";

// The held release; also the content of "held.json".
struct HeldState {
  std::string version, notes;
  std::map<std::string, std::string> files;   // platform key ("os/arch") → lane build path
  std::map<std::string, std::string> server;  // platform key → server build path
  std::map<std::string, std::string> sums;    // platform key, or "server:" + key → SHA-256
  std::string approved, approved_by, approved_at;
  release::Signed signed_doc;  // kept so lanes can check the offer after a restart
};

// What the console sees.
struct State {
  bool enabled = false;
  std::string version, notes;
  std::int64_t machines = 0;
  std::string approved, approved_by, approved_at, checked, error;
};

// What lanes are offered.
struct Offer {
  std::string version;
  bool approved = false;
  release::Signed manifest;
};

// The server build held for one machine.
struct ServerBuild {
  fs::path path;
  std::string sha256, version;
};

struct MirrorOptions {
  std::string url;                    // the manifest's address; "off" or empty switches the mirror off
  fs::path dir;                       // builds and "held.json"
  std::string key;                    // the publisher's public key (32 bytes)
  std::chrono::milliseconds every{};  // between checks; 0 means 6 hours
  std::chrono::milliseconds first_wait = std::chrono::minutes(2);
  std::shared_ptr<update::Source> source;  // none: the web at url
};

class Mirror {
 public:
  Mirror(MirrorOptions options, log::Logger& log, const Clock& clock = wall_clock());

  bool Enabled() const;
  // Restores the held release, then checks now and then until stop.
  void Run(std::stop_token stop);
  // Checks the publisher and downloads a newer release.
  Result<void> Fetch(std::stop_token stop);
  // The publisher's current version and notes; nothing is downloaded.
  Result<std::pair<std::string, std::string>> Latest(std::stop_token stop);
  // Starts Fetch on the mirror's own thread, unless one is running there;
  // a failure is logged with the version that was found. Stopped and
  // joined with the mirror.
  void FetchInBackground(std::string version);
  // Reads "held.json" (Run does this first).
  Result<void> Restore();

  std::string Held() const;
  std::optional<ServerBuild> HeldFor(std::string_view os, std::string_view arch) const;
  Result<void> Approve(std::string_view version, std::string_view by);
  Result<void> Withdraw(std::string_view by);
  Offer CurrentOffer() const;
  // The lane build for a machine, opened for reading (the caller closes it).
  Result<std::FILE*> Open(std::string_view os, std::string_view arch) const;
  State CurrentState() const;

 private:
  Result<release::Manifest> publisher(std::stop_token stop, release::Signed* doc);
  Result<void> download_all(std::stop_token stop, const release::Manifest& m, HeldState& next);
  void record(const Result<void>& r);
  Result<void> remember();
  // remember() for a staff member's choice: a failure they can be shown.
  Result<void> remember_choice();

  MirrorOptions opt_;
  log::Logger& log_;
  const Clock& clock_;
  update::Checker checker_;
  std::mutex fetching_;  // one fetch at a time: they would share ".part" files
  mutable std::shared_mutex mu_;
  HeldState held_;
  std::optional<release::Manifest> manifest_;
  std::string last_err_;
  Time last_at_ = kZeroTime;
  std::mutex background_mu_;
  std::atomic<bool> background_busy_{false};
  std::jthread background_;  // last member: stopped and joined first
};

template <json::FieldsOf<HeldState> R, class V>
void fields(R& r, V& v) {
  v("version", r.version);
  v.omit("notes", r.notes);
  v("files", r.files);
  v.omit("server", r.server);
  v.omit("sums", r.sums);
  v.omit("approved", r.approved);
  v.omit("approvedBy", r.approved_by);
  v.omit("approvedAt", r.approved_at);
  v("signed", r.signed_doc);
}

template <json::FieldsOf<State> R, class V>
void fields(R& r, V& v) {
  v("enabled", r.enabled);
  v.omit("version", r.version);
  v.omit("notes", r.notes);
  v.omit("machines", r.machines);
  v.omit("approved", r.approved);
  v.omit("approvedBy", r.approved_by);
  v.omit("approvedAt", r.approved_at);
  v.omit("checked", r.checked);
  v.omit("error", r.error);
}

template <json::FieldsOf<Offer> R, class V>
void fields(R& r, V& v) {
  v.omit("version", r.version);
  v("approved", r.approved);
  v("manifest", r.manifest);
}

}  // namespace rilo::releases
