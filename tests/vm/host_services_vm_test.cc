// Host services on the guest kernel: the SSH block against the real sshd
// (its drop-in directory and /run are tmpfs here, so nothing reaches the
// host's /etc), and an agent started by hand that ambient adoption puts
// under the Linux enforcer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";
const std::string kDropIn = "/etc/ssh/sshd_config.d/00-quorvance-ssh-block.conf";

class Daemon {
 public:
  explicit Daemon(const std::string& serve_yaml) {
    std::filesystem::create_directories(dir.Join("state"));
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), serve_yaml, 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()),
                          "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         dir.Join("stderr"));
  }
  ~Daemon() { Stop(); }
  void Stop() {
    testing::Terminate(pid, base::testing::kGuestStopLimit);
    pid = -1;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // A bound for a hang only: a sanitised daemon paged in over the guest's
  // shared folder starts slowly while other guests load the host.
  bool WaitFor(const std::string& s) {
    return testing::Eventually([&] { return Log().find(s) != std::string::npos; }, base::testing::kGuestStartLimit);
  }
  base::TempDir dir;
  pid_t pid = -1;
};

class SSHBlockVM : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::FileExists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
    // Guest-only mounts: the host's root is read-only here and stays untouched.
    ASSERT_EQ(mount("tmpfs", "/etc/ssh/sshd_config.d", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_TRUE(base::MakeDirs("/run/sshd", 0755));
  }
  void TearDown() override {
    (void)umount2("/run", MNT_DETACH);
    (void)umount2("/etc/ssh/sshd_config.d", MNT_DETACH);
  }
};

TEST_F(SSHBlockVM, BlockAllowAndRejectedConfig) {
  {
    Daemon d("enforcer: noop\nenforcement_level: machine\nssh_blocked: true\n");
    ASSERT_TRUE(d.WaitFor("SSH blocked: sshd refuses interactive logins")) << d.Log();
    struct stat st{};
    ASSERT_EQ(stat(kDropIn.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 290);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(base::ReadFile(kDropIn).value_or("").ends_with("PermitTTY no\n"));
    // The real sshd accepts what was kept.
    auto t = base::RunProcess({.argv = {"/usr/sbin/sshd", "-t"}, .merge_output = true});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->exit_code, 0) << t->out;
  }
  {
    // ssh_blocked stays on, but the agents level always unblocks.
    Daemon d("enforcer: noop\nenforcement_level: agents\nssh_blocked: true\n");
    ASSERT_TRUE(d.WaitFor("SSH allowed: sshd drop-in removed")) << d.Log();
    EXPECT_FALSE(base::FileExists(kDropIn));
  }
  {
    ASSERT_TRUE(base::WriteFileAtomic("/etc/ssh/sshd_config.d/zz-broken.conf", "NoSuchOption yes\n", 0644));
    Daemon d("enforcer: noop\nenforcement_level: machine\nssh_blocked: true\n");
    ASSERT_TRUE(d.WaitFor("reconcile ssh block on boot")) << d.Log();
    ASSERT_TRUE(d.WaitFor("quorvance serve listening")) << d.Log();
    std::string log = d.Log();
    EXPECT_NE(log.find("sshd config rejected the block (reverted)"), std::string::npos) << log;
    EXPECT_NE(log.find("NoSuchOption"), std::string::npos) << log;
    EXPECT_FALSE(base::FileExists(kDropIn));
  }
}

// A copy of sh listed as an agent, started by hand, is adopted at its exec;
// its write outside the trusted paths is then refused by the kernel.
TEST(AmbientVM, AgentStartedByHandIsRefused) {
  base::TempDir bin;
  std::string agent = bin.Join("my-agent");
  ASSERT_TRUE(base::WriteFileAtomic(agent, base::ReadFile("/bin/dash").value(), 0755));
  Daemon d("enforcer: linux\nambient_agent_watch: true\nambient_sweep_interval: 24h\nagent_binaries:\n  - " +
           agent + "\n");
  ASSERT_TRUE(d.WaitFor("ambient exec feeder: subscribed to the process connector")) << d.Log();
  EXPECT_EQ(d.Log().find("ENFORCER INIT FAILED"), std::string::npos) << d.Log();

  const std::string target = "/dev/shm/qv-ambient-untrusted";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string script = "read x; : > " + target;  // built before the fork: the child only execs
  pid_t child = fork();
  if (child == 0) {
    dup2(go[0], 0);
    close(go[1]);
    execl(agent.c_str(), agent.c_str(), "-c", script.c_str(), nullptr);
    _exit(127);
  }
  close(go[0]);
  ASSERT_TRUE(d.WaitFor("ambient adopt: watched\" component=ambient pid=" + std::to_string(child) + " ")) << d.Log();
  ASSERT_EQ(write(go[1], "go\n", 3), 3);
  close(go[1]);
  int st = testing::WaitExit(child, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
  EXPECT_FALSE(base::FileExists(target));
  EXPECT_TRUE(d.WaitFor("qv-ambient-untrusted")) << d.Log();
}

}  // namespace
}  // namespace quorvance
