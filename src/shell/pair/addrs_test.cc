/*
 * Checks which addresses count as private, how interfaces and a host name turn into an ordered
 * address list, and how tokens and lists are laid out. The first three walk tables of inputs and
 * expected results, where a failing row prints its name or input. Interfaces are built in memory
 * by helpers that turn address text into raw bytes, so the address results do not depend on the
 * machine's network.
 */
#include "shell/pair/addrs.h"
#include "net/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quorvance::shell::pair {
namespace {

// Raw bytes of an address text.
std::string ip(const std::string& text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  ADD_FAILURE() << "bad address " << text;
  return "";
}

NetInterface iface(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  NetInterface n{.name = std::move(name), .up = up, .loopback = loopback};
  for (const auto& a : addrs) n.addrs.push_back(ip(a));
  return n;
}

TEST(PairAddrs, IsPrivateIP) {
  struct Case {
    std::string addr;
    bool want;
  } kCases[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true},  {"172.16.0.1", true},     {"172.31.255.1", true},
      {"172.15.0.1", false},      {"172.32.0.1", false},     {"192.168.1.5", true},    {"192.169.0.1", false},
      {"169.254.3.4", true},      {"8.8.8.8", false},        {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"fd12::1", true},          {"fc00::1", true},         {"fe80::1", false},       {"2001:db8::1", false},
      {"::1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPrivateIP(ip(c.addr)), c.want) << c.addr;
}

TEST(PairAddrs, DiscoverPairAddresses) {
  struct Case {
    std::string name;
    int port;
    std::vector<NetInterface> ifs;
    std::string host;
    std::vector<std::string> want;
  } kCases[] = {
      {"port 0", 0, {iface("eth0", {"192.168.1.5"})}, "box", {}},
      {"port 65536", 65536, {iface("eth0", {"192.168.1.5"})}, "box", {}},
      {"one private address and the host", 7424, {iface("eth0", {"192.168.1.5"})}, "box",
       {"192.168.1.5:7424", "box.local:7424"}},
      {"a .local host is not extended again", 7424, {iface("eth0", {"192.168.1.5"})}, "box.local",
       {"192.168.1.5:7424", "box.local:7424"}},
      {"the .local check is case-sensitive", 1, {}, "box.LOCAL", {"box.LOCAL.local:1"}},
      {"no host name", 1, {iface("eth0", {"8.8.8.8"})}, "", {"8.8.8.8:1"}},
      {"public v4, public v6, private v4, private v6", 7424,
       {iface("eth0", {"fd12::1", "192.168.1.5", "2001:db8::5"}), iface("eth1", {"10.0.0.2", "203.0.113.9"})}, "",
       {"203.0.113.9:7424", "[2001:db8::5]:7424", "192.168.1.5:7424", "10.0.0.2:7424", "[fd12::1]:7424"}},
      {"skipped kinds and interfaces", 9,
       {iface("lo", {"127.0.0.1", "::1"}, true, true), iface("down0", {"10.9.9.9"}, false),
        iface("eth0", {"127.0.0.2", "169.254.1.1", "fe80::1", "224.0.0.251", "239.1.1.1", "ff02::fb", "ff0e::1",
                       "0.0.0.0", "::", "10.0.0.7"})},
       "", {"10.0.0.7:9"}},
      {"an IPv4-mapped address is written as IPv4", 9, {iface("eth0", {"::ffff:10.1.2.3"})}, "", {"10.1.2.3:9"}},
      {"duplicates once", 9, {iface("eth0", {"10.0.0.7"}), iface("eth1", {"10.0.0.7", "::ffff:10.0.0.7"})}, "",
       {"10.0.0.7:9"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(DiscoverPairAddresses(c.port, c.ifs, c.host), c.want) << c.name;
}

// Seven pieces at three a line give 3, 3 and 1, and the last line has no newline after it.
TEST(PairAddrs, WrapAndFormat) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } kCases[] = {
      {"nodash", 6, "    nodash"},
      {"quor1-aaaa-bbbb", 6, "    quor1-aaaa-bbbb"},
      {"a-b-c-d-e-f-g", 3, "    a-b-c\n    d-e-f\n    g"},
      {"a-b-c-d", 2, "    a-b\n    c-d"},
  };
  for (const auto& c : kCases) EXPECT_EQ(WrapTokenCLI(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(FormatAddressList({"1.2.3.4:1", "box.local:1"}), "  • 1.2.3.4:1\n  • box.local:1");
  EXPECT_FALSE(net::DefaultDaemonLabel().empty());
}

}  // namespace
}  // namespace quorvance::shell::pair
