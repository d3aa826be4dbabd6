// New processes of the supervised tree registered with the broker, or killed.

#include <gtest/gtest.h>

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
