// New processes of the supervised tree registered with the broker, or killed.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

TEST(Run, BrokerLostMidRunFailsClosed) {
  base::TempDir dir;
  std::string t = tool(dir, "some-tool");
  auto b = std::make_unique<FakeBroker>();
  std::string addr = b->addr();
  std::string gone = dir.Join("broker-gone");
  std::thread stopper([&] {
    // The agent says when it is running; the broker then goes away.
    for (int i = 0; i < 600 && !base::FileExists(dir.Join("started")); i++) std::this_thread::sleep_for(50ms);
    b.reset();
    (void)base::WriteFileAtomic(gone, "", 0644);
  });
  auto r = runUnder(addr, {"sh", "-c",
                           "touch " + dir.Join("started") + "; while [ ! -e " + gone + " ]; do sleep 0.05; done; " + t +
                               "; echo exec=$?; (sleep 30; echo forked); echo fork=$?"});
  stopper.join();
  EXPECT_NE(r.out.find("exec=137"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("fork=137"), std::string::npos) << r.out;  // a child the broker cannot take is killed
  EXPECT_NE(r.err.find("— killed: it would run unwatched (fail closed)"), std::string::npos) << r.err;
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
