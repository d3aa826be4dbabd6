// `quorvance run` against a real daemon on the no-op enforcer: what it does
// when the daemon goes away under a running agent, and terminal programs
// under it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "base/subprocess.h"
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

// What run's filter refuses before the kernel could (fanotify, another
// user's persistent keyring) is in the daemon's audit log, as the kernel's
// own refusal of the same act is named, under the run's session.
TEST(RunSupervisor, FilterRefusalsAreInTheAuditLog) {
  testing::OrgDaemon d({.prepare = [](const std::string& state) {
    (void)base::WriteFileAtomic(state + "/config.yaml", "trust:\n  - " + kProbe + "\n");
  }});
  base::TempDir dir;
  const std::string audit = d.state + "/audit.log";
  // The agent ends once both refusals are recorded (the records are posted
  // while it runs on), or when the test gives up on it.
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log", dir.Join("run.log"),
               "--", "sh", "-c",
               kProbe + " host; until grep -q fanotify_init " + audit + " && grep -q CAP_SETUID:keyctl " + audit +
                   "; do sleep 0.05; done; echo recorded"},
      .extra_env = {{"QUORVANCE_STATE_DIR", d.state}, {"HOME", dir.path()},
                    {"QUORVANCE_SESSION_ID", "0123456789abcdef0123456789abcdef"}},
      .timeout = 120s});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string run_log = base::ReadFile(dir.Join("run.log")).value_or("");
  EXPECT_EQ(r->exit_code, 0) << r->err << run_log;
  EXPECT_NE(r->out.find("recorded\n"), std::string::npos) << r->out << run_log;
  EXPECT_EQ(run_log.find("not in the daemon's audit log"), std::string::npos) << run_log;
  std::vector<std::string> targets;
  for (const auto& line : base::Split(base::ReadFile(audit).value_or(""), "\n")) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || e.value("scope", "") != "protect") continue;
    EXPECT_EQ(e.value("kind", ""), "denied.once") << line;
    EXPECT_EQ(e.value("reason", ""), "run-filter") << line;
    EXPECT_EQ(e.value("session_id", ""), "0123456789abcdef0123456789abcdef") << line;
    targets.push_back(e.value("target", ""));
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"capability:CAP_SETUID:keyctl", "capability:CAP_SYS_ADMIN:fanotify_init"}))
      << d.Log();
}

// Whether a "sleep 300" runs as its terminal's foreground process group.
bool sleepHoldsItsTerminal() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    if (base::ReadFile("/proc/" + pid + "/cmdline").value_or("") != std::string("sleep\0" "300\0", 10)) continue;
    // After "(comm)": state ppid pgrp session tty_nr tpgid.
    std::string stat = base::ReadFile("/proc/" + pid + "/stat").value_or("");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto f = base::Split(std::string_view(stat).substr(close + 2), " ");
    if (f.size() > 5 && f[2] == f[5]) return true;
  }
  return false;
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
  // Ctrl-Z stops only what holds the terminal: typed before the shell has
  // handed the terminal to sleep, it reaches the shell, which ignores it.
  EXPECT_TRUE(testing::Eventually([] { return sleepHoldsItsTerminal(); })) << term.Screen();
  term.Keys({"C-z"});
  EXPECT_TRUE(term.WaitFor("Stopped")) << term.Screen();
  term.Type("fg");
  EXPECT_TRUE(term.WaitFor("sleep 300\n")) << term.Screen();
  EXPECT_TRUE(testing::Eventually([] { return sleepHoldsItsTerminal(); })) << term.Screen();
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

// More runs of one user at once than the broker holds watches for: each run
// either starts its agent, which runs to its end (no child of it killed for
// a busy broker), or is refused at its start with one line saying the broker
// is busy, before its agent runs. Runs killed under their agent and runs
// that end leave no session behind: every session's watch is lifted.
TEST(RunSupervisor, ManyRunsOfOneUserEndTheirSessionsAndKillNoAgentForBusy) {
  testing::OrgDaemon d;
  base::TempDir dir;
  const std::string fifo = dir.Join("release");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr int kRuns = 72;  // past the 64 long polls a user may hold
  struct Run {
    pid_t pid = -1;
    std::string out, err;
  };
  std::vector<Run> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs[i].out = dir.Join("out-" + std::to_string(i));
    runs[i].err = dir.Join("err-" + std::to_string(i));
    // A child of the agent registers, then the agent waits for the release.
    runs[i].pid = testing::Spawn(
        {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log", "-", "--", "sh", "-c",
         "/bin/true && echo started $$ && read x < " + fifo + "; /bin/true && echo done"},
        {{"QUORVANCE_STATE_DIR", d.state}, {"HOME", dir.path()}}, runs[i].err, {.stdout_file = runs[i].out});
  }
  auto text = [](const std::string& f) { return base::ReadFile(f).value_or(""); };
  std::vector<int> status(kRuns, -1);
  auto started = [&](int i) { return text(runs[i].out).find("started ") != std::string::npos; };
  auto settled = [&](int i) {
    if (status[i] == -1) {
      int st;
      if (waitpid(runs[i].pid, &st, WNOHANG) == runs[i].pid) status[i] = st;
    }
    return status[i] != -1 || started(i);
  };
  ASSERT_TRUE(testing::Eventually(
      [&] {
        for (int i = 0; i < kRuns; ++i) {
          if (!settled(i)) return false;
        }
        return true;
      },
      240s, 50ms))
      << d.Log();
  // Some runs are killed under their waiting agent: it dies with its run.
  std::set<int> killed;
  for (int i = 0; i < kRuns; i += 9) {
    if (status[i] == -1) {
      ::kill(runs[i].pid, SIGKILL);
      killed.insert(i);
    }
  }
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  for (int i = 0; i < kRuns; ++i) {
    if (status[i] == -1) status[i] = testing::WaitExit(runs[i].pid, 240s);
  }
  int ran = 0, refused = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const std::string out = text(runs[i].out), err = text(runs[i].err);
    EXPECT_EQ(err.find("register child pid"), std::string::npos) << err;
    if (killed.contains(i)) continue;
    if (started(i)) {
      ++ran;
      EXPECT_TRUE(WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0) << status[i] << "\n" << err;
      EXPECT_NE(out.find("done"), std::string::npos) << out << err;
    } else {
      ++refused;
      EXPECT_NE(status[i], 0);
      // A broker flooded on a loaded host may not answer the hold in time:
      // that run too is refused before its agent runs, with the line why.
      const std::string at = "the broker at 127.0.0.1:" + std::to_string(d.port);
      EXPECT_TRUE(err.find("quorvance run: " + at + " is busy: ") != std::string::npos ||
                  err.find("quorvance run: cannot register with the broker at ") != std::string::npos ||
                  err.find("quorvance run: cannot hold the watch at " + at + ": no answer from the broker\n") !=
                      std::string::npos)
          << err;
    }
  }
  EXPECT_GT(ran, 0);
  EXPECT_GT(refused, 0);
  // Every session's watch is lifted, by its run or by the daemon once its
  // root has gone.
  auto open_sessions = [&] {
    std::map<std::string, int> watches;  // "pid=N" -> adds minus removes
    for (const auto& e : d.Audit()) {
      const std::string kind = e.value("kind", ""), reason = e.value("reason", "");
      const std::string pid = reason.substr(0, reason.find(';'));
      if (kind == "watch.add" && !e.value("session_id", "").empty()) ++watches[pid];
      if (kind == "watch.remove") --watches[pid];
    }
    std::vector<std::string> open;
    for (const auto& [pid, n] : watches) {
      if (n > 0) open.push_back(pid);
    }
    return open;
  };
  EXPECT_TRUE(testing::Eventually([&] { return open_sessions().empty(); }, 15s, 100ms))
      << open_sessions().size() << " sessions still open, first " << open_sessions().front() << "\n"
      << d.Log().substr(d.Log().size() > 20000 ? d.Log().size() - 20000 : 0);
}

}  // namespace
}  // namespace quorvance::it_run_supervisor
