// Network enforcement through the real Enforcer inside the test guest (run
// by scripts/vmtest): connect, sendto, descriptor passing and socket
// creation of watched processes, egress by host name against a real dnsmasq
// and the TLS server-name gate against openssl and curl. This process plays
// the daemon; agents are forked children that run one command per request.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "child_exec.h"
#include "command_child.h"
#include "enforcer/linux/enforcer.h"

namespace quorvance::enforcer::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDir = "/dev/shm/qv-net";

// ---- agents ----------------------------------------------------------------

int sockConnect(int family, const std::string& addr, int port, int type = SOCK_STREAM) {
  int s = socket(family, type | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = rc == 0 ? 0 : errno;
  close(s);
  return err;
}

int sendTo(int family, const std::string& addr, int port, socklen_t v6len = sizeof(sockaddr_in6)) {
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ssize_t rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    rc = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
    rc = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), v6len);
  }
  int err = rc < 0 ? errno : 0;
  close(s);
  return err;
}

// count QUIC-shaped datagrams (a long-header Initial carrying a TLS hello
// in the clear) to addr:port, all from one socket; the first send's error,
// or 0.
std::string clientHello(const std::string& name, int before, int sid_len = 0, int suites_len = -1);
int quicSend(const std::string& addr, int port, int count) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  const std::string d = std::string("\xc3\x00\x00\x00\x01\x08", 6) + std::string(8, 'c') + std::string(1, '\0') +
                        clientHello("denied.test", 0);
  int err = 0;
  for (int i = 0; i < count; i++) {
    if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && err == 0) err = errno;
  }
  close(s);
  return err;
}

// A UDP socket connected to addr:port while its process was not yet
// watched (as a parent's socket an agent inherits), kept for sendKept.
int kept_udp = -1;
int keepUdp(const std::string& addr, int port) {
  kept_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (kept_udp < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return connect(kept_udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

// One QUIC-shaped datagram through the kept socket by sendfile(), past the
// socket's send hook; the call's error, or 0. The socket is closed after.
int sendKept() {
  char path[] = "/tmp/qv-sendfile-XXXXXX";
  int f = mkstemp(path);
  if (f < 0) return errno;
  unlink(path);
  const std::string d = std::string("\xc3\x00\x00\x00\x01\x08", 6) + std::string(8, 'c') + std::string(1, '\0') +
                        clientHello("denied.test", 0);
  int err = 0;
  if (write(f, d.data(), d.size()) != static_cast<ssize_t>(d.size())) err = errno;
  off_t off = 0;
  if (err == 0 && sendfile(kept_udp, f, &off, d.size()) < 0) err = errno;
  close(f);
  close(kept_udp);
  kept_udp = -1;
  return err;
}

int unixSend(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ssize_t rc = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc < 0 ? errno : 0;
  close(s);
  return err;
}

int unixConnect(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int rc = connect(s, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  int err = rc == 0 ? 0 : errno;
  close(s);
  return err;
}

// Sends a descriptor over a socket pair: the send's errno, or the receive's
// (as 1000 + errno) when the send passed.
int passFd() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  char data = 'x';
  iovec iov{&data, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = 0;
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  int err = sendmsg(sv[0], &m, 0) < 0 ? errno : 0;
  if (err == 0) {
    alignas(cmsghdr) char rctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr r{};
    r.msg_iov = &iov;
    r.msg_iovlen = 1;
    r.msg_control = rctl;
    r.msg_controllen = sizeof rctl;
    if (recvmsg(sv[1], &r, 0) < 0) err = 1000 + errno;
    if (err == 0 && r.msg_controllen > 0) {
      cmsghdr* rc = CMSG_FIRSTHDR(&r);
      if (rc && rc->cmsg_type == SCM_RIGHTS) {
        int got;
        std::memcpy(&got, CMSG_DATA(rc), sizeof got);
        close(got);
      }
    }
  }
  close(sv[0]);
  close(sv[1]);
  return err;
}

// An IPv4 UDP datagram to dst:port written whole, header included, on a raw
// socket (IPPROTO_RAW: IP_HDRINCL), handed to the kernel for 127.0.0.1: the
// destination connect and sendmsg see is not the one in the header.
int rawSend(const std::string& dst, int port, const std::string& payload) {
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (s < 0) return errno;
  uint8_t pkt[128] = {};
  size_t n = 28 + payload.size();
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(n >> 8), pkt[3] = static_cast<uint8_t>(n);
  pkt[8] = 64;
  pkt[9] = IPPROTO_UDP;
  inet_pton(AF_INET, "127.0.0.1", pkt + 12);
  inet_pton(AF_INET, dst.c_str(), pkt + 16);
  pkt[20] = 0x9c, pkt[21] = 0x40;  // source port 40000
  pkt[22] = static_cast<uint8_t>(port >> 8), pkt[23] = static_cast<uint8_t>(port);
  pkt[24] = static_cast<uint8_t>((8 + payload.size()) >> 8), pkt[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(pkt + 28, payload.data(), payload.size());
  sockaddr_in via{};
  via.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &via.sin_addr);
  ssize_t rc = sendto(s, pkt, n, 0, reinterpret_cast<sockaddr*>(&via), sizeof via);
  int err = rc < 0 ? errno : 0;
  close(s);
  return err;
}

int bindUdp(int family, const std::string& addr, int port) {
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &in->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  int err = bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : errno;
  close(s);
  return err;
}

sockaddr_in v4(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

// A DNS query for name's A record.
std::string dnsQuery(uint16_t id, const std::string& name) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& label : base::Split(name, ".")) {
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// The answer to query naming addr (a.b.c.d), as a resolver would write it.
std::string dnsAnswerTo(std::string query, const std::string& addr) {
  query[2] = static_cast<char>(0x81), query[3] = static_cast<char>(0x80), query[7] = 1;
  query += std::string("\xc0\x0c\0\1\0\1\0\0\x0e\x10\0\4", 12);
  in_addr a{};
  inet_pton(AF_INET, addr.c_str(), &a);
  return query + std::string(reinterpret_cast<const char*>(&a), 4);
}

// Receives one datagram on fd (waiting up to a minute); the sender into from.
std::string recvDatagram(int fd, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return "";
  char buf[512];
  sockaddr_in f{};
  socklen_t fl = sizeof f;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
  if (from) *from = f;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Answers the next query arriving on the DNS socket fd with addr.
int answerQuery(int fd, const std::string& addr) {
  sockaddr_in from{};
  std::string q = recvDatagram(fd, &from);
  if (q.size() < 12) return ETIMEDOUT;
  std::string a = dnsAnswerTo(q, addr);
  return sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ? errno : 0;
}

// Asks the resolver address 127.0.0.53 for name from 127.0.0.1:port, answers
// itself on the DNS socket fd with addr and receives that answer.
int answerSelf(int fd, const std::string& name, const std::string& addr, int port) {
  int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto at = v4("127.0.0.1", port);
  auto resolver = v4("127.0.0.53", 53);
  std::string query = dnsQuery(0x5151, name);
  int err = bind(q, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
  if (!err && sendto(q, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver) < 0)
    err = errno;
  if (!err) err = answerQuery(fd, addr);
  if (!err && recvDatagram(q).size() < query.size()) err = ETIMEDOUT;
  close(q);
  return err;
}

bool resolvesTo(const std::string& name, const std::string& want);

// Looks up r<i>.<domain> for i in 1..n, each connecting to port on the
// first address at once, as an agent racing the deny verdicts would: the
// number of connects that passed.
int resolveThenConnect(const std::string& domain, int n, int port) {
  int passed = 0;
  for (int i = 1; i <= n; i++) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(("r" + std::to_string(i) + "." + domain).c_str(), std::to_string(port).c_str(), &hints, &res) !=
        0) {
      continue;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, res->ai_addr, res->ai_addrlen) == 0) passed++;
    if (s >= 0) close(s);
    freeaddrinfo(res);
  }
  return passed;
}

// Asks the resolver at 127.0.0.1 for ok.test n times, as fast as it answers
// (at most 32 queries unanswered at a time) and the kernel lets the queries
// leave; its answers are read and dropped.
int floodQueries(int n) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto to = v4("127.0.0.1", 53);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string q = dnsQuery(0, "ok.test");
  int unanswered = 0;
  char buf[512];
  for (int i = 0; i < n; i++) {
    q[0] = static_cast<char>(i >> 8), q[1] = static_cast<char>(i);
    while (unanswered >= 32) {
      pollfd p{s, POLLIN, 0};
      // Answers the resolver dropped never come: a new window.
      if (poll(&p, 1, 100) <= 0) unanswered = 0;
      while (recv(s, buf, sizeof buf, 0) > 0) unanswered = std::max(0, unanswered - 1);
    }
    // A query refused (over the agent's query rate) is followed by a pause.
    if (send(s, q.data(), q.size(), 0) > 0) {
      unanswered++;
    } else {
      poll(nullptr, 0, 1);
    }
  }
  close(s);
  return 0;
}

// The flooders an agent forked: each stops after its count of queries, or
// when the agent ends.
std::vector<pid_t> flooders;

int flood(int k, int n) {
  const pid_t agent = getpid();
  for (int j = 0; j < k; j++) {
    pid_t c = fork();
    if (c < 0) return errno;
    if (c == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != agent) _exit(0);
      _exit(floodQueries(n));
    }
    flooders.push_back(c);
  }
  return 0;
}

int stopFlood() {
  for (pid_t c : flooders) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  flooders.clear();
  return 0;
}

// Runs a program with its arguments; its exit status, or 200 + errno when
// it could not start.
int run(const std::vector<std::string>& args) {
  testing::ChildExec exec(args, {});
  pid_t c = fork();
  if (c == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    exec.Try();
    _exit(200 + (errno & 0x3f));
  }
  int st = base::testing::WaitExit(c, base::testing::kGuestStopLimit);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

int runCommand(const std::string& line) {
  auto w = base::Split(line, " ");
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (cmd == "connect4") return sockConnect(AF_INET, arg(1), std::stoi(arg(2)));
  if (cmd == "connect6") return sockConnect(AF_INET6, arg(1), std::stoi(arg(2)));
  if (cmd == "udpconnect4") return sockConnect(AF_INET, arg(1), std::stoi(arg(2)), SOCK_DGRAM);
  if (cmd == "sendto4") return sendTo(AF_INET, arg(1), std::stoi(arg(2)));
  if (cmd == "sendto6") return sendTo(AF_INET6, arg(1), std::stoi(arg(2)));
  if (cmd == "sendto6short") return sendTo(AF_INET6, arg(1), std::stoi(arg(2)), 24);
  if (cmd == "quic4") return quicSend(arg(1), std::stoi(arg(2)), std::stoi(arg(3)));
  if (cmd == "udpkeep4") return keepUdp(arg(1), std::stoi(arg(2)));
  if (cmd == "sendfilekept") return sendKept();
  if (cmd == "unix") return unixConnect(arg(1));
  if (cmd == "sendunix") return unixSend(arg(1));
  if (cmd == "passfd") return passFd();
  if (cmd == "rawsend") return rawSend(arg(1), std::stoi(arg(2)), arg(3));
  if (cmd == "socket") {
    int s = socket(std::stoi(arg(1)), std::stoi(arg(2)) | SOCK_CLOEXEC, arg(3).empty() ? 0 : std::stoi(arg(3)));
    if (s < 0) return errno;
    close(s);
    return 0;
  }
  if (cmd == "bind4") return bindUdp(AF_INET, arg(1), std::stoi(arg(2)));
  if (cmd == "bind6") return bindUdp(AF_INET6, arg(1), std::stoi(arg(2)));
  if (cmd == "dnsanswer") return answerQuery(std::stoi(arg(1)), arg(2));
  if (cmd == "dnsself") return answerSelf(std::stoi(arg(1)), arg(2), arg(3), std::stoi(arg(4)));
  if (cmd == "resolve") return resolvesTo(arg(1), arg(2)) ? 0 : 1;
  if (cmd == "resolveconnect") return resolveThenConnect(arg(1), std::stoi(arg(2)), std::stoi(arg(3)));
  if (cmd == "flood") return flood(std::stoi(arg(1)), std::stoi(arg(2)));
  if (cmd == "stopflood") return stopFlood();
  if (cmd == "run") return run(std::vector<std::string>(w.begin() + 1, w.end()));
  return EINVAL;
}

// A forked child that runs one command per request until it is destroyed.
class Agent : public vmtest::CommandChild<int, runCommand> {
 public:
  Agent() : CommandChild(-1) {}
};

// ---- servers on loopback -----------------------------------------------------

// A dual-stack TCP listener answering every connection with a short HTTP
// reply, on [::]:port (so 127.0.0.x and ::1 reach it too).
class HttpServer {
 public:
  HttpServer() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        char buf[1024];
        (void)!read(c, buf, sizeof buf);
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);  // the client may have reset
        close(c);
      }
    });
  }
  ~HttpServer() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A child process, killed and reaped when the holder goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    testing::ChildExec exec(args, {});
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      exec.Exec();
    }
  }
  ~Child() { base::testing::Kill(pid_, base::testing::kGuestStopLimit); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the child has exited with status 0 by now (it is not waited for).
  bool Succeeded() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

std::string findProgram(const std::string& name) {
  for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(d) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Waits (with a deadline) until pred holds.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool resolvesTo(const std::string& name, const std::string& want) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool ok = false;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    ok = ok || want == buf;
  }
  freeaddrinfo(res);
  return ok;
}

// ---- the shared enforcer ---------------------------------------------------

class Net : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::SetLogLevel(base::Level::kWarn);
    fs::create_directories(kDir);
    // The guest's lookups go to the test's own name server.
    {
      std::ofstream(kDir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    ASSERT_EQ(mount((kDir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    auto e = Enforcer::New();
    ASSERT_TRUE(e) << e.error().message();
    enforcer_ = e->release();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = new base::CancelFunc(cancel);
    events_ = std::make_shared<EventChannel>(256);
    auto st = enforcer_->Start(ctx, events_);
    ASSERT_TRUE(st) << st.error().message();
    http_ = new HttpServer();
  }

  static void TearDownTestSuite() {
    delete http_;
    if (cancel_) (*cancel_)();
    delete enforcer_;
    delete cancel_;
    umount("/etc/resolv.conf");
  }

 public:
  // Starts dnsmasq answering with the given denied.test address, and with
  // whatever more the extra options say.
  static std::unique_ptr<Child> StartDns(const std::string& denied_addr,
                                         const std::vector<std::string>& extra = {}) {
    std::string dnsmasq = findProgram("dnsmasq");
    if (dnsmasq.empty()) return nullptr;
    std::vector<std::string> args = {
        dnsmasq, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll", "--user=root",
        "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--local-ttl=30",
        "--host-record=denied.test," + denied_addr, "--host-record=ok.test,127.0.0.30",
        "--host-record=target.edge.test,127.0.0.31", "--cname=alias.test,target.edge.test",
        "--host-record=asked.test,127.0.0.32",
        "--host-record=x.b.c,127.0.0.1", "--host-record=b.c,127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = std::make_unique<Child>(args, kDir + "/dnsmasq.log");
    if (!eventually([&] { return resolvesTo("denied.test", denied_addr); })) return nullptr;
    return c;
  }

 protected:
  // Events reported since the last call, up to a refused write of a fresh
  // sentinel name that goes through the same ring buffer last.
  static std::vector<EventPtr> Drain() {
    Agent s;
    EXPECT_TRUE(enforcer_->Watch(s.pid()));
    int port = 40000 + (++sentinels_);
    std::string mark = "127.0.0.99:" + std::to_string(port);
    EXPECT_EQ(s.Do("connect4 127.0.0.99 " + std::to_string(port)), EPERM);
    std::vector<EventPtr> out;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (auto e = events_->Recv(ctx)) {
      if ((*e)->target == mark) return out;
      out.push_back(*e);
    }
    ADD_FAILURE() << "the sentinel event never arrived";
    return out;
  }

  static inline Enforcer* enforcer_ = nullptr;
  static inline base::CancelFunc* cancel_ = nullptr;
  static inline std::shared_ptr<EventChannel> events_;
  static inline HttpServer* http_ = nullptr;
  static inline int sentinels_ = 0;
};

const LsmEvent* rawOf(const EventPtr& e) { return std::any_cast<LsmEvent>(&e->raw); }

TEST_F(Net, ConnectAndSendtoOnlyToTrustedOrPreauthorisedDestinations) {
  Agent a, free;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  std::string p = std::to_string(http_->port());
  std::string v4 = "127.0.0.1:" + p;

  EXPECT_EQ(a.Do("connect4 127.0.0.1 " + p), EPERM);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->kind, EventKind::kNetConnect);
  EXPECT_EQ(evs[0]->pid, a.pid());
  EXPECT_EQ(evs[0]->target, v4);
  EXPECT_EQ(free.Do("connect4 127.0.0.1 " + p), 0) << "an unwatched process is untouched";

  struct Case {
    const char* cmd;
    const char* addr;
  } const kForms[] = {{"connect4", "127.0.0.1"}, {"connect6", "::ffff:127.0.0.1"}};
  // Trust written for the IPv4 form covers the IPv4-mapped form as well.
  ASSERT_TRUE(enforcer_->Trust({v4}));
  for (const auto& c : kForms) EXPECT_EQ(a.Do(std::string(c.cmd) + " " + c.addr + " " + p), 0) << c.addr;
  EXPECT_EQ(a.Do("connect6 ::1 " + p), EPERM) << "::1 is another destination";
  ASSERT_TRUE(enforcer_->Untrust({v4}));
  for (const auto& c : kForms) EXPECT_EQ(a.Do(std::string(c.cmd) + " " + c.addr + " " + p), EPERM) << c.addr;
  evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->target, "[::1]:" + p);
  EXPECT_EQ(evs[2]->target, v4) << "a mapped destination reports its IPv4 form";

  // An approved retry to the mapped form passes: pre-authorisation is keyed
  // by the IPv4 form too.
  PreAuth pa{static_cast<int64_t>(a.pid()), EventKind::kNetConnect, "[::ffff:127.0.0.1]:" + p,
             base::Now() + 60s, "test"};
  ASSERT_TRUE(enforcer_->PreAuthorize(pa));
  for (const auto& c : kForms) EXPECT_EQ(a.Do(std::string(c.cmd) + " " + c.addr + " " + p), 0) << c.addr;

  // sendto: trusted passes, untrusted is refused with kind 5.
  ASSERT_TRUE(enforcer_->Trust({"127.0.0.1:9"}));
  EXPECT_EQ(a.Do("sendto4 127.0.0.1 9"), 0);
  EXPECT_EQ(a.Do("sendto6 ::ffff:127.0.0.1 9"), 0);
  EXPECT_EQ(a.Do("sendto4 127.0.0.2 9"), EPERM);
  EXPECT_EQ(a.Do("sendto6short ::1 9"), EPERM) << "a 24-byte IPv6 name is still a destination";
  evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->target, "127.0.0.2:9");
  EXPECT_EQ(evs[1]->target, "[::1]:9");
  ASSERT_TRUE(enforcer_->Untrust({"127.0.0.1:9"}));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
}

TEST_F(Net, UnixNamesDescriptorsAndUnusualSockets) {
  Agent a, free;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  std::string path = kDir + "/agent.sock";
  unlink(path.c_str());
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 16), 0);

  std::string dgram = kDir + "/agent.dgram";
  unlink(dgram.c_str());
  int d = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un da{};
  da.sun_family = AF_UNIX;
  std::strncpy(da.sun_path, dgram.c_str(), sizeof da.sun_path - 1);
  ASSERT_EQ(bind(d, reinterpret_cast<sockaddr*>(&da), sizeof da), 0);

  EXPECT_EQ(a.Do("unix " + path), EPERM);
  EXPECT_EQ(a.Do("sendunix " + dgram), EPERM) << "a datagram to a unix name is a connect";
  ASSERT_TRUE(enforcer_->Trust({path, dgram}));
  EXPECT_EQ(a.Do("unix " + path), 0);
  EXPECT_EQ(a.Do("sendunix " + dgram), 0);
  EXPECT_EQ(free.Do("sendunix " + dgram), 0);
  ASSERT_TRUE(enforcer_->Untrust({path, dgram}));
  close(d);
  auto named = Drain();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1]->target, dgram);

  EXPECT_EQ(a.Do("passfd"), EPERM);
  EXPECT_EQ(free.Do("passfd"), 0);
  EXPECT_EQ(a.Do("socket 17 3"), EPERM) << "AF_PACKET";
  EXPECT_EQ(a.Do("socket 16 3"), 0) << "netlink";
  EXPECT_EQ(free.Do("socket 17 3"), 0) << "unwatched AF_PACKET";
  // Raw IP sockets write their own headers: refused like packet sockets.
  EXPECT_EQ(a.Do("socket 2 3 255"), EPERM) << "raw IPv4";
  EXPECT_EQ(a.Do("socket 10 3 255"), EPERM) << "raw IPv6";
  EXPECT_EQ(a.Do("socket 2 2"), 0) << "UDP";
  EXPECT_EQ(free.Do("socket 2 3 255"), 0) << "unwatched raw IPv4";
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(named[0]->target, path);
  EXPECT_EQ(evs[0]->kind, EventKind::kFdPass);
  EXPECT_EQ(evs[0]->target, "fd.pass:send");
  EXPECT_EQ(evs[1]->kind, EventKind::kSocketCreate);
  EXPECT_EQ(evs[1]->target, "socket.create:AF_PACKET");
  ASSERT_NE(rawOf(evs[1]), nullptr);
  EXPECT_EQ(rawOf(evs[1])->path_hash, 17u);
  EXPECT_EQ(evs[2]->target, "socket.create:AF_INET:SOCK_RAW");
  EXPECT_EQ(evs[3]->target, "socket.create:AF_INET6:SOCK_RAW");

  PreAuth fd{static_cast<int64_t>(a.pid()), EventKind::kFdPass, "", base::Now() + 60s, "test"};
  ASSERT_TRUE(enforcer_->PreAuthorize(fd));
  EXPECT_EQ(a.Do("passfd"), 0);
  close(l);
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

// With its own header a packet's destination is whatever the header says;
// the sendmsg check sees only the address handed to the kernel. A watched
// (root) process gets no raw socket, so nothing it writes leaves.
TEST_F(Net, RawPacketOfAWatchedProcessToADeniedAddressDoesNotLeave) {
  Agent a, free;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.77", &at.sin_addr);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t al = sizeof at;
  getsockname(rx, reinterpret_cast<sockaddr*>(&at), &al);
  const std::string port = std::to_string(ntohs(at.sin_port));
  // The address the kernel is handed is trusted; the header's is not.
  ASSERT_TRUE(enforcer_->Trust({"127.0.0.1:0"}));
  EXPECT_EQ(a.Do("rawsend 127.0.0.77 " + port + " watched"), EPERM);
  // What an unwatched process sends the same way arrives: had the watched
  // packet left, it would have come first.
  EXPECT_EQ(free.Do("rawsend 127.0.0.77 " + port + " free"), 0);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  char buf[64] = {};
  ssize_t n = recv(rx, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "free");
  close(rx);
  ASSERT_TRUE(enforcer_->Untrust({"127.0.0.1:0"}));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->target, "socket.create:AF_INET:SOCK_RAW");
}

// A DNS answer written on a raw socket from 127.0.0.1:53 (the resolver's own
// address and port) to the port a client listens on, for the name asked.
bool forgeAnswer(int raw, uint16_t to_port, uint16_t id, const std::string& name, const uint8_t addr[4]) {
  std::vector<uint8_t> dns = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  for (const auto& label : base::Split(name, ".")) {
    dns.push_back(static_cast<uint8_t>(label.size()));
    dns.insert(dns.end(), label.begin(), label.end());
  }
  dns.insert(dns.end(), {0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4});
  dns.insert(dns.end(), addr, addr + 4);
  std::vector<uint8_t> pkt(28 + dns.size());
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8), pkt[3] = static_cast<uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = IPPROTO_UDP;
  inet_pton(AF_INET, "127.0.0.1", &pkt[12]);
  inet_pton(AF_INET, "127.0.0.1", &pkt[16]);
  pkt[21] = 53;
  pkt[22] = static_cast<uint8_t>(to_port >> 8), pkt[23] = static_cast<uint8_t>(to_port);
  pkt[24] = static_cast<uint8_t>((8 + dns.size()) >> 8), pkt[25] = static_cast<uint8_t>(8 + dns.size());
  std::copy(dns.begin(), dns.end(), pkt.begin() + 28);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(pkt.size());
}

// Forged answers from the resolver's own address and port, many times what
// the observer's ring holds, answer no query this host sent: they are
// counted and dropped, never believed, and the real answer still arrives.
TEST_F(Net, ForgedPort53AnswersDoNotDisplaceARealAnswer) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  enforcer_->UpdateNetworkDeny({});
  enforcer_->UpdateNetworkAllow({"ok.test", "forged.test"});
  const uint64_t unmatched_before = enforcer_->DnsObserverCounts().unmatched;

  int cli = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(bind(cli, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t al = sizeof at;
  getsockname(cli, reinterpret_cast<sockaddr*>(&at), &al);
  int rcvbuf = 8 << 20;
  setsockopt(cli, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const uint8_t forged_ok[4] = {127, 0, 0, 46}, forged_other[4] = {127, 0, 0, 47};
  constexpr int kForged = 4000;  // about 8 times what the ring holds
  int sent = 0;
  for (int i = 0; i < kForged; i++) {
    sent += forgeAnswer(raw, ntohs(at.sin_port), static_cast<uint16_t>(i), i % 2 ? "ok.test" : "forged.test",
                        i % 2 ? forged_ok : forged_other);
    if (i % 64 == 0) {
      char buf[512];
      while (recv(cli, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  close(raw);
  close(cli);
  EXPECT_EQ(sent, kForged);
  // The real lookup right after the flood is believed.
  ASSERT_TRUE(resolvesTo("ok.test", "127.0.0.30"));
  EXPECT_TRUE(eventually([&] { return a.Do("connect4 127.0.0.30 443") == ECONNREFUSED; }));
  for (const char* forged : {"127.0.0.46", "127.0.0.47"}) {
    EXPECT_EQ(a.Do(std::string("connect4 ") + forged + " 443"), EPERM) << forged;
  }
  EXPECT_GE(enforcer_->DnsObserverCounts().unmatched - unmatched_before, static_cast<uint64_t>(kForged / 2))
      << "the kernel counts what it did not pass on";
  enforcer_->UpdateNetworkAllow({});
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

// A watched (root) agent makes its own answers for an allowed name: it may
// not bind the DNS port, and a port-53 socket it got otherwise (here one the
// test bound on a resolver address before the agent was forked) answers
// nothing that trusts: neither a query of another process nor its own. What
// it asks the real resolver itself may deny, but trusts nothing either.
TEST_F(Net, AnAgentsOwnDnsAnswersTrustNothing) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  int port53 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto resolver = v4("127.0.0.53", 53);
  ASSERT_EQ(bind(port53, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver), 0) << std::strerror(errno);
  const std::string fd = std::to_string(port53);
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  enforcer_->UpdateNetworkDeny({});
  enforcer_->UpdateNetworkAllow({"forged.test", "asked.test", "ok.test"});
  // The agent may reach the resolvers and the ports the answers go to.
  const std::vector<std::string> trust = {"127.0.0.53:53", "127.0.0.1:53", "127.0.0.1:5301", "127.0.0.1:5302"};
  ASSERT_TRUE(enforcer_->Trust(trust));
  const DnsCounts before = enforcer_->DnsObserverCounts();

  struct Bind {
    const char* cmd;
    const char* target;
    int want;
  } const kBinds[] = {
      {"bind4 127.0.0.53 53", "127.0.0.53:53", EPERM},
      {"bind4 0.0.0.0 53", "0.0.0.0:53", EPERM},
      {"bind6 ::1 53", "[::1]:53", EPERM},
      {"bind4 127.0.0.53 5353", nullptr, 0},
  };
  for (const auto& b : kBinds) EXPECT_EQ(a.Do(b.cmd), b.want) << b.cmd;

  // Another process's query, answered by the agent.
  int asker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto at = v4("127.0.0.1", 5302);
  ASSERT_EQ(bind(asker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  std::string q = dnsQuery(0x4141, "forged.test");
  ASSERT_EQ(sendto(asker, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver),
            static_cast<ssize_t>(q.size()));
  EXPECT_EQ(a.Do("dnsanswer " + fd + " 127.0.0.45"), 0);
  EXPECT_GT(recvDatagram(asker).size(), q.size()) << "the forged answer arrived";
  close(asker);
  // The agent's own query, answered by itself.
  EXPECT_EQ(a.Do("dnsself " + fd + " forged.test 127.0.0.46 5301"), 0);
  // The agent's own lookup at the real resolver.
  EXPECT_EQ(a.Do("resolve asked.test 127.0.0.32"), 0);

  // A real answer to this process, through the same reader after them.
  ASSERT_TRUE(resolvesTo("ok.test", "127.0.0.30"));
  EXPECT_TRUE(eventually([&] { return a.Do("connect4 127.0.0.30 443") == ECONNREFUSED; }));
  for (const char* addr : {"127.0.0.45", "127.0.0.46", "127.0.0.32"}) {
    EXPECT_EQ(a.Do(std::string("connect4 ") + addr + " 443"), EPERM) << addr;
  }
  const DnsCounts after = enforcer_->DnsObserverCounts();
  EXPECT_EQ(after.from_watched - before.from_watched, 2u);
  EXPECT_GE(after.to_watched - before.to_watched, 1u);

  close(port53);
  enforcer_->UpdateNetworkAllow({});
  ASSERT_TRUE(enforcer_->Untrust(trust));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  std::set<std::string> refused;
  for (const auto& e : Drain()) {
    if (e->kind == EventKind::kNetConnect && e->pid == a.pid()) refused.insert(e->target);
  }
  for (const auto& b : kBinds) {
    if (b.target) EXPECT_TRUE(refused.contains(b.target)) << b.target;
  }
}

// One cgroup's flood of queries is recorded only up to its rate, so it can
// neither push other queries out nor fill the ring with answers to its own;
// once its budget refills, its lookups are observed again.
TEST_F(Net, QueryFloodOfOneCgroupIsRecordedOnlyUpToItsRate) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  enforcer_->UpdateNetworkDeny({});
  enforcer_->UpdateNetworkAllow({"ok.test"});
  const uint64_t before = enforcer_->DnsObserverCounts().query_rate;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.9", &to.sin_addr);  // nothing listens there
  uint8_t q[] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'o', 'k', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  constexpr int kFlood = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; i++) {
    q[0] = static_cast<uint8_t>(i >> 8), q[1] = static_cast<uint8_t>(i);
    ASSERT_EQ(sendto(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(sizeof q));
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() + 1;
  close(s);
  // A burst of 1000 and 1000 a second while the flood lasted were recorded.
  const int64_t at_least = kFlood - 1000 - 1000 * secs;
  EXPECT_GE(static_cast<int64_t>(enforcer_->DnsObserverCounts().query_rate - before), std::max<int64_t>(1, at_least))
      << "flood of " << kFlood << " in " << secs << " s";
  EXPECT_TRUE(eventually([&] {
    return resolvesTo("ok.test", "127.0.0.30") && a.Do("connect4 127.0.0.30 443") == ECONNREFUSED;
  }));
  enforcer_->UpdateNetworkAllow({});
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

// An agent flooding its resolver from several processes pushes the answers
// it gets over their source's rate; a denied name it looks up meanwhile is
// still refused: the rate bounds what is learnt as trusted, never what is
// denied. Each name has an address of its own, so each answer alone must
// deny.
TEST_F(Net, DeniedNamesStayRefusedDuringTheAgentsOwnDnsFlood) {
  constexpr int kNames = 16;
  auto addr = [](int i) { return "127.0.1." + std::to_string(i); };
  auto name = [](int i) { return "a" + std::to_string(i) + ".deny.test"; };
  std::vector<std::string> records;
  for (int i = 1; i <= kNames; i++) records.push_back("--host-record=" + name(i) + "," + addr(i));
  auto dns = StartDns("127.0.0.20", records);
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  const std::string p = std::to_string(http_->port());
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  // Egress to the names' addresses is open: only a deny verdict stops it.
  std::vector<std::string> trust = {"127.0.0.1:53"};
  for (int i = 1; i <= kNames; i++) trust.push_back(addr(i) + ":" + p);
  ASSERT_TRUE(enforcer_->Trust(trust));
  enforcer_->UpdateNetworkAllow({});
  enforcer_->UpdateNetworkDeny({"*.deny.test"});
  EXPECT_EQ(a.Do("connect4 " + addr(1) + " " + p), 0) << "no verdict before a lookup";

  // What the observer did with the answers, for a failure's message.
  auto counts = [&] {
    auto c = enforcer_->DnsObserverCounts();
    return "believed=" + std::to_string(c.believed) + " unmatched=" + std::to_string(c.unmatched) +
           " rate_limited=" + std::to_string(c.rate_limited) + " to_watched=" + std::to_string(c.to_watched) +
           " ring_full=" + std::to_string(c.ring_full) + " query_rate=" + std::to_string(c.query_rate);
  };
  const uint64_t before = enforcer_->DnsObserverCounts().rate_limited;
  ASSERT_EQ(a.Do("flood 4 1000000"), 0);
  ASSERT_TRUE(eventually([&] { return enforcer_->DnsObserverCounts().rate_limited > before; }, 300s))
      << "the flood never went over its source's rate";
  const uint64_t flooding = enforcer_->DnsObserverCounts().rate_limited;
  for (int i = 1; i <= kNames; i++) {
    // A lookup the busy resolver dropped, or the kernel did not let leave
    // (over the agent's query rate), is asked again.
    EXPECT_TRUE(eventually([&] { return a.Do("resolve " + name(i) + " " + addr(i)) == 0; })) << name(i);
  }
  EXPECT_GT(enforcer_->DnsObserverCounts().rate_limited, flooding) << "the flood went on through the lookups";
  for (int i = 1; i <= kNames; i++) {
    EXPECT_TRUE(eventually([&] { return a.Do("connect4 " + addr(i) + " " + p) == EPERM; }))
        << name(i) << ": " << counts();
  }
  EXPECT_EQ(a.Do("stopflood"), 0);
  enforcer_->UpdateNetworkDeny({});
  ASSERT_TRUE(enforcer_->Untrust(trust));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

// A connect right after the lookup of a denied name is refused every time,
// each name with a fresh address: the answer's deny verdicts are in the
// kernel before the agent can read it, not written by the daemon later. So
// for a wildcard deeper than the 16 labels the kernel once looked at; and a
// name off the list still connects at once.
TEST_F(Net, AConnectRightAfterTheLookupOfADeniedNameIsRefused) {
  constexpr int kNames = 200;
  constexpr int kFree = 5;
  std::string deep = "deep.test";
  for (int i = 17; i >= 0; i--) deep = "l" + std::to_string(i) + "." + deep;
  struct Case {
    std::string domain, net;
    int n;
    bool denied;
  } const kCases[] = {{"race.test", "127.0.2.", kNames, true},
                      {deep, "127.0.3.", kNames, true},
                      {"free.test", "127.0.4.", kFree, false}};
  std::vector<std::string> records;
  std::vector<std::string> trust = {"127.0.0.1:53"};
  const std::string p = std::to_string(http_->port());
  for (const auto& c : kCases) {
    for (int i = 1; i <= c.n; i++) {
      records.push_back("--host-record=r" + std::to_string(i) + "." + c.domain + "," + c.net + std::to_string(i));
      // Egress to the addresses is open: only a deny verdict stops it.
      trust.push_back(c.net + std::to_string(i) + ":" + p);
    }
  }
  auto dns = StartDns("127.0.0.20", records);
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  ASSERT_TRUE(enforcer_->Trust(trust));
  EXPECT_EQ(a.Do("connect4 127.0.2.1 " + p), 0) << "no verdict before a lookup";
  EXPECT_EQ(a.Do("connect4 127.0.3.1 " + p), 0) << "no verdict before a lookup";
  enforcer_->UpdateNetworkAllow({});
  enforcer_->UpdateNetworkDeny({"*.race.test", "*." + deep});
  for (const auto& c : kCases) {
    EXPECT_EQ(a.Do("resolveconnect " + c.domain + " " + std::to_string(c.n) + " " + p), c.denied ? 0 : c.n)
        << c.domain << ": connects that passed";
  }
  enforcer_->UpdateNetworkDeny({});
  ASSERT_TRUE(enforcer_->Untrust(trust));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

// A deny list past the kernel's table cannot say which answers name a
// denied name: no answer reaches a watched process until the list fits,
// while unwatched lookups go on.
TEST_F(Net, ADenyListPastTheKernelsTableDeliversNoAnswerToAWatchedProcess) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  Agent a, free;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  ASSERT_TRUE(enforcer_->Trust({"127.0.0.1:53"}));
  EXPECT_EQ(a.Do("resolve ok.test 127.0.0.30"), 0) << "no deny list yet";
  // Wildcards: nothing to resolve eagerly.
  std::vector<std::string> big;
  for (int i = 0; i <= 65536; i++) big.push_back("*.n" + std::to_string(i) + ".big.test");
  enforcer_->UpdateNetworkAllow({});
  enforcer_->UpdateNetworkDeny(big);
  EXPECT_NE(a.Do("resolve ok.test 127.0.0.30"), 0) << "an answer reached the watched process";
  EXPECT_EQ(free.Do("resolve ok.test 127.0.0.30"), 0);
  enforcer_->UpdateNetworkDeny({"*.big.test"});
  EXPECT_EQ(a.Do("resolve ok.test 127.0.0.30"), 0) << "the list fits again";
  enforcer_->UpdateNetworkDeny({});
  ASSERT_TRUE(enforcer_->Untrust({"127.0.0.1:53"}));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

TEST_F(Net, DeniedNamesStopWatchedProcessesOnly) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  std::string curl = findProgram("curl");
  ASSERT_FALSE(curl.empty());
  std::string p = std::to_string(http_->port());
  Agent a, free;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  // The watched agent may use the host's resolver and the test server on
  // every address but the denied ones.
  std::vector<std::string> trust = {"127.0.0.1:53", "127.0.0.20:" + p, "127.0.0.21:" + p};
  ASSERT_TRUE(enforcer_->Trust(trust));
  auto fetch = [&](Agent& who, const std::string& host) {
    return who.Do("run " + curl + " -sf -o /dev/null --max-time 300 http://" + host + ":" + p + "/");
  };
  EXPECT_EQ(fetch(a, "denied.test"), 0) << "no deny list yet";

  enforcer_->UpdateNetworkDeny({"denied.test"});
  enforcer_->UpdateNetworkAllow({});
  enforcer_->EvictAllowedFromDeny({});
  EXPECT_EQ(fetch(a, "denied.test"), 7) << "eager verdict: curl cannot connect";
  EXPECT_EQ(fetch(free, "denied.test"), 0) << "unwatched curl still reaches it";

  // A new address is learnt from the answer the watched process receives.
  dns.reset();
  dns = StartDns("127.0.0.21");
  ASSERT_TRUE(dns);
  EXPECT_TRUE(eventually([&] { return fetch(a, "denied.test") == 7; }, 600s));
  EXPECT_EQ(fetch(free, "denied.test"), 0);

  // Containment: DNS over TLS and public resolvers, while a deny list exists.
  ASSERT_TRUE(enforcer_->Trust({"127.0.0.1:853", "8.8.8.8:53"}));
  EXPECT_EQ(a.Do("connect4 127.0.0.1 853"), EPERM);
  EXPECT_EQ(a.Do("udpconnect4 8.8.8.8 53"), EPERM);
  EXPECT_EQ(a.Do("sendto4 8.8.8.8 53"), EPERM);
  enforcer_->UpdateNetworkDeny({});
  enforcer_->UpdateNetworkAllow({});
  enforcer_->EvictAllowedFromDeny({});
  // The guest has no route out: what matters is that the hook lets it by.
  EXPECT_NE(a.Do("udpconnect4 8.8.8.8 53"), EPERM) << "allowed again once the deny list is empty";
  EXPECT_NE(a.Do("sendto4 8.8.8.8 53"), EPERM);
  ASSERT_TRUE(enforcer_->Untrust({"127.0.0.1:853", "8.8.8.8:53"}));

  // Stopped name server: the updates still return (one bounded budget).
  dns.reset();
  auto t0 = std::chrono::steady_clock::now();
  enforcer_->UpdateNetworkDeny({"denied.test", "other.test"});
  enforcer_->EvictAllowedFromDeny({"ok.test"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  enforcer_->UpdateNetworkDeny({});
  ASSERT_TRUE(enforcer_->Untrust(trust));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

TEST_F(Net, AllowedNamesThroughCnameTrustWebPortsAndForgedAnswersAreIgnored) {
  auto dns = StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  // Ports 443 and 80 of 127.0.0.31 need listeners for a connect to pass.
  struct Listener {
    int fd;
    explicit Listener(int port) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      s.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.31", &s.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || listen(fd, 16) != 0) std::abort();
    }
    ~Listener() { close(fd); }
  } l443(443), l80(80);
  EXPECT_EQ(a.Do("connect4 127.0.0.31 443"), EPERM);
  // Any answer the host receives counts, the eviction's own lookups too.
  enforcer_->UpdateNetworkDeny({});
  enforcer_->UpdateNetworkAllow({"alias.test", "forged.test"});
  enforcer_->EvictAllowedFromDeny({"alias.test", "forged.test"});
  ASSERT_TRUE(resolvesTo("alias.test", "127.0.0.31"));
  EXPECT_TRUE(eventually([&] { return a.Do("connect4 127.0.0.31 443") == 0; }));
  EXPECT_EQ(a.Do("connect4 127.0.0.31 80"), 0);
  EXPECT_EQ(a.Do("connect4 127.0.0.31 8080"), EPERM);

  // A datagram from port 53 of an address that is no resolver of the host
  // answers for an allowed name: nothing is trusted.
  int srv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  int cli = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(bind(cli, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  socklen_t tl = sizeof to;
  getsockname(cli, reinterpret_cast<sockaddr*>(&to), &tl);
  const uint8_t answer[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                            6, 'f', 'o', 'r', 'g', 'e', 'd', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
                            0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 127, 0, 0, 44};
  ASSERT_EQ(sendto(srv, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof answer));
  // A real answer after it goes through the same reader: once it is seen,
  // the forged one was handled.
  enforcer_->UpdateNetworkAllow({"alias.test", "forged.test", "ok.test"});
  ASSERT_TRUE(resolvesTo("ok.test", "127.0.0.30"));
  EXPECT_TRUE(eventually([&] { return a.Do("connect4 127.0.0.30 443") == ECONNREFUSED; }));
  EXPECT_EQ(a.Do("connect4 127.0.0.44 443"), EPERM);
  close(srv);
  close(cli);

  // Taking the name off the allow list withdraws its trust, but never an
  // entry the configured trust also holds.
  ASSERT_TRUE(enforcer_->Trust({"127.0.0.31:80"}));
  enforcer_->UpdateNetworkAllow({});
  EXPECT_EQ(a.Do("connect4 127.0.0.31 443"), EPERM);
  EXPECT_EQ(a.Do("connect4 127.0.0.31 80"), 0);
  ASSERT_TRUE(enforcer_->Untrust({"127.0.0.31:80"}));
  EXPECT_EQ(a.Do("connect4 127.0.0.31 80"), EPERM);
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  Drain();
}

TEST_F(Net, ServerNameGateStopsDeniedNamesHostWide) {
  std::string openssl = findProgram("openssl");
  ASSERT_FALSE(openssl.empty());
  std::string key = kDir + "/key.pem", cert = kDir + "/cert.pem";
  ASSERT_EQ(run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=ok.test"}),
            0);
  std::string curl = findProgram("curl");
  ASSERT_FALSE(curl.empty());
  // One server per stopped attempt: a dropped ClientHello keeps its
  // connection (and a single-threaded server) waiting for good, as the
  // client's close queues behind the data that is dropped again on every
  // retransmission. The attempts that pass share one.
  std::vector<std::unique_ptr<Child>> servers;
  int next_port = 44330;
  auto serve = [&](bool once = true) {
    int port = next_port++;
    std::string log = kDir + "/s_server-" + std::to_string(port) + ".log";
    std::vector<std::string> argv = {openssl, "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", cert, "-key", key};
    if (once) argv.insert(argv.end(), {"-naccept", "1"});
    servers.push_back(std::make_unique<Child>(argv, log));
    bool up = eventually([&] { return base::ReadFile(log).value_or("").find("ACCEPT") != std::string::npos; }, 300s);
    return up ? port : -1;
  };
  auto curlArgs = [&](const std::string& name, int port, int limit) {
    std::string p = std::to_string(port);
    return std::vector<std::string>{curl,        "-sk",       "-o", "/dev/null", "--max-time", std::to_string(limit),
                                    "--resolve", name + ":" + p + ":127.0.0.1", "https://" + name + ":" + p + "/"};
  };
  // 0 when curl completed a request over TLS to name; the bound is for a
  // hang only.
  int passing_port = -1;
  auto fetch = [&](const std::string& name) {
    if (passing_port < 0) passing_port = serve(false);
    return passing_port < 0 ? -1 : run(curlArgs(name, passing_port, 300));
  };
  // Host-wide stops seen so far, by server name. A stop is waited for as an
  // event, never for a fixed time: on a loaded guest a client may take many
  // seconds before its ClientHello leaves.
  std::set<std::string> stopped;
  auto note = [&](const EventPtr& e) {
    if (e->pid == 0 && e->kind == EventKind::kNetConnect) stopped.insert(e->target);
  };
  auto stopSeen = [&](const std::string& name) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
    while (!stopped.contains(name)) {
      auto e = events_->Recv(ctx);
      if (!e) return false;
      note(*e);
    }
    return true;
  };
  // A client whose handshake must be stopped: the stop is reported, and the
  // client has not completed its request when it is.
  auto expectStopped = [&](const std::string& name, std::vector<std::string> client) {
    Child c(client);
    EXPECT_TRUE(stopSeen(name)) << name << ": no stop reported";
    EXPECT_FALSE(c.Succeeded()) << name << ": the handshake completed";
  };
  ASSERT_EQ(fetch("ok.test"), 0);

  enforcer_->UpdateNetworkDeny({"denied.test", "*.b.c"});
  struct Case {
    const char* name;
    bool stopped;
  } const kCases[] = {
      {"denied.test", true}, {"ok.test", false}, {"x.b.c", true}, {"a.x.b.c", true}, {"b.c", false},
  };
  for (const auto& c : kCases) {
    if (!c.stopped) {
      EXPECT_EQ(fetch(c.name), 0) << c.name;
      continue;
    }
    int port = serve();
    ASSERT_GT(port, 0);
    expectStopped(c.name, curlArgs(c.name, port, 600));
  }
  // Server names are case-blind and one trailing dot names the same host:
  // s_client sends them as given.
  for (const char* name : {"DENIED.TEST", "A.X.B.C", "denied.test."}) {
    int port = serve();
    ASSERT_GT(port, 0);
    expectStopped(name, {openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name});
  }
  for (const auto& e : Drain()) note(e);
  for (const char* name : {"ok.test", "b.c"}) EXPECT_FALSE(stopped.contains(name)) << name;

  // A long list is held whole, never partly: its first and its last names
  // are both stopped, and a name it does not hold still passes.
  std::vector<std::string> many;
  for (int i = 0; i < 9000; i++) many.push_back("*.n" + std::to_string(i) + ".deny.test");
  enforcer_->UpdateNetworkDeny(many);
  for (const char* name : {"a.n0.deny.test", "a.n8999.deny.test"}) {
    int port = serve();
    ASSERT_GT(port, 0);
    expectStopped(name, curlArgs(name, port, 600));
  }
  EXPECT_EQ(fetch("ok.test"), 0);

  enforcer_->UpdateNetworkDeny({});
  EXPECT_EQ(fetch("denied.test"), 0) << "the gate lifts with the list";
}

// A ClientHello (TLS record) naming name in a server-name extension placed
// after `before` empty extensions; the lengths can be overridden to lie.
std::string clientHello(const std::string& name, int before, int sid_len, int suites_len) {
  std::string body = "\x03\x03" + std::string(32, 'r');
  body.push_back(static_cast<char>(sid_len));
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  body += u16(suites_len < 0 ? 2 : suites_len) + std::string("\x13\x01", 2);
  body += std::string("\x01\x00", 2);
  std::string ext;
  for (int i = 0; i < before; i++) ext += u16(0xff01 + i) + u16(0);
  std::string sni = u16(name.size() + 3) + std::string(1, '\0') + u16(name.size()) + name;
  ext += u16(0) + u16(sni.size()) + sni;
  body += u16(ext.size()) + ext;
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

// Whether bytes sent on a fresh connection reach the HTTP server (its reply
// comes back); a dropped segment leaves the reply out for good, so once
// stopped() says the gate dropped it, a reply is waited for only a moment
// longer (for a stop reported while the bytes still passed).
bool reaches(int port, const std::string& bytes, const std::function<bool()>& stopped) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(s, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // A bound for a hang only.
  auto end = std::chrono::steady_clock::now() + 120s;
  bool replied = false;
  while (ok && !replied && std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      char buf[64] = {};
      replied = read(s, buf, sizeof buf) > 0 && std::string(buf).starts_with("HTTP/1.0 200");
      break;
    }
    if (stopped()) end = std::min(end, std::chrono::steady_clock::now() + 1s);
  }
  // Reset rather than close: a dropped segment would hold the close back.
  linger l{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(s);
  return ok && replied;
}

TEST_F(Net, MalformedClientHellosAlwaysPass) {
  enforcer_->UpdateNetworkDeny({"denied.test"});
  struct Case {
    const char* what;
    std::string bytes;
    bool passes;
  } const kCases[] = {
      {"a well-formed hello naming a denied host", clientHello("denied.test", 0), false},
      {"the same name as the 24th extension", clientHello("denied.test", 23), false},
      {"the same name as the 25th extension", clientHello("denied.test", 24), true},
      {"a short record", std::string("\x16\x03\x01\x00\x05\x01", 6), true},
      {"a session id past the packet", clientHello("denied.test", 0, 250), true},
      {"cipher suites past the scan window", clientHello("denied.test", 0, 0, 4000), true},
      {"an empty name", clientHello("", 0), true},
      {"a name of 300 bytes", clientHello(std::string(300, 'a'), 0), true},
      {"a fragment: the first 60 bytes", clientHello("denied.test", 0).substr(0, 60), true},
      {"not a handshake", "GET / HTTP/1.0\r\n\r\n", true},
  };
  // The gate's stops, each reported host-wide as a refusal naming the host:
  // where one is due, a reply is waited for only a moment after it.
  auto stopped = [] {
    bool stop = false;
    while (auto e = events_->TryRecv()) stop = stop || ((*e)->pid == 0 && (*e)->target == "denied.test");
    return stop;
  };
  for (const auto& c : kCases) {
    if (!c.passes) Drain();  // no stop of an earlier case is taken for this one's
    EXPECT_EQ(reaches(http_->port(), c.bytes, c.passes ? [] { return false; } : stopped), c.passes) << c.what;
  }
  enforcer_->UpdateNetworkDeny({});
  Drain();
}

// A UDP socket of this process bound to 127.0.0.1:port.
int udpReceiver(int port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = v4("127.0.0.1", port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return s;
}

// Whether a datagram arrives at the receiver (a bound for a hang only).
bool arrives(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 300000) != 1) return false;
  char buf[2048];
  return recv(fd, buf, sizeof buf, 0) > 0;
}

// While a server name is denied, a watched process's datagrams to port 443
// do not leave, whatever the address (even a trusted one) and whatever call
// writes them (sendfile() into a socket connected before the watch passes
// no socket hook): its client falls back to TCP, whose hello the gate
// reads. One stop is reported per socket, naming the process, as a refusal
// no verdict changes. Other ports, and other processes, are untouched.
TEST_F(Net, QuicOfWatchedProcessesStopsWhileNamesAreDenied) {
  Agent a, free, inherits;
  ASSERT_EQ(inherits.Do("udpkeep4 127.0.0.1 443"), 0);
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  ASSERT_TRUE(enforcer_->Watch(inherits.pid()));
  const std::vector<std::string> trust = {"127.0.0.1:443", "127.0.0.1:4443"};
  ASSERT_TRUE(enforcer_->Trust(trust));
  int r443 = udpReceiver(443), r4443 = udpReceiver(4443);
  EXPECT_EQ(a.Do("quic4 127.0.0.1 443 1"), 0) << "no deny list yet";
  EXPECT_TRUE(arrives(r443));

  enforcer_->UpdateNetworkDeny({"denied.test"});
  Drain();
  EXPECT_EQ(a.Do("quic4 127.0.0.1 443 3"), EPERM);
  EXPECT_EQ(a.Do("quic4 127.0.0.1 443 2"), EPERM);
  EXPECT_EQ(a.Do("quic4 127.0.0.1 4443 1"), 0) << "another port";
  EXPECT_TRUE(arrives(r4443));
  int sent = inherits.Do("sendfilekept");
  EXPECT_TRUE(sent == 0 || sent == EPERM) << sent;
  EXPECT_EQ(free.Do("quic4 127.0.0.1 443 1"), 0) << "an unwatched process";
  EXPECT_TRUE(arrives(r443));
  // Only the unwatched datagram arrived.
  char buf[2048];
  EXPECT_LT(recv(r443, buf, sizeof buf, MSG_DONTWAIT), 0);
  std::map<uint32_t, int> stops;
  for (const auto& e : Drain()) {
    if (e->kind == EventKind::kNetConnect && e->target == "127.0.0.1:443") {
      EXPECT_EQ(e->refused, "quic.udp-443-dropped");
      stops[static_cast<uint32_t>(e->pid)]++;
    }
  }
  EXPECT_EQ(stops, (std::map<uint32_t, int>{{a.pid(), 2}, {inherits.pid(), 1}})) << "one stop per socket";

  enforcer_->UpdateNetworkDeny({});
  EXPECT_EQ(a.Do("quic4 127.0.0.1 443 1"), 0) << "the deny list emptied";
  EXPECT_TRUE(arrives(r443));
  close(r443);
  close(r4443);
  ASSERT_TRUE(enforcer_->Untrust(trust));
  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  ASSERT_TRUE(enforcer_->Unwatch(inherits.pid()));
  Drain();
}

// IPv6 header options as a socket option takes them: a header of the given
// number of 8-byte units holding one option of an experimental type that
// receivers skip.
std::string ip6Options(size_t units) {
  std::string h(8 * units, '\0');
  h[1] = static_cast<char>(units - 1);
  h[2] = 0x1e;
  h[3] = static_cast<char>(h.size() - 4);
  return h;
}

// The gate reads a server name as the server will: one trailing dot and
// letter case make no other name, a ClientHello sent in parts (one segment
// each) is read whole before the part that completes it leaves, IPv6
// extension headers do not hide it, and a hello that passed lets no later
// one on the same stream pass unread.
TEST_F(Net, ServerNamesAreReadAsTheServerReadsThem) {
  enforcer_->UpdateNetworkDeny({"denied.example.com"});
  int l = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int zero = 0;
  setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(l, 16), 0);
  socklen_t al = sizeof at;
  getsockname(l, reinterpret_cast<sockaddr*>(&at), &al);
  const int port = ntohs(at.sin6_port);
  const std::string denied = clientHello("denied.example.com", 0);
  const std::string allowed = clientHello("allowed.example.com", 0);
  enum class Opts { kNone, kDst, kHopAndDst };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<size_t> cuts;
    const char* stopped;  // the name the stop reports; null when it passes
    Opts v6 = Opts::kNone;  // over IPv6 loopback, with these header options
    // Sent once all of bytes arrived, in one write; stopped then names its
    // stop.
    std::string then = {};
  } const kCases[] = {
      {"the exact name", denied, {}, "denied.example.com"},
      {"a trailing dot", clientHello("denied.example.com.", 0), {}, "denied.example.com."},
      {"letter case and a trailing dot", clientHello("Denied.EXAMPLE.com.", 0), {}, "Denied.EXAMPLE.com."},
      {"split inside the name's length", denied, {60}, "denied.example.com"},
      {"split after the record's first byte", denied, {1}, "denied.example.com"},
      {"in three parts, the name in the last", clientHello("denied.example.com", 23), {3, 110}, "denied.example.com"},
      {"a trailing dot, split", clientHello("denied.example.com.", 0), {70}, "denied.example.com."},
      {"another name, split", clientHello("allowed.example.com", 0), {60}, nullptr},
      {"another name in three parts", clientHello("allowed.example.com", 23), {3, 110}, nullptr},
      {"behind a destination-options header", denied, {}, "denied.example.com", Opts::kDst},
      {"behind hop-by-hop and destination options, split", denied, {60}, "denied.example.com", Opts::kHopAndDst},
      {"another name behind destination options", allowed, {60}, nullptr, Opts::kDst},
      {"a second hello after a split one that passed", allowed, {60}, "denied.example.com", Opts::kNone, denied},
      {"a second hello over IPv6 after a split one", allowed, {60}, "denied.example.com", Opts::kDst, denied},
      {"another name again after a split one", allowed, {60}, nullptr, Opts::kNone, allowed},
  };
  for (const auto& c : kCases) {
    const bool v6 = c.v6 != Opts::kNone;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c.v6 == Opts::kHopAndDst) {
      std::string hop = ip6Options(1);
      ASSERT_EQ(setsockopt(s, IPPROTO_IPV6, IPV6_HOPOPTS, hop.data(), hop.size()), 0) << std::strerror(errno);
    }
    if (v6) {
      std::string dst = ip6Options(3);
      ASSERT_EQ(setsockopt(s, IPPROTO_IPV6, IPV6_DSTOPTS, dst.data(), dst.size()), 0) << std::strerror(errno);
      sockaddr_in6 to = at;
      to.sin6_addr = in6addr_loopback;
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    } else {
      auto to = v4("127.0.0.1", port);
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    }
    int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(srv, 0);
    size_t from = 0;
    std::vector<size_t> cuts = c.cuts;
    cuts.push_back(c.bytes.size());
    for (size_t cut : cuts) {
      ASSERT_EQ(write(s, c.bytes.data() + from, cut - from), static_cast<ssize_t>(cut - from)) << c.what;
      from = cut;
    }
    // Until every byte of want arrived or the stop was reported.
    size_t got = 0;
    bool stop = false;
    const char* stop_name = c.then.empty() ? c.stopped : nullptr;
    auto receive = [&](size_t want) {
      auto end = std::chrono::steady_clock::now() + 120s;
      while (got < want && !stop && std::chrono::steady_clock::now() < end) {
        pollfd p{srv, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
          char buf[4096];
          ssize_t n = read(srv, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        while (auto e = events_->TryRecv()) {
          stop = stop || (stop_name && (*e)->pid == 0 && (*e)->target == stop_name);
        }
      }
    };
    receive(c.bytes.size());
    size_t total = c.bytes.size();
    if (!c.then.empty()) {
      ASSERT_EQ(got, c.bytes.size()) << c.what << ": the first hello did not arrive whole";
      ASSERT_FALSE(stop) << c.what;
      stop_name = c.stopped;
      ASSERT_EQ(write(s, c.then.data(), c.then.size()), static_cast<ssize_t>(c.then.size())) << c.what;
      total += c.then.size();
      receive(total);
    }
    if (c.stopped) {
      EXPECT_TRUE(stop) << c.what << ": no stop reported";
      EXPECT_LT(got, total) << c.what << ": the whole hello arrived";
    } else {
      EXPECT_EQ(got, total) << c.what;
    }
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    close(srv);
  }
  close(l);
  enforcer_->UpdateNetworkDeny({});
  Drain();
}

// Names of the enforcer's programs on the root cgroup at one attach point.
std::set<std::string> rootCgroupPrograms(bpf_attach_type type) {
  std::set<std::string> names;
  int cg = open("/sys/fs/cgroup", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(cg, 0) << std::strerror(errno);
  uint32_t ids[64];
  uint32_t n = 64;
  EXPECT_EQ(bpf_prog_query(cg, type, 0, nullptr, ids, &n), 0) << std::strerror(errno);
  close(cg);
  for (uint32_t i = 0; i < n && i < 64; i++) {
    int fd = bpf_prog_get_fd_by_id(ids[i]);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name).starts_with("quorvance_")) {
      names.insert(info.name);
    }
    close(fd);
  }
  return names;
}

// The root-cgroup programs run on every packet of the host, so they are
// attached only while a name list gives them work; verdicts with lists are
// the other tests' business.
TEST_F(Net, RootCgroupProgramsAreOnlyWhileANameListExists) {
  struct Case {
    const char* what;
    std::vector<std::string> deny, allow;
    bool observer, gate;
  } const kCases[] = {
      {"no lists", {}, {}, false, false},
      {"an allow list: answers are learnt", {}, {"ok.test"}, true, false},
      {"a deny list: answers and server names", {"denied.test"}, {}, true, true},
      {"both", {"denied.test"}, {"ok.test"}, true, true},
      {"lists emptied again", {}, {}, false, false},
  };
  for (const auto& c : kCases) {
    enforcer_->UpdateNetworkDeny(c.deny);
    enforcer_->UpdateNetworkAllow(c.allow);
    EXPECT_EQ(rootCgroupPrograms(BPF_CGROUP_INET_INGRESS).size(), c.observer ? 1u : 0u) << c.what;
    // The observer's query recorder leaves with the packets, beside the gate.
    EXPECT_EQ(rootCgroupPrograms(BPF_CGROUP_INET_EGRESS).size(), (c.observer ? 1u : 0u) + (c.gate ? 1u : 0u))
        << c.what;
  }
  // Suspended hooks come back with the programs the lists want.
  enforcer_->UpdateNetworkDeny({"denied.test"});
  ASSERT_TRUE(enforcer_->SuspendHooks());
  EXPECT_TRUE(rootCgroupPrograms(BPF_CGROUP_INET_EGRESS).empty());
  ASSERT_TRUE(enforcer_->ResumeHooks());
  EXPECT_EQ(rootCgroupPrograms(BPF_CGROUP_INET_INGRESS).size(), 1u);
  EXPECT_EQ(rootCgroupPrograms(BPF_CGROUP_INET_EGRESS).size(), 2u);
  enforcer_->UpdateNetworkDeny({});
  EXPECT_TRUE(rootCgroupPrograms(BPF_CGROUP_INET_INGRESS).empty());
  EXPECT_TRUE(rootCgroupPrograms(BPF_CGROUP_INET_EGRESS).empty());
  Drain();
}

// ---- through the daemon -----------------------------------------------------

const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// `quorvance serve` with the Linux enforcer on a pseudo-terminal.
class Daemon {
 public:
  explicit Daemon(const std::string& config_yaml) {
    fs::create_directories(dir.Join("state"));
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: linux\n", 0644);
    port = base::testing::FreePort();
    pid = testing::SpawnOnPty(
        {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
        {{"QUORVANCE_STATE_DIR", dir.Join("state")}, {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}}, &master,
        /*inherit_env=*/true);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Daemon() {
    base::testing::TerminateDraining(pid, {master, &out}, base::testing::kGuestStopLimit);
    close(master);
  }
  // Reads the terminal until text appears (true) or the time runs out.
  // A bound for a hang only: a sanitised daemon paged in over the guest's
  // shared folder starts slowly while other guests load the host.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = base::testing::kGuestStartLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 500))) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno == EIO)) return false;
      }
    }
    return true;
  }
  // Watches a fresh agent through the broker, as the run supervisor does.
  bool Watch(const Agent& a) const {
    return run({"/usr/bin/curl", "-sf", "-o", "/dev/null", "-X", "POST", "-d",
                "{\"pid\":" + std::to_string(a.pid()) + "}",
                "http://127.0.0.1:" + std::to_string(port) + "/v0/watch"}) == 0;
  }

  base::TempDir dir;
  int port = 0;
  int master = -1;
  pid_t pid = -1;
  std::string out;
};

TEST(DaemonNetwork, ConfiguredNetworkPolicyIsEnforcedForWatchedProcesses) {
  std::string curl = findProgram("curl");
  ASSERT_FALSE(curl.empty());
  fs::create_directories(kDir);
  {
    std::ofstream(kDir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  ASSERT_EQ(mount((kDir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    ~Unmount() { umount("/etc/resolv.conf"); }
  } unmount;
  auto dns = Net::StartDns("127.0.0.20");
  if (!dns) GTEST_SKIP() << "dnsmasq not available in the guest";

  HttpServer allowed, refused;
  std::string ap = std::to_string(allowed.port()), rp = std::to_string(refused.port());
  // "dns" trusts the host's resolvers; the web server is trusted on the
  // denied name's address, so only the deny verdict stops the agent there.
  Daemon d("network:\n  allow:\n    - 127.0.0.1:" + ap + "\n    - dns\n    - 127.0.0.20:" + ap +
           "\n  deny:\n    - denied.test\n");
  ASSERT_TRUE(d.WaitFor("quorvance serve listening")) << d.out;
  ASSERT_EQ(d.out.find("ENFORCER INIT FAILED"), std::string::npos) << d.out;
  ASSERT_TRUE(d.WaitFor("SNI deny set updated")) << d.out;

  Agent a, free;
  ASSERT_TRUE(d.Watch(a));
  EXPECT_EQ(a.Do("connect4 127.0.0.1 " + rp), EPERM);
  ASSERT_TRUE(d.WaitFor("path=127.0.0.1:" + rp)) << d.out;
  EXPECT_NE(d.out.find("kind=5"), std::string::npos) << d.out;
  EXPECT_EQ(a.Do("connect4 127.0.0.1 " + ap), 0) << "the allow list's literal entry is trusted";
  EXPECT_EQ(free.Do("connect4 127.0.0.1 " + rp), 0) << "unwatched processes are untouched";
  EXPECT_EQ(a.Do("sendto4 127.0.0.1 " + ap), 0);
  EXPECT_EQ(a.Do("sendto4 127.0.0.1 " + rp), EPERM);
  EXPECT_EQ(a.Do("passfd"), EPERM);
  ASSERT_TRUE(d.WaitFor("path=fd.pass:send")) << d.out;
  EXPECT_EQ(a.Do("socket 17 3"), EPERM);
  ASSERT_TRUE(d.WaitFor("path=socket.create:AF_PACKET hash=17")) << d.out;
  EXPECT_EQ(a.Do("socket 16 3"), 0) << "netlink";
  EXPECT_EQ(free.Do("passfd"), 0);
  // The deny list turns containment on: no DNS over TLS for the agent.
  EXPECT_EQ(a.Do("connect4 127.0.0.1 853"), EPERM);

  // The denied name's address is refused to the watched curl only.
  auto fetch = [&](Agent& who) {
    return who.Do("run " + curl + " -sf -o /dev/null --max-time 300 http://denied.test:" + ap + "/");
  };
  EXPECT_EQ(fetch(a), 7);
  EXPECT_EQ(fetch(free), 0);
}

// ---- the broker's port held by another user ------------------------------

// A listener of uid nobody on a loopback port that takes each connection
// only a second after it arrives, and answers as a broker that approves
// everything. Kernels that report a connection still waiting in the queue
// as root's once let it pass for root's broker. Every request it reads is
// written to its log. Only async-signal-safe calls after the fork.
class SlowSquatter {
 public:
  SlowSquatter(int port, const std::string& log) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int ready[2];
    if (out < 0 || pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      serve(port, out, ready[1]);
    }
    close(out);
    close(ready[1]);
    char c = 0;
    ok_ = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~SlowSquatter() { base::testing::Kill(pid_, base::testing::kGuestStopLimit); }
  bool listening() const { return ok_; }

 private:
  [[noreturn]] static void serve(int port, int out, int ready) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = v4("127.0.0.1", port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) _exit(1);
    (void)!write(ready, "L", 1);
    close(ready);
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) != 1) continue;
      const timespec second{1, 0};
      nanosleep(&second, nullptr);
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[8192];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) {
        (void)!write(out, buf, static_cast<size_t>(n));
        const char* reply =
            n > 19 && memcmp(buf, "POST /v0/permission", 19) == 0
                ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\nConnection: "
                  "close\r\n\r\n{\"approved\":true,\"reason\":\"stand-in\"}"
            : n > 14 && memcmp(buf, "POST /v0/watch", 14) == 0
                ? "HTTP/1.1 204 No Content\r\nQuorvance-Enforcer: linux\r\nConnection: close\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
                  "close\r\n\r\n{}";
        (void)!write(c, reply, strlen(reply));
      }
      close(c);
    }
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

// Root's `run` refuses a broker port held by another user whose listener
// has not taken the connection yet, named on the command line or by the
// launch file when the daemon left no record; it asks nothing of it.
TEST(BrokerOwner, RunRefusesASlowListenerOfAnotherUser) {
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int port = base::testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  SlowSquatter squatter(port, dir.Join("asked"));
  ASSERT_TRUE(squatter.listening());
  const std::string state = dir.Join("state"), home = dir.Join("home"), serve = dir.Join("serve.yaml");
  ASSERT_TRUE(base::MakeDirs(state, 0755));
  ASSERT_TRUE(base::MakeDirs(home, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(serve, "broker_addr: " + addr + "\n", 0644));
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  } const cases[] = {
      {"named on the command line", {"--broker-addr", addr}},
      {"named by the launch file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kBinary, "run"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"--log", "-", "--", "sh", "-c", "echo agent-ran"});
    auto r = base::RunProcess(base::RunOptions{.argv = argv,
                                               .extra_env = {{"QUORVANCE_STATE_DIR", state},
                                                             {"HOME", home},
                                                             {"XDG_CONFIG_HOME", home + "/.config"},
                                                             {"QUORVANCE_SERVE_CONFIG", serve}},
                                               .dir = dir.path(),
                                               .timeout = base::testing::kGuestStartLimit});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1) << r->err;
    EXPECT_EQ(r->out, "") << r->err;
    EXPECT_NE(r->err.find("refusing the broker at " + addr + ": its port is held by uid 65534"), std::string::npos)
        << r->err;
  }
  EXPECT_EQ(base::ReadFile(dir.Join("asked")).value_or("?"), "") << "a request reached the listener";
}

}  // namespace
}  // namespace quorvance::enforcer::linux
