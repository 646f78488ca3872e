// Where the server can be reached: the machine's private IPv4 addresses and
// the console addresses made from the listen address, for the start-up
// banner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.h"

namespace rilo::netinfo {

// One way to reach the server.
struct Address {
  std::string host;
  std::string url;         // "http://host:port", an IPv6 host in brackets
  bool local = false;      // works only on this machine
  std::string interface;   // left empty
};

// The machine's private IPv4 addresses (10/8, 172.16/12, 192.168/16) on
// interfaces that are up and not loopback; none when the interfaces cannot
// be listed.
std::vector<std::string> Local();

// The same choice over a given list of interface addresses, in its order.
// An IPv4-mapped IPv6 address counts as its IPv4 address.
std::vector<std::string> private_ipv4(const std::vector<platform::InterfaceAddress>& addresses);

struct Described {
  std::string host;
  std::string port;
  std::vector<Address> addresses;
};

// The listen address split into host and port, and the addresses at which
// the server can be reached: for a wildcard host 127.0.0.1 (local) and then
// each private address; otherwise the host itself. No port: no addresses.
Described Describe(std::string_view listen, const std::vector<std::string>& private_addresses);

}  // namespace rilo::netinfo
