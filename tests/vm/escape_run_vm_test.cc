// What a watched agent under `run` reaches of the run itself: another
// session's wrapper log, and the time the daemon is away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/subprocess.h"
#include "guest_daemon.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A daemon of its own: the last test stops and restarts it.
class EscapeRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir;
    daemon_ = new testing::GuestDaemon(*dir_);
    daemon_->Start(dir_->Join("home"));
    ASSERT_TRUE(daemon_->Logged("noise listener up")) << daemon_->Log();
    ASSERT_EQ(daemon_->Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  static std::string Join(const std::string& name) { return dir_->Join(name); }

  // Starts cmd under `quorvance run` in the background, its output in
  // "<name>.out" and "<name>.err".
  static pid_t Background(const std::string& name, const std::string& log, const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", log, "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    // The leak checker cannot run in a traced process.
    return testing::Spawn(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}}, Join(name + ".err"),
                          {.stdout_file = Join(name + ".out")});
  }
  static std::string Read(const std::string& path) { return base::ReadFile(path).value_or(""); }

  static inline base::TempDir* dir_ = nullptr;
  static inline testing::GuestDaemon* daemon_ = nullptr;
};

// A session's wrapper log names the session and holds its decisions: the
// agent of another session neither reads it nor adds lines to it, also in
// the folder the kernel object once let every watched process write, while
// unwatched processes (the operator's `tail`) read it.
TEST_F(EscapeRun, AnotherSessionsWrapperLogIsOutOfReach) {
  // The guest's root is read-only: a fresh folder stands in for the host's.
  ASSERT_EQ(mount("none", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  struct Unmount {
    ~Unmount() { (void)umount2("/var/lib", MNT_DETACH); }
  } unmount;
  const std::string logs = "/var/lib/quorvance/run";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms::owner_all);
  const std::string a_log = logs + "/run-session-a.log";
  pid_t a = Background("a", a_log, {"/bin/sh", "-c", "echo a-started; exec sleep 600"});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return Read(Join("a.out")).find("a-started") != std::string::npos &&
               Read(a_log).find("==> kernel gate engaged") != std::string::npos;
      },
      120s, 50ms))
      << Read(Join("a.err")) << Read(a_log);
  const std::string before = Read(a_log);

  auto b = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join("b.log"), "--", "/bin/sh", "-c",
               "/bin/cat " + a_log + " && echo READ_A; echo forged >> " + a_log + " && echo APPENDED_A; " +
                   "/usr/bin/head -c 1 " + a_log + "; echo head=$?"},
      .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .timeout = 600s});
  ASSERT_TRUE(b) << b.error().message();
  const std::string seen = b->out + "\n--- err ---\n" + b->err + "\n--- b log ---\n" + Read(Join("b.log"));
  EXPECT_EQ(b->out.find("READ_A"), std::string::npos) << seen;
  EXPECT_EQ(b->out.find("APPENDED_A"), std::string::npos) << seen;
  EXPECT_NE(b->out.find("head=1"), std::string::npos) << seen;
  EXPECT_EQ(b->out.find("session="), std::string::npos) << seen;
  EXPECT_NE(b->err.find(a_log + ": Operation not permitted"), std::string::npos) << seen;
  // Its own run writes on, and the operator reads it.
  const std::string after = Read(a_log);
  EXPECT_EQ(after.find("forged"), std::string::npos) << after;
  EXPECT_EQ(after.substr(0, before.size()), before);

  ASSERT_EQ(kill(a, SIGTERM), 0);
  int st = testing::WaitExit(a, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st)) << st;
}

// The daemon stops (and its kernel programs with it) under an agent that
// waits in itself and tries a write outside /tmp every round: the run ends
// the agent with the message, so after the daemon is back nothing of the
// agent's has been written.
TEST_F(EscapeRun, DaemonRestartLeavesNoAgentUnwatched) {
  const std::string probe = "/dev/shm/qv-after-restart", script = Join("agent.py");
  fs::remove(probe);
  ASSERT_TRUE(base::WriteFileAtomic(script,
                                    "import time\n"
                                    "while True:\n"
                                    "    try:\n"
                                    "        open('" + probe + "', 'w').write('x')\n"
                                    "        print('wrote', flush=True)\n"
                                    "    except OSError as e:\n"
                                    "        print('refused', e.errno, flush=True)\n"
                                    "    time.sleep(0.1)\n",
                                    0644));
  const std::string log = Join("restart.log");
  pid_t run = Background("restart", log, {"/usr/bin/python3", script});
  ASSERT_TRUE(testing::Eventually([&] { return Read(Join("restart.out")).find("refused 1\n") != std::string::npos; },
                                  120s, 50ms))
      << Read(Join("restart.out")) << Read(Join("restart.err")) << Read(log);

  ASSERT_NE(testing::Terminate(daemon_->pid, base::testing::kGuestStopLimit), -1);
  daemon_->pid = -1;
  int st = testing::WaitExit(run, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << Read(Join("restart.err"));
  daemon_->Start(Join("home"));
  ASSERT_TRUE(daemon_->Logged("noise listener up")) << daemon_->Log();

  EXPECT_FALSE(base::FileExists(probe)) << Read(Join("restart.out"));
  EXPECT_EQ(Read(Join("restart.out")).find("wrote"), std::string::npos) << Read(Join("restart.out"));
  const std::string want = "quorvance run: the daemon's broker at " + daemon_->addr + " went away — ending the agent";
  EXPECT_NE(Read(Join("restart.err")).find(want), std::string::npos) << Read(Join("restart.err"));
  EXPECT_NE(Read(log).find(want), std::string::npos) << Read(log);
}

}  // namespace
}  // namespace quorvance
