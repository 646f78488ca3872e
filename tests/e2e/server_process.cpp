/*
 * Starts, stops and kills a server process on a temporary directory, and provides the HTTP, JSON
 * and SQLite steps that tests run against it. pid_ ties the process methods together: start sets
 * it, while stop and kill reap the child and put it back to -1, after which the same directory can
 * be started again. The keys for request headers are read from server.json, so that file must
 * exist before they are asked for. The request and parsing helpers record a failed expectation and
 * still return a value, leaving the caller to go on.
 */
#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/platform/platform.h"

extern char** environ;

namespace rilo::e2e {
namespace {

using namespace std::chrono_literals;
using httpd::testing::fetch;

}  // namespace

int loopback_socket(int& port) { return httpd::testing::loopback_socket(port); }

// Binds a socket just to learn a number, then closes it so that the server can bind the port
// itself.
int free_port() {
  int port = 0;
  ::close(loopback_socket(port));
  return port;
}

json::value parse(const std::string& body) {
  auto v = json::parse_first(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::value();
}

std::string text(const json::value& v, std::string_view key) {
  // Null when v is not an object, so the null value that parse returns on failure gives an empty
  // text here.
  const auto* o = v.if_object();
  if (!o) return {};
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

ServerProcess::ServerProcess(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp fills in the name inside tmpl. On failure dir_ stays empty, which makes start refuse
  // and the destructor skip the removal.
  if (::mkdtemp(tmpl.data())) dir_ = tmpl;
  EXPECT_FALSE(dir_.empty()) << "no temporary directory";
}

ServerProcess::~ServerProcess() {
  // The server must be gone before its directory is deleted, or it could still write there.
  if (pid_ > 0) kill();
  if (!dir_.empty()) fs::remove_all(dir_);
}

bool ServerProcess::start() {
  // A second start would overwrite pid_ and lose track of the process already running.
  if (dir_.empty() || pid_ > 0) return false;
  // Chosen anew at each start, so callers must read addr() again after a restart.
  addr_ = "127.0.0.1:" + std::to_string(free_port());
  std::string bin = program_.empty() ? std::string(RILO_SERVER_BIN) : program_.string();
  std::vector<std::string> args = {bin, "-dir", dir_.string(), "-addr", addr_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every run's complaints stay, for the message of a failed test; the
  // banner goes beside them instead of into the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // pid_ is not meaningful after a failed spawn, and a positive leftover would later be
    // signalled.
    pid_ = -1;
    return false;
  }
  // A debug build with sanitizers on a busy machine starts slowly.
  for (int i = 0; i < 600; ++i) {
    try {
      // Any reply will do, whatever its status; an exception means the server is not answering
      // yet. The pauses alone add up to 600 × 100 ms, or one minute.
      fetch(addr_, "GET", "/");
      return true;
    } catch (...) {
      // A server that died during start-up is noticed here and reaped, which ends the wait early.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // The process is still running and pid_ is kept, so stop, kill or the destructor can still end
  // it.
  return false;
}

bool ServerProcess::stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  // Waits without a time limit. Death by a signal counts as false, just like a non-zero exit code.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ServerProcess::kill() {
  // Does nothing when no server runs. The :: on the call below is needed to reach the system's
  // kill, since the plain name would find this method.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::setting(std::string_view key) const {
  // Reads the file on every call, so a change made between two runs is seen.
  return text(parse(platform::read_file(dir_ / "server.json").value_or("")), key);
}

std::string ServerProcess::errors() const { return platform::read_file(dir_ / "stderr.txt").value_or(""); }

httpd::testing::Headers ServerProcess::lane() const {
  return {{"Authorization", "Bearer " + setting("laneToken")}, {"X-Lane", "lane-01"}};
}

httpd::testing::Headers ServerProcess::back_office() const {
  return {{"Authorization", "Bearer " + setting("importToken")}};
}

Manager set_up_and_sign_in(const std::string& addr) {
  Manager m;
  auto r = fetch(addr, "POST", "/api/setup", {}, R"({"store":"Магазин у дома","manager":"Алия"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto setup = parse(r.body);
  m.uid = text(setup, "uid");
  m.pin = text(setup, "pin");
  // Needs the uid and pin from the set-up reply, so the set-up has to come first.
  m.cookie = sign_in(addr, m.uid, m.pin);
  return m;
}

std::string sign_in(const std::string& addr, const std::string& uid, const std::string& pin) {
  // Both values are inserted without escaping, so they must not contain quotes or backslashes.
  auto r = fetch(addr, "POST", "/api/admin/login", {}, "{\"uid\":\"" + uid + "\",\"pin\":\"" + pin + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string cookie = r.header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("rilo_shop=", 0), 0u) << cookie;
  // Keeps the name and value and drops the attributes: "rilo_shop=abc; Path=/" becomes
  // "rilo_shop=abc".
  return cookie.rfind("rilo_shop=", 0) == 0 ? cookie.substr(0, cookie.find(';')) : "";
}

std::string receipt(const std::string& fiscal_id, const std::string& lane, const std::string& shift, int n) {
  // For n = 0 the lines are 100 and 1, for n = 1 they are 101 and 2. As 997 and 89 share no
  // factor, the pair repeats only after 88,733 receipts.
  const std::int64_t a = 100 + n % 997, b = 1 + n % 89;
  return json::write(json::object{
      {"fiscalId", fiscal_id},
      {"laneId", lane},
      {"transactionId", "T-" + fiscal_id},
      {"shiftId", shift},
      {"issuedAt", "2026-03-02T08:30:00Z"},
      {"total", a + b},
      {"lines", json::array{json::object{{"index", 1}, {"sku", "A"}, {"name", "Хлеб"}, {"total", a}},
                            json::object{{"index", 2}, {"sku", "B"}, {"name", "Вода"}, {"total", b}}}},
      {"payments", json::array{json::object{{"kind", 2}, {"amount", a + b}}}}});
}

std::string query_file(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = "error: " + std::string(conn ? sqlite3_errmsg(conn) : "out of memory");
    // SQLite usually returns a handle even when opening fails, and it has to be closed; closing
    // null is harmless.
    sqlite3_close(conn);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* v = sqlite3_column_text(stmt, 0);
    // Copied before the finalize below, which frees the column's text. A NULL column gives an
    // empty text, the same as a query without rows.
    out = v ? reinterpret_cast<const char*>(v) : "";
  } else if (rc != SQLITE_DONE) {
    out = "error: " + std::string(sqlite3_errmsg(conn));
  }
  // Has to precede the close, which refuses while a statement is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

}  // namespace rilo::e2e
