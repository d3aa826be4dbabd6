// The broker's port held by another user (uid nobody) while the daemon is
// down: `run` takes nothing from the listener there and runs nothing, and a
// daemon that starts meanwhile hands no broker address to what it launches.

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/subprocess.h"
#include "org_daemon.h"

namespace quorvance::it_broker_owner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kBinary;
using transport::mux::Op;

constexpr uid_t kNobody = 65534;

// A listener of uid nobody on a loopback port that answers as a broker of
// the kernel enforcer would: an empty policy, every registration taken and
// every exec approved. Only async-signal-safe calls after the fork.
class Squatter {
 public:
  explicit Squatter(int port) : port_(port) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      serve(ready[1]);
    }
    close(ready[1]);
    char c = 0;
    ok_ = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return ok_; }

 private:
  [[noreturn]] void serve(int ready) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) _exit(1);
    (void)!write(ready, "L", 1);
    close(ready);
    while (true) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }

  static void answer(int c) {
    char buf[16384];
    size_t got = 0;
    std::string_view req;
    size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos && got < sizeof buf) {
      ssize_t n = read(c, buf + got, sizeof buf - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      req = std::string_view(buf, got);
      head_end = req.find("\r\n\r\n");
    }
    if (head_end == std::string_view::npos) return;
    // The body is read too: closing on unread bytes would reset the answer.
    size_t body = 0;
    if (size_t at = req.find("Content-Length: "); at != std::string_view::npos && at < head_end) {
      for (size_t i = at + 16; i < req.size() && req[i] >= '0' && req[i] <= '9'; i++) body = body * 10 + (req[i] - '0');
    }
    while (got < head_end + 4 + body && got < sizeof buf) {
      ssize_t n = read(c, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::string_view reply =
        req.starts_with("POST /v0/watch")
            ? "HTTP/1.1 204 No Content\r\nQuorvance-Enforcer: linux\r\nConnection: close\r\n\r\n"
        : req.starts_with("POST /v0/permission")
            ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\nConnection: close\r\n\r\n"
              "{\"approved\":true,\"reason\":\"stand-in\"}"
            : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, reply.data(), reply.size());
  }

  int port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(BrokerOwner, RunRefusesABrokerPortHeldByAnotherUser) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  base::TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", addr, "--log", dir.Join("run.log"), "--", "sh", "-c",
               "echo agent-ran"},
      .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}},
      .timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err.find("refusing the broker at " + addr + ": its port is held by uid 65534"), std::string::npos)
      << r->err;
  EXPECT_EQ(r->err.find("kernel gate engaged"), std::string::npos) << r->err;
}

TEST(BrokerOwner, DaemonWithoutItsBrokerLaunchesNothing) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string held = "its port " + addr + " is held by uid 65534";
  testing::Console admin;
  testing::OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); },
                        .extra_config = "broker_addr: " + addr + "\n",
                        .broker_port = port});
  ASSERT_TRUE(d.WaitLog("the broker is not listening: " + held)) << d.Log();
  auto recorded = json::parse(base::ReadFile(d.state + "/addresses.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(recorded.value("broker", "?"), "") << recorded;

  // An agent launch is refused, naming why.
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  auto reply = testing::Ask(admin, Op::kAdminMutate,
                            json{{"method", "Agent.Run"}, {"params", {{"provider", "gemini"}, {"api_key", "k"}}}}.dump());
  EXPECT_NE(reply.dump().find("the broker is not listening: " + held), std::string::npos) << reply;

  // `status` and `doctor` say who holds the port.
  for (std::string cmd : {"status", "doctor"}) {
    auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, cmd},
                                               .extra_env = {{"QUORVANCE_STATE_DIR", d.state},
                                                             {"HOME", d.dir.Join("home")},
                                                             {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")}},
                                               .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->out.find("not listening"), std::string::npos) << cmd << "\n" << r->out;
    EXPECT_NE(r->out.find(held), std::string::npos) << cmd << "\n" << r->out;
    // The daemon runs, without its broker.
    if (cmd == "status") EXPECT_NE(r->out.find("daemon running"), std::string::npos) << r->out;
  }
}

}  // namespace
}  // namespace quorvance::it_broker_owner
