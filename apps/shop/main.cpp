// rilo-server: reads server.json, opens the log and the database, serves the
// lanes and the console until an interrupt or termination request, then shuts
// down in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/shop/backup.h"
#include "apps/shop/banner.h"
#include "apps/shop/buildinfo.h"
#include "apps/shop/config.h"
#include "apps/shop/flags.h"
#include "apps/shop/internal/hubserver/admin.h"
#include "apps/shop/internal/hubserver/server.h"
#include "apps/shop/internal/hubserver/tarvo.h"
#include "apps/shop/internal/releases/mirror.h"
#include "apps/shop/log.h"
#include "core/embedfs/embedfs.h"
#include "core/httpd/httpd.h"
#include "core/netinfo/netinfo.h"
#include "core/photos/photos.h"
#include "core/platform/platform.h"
#include "core/release/release.h"
#include "core/store/store.h"
#include "core/store/shared.h"
#include "core/store/products.h"
#include "core/update/install.h"
#include "core/update/web.h"

namespace rilo::shop {
namespace {

namespace fs = std::filesystem;

fs::path base_directory(const std::string& dir_flag) {
  std::error_code ec;
  if (!dir_flag.empty()) {
    auto abs = fs::absolute(platform::path_of(dir_flag), ec);
    return ec ? platform::path_of(dir_flag) : platform::text_safe_path(abs.lexically_normal());
  }
  if (auto exe = platform::executable_path()) return platform::text_safe_path(exe->parent_path());
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : platform::text_safe_path(cwd);
}

// Binds the address; a program just restarted into by an update keeps
// trying for a while, where the old one may still hold it.
Result<void> listen_on(httpd::Server& http, const std::string& addr) {
  const auto until = std::chrono::steady_clock::now() + platform::restart_bind_wait();
  for (;;) {
    auto r = http.listen(addr);
    if (r || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Serves until the stop signal, or until cancel is raised; the result is
// the shutdown's.
Result<void> serve(const Config& cfg, store::DB& db, hubserver::Server& service, Backups& backups,
                   log::Logger& logger, std::atomic<bool>& cancel) {
  auto handler = service.make_handler();
  // Every connection is an open file: the soft limit (often 1,024) goes up
  // to the hard one, and the connections keep a share of it for the
  // database, the log, the photographs and outgoing calls.
  constexpr std::uint64_t kFilesKept = 256;
  std::uint64_t connections = httpd::Options{}.max_connections;
  if (auto files = platform::raise_open_file_limit()) {
    connections = std::min(connections, *files > 2 * kFilesKept ? *files - kFilesKept : *files / 2);
  } else {
    logger.warn("could not raise the open-file limit", {{"err", files.error()}});
  }
  httpd::Options options{.header_timeout = std::chrono::seconds(5),
                         .shutdown_grace = std::chrono::seconds(10),
                         .max_connections = static_cast<unsigned>(connections),
                         // A listener that fails for good ends the run in order.
                         .on_accept_error = [&logger, &cancel](const Error& err) {
                           logger.error("the server stopped", {{"err", err}});
                           cancel = true;
                         }};
  httpd::Server http(options, handler.router, handler.wrapper);
  if (auto r = listen_on(http, cfg.Addr); !r)
    return failf("could not listen on {}: {}", cfg.Addr, r.error().message);

  // Stop signals were blocked in main before any thread started; from here
  // on wait_stop_signal is the one place they arrive.

  std::int64_t articles = 0;
  if (auto n = store::Count(db)) articles = *n;
  const std::string banner = banner_text(cfg.StoreName, netinfo::Describe(cfg.Addr, netinfo::Local()).addresses,
                                         hubserver::LanePairingCode(cfg.LaneToken), articles);
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);
  // Joined when serving ends, before the database closes; a copy in
  // progress is abandoned between two of its steps.
  std::jthread backup_loop([&backups](std::stop_token stop) { backups.run(stop); });
  logger.info("shop server ready", {{"addr", cfg.Addr},
                                     {"store", cfg.StoreName},
                                     {"articles", articles},
                                     {"version", Printed(Build())}});
  if (auto doc = store::SharedConfiguration(db); doc && !doc->has_value()) {
    logger.warn("this server has not been set up yet — open it in a browser and answer two questions",
                {{"open", "http://" + cfg.Addr}});
  }
  http.start();
  service.cabinet().start();
  // The live catalogue is built now rather than by the first lane's lookup,
  // which would wait for it (most of a second at 100,000 articles). Joined
  // when serving ends.
  std::jthread warm_catalogue([&service, &logger] {
    const auto began = std::chrono::steady_clock::now();
    auto live = service.catalogue().live();
    if (!live) return;  // logged by the service
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    logger.info("live catalogue ready", {{"articles", static_cast<std::int64_t>((*live)->catalog.Document().Products.size())},
                                          {"ms", static_cast<std::int64_t>(took.count())}});
  });

  platform::wait_stop_signal(cancel);
  logger.info("shutting down");
  // Cabinet calls in flight end at once, the console's pulls too, so that
  // requests can finish within the grace time.
  service.cabinet().stop();
  return http.shutdown();
}

// A restart an update asked for. It lives as long as the process: the
// request comes from a thread of its own that may outlast the service.
class PendingRestart {
 public:
  std::atomic<bool> stop{false};  // ends serving in order
  void ask(std::string program) {
    {
      std::lock_guard lock(mu_);
      program_ = std::move(program);
    }
    stop = true;
  }
  std::string program() {
    std::lock_guard lock(mu_);
    return program_;
  }

 private:
  std::mutex mu_;
  std::string program_;
};

PendingRestart& pending_restart() {
  static PendingRestart restart;
  return restart;
}

// The release mirror over the publisher's site, with the key of server.json
// or the built-in one.
releases::MirrorOptions mirror_options(const Config& cfg, const fs::path& data_dir) {
  const std::string_view key_text = cfg.UpdateKey.empty() ? release::builtin_key() : std::string_view(cfg.UpdateKey);
  return releases::MirrorOptions{.url = cfg.UpdateURL,
                                 .dir = data_dir / "releases",
                                 .key = release::parse_or_nil(key_text).value_or(""),
                                 .source = std::make_shared<update::WebSource>(cfg.UpdateURL)};
}

// Runs the server until it stops; restart_into names the program to start
// in this process afterwards, when an update asked for it.
Result<void> run(const Config& loaded, bool created, ConfigFile& file, const fs::path& base,
                 std::string& restart_into) {
  Config cfg = loaded;
  const fs::path data_dir = join_under(base, cfg.DataDir);

  auto plog = open_log(data_dir, stderr_sink());
  log::Logger& logger = plog->logger();
  if (created) {
    logger.info("no configuration found, wrote a default one", {{"file", file.path().string()}});
    logger.warn("keep the keys: the tills and 1С need them", {{"screen", "rilo-server -keys"}});
  }

  auto db = store::DB::Open((data_dir / "store.db").string());
  if (!db) return std::unexpected(db.error());

  auto gallery = photos::Store::Open(data_dir / "photos");
  if (!gallery) return std::unexpected(gallery.error());

  Result<void> result;
  {
    embedfs::Overlay console(embedfs::console_files(), embedfs::shared_ui_files());
    hubserver::Server service(**db, logger, cfg.StoreName, cfg.LaneToken, cfg.ImportToken,
                              nullptr, std::string(Build().version), gallery->get());
    service.use_console(&console);
    if (auto r = service.catalogue().reconcile_photos(); !r)
      logger.warn("could not check the photograph records", {{"err", r.error()}});
    service.describe_build(fmt::format("{}/{}", Build().os, Build().arch));
    service.UseMail(cfg.Mail);
    service.OnMailSave([&file](const MailConfig& mail) { return file.save_mail(mail); });
    store::DB& database = **db;
    Backups backups(database,
                    BackupSettings{.dir = data_dir / kBackupsDir,
                                   .hour = static_cast<int>(cfg.BackupHour),
                                   .keep = static_cast<int>(cfg.BackupKeep)},
                    wall_clock(), logger);
    backups.clear_leftovers();
    service.OnSnapshot([&backups](std::string_view reason) { return backups.snapshot(reason); });
    // The cabinet works only with complete settings; the console saves them
    // back into server.json.
    service.cabinet().UseTarvo(exchange::Cabinet::client_for(cfg.Tarvo), cfg.Tarvo);
    service.cabinet().OnTarvoSave([&file](const tarvo::Config& settings) { return file.save_tarvo(settings); });
    service.context().nct_url = cfg.NctURL;
    for (const auto& a : netinfo::Describe(cfg.Addr, netinfo::Local()).addresses)
      if (!a.local) service.context().shop_urls.push_back(a.url);
    service.allow_hosts(cfg.Hosts);
    service.context().restart = [](std::string program) { pending_restart().ask(std::move(program)); };
    releases::Mirror mirror(mirror_options(cfg, data_dir), logger);
    service.context().mirror = &mirror;
    std::jthread mirror_loop([&mirror](std::stop_token stop) { mirror.Run(stop); });
    result = serve(cfg, database, service, backups, logger, pending_restart().stop);
    mirror_loop.request_stop();
  }
  restart_into = pending_restart().program();
  // The serving result decides the exit; the database is closed last.
  (void)(*db)->Close();
  db->reset();
  if (!restart_into.empty()) logger.info("starting the new version", {{"program", restart_into}});
  plog->Close();
  return result;
}

int fail_exit(const Error& err) {
  std::fputs(fmt::format("\nrilo-server: {}\n\n", err.message).c_str(), stderr);
  return 1;
}

int main_impl(int argc, char** argv) {
  platform::use_utf8_console();
  std::vector<std::string> args = platform::arguments(argc, argv);
  auto parsed = parse_flags(args);
  if (!parsed.outcome.ok) {
    std::fputs(parsed.outcome.message.c_str(), stderr);
    return parsed.outcome.exit_code;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    std::fputs((Printed(Build()) + "\n").c_str(), stdout);
    return 0;
  }

  // Before any thread exists, so that every thread leaves the stop signals
  // to the waiting main thread. One that comes during start-up waits and
  // then ends the run in order.
  platform::block_stop_signals();
  platform::limit_memory_pools();

  const fs::path base = base_directory(flags.dir);
  const fs::path config_path = base / "server.json";
  ConfigFile file(config_path, std::string(builtin_update_url()));
  auto loaded = file.Load();
  if (!loaded) return fail_exit(loaded.error());
  Config cfg = loaded->config;
  if (!flags.addr.empty()) cfg.Addr = flags.addr;

  if (flags.keys) {
    std::fputs(fmt::format("код кассы:    {}\nключ выгрузки: {}\n",
                           hubserver::LanePairingCode(cfg.LaneToken), cfg.ImportToken)
                   .c_str(),
               stdout);
    return 0;
  }

  std::string restart_into;
  auto r = run(cfg, loaded->created, file, base, restart_into);
  if (!r) return fail_exit(r.error());
  if (!restart_into.empty()) {
    // Returns only when the new program would not start; it stays in place
    // for the next start by hand.
    Error err = update::RestartInto(restart_into);
    return fail_exit(Error{"the new version is in place but the restart failed; start the server by hand: " +
                           err.message});
  }
  return 0;
}

}  // namespace
}  // namespace rilo::shop

int main(int argc, char** argv) { return rilo::shop::main_impl(argc, argv); }
