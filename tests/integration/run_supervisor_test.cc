// `quorvance run` against a real daemon on the no-op enforcer: what it does
// when the daemon goes away under a running agent, and terminal programs
// under it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "org_daemon.h"
#include "runner.h"
#include "tmux_testing.h"

namespace quorvance::it_run_supervisor {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

const std::string kProbe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";

// Whether pid has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The daemon stops under an agent that waits in itself and under the
// child it left in the background: the kernel's watch is gone with the
// daemon, so the run ends both, says why on the terminal and in its log,
// and exits non-zero.
TEST(RunSupervisor, DaemonStopEndsTheAgentsTree) {
  testing::OrgDaemon d;
  base::TempDir dir;
  const std::string log = dir.Join("run.log"), out = dir.Join("out"), err = dir.Join("err");
  const std::string bg = dir.Join("bg.pid");
  pid_t run = testing::Spawn(
      {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log", log, "--", "sh", "-c",
       "sleep 600 & echo $! > " + bg + "; echo started $$; exec sleep 600"},
      {{"QUORVANCE_STATE_DIR", d.state}, {"HOME", dir.path()}}, err, {.stdout_file = out});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return base::ReadFile(out).value_or("").find("started ") != std::string::npos &&
               !base::ReadFile(bg).value_or("").empty();
      },
      60s, 20ms))
      << base::ReadFile(err).value_or("") << base::ReadFile(log).value_or("");
  std::string started = base::ReadFile(out).value_or("");
  const pid_t root = std::stoi(started.substr(started.find("started ") + 8));
  const pid_t child = std::stoi(base::ReadFile(bg).value_or("0"));
  ASSERT_FALSE(ended(root));
  ASSERT_FALSE(ended(child));

  ASSERT_EQ(d.Stop(), 0) << d.Log();
  int st = testing::WaitExit(run, 60s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_TRUE(testing::Eventually([&] { return ended(root) && ended(child); }, 30s, 20ms));
  const std::string want = "quorvance run: the daemon's broker at 127.0.0.1:" + std::to_string(d.port) +
                           " went away — ending the agent (pid " + std::to_string(root) + ")";
  EXPECT_NE(base::ReadFile(err).value_or("").find(want), std::string::npos) << base::ReadFile(err).value_or("");
  EXPECT_NE(base::ReadFile(log).value_or("").find(want), std::string::npos) << base::ReadFile(log).value_or("");
}

// An interactive shell under run on a real terminal: the window size, job
// control (a foreground job stopped and continued), Ctrl-C and the exit
// status all work, while a line pushed into the terminal with TIOCSTI never
// reaches the operator's shell once the run returns.
TEST(RunSupervisor, TerminalProgramsWorkAndTerminalInputCannotBePushed) {
  testing::OrgDaemon d({.prepare = [](const std::string& state) {
    (void)base::WriteFileAtomic(state + "/config.yaml", "trust:\n  - " + kProbe + "\n");
  }});
  base::TempDir dir;
  const std::string run = kBinary + " run --broker-addr 127.0.0.1:" + std::to_string(d.port) + " --log " +
                          dir.Join("run.log") + " -- ";
  // The operator's shell: each run, then what it reads next from the terminal.
  const std::string script = run + "bash --norc --noprofile -i; echo RUN1=$?; " + run + kProbe +
                             " tiocsti 'echo INJECTED'\"$(printf '\\n')\"; echo RUN2=$?; read line; "
                             "echo \"GOT[$line]\"";
  testing::Tmux term(dir.path());
  ASSERT_TRUE(term.Start({{"PATH", "/usr/bin:/bin"},
                          {"HOME", dir.path()},
                          {"TERM", "xterm"},
                          {"PS1", "qv$ "},
                          {"QUORVANCE_STATE_DIR", d.state}},
                         {"sh", "-c", script}, 100, 40));
  ASSERT_TRUE(term.WaitFor("qv$ ")) << term.Screen() << base::ReadFile(dir.Join("run.log")).value_or("");
  term.Type("stty size");
  EXPECT_TRUE(term.WaitFor("40 100")) << term.Screen();
  term.Type("sleep 300");
  term.Keys({"C-z"});
  EXPECT_TRUE(term.WaitFor("Stopped")) << term.Screen();
  term.Type("fg");
  EXPECT_TRUE(term.WaitFor("sleep 300\n")) << term.Screen();
  term.Keys({"C-c"});
  term.Type("echo after=$?");
  EXPECT_TRUE(term.WaitFor("after=130")) << term.Screen();
  term.Type("exit 7");
  EXPECT_TRUE(term.WaitFor("RUN1=7")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("RUN2=")) << term.Screen() << base::ReadFile(dir.Join("run.log")).value_or("");
  EXPECT_NE(term.Screen().find("tiocsti refused errno=1"), std::string::npos) << term.Screen();
  term.Type("typed");
  EXPECT_TRUE(term.WaitFor("GOT[typed]")) << term.Screen();
  EXPECT_EQ(term.Screen().find("GOT[echo INJECTED]"), std::string::npos) << term.Screen();
}

}  // namespace
}  // namespace quorvance::it_run_supervisor
