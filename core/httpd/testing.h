// A small synchronous HTTP client for tests that talk to a real server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rilo::httpd::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A socket bound to a free loopback port (not listening), and that port.
int loopback_socket(int& port);

// The data of a gzip body; throws when it is not one.
std::string gunzip(std::string_view data);

// One request on a new connection to "host:port". Throws on network errors.
Reply fetch(const std::string& address, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = {});

// A keep-alive connection for several requests.
class Connection {
 public:
  // From `source` ("127.0.0.2": another machine to the server) when given.
  explicit Connection(const std::string& address, const std::string& source = {});
  ~Connection();
  Reply send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = {});
  // Writes raw bytes and reads whatever comes back until the peer closes.
  std::string raw(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rilo::httpd::testing
