/*
 * Serves the program updates held by the release mirror: lanes learn which release is offered and
 * download its file, while staff approve or withdraw releases, ask the publisher for a newer one
 * and update the server itself. The mirror in the shared context keeps the state; without it lanes
 * get an empty offer and the other requests an error. A check only starts a download, so
 * installing on the server works once a build for its platform is held. The install replaces the
 * program file, answers, and restarts from a separate thread.
 */
#include "apps/shop/internal/hubserver/updates.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "apps/shop/internal/hubserver/session.h"
#include "apps/shop/internal/releases/mirror.h"
#include "core/httpd/files.h"
#include "core/release/release.h"
#include "core/update/install.h"
#include "core/text/text.h"

namespace rilo::hubserver {

namespace {

constexpr std::string_view kNoMirror = "этот сервер не раздаёт обновления";
// The longest a check by hand waits for the publisher before it is cancelled and reported as
// failed.
constexpr auto kCheckTime = std::chrono::seconds(20);
constexpr auto kRestartDelay = std::chrono::milliseconds(300);

// A failed check as staff read it: what happened and what to do. The
// publisher's or the network's own words go to the log.
std::string check_problem(const Error& err) {
  // Apart from the signature code, causes are told by words in the message, so an unfamiliar
  // wording gets the general answer. The signature comes first because it calls for support, not
  // for a look at the connection.
  const std::string_view m = err.message;
  if (err.is(release::kBadSignature) || m.find("not signed by the publisher") != std::string_view::npos)
    return "Издатель прислал обновление без своей подписи — оно не принято. Кассы и сервер работают на прежней "
           "версии; сообщите в поддержку.";
  // The search is case-sensitive, hence both "connect" and "Connection".
  for (std::string_view net : {"resolve", "connect", "Connection", "timed out", "Timeout", "SSL", "network"}) {
    if (m.find(net) != std::string_view::npos)
      return "Сервер обновлений не отвечает — проверьте, что у магазина есть интернет, и проверьте обновления "
             "позже.";
  }
  return "Проверить обновления не удалось — попробуйте позже; подробности в журнале сервера.";
}

// With withdraw set the version is ignored; left out, it is false and the request is an approval.
struct ApproveBody {
  std::string pin, version;
  bool withdraw = false;
};

template <json::FieldsOf<ApproveBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("version", r.version);
  v("withdraw", r.withdraw);
}

// A stop request that comes by itself after a while.
class StopAfter {
 public:
  explicit StopAfter(std::chrono::milliseconds d)
      : timer_([this, d](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          // The predicate never holds, so the wait returns false both when the time is up and when
          // the destructor stops the thread. Either way a stop is requested, and an early end does
          // not wait out the full time.
          if (!cv.wait_for(lock, done, d, [] { return false; })) stop_.request_stop();
        }) {}
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::jthread timer_;  // after stop_: stopped and joined first
};

// "linux/amd64" split at its slash.
std::pair<std::string, std::string> os_arch(const std::string& build_os) {
  // Without a slash the whole text is the system and the architecture is empty.
  const auto slash = build_os.find('/');
  return {build_os.substr(0, slash), slash == std::string::npos ? std::string() : build_os.substr(slash + 1)};
}

}  // namespace

// The two routes with Guard::None check the person themselves, through actorFor and the PIN in the
// body.
std::vector<Route> Updates::routes() {
  constexpr auto body = httpd::kDefaultBodyLimit;
  // PIN checks (Argon2) and calls to the publisher: the slow pool.
  constexpr auto slow = httpd::Work::Slow;
  return {
      {"GET", "/api/v1/update", Guard::Lane, bind(&Updates::laneUpdate)},
      {"GET", "/api/v1/update/file", Guard::Lane, bind(&Updates::laneUpdateFile)},
      {"POST", "/api/admin/release", Guard::None, bind(&Updates::approveRelease), kSmallBody, slow},
      {"POST", "/api/admin/release/check", Guard::Staff, bind(&Updates::checkRelease), body, slow},
      {"POST", "/api/admin/server/update", Guard::None, bind(&Updates::updateServer), kSmallBody, slow},
  };
}

// Without a mirror a lane gets a 200 with a default offer, not an error.
void Updates::laneUpdate(Request&, Response& res) {
  releases::Offer offer;
  if (ctx_.mirror) offer = ctx_.mirror->CurrentOffer();
  write_json(res, 200, json::to_value(offer));
}

void Updates::laneUpdateFile(Request& req, Response& res) {
  if (!ctx_.mirror) return write_error(res, 404, "no_release", kNoMirror);
  const std::string os(text::trim_space(req.query("os"))), arch(text::trim_space(req.query("arch")));
  auto file = ctx_.mirror->Open(os, arch);
  if (!file) return write_error(res, 404, "no_release", file.error().message);
  // The file is closed when its last owner lets go, so it stays open for as long as the sending
  // holds it.
  httpd::send_open_file(req, res, std::shared_ptr<std::FILE>(*file, [](std::FILE* f) { std::fclose(f); }),
                        "application/octet-stream");
}

void Updates::approveRelease(Request& req, Response& res) {
  auto body = read_json<ApproveBody>(req);
  if (!body) return write_error(res, 400, "bad_json", body.error().message);
  auto actor = actorFor(ctx_, req, body->pin, true);
  if (!actor) return write_error(res, 401, "denied", actor.error().message);
  if (!ctx_.mirror) return write_error(res, 503, "no_release", kNoMirror);
  // A member of staff without a name is recorded by ID.
  const std::string by = actor->staff.Name.empty() ? actor->staff.ID : actor->staff.Name;
  // A failed withdrawal is reported as the server's failure, 500, and a failed approval as a
  // refused request, 400.
  if (body->withdraw) {
    if (auto r = ctx_.mirror->Withdraw(by); !r) return write_error(res, 500, "write", r.error().message);
  } else if (auto r = ctx_.mirror->Approve(body->version, by); !r) {
    return write_error(res, 400, "refused", r.error().message);
  }
  write_json(res, 200, json::to_value(ctx_.mirror->CurrentState()));
}

void Updates::checkRelease(Request&, Response& res) {
  if (!ctx_.mirror || !ctx_.mirror->Enabled()) return write_error(res, 501, "updates_off", releases::kUpdatesOff);
  // Cancels the call through its token if the publisher is slow. When the answer comes sooner,
  // leaving the handler ends the timer.
  StopAfter deadline(kCheckTime);
  auto latest = ctx_.mirror->Latest(deadline.token());
  if (!latest) {
    ctx_.log.warn("the release check failed", {{"err", latest.error()}});
    return write_error(res, 502, "unreachable", check_problem(latest.error()));
  }
  const auto& [version, notes] = *latest;
  const std::string held = ctx_.mirror->Held();
  json::object out{{"ok", true}, {"latest", version}, {"notes", notes}, {"held", held}};
  // Compared with the release the mirror holds, not with the version the server runs: "up to date"
  // means there is nothing new to download, though the server may still need installing.
  if (version == held) {
    out["upToDate"] = true;
    ctx_.log.info("a release check found nothing new", {{"version", version}});
  } else {
    out["downloading"] = true;
    // The reply does not wait for the download, so it reports a start and not a result.
    ctx_.mirror->FetchInBackground(version);
    ctx_.log.info("a release check found a new version and started downloading it",
                  {{"version", version}, {"held", held}});
  }
  write_json(res, 200, json::sorted(out));
}

void Updates::updateServer(Request& req, Response& res) {
  auto body = read_json<PinBody>(req);
  if (!body) return write_error(res, 400, "bad_json", body.error().message);
  auto actor = actorFor(ctx_, req, body->pin, true);
  if (!actor) return write_error(res, 401, "denied", actor.error().message);
  if (!ctx_.mirror) return write_error(res, 503, "no_release", kNoMirror);
  const auto [os, arch] = os_arch(ctx_.build_os);
  auto build = ctx_.mirror->HeldFor(os, arch);
  if (!build)
    return write_error(res, 422, "nothing_held",
                       "для этой машины сборка ещё не скачана — проверьте обновления и повторите");
  if (release::same_release(build->version, ctx_.version))
    return write_error(res, 422, "already", "эта версия уже установлена: " + build->version);
  // A second install would find the first one's file gone, or replace the
  // program again under a restart already on its way.
  if (installing_.exchange(true))
    return write_error(res, 409, "busy", "новая версия уже устанавливается, сервер скоро перезапустится");
  auto installed = update::Replace(build->path, build->sha256, ctx_.program);
  if (!installed) {
    // Cleared so that staff can try again. After a successful install it stays set, since the new
    // file is already in place.
    installing_ = false;
    ctx_.log.error("could not put the new server version in place", {{"err", installed.error()}});
    return write_error(res, 500, "install", installed.error().message);
  }
  ctx_.log.warn("the back room installed a new server version and is restarting",
                {{"version", build->version}, {"was", ctx_.version}, {"staff", actor->staff.ID}});
  write_json(res, 200, json::object{{"ok", true}, {"version", build->version}, {"was", ctx_.version}});
  // Without a restart function the old program keeps running beside the new file; the reply has
  // already gone out as a success.
  if (!ctx_.restart) {
    ctx_.log.error("the new version is in place but the restart failed; start the server by hand",
                   {{"err", "this server cannot restart itself"}});
    return;
  }
  // Let the answer leave before the server stops listening.
  std::thread([restart = ctx_.restart, program = installed->string()] {
    // The thread outlives the handler and so works on its own copies of the restart function and
    // the path.
    std::this_thread::sleep_for(kRestartDelay);
    restart(program);
  }).detach();
}

json::object releaseView(const Context& ctx) {
  if (!ctx.mirror) return json::object{{"enabled", false}};
  return json::to_value(ctx.mirror->CurrentState()).as_object();
}

// "held" and "canUpdate" appear only when a build for this server's platform is held. Holding the
// running release gives canUpdate false, by the same comparison with which updateServer refuses
// it.
json::object serverBuild(const Context& ctx) {
  json::object out{{"version", ctx.version}, {"os", ctx.build_os}};
  if (!ctx.mirror) return out;
  const auto [os, arch] = os_arch(ctx.build_os);
  if (auto build = ctx.mirror->HeldFor(os, arch)) {
    out["held"] = build->version;
    out["canUpdate"] = !release::same_release(build->version, ctx.version);
  }
  return out;
}

}  // namespace rilo::hubserver
