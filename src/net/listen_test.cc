/*
 * Runs the port search against real loopback sockets. freeRun finds a stretch of free ports, Held
 * objects then occupy some or all of them, and the tests check which port PickAvailableAddr
 * settles on or how its error reads. The remaining tests cover address splitting and parsing, and
 * a bind failure that must end the search.
 */
#include "net/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace quorvance::net {
namespace {

// Holds a listener on 127.0.0.1:port until destroyed; port 0 picks one.
struct Held {
  // Stays -1 when the port could not be taken, which is how freeRun and the tests tell a busy port
  // from a held one.
  int fd = -1;
  int port = 0;
  explicit Held(int want) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // As the listener under test binds: a port left in TIME_WAIT by other
    // tests' connections is free to it.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    // Reads the bound address back, since with port 0 the kernel chooses the number at bind time.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Held() {
    if (fd >= 0) close(fd);
  }
};

// Finds a port p with p..p+n-1 all free, holding none of them.
int freeRun(int n) {
  for (int attempt = 0; attempt < 200; attempt++) {
    Held probe(0);
    int p = probe.port;
    if (p + n > 65535) continue;
    bool ok = true;
    // Each Held is a temporary that releases its port at the end of the statement. Port p itself
    // is held by probe until the attempt ends, so for n = 12 the loop tests p+1 to p+11.
    for (int i = 1; i < n && ok; i++) ok = Held(p + i).fd >= 0;
    if (ok) return p;
  }
  return 0;
}

TEST(Listen, PicksFirstFreePort) {
  int p = freeRun(12);
  ASSERT_NE(p, 0);
  EXPECT_EQ(*PickAvailableAddr("127.0.0.1:" + std::to_string(p), 10), "127.0.0.1:" + std::to_string(p));
  {
    // With p and p+1 taken, the search must stop at p+2. The enclosing block frees both before the
    // whole range is occupied below.
    Held a(p), b(p + 1);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    EXPECT_EQ(*PickAvailableAddr("127.0.0.1:" + std::to_string(p), 10), "127.0.0.1:" + std::to_string(p + 2));
  }
  // Held is kept behind pointers because a growing vector would copy it, and the destructor of
  // each copy would close the same descriptor.
  std::vector<std::unique_ptr<Held>> all;
  for (int i = 0; i <= 10; i++) all.push_back(std::make_unique<Held>(p + i));
  auto r = PickAvailableAddr("127.0.0.1:" + std::to_string(p), 10);
  ASSERT_FALSE(r.has_value());
  // The tail after ": listen" is the message of the last failed try, so only the part before it is
  // compared.
  EXPECT_EQ(r.error().message().substr(0, r.error().message().find(": listen")),
            "no available port in 127.0.0.1:" + std::to_string(p) + ".." + std::to_string(p + 10) + " after 10 bumps");
  EXPECT_TRUE(IsAddrInUse(r.error()));
}

TEST(Listen, ParseErrorsAndBrackets) {
  struct Case {
    std::string addr, prefix;
  } cases[] = {
      {"localhost", "parse \"localhost\": "},
      {"127.0.0.1:http", "parse port \"http\": "},
      {"127.0.0.1:", "parse port \"\": "},
  };
  for (const auto& c : cases) {
    auto r = PickAvailableAddr(c.addr, 1);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  auto hp = SplitHostPort("[::1]:7425");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "::1");
  int p = freeRun(1);
  // Zero bumps means exactly one try, so a success can only be the port asked for.
  auto v6 = PickAvailableAddr("[::1]:" + std::to_string(p), 0);
  if (v6.has_value()) {  // hosts without IPv6 loopback skip this
    EXPECT_EQ(*v6, "[::1]:" + std::to_string(p));
  }
}

TEST(Listen, OtherBindFailuresAreNotRetried) {
  // A host address that is not on this machine cannot be bound.
  auto r = PickAvailableAddr("192.0.2.1:7425", 10);
  ASSERT_FALSE(r.has_value());
  // The two letters after the address tell the failing step: "li" comes from "listen tcp", while a
  // failed name lookup would give "lo".
  EXPECT_EQ(r.error().message().substr(0, 23), "bind 192.0.2.1:7425: li");
  EXPECT_FALSE(IsAddrInUse(r.error()));
}

TEST(Listen, ListenPortFromAddr) {
  struct Case {
    std::string in;
    // 0 stands for any failure: no port, too many colons as in "::1:7424", or text that is not
    // wholly a number.
    int want;
  } kCases[] = {
      {"0.0.0.0:7424", 7424}, {":7424", 7424},    {"[::]:7425", 7425}, {"localhost:1", 1},
      {"0.0.0.0", 0},         {"", 0},            {"::1:7424", 0},     {"host:port", 0},
      {"host:", 0},           {"host:99999", 99999}, {"[::1]", 0},     {"host:12x", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(ListenPortFromAddr(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvance::net
