// The daemon's local HTTP listeners (the broker, the approval and admin
// page server) under one local user's slow and oversized requests, through
// the real binary.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner.h"

namespace quorvance::it_listener_load {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr uid_t kNobody = 65534;
constexpr int kSlow = 400;

// `quorvance serve` with its broker and approval page server on free
// loopback ports.
class Daemon {
 public:
  Daemon() {
    broker = testing::FreePort();
    auth = testing::FreePort();
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    pid = testing::Spawn({testing::kBinary, "serve", "--no-seal", "--sleepable", "off", "--addr",
                          "127.0.0.1:" + std::to_string(broker), "--auth-addr", "127.0.0.1:" + std::to_string(auth)},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         dir.Join("stderr"));
    testing::Eventually([&] { return testing::Call(broker, health()).status == 200; }, 60s, 20ms);
    testing::Eventually([&] { return testing::Call(auth, page()).status == 200; }, 60s, 20ms);
  }
  ~Daemon() { testing::Kill(pid); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  std::string health() const { return testing::Request("GET", "/v0/health"); }
  std::string page() const {
    return "GET /admin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(auth) + "\r\nConnection: close\r\n\r\n";
  }

  base::TempDir dir;
  int broker = 0, auth = 0;
  pid_t pid = -1;
};

// The reply to raw on a new connection, if it comes within limit.
Reply within(int port, const std::string& raw, std::chrono::seconds limit) {
  int fd = testing::Dial(port);
  if (fd < 0) return {};
  (void)testing::SendAll(fd, raw);
  Reply r = testing::ReadReply(fd, limit);
  close(fd);
  return r;
}

// A child process of a user that opens n connections to each port, sends
// each a request it never finishes, and holds them until the object goes;
// with trickle, one more byte goes to each every half second, so that no
// read of it ever times out. Only async-signal-safe calls after the fork.
class SlowClients {
 public:
  struct To {
    int port;
    int n;
    std::string sent;
  };
  SlowClients(uid_t uid, std::vector<int> ports, int n)
      : SlowClients(uid, [&] {
          std::vector<To> to;
          for (int p : ports) to.push_back({p, n, "GET /v0/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"});
          return to;
        }(), false) {}
  SlowClients(uid_t uid, const std::vector<To>& to, bool trickle) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    size_t total = 0;
    for (const auto& t : to) total += static_cast<size_t>(t.n);
    std::vector<int> fds(total, -1);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      rlimit nofile;
      if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &nofile);
      }
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      char opened = 0;
      size_t at = 0;
      for (int i = 0;; ++i) {
        bool more = false;
        for (const auto& t : to) {
          if (i >= t.n) continue;
          more = true;
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(t.port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, t.sent.data(), t.sent.size(), MSG_NOSIGNAL) > 0) {
            opened = 1;
          }
          fds[at++] = fd;
        }
        if (!more) break;
      }
      (void)!write(ready[1], &opened, 1);
      for (;;) {
        pollfd p{hold[0], POLLIN, 0};
        if (poll(&p, 1, trickle ? 500 : -1) != 0) break;  // until the parent closes its end
        for (int fd : fds) {
          if (fd >= 0) (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char opened = 0;
    ok_ = read(ready[0], &opened, 1) == 1 && opened == 1;
    close(ready[0]);
  }
  ~SlowClients() {
    close(hold_);
    // A later one's child holds this one's pipe too: the end is not waited for.
    if (pid_ > 0) kill(pid_, SIGKILL);
    testing::WaitExit(pid_);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// Whether the server on port has taken in every connection made to it and
// read every byte sent on each: nothing waits to be accepted or read. at
// least: how many connections it must hold open.
bool settled(int port, int at_least) {
  auto table = base::ReadFile("/proc/net/tcp").value_or("");
  int open = 0;
  bool idle = true;
  for (const auto& line : base::Split(table, "\n")) {
    // sl local rem st tx_queue:rx_queue ...
    std::istringstream in(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (f.size() < 5 || f[1].size() < 13) continue;
    if (std::strtol(std::string(f[1].substr(f[1].size() - 4)).c_str(), nullptr, 16) != port) continue;
    const long rx = std::strtol(std::string(f[4].substr(f[4].find(':') + 1)).c_str(), nullptr, 16);
    if (f[3] == "0A" && rx != 0) idle = false;  // the listener: connections not yet accepted
    if (f[3] == "01") {
      ++open;
      if (rx != 0) idle = false;
    }
  }
  return idle && open >= at_least;
}

// `quorvance run` of a command that ends at once, against the daemon's
// broker; its exit code, or -1.
int runOnce(const Daemon& d) {
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.broker), "--log",
               d.dir.Join("run.log"), "--", "true"},
      .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}, {"HOME", d.dir.Join("home")}},
      .timeout = 60s});
  return r ? r->exit_code : -1;
}

// 400 never-finished requests of one local user to each listener leave both
// answering the others within 2 s.
TEST(Listeners, SlowRequestsOfOneUserLeaveTheOthersServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as another user";
  Daemon d;
  ASSERT_EQ(testing::Call(d.broker, d.health()).status, 200) << d.Log();
  SlowClients slow(kNobody, {d.broker, d.auth}, kSlow);
  ASSERT_TRUE(slow.ok());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(within(d.broker, d.health(), 2s).status, 200) << "broker health, round " << i;
    Reply page = within(d.auth, d.page(), 2s);
    EXPECT_EQ(page.status, 200) << "admin page, round " << i;
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
  // The same user's next connection is served at once: the oldest of its
  // never-finished requests makes room, where one in progress would not.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    int fd = testing::Dial(d.broker);
    static const char kGet[] = "GET /v0/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (fd < 0 || write(fd, kGet, sizeof kGet - 1) <= 0) _exit(1);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(out[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  close(out[1]);
  Reply next = testing::ReadReply(out[0], 120s);
  close(out[0]);
  testing::WaitExit(pid);
  EXPECT_EQ(next.status, 200) << next.body;
}

// One request with 20,000 header lines is refused at once by each listener.
TEST(Listeners, ThousandsOfHeaderLinesAreRefusedAtOnce) {
  Daemon d;
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "X-Filler-" + std::to_string(i) + ": a\r\n";
  struct Case {
    const char* name;
    int port;
    std::string path;
  } cases[] = {
      {"broker", d.broker, "/v0/health"},
      {"broker, agent route", d.broker, "/permission"},
      {"admin page", d.auth, "/admin"},
  };
  for (const auto& c : cases) {
    std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n" + lines +
                      "\r\n";
    Reply r = testing::Call(c.port, req);
    EXPECT_EQ(r.status, 431) << c.name;
    EXPECT_EQ(r.body, "request head is over 100 header lines or 65536 bytes\n") << c.name;
  }
  // Both still serve.
  EXPECT_EQ(testing::Call(d.broker, d.health()).status, 200) << d.Log();
  EXPECT_EQ(testing::Call(d.auth, d.page()).status, 200);
}

// A request whose body of 60,000 bytes comes a byte at a time.
std::string slowBody(const std::string& path, int port) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{";
}

// A user's own clients that hold every connection the user may have, with
// bodies that never end or with the long polls of its watched agents, leave
// that user's health check and a new run served.
TEST(Listeners, OneUsersOwnConnectionsLeaveItServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to watch its agents";
  constexpr int kPerUID = 128;
  {
    SCOPED_TRACE("slow bodies");
    Daemon d;
    SlowClients slow(0, {{d.broker, kPerUID, slowBody("/v0/permission", d.broker)}}, true);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(testing::Eventually([&] { return settled(d.broker, kPerUID); }, 60s, 20ms));
    EXPECT_TRUE(testing::Eventually([&] { return within(d.broker, d.health(), 2s).status == 200; }, 25s, 100ms))
        << d.Log();
    EXPECT_EQ(runOnce(d), 0) << base::ReadFile(d.dir.Join("run.log")).value_or("") << d.Log();
  }
  {
    SCOPED_TRACE("4 watched agents' long polls");
    Daemon d;
    constexpr int kAgents = 4, kPolls = 32;
    std::vector<pid_t> agents;
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    for (int i = 0; i < kAgents; ++i) {
      pid_t agent = fork();
      if (agent == 0) {
        close(go[1]);
        close(ready[0]);
        char b;
        if (read(go[0], &b, 1) != 1) _exit(1);
        char req[256];
        int n = snprintf(req, sizeof req,
                         "GET /v0/wait-verdict?pid=%d&timeout_ms=600000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                         getpid());
        for (int j = 0; j < kPolls; ++j) {
          int fd = testing::Dial(d.broker);
          if (fd >= 0) (void)!write(fd, req, static_cast<size_t>(n));
        }
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
      }
      agents.push_back(agent);
      const std::string watch =
          "{\"pid\":" + std::to_string(agent) + ",\"session_id\":\"agent-" + std::to_string(i) + "\"}";
      ASSERT_EQ(testing::Call(d.broker, testing::Request("POST", "/v0/watch", watch)).status, 204) << d.Log();
    }
    close(go[0]);
    close(ready[1]);
    ASSERT_EQ(write(go[1], "xxxx", kAgents), kAgents);
    for (int i = 0; i < kAgents; ++i) {
      char b;
      ASSERT_EQ(read(ready[0], &b, 1), 1);
    }
    ASSERT_TRUE(testing::Eventually([&] { return settled(d.broker, kAgents * kPolls); }, 60s, 20ms));
    EXPECT_TRUE(testing::Eventually([&] { return within(d.broker, d.health(), 2s).status == 200; }, 25s, 100ms))
        << d.Log();
    EXPECT_EQ(runOnce(d), 0) << base::ReadFile(d.dir.Join("run.log")).value_or("") << d.Log();
    for (pid_t a : agents) {
      kill(a, SIGKILL);
      waitpid(a, nullptr, 0);
    }
    close(go[1]);
    close(ready[0]);
  }
}

// Three other users, each with as many never-ending bodies as it may hold
// open on each listener, leave root's health check, run and admin calls
// served.
TEST(Listeners, OtherUsersSlowBodiesLeaveRootServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as other users";
  Daemon d;
  const std::string token(base::TrimSpace(base::ReadFile(d.dir.Join("state/admin-token")).value_or("")));
  ASSERT_FALSE(token.empty());
  std::vector<std::unique_ptr<SlowClients>> users;
  for (uid_t uid : {kNobody, kNobody - 1, kNobody - 2}) {
    users.push_back(std::make_unique<SlowClients>(
        uid,
        std::vector<SlowClients::To>{{d.broker, 128, slowBody("/v0/permission", d.broker)},
                                     {d.auth, 48, slowBody("/admin", d.auth)}},
        true));
    ASSERT_TRUE(users.back()->ok());
  }
  // Root's places aside, the broker is full.
  ASSERT_TRUE(testing::Eventually([&] { return settled(d.broker, 288) && settled(d.auth, 0); }, 60s, 20ms));
  const std::string config = "GET /admin/api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.auth) +
                             "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(testing::Eventually([&] { return within(d.broker, d.health(), 2s).status == 200; }, 25s, 100ms))
      << d.Log();
  EXPECT_TRUE(testing::Eventually([&] { return within(d.auth, config, 2s).status == 200; }, 25s, 100ms)) << d.Log();
  EXPECT_EQ(runOnce(d), 0) << base::ReadFile(d.dir.Join("run.log")).value_or("") << d.Log();
}

// The daemon's peak resident memory in KiB, from its status file.
long peakKiB(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// As uid, sends head and then up to total bytes of chunked body in 64 KiB
// chunks on a new connection to port, until the server answers; the reply.
// Only async-signal-safe calls after the fork.
Reply chunkedAs(uid_t uid, int port, const std::string& head, size_t total) {
  static char chunk[7 + (64 << 10) + 2];
  std::memcpy(chunk, "10000\r\n", 7);
  std::memset(chunk + 7, 'a', 64 << 10);
  std::memcpy(chunk + 7 + (64 << 10), "\r\n", 2);
  const size_t chunk_len = 7 + (64 << 10) + 2;
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    int fd = testing::Dial(port);
    if (fd < 0 || !testing::SendAll(fd, head)) _exit(1);
    size_t sent = 0, off = 0;
    for (;;) {
      pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 60'000) <= 0) _exit(1);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      ssize_t n = send(fd, chunk + off, chunk_len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0 && (off += static_cast<size_t>(n)) == chunk_len) {
        off = 0;
        sent += 64 << 10;
      }
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(out[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  close(out[1]);
  Reply r = testing::ReadReply(out[0], 120s);
  close(out[0]);
  testing::WaitExit(pid);
  return r;
}

// 300 MB chunked bodies from another user to the approval and admin
// server are refused while they arrive: an unauthorised one before any of
// it is read, an authorised one once past the route's limit, and the
// daemon's peak memory stays within 64 MB of what it was.
TEST(Listeners, LargeChunkedBodiesAreRefusedWithoutBeingRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  Daemon d;
  const std::string token(base::TrimSpace(base::ReadFile(d.dir.Join("state/admin-token")).value_or("")));
  ASSERT_FALSE(token.empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d.auth) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;  // a part of the reply's body
  } cases[] = {
      {"admin route without a token", "POST /admin/api/trust HTTP/1.1\r\n" + host + chunked + "\r\n", 401,
       "admin token required"},
      {"admin route from another host", "POST /admin/api/trust HTTP/1.1\r\nHost: evil.test\r\n" + chunked + "\r\n",
       403, "forbidden host"},
      {"admin route with the token",
       "POST /admin/api/trust HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n" + chunked + "\r\n",
       413, "request body is larger than 65536 bytes"},
      {"prompt route of no prompt", "POST /auth/" + std::string(32, '0') + "/finish HTTP/1.1\r\n" + host + chunked +
       "\r\n", 404, ""},
  };
  const long before = peakKiB(d.pid);
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = chunkedAs(kNobody, d.auth, c.head, size_t{300} << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    EXPECT_LT(took, 10s) << c.name;
  }
  EXPECT_LT(peakKiB(d.pid) - before, 64 << 10) << "peak memory grew from " << before << " KiB";
  EXPECT_EQ(testing::Call(d.auth, d.page()).status, 200) << d.Log();
}

}  // namespace
}  // namespace quorvance::it_listener_load
