// Ambient adoption through the real binary with the no-op enforcer and the
// host's real process connector: processes started by hand are put under
// watch at their exec. The sweep interval is a day, so after the first sweep
// only the exec feed can adopt. Non-adoption is shown by order: the feed
// handles execs in order, so once a marker started later is adopted, an
// earlier process that was not logged never will be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "runner.h"

namespace quorvance::it_ambient_adopt {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

class Proc {
 public:
  explicit Proc(std::vector<std::string> argv, const std::string& err) {
    pid = testing::Spawn(argv, {{"SHELL", "/bin/sh"}}, err, {.new_session = true});
  }
  ~Proc() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      testing::Kill(pid);
    }
  }
  pid_t pid = -1;
};

class AmbientDaemon {
 public:
  explicit AmbientDaemon(const std::string& serve_yaml) {
    port = testing::FreePort();
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, serve_yaml + testing::NoiseListenLine(), 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         dir.Join("stderr"));
  }
  ~AmbientDaemon() { testing::Terminate(pid); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  bool WaitFor(const std::string& needle) {
    return testing::Eventually([&] { return Log().find(needle) != std::string::npos; }, 60s);
  }
  // The adoption line of pid, or "" once the deadline passes.
  std::string Adopted(pid_t p) {
    std::string want = "msg=\"ambient adopt: watched\" component=ambient pid=" + std::to_string(p) + " ";
    std::string line;
    testing::Eventually(
        [&] {
          for (const auto& l : base::Split(Log(), "\n")) {
            if (l.find(want) != std::string::npos) {
              line = l;
              return true;
            }
          }
          return false;
        },
        60s);
    return line;
  }
  bool NotAdopted(pid_t p) {
    return Log().find("ambient adopt: watched\" component=ambient pid=" + std::to_string(p) + " ") ==
           std::string::npos;
  }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
};

std::string copyOf(const std::string& src, const std::string& dst, const std::string& extra = "") {
  auto img = base::ReadFile(src);
  EXPECT_TRUE(img);
  EXPECT_TRUE(base::WriteFileAtomic(dst, img.value_or("") + extra, 0755));
  return dst;
}

const char* kLoop = "sleep 60; :";  // not the last command: the shell stays

TEST(AmbientAdopt, AgentsAndShellsAtMachineLevel) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  base::TempDir bin;
  std::string agent = copyOf("/bin/sleep", bin.Join("my-agent"));
  // A second copy with a different digest, listed only by its digest.
  std::string hashed = copyOf("/bin/sleep", bin.Join("hashed-agent"), std::string(16, '\0'));
  std::string digest = base::HexEncode(crypto::Sha256(base::ReadFile(hashed).value()));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string sshd = copyOf("/bin/sh", bin.Join("sshd"));
  AmbientDaemon d("enforcer: noop\nenforcement_level: \"  Machine \"\nambient_agent_watch: true\n"
                  "ambient_sweep_interval: 24h\nagent_binaries:\n  - \" " + agent + " \"\n  - \"sha256:" + upper +
                  "\"\n");
  ASSERT_TRUE(d.WaitFor("ambient exec feeder: subscribed to the process connector")) << d.Log();
  ASSERT_TRUE(d.WaitFor("level=machine")) << d.Log();

  Proc a({agent, "60"}, bin.Join("a.err"));
  std::string line = d.Adopted(a.pid);
  EXPECT_NE(line.find("kind=agent"), std::string::npos) << d.Log();
  EXPECT_NE(line.find("exe=" + agent), std::string::npos) << line;

  Proc h({hashed, "60"}, bin.Join("h.err"));
  EXPECT_NE(d.Adopted(h.pid).find("kind=agent"), std::string::npos) << d.Log();

  // bash on a terminal: script gives it one.
  Proc tty({"script", "-qec", std::string("exec bash -c '") + kLoop + "'", "/dev/null"}, bin.Join("t.err"));
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& l : base::Split(d.Log(), "\n")) {
      if (l.find("ambient adopt: watched") != std::string::npos && l.find("exe=/usr/bin/bash") != std::string::npos &&
          l.find("kind=shell") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << d.Log();

  // bash without a terminal, and bash under a login channel: neither.
  Proc plain({"bash", "-c", kLoop}, bin.Join("p.err"));
  Proc under({sshd, "-c", std::string("script -qec \"exec bash -c '") + kLoop + "'\" /dev/null; :"},
             bin.Join("u.err"));
  // Let the shell under "sshd" reach its exec before the marker starts.
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = base::RunProcess({.argv = {"pgrep", "-P", std::to_string(under.pid)}});
    return r && !base::TrimSpace(r->out).empty();
  }));
  Proc marker({agent, "60"}, bin.Join("m.err"));
  ASSERT_NE(d.Adopted(marker.pid), "") << d.Log();
  EXPECT_TRUE(d.NotAdopted(plain.pid)) << d.Log();
  for (const auto& l : base::Split(d.Log(), "\n")) {
    if (l.find("ambient adopt: watched") == std::string::npos) continue;
    // Nothing below the fake sshd: its shells would name bash or script's sh.
    auto r = base::RunProcess({.argv = {"pgrep", "-s", std::to_string(under.pid)}});
    for (const auto& p : base::Split(r ? r->out : "", "\n")) {
      if (p.empty()) continue;
      EXPECT_EQ(l.find(" pid=" + p + " "), std::string::npos) << l;
    }
  }
}

TEST(AmbientAdopt, TTYlessWorkloadsOnlyWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  base::TempDir bin;
  std::string agent = copyOf("/bin/sleep", bin.Join("marker-agent"));
  std::string sshd = copyOf("/bin/sh", bin.Join("sshd"));
  AmbientDaemon d("enforcer: noop\nenforcement_level: machine\nambient_agent_watch: true\nambient_adopt_ttyless: true\n"
                  "ambient_sweep_interval: 24h\nagent_binaries: [\"" + agent + "\"]\n");
  ASSERT_TRUE(d.WaitFor("ambient exec feeder: subscribed to the process connector")) << d.Log();
  Proc plain({"bash", "-c", kLoop}, bin.Join("p.err"));
  EXPECT_NE(d.Adopted(plain.pid).find("kind=workload"), std::string::npos) << d.Log();
  Proc under({sshd, "-c", std::string("bash -c '") + kLoop + "'; :"}, bin.Join("u.err"));
  pid_t child = -1;
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = base::RunProcess({.argv = {"pgrep", "-P", std::to_string(under.pid)}});
    if (!r || base::TrimSpace(r->out).empty()) return false;
    child = std::stoi(std::string(base::TrimSpace(r->out)));
    return true;
  }));
  Proc marker({agent, "60"}, bin.Join("m.err"));
  ASSERT_NE(d.Adopted(marker.pid), "") << d.Log();
  EXPECT_TRUE(d.NotAdopted(child)) << d.Log();
}

}  // namespace
}  // namespace quorvance::it_ambient_adopt
