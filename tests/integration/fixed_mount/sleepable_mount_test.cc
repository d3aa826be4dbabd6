// The daemon's wait file at its fixed mount point "/run/quorvance/fuse-wait"
// (--sleepable=auto on a ready host), beside the no-op enforcer. Every test of that path shares one
// CTest resource lock; other daemon tests pass --sleepable off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

const std::string kMount = "/run/quorvance/fuse-wait";
const std::string kWait = kMount + "/wait";

bool mounted() {
  auto m = base::ReadFile("/proc/self/mountinfo");
  return m && m->find(" " + kMount + " ") != std::string::npos;
}

class Daemon {
 public:
  explicit Daemon(const base::TempDir& dir, const std::string& err) : err_(err) {
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, "enforcer: noop\n" + testing::NoiseListenLine(), 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()),
                          "--sleepable=auto"},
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

TEST(SleepableMount, WaitFileLifecycle) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  base::TempDir dir;
  {
    Daemon d(dir, dir.Join("first.err"));
    if (!d.WaitFor("sleepable LSM")) FAIL() << d.Log();
    if (d.Log().find("sleepable LSM FUSE wait file ready") == std::string::npos &&
        !d.WaitFor("sleepable LSM FUSE wait file ready")) {
      GTEST_SKIP() << "host not ready for the sleepable path:\n" << d.Log();
    }
    unsigned char b = 0xaa;
    EXPECT_EQ(getxattr(kWait.c_str(), "quorvance.verdict", &b, 1), 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(getxattr(kWait.c_str(), "user.other", &b, 1), -1);
    EXPECT_EQ(errno, ENODATA);
    // Beside the no-op enforcer the kernel module is not sought, and nobody
    // is asked to build one.
    ASSERT_TRUE(d.WaitFor("kernel module not sought: the noop enforcer loads no sleepable programs to use it"))
        << d.Log();
    for (const char* word : {"modprobe", "kmod handshake", "make -C", "C sources", "rebuild"}) {
      EXPECT_EQ(d.Log().find(word), std::string::npos) << word << "\n" << d.Log();
    }
    // A crash leaves the mount behind, its server gone.
    d.Stop(SIGKILL);
    EXPECT_TRUE(mounted());
  }
  {
    Daemon d(dir, dir.Join("second.err"));
    ASSERT_TRUE(d.WaitFor("sleepable LSM FUSE wait file ready")) << d.Log();
    EXPECT_NE(d.Log().find("reclaimed a stale sleepable wait-file mount from a prior instance"), std::string::npos)
        << d.Log();
    unsigned char b = 0xaa;
    EXPECT_EQ(getxattr(kWait.c_str(), "quorvance.verdict", &b, 1), 1);
    int st = d.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_FALSE(mounted());
}

}  // namespace
}  // namespace quorvance
