// New processes of the supervised tree registered with the broker, or killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

// The broker goes away under a running agent (which never asks it for
// anything again): the kernel's watch went with it, so the run ends the
// agent at once, says why, and exits non-zero.
TEST(Run, BrokerLostMidRunEndsTheAgent) {
  base::TempDir dir;
  auto b = std::make_unique<FakeBroker>();
  std::string addr = b->addr();
  std::thread stopper([&] {
    // The agent says when it is running; the broker then goes away.
    base::testing::Eventually([&] { return base::FileExists(dir.Join("started")); }, 60s, 20ms);
    b.reset();
  });
  auto r = runUnder(addr, {"sh", "-c", "touch " + dir.Join("started") + "; while :; do :; done"});
  stopper.join();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("quorvance run: the daemon's broker at " + addr + " went away — ending the agent (pid "),
            std::string::npos)
      << r.err;
}

// The broker goes away while nothing can be written to the agent's
// terminal: its output stopped (tcflow, as any process on it may do) or the
// pipe of standard error full. The run ends the whole tree all the same,
// says why in its log, and exits.
TEST(Run, BrokerLostEndsTheTreeWhateverItsOutput) {
  // Whether pid has ended (gone, or a zombie nobody has reaped yet).
  auto ended = [](pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  };
  struct Case {
    std::string name;
    bool terminal;
  } cases[] = {{"stopped terminal output", true}, {"full pipe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string log = dir.Join("run.log"), bg = dir.Join("bg.pid"), started = dir.Join("started");
    auto b = std::make_unique<FakeBroker>();
    const std::string addr = b->addr();
    // The agent leaves a child in the background, then waits, or fills its
    // standard error.
    const std::string script = "sleep 600 & echo $! > " + bg + "; touch " + started + "; " +
                               (c.terminal ? "exec sleep 600" : "exec cat /dev/zero >&2");
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", addr, "--log", log, "--", "sh", "-c", script};
    // Built before the fork: the broker's threads may hold the allocator's
    // lock at the fork, so the child allocates nothing.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int reader = -1, writer = -1;
    if (c.terminal) {
      ASSERT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
      fcntl(reader, F_SETFD, FD_CLOEXEC);
      fcntl(writer, F_SETFD, FD_CLOEXEC);
    } else {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      reader = p[0];
      writer = p[1];
    }
    pid_t run = fork();
    if (run == 0) {
      ::setsid();
      if (c.terminal) ::dup2(writer, 0);
      ::dup2(writer, 1);
      ::dup2(writer, 2);
      ::execv(a[0], a.data());
      _exit(127);
    }
    ASSERT_GT(run, 0);
    const bool up = base::testing::Eventually(
        [&] { return base::FileExists(started) && !base::ReadFile(bg).value_or("").empty(); }, 60s, 10ms);
    if (!up) base::testing::Kill(run);
    ASSERT_TRUE(up) << base::ReadFile(log).value_or("");
    const pid_t child = std::stoi(base::ReadFile(bg).value_or("0"));
    if (c.terminal) {
      ASSERT_EQ(tcflow(writer, TCOOFF), 0);
    } else {
      // Full: not a byte more could be written to it.
      EXPECT_TRUE(base::testing::Eventually(
          [&] {
            pollfd p{writer, POLLOUT, 0};
            return poll(&p, 1, 0) == 0;
          },
          60s, 10ms));
    }
    b.reset();
    int st = base::testing::WaitExit(run, 60s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_TRUE(base::testing::Eventually([&] { return ended(child); }, 30s, 10ms));
    EXPECT_NE(base::ReadFile(log).value_or("").find("quorvance run: the daemon's broker at " + addr +
                                                    " went away — ending the agent (pid "),
              std::string::npos)
        << base::ReadFile(log).value_or("");
    if (!ended(child)) kill(child, SIGKILL);
    close(reader);
    close(writer);
  }
}

TEST(Run, ChildrenRegisteredThreadsNot) {
  FakeBroker b;
  // A shell pipeline forks several processes; python threads would be
  // clones that share a process.
  auto r = runUnder(b.addr(), {"sh", "-c", "echo a | cat | cat >/dev/null; (true); exit 0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard lock(b.mu_);
  EXPECT_GE(b.watched.size(), 3u);
  for (size_t i = 1; i < b.watched.size(); i++) EXPECT_EQ(b.watched[i]["session_id"], "");
}

TEST(Run, MultiThreadedAgentStaysSupervised) {
  FakeBroker b;
  base::TempDir dir;
  std::string t = tool(dir, "late-tool");
  // Threads start children; a late exec from a thread's child still reaches the gate.
  std::string prog =
      "import subprocess, threading\n"
      "def work(i):\n"
      "    subprocess.run(['/bin/true'], check=True)\n"
      "ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]\n"
      "[t.start() for t in ts]\n"
      "[t.join() for t in ts]\n"
      "r = subprocess.run(['" + t + "'])\n"
      "print('late', r.returncode)\n";
  if (!base::FileExists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto r = runUnder(b.addr(), {"/usr/bin/python3", "-c", prog});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("late -9"), std::string::npos) << r.out << r.err;
  std::lock_guard lock(b.mu_);
  EXPECT_EQ(b.asked, std::vector<std::string>{t});
  std::set<int> pids;
  for (const auto& w : b.watched) pids.insert(w["pid"].get<int>());
  EXPECT_EQ(pids.size(), b.watched.size()) << "a pid was registered twice";
  EXPECT_GE(b.watched.size(), 9u);  // root + 8 children (+ the late one)
}

}  // namespace
}  // namespace quorvance::supervisor
