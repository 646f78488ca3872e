// Runs the built rilo-server in a temporary base directory, on loopback only,
// and checks what a shop's technician would see.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "core/json/json.h"
#include "core/platform/platform.h"
#include "tests/e2e/server_process.h"

// Spawns the built server as a child process and judges it from outside: exit code, printed text,
// files left in its base directory, and whether its port accepts connections. The fixture gives
// each test a new temporary directory and sends every run's output to files there, which the
// helpers poll and the tests compare. A spawned pid stays in running_ until wait or wait_for has
// reaped it, and TearDown kills what is left. Tests that need a live server must first wait for a
// log line, because start returns as soon as the process exists.
extern char** environ;

namespace rilo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // a debug build on a busy machine

// A file that is missing and one that is empty both read as "", so pollers can call this before
// anything has been written.
std::string slurp(const fs::path& p) { return platform::read_file(p).value_or(""); }

// A socket bound to a free loopback port; listening when asked, so that the
// port is taken.
struct Port {
  // -1 means there is no socket for the destructor to close.
  int fd = -1;
  int number = 0;
  // loopback_socket fills number through its reference parameter. With false the socket is closed
  // at once and just the number is kept, leaving the port for the server to bind; with true it
  // stays open and listening until this object goes out of scope.
  explicit Port(bool listen_on_it) {
    fd = e2e::loopback_socket(number);
    if (listen_on_it) {
      ::listen(fd, 1);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(number); }
};

// Makes one attempt without retrying, so a true result is expected only after the ready line has
// been seen. After the exit, false shows that the listener is gone.
bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ServerE2E : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rilo-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // Named but not created: some tests check that the server creates it, or that it leaves it
    // absent. The output files go beside it in tmp_, so they never make it exist.
    base_ = tmp_ / "base";
  }

  void TearDown() override {
    // Reaped children have already been erased from this list; signalling their pids could hit an
    // unrelated process that was given the same number. Waiting after the kill makes sure no child
    // is still writing when the directory is removed.
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(tmp_);
  }

  struct Run {
    pid_t pid = -1;
    fs::path out, err;
  };

  Run start(std::vector<std::string> args) {
    Run r;
    // Numbers the output files, so a second run in the same test writes stdout2 and stderr2 and
    // the first run's text stays readable.
    ++runs_;
    r.out = tmp_ / ("stdout" + std::to_string(runs_));
    r.err = tmp_ / ("stderr" + std::to_string(runs_));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come before the pointers are collected: inserting moves the strings, which would leave
    // earlier pointers dangling.
    args.insert(args.begin(), RILO_SERVER_BIN);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call. The closing nullptr
    // marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&r.pid, RILO_SERVER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawning " << RILO_SERVER_BIN;
    // A failed spawn must not be listed: r.pid would not name a child, and kill with -1 signals
    // every process the caller is allowed to signal.
    if (rc == 0) running_.push_back(r.pid);
    return r;
  }

  // The exit code, or nullopt when the process did not end in time (it is
  // then killed by TearDown).
  std::optional<int> wait(const Run& r, std::chrono::milliseconds patience = kPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child is still running, so the loop keeps
      // control of the deadline.
      pid_t got = ::waitpid(r.pid, &status, WNOHANG);
      if (got == r.pid) {
        std::erase(running_, r.pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Follows the shell's convention: death by SIGTERM (15) gives 143, so a server that was
        // killed by the signal is not taken for one that handled it and exited with 0.
        return 128 + WTERMSIG(status);
      }
      // Checked after the poll, so the process is looked at least once however short the patience
      // is.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until standard error holds the text; false when the process ended
  // or time ran out first.
  bool wait_for(const Run& r, std::string_view text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(r.err).find(text) != std::string::npos) return true;
      // This reaps the child and drops its status, so wait can no longer report an exit code for
      // this run.
      if (::waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
        std::erase(running_, r.pid);
        // Reads once more, since the text may have been written between the read above and the
        // exit.
        return slurp(r.err).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Run run_to_end(std::vector<std::string> args, int want_code) {
    auto r = start(std::move(args));
    // A run that does not end in time yields nullopt, which differs from any want_code and so
    // fails here with the captured standard error as the message.
    EXPECT_EQ(wait(r), want_code) << slurp(r.err);
    return r;
  }

  void write_config(std::string_view text) {
    fs::create_directories(base_);
    ASSERT_TRUE(platform::write_file_atomic(base_ / "server.json", text, 0600));
  }

  json::object config_file() {
    auto v = json::parse_first(slurp(base_ / "server.json"));
    EXPECT_TRUE(v && v->is_object());
    return v && v->is_object() ? v->as_object() : json::object{};
  }

  fs::path tmp_, base_;
  // Spawned and not yet reaped.
  std::vector<pid_t> running_;
  int runs_ = 0;
};

TEST_F(ServerE2E, FirstRunWritesTheFileServesAndStopsOnTermination) {
  Port port(false);
  auto r = start({"-dir", base_.string(), "-addr", port.addr()});
  ASSERT_TRUE(wait_for(r, "msg=\"shop server ready\"")) << slurp(r.err);
  EXPECT_TRUE(can_connect(port.number));

  auto path = base_ / "server.json";
  // The file holds both keys, so only its owner may read or write it.
  EXPECT_EQ(platform::file_mode(path).value_or(0), 0600u);
  auto cfg = config_file();
  const std::string lane(cfg["laneToken"].as_string()), import(cfg["importToken"].as_string());
  EXPECT_EQ(lane.size(), 32u);
  EXPECT_EQ(import.size(), 32u);
  EXPECT_NE(lane, import);
  EXPECT_EQ(cfg["addr"].as_string(), "0.0.0.0:8090");  // -addr is for this run only
  EXPECT_EQ(cfg["updateUrl"].as_string(), "");
  EXPECT_EQ(cfg["backupHour"].as_int64(), 3);
  EXPECT_EQ(cfg["backupKeep"].as_int64(), 7);

  const std::string err = slurp(r.err);
  // The expected lines begin at level= and are searched for, not compared whole, which leaves out
  // whatever precedes that on the line. The ready line also stops at version= so that its value
  // stays open.
  const std::string first = "level=INFO msg=\"no configuration found, wrote a default one\" file=" +
                            path.string() + "\n";
  const std::string keep =
      "level=WARN msg=\"keep the keys: the tills and 1С need them\" screen=\"rilo-server -keys\"\n";
  const std::string ready = "level=INFO msg=\"shop server ready\" addr=" + port.addr() +
                            " store=Магазин articles=0 version=";
  for (const auto& want : {first, keep, ready}) {
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n---\n" << err;
  }
  // Pins the order: the file is written, then the keys are mentioned, then the server reports
  // ready.
  EXPECT_LT(err.find(first), err.find(keep));
  EXPECT_LT(err.find(keep), err.find(ready));

  ASSERT_EQ(::kill(r.pid, SIGTERM), 0);
  EXPECT_EQ(wait(r), 0);
  // Read after the exit, so the shutdown line is already in it. The three start lines must appear
  // here just as they did on standard error.
  const std::string log = slurp(base_ / "data" / "rilo-server.log");
  for (const auto& text : {&first, &keep, &ready}) EXPECT_NE(log.find(*text), std::string::npos);
  EXPECT_NE(log.find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(base_ / "data" / "store.db"));
  EXPECT_FALSE(can_connect(port.number));
  // The file is left as it was written.
  EXPECT_EQ(config_file()["laneToken"].as_string(), lane);
}

TEST_F(ServerE2E, InterruptAndTerminationBothEndInOrder) {
  write_config(R"({"laneToken": "lane-key"})");
  // Both rounds use the same base directory, so the second also starts on the data the first one
  // left.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Port port(false);
    // The double dash with an equals sign must work like the single dash with a separate value
    // used in other tests.
    auto r = start({"--dir=" + base_.string(), "--addr=" + port.addr()});
    ASSERT_TRUE(wait_for(r, "msg=\"shop server ready\"")) << slurp(r.err);
    // The listening address is the flag's, the file's own stays.
    EXPECT_NE(slurp(r.err).find("addr=" + port.addr()), std::string::npos);
    ASSERT_EQ(::kill(r.pid, sig), 0);
    EXPECT_EQ(wait(r), 0) << slurp(r.err);
    EXPECT_NE(slurp(r.err).find("msg=\"shutting down\""), std::string::npos);
    // Compared byte for byte: the server must not add defaults to a configuration that already
    // exists.
    EXPECT_EQ(slurp(base_ / "server.json"), R"({"laneToken": "lane-key"})");
  }
}

TEST_F(ServerE2E, KeysPrintsThePairingCodeAndImportKey) {
  // Missing file: created first, no log opened.
  auto r = run_to_end({"-dir", base_.string(), "-keys"}, 0);
  auto cfg = config_file();
  const std::string lane(cfg["laneToken"].as_string()), import(cfg["importToken"].as_string());
  ASSERT_FALSE(lane.empty());
  // The file stores the lane key, while the console prints the short code derived from it; the
  // import key is printed unchanged.
  EXPECT_EQ(slurp(r.out), "код кассы:    " + hubserver::LanePairingCode(lane) +
                              "\nключ выгрузки: " + import + "\n");
  EXPECT_EQ(slurp(r.err), "");
  EXPECT_FALSE(fs::exists(base_ / "data"));

  // An existing file: its keys, an empty import key as it is.
  write_config(R"({"laneToken": "my-lane-key", "importToken": ""})");
  r = run_to_end({"--keys=true", "-dir=" + base_.string()}, 0);
  EXPECT_EQ(slurp(r.out),
            "код кассы:    " + hubserver::LanePairingCode("my-lane-key") + "\nключ выгрузки: \n");
}

TEST_F(ServerE2E, TheBannerShowsWhereToOpenTheConsoleAndTheCodeOfKeys) {
  auto keys = run_to_end({"-dir", base_.string(), "-keys"}, 0);
  const std::string printed = slurp(keys.out);
  // Takes what lies between the first colon and the end of the first line. The padding after the
  // colon is kept here and trimmed where the banner is compared.
  const std::string code = printed.substr(printed.find(':') + 1, printed.find('\n') - printed.find(':') - 1);
  Port port(false);
  auto r = start({"-dir", base_.string(), "-addr", port.addr()});
  // Waits for the backup line and not the ready line, because the directory listing below needs
  // the finished copy.
  ASSERT_TRUE(wait_for(r, "msg=\"backup taken\"")) << slurp(r.err);
  EXPECT_EQ(slurp(r.out), "\n"
                          "  Магазин — сервер касс\n"
                          "\n"
                          "  Здесь на машине   http://" + port.addr() + "\n"
                          "\n"
                          "  Подключение КСО: в менеджере откройте Магазин → Центральный сервер\n"
                          "  и вставьте сетевой адрес выше и этот короткий код:\n"
                          "  " + code.substr(code.find_first_not_of(' ')) + "\n"
                          "\n"
                          "  Товаров в прайсе: 0\n"
                          "\n"
                          "  Ctrl+C — остановить\n"
                          "\n");
  // The day's copy was taken at start, checked, under its day's name.
  const auto backups = base_ / "data" / "backups";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  // The date may vary, but 0300 must stand in the name whatever the hour at which the test runs.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(rilo-\d{4}-\d{2}-\d{2}-0300\.db)"))) << names[0];
  ASSERT_EQ(::kill(r.pid, SIGTERM), 0);
  EXPECT_EQ(wait(r), 0) << slurp(r.err);
}

TEST_F(ServerE2E, VersionReadsNothing) {
  auto r = run_to_end({"-dir", base_.string(), "-version"}, 0);
  // Accepts the bare number or one followed by at least four hex digits, such as "2.8.3 (1a2b)".
  EXPECT_TRUE(std::regex_match(slurp(r.out), std::regex(R"(2\.8\.3( \([0-9a-f]{4,}\))?\n)")))
      << slurp(r.out);
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(ServerE2E, BadCommandLineShowsUsageAndExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-keys=maybe"}, "invalid boolean value \"maybe\" for -keys: parse error"},
      {{"-dir"}, "flag needs an argument: -dir"},
  };
  for (const auto& c : cases) {
    auto r = run_to_end(c.args, 2);
    // rfind with position 0 matches only at the very start, so the complaint has to come first,
    // directly followed by the usage text.
    EXPECT_EQ(slurp(r.err).rfind(c.complaint + "\nUsage of rilo-server:\n  -addr string\n", 0), 0u)
        << slurp(r.err);
    EXPECT_EQ(slurp(r.out), "");
  }
}

TEST_F(ServerE2E, PortInUseFailsWithTheListeningError) {
  // Keeps listening until the test ends, so the server cannot bind the address.
  Port taken(true);
  // No -addr is passed in this test, so the failure also shows that the address in the file is
  // used.
  write_config(R"({"laneToken": "lane-key", "addr": ")" + taken.addr() + "\"}");
  auto r = run_to_end({"-dir", base_.string()}, 1);
  const std::string err = slurp(r.err);
  const std::string head = "\nrilo-server: could not listen on " + taken.addr() + ": ";
  auto at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  // The 2 stands for the closing newlines: with no cause after the colon both sides would be equal
  // and this would fail.
  EXPECT_GT(err.size(), at + head.size() + 2);  // the cause follows
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
  EXPECT_EQ(err.find("shop server ready"), std::string::npos);
}

TEST_F(ServerE2E, BlankLaneKeyFailsNamingTheFile) {
  // Three spaces must count as no key at all.
  write_config(R"({"laneToken": "   ", "addr": "127.0.0.1:1"})");
  auto r = run_to_end({"-dir", base_.string()}, 1);
  // The whole output is compared, so nothing may be logged before this message.
  EXPECT_EQ(slurp(r.err), "\nrilo-server: " + (base_ / "server.json").string() +
                              " has no laneToken; the tills would have no way to "
                              "authenticate\n\n");
  EXPECT_FALSE(fs::exists(base_ / "data"));
}

TEST_F(ServerE2E, LargeLogIsSetAsideAtStart) {
  write_config(R"({"laneToken": "lane-key"})");
  auto log = base_ / "data" / "rilo-server.log";
  fs::create_directories(log.parent_path());
  ASSERT_TRUE(platform::write_file_atomic(log, std::string(9'000'000, 'x'), 0644));
  Port port(false);
  auto r = start({"-dir", base_.string(), "-addr", port.addr()});
  ASSERT_TRUE(wait_for(r, "msg=\"shop server ready\"")) << slurp(r.err);
  ::kill(r.pid, SIGTERM);
  EXPECT_EQ(wait(r), 0);
  auto old = log;
  old += ".1";
  // The old file is moved with its full length, not cut down.
  EXPECT_EQ(platform::file_size(old), 9'000'000);
  const std::string text = slurp(log);
  EXPECT_EQ(text.rfind("time=", 0), 0u);
  EXPECT_NE(text.find("msg=\"shop server ready\""), std::string::npos);
  // Far below the old size, so none of the earlier content was carried over into the new log.
  EXPECT_LT(text.size(), 2000u);
}

}  // namespace
}  // namespace rilo
