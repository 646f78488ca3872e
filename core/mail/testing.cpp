/*
 * Runs an SMTP server as a child process for the tests and issues certificates for it with the
 * openssl tool. SmtpPeer makes a temporary folder, passes it to the child with the options, and
 * learns the port from the child's first line of output. Its readers then look only at files in
 * that folder, so they hold no shared state with the child. Certificates come from one authority
 * per process, made on first use, and stop ends the child before it removes the folder.
 */
#include "core/mail/testing.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/httpd/testing.h"
#include "core/platform/platform.h"

extern char** environ;

namespace rilo::mail::testing {
namespace {

// Debian's interpreter: python3-aiosmtpd installs into its packages.
constexpr const char* kPython = "/usr/bin/python3";

// mkdtemp writes the chosen name over the six X's in place, so it needs a writable string and not
// a constant.
fs::path temporary_directory(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
  return tmpl;
}

// The command line goes through a shell, so paths and names in it must contain no spaces or shell
// characters. Output is discarded; the exception carries the command so that it can be run by
// hand.
void openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

// The authority's folder, removed when the test process ends.
struct Authority {
  fs::path dir = temporary_directory("rilo-mail-ca");
  std::mutex mu;
  std::map<std::string, ServerCertificate> issued;

  Authority() {
    const std::string d = dir.string();
    openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=rilo-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " +
        d + "/ca.key -out " + d + "/ca.pem");
  }
  ~Authority() {
    // The overload with an error code does not throw, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Authority& authority() {
  // Built on the first call, once even when threads race for it, and destroyed at normal process
  // exit, which removes the folder.
  static Authority a;
  return a;
}

// A file that cannot be read counts as empty.
std::string read_all(const fs::path& p) { return platform::read_file(p).value_or(""); }

// The files of the peer's folder with this ending, in name order.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& ending) {
  std::vector<fs::path> out;
  // extension() includes the dot, so the ending is passed as ".json", not "json".
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ending) out.push_back(e.path());
  // A directory is listed in no particular order; sorting makes the results repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The first line the child writes ("port N"), waiting a generous while for
// a slow interpreter start.
std::string first_line(int fd) {
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    // Waits a second at most, so the deadline is checked again even when the child stays silent.
    // An interrupted poll also just goes round.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The child closed its output or the read failed: whatever arrived so far is returned, perhaps
    // nothing.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

int closed_port() {
  int port = 0;
  ::close(httpd::testing::loopback_socket(port));
  return port;
}

std::string text(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o || !o->contains(key) || !o->at(key).is_string()) return {};
  return std::string(o->at(key).get_string());
}

std::vector<std::string> texts(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  const auto* o = v.if_object();
  if (!o || !o->contains(key) || !o->at(key).is_array()) return out;
  for (const auto& item : o->at(key).get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}

// Creates the authority if need be and replaces any value already set.
void trust_test_authority() { ::setenv("SSL_CERT_FILE", (authority().dir / "ca.pem").c_str(), 1); }

ServerCertificate certificate_for(const std::string& host) {
  Authority& ca = authority();
  // Held while openssl runs, so two threads asking for one host do not both issue a certificate,
  // and the file number taken from the map's size stays unique.
  std::lock_guard lock(ca.mu);
  if (auto it = ca.issued.find(host); it != ca.issued.end()) return it->second;
  const std::string d = ca.dir.string();
  const std::string base = d + "/" + std::to_string(ca.issued.size());
  std::string names = "DNS:" + host;
  // A client that connects by address checks the IP entry, not the DNS name.
  if (host == "localhost") names += ",IP:127.0.0.1";
  std::ofstream(base + ".ext") << "subjectAltName=" << names << "\nextendedKeyUsage=serverAuth\n";
  openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + host +
          " -keyout " + base + ".key -out " + base + ".csr");
  openssl("x509 -req -days 2 -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial" + " -extfile " + base + ".ext -out " + base + ".pem");
  return ca.issued[host] = ServerCertificate{base + ".pem", base + ".key"};
}

SmtpPeer::SmtpPeer(PeerOptions o) : dir_(temporary_directory("rilo-smtp")) {
  std::vector<std::string> args = {kPython, RILO_SMTP_PEER, "--dir", dir_.string(), "--mode"};
  args.push_back(o.mode == Mode::Plain ? "plain" : o.mode == Mode::StartTLS ? "starttls" : "tls");
  if (o.mode != Mode::Plain) {
    auto cert = certificate_for(o.cert_host);
    args.insert(args.end(), {"--cert", cert.cert.string(), "--key", cert.key.string()});
  }
  if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
  if (!o.hang.empty()) args.insert(args.end(), {"--hang", o.hang});
  if (o.drop_quit) args.push_back("--drop-quit");

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // After a failed spawn the id has no defined value; -1 marks that there is no child.
    pid_ = -1;
    throw std::runtime_error("could not start " + std::string(kPython));
  }
  // The parent's copy of the write end is closed by now, so a child that dies early ends the read
  // at once instead of using up the full minute.
  const std::string line = first_line(out[0]);
  ::close(out[0]);
  // "port 2525" gives 2525, read from the sixth character on. Any other line leaves the port at 0,
  // which the next check refuses.
  if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the child and the folder are cleaned
    // up here.
    stop();
    throw std::runtime_error("the SMTP peer did not start (is python3-aiosmtpd installed?)");
  }
}

SmtpPeer::~SmtpPeer() { stop(); }

// Can be called again without effect, since the process id and the folder path are reset on the
// way.
void SmtpPeer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows 100 pauses of 50 ms, about five seconds, for an orderly end.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Zero means that the child is still running. If the loop has already collected it, waitpid
    // returns -1 and the kill is skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  dir_.clear();
}

std::vector<json::value> SmtpPeer::delivered() const {
  std::vector<json::value> out;
  for (const auto& p : files_ending(dir_, ".json")) {
    auto v = json::parse_first(read_all(p));
    // A record that does not parse becomes a string naming its file, so the count of messages
    // stays right and a failing test shows which one.
    out.push_back(v ? *v : json::value(p.string() + " is not JSON"));
  }
  return out;
}

std::vector<std::string> SmtpPeer::raw() const {
  std::vector<std::string> out;
  for (const auto& p : files_ending(dir_, ".eml")) out.push_back(read_all(p));
  return out;
}

std::vector<std::string> SmtpPeer::logins() const {
  std::vector<std::string> out;
  // With no log file the text is empty and so is the list.
  std::istringstream in(read_all(dir_ / "auth.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace rilo::mail::testing
