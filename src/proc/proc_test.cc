// The caller lookup of a loopback connection: the kernel's netlink answer
// and the /proc tables agree, for both families and for the IPv4 form of a
// dual-stack socket.

#include "proc/lineage.h"
#include "proc/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::proc {
namespace {

struct Ends {
  std::string addr;
  int port = 0;
};

Ends localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin6_port)};
}

TEST(ProcInfo, LoopbackCallerFoundByNetlinkAndProcAlike) {
  struct Case {
    std::string name;
    int listen_family;
    const char* connect_to;  // the address the client dials
    bool v4_client;
  } cases[] = {
      {"ipv4", AF_INET, "127.0.0.1", true},
      {"ipv6", AF_INET6, "::1", false},
      {"ipv4 to a dual-stack listener", AF_INET6, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int l = socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    if (c.listen_family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      int off = 0;
      setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      if (std::string(c.connect_to) == "::1") a.sin6_addr = in6addr_loopback;
      if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(l);
        continue;  // no IPv6 here
      }
    }
    ASSERT_EQ(listen(l, 4), 0);
    int port = localEnd(l).port;
    int cl = socket(c.v4_client ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.v4_client) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, c.connect_to, &a.sin_addr);
      ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, c.connect_to, &a.sin6_addr);
      ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    int sv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sv, 0);
    // The server sees the peer as the client's local end, and itself as
    // its accepted socket's local end (the mapped form on a dual-stack one).
    Ends peer = localEnd(cl), ours = localEnd(sv);
    if (c.listen_family == AF_INET6 && c.v4_client) peer.addr = "::ffff:" + peer.addr;
    struct stat st {};
    ASSERT_EQ(fstat(cl, &st), 0);
    auto viaNetlink = findTCPSocket(peer.addr, peer.port, ours.addr, ours.port);
    auto viaProc = findTCPSocket(peer.addr, peer.port, ours.addr, ours.port, "/proc/.");
    ASSERT_TRUE(viaNetlink.has_value());
    ASSERT_TRUE(viaProc.has_value());
    EXPECT_EQ(viaNetlink->inode, st.st_ino);
    EXPECT_EQ(viaProc->inode, st.st_ino);
    EXPECT_EQ(viaNetlink->uid, geteuid());
    EXPECT_TRUE(tcpConnectionOpen(peer.addr, peer.port, ours.addr, ours.port));
    // A port pair with no connection is not found.
    EXPECT_FALSE(findTCPSocket(peer.addr, peer.port == 65535 ? 1 : peer.port + 1, ours.addr, ours.port));
    // Lookups in a row on one thread each get their own answer.
    for (int i = 0; i < 3; i++) {
      auto again = findTCPSocket(peer.addr, peer.port, ours.addr, ours.port);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->inode, st.st_ino);
      EXPECT_FALSE(findTCPSocket(ours.addr, ours.port, peer.addr, peer.port).has_value() &&
                   findTCPSocket(ours.addr, ours.port, peer.addr, peer.port)->inode == st.st_ino);
    }
    close(cl);
    close(sv);
    close(l);
  }
}

// A child that keeps the descriptors in `keep` (closing the others it got
// from `all`) until it is killed.
pid_t holder(const std::vector<int>& all, const std::vector<int>& keep) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : all) {
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
    }
    close(ready[0]);
    close(ready[1]);
    while (true) pause();
  }
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);  // returns once the child has closed its copies
  close(ready[0]);
  return pid;
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_ino;
}

// The owner of a server's end of a connection, also before the server took
// it: a queued connection is its listener's owner's.
TEST(ProcInfo, PeerSocketOwnerBeforeTheServerAccepts) {
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  Ends server = localEnd(ln);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(static_cast<uint16_t>(server.port));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Ends client = localEnd(c);
  auto uid = tcpPeerSocketUID(server.addr, server.port, client.addr, client.port);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, geteuid());
  close(c);
  close(ln);
}

// An IPv6-only listener on the wildcard takes no IPv4 connection: another
// user's beside the IPv4 wildcard listener leaves that one the owner of a
// connection to an IPv4 address still in its queue.
TEST(ProcInfo, PeerSocketOwnerBesideAnIPv6OnlyListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's listener";
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  const int port = localEnd(ln).port;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int s6 = socket(AF_INET6, SOCK_STREAM, 0), on = 1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    if (s6 < 0 || setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || listen(s6, 4) != 0) {
      _exit(2);
    }
    (void)!write(ready[1], "L", 1);
    while (true) pause();
  }
  close(ready[1]);
  char got = 0;
  const bool listening = read(ready[0], &got, 1) == 1;
  close(ready[0]);
  if (!listening) {
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    close(ln);
    GTEST_SKIP() << "no IPv6 here";
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Ends client = localEnd(c);
  auto uid = tcpPeerSocketUID("127.0.0.1", port, client.addr, client.port);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(c);
  close(ln);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, 0u);
}

// The owner of a server's end as the socket tables show it: a socket a
// process holds is that process's user's; one no process holds yet (inode
// 0: half-open, or waiting unaccepted in its listener's queue, which some
// kernels report as uid 0) is the owner's of the listener that took it,
// and unknown when no one listener's owner can be named.
TEST(ProcInfo, PeerSocketOwnerFromTheTableRows) {
  // The server's end 127.0.0.1:11434, the client's 127.0.0.1:54321.
  const std::string v4 = "0100007F:2CAA", v4any = "00000000:2CAA", client = "0100007F:D431";
  const std::string v6mapped = "0000000000000000FFFF00000100007F:2CAA", v6any = std::string(32, '0') + ":2CAA";
  const std::string v6client = "0000000000000000FFFF00000100007F:D431";
  auto row = [](const std::string& local, const std::string& remote, const char* st, uid_t uid, uint64_t inode) {
    return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 0\n", local,
                       remote, st, uid, inode);
  };
  auto listener = [&](const std::string& local, uid_t uid) { return row(local, "00000000:0000", "0A", uid, 777); };
  auto listener6 = [&](const std::string& local, uid_t uid) {
    return row(local, std::string(32, '0') + ":0000", "0A", uid, 778);
  };
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {"accepted: its holder's", row(v4, client, "01", 1000, 555) + listener(v4, 65534), "", 1000},
      {"queued, reported as root: the listener's", row(v4, client, "01", 0, 0) + listener(v4, 65534), "", 65534},
      {"queued, reported as the listener's", row(v4, client, "01", 65534, 0) + listener(v4, 65534), "", 65534},
      {"half-open", row(v4, client, "03", 65534, 0) + listener(v4, 65534), "", 65534},
      {"queued at a wildcard listener", row(v4, client, "01", 0, 0) + listener(v4any, 65534), "", 65534},
      {"queued at a dual-stack listener", row(v4, client, "01", 0, 0), listener6(v6any, 65534), 65534},
      {"queued in the IPv6 table", "", row(v6mapped, v6client, "01", 0, 0) + listener6(v6any, 65534), 65534},
      {"queued at root's listener", row(v4, client, "01", 0, 0) + listener(v4, 0), "", 0},
      {"the bound listener before a wildcard one", row(v4, client, "01", 0, 0) + listener(v4, 0),
       listener6(v6any, 65534), 0},
      {"wildcard listeners of two users", row(v4, client, "01", 0, 0) + listener(v4any, 0), listener6(v6any, 65534),
       std::nullopt},
      {"queued, its listener gone", row(v4, client, "01", 0, 0), "", std::nullopt},
      {"a listener on another port only", row(v4, client, "01", 0, 0) + listener("0100007F:2CAB", 0), "",
       std::nullopt},
      {"no such connection", row(v4, "0100007F:D432", "01", 0, 555) + listener(v4, 0), "", std::nullopt},
  };
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (const auto& c : cases) {
    base::TempDir root;
    ASSERT_TRUE(base::MakeDirs(root.Join("net"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root.Join("net/tcp"), header + c.tcp, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(root.Join("net/tcp6"), header + c.tcp6, 0644));
    EXPECT_EQ(tcpPeerSocketUID("127.0.0.1", 11434, "127.0.0.1", 54321, root.path()), c.want) << c.what;
  }
}

TEST(ProcInfo, HoldersNearTheNamedProcessAreFoundAsByAFullScan) {
  int mine[2], theirs[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mine), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, theirs), 0);
  std::vector<int> all = {mine[0], mine[1], theirs[0], theirs[1]};
  pid_t child = holder(all, {});             // holds nothing; this process is its parent
  pid_t other = holder(all, {theirs[0]});    // the only holder of theirs[0]
  ASSERT_GT(child, 0);
  ASSERT_GT(other, 0);
  // The held end's inode (the same socket seen through the holder's table).
  struct stat held {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(other) + "/fd/" + std::to_string(theirs[0])).c_str(), &held), 0);
  close(theirs[0]);
  const int64_t self = getpid();
  struct Case {
    std::string name;
    uint64_t inode;
    int64_t near;
    std::vector<int64_t> want;
  } cases[] = {
      {"the named process holds it", inodeOf(mine[0]), self, {self}},
      {"an ancestor of the named process holds it", inodeOf(mine[0]), child, {self}},
      {"a process of the owner, unrelated to the named one", held.st_ino, child, {other}},
      {"no such named process", inodeOf(mine[0]), 0x7ffffff0, {self}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pidsHoldingSocketNear(c.inode, geteuid(), {c.near});
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got, pidsHoldingSocket(c.inode));
  }
  // With a decisive test, a later holder is found only where the test
  // holds, and the search ends at the first decisive holder.
  int shared[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, shared), 0);
  pid_t below = holder({shared[0], shared[1]}, {shared[0]});  // holds it; this process does too
  ASSERT_GT(below, 0);
  struct DecisiveCase {
    std::string name;
    std::function<bool(int64_t)> decisive;
    std::vector<int64_t> want;
  } dcases[] = {
      {"no holder after the first is decisive", [](int64_t) { return false; }, {below}},
      {"an ancestor holder is decisive", [&](int64_t p) { return p == self; }, {below, self}},
      {"the first holder is decisive: nothing more is read", [](int64_t) { return true; }, {below}},
  };
  for (const auto& c : dcases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pidsHoldingSocketNear(inodeOf(shared[0]), geteuid(), {below}, c.decisive), c.want);
  }
  base::testing::Kill(below);
  close(shared[0]);
  close(shared[1]);
  for (pid_t p : {child, other}) base::testing::Kill(p);
  for (int fd : {mine[0], mine[1], theirs[1]}) close(fd);
}

// The exact search finds a decisive holder wherever it is on the host, not
// only near the named process, and reads no other holder after the first.
TEST(ProcInfo, DecisiveHoldersAreFoundAnywhere) {
  int shared[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, shared), 0);
  std::vector<int> all = {shared[0], shared[1]};
  pid_t below = holder(all, {shared[0]});
  pid_t beside = holder(all, {shared[0]});  // not below's ancestor nor its tracer
  ASSERT_GT(below, 0);
  ASSERT_GT(beside, 0);
  const uint64_t inode = inodeOf(shared[0]);
  close(shared[0]);  // below and beside are the only holders now
  const int64_t self = getpid();
  struct Case {
    std::string name;
    std::function<bool(int64_t)> decisive;
    std::vector<int64_t> near_want, exact_want;
  } cases[] = {
      {"nothing is decisive", [](int64_t) { return false; }, {below}, {below}},
      {"a decisive holder away from the named process", [&](int64_t p) { return p == beside; }, {below},
       {below, beside}},
      {"the first holder is decisive", [](int64_t) { return true; }, {below}, {below}},
      {"a decisive process that does not hold it", [&](int64_t p) { return p == self; }, {below}, {below}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pidsHoldingSocketNear(inode, geteuid(), {below}, c.decisive), c.near_want);
    EXPECT_EQ(pidsHoldingSocketDecisive(inode, geteuid(), {below}, c.decisive), c.exact_want);
  }
  // Named nowhere near: the first holder found by the owner's processes.
  auto far = pidsHoldingSocketDecisive(inode, geteuid(), {}, [](int64_t) { return false; });
  ASSERT_EQ(far.size(), 1u);
  EXPECT_TRUE(far[0] == below || far[0] == beside);
  // No holder near the named process: the rest of the host is searched
  // only when the caller says so.
  for (bool beyond : {false, true}) {
    SCOPED_TRACE(beyond ? "searched beyond" : "not searched beyond");
    int asked = 0;
    auto got = pidsHoldingSocketNear(inode, geteuid(), {self}, {}, "/proc", [&] {
      asked++;
      return beyond;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(got.empty(), !beyond);
  }
  int asked = 0;
  EXPECT_EQ(pidsHoldingSocketNear(inode, geteuid(), {below}, {}, "/proc", [&] { return ++asked, false; }),
            std::vector<int64_t>{below});
  EXPECT_EQ(asked, 0);  // found near: never asked
  EXPECT_TRUE(holdsSocketInode(below, inode));
  EXPECT_FALSE(holdsSocketInode(self, inode));
  EXPECT_FALSE(holdsSocketInode(below, 0));
  for (pid_t p : {below, beside}) base::testing::Kill(p);
  close(shared[1]);
}

// A holder is read first where it last held the socket; that descriptor
// moving, closing or naming another socket never changes the answer.
TEST(ProcInfo, HolderFoundWhereverItsDescriptorMoves) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  const int64_t self = getpid();
  const uint64_t ia = inodeOf(a[0]), ib = inodeOf(b[0]);
  const int first = a[0];  // where a[0] is first found
  int moved = -1;
  struct Step {
    std::string name;
    std::function<void()> act;
    bool holds_a, holds_b;
  } steps[] = {
      {"found where it is", [] {}, true, true},
      {"moved to another descriptor", [&] {
         moved = fcntl(first, F_DUPFD_CLOEXEC, 100);
         close(first);
       },
       true, true},
      {"its old descriptor now names another socket", [&] { dup3(b[0], first, O_CLOEXEC); }, true, true},
      {"closed everywhere", [&] {
         close(moved);
         close(a[1]);
       },
       false, true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.act();
    EXPECT_EQ(holdsSocketInode(self, ia), st.holds_a);
    EXPECT_EQ(holdsSocketInode(self, ib), st.holds_b);
  }
  for (int fd : {first, b[0], b[1]}) close(fd);
  EXPECT_FALSE(holdsSocketInode(self, ib));
}

// A memo answers a process's parent as first read, for as long as it lives
// and on its own thread only; afterwards the parent is read afresh.
TEST(ProcInfo, ParentMemoHoldsForItsScopeOnly) {
  int gpid[2], go[2];
  ASSERT_EQ(pipe(gpid), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t g = fork();
    if (g == 0) {
      while (true) pause();
    }
    (void)!write(gpid[1], &g, sizeof g);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  ASSERT_GT(middle, 0);
  pid_t grandchild = 0;
  ASSERT_EQ(read(gpid[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  auto elsewhere = [&] { return std::async(std::launch::async, [&] { return readPPID(grandchild); }).get(); };
  {
    ParentMemo memo;
    ASSERT_EQ(readPPID(grandchild).value_or(0), static_cast<uint32_t>(middle));
    ParentMemo nested;  // shares the outer one's
    (void)!write(go[1], "x", 1);
    ASSERT_EQ(waitpid(middle, nullptr, 0), middle);
    // Reparented once its parent is gone, as another thread sees.
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto p = elsewhere();
      return p && *p != static_cast<uint32_t>(middle);
    }));
    EXPECT_EQ(readPPID(grandchild).value_or(0), static_cast<uint32_t>(middle));
  }
  auto now = readPPID(grandchild);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, static_cast<uint32_t>(middle));
  kill(grandchild, SIGKILL);
  for (int fd : {gpid[0], gpid[1], go[0], go[1]}) close(fd);
}

size_t openFiles() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

// What is read about a process is read afresh each time, through files kept
// open between reads: once the process has been reaped nothing is answered
// for its pid, and the files kept stay bounded however many processes are
// read.
TEST(ProcInfo, ProcessFilesAreReadAfreshAndBounded) {
  pid_t child = fork();
  if (child == 0) {
    while (true) pause();
  }
  ASSERT_GT(child, 0);
  const uint64_t start = processStartTime(child);
  EXPECT_NE(start, 0u);
  EXPECT_EQ(readPPID(child).value_or(0), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(processUID(child).value_or(static_cast<uid_t>(-1)), getuid());
  EXPECT_EQ(processStartTime(child), start);  // read again through the kept file
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(processStartTime(child), 0u);
  EXPECT_FALSE(readPPID(child).has_value());
  EXPECT_FALSE(processUID(child).has_value());

  const size_t before = openFiles();
  size_t read = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    read += processStartTime(pid) != 0 ? 1 : 0;
    (void)readPPID(pid);
  }
  // The threads of this process count as processes too.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    read += processStartTime(std::stol(e.path().filename().string())) != 0 ? 1 : 0;
  }
  EXPECT_GT(read, 0u);
  EXPECT_LE(openFiles(), before + 128);
}

// Field 22 of /proc/<pid>/stat, counted from the last ')' as the kernel
// documents it, through streams.
uint64_t startTimeByStreams(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return std::stoull(field);
}

// A child that names itself `name` and waits; its pid once the name is set
// (-1 when it could not be started). The caller kills and reaps it.
pid_t forkNamedChild(const char* name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  if (child > 0 && read(ready[0], &c, 1) != 1) child = -1;
  close(ready[0]);
  close(ready[1]);
  return child;
}

TEST(ProcInfo, StartTimeIsTheStatFieldWhateverTheCommandName) {
  // A child named with blanks and parentheses, as an agent may name itself.
  pid_t child = forkNamedChild(") 1 2 (x) 3");
  ASSERT_GT(child, 0);
  struct Case {
    std::string name;
    int64_t pid;
    bool alive;
  } cases[] = {
      {"this process", getpid(), true},
      {"a process whose name holds blanks and parentheses", child, true},
      {"no such process", 0x7ffffff0, false},
      {"pid zero", 0, false},
      {"negative pid", -1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.alive) {
      EXPECT_NE(processStartTime(k.pid), 0u);
      EXPECT_EQ(processStartTime(k.pid), startTimeByStreams(k.pid));
    } else {
      EXPECT_EQ(processStartTime(k.pid), 0u);
    }
  }
  base::testing::Kill(child);
  EXPECT_EQ(processStartTime(child), 0u);  // reaped: gone
}

// A thread's start time is read only under its own process: a thread id
// named with another process is no thread of it.
TEST(ProcInfo, ThreadStartTimeIsReadUnderItsOwnProcessOnly) {
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::jthread t([&] {
    tid.set_value(static_cast<pid_t>(::gettid()));
    done.get_future().wait();
  });
  const pid_t thread = tid.get_future().get();
  pid_t child = forkNamedChild("qv-thread-probe");
  ASSERT_GT(child, 0);
  struct Case {
    std::string name;
    int64_t pid, tid;
    bool found;
  } cases[] = {
      {"the main thread", getpid(), getpid(), true},
      {"another thread of this process", getpid(), thread, true},
      {"this process's thread named with another process", child, thread, false},
      {"tid zero", getpid(), 0, false},
      {"pid zero", 0, thread, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.found) {
      EXPECT_NE(threadStartTime(k.pid, k.tid), 0u);
      EXPECT_EQ(threadStartTime(k.pid, k.tid), startTimeByStreams(k.tid));
    } else {
      EXPECT_EQ(threadStartTime(k.pid, k.tid), 0u);
    }
  }
  done.set_value();
  base::testing::Kill(child);
}

TEST(ProcInfo, ParentAndUidWhateverTheCommandName) {
  // A child whose name imitates the status lines that are read.
  pid_t child = forkNamedChild("\nPPid:\t1\nUid:\t7");
  ASSERT_GT(child, 0);
  struct Case {
    std::string name;
    int64_t pid;
    std::optional<uint32_t> ppid;
    std::optional<uid_t> uid;
  } cases[] = {
      {"this process", getpid(), static_cast<uint32_t>(getppid()), getuid()},
      {"a process whose name imitates the fields", child, static_cast<uint32_t>(getpid()), getuid()},
      {"no such process", 0x7ffffff0, std::nullopt, std::nullopt},
      {"pid zero", 0, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ppid = readPPID(k.pid);
    EXPECT_EQ(ppid.has_value(), k.ppid.has_value()) << (ppid ? "" : ppid.error().message());
    if (ppid && k.ppid) {
      EXPECT_EQ(*ppid, *k.ppid);
    }
    EXPECT_EQ(processUID(k.pid), k.uid);
  }
  base::testing::Kill(child);
}

}  // namespace
}  // namespace quorvance::proc
