/*
 * Turns a listen address into URLs a person can open, and picks the interface addresses that
 * belong among them. Describe splits the text first, then either expands a wildcard host with the
 * addresses its caller passes in, or keeps the one host given. Local feeds the platform's
 * interface list through private_ipv4, and the result fits Describe's second argument. No state is
 * kept between calls.
 */
#include "core/netinfo/netinfo.h"

#include <array>
#include <cstdint>
#include <optional>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace rilo::netinfo {

namespace urls = boost::urls;

namespace {

// The IPv4 address of a numeric text, also when written as IPv4-mapped IPv6.
std::optional<urls::ipv4_address> as_ipv4(std::string_view text) {
  if (auto v4 = urls::parse_ipv4_address(text)) return *v4;
  if (auto v6 = urls::parse_ipv6_address(text); v6 && v6->is_v4_mapped()) {
    const auto b = v6->to_bytes();
    return urls::ipv4_address(urls::ipv4_address::bytes_type{b[12], b[13], b[14], b[15]});
  }
  return std::nullopt;
}

bool is_private(const urls::ipv4_address& ip) {
  const std::uint32_t n = ip.to_uint();
  return (n >> 24) == 10 || (n >> 20) == ((172u << 4) | 1u) || (n >> 16) == ((192u << 8) | 168u);
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = as_ipv4(host)) return v4->is_loopback();
  if (auto v6 = urls::parse_ipv6_address(host)) return v6->is_loopback();
  // Names are compared as text and not resolved, so another name for this machine counts as not
  // local.
  return urls::grammar::ci_is_equal(host, "localhost");
}

bool is_wildcard(std::string_view host) { return host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0"; }

std::string url_for(std::string_view host, std::string_view port) {
  std::string h(host);
  // The host arrives without brackets, and an IPv6 one needs them back or its colons would run
  // into the port's.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::string(port);
}

// host:port or [host]:port; false when there is no port.
bool split_host_port(std::string_view listen, std::string& host, std::string& port) {
  std::string_view h, p;
  if (listen.starts_with('[')) {
    const auto close = listen.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // and not read past its end.
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return false;
    h = listen.substr(1, close - 1);
    p = listen.substr(close + 2);
  } else {
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = listen.substr(0, colon);
    p = listen.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // an IPv6 host needs brackets
  }
  if (p.empty()) return false;
  // Written after the last check, so a refused address leaves both outputs as they were.
  host = h;
  port = p;
  return true;
}

}  // namespace

std::vector<std::string> private_ipv4(const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (!a.up || a.loopback) continue;
    auto v4 = as_ipv4(a.ip);
    if (v4 && is_private(*v4)) out.push_back(v4->to_string());
  }
  return out;
}

std::vector<std::string> Local() {
  auto list = platform::interface_addresses();
  if (!list) return {};
  return private_ipv4(*list);
}

Described Describe(std::string_view listen, const std::vector<std::string>& private_addresses) {
  Described d;
  if (!split_host_port(listen, d.host, d.port)) return Described{};
  if (is_wildcard(d.host)) {
    d.addresses.push_back(Address{.host = "127.0.0.1", .url = url_for("127.0.0.1", d.port), .local = true});
    for (const auto& ip : private_addresses)
      d.addresses.push_back(Address{.host = ip, .url = url_for(ip, d.port), .local = false});
    return d;
  }
  d.addresses.push_back(Address{.host = d.host, .url = url_for(d.host, d.port), .local = is_loopback_host(d.host)});
  return d;
}

}  // namespace rilo::netinfo
