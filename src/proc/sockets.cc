#include "proc/sockets.h"

#include "proc/lineage.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "base/fs.h"

namespace quorvance::proc {

namespace {
// How far up from a likely holder its ancestors are looked at.
constexpr int kMaxNearWalk = 64;
}  // namespace

namespace {

// The forms an address takes in /proc/net: each 32-bit word of the network
// order bytes printed as a host-order hexadecimal number. An IPv4 address
// is also looked for in its IPv4-mapped IPv6 form and the other way round.
struct ProcAddr {
  std::string v4;  // 8 hex digits, or empty
  std::string v6;  // 32 hex digits, or empty
};

std::string hexWords(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out;
}

std::optional<ProcAddr> procAddr(const std::string& addr) {
  ProcAddr out;
  unsigned char b4[4];
  unsigned char b6[16];
  if (inet_pton(AF_INET, addr.c_str(), b4) == 1) {
    out.v4 = hexWords(b4, 4);
    std::memset(b6, 0, 10);
    b6[10] = b6[11] = 0xff;
    std::memcpy(b6 + 12, b4, 4);
    out.v6 = hexWords(b6, 16);
    return out;
  }
  if (inet_pton(AF_INET6, addr.c_str(), b6) == 1) {
    out.v6 = hexWords(b6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b6, kMapped, 12) == 0) out.v4 = hexWords(b6 + 12, 4);
    return out;
  }
  return std::nullopt;
}

struct TCPEntry {
  std::string state;
  SocketOwner owner;
};

struct DiagAnswer {
  enum { kFound, kNoAnswer } result;
  TCPEntry entry;
};

// A socket-diagnostics socket kept by each thread that asks: every request
// of the broker asks once, and a new socket each time costs more than the
// lookup. Answers are matched to their query by sequence number, so nothing
// left over from an abandoned exchange is ever taken for the next answer.
struct DiagSocket {
  int fd = -1;
  uint32_t seq = 0;
  ~DiagSocket() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// One exact lookup through the kernel's socket-diagnostics interface: the
// TCP socket of `family` whose local end is (local, lport) and remote end
// (remote, rport). The cost does not grow with the sockets on the host.
DiagAnswer diagLookup(int family, const unsigned char* local, int lport, const unsigned char* remote, int rport) {
  thread_local DiagSocket sock;
  DiagAnswer out{DiagAnswer::kNoAnswer, {}};
  if (sock.fd < 0) sock.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (sock.fd < 0) return out;
  const uint32_t seq = ++sock.seq;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(lport));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(rport));
  size_t alen = family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, local, alen);
  std::memcpy(msg.req.id.idiag_dst, remote, alen);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    sock.reset();
    return out;
  }
  alignas(nlmsghdr) char buf[8192];
  // The kernel answers within the send, so the answer is queued by now and
  // the reads never wait. Replies to earlier queries (none, unless an
  // exchange was cut short) are skipped; a bounded number, then the socket
  // is started afresh.
  for (int reads = 0; reads < 8; reads++) {
    ssize_t n;
    do {
      n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel says "not found" also when its TCP handler is not
        // loaded: only a lookup that answers is trusted, anything else sends
        // the caller to the /proc tables.
        return out;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The answer is for the pair asked about, or none.
      if (m->id.idiag_sport != msg.req.id.idiag_sport || m->id.idiag_dport != msg.req.id.idiag_dport ||
          std::memcmp(m->id.idiag_src, local, alen) != 0 || std::memcmp(m->id.idiag_dst, remote, alen) != 0) {
        return out;
      }
      out.result = DiagAnswer::kFound;
      out.entry.state = fmt::format("{:02X}", m->idiag_state);
      out.entry.owner.uid = m->idiag_uid;
      out.entry.owner.inode = m->idiag_inode;
      return out;
    }
  }
  sock.reset();
  return out;
}

// The socket through the netlink query; empty with `refused` set when the
// kernel gave no answer for it.
std::optional<TCPEntry> findEntryDiag(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                      int our_port, bool* refused) {
  *refused = false;
  if (peer_port <= 0 || peer_port > 65535 || our_port <= 0 || our_port > 65535) return std::nullopt;
  unsigned char p4[4], o4[4], p6[16], o6[16];
  bool peer4 = inet_pton(AF_INET, peer_addr.c_str(), p4) == 1, our4 = inet_pton(AF_INET, our_addr.c_str(), o4) == 1;
  bool peer6 = !peer4 && inet_pton(AF_INET6, peer_addr.c_str(), p6) == 1;
  bool our6 = !our4 && inet_pton(AF_INET6, our_addr.c_str(), o6) == 1;
  if ((!peer4 && !peer6) || (!our4 && !our6)) return std::nullopt;
  auto mapped = [](const unsigned char* v4, unsigned char* v6) {
    std::memset(v6, 0, 10);
    v6[10] = v6[11] = 0xff;
    std::memcpy(v6 + 12, v4, 4);
  };
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 pair lives in the IPv4 table, or in the IPv6 table in its
  // mapped form when a dual-stack socket carries it; an IPv6 pair of mapped
  // addresses may be an IPv4 socket's.
  if (peer6 && our6 && std::memcmp(p6, kMapped, 12) == 0 && std::memcmp(o6, kMapped, 12) == 0) {
    std::memcpy(p4, p6 + 12, 4);
    std::memcpy(o4, o6 + 12, 4);
    peer4 = our4 = true;
  }
  if (peer4 && our4) {
    auto a = diagLookup(AF_INET, p4, peer_port, o4, our_port);
    if (a.result == DiagAnswer::kFound) return a.entry;
    if (!peer6) {
      mapped(p4, p6);
      mapped(o4, o6);
    }
  } else if (peer4 != our4) {
    return std::nullopt;  // one end of each family: no such connection
  }
  auto a = diagLookup(AF_INET6, p6, peer_port, o6, our_port);
  if (a.result == DiagAnswer::kFound) return a.entry;
  *refused = true;
  return std::nullopt;
}

// Calls fn(local, remote, state, owner) for each well-formed row of one of
// /proc's TCP tables (file under proc_root) until fn returns true.
template <typename Fn>
void forEachTCPRow(const std::string& path, Fn fn) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    SocketOwner o;
    try {
      o.uid = static_cast<uid_t>(std::stoul(uid));
      o.inode = std::stoull(inode);
    } catch (...) {
      continue;
    }
    if (fn(local, remote, st, o)) return;
  }
}

std::optional<TCPEntry> findEntryProc(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                  int our_port, const std::string& proc_root) {
  auto peer = procAddr(peer_addr);
  auto ours = procAddr(our_addr);
  if (!peer || !ours || peer_port <= 0 || our_port <= 0) return std::nullopt;
  std::string pport = fmt::format("{:04X}", peer_port);
  std::string oport = fmt::format("{:04X}", our_port);
  struct Table {
    const char* file;
    std::string local;
    std::string remote;
  } tables[] = {
      {"/net/tcp", peer->v4.empty() ? "" : peer->v4 + ":" + pport, ours->v4.empty() ? "" : ours->v4 + ":" + oport},
      {"/net/tcp6", peer->v6 + ":" + pport, ours->v6 + ":" + oport},
  };
  for (const auto& t : tables) {
    if (t.local.empty() || t.remote.empty()) continue;
    std::optional<TCPEntry> found;
    forEachTCPRow(proc_root + t.file, [&](const std::string& local, const std::string& remote, const std::string& st,
                                          const SocketOwner& o) {
      if (strcasecmp(local.c_str(), t.local.c_str()) != 0 || strcasecmp(remote.c_str(), t.remote.c_str()) != 0) {
        return false;
      }
      found = TCPEntry{};
      found->state = st;
      found->owner = o;
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<TCPEntry> findEntry(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                  int our_port, const std::string& proc_root) {
  // A test's own /proc tables are read as given.
  if (proc_root == "/proc") {
    bool refused = false;
    auto e = findEntryDiag(peer_addr, peer_port, our_addr, our_port, &refused);
    if (!refused) return e;
  }
  return findEntryProc(peer_addr, peer_port, our_addr, our_port, proc_root);
}

// Each socket listening on port in the tables under proc_root, IPv4's
// first: fn(exact, owner) with exact when it is bound to a's own address,
// false when bound to its family's wildcard; fn returning true stops.
template <typename Fn>
void forEachProcListener(const ProcAddr& a, int port, const std::string& proc_root, Fn fn) {
  const std::string p = fmt::format(":{:04X}", port);
  struct Table {
    const char* file;
    std::string exact, any;
  } tables[] = {
      {"/net/tcp", a.v4.empty() ? "" : a.v4 + p, "00000000" + p},
      {"/net/tcp6", a.v6 + p, std::string(32, '0') + p},
  };
  bool stop = false;
  for (const auto& t : tables) {
    if (t.exact.empty() || stop) continue;
    forEachTCPRow(proc_root + t.file, [&](const std::string& local, const std::string&, const std::string& st,
                                          const SocketOwner& o) {
      if (st != "0A") return false;
      if (strcasecmp(local.c_str(), t.exact.c_str()) == 0) return stop = fn(true, o);
      if (strcasecmp(local.c_str(), t.any.c_str()) == 0) return stop = fn(false, o);
      return false;
    });
  }
}

}  // namespace

std::optional<SocketOwner> findTCPSocket(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                         int our_port, const std::string& proc_root) {
  auto e = findEntry(peer_addr, peer_port, our_addr, our_port, proc_root);
  if (!e || e->owner.inode == 0) return std::nullopt;
  return e->owner;
}

std::optional<SocketOwner> tcpListener(const std::string& ip, int port, const std::string& proc_root) {
  auto a = procAddr(ip);
  if (!a || port <= 0 || port > 65535) return std::nullopt;
  std::optional<SocketOwner> bound, wildcard;
  forEachProcListener(*a, port, proc_root, [&](bool exact, const SocketOwner& o) {
    if (exact) {
      bound = o;
      return true;
    }
    if (!wildcard) wildcard = o;
    return false;
  });
  return bound ? bound : wildcard;
}

base::Result<int> ConnectTCP(const std::string& ip, int port, int timeout_ms) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(kErrNotIP);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  base::UniqueFd own(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t el = sizeof err;
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return -1;
  }
  return own.release();
}

std::optional<uid_t> ListenerUID(const std::string& ip, int port, int timeout_ms, const std::string& proc_root) {
  auto c = ConnectTCP(ip, port, timeout_ms);
  if (!c || *c < 0) return std::nullopt;
  base::UniqueFd own(*c);
  const int fd = *c;
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  int local_port = 0;
  if (local.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return std::nullopt;
    local_port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return std::nullopt;
    local_port = ntohs(a->sin6_port);
  }
  return tcpPeerSocketUID(ip, port, buf, local_port, proc_root);
}

namespace {

// The TCP listeners of one family on a port, through the kernel's socket
// diagnostics: fn(local address (4 or 16 bytes), uid, IPv6 only) for each.
// The kernel filters the dump by port, so its cost follows the listeners on
// that port. False when it gave no complete answer.
bool diagListeners(int family, int port, const std::function<void(const unsigned char*, uid_t, bool)>& fn) {
  base::UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return false;
  }
  const size_t alen = family == AF_INET ? 4 : 16;
  alignas(nlmsghdr) char buf[16384];
  // Bounded: a port has few listeners, a dump of them a few parts.
  for (int reads = 0; reads < 64; reads++) {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != TCP_LISTEN || m->id.idiag_sport != msg.req.id.idiag_sport) continue;
      unsigned char local[16];
      std::memcpy(local, m->id.idiag_src, alen);
      // The kernel names an IPv6 listener's IPV6_V6ONLY with every answer.
      bool v6only = false;
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      fn(local, m->idiag_uid, v6only);
    }
  }
  return false;
}

// The owner of the listeners that take connections to (ip, port): those
// bound to that address, else those bound to the wildcard address of either
// family. Empty when there is none, or when they are not all one user's (no
// table says which of them took a given connection).
std::optional<uid_t> listenerOwner(const std::string& ip, int port, const std::string& proc_root) {
  auto a = procAddr(ip);
  if (!a || port <= 0 || port > 65535) return std::nullopt;
  std::set<uid_t> bound, wildcard;
  bool listed = false;
  if (proc_root == "/proc") {
    unsigned char b4[4] = {}, b6[16] = {};
    const bool v4 = !a->v4.empty();
    if (inet_pton(AF_INET, ip.c_str(), b4) == 1) {
      b6[10] = b6[11] = 0xff;
      std::memcpy(b6 + 12, b4, 4);
    } else if (inet_pton(AF_INET6, ip.c_str(), b6) == 1) {
      std::memcpy(b4, b6 + 12, 4);
    }
    static const unsigned char kAny[16] = {};
    // An IPv6-only listener takes no connection to an IPv4 address.
    auto note = [&bound, &wildcard, v4](size_t n, const unsigned char* want) {
      return [&bound, &wildcard, n, want, v4](const unsigned char* local, uid_t uid, bool v6only) {
        if (v4 && v6only) return;
        if (std::memcmp(local, want, n) == 0) bound.insert(uid);
        if (std::memcmp(local, kAny, n) == 0) wildcard.insert(uid);
      };
    };
    listed = (!v4 || diagListeners(AF_INET, port, note(4, b4))) && diagListeners(AF_INET6, port, note(16, b6));
    if (!listed) {
      bound.clear();
      wildcard.clear();
    }
  }
  if (!listed) {
    forEachProcListener(*a, port, proc_root, [&](bool exact, const SocketOwner& o) {
      (exact ? bound : wildcard).insert(o.uid);
      return false;
    });
  }
  const auto& owners = bound.empty() ? wildcard : bound;
  if (owners.size() != 1) return std::nullopt;
  return *owners.begin();
}

}  // namespace

std::optional<uid_t> tcpPeerSocketUID(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                      int our_port, const std::string& proc_root) {
  std::optional<TCPEntry> e;
  if (proc_root == "/proc") {
    bool refused = false;
    e = findEntryDiag(peer_addr, peer_port, our_addr, our_port, &refused);
  }
  if (!e) e = findEntryProc(peer_addr, peer_port, our_addr, our_port, proc_root);
  if (!e) return std::nullopt;
  // A socket no process holds (inode 0) is a connection still half-open or
  // waiting in its listener's queue (or one its holder has let go of). Its
  // uid is not its own: some kernels report 0 (root), others the
  // listener's. Its owner is the owner of the listener that took it.
  if (e->owner.inode == 0) return listenerOwner(peer_addr, peer_port, proc_root);
  return e->owner.uid;
}

bool tcpConnectionOpen(const std::string& peer_addr, int peer_port, const std::string& our_addr, int our_port,
                       const std::string& proc_root) {
  auto e = findEntry(peer_addr, peer_port, our_addr, our_port, proc_root);
  return e && e->state == "01";  // TCP_ESTABLISHED
}

namespace {

// Where a process was last seen holding a socket: a supervisor asks on the
// same kept connections request after request, so their descriptors are read
// first, one system call in place of a walk over all its open files. A hint
// only orders the search: the answer is always the process's fd table now.
class SocketFdHints {
 public:
  using Key = std::tuple<std::string, int64_t, std::string>;  // proc root, pid, socket
  std::optional<int> Get(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = hints_.find(key);
    if (it == hints_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const Key& key, int fd) {
    std::lock_guard lock(mu_);
    if (hints_.size() >= kMaxHints && !hints_.contains(key)) hints_.erase(hints_.begin());
    hints_[key] = fd;
  }

 private:
  static constexpr size_t kMaxHints = 256;
  std::mutex mu_;
  std::map<Key, int> hints_;  // guarded by mu_
};

SocketFdHints& socketFdHints() {
  static auto* hints = new SocketFdHints;  // never destroyed: threads may ask at exit
  return *hints;
}

// Whether pid has `want` ("socket:[inode]") among its open files.
bool holdsSocket(const std::string& proc_root, int64_t pid, const std::string& want) {
  char buf[64];
  auto is_want = [&](ssize_t n) {
    return n > 0 && static_cast<size_t>(n) == want.size() && std::memcmp(buf, want.data(), want.size()) == 0;
  };
  const SocketFdHints::Key key{proc_root, pid, want};
  const auto hint = socketFdHints().Get(key);
  if (hint) {
    std::string link = fmt::format("{}/{}/fd/{}", proc_root, pid, *hint);
    if (is_want(::readlink(link.c_str(), buf, sizeof buf))) return true;
  }
  std::string fd_dir = fmt::format("{}/{}/fd", proc_root, pid);
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return false;
  // Each link is read relative to the open directory: a path from /proc
  // would be looked up again, the process's entry revalidated, for every
  // descriptor (a host's init holds hundreds).
  const int dir = dirfd(fds);
  bool found = false;
  while (dirent* fe = readdir(fds)) {
    if (fe->d_name[0] == '.') continue;
    if (is_want(readlinkat(dir, fe->d_name, buf, sizeof buf))) {
      found = true;
      char* end = nullptr;
      long fd = std::strtol(fe->d_name, &end, 10);
      if (*end == '\0' && fd >= 0 && fd != hint) socketFdHints().Put(key, static_cast<int>(fd));
      break;
    }
  }
  closedir(fds);
  return found;
}

// Every pid under proc_root, in directory order.
std::vector<int64_t> allPids(const std::string& proc_root) {
  std::vector<int64_t> out;
  DIR* procs = opendir(proc_root.c_str());
  if (!procs) return out;
  while (dirent* pe = readdir(procs)) {
    char* end = nullptr;
    long pid = std::strtol(pe->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    out.push_back(pid);
  }
  closedir(procs);
  return out;
}

// The parent and the tracer (0 when none) of pid, from its status file.
bool parentAndTracer(const std::string& proc_root, int64_t pid, int64_t* ppid, int64_t* tracer) {
  if (proc_root == "/proc") {
    auto l = readLineage(pid);
    if (!l) return false;
    *ppid = l->ppid;
    *tracer = l->tracer;
    return true;
  }
  auto text = base::ReadFile(fmt::format("{}/{}/status", proc_root, pid));
  if (!text) return false;
  *ppid = *tracer = -1;
  auto field = [&](std::string_view key) -> int64_t {
    size_t at = text->find(key);
    if (at == std::string::npos) return -1;
    const char* p = text->c_str() + at + key.size();
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    return end == p ? -1 : v;
  };
  *ppid = field("\nPPid:");
  *tracer = field("\nTracerPid:");
  return *ppid >= 0;
}

}  // namespace

std::vector<int64_t> pidsHoldingSocket(uint64_t inode, const std::string& proc_root) {
  std::vector<int64_t> out;
  if (inode == 0) return out;
  std::string want = fmt::format("socket:[{}]", inode);
  for (int64_t pid : allPids(proc_root)) {
    if (holdsSocket(proc_root, pid, want)) out.push_back(pid);
  }
  return out;
}

namespace {

// everywhere: a decisive holder is looked for in every group, not only up
// to the first group with a holder.
std::vector<int64_t> holdersNear(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                 const std::function<bool(int64_t)>& decisive, bool everywhere,
                                 const std::string& proc_root, const std::function<bool()>& beyond = {}) {
  std::vector<int64_t> out;
  if (inode == 0) return out;
  std::string want = fmt::format("socket:[{}]", inode);
  std::set<int64_t> seen;
  bool settled = false;  // a decisive holder has been found
  auto scan = [&](const std::vector<int64_t>& group) {
    for (int64_t pid : group) {
      if (settled) break;
      if (pid <= 0 || !seen.insert(pid).second) continue;
      const bool first = out.empty();
      if (decisive && !first && !decisive(pid)) continue;
      if (!holdsSocket(proc_root, pid, want)) continue;
      out.push_back(pid);
      settled = decisive && (!first || decisive(pid));
    }
    return !out.empty() && (!everywhere || settled);
  };
  // A supervisor registers a process of its own tree: it is the process's
  // tracer or one of its ancestors.
  std::vector<int64_t> likely;
  for (int64_t start : near) {
    int64_t cur = start;
    for (int i = 0; i < kMaxNearWalk && cur > 0; i++) {
      likely.push_back(cur);
      int64_t ppid = 0, tracer = 0;
      if (!parentAndTracer(proc_root, cur, &ppid, &tracer)) break;
      if (tracer > 0) likely.push_back(tracer);
      cur = ppid;
    }
  }
  if (scan(likely)) return out;
  if (out.empty() && beyond && !beyond()) return out;
  std::vector<int64_t> all = allPids(proc_root);
  // Once a holder is known only decisive processes are read, whoever owns
  // them: the owner's processes need not go first.
  if (!out.empty()) {
    scan(all);
    return out;
  }
  std::vector<int64_t> owned, others;
  for (int64_t pid : all) {
    struct stat st {};
    bool mine = ::stat(fmt::format("{}/{}", proc_root, pid).c_str(), &st) == 0 && st.st_uid == uid;
    (mine ? owned : others).push_back(pid);
  }
  if (scan(owned)) return out;
  scan(others);
  return out;
}

}  // namespace

std::vector<int64_t> pidsHoldingSocketNear(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                           const std::function<bool(int64_t)>& decisive,
                                           const std::string& proc_root, const std::function<bool()>& beyond) {
  return holdersNear(inode, uid, near, decisive, false, proc_root, beyond);
}

std::vector<int64_t> pidsHoldingSocketDecisive(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                               const std::function<bool(int64_t)>& decisive,
                                               const std::string& proc_root) {
  return holdersNear(inode, uid, near, decisive, true, proc_root);
}

bool holdsSocketInode(int64_t pid, uint64_t inode, const std::string& proc_root) {
  return inode != 0 && pid > 0 && holdsSocket(proc_root, pid, fmt::format("socket:[{}]", inode));
}

std::optional<int64_t> socketHolderAmong(const std::vector<uint64_t>& inodes,
                                         const std::function<bool(int64_t)>& among, const std::string& proc_root) {
  // The caller itself is listed on any host: an empty list is a failure.
  std::vector<int64_t> all = allPids(proc_root);
  if (all.empty()) return std::nullopt;
  for (int64_t pid : all) {
    if (!among(pid)) continue;
    for (uint64_t inode : inodes) {
      if (holdsSocketInode(pid, inode, proc_root)) return pid;
    }
  }
  return 0;
}

}  // namespace quorvance::proc
