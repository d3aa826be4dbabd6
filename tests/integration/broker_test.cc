// The broker's HTTP API of a real `quorvance serve`, called over loopback by
// root and by an unprivileged user.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "runner.h"

namespace quorvance::it_broker {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

using testing::Call;
using testing::ReadReply;
using testing::Reply;
using testing::Request;

// Sends raw as uid from a child process; only async-signal-safe calls after
// the fork.
Reply callAs(uid_t uid, int port, const std::string& raw) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
    for (size_t off = 0; off < raw.size();) {
      ssize_t n = write(fd, raw.data() + off, raw.size() - off);
      if (n <= 0) _exit(1);
      off += static_cast<size_t>(n);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(out[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  close(out[1]);
  Reply r = ReadReply(out[0]);
  close(out[0]);
  testing::WaitExit(pid);
  return r;
}

using testing::Sleeper;

// `quorvance serve` with the no-op enforcer on a free loopback port.
class Daemon {
 public:
  Daemon() {
    port = testing::FreePort();
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         dir.Join("stderr"));
    testing::Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms);
  }
  ~Daemon() { testing::Kill(pid); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
};

std::string watchBody(pid_t pid, const std::string& extra = "") {
  return "{\"pid\":" + std::to_string(pid) + extra + "}";
}

std::string permissionBody(pid_t pid, const std::string& target) {
  return "{\"pid\":" + std::to_string(pid) + ",\"scope\":\"file.open\",\"target\":\"" + target + "\"}";
}

TEST(Broker, CallersActOnlyOnTheirOwn) {
  Sleeper root_agent, user_agent(kNobody);
  Daemon d;
  ASSERT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200) << d.Log();
  ASSERT_EQ(Call(d.port, Request("POST", "/v0/watch", watchBody(root_agent.pid, R"(,"session_id":"root-run")"))).status,
            204);
  const std::string not_owned = "pid " + std::to_string(root_agent.pid) + " is not owned by the caller\n";
  struct Case {
    const char* name;
    std::string req;
    Reply want;
  } cases[] = {
      {"a user may not join root's session",
       Request("POST", "/v0/watch", watchBody(user_agent.pid, R"(,"session_id":"root-run","session_label":"x")")),
       {403, "session \"root-run\" belongs to another user\n"}},
      {"nor lift the watch of root's agent", Request("POST", "/v0/unwatch", watchBody(root_agent.pid)),
       {403, "only root or the supervisor that registered this session may unwatch it\n"}},
      {"nor ask permission for root's process",
       Request("POST", "/v0/permission", permissionBody(root_agent.pid, "/tmp/x")), {403, not_owned}},
      {"but may for its own", Request("POST", "/v0/permission", permissionBody(user_agent.pid, "/tmp/x")),
       {200, "{\"approved\":true,\"reason\":\"policy.auto-allow:tmp-auto-allow\",\"tier\":\"low\","
             "\"rule\":\"tmp-auto-allow\"}\n"}},
  };
  for (const auto& c : cases) {
    Reply r = callAs(kNobody, d.port, c.req);
    EXPECT_EQ(r.status, c.want.status) << c.name;
    EXPECT_EQ(r.body, c.want.body) << c.name;
  }
  EXPECT_EQ(Call(d.port, Request("POST", "/v0/unwatch", watchBody(root_agent.pid))).status, 204);
}

TEST(Broker, RequestsAreBounded) {
  Sleeper agent;
  Daemon d;
  ASSERT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200) << d.Log();
  struct Case {
    const char* name;
    std::string req;
    int status;
    std::string want;  // a prefix of the body
  } cases[] = {
      {"a 1 MB target", Request("POST", "/v0/permission", permissionBody(agent.pid, std::string(1 << 20, 'a'))), 413,
       "request body is larger than 65536 bytes\n"},
      {"a 5000-byte target",
       Request("POST", "/v0/permission", permissionBody(agent.pid, "/tmp/" + std::string(5000, 'a'))), 400,
       "bad request: target is longer than 4096 bytes\n"},
      {"a 300-byte session id",
       Request("POST", "/v0/watch", watchBody(agent.pid, ",\"session_id\":\"" + std::string(300, 'i') + "\"")), 400,
       "bad request: session_id is longer than 256 bytes\n"},
      // A POST with no body and no length reaches the route as an empty body;
      // a window without a secret would admit nobody.
      {"pairing window, no body", "POST /v0/pair-window HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
       "bad request: secret: missing (base64 of the one-time secret of the token printed for this window)\n"},
      {"pairing window, no secret", Request("POST", "/v0/pair-window", "{\"duration_seconds\":600}"), 400,
       "bad request: secret: missing"},
      {"watch, no body", "POST /v0/watch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "bad request: "},
      {"permission, no body", "POST /v0/permission HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
       "bad request: "},
  };
  for (const auto& c : cases) {
    Reply r = Call(d.port, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.want)) << c.name << ": " << r.body;
  }
}

TEST(Broker, LongPollsCannotStarveTheOtherRoutes) {
  Sleeper agent, other;
  Daemon d;
  ASSERT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200) << d.Log();
  // 100 long polls of one user for its own process, held open.
  constexpr int kPolls = 100;
  constexpr int kPerUser = 64;
  const std::string poll = Request("GET", "/v0/wait-verdict?pid=" + std::to_string(agent.pid) + "&timeout_ms=600000");
  std::vector<int> fds;
  for (int i = 0; i < kPolls; ++i) {
    int fd = testing::Dial(d.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, poll));
    fds.push_back(fd);
  }
  // Those over the user's budget are refused at once; the rest stay held.
  int refused = 0;
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  auto end = std::chrono::steady_clock::now() + 120s;
  while (refused < kPolls - kPerUser && std::chrono::steady_clock::now() < end) {
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (auto& p : pfds) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      Reply r = ReadReply(p.fd);
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.body, "too many long polls for uid 0\n");
      close(p.fd);
      p.fd = -1;
      ++refused;
    }
  }
  ASSERT_EQ(refused, kPolls - kPerUser) << d.Log();
  // Health, watch and permission are still answered while the polls are held.
  EXPECT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200);
  EXPECT_EQ(Call(d.port, Request("POST", "/v0/watch", watchBody(other.pid, R"(,"session_id":"s")"))).status, 204);
  EXPECT_EQ(Call(d.port, Request("POST", "/v0/permission", permissionBody(other.pid, "/tmp/x"))).status, 200);
  // Another user's long poll has a budget of its own.
  Sleeper user_agent(kNobody);
  Reply r = callAs(kNobody, d.port,
                   Request("GET", "/v0/wait-verdict?pid=" + std::to_string(user_agent.pid) + "&timeout_ms=1"));
  EXPECT_EQ(r.status, 504);
  for (auto& p : pfds) {
    if (p.fd >= 0) close(p.fd);
  }
}

// A watched agent's long polls count against its session, not against its
// user: a root agent that holds as many long polls as root may leaves the
// operator's long poll and health check answered, and the broker says what
// it refused.
TEST(Broker, AWatchedAgentCannotUseUpItsUsersBudgets) {
  Daemon d;
  ASSERT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200) << d.Log();
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t agent = fork();
  if (agent == 0) {
    close(go[1]);
    close(ready[0]);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    char req[256];
    int n = snprintf(req, sizeof req,
                     "GET /v0/wait-verdict?pid=%d&timeout_ms=600000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", getpid());
    for (int i = 0; i < 64; ++i) {
      int fd = testing::Dial(d.port);
      if (fd >= 0) (void)!write(fd, req, static_cast<size_t>(n));
    }
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(go[0]);
  close(ready[1]);
  ASSERT_EQ(Call(d.port, Request("POST", "/v0/watch", watchBody(agent, R"(,"session_id":"agent")"))).status, 204);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // The agent's polls past its session's budget are refused as such.
  EXPECT_TRUE(testing::Eventually([&] {
    return d.Log().find("route=/v0/wait-verdict status=429 why=\"too many long polls for session \\\"agent\\\"\"") !=
           std::string::npos;
  }, 60s)) << d.Log();
  // The operator's calls still go through.
  Sleeper mine;
  EXPECT_EQ(Call(d.port, Request("GET", "/v0/health")).status, 200) << d.Log();
  Reply poll = Call(d.port, Request("GET", "/v0/wait-verdict?pid=" + std::to_string(mine.pid) + "&timeout_ms=1"));
  EXPECT_EQ(poll.status, 504) << poll.body;
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  close(go[1]);
  close(ready[0]);
}

}  // namespace
}  // namespace quorvance::it_broker
