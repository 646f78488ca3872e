// Test peers for receipt mail: a real SMTP server (aiosmtpd, started from
// smtp_peer.py on a free loopback port) and a throw-away certificate
// authority that this test process alone trusts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace rilo::mail::testing {

namespace fs = std::filesystem;

// Makes a certificate authority (once per process, with the openssl tool)
// and points SSL_CERT_FILE at it, so OpenSSL in this process and in the
// processes it starts trusts it and nothing else. Call it before any thread
// starts.
void trust_test_authority();

// A server certificate signed by that authority for one host name (and
// 127.0.0.1 when the name is "localhost"): its certificate and key files.
struct ServerCertificate {
  fs::path cert;
  fs::path key;
};
ServerCertificate certificate_for(const std::string& host);

// A loopback port that nothing listens on: a mail server that is down.
int closed_port();

// A text field of a delivered message's record (empty when absent), and
// the texts of a list field.
std::string text(const json::value& v, std::string_view key);
std::vector<std::string> texts(const json::value& v, std::string_view key);

enum class Mode { Plain, StartTLS, TLS };

struct PeerOptions {
  Mode mode = Mode::Plain;
  std::string cert_host = "localhost";  // the name the server's certificate is for
  std::string user;                     // with a user, the server wants a login
  std::string password;
  std::string hang;        // stop answering once the client sends this command
  bool drop_quit = false;  // close the connection instead of answering QUIT
};

// aiosmtpd on 127.0.0.1 and a free port; stopped by the destructor.
class SmtpPeer {
 public:
  explicit SmtpPeer(PeerOptions options = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every accepted message in order, as Python's email package read it:
  // "mailFrom", "mailOptions", "rcptTos", "subject", "fromName",
  // "fromAddress", "to", "date", "headers", "type", "defects" and "parts"
  // (each with "type", "charset", "encoding", "body").
  std::vector<json::value> delivered() const;
  // The same messages as the server received them.
  std::vector<std::string> raw() const;
  // "login ok" or "login refused" per attempt to log in.
  std::vector<std::string> logins() const;

 private:
  void stop();  // ends the server and removes its folder

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rilo::mail::testing
