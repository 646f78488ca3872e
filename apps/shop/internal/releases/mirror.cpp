/*
 * Keeps one published release on disk and answers questions about it. A check goes from the
 * verified manifest through a version comparison and the downloads to a swap of the held state,
 * which is then written to the state file. Run drives this on a timer, and FetchInBackground does
 * so on demand. The queries, approvals and swaps meet at held_ under mu_, while fetching_ keeps
 * whole fetches apart. A restart has to go through Restore before the first check, because the
 * held version decides whether an offered one counts as newer.
 */
#include "apps/shop/internal/releases/mirror.h"

#include <condition_variable>
#include <set>

#include <fmt/format.h>

#include "core/platform/platform.h"

namespace rilo::releases {

namespace {

constexpr auto kDefaultEvery = std::chrono::hours(6);
constexpr std::string_view kStateFile = "held.json";

std::string platform_key(std::string_view os, std::string_view arch) { return fmt::format("{}/{}", os, arch); }

// The manifest is signed, but a name is still only a name: nothing that
// could lead out of the folder.
bool plain_file_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Waits for d or until stop; false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so a wakeup can't end the wait early: only the timeout or a
  // stop request does. The second test covers a stop that arrives just as the time runs out.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Mirror::Mirror(MirrorOptions options, log::Logger& log, const Clock& clock)
    : opt_(std::move(options)), log_(log), clock_(clock), checker_(opt_.source) {}

bool Mirror::Enabled() const { return !opt_.url.empty() && opt_.url != "off"; }

void Mirror::Run(std::stop_token stop) {
  if (!Enabled()) return;
  // An unreadable state file is only logged. The loop still runs, with nothing held.
  if (auto r = Restore(); !r)
    log_.warn("could not read the release this server was holding", {{"err", r.error()}});
  if (!sleep_for(stop, opt_.first_wait)) return;
  for (;;) {
    if (auto r = Fetch(stop); !r && !stop.stop_requested())
      log_.warn("could not fetch the current release", {{"err", r.error()}});
    // Zero or a negative interval falls back to the default, since otherwise the loop would check
    // again without a pause.
    const auto every = opt_.every.count() > 0 ? opt_.every : std::chrono::milliseconds(kDefaultEvery);
    if (!sleep_for(stop, every)) return;
  }
}

Result<release::Manifest> Mirror::publisher(std::stop_token stop, release::Signed* doc) {
  // "off" is no address: switched off, nothing is asked of anyone.
  if (!Enabled()) return fail(std::string(kUpdatesOff));
  auto fetched = checker_.FetchSigned(stop);
  if (!fetched) return std::unexpected(fetched.error());
  release::Manifest m;
  // Callers see a manifest only after its signature has verified against the configured key. On
  // any failure doc is left untouched.
  if (auto r = release::Verify(*fetched, opt_.key, &m); !r) return std::unexpected(r.error());
  if (doc) *doc = std::move(*fetched);
  return m;
}

// Notes the outcome of a check for CurrentState. Success clears the last error, and the time moves
// on failures too. It takes mu_ itself, so a caller must not already hold it.
void Mirror::record(const Result<void>& r) {
  std::unique_lock lock(mu_);
  last_err_ = r ? std::string() : r.error().message;
  last_at_ = clock_.now();
}

Result<std::pair<std::string, std::string>> Mirror::Latest(std::stop_token stop) {
  auto m = publisher(stop, nullptr);
  record(m ? Result<void>{} : Result<void>(std::unexpected(m.error())));
  if (!m) return std::unexpected(m.error());
  return std::pair{m->version, m->notes};
}

// Fills next with whatever could be downloaded. A failed build is logged and skipped, so a release
// can be held for some platforms only. The call fails only when no lane build arrived; missing
// server builds alone don't fail it.
Result<void> Mirror::download_all(std::stop_token stop, const release::Manifest& m, HeldState& next) {
  auto fetch_each = [&](const std::vector<release::Artifact>& builds, bool server) {
    for (const auto& a : builds) {
      const std::string key = platform_key(a.os, a.arch);
      // Starts as an error, so a rejected name takes the same log-and-skip path as a failed
      // download.
      Result<fs::path> got = fail("releases: the manifest names a file that is not a plain file name");
      // os and arch are checked as well as the name because all three go into the path: "linux",
      // "amd64" and "till" become "linux-amd64-till" inside the folder.
      if (plain_file_name(a.name) && plain_file_name(a.os) && plain_file_name(a.arch))
        got = checker_.FetchArtifact(stop, opt_.dir / fmt::format("{}-{}-{}", a.os, a.arch, a.name), a);
      if (!got) {
        log_.warn(server ? "could not download the server's own build" : "could not download part of the release",
                  {{"version", m.version}, {"os", a.os}, {"arch", a.arch}, {"err", got.error()}});
        continue;
      }
      (server ? next.server : next.files)[key] = got->string();
      // Both kinds of build share this map, so the prefix keeps them apart: "linux/amd64" is the
      // lane build's sum and "server:linux/amd64" the server's.
      next.sums[server ? "server:" + key : key] = a.sha256;
    }
  };
  fetch_each(m.files, false);
  fetch_each(m.server, true);
  if (next.files.empty()) return failf("releases: nothing in {} could be downloaded", m.version);
  return {};
}

Result<void> Mirror::Fetch(std::stop_token stop) {
  // Held to the end, so no other fetch can change the held version between the comparison below
  // and the swap.
  std::lock_guard one_at_a_time(fetching_);
  release::Signed doc;
  auto m = publisher(stop, &doc);
  if (!m) {
    record(std::unexpected(m.error()));
    return std::unexpected(m.error());
  }
  const std::string held = Held();
  if (!held.empty() && !release::newer(m->version, held)) {
    // The same release, or an older one: a validly signed old manifest
    // never takes the place of a newer release.
    if (!release::same_release(m->version, held))
      log_.warn("the publisher offers an older release than the one held; keeping it",
                {{"offered", m->version}, {"held", held}});
    record({});
    return {};
  }
  if (auto r = platform::make_dirs(opt_.dir, 0755); !r) {
    record(r);
    return r;
  }
  // The new state is built aside without mu_, so readers keep getting the old release during long
  // downloads, and a failure leaves that release in place. The approval fields stay empty:
  // approval does not carry over to a new version.
  HeldState next;
  next.version = m->version;
  next.notes = m->notes;
  next.signed_doc = doc;
  if (auto r = download_all(stop, *m, next); !r) {
    record(r);
    return r;
  }

  HeldState previous;
  {
    // State and manifest change under one lock, because HeldFor pairs a path from one with a
    // checksum from the other.
    std::unique_lock lock(mu_);
    previous = std::exchange(held_, next);
    manifest_ = *m;
  }
  // A new build may have the same path as an old one, when os, arch and name are unchanged. Such a
  // path now holds the new file and must survive the cleanup.
  std::set<std::string> kept;
  for (const auto& [_, path] : next.files) kept.insert(path);
  for (const auto& [_, path] : next.server) kept.insert(path);
  std::error_code ec;
  // Runs after the swap, so Open no longer hands out these paths. A file that can't be removed is
  // left behind without an error.
  for (const auto* paths : {&previous.files, &previous.server})
    for (const auto& [_, path] : *paths)
      if (!kept.contains(path)) fs::remove(path, ec);
  if (auto r = remember(); !r) log_.warn("could not record the release this server holds", {{"err", r.error()}});
  record({});
  log_.info("holding a release for the lanes", {{"version", next.version},
                                                  {"machines", static_cast<std::int64_t>(next.files.size())},
                                                  {"note", "a person has to approve it before any till takes it"}});
  return {};
}

void Mirror::FetchInBackground(std::string version) {
  std::lock_guard lock(background_mu_);
  // The exchange tests and claims the flag in one step. A call made while a download is running
  // returns at once, and its version is dropped.
  if (background_busy_.exchange(true)) return;
  // The flag is cleared as the thread's last act, so this join waits only for a thread that is
  // about to end.
  if (background_.joinable()) background_.join();
  background_ = std::jthread([this, version = std::move(version)](std::stop_token stop) {
    if (auto r = Fetch(stop); !r && !stop.stop_requested())
      log_.warn("could not download the release that was just found", {{"version", version}, {"err", r.error()}});
    background_busy_ = false;
  });
}

Result<void> Mirror::Restore() {
  auto text = platform::read_file(opt_.dir / kStateFile);
  if (!text) {
    if (text.error().kind == platform::kNotFound) return {};
    return std::unexpected(text.error());
  }
  auto state = json::decode<HeldState>(*text);
  if (!state) return std::unexpected(state.error());
  std::error_code ec;
  // Lane builds whose file has gone are dropped, so Open reports nothing held for that platform. A
  // path that can't be examined counts as gone too.
  std::erase_if(state->files, [&](const auto& entry) { return !fs::exists(entry.second, ec); });
  // The signed document is kept only while it still verifies and names the
  // held version.
  std::optional<release::Manifest> manifest;
  release::Manifest m;
  if (release::Verify(state->signed_doc, opt_.key, &m) && m.version == state->version) manifest = std::move(m);
  else state->signed_doc = {};
  std::unique_lock lock(mu_);
  held_ = std::move(*state);
  manifest_ = std::move(manifest);
  return {};
}

Result<void> Mirror::remember() {
  std::string text;
  {
    std::shared_lock lock(mu_);
    // Only the conversion to text needs the lock; the disk write happens after it is released.
    // Callers must have let go of mu_ before coming here.
    text = json::write_indented(json::to_value(held_));
  }
  // The folder is made with the first download; a choice may come first.
  if (auto r = platform::make_dirs(opt_.dir, 0755); !r) return r;
  return platform::write_file_atomic(opt_.dir / kStateFile, text, 0644);
}

Result<void> Mirror::remember_choice() {
  auto r = remember();
  if (r) return r;
  // Staff see no server path; the log keeps it with the system's reason.
  log_.error("could not save the release choice", {{"err", r.error()}});
  return fail("не удалось записать выбор на диск сервера — подробности в журнале сервера");
}

std::string Mirror::Held() const {
  std::shared_lock lock(mu_);
  return held_.version;
}

std::optional<ServerBuild> Mirror::HeldFor(std::string_view os, std::string_view arch) const {
  const std::string key = platform_key(os, arch);
  std::shared_lock lock(mu_);
  auto it = held_.server.find(key);
  if (it == held_.server.end()) return std::nullopt;
  // The verified manifest's checksum comes first. The stored sums serve when there is no manifest
  // or it doesn't list this platform, and without a sum no build is returned.
  if (manifest_) {
    for (const auto& a : manifest_->server)
      if (a.os == os && a.arch == arch) return ServerBuild{it->second, a.sha256, held_.version};
  }
  auto sum = held_.sums.find("server:" + key);
  if (sum == held_.sums.end() || sum->second.empty()) return std::nullopt;
  return ServerBuild{it->second, sum->second, held_.version};
}

Result<void> Mirror::Approve(std::string_view version, std::string_view by) {
  std::string approved;
  {
    std::unique_lock lock(mu_);
    if (held_.version.empty()) return fail("этот сервер ещё ничего не скачал");
    // An empty version approves whatever is held. A named one must match: approving "1.4" after a
    // fetch has moved on to "1.5" is refused.
    if (!version.empty() && version != held_.version)
      return failf("сервер держит версию {}, а не {}", held_.version, version);
    held_.approved = approved = held_.version;
    held_.approved_by = by;
    held_.approved_at = format_rfc3339_seconds(clock_.now());
  }
  log_.warn("a release was approved for every till in this shop", {{"version", approved}, {"by", by}});
  return remember_choice();
}

Result<void> Mirror::Withdraw(std::string_view by) {
  std::string was;
  {
    std::unique_lock lock(mu_);
    // Only the approval goes. The release and its files stay held and can be approved again.
    was = std::exchange(held_.approved, {});
    held_.approved_by.clear();
    held_.approved_at.clear();
  }
  log_.warn("an approved release was withdrawn", {{"version", was}, {"by", by}});
  return remember_choice();
}

Offer Mirror::CurrentOffer() const {
  std::shared_lock lock(mu_);
  // The emptiness test matters when nothing is held: two empty versions are equal and would
  // otherwise count as approved.
  return Offer{held_.version, !held_.approved.empty() && held_.approved == held_.version, held_.signed_doc};
}

Result<std::FILE*> Mirror::Open(std::string_view os, std::string_view arch) const {
  std::string path;
  {
    std::shared_lock lock(mu_);
    auto it = held_.files.find(platform_key(os, arch));
    if (it == held_.files.end()) return failf("releases: this server holds nothing for {}/{}", os, arch);
    path = it->second;
  }
  // Opened outside the lock, from a copied path. If a fetch removes the file in between, the
  // caller gets the open error.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return failf("open {}: {}", path, std::strerror(errno));
  return f;
}

State Mirror::CurrentState() const {
  std::shared_lock lock(mu_);
  State s;
  s.enabled = Enabled();
  s.version = held_.version;
  s.notes = held_.notes;
  s.machines = static_cast<std::int64_t>(held_.files.size());
  s.approved = held_.approved;
  s.approved_by = held_.approved_by;
  s.approved_at = held_.approved_at;
  // A zero time means no check has been recorded since the start, so the field stays empty and is
  // left out of the JSON.
  if (!is_zero(last_at_)) s.checked = format_rfc3339_seconds(last_at_);
  s.error = last_err_;
  return s;
}

}  // namespace rilo::releases
