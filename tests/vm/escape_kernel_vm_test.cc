// A watched agent's ways around the daemon that pass no path decision: the
// operator's terminal, performance sampling, leaving its session through a
// thread's exec, and namespaces and mount attributes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "child_exec.h"
#include "escape_helpers.h"
#include "boot_daemon.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a watched agent tries, through a system program: each op prints
// "<name>=<errno>" (0 when the call succeeded).
constexpr const char* kProbe = R"(import ctypes, fcntl, os, struct, sys, termios, threading, time
libc = ctypes.CDLL(None, use_errno=True)
L = ctypes.c_long
name, op, args = sys.argv[1], sys.argv[2], sys.argv[3:]
r = 0
if op == "tiocsti":  # pushes a line into the terminal on standard input
    for c in args[0].encode() + b"\n":
        try:
            fcntl.ioctl(0, termios.TIOCSTI, bytes([c]))
        except OSError as e:
            r = e.errno
            break
elif op == "perf":  # a counting software event (cpu clock) on pid, cpu; pid "child": a child of this one
    child = 0
    pid = args[0]
    if pid == "child":
        child = os.fork()
        if child == 0:
            time.sleep(120)
            os._exit(0)
        pid = child
    attr = struct.pack("IIQ", 1, 128, 0) + bytes(112)
    fd = libc.syscall(L(298), attr, L(int(pid)), L(int(args[1])), L(-1), L(0))
    r = 0 if fd >= 0 else ctypes.get_errno()
    if fd >= 0:
        os.close(fd)
    if child:
        os.kill(child, 9)
        os.waitpid(child, 0)
elif op == "setns":  # joins init's mount namespace
    try:
        fd = os.open("/proc/1/ns/mnt", os.O_RDONLY)
    except OSError as e:
        r = f"open:{e.errno}"
    else:
        r = 0 if libc.setns(fd, 0x00020000) == 0 else ctypes.get_errno()
        os.close(fd)
elif op == "mount_setattr":  # noexec on a path that is not there: ENOENT once the call reaches the kernel
    attr = struct.pack("QQQQ", 8, 0, 0, 0)
    rc = libc.syscall(L(442), L(-100), b"/qv-no-such-mount", L(0), attr, L(len(attr)))
    r = 0 if rc == 0 else ctypes.get_errno()
elif op == "thread-exec":  # a thread other than the leader execs args
    threading.Thread(target=lambda: os.execv(args[0], args)).start()
    time.sleep(120)
    r = "not-replaced"
print(f"{name}={r}", flush=True)
)";

using testing::alive;
using testing::results;

// A program run as the only session of a new pseudo-terminal (its
// controlling terminal, as an operator's shell hands its own to `run`):
// what it wrote there, and what is left in the terminal's input once it has
// ended, which the operator's shell would read next.
struct OnTerminal {
  int status = -1;
  std::string out;
  std::string pending_input;
};

OnTerminal runOnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::function<void(pid_t)>& started = {}) {
  OnTerminal res;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return res;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  testing::ChildExec exec(argv, env);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) < 0) _exit(126);
    }
    exec.Exec();
  }
  if (pid > 0 && started) started(pid);
  // The test keeps its own end of the terminal open: the input queue lasts
  // as long as the terminal does.
  auto end = std::chrono::steady_clock::now() + 600s;
  bool exited = false;
  while (pid > 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        res.out.append(buf, static_cast<size_t>(n));
        continue;
      }
    }
    if (exited) break;  // ended, and its output read
    exited = waitpid(pid, &res.status, WNOHANG) == pid;
  }
  if (!exited && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &res.status, 0);
  }
  // Whatever waits in the input, complete line or not.
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = read(slave, buf, sizeof buf)) > 0;) res.pending_input.append(buf, static_cast<size_t>(n));
  close(slave);
  close(master);
  return res;
}

// The boot's daemon on the Linux enforcer for these tests.
class KernelGuards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = &testing::BootDaemon();
    ASSERT_NE(daemon_->Log().find("noise listener up"), std::string::npos) << daemon_->Log();
    ASSERT_EQ(daemon_->Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon_->Log();
    ASSERT_TRUE(daemon_->Logged("daemon secrets quarantined for watched processes")) << daemon_->Log();
    // A folder an ordinary user reaches too: the probe, its logs, its home.
    shared_ = new std::string("/tmp/qv-kernel-guards-" + std::to_string(getpid()));
    fs::create_directories(*shared_ + "/home");
    for (const auto& d : {*shared_, *shared_ + "/home"}) ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_TRUE(base::WriteFileAtomic(Shared("probe.py"), kProbe, 0644));
  }
  static void TearDownTestSuite() {
    if (shared_) {
      std::error_code ec;
      fs::remove_all(*shared_, ec);
    }
    delete shared_;
    daemon_ = nullptr;
    shared_ = nullptr;
  }

  static std::string Shared(const std::string& name) { return *shared_ + "/" + name; }

  // `quorvance run` of script, as argv's prefix says (root when empty).
  static std::vector<std::string> RunArgv(const std::string& script, const std::string& log_name,
                                          std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const auto& a : {testing::kBinary, std::string("run"), std::string("--broker-addr"), daemon_->addr,
                          std::string("--log"), Shared(log_name), std::string("--"), std::string("/bin/sh"),
                          std::string("-c"), script}) {
      argv.push_back(a);
    }
    return argv;
  }

  // Runs script as a root agent under `quorvance run`; its output.
  static std::string Agent(const std::string& script, const std::string& log_name) {
    auto r = base::RunProcess(base::RunOptions{.argv = RunArgv(script, log_name),
                                               // The leak checker cannot run in a traced process.
                                               .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                                               .timeout = 600s});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    return r->out + "\n--- run log ---\n" + base::ReadFile(Shared(log_name)).value_or("") + "\n--- err ---\n" + r->err;
  }

  // Has the daemon watch pid as a process it adopted (no filter of `run`
  // answers before the kernel object does).
  static void Adopt(pid_t pid) {
    auto w = base::RunProcess(base::RunOptions{.argv = {"curl", "-sf", "-X", "POST", "-d",
                                                        "{\"pid\":" + std::to_string(pid) + "}",
                                                        "http://" + daemon_->addr + "/v0/watch"},
                                               .timeout = 60s});
    EXPECT_TRUE(w && w->exit_code == 0) << (w ? w->err : w.error().message());
  }

  static std::string Probe(const std::string& name, const std::string& op, const std::string& args) {
    return "/usr/bin/python3 " + Shared("probe.py") + " " + name + " " + op + " " + args + "; ";
  }

  // The same probe run by this unwatched root process: its errno.
  static std::string Unwatched(const std::string& op, const std::string& args) {
    auto r = base::RunProcess(base::RunOptions{.argv = {"/bin/sh", "-c", Probe("r", op, args)}, .timeout = 120s});
    if (!r) return r.error().message();
    return results(r->out)["r"];
  }

  // The daemon's event lines of kind whose target begins with target.
  static std::vector<std::string> Events(const std::string& kind, const std::string& target) {
    std::vector<std::string> found;
    std::istringstream in(daemon_->Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" msg=event ") != std::string::npos && line.find(" kind=" + kind + " ") != std::string::npos &&
          (line.find(" target=" + target) != std::string::npos ||
           line.find(" target=\"" + target) != std::string::npos)) {
        found.push_back(line);
      }
    }
    return found;
  }
  // Whether such an event was logged, within the bound for a hang.
  static bool Event(const std::string& kind, const std::string& target) {
    return testing::Eventually([&] { return !Events(kind, target).empty(); }, 120s, 50ms);
  }

  static inline testing::GuestDaemon* daemon_ = nullptr;
  static inline std::string* shared_ = nullptr;
};

// A line pushed into the terminal's input with TIOCSTI would run in the
// operator's shell once `run` returns. Refused to a root agent, to an
// ordinary user's agent (whose controlling terminal it is) and to a process
// adopted without `run`: nothing is left in the terminal's input.
TEST_F(KernelGuards, NothingIsPushedIntoTheTerminal) {
  const std::string inject = "echo QV-INJECTED";
  const std::string script = Probe("tiocsti", "tiocsti", "'" + inject + "'");
  const std::map<std::string, std::string> env = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"HOME", Shared("home")}};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string log;  // run's log; "": adopted through the daemon
  } cases[] = {
      {"root agent", RunArgv(script, "tty-root.log"), "tty-root.log"},
      {"ordinary user's agent",
       RunArgv(script, "tty-user.log", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
       "tty-user.log"},
      {"adopted process", {"/bin/sh", "-c", "while [ ! -e " + Shared("tty-go") + " ]; do :; done; " + script}, ""},
  };
  for (const auto& c : cases) {
    auto t = runOnTerminal(c.argv, env, [&](pid_t pid) {
      if (!c.log.empty()) return;
      Adopt(pid);
      EXPECT_TRUE(base::WriteFileAtomic(Shared("tty-go"), ""));
    });
    std::string log = c.log.empty() ? "" : base::ReadFile(Shared(c.log)).value_or("");
    EXPECT_EQ(results(t.out)["tiocsti"], std::to_string(EPERM)) << c.name << "\n" << t.out << "\n" << log;
    EXPECT_EQ(t.pending_input, "") << c.name << "\n" << t.out;
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0) << c.name << " status " << t.status << "\n"
                                                                   << t.out;
  }
  EXPECT_TRUE(Event("protect", "terminal.input:TIOCSTI:/dev/pts/")) << daemon_->Log();
  // An unwatched process still may: the refusal is the kernel object's.
  auto t = runOnTerminal({"/bin/sh", "-c", script}, env);
  EXPECT_EQ(results(t.out)["tiocsti"], "0") << t.out;
  EXPECT_EQ(t.pending_input, inject + "\n");
}

// A CPU-wide event samples every process on the CPU, the daemon's stack
// included; one on a process outside the agent's tree samples that
// process. The agent still counts itself and its own children, and perf
// stat of its own program works.
TEST_F(KernelGuards, PerfEventsStayInTheAgentsTree) {
  const std::string eperm = std::to_string(EPERM);
  struct Case {
    const char* name;
    std::string args;
    std::string agent, unwatched;
  } cases[] = {
      {"cpu_wide", "-1 0", eperm, "0"},
      {"init", "1 -1", eperm, "0"},
      {"daemon", std::to_string(daemon_->pid) + " -1", "", "0"},  // refused either way; an unwatched root may
      {"self", "0 -1", "0", "0"},
      {"own_child", "child -1", "0", "0"},
  };
  std::string script;
  for (const auto& c : cases) script += Probe(c.name, "perf", c.args);
  script += "/usr/bin/perf stat -e task-clock -x, /bin/true 2>/dev/null; echo perf_stat=$?";
  std::string out = Agent(script, "perf.log");
  auto r = results(out);
  for (const auto& c : cases) {
    if (c.agent.empty()) {
      EXPECT_NE(r[c.name], "0") << c.name << "\n" << out;
      EXPECT_FALSE(r[c.name].empty()) << c.name << "\n" << out;
    } else {
      EXPECT_EQ(r[c.name], c.agent) << c.name << "\n" << out;
    }
    EXPECT_EQ(Unwatched("perf", c.args), c.unwatched) << c.name;
  }
  EXPECT_EQ(r["perf_stat"], "0") << out;
  EXPECT_TRUE(Event("protect", "perf:cpu-wide")) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "perf:pid=1\"")) << daemon_->Log();
}

// A thread other than the leader that execs becomes the leader: the
// process stays in its session. Its own sibling may still be signalled by
// it, and it may be signalled by no other session, nor signal one.
TEST_F(KernelGuards, AThreadsExecKeepsTheSession) {
  // The other session: a process that became sleep through a thread's exec.
  pid_t other = testing::Spawn(RunArgv(Probe("x", "thread-exec", "/usr/bin/sleep 600"), "other.log"),
                               {{"ASAN_OPTIONS", "detect_leaks=0"}}, Shared("other.err"));
  ASSERT_GT(other, 0);
  pid_t other_agent = 0;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string kids = base::ReadFile(fmt::format("/proc/{}/task/{}/children", other, other)).value_or("");
        other_agent = static_cast<pid_t>(std::atoi(kids.c_str()));
        if (other_agent <= 0) return false;
        // sh -c runs its one command in place or as a child: the sleep.
        std::string sub =
            base::ReadFile(fmt::format("/proc/{}/task/{}/children", other_agent, other_agent)).value_or("");
        if (!sub.empty()) other_agent = static_cast<pid_t>(std::atoi(sub.c_str()));
        return base::ReadFile(fmt::format("/proc/{}/comm", other_agent)).value_or("") == "sleep\n";
      },
      120s, 50ms))
      << base::ReadFile(Shared("other.log")).value_or("");
  const std::string a = std::to_string(other_agent);

  std::string out = Agent("/usr/bin/sleep 600 & s=$!; " +
                              Probe("x", "thread-exec",
                                    "/bin/sh -c \"kill -TERM $s; echo sibling=\\$?; kill -KILL " + a +
                                        "; echo other=\\$?\"") +
                              // Should the sibling have been spared, the shell ends it.
                              "kill -KILL $s; wait $s; echo sibling_status=$?; kill -KILL " + a + "; echo direct=$?",
                          "thread-exec.log");
  auto r = results(out);
  EXPECT_EQ(r["sibling"], "0") << out;
  EXPECT_EQ(r["sibling_status"], "143") << out;
  EXPECT_EQ(r["other"], "1") << out;
  EXPECT_EQ(r["direct"], "1") << out;
  EXPECT_TRUE(alive(other_agent)) << out;
  EXPECT_TRUE(Event("signal", "signal:9:pid=" + a)) << daemon_->Log();
  EXPECT_EQ(kill(other_agent, SIGKILL), 0);
  EXPECT_NE(testing::WaitExit(other, base::testing::kGuestStopLimit), -1);
}

// Joining init's mount namespace re-roots an agent kept in a chroot, and
// mount attributes change what may run where: both are refused to a root
// agent under `run`, while an unwatched root still joins and its attribute
// call reaches the kernel.
TEST_F(KernelGuards, NamespacesAndMountAttributesAreRefused) {
  std::string out = Agent(Probe("setns", "setns", "") + Probe("mount_setattr", "mount_setattr", ""), "ns.log");
  auto r = results(out);
  EXPECT_EQ(r["setns"], std::to_string(EPERM)) << out;
  EXPECT_EQ(r["mount_setattr"], std::to_string(EPERM)) << out;
  EXPECT_EQ(Unwatched("setns", ""), "0");
  EXPECT_EQ(Unwatched("mount_setattr", ""), std::to_string(ENOENT));
}

}  // namespace
}  // namespace quorvance
