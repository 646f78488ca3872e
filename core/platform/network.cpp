// Socket addresses as text and name lookups: the same calls on every system.
#include "core/platform/internal.h"
#include "core/platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>

namespace rilo::platform {

std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  else if (sa->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (!raw || !::inet_ntop(sa->sa_family, raw, text, sizeof text)) return {};
  return text;
}

Result<std::vector<std::string>> resolve(const std::string& host) {
  // An empty name is this machine on some systems and nothing on others.
  if (host.empty()) return fail("no host name to look up");
  start_network();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address first, asking no one: some resolvers (Wine's) take
  // seconds over it.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    hints.ai_flags = 0;
    found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return fail(lookup_error(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    std::string ip = address_text(a->ai_addr);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace rilo::platform
