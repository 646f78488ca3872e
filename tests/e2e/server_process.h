// The built rilo-server as a whole-server test runs it: its own base
// directory, a free loopback port, and the steps every shop starts with.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/httpd/testing.h"
#include "core/json/json.h"

namespace rilo::e2e {

namespace fs = std::filesystem;

// A socket bound to a free loopback port, and that port.
int loopback_socket(int& port);
// A loopback port free a moment ago.
int free_port();

// The first value of a reply body; a failed test and null when it is none.
json::value parse(const std::string& body);

// The string at key of an object; empty when absent or not a string.
std::string text(const json::value& v, std::string_view key);

class ServerProcess {
 public:
  // A new temporary base directory named after prefix; nothing runs yet.
  explicit ServerProcess(std::string_view prefix);
  // Kills a server still running and removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs this program instead of the built rilo-server (a copy that an
  // update may replace).
  void use_program(fs::path program) { program_ = std::move(program); }
  // Starts the binary on the base directory and a new free port; true once
  // it answers HTTP.
  bool start();
  // The process id of the running server; -1 when none runs.
  pid_t pid() const { return pid_; }
  // SIGTERM and wait; true when it exited with status 0.
  bool stop();
  // SIGKILL and wait: the power cut.
  void kill();

  const std::string& addr() const { return addr_; }
  const fs::path& dir() const { return dir_; }
  fs::path database() const { return dir_ / "data" / "store.db"; }
  // A text setting of server.json ("laneToken", "importToken", …).
  std::string setting(std::string_view key) const;
  // What the server wrote to standard error in its last run.
  std::string errors() const;

  // The headers a paired lane sends, and those of the 1C back office.
  httpd::testing::Headers lane() const;
  httpd::testing::Headers back_office() const;

 private:
  fs::path dir_;
  fs::path program_;
  std::string addr_;
  pid_t pid_ = -1;
};

// A shop that has answered the set-up questions, and its manager signed in.
struct Manager {
  std::string uid;
  std::string pin;
  std::string cookie;  // "rilo_shop=…", ready for a Cookie header
};

// Sets the shop up and signs its first manager in; a failed test and an
// empty cookie when either step is refused.
Manager set_up_and_sign_in(const std::string& addr);

// Signs a staff member in; the session cookie ("rilo_shop=…"), or a failed
// test and an empty text.
std::string sign_in(const std::string& addr, const std::string& uid, const std::string& pin);

// A lane's receipt of two lines whose total depends on n, so that a row
// holding another receipt's figures would show.
std::string receipt(const std::string& fiscal_id, const std::string& lane, const std::string& shift, int n);

// The first column of the first row of a query on a database file, read
// as text without writing to the file (a crashed server's -wal stays for its
// own recovery); "error: …" when it cannot be opened or the query fails.
std::string query_file(const fs::path& db, const std::string& sql);

}  // namespace rilo::e2e
