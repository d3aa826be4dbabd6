// `quorvance serve` in the foreground of a terminal (a pty), as an operator
// runs it: what its terminal does to decisions, and `quorvance run`
// interrupted while a program waits there for approval.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "runner.h"

namespace quorvance::it_daemon_terminal {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Request;

// The daemon with the no-op enforcer, its standard input and error a pty
// whose master the test holds: what it writes is read off as it comes
// (a terminal on screen), and answers are typed there.
class TerminalDaemon {
 public:
  explicit TerminalDaemon(const std::string& config_yaml) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    struct termios t {};
    tcgetattr(slave, &t);
    t.c_lflag |= ICANON;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &t);
    reader = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        struct pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mu);
        shown.append(buf, static_cast<size_t>(n));
      }
    });
    port = testing::FreePort();
    (void)base::MakeDirs(dir.Join("state"), 0750);
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    char name[64] = {};
    if (ptsname_r(master, name, sizeof name) != 0) return;
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", addr(), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         name,
                         {.stdin_fd = slave,
                          .new_session = true,
                          // Its controlling terminal, with the daemon in its foreground.
                          .before_exec = [] { (void)ioctl(0, TIOCSCTTY, 0); }});
  }
  ~TerminalDaemon() {
    if (slave >= 0) (void)tcflow(slave, TCOON);
    testing::Kill(pid);
    reader.request_stop();
    reader.join();
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool WaitHealthy() {
    return base::testing::Eventually(
        [&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
  bool WaitShown(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return base::testing::Eventually([&] { return Shown().find(text) != std::string::npos; }, limit);
  }

  base::TempDir dir;
  int master = -1;
  int slave = -1;
  int port = 0;
  pid_t pid = -1;
  std::mutex mu;
  std::string shown;  // guarded by mu
  std::jthread reader;
};

// Ctrl-S at the daemon's terminal: its output stops. A decision that needs
// no person (and logs a line) is answered all the same.
TEST(DaemonTerminal, StoppedOutputStallsNoDecision) {
  TerminalDaemon d("trust:\n  - /usr/bin/true\n");
  ASSERT_GE(d.master, 0);
  ASSERT_TRUE(d.WaitHealthy()) << d.Shown();
  ASSERT_EQ(tcflow(d.slave, TCOOFF), 0);
  base::testing::Sleeper agent;
  auto decide = [&] {
    return std::async(std::launch::async, [&] {
      return Call(d.port, Request("POST", "/v0/permission",
                                  "{\"pid\":" + std::to_string(agent.pid) +
                                      ",\"scope\":\"exec\",\"target\":\"/usr/bin/true\"}"));
    });
  };
  // More than one: the first fills what the terminal still takes.
  for (int i = 0; i < 3; i++) {
    auto reply = decide();
    const bool answered = reply.wait_for(10s) == std::future_status::ready;
    if (!answered) (void)tcflow(d.slave, TCOON);  // lets the stalled decision end
    ASSERT_TRUE(answered) << "decision " << i << " waited on the stopped terminal";
    EXPECT_EQ(reply.get().status, 200);
  }
  ASSERT_EQ(tcflow(d.slave, TCOON), 0);
  // What was held back comes out once the terminal takes it again.
  EXPECT_TRUE(d.WaitShown("trust fast-path allow")) << d.Shown();
}

// Ctrl-C to `quorvance run` while a program it runs waits for approval at
// the daemon's terminal: the run ends at once with the status of the
// signal, the program does not run, and the daemon's prompt is withdrawn.
// A run that is killed instead has its prompt end with its session.
TEST(DaemonTerminal, InterruptedRunWithdrawsItsPrompt) {
  base::TempDir t;
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("tool"), *base::ReadFile("/bin/true"), 0755));
  TerminalDaemon d("policy:\n  - name: ask-tool\n    kind: exec\n    target_glob: " + t.Join("tool") +
                   "\n    action: require-auth\n    tier: low\n");
  ASSERT_GE(d.master, 0);
  ASSERT_TRUE(d.WaitHealthy()) << d.Shown();
  struct Case {
    int sig;
    std::string_view end;
  } cases[] = {
      {SIGINT, "Approve? [y/N]:   → withdrawn\n"},
      {SIGKILL, "Approve? [y/N]:   → session ended\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.sig));
    const size_t from = d.Shown().size();
    auto shown = [&] { return d.Shown().substr(from); };
    const std::string err_file = t.Join(std::string("run.err.") + sigabbrev_np(c.sig));
    const pid_t run = testing::Spawn(
        {testing::kBinary, "run", "--broker-addr", d.addr(), "--log", t.Join("run.log"), "--", t.Join("tool")},
        {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}}, err_file);
    ASSERT_TRUE(base::testing::Eventually([&] { return shown().find("Approve? [y/N]: ") != std::string::npos; }, 60s))
        << shown() << base::ReadFile(err_file).value_or("");
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(run, c.sig), 0);
    const int st = testing::WaitExit(run, 10s, " after the signal");
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string err = base::ReadFile(err_file).value_or("");
    if (c.sig == SIGINT) {
      ASSERT_TRUE(WIFEXITED(st)) << err;
      EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT) << err;
      EXPECT_NE(err.find("quorvance run: SIGINT — the wait for approval of exec " + t.Join("tool")),
                std::string::npos)
          << err;
      // At once: a round trip to withdraw the prompt and one to lift the
      // watch, no wait on a poll interval (the client's look at its
      // cancellation came once a second). That work takes about 100 ms and
      // the whole run, its exit under the sanitizers included, up to 650 ms
      // on a host loaded 4 times over; the bound leaves twice that.
      EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << err;
    }
    // The prompt ends by what ended the run, whatever the daemon notices first.
    EXPECT_TRUE(base::testing::Eventually([&] { return shown().find("Approve? [y/N]:   → ") != std::string::npos; },
                                          30s))
        << shown();
    EXPECT_NE(shown().find(c.end), std::string::npos) << shown();
  }
}

}  // namespace
}  // namespace quorvance::it_daemon_terminal
