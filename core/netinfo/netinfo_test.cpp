/*
 * Checks which interface addresses are picked and which URLs a listen address turns into. Fixed
 * tables drive private_ipv4 and Describe, so their results do not depend on the machine. One test
 * runs Local against the real interfaces and can therefore check just a property of what comes
 * back.
 */
#include "core/netinfo/netinfo.h"

#include <gtest/gtest.h>

namespace rilo::netinfo {
namespace {

using platform::InterfaceAddress;

TEST(Local, OnlyPrivateIPv4OnInterfacesThatAreUpAndNotLoopback) {
  const std::vector<InterfaceAddress> list = {
      {"lo", true, true, "127.0.0.1"},
      {"lo", true, true, "::1"},
      {"eth0", true, false, "192.168.1.20"},
      {"eth0", true, false, "fe80::1"},
      {"eth0", true, false, "203.0.113.7"},     // public
      {"eth1", false, false, "10.0.0.5"},       // down
      {"eth2", true, false, "172.16.0.1"},
      {"eth2", true, false, "172.31.255.254"},
      {"eth2", true, false, "172.32.0.1"},      // just outside 172.16/12
      {"eth2", true, false, "172.15.255.255"},  // just outside 172.16/12
      {"eth3", true, false, "::ffff:10.1.2.3"},  // IPv4-mapped
      {"eth3", true, false, "192.169.0.1"},
      {"eth3", true, false, "11.0.0.1"},
      {"wlan0", true, false, "10.255.255.255"},
  };
  EXPECT_EQ(private_ipv4(list), (std::vector<std::string>{"192.168.1.20", "172.16.0.1", "172.31.255.254",
                                                          "10.1.2.3", "10.255.255.255"}));
  EXPECT_TRUE(private_ipv4({}).empty());
}

TEST(Local, NeverListsTheLoopback) {
  // Passes with an empty list too, as on a machine without a private address.
  for (const auto& ip : Local()) EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST(Describe, WildcardOrOneHost) {
  const std::vector<std::string> lan = {"192.168.1.20", "10.0.0.7"};
  struct Entry {
    std::string url;
    bool local;
  };
  struct Case {
    std::string listen;
    std::vector<std::string> private_addresses;
    std::string host, port;
    std::vector<Entry> entries;
  };
  // An empty host, as in ":8090", counts as a wildcard but stays empty in d.host. The last four
  // have no port or, for "::1:8090", an IPv6 host without brackets: split at the last colon it
  // leaves "::1", which still holds a colon. They give an entirely empty result, not a half-filled
  // one.
  const std::vector<Case> cases = {
      {"0.0.0.0:8090", lan, "0.0.0.0", "8090",
       {{"http://127.0.0.1:8090", true}, {"http://192.168.1.20:8090", false}, {"http://10.0.0.7:8090", false}}},
      {":8090", lan, "", "8090",
       {{"http://127.0.0.1:8090", true}, {"http://192.168.1.20:8090", false}, {"http://10.0.0.7:8090", false}}},
      {"[::]:8090", {"192.168.1.20"}, "::", "8090",
       {{"http://127.0.0.1:8090", true}, {"http://192.168.1.20:8090", false}}},
      {"0.0.0.0:8090", {}, "0.0.0.0", "8090", {{"http://127.0.0.1:8090", true}}},
      {"127.0.0.1:8090", lan, "127.0.0.1", "8090", {{"http://127.0.0.1:8090", true}}},
      {"127.10.0.3:9000", lan, "127.10.0.3", "9000", {{"http://127.10.0.3:9000", true}}},
      {"192.168.1.20:8090", lan, "192.168.1.20", "8090", {{"http://192.168.1.20:8090", false}}},
      {"[::1]:8090", lan, "::1", "8090", {{"http://[::1]:8090", true}}},
      {"[fe80::2]:8090", lan, "fe80::2", "8090", {{"http://[fe80::2]:8090", false}}},
      {"LocalHost:8090", lan, "LocalHost", "8090", {{"http://LocalHost:8090", true}}},
      {"shop-pc:8090", lan, "shop-pc", "8090", {{"http://shop-pc:8090", false}}},
      {"0.0.0.0", lan, "", "", {}},
      {"0.0.0.0:", lan, "", "", {}},
      {"::1:8090", lan, "", "", {}},
      {"", lan, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const Described d = Describe(c.listen, c.private_addresses);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    // Stops the test on a wrong count, since the loop below indexes d.addresses by the expected
    // size.
    ASSERT_EQ(d.addresses.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(d.addresses[i].url, c.entries[i].url);
      EXPECT_EQ(d.addresses[i].local, c.entries[i].local);
      EXPECT_TRUE(d.addresses[i].interface.empty());
    }
  }
}

}  // namespace
}  // namespace rilo::netinfo
