// `quorvance run` end to end: exit status, the root's registration, signals.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

TEST(Run, ExitStatusAndRegistration) {
  FakeBroker b;
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"true", 0}};
  for (const auto& c : cases) {
    auto r = runUnder(b.addr(), {"sh", "-c", c.script}, {{"QUORVANCE_SESSION_ID", "  sess-1  "}});
    EXPECT_EQ(r.exit_code, c.status) << c.script << "\n" << r.err;
  }
  std::lock_guard lock(b.mu_);
  ASSERT_GE(b.watched.size(), 3u);
  EXPECT_EQ(b.watched[0]["session_id"], "sess-1");
  EXPECT_EQ(b.watched[0]["session_label"], "sh");
  EXPECT_EQ(b.unwatched.size(), 3u);
  EXPECT_EQ(b.unwatched[0], b.watched[0]["pid"].get<int>());
}

TEST(Run, SignalsReachTheAgent) {
  FakeBroker b;
  std::vector<std::string> argv = {kBinary, "run", "--broker-addr", b.addr(), "--log", "-", "--", "sh", "-c",
                                   "trap 'echo got-term; exit 5' TERM; echo ready; while :; do sleep 0.05; done"};
  // Built before the fork: the broker's threads may hold the allocator's
  // lock at the fork, so the child allocates nothing.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execv(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  std::string got;
  // Reads until done(): false at the end of the output, or after a minute
  // without any (a hang, which the bounded wait below reports).
  auto readUntil = [&](auto done) {
    char buf[256];
    while (!done()) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0) return false;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  if (!readUntil([&] { return got.find("ready") != std::string::npos; })) {
    base::testing::Kill(pid);
    FAIL() << "no ready: " << got;
  }
  kill(pid, SIGTERM);
  readUntil([] { return false; });
  close(out[0]);
  int status = base::testing::WaitExit(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_NE(got.find("got-term"), std::string::npos);
}

// The operator's session keyring is not the agent's: a key in it can be
// neither found nor read from inside the run, by root and unprivileged
// agents alike.
TEST(Run, OperatorsSessionKeysAreOutOfReach) {
  constexpr long kKeyctlJoinSessionKeyring = 1, kSessionKeyring = -3;
  // This process's own session keyring stands for the operator's.
  if (syscall(SYS_keyctl, kKeyctlJoinSessionKeyring, nullptr) < 0) GTEST_SKIP() << "no keyrings: errno " << errno;
  const std::string secret = "operator-secret";
  long key = syscall(SYS_add_key, "user", "qv-operator-key", secret.data(), secret.size(), kSessionKeyring);
  ASSERT_GT(key, 0) << errno;
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  // Outside the run, the key is there to read.
  auto bare = base::RunProcess(base::RunOptions{.argv = {probe, "keys", std::to_string(key)}});
  ASSERT_TRUE(bare.has_value());
  ASSERT_NE(bare->out.find("read returned " + std::to_string(secret.size())), std::string::npos) << bare->out;
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.trust.push_back(probe);
    }
    auto r = runUnder(b.addr(), {probe, "keys", std::to_string(key)}, {}, road.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("read refused errno=13\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("search refused errno=126\n"), std::string::npos) << r.out;
  }
}

// A process stopped inside the run stays stopped until it is continued, as
// outside it: the tracer keeps the group-stop.
TEST(Run, StoppedProcessStaysStoppedUntilContinued) {
  // Whether pid is stopped, by its state in /proc (T stopped, t traced).
  auto stopped = [](pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
  };
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    base::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string pidfile = dir.Join("busy.pid");
    FakeBroker b;
    std::thread agent_side([&] {
      pid_t busy = 0;
      ASSERT_TRUE(base::testing::Eventually(
          [&] {
            busy = std::atoi(base::ReadFile(pidfile).value_or("0").c_str());
            return busy > 0;
          },
          60s, 10ms));
      // Stopped from inside the run, it stays stopped: a busy process that
      // ran would be seen running.
      EXPECT_TRUE(base::testing::Eventually([&] { return stopped(busy); }, 60s, 5ms));
      for (int i = 0; i < 40; i++) {
        EXPECT_TRUE(stopped(busy)) << "sample " << i;
        std::this_thread::sleep_for(10ms);
      }
      kill(busy, SIGCONT);
      EXPECT_TRUE(base::testing::Eventually([&] { return !stopped(busy); }, 60s, 5ms));
      kill(busy, SIGKILL);
    });
    auto r = runUnder(b.addr(),
                      {"sh", "-c",
                       "sh -c 'while :; do :; done' & c=$!; kill -STOP $c; echo $c > " + pidfile +
                           "; wait $c; echo waited=$?"},
                      {}, road.prefix);
    agent_side.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("waited=137"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace quorvance::supervisor
