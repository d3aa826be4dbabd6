// The sleepable wait path beside the no-op enforcer: its programs are BPF
// LSM programs, so the daemon neither claims the path nor mounts its wait
// file at the fixed mount point "/run/quorvance/fuse-wait", whatever the
// kernel offers. Every test of that mount point shares one CTest resource
// lock; other daemon tests pass --sleepable off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

const std::string kMount = "/run/quorvance/fuse-wait";

bool mounted() {
  auto m = base::ReadFile("/proc/self/mountinfo");
  return m && m->find(" " + kMount + " ") != std::string::npos;
}

class Daemon {
 public:
  Daemon(const base::TempDir& dir, const std::string& err, const std::string& mode) : err_(err) {
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, "enforcer: noop\n" + testing::NoiseListenLine(), 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()),
                          "--sleepable=" + mode},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         err);
  }
  ~Daemon() { testing::Kill(pid); }
  std::string Log() const { return base::ReadFile(err_).value_or(""); }
  bool WaitFor(const std::string& s) {
    return testing::Eventually([&] { return Log().find(s) != std::string::npos; }, 60s);
  }
  int Stop(int sig) {
    int st = testing::Terminate(pid, base::testing::kStopLimit, sig);
    pid = -1;
    return st;
  }
  pid_t pid = -1;

 private:
  std::string err_;
};

TEST(SleepableMount, NoneBesideTheNoopEnforcer) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ASSERT_FALSE(mounted()) << "a wait file is mounted at " << kMount << " already";
  struct Case {
    const char* mode;
    const char* level;
  } cases[] = {{"auto", "INFO"}, {"on", "WARN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    base::TempDir dir;
    Daemon d(dir, dir.Join("serve.err"), c.mode);
    ASSERT_TRUE(d.WaitFor("quorvance serve listening")) << d.Log();
    EXPECT_NE(d.Log().find(std::string("level=") + c.level +
                           " msg=\"sleepable LSM wait path not set up: the no-op enforcer loads no BPF LSM "
                           "programs; using synchronous-EPERM\""),
              std::string::npos)
        << d.Log();
    EXPECT_FALSE(mounted());
    // Nothing claims the path, and nobody is asked to build a module.
    for (const char* word : {"sleepable LSM available", "wait file ready", "wait path enabled", "modprobe",
                             "make -C", "rebuild"}) {
      EXPECT_EQ(d.Log().find(word), std::string::npos) << word << "\n" << d.Log();
    }
    int st = d.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

}  // namespace
}  // namespace quorvance
