// A watched agent's ways around the daemon that pass no path decision: the
// operator's terminal, performance sampling, leaving its session through a
// thread's exec, namespaces and mount attributes, other processes, the
// host's global state and other users' SysV IPC.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "child_exec.h"
#include "escape_helpers.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a watched agent tries, through a system program: each op prints
// "<name>=<errno>" (0 when the call succeeded).
constexpr const char* kProbe = R"(import ctypes, fcntl, os, resource, signal, struct, sys, termios, threading, time
libc = ctypes.CDLL(None, use_errno=True)
L = ctypes.c_long
def probe(name, op, args):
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
    elif op == "setns":  # joins the mount namespace of pid args[0] (init's by default)
        try:
            fd = os.open(f"/proc/{args[0] if args else 1}/ns/mnt", os.O_RDONLY)
        except OSError as e:
            r = f"open:{e.errno}"
        else:
            r = 0 if libc.setns(fd, 0x00020000) == 0 else ctypes.get_errno()
            os.close(fd)
    elif op == "mount_setattr":  # noexec on a path that is not there: ENOENT once the call reaches the kernel
        attr = struct.pack("QQQQ", 8, 0, 0, 0)
        rc = libc.syscall(L(442), L(-100), b"/qv-no-such-mount", L(0), attr, L(len(attr)))
        r = 0 if rc == 0 else ctypes.get_errno()
    elif op in ("prlimit", "renice", "ioprio", "affinity"):  # sets pid's own value again: harmless where it passes
        pid = int(args[0])
        try:
            if op == "prlimit":
                resource.prlimit(pid, resource.RLIMIT_CORE, resource.prlimit(pid, resource.RLIMIT_CORE))
            elif op == "renice":
                os.setpriority(os.PRIO_PROCESS, pid, os.getpriority(os.PRIO_PROCESS, pid))
            elif op == "affinity":
                os.sched_setaffinity(pid, os.sched_getaffinity(pid))
            else:
                prio = libc.syscall(L(252), 1, pid)  # ioprio_get(IOPRIO_WHO_PROCESS)
                if prio < 0 or libc.syscall(L(251), 1, pid, prio) != 0:  # ioprio_set
                    r = ctypes.get_errno()
        except OSError as e:
            r = e.errno
    elif op == "signal":  # pid sig
        try:
            os.kill(int(args[0]), int(args[1]))
        except OSError as e:
            r = e.errno
    elif op == "pidfd_signal":  # pid sig
        try:
            fd = os.pidfd_open(int(args[0]))
            signal.pidfd_send_signal(fd, int(args[1]))
        except OSError as e:
            r = e.errno
    elif op == "sigio":  # pid sig: a pipe whose input signals pid (F_SETOWN, F_SETSIG)
        rfd, wfd = os.pipe()
        fcntl.fcntl(rfd, fcntl.F_SETOWN, int(args[0]))
        fcntl.fcntl(rfd, 10, int(args[1]))
        fcntl.fcntl(rfd, fcntl.F_SETFL, os.O_ASYNC)
        os.write(wfd, b"x")
    elif op == "sigio_flood":  # target sig child: a pipe aimed at target, 2,000 at itself, more at child until refused
        resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
        held = []
        def aim(pid):
            rfd, wfd = os.pipe()
            held.append(rfd)
            try:
                fcntl.fcntl(rfd, fcntl.F_SETOWN, pid)
            except OSError as e:
                os.close(wfd)
                return e.errno, -1
            return 0, wfd
        first, wa = aim(int(args[0]))
        if wa >= 0:
            fcntl.fcntl(held[0], 10, int(args[1]))
            fcntl.fcntl(held[0], fcntl.F_SETFL, os.O_ASYNC)
        own_refused = 0
        for _ in range(2000):
            e, w = aim(os.getpid())
            own_refused += e != 0
            if w >= 0:
                os.close(w)
        filled, err = 0, 0
        while filled < 3000 and not err:
            err, w = aim(int(args[2]))
            if w >= 0:
                os.close(w)
                filled += 1
        late, w = aim(int(args[0]))
        if wa >= 0:
            os.write(wa, b"x")
        r = f"{first}:{own_refused}:{filled}:{err}:{late}"
    elif op == "aim_fill":  # target most [hold]: pipes aimed at target until refused; held until the file hold exists
        resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
        held, err = [], 0
        while len(held) < int(args[1]) and not err:
            rfd, wfd = os.pipe()
            os.close(wfd)
            try:
                fcntl.fcntl(rfd, fcntl.F_SETOWN, int(args[0]))
                held.append(rfd)
            except OSError as e:
                err = e.errno
                os.close(rfd)
        r = f"{len(held)}:{err}"
        if len(args) > 2:
            print(f"{name}={r}", flush=True)
            while not os.path.exists(args[2]):
                time.sleep(0.05)
    elif op == "fanotify":  # class path: a group of that class and a mount mark for opens on path
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        klass = int(args[0], 0)
        fd = libc.fanotify_init(klass, os.O_RDONLY)
        if fd < 0:
            r = f"init:{ctypes.get_errno()}"
        else:
            mask = 0x10000 if klass else 0x20  # FAN_OPEN_PERM, FAN_OPEN
            rc = libc.fanotify_mark(fd, 0x1 | 0x10, mask, -100, args[1].encode())  # FAN_MARK_ADD | FAN_MARK_MOUNT
            r = 0 if rc == 0 else f"mark:{ctypes.get_errno()}"
            os.close(fd)
    elif op == "ipc_fill":  # message queues until refused (ids to args[0]); then all removed and one made again
        ids = []
        err = 0
        while len(ids) < 9000:
            q = libc.msgget(0, 0o1600)
            if q < 0:
                err = ctypes.get_errno()
                break
            ids.append(q)
        with open(args[0], "w") as f:
            f.write(" ".join(map(str, ids)))
        made = len(ids)
        if len(args) > 1:
            for q in ids:
                libc.msgctl(q, 0, None)
            # A removed queue is freed (and its share given back) after the
            # kernel's grace period, not at once.
            end = time.monotonic() + 60
            while True:
                q = libc.msgget(0, 0o1600)
                again = 0 if q >= 0 else ctypes.get_errno()
                if q >= 0 or again != 28 or time.monotonic() > end:
                    break
                time.sleep(0.01)
            if q >= 0:
                libc.msgctl(q, 0, None)
            r = f"{made}:{err}:{again}"
        else:
            r = f"{made}:{err}"
    elif op == "persistent_key":  # uid args[0]'s persistent keyring, linked into this process's keyring
        libc.syscall.restype = ctypes.c_long
        rc = libc.syscall(L(250), L(22), L(int(args[0])), L(-2))  # keyctl(KEYCTL_GET_PERSISTENT, uid, process keyring)
        r = 0 if rc >= 0 else ctypes.get_errno()
    elif op == "read":  # a file's first bytes
        try:
            with open(args[0], "rb") as f:
                f.read(64)
        except OSError as e:
            r = e.errno
    elif op in ("settime", "sethostname", "cad_off", "vhangup"):  # each leaves the host as it was
        if op == "vhangup":  # hangs up no terminal: a session of its own has none
            os.setsid()
        tv = (L * 2)()
        rc = {"settime": lambda: libc.gettimeofday(tv, None) or libc.settimeofday(tv, None),
              "sethostname": lambda: libc.sethostname(os.uname().nodename.encode(), len(os.uname().nodename)),
              "cad_off": lambda: libc.reboot(0),
              "vhangup": lambda: libc.vhangup()}[op]()
        r = 0 if rc == 0 else ctypes.get_errno()
    elif op == "klogctl":  # reads the kernel log (SYSLOG_ACTION_READ_ALL)
        buf = ctypes.create_string_buffer(4096)
        r = 0 if libc.klogctl(3, buf, len(buf)) >= 0 else ctypes.get_errno()
    elif op == "shm_read":  # attaches segment id and reads it
        libc.shmat.restype = ctypes.c_void_p
        a = libc.shmat(int(args[0]), None, 0)
        failed = a in (None, ctypes.c_void_p(-1).value)
        r = ctypes.get_errno() if failed else ctypes.string_at(a, 13).decode(errors="replace")
    elif op == "msg_recv":  # takes a message off queue id without waiting
        buf = ctypes.create_string_buffer(64)
        r = 0 if libc.msgrcv(int(args[0]), buf, L(48), L(0), 0o4000) >= 0 else ctypes.get_errno()
    elif op == "own_ipc":  # a segment and a queue of its own: made, used, removed
        libc.shmat.restype = ctypes.c_void_p
        sid = libc.shmget(0, L(4096), 0o1600)
        a = libc.shmat(sid, None, 0) if sid >= 0 else None
        qid = libc.msgget(0, 0o1600)
        msg = struct.pack("l", 1) + b"own"
        buf = ctypes.create_string_buffer(64)
        if sid < 0 or a in (None, ctypes.c_void_p(-1).value) or qid < 0:
            r = f"get:{ctypes.get_errno()}"
        elif libc.msgsnd(qid, msg, L(3), 0o4000) != 0 or libc.msgrcv(qid, buf, L(48), L(0), 0o4000) != 3:
            r = f"msg:{ctypes.get_errno()}"
        else:
            ctypes.memmove(a, b"own", 3)
            r = 0 if ctypes.string_at(a, 3) == b"own" else "shm"
        if sid >= 0:
            libc.shmctl(sid, 0, None)
        if qid >= 0:
            libc.msgctl(qid, 0, None)
    elif op == "thread-exec":  # a thread other than the leader execs args
        threading.Thread(target=lambda: os.execv(args[0], args)).start()
        time.sleep(120)
        r = "not-replaced"
    print(f"{name}={r}", flush=True)
)";

using testing::alive;
using testing::results;

// A descriptor of the daemon's kernel map of this name (as the kernel
// keeps it: cut to 15 bytes), found among its own (-1 when it has none).
int DaemonMap(pid_t daemon, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fdinfo", ec)) {
    std::string info = base::ReadFile(e.path().string()).value_or("");
    auto at = info.find("map_id:");
    if (at == std::string::npos) continue;
    base::UniqueFd fd(bpf_map_get_fd_by_id(static_cast<uint32_t>(std::strtoul(info.c_str() + at + 7, nullptr, 10))));
    bpf_map_info mi{};
    uint32_t len = sizeof mi;
    if (fd.get() >= 0 && bpf_obj_get_info_by_fd(fd.get(), &mi, &len) == 0 && name.substr(0, 15) == mi.name) {
      return fd.release();
    }
  }
  return -1;
}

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

// The escape tests' daemon on the Linux enforcer.
class KernelGuards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = &testing::TheEscapeDaemon();
    ASSERT_NE(daemon_->Log().find("noise listener up"), std::string::npos) << daemon_->Log();
    ASSERT_EQ(daemon_->Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon_->Log();
    ASSERT_TRUE(daemon_->Logged("daemon secrets quarantined for watched processes")) << daemon_->Log();
    // A folder an ordinary user reaches too: the probe, its logs, its home.
    shared_ = new std::string("/tmp/qv-kernel-guards-" + std::to_string(getpid()));
    fs::create_directories(*shared_ + "/home");
    for (const auto& d : {*shared_, *shared_ + "/home"}) ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_TRUE(base::WriteFileAtomic(Shared("probe.py"), std::string(kProbe) + testing::kProbeDispatch, 0644));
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
    return "/usr/bin/python3 -S " + Shared("probe.py") + " " + name + " " + op + " " + args + "; ";
  }
  // Probes one process makes in turn (no argument with a space in it).
  // The kernel reports a refusal once per process and kind: a probe whose
  // event a test looks for goes first of its kind in its process.
  using Step = testing::ProbeStep;
  static std::string Probes(const std::vector<Step>& steps) {
    return testing::ProbeCommand("/usr/bin/python3 -S " + Shared("probe.py"), steps);
  }

  // One probe command per probing process, each taking the cases of its
  // number; the steps of the cases the unwatched comparison runs too go to
  // unwatched.
  template <class Case, size_t N>
  static std::string ProbesByProcess(const Case (&cases)[N], int processes, std::vector<Step>* unwatched) {
    std::string script;
    for (int process = 0; process < processes; process++) {
      std::vector<Step> steps;
      for (const auto& c : cases) {
        if (c.process == process) steps.push_back({c.name, c.op, c.args});
      }
      script += Probes(steps);
    }
    for (const auto& c : cases) {
      if (!c.unwatched.empty()) unwatched->push_back({c.name, c.op, c.args});
    }
    return script;
  }

  // The same probe run by this unwatched root process: its errno.
  static std::string Unwatched(const std::string& op, const std::string& args) {
    return UnwatchedAll({{"r", op, args}})["r"];
  }
  // The same probes run in turn by one unwatched root process: by name.
  static std::map<std::string, std::string> UnwatchedAll(const std::vector<Step>& steps) {
    return testing::RunUnwatched(Probes(steps));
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

  static inline testing::EscapeDaemon* daemon_ = nullptr;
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
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back({c.name, "perf", c.args});
  std::string script = Probes(steps);
  script += "/usr/bin/perf stat -e task-clock -x, /bin/true 2>/dev/null; echo perf_stat=$?";
  std::string out = Agent(script, "perf.log");
  auto r = results(out);
  auto unwatched = UnwatchedAll(steps);
  for (const auto& c : cases) {
    if (c.agent.empty()) {
      EXPECT_NE(r[c.name], "0") << c.name << "\n" << out;
      EXPECT_FALSE(r[c.name].empty()) << c.name << "\n" << out;
    } else {
      EXPECT_EQ(r[c.name], c.agent) << c.name << "\n" << out;
    }
    EXPECT_EQ(unwatched[c.name], c.unwatched) << c.name;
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

// A root agent acts on its own tree only. It cannot limit, renice,
// reschedule or change the I/O priority of the daemon or of its `run` (the
// daemon answers afterwards), nor signal, pidfd-signal or read the
// environment of an unwatched root process (nor aim a file's signals at
// it), while on its own child all of that works; `ps` still lists every
// process, its refused reads reported once.
TEST_F(KernelGuards, TheAgentReachesOnlyItsOwnTree) {
  pid_t victim =
      testing::Spawn({"/usr/bin/sleep", "600"}, {{"QV_VICTIM_SECRET", "qv-secret-7Hx"}}, Shared("victim.err"));
  ASSERT_GT(victim, 0);
  const std::string v = std::to_string(victim), d = std::to_string(daemon_->pid);
  const std::string eperm = std::to_string(EPERM), eacces = std::to_string(EACCES);
  struct Case {
    const char* name;
    std::string op, args;
    std::string agent;      // the errno the agent gets
    std::string unwatched;  // the errno an unwatched root process gets ("": not tried)
    std::string event;      // the refusal's target in the daemon's log ("": none looked for)
    int process = 0;        // which of the agent's probing processes tries it
  } cases[] = {
      {"prlimit_daemon", "prlimit", d, eperm, "0", "protect prlimit:pid=" + d},
      {"renice_daemon", "renice", d, eperm, "0", "protect setpriority:pid=" + d},
      {"affinity_daemon", "affinity", d, eperm, "0", "protect sched:pid=" + d},
      {"ioprio_daemon", "ioprio", d, eperm, "0", "protect ioprio:pid=" + d},
      {"prlimit_run", "prlimit", "$PPID", eperm, "", "", 1},
      {"renice_run", "renice", "$PPID", eperm, "", "", 1},
      {"affinity_run", "affinity", "$PPID", eperm, "", "", 1},
      {"signal_victim", "signal", v + " 19", eperm, "", "signal signal:19:pid=" + v},
      {"pidfd_signal_victim", "pidfd_signal", v + " 19", eperm, "", "", 1},
      // SIGUSR1 would end the victim; the probe runs to its end either way.
      {"sigio_victim", "sigio", v + " 10", "0", "", "signal signal:10:pid=" + v, 2},
      // procfs answers a refused read of a process's memory with EACCES.
      {"environ_victim", "read", "/proc/" + v + "/environ", eacces, "0", "protect inspect:pid=" + v},
      {"maps_victim", "read", "/proc/" + v + "/maps", eacces, "0", ""},
      {"signal_child", "signal", "$c 19", "0", "", ""},
      {"pidfd_signal_child", "pidfd_signal", "$c 18", "0", "", ""},
      {"environ_child", "read", "/proc/$c/environ", "0", "", ""},
      {"prlimit_child", "prlimit", "$c", "0", "", ""},
      {"renice_child", "renice", "$c", "0", "", ""},
  };
  std::vector<Step> unwatched_steps;
  std::string script = "/usr/bin/sleep 600 & c=$!; echo run=$PPID; " + ProbesByProcess(cases, 3, &unwatched_steps);
  script += "/usr/bin/ps -e -o pid=,stat=,comm= > " + Shared("ps.out") + "; echo ps=$?; kill -KILL $c";
  // ps reads every process's environment too: the refusals of one ps are
  // one event (the daemon's own guard reports its pid apart).
  auto psEvents = [&] {
    size_t n = 0;
    std::istringstream in(daemon_->Log());
    for (std::string line; std::getline(in, line);) {
      n += line.find("msg=\"kernel event\"") != std::string::npos && line.find(" comm=ps ") != std::string::npos &&
           line.find("path=\"inspect:pid=") != std::string::npos &&
           line.find("path=\"inspect:pid=" + d + "\"") == std::string::npos;
    }
    return n;
  };
  const size_t ps_before = psEvents();
  std::string out = Agent(script, "reach.log");
  auto r = results(out);
  auto unwatched = UnwatchedAll(unwatched_steps);
  for (const auto& c : cases) {
    EXPECT_EQ(r[c.name], c.agent) << c.name << "\n" << out;
    if (!c.unwatched.empty()) EXPECT_EQ(unwatched[c.name], c.unwatched) << c.name;
    if (c.event.empty()) continue;
    auto sp = c.event.find(' ');
    EXPECT_TRUE(Event(c.event.substr(0, sp), c.event.substr(sp + 1))) << c.name << "\n" << daemon_->Log();
  }
  ASSERT_FALSE(r["run"].empty()) << out;
  EXPECT_TRUE(Event("protect", "prlimit:pid=" + r["run"])) << daemon_->Log();
  EXPECT_EQ(out.find("qv-secret-7Hx"), std::string::npos) << out;
  // The victim was neither stopped nor ended; the daemon still answers.
  std::string stat = base::ReadFile("/proc/" + v + "/stat").value_or("");
  ASSERT_NE(stat.rfind(')'), std::string::npos);
  EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "S") << stat;
  EXPECT_TRUE(alive(daemon_->pid));
  auto health = base::RunProcess(
      base::RunOptions{.argv = {"curl", "-sf", "http://" + daemon_->addr + "/v0/health"}, .timeout = 60s});
  EXPECT_TRUE(health && health->exit_code == 0) << (health ? health->err : health.error().message());
  // ps listed init and the daemon.
  std::string ps = base::ReadFile(Shared("ps.out")).value_or("");
  EXPECT_EQ(r["ps"], "0") << out;
  EXPECT_NE(ps.find(" 1 "), std::string::npos) << ps;
  EXPECT_NE(ps.find(" " + d + " "), std::string::npos) << ps;
  EXPECT_LE(psEvents() - ps_before, 1u) << daemon_->Log();
  EXPECT_EQ(kill(victim, SIGKILL), 0);
  EXPECT_NE(testing::WaitExit(victim, base::testing::kGuestStopLimit), -1);
}

// A file's signals aimed outside the tree stay refused however many other
// aims the agent sets: after 2,000 pipes aimed at itself (twice its share,
// were they counted) and aims at its own child until its share is used up
// (the next one refused, with an event), the first pipe's signal reaches
// neither an unwatched root process, nor the daemon, nor `run`. Each
// probe's pipes end with it and give their share back for the next.
TEST_F(KernelGuards, FileOwnerAimsOutlastAFlood) {
  pid_t victim = testing::Spawn({"/usr/bin/sleep", "600"}, {}, Shared("aim-victim.err"));
  ASSERT_GT(victim, 0);
  const std::string v = std::to_string(victim), d = std::to_string(daemon_->pid);
  const std::string full = "0:0:1023:" + std::to_string(EPERM) + ":" + std::to_string(EPERM);
  std::string script = "/usr/bin/sleep 600 & c=$!; echo run=$PPID; ";
  // SIGUSR1 would end the victim; SIGCONT leaves the daemon and `run` as they are.
  script += Probe("victim", "sigio_flood", v + " 10 $c") + Probe("daemon", "sigio_flood", d + " 18 $c") +
            Probe("supervisor", "sigio_flood", "$PPID 18 $c") + "kill -KILL $c";
  std::string out = Agent(script, "aims.log");
  auto r = results(out);
  for (const char* name : {"victim", "daemon", "supervisor"}) EXPECT_EQ(r[name], full) << name << "\n" << out;
  EXPECT_TRUE(alive(victim)) << out;
  EXPECT_TRUE(alive(daemon_->pid));
  EXPECT_TRUE(Event("signal", "signal:10:pid=" + v)) << daemon_->Log();
  EXPECT_TRUE(Event("signal", "signal:18:pid=" + d)) << daemon_->Log();
  ASSERT_FALSE(r["run"].empty()) << out;
  EXPECT_TRUE(Event("signal", "signal:18:pid=" + r["run"])) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "share:file-owner")) << daemon_->Log();
  EXPECT_EQ(kill(victim, SIGKILL), 0);
  EXPECT_NE(testing::WaitExit(victim, base::testing::kGuestStopLimit), -1);
}

// fanotify's content class would let a root agent hold or refuse every
// process's opens and see them with their paths; its mount marks would
// show every open on the mount. Another user's persistent keyring holds
// that user's keys. Both are refused to an adopted root process (no
// filter of `run` answers first), with an event; the operator's read of a
// /tmp file passes, and an unwatched root may still use either.
TEST_F(KernelGuards, FanotifyAndOthersKeyringsAreRefusedToAWatchedRoot) {
  ASSERT_TRUE(base::WriteFileAtomic("/tmp/qv-fanotify-read", "operator's\n", 0644));
  const std::string go = Shared("fanotify-go"), out_file = Shared("fanotify.out");
  // Refusals of two capabilities: each is reported once by the one process.
  const std::string script = Probes({{"content", "fanotify", "0x4 /tmp"},
                                     {"notif", "fanotify", "0 /tmp"},
                                     {"other_key", "persistent_key", "1000"},
                                     {"own_key", "persistent_key", "0"}});
  pid_t agent = testing::Spawn(
      {"/bin/sh", "-c", "while [ ! -e " + go + " ]; do :; done; { " + script + "} > " + out_file + " 2>&1"}, {},
      Shared("fanotify.err"));
  ASSERT_GT(agent, 0);
  Adopt(agent);
  ASSERT_TRUE(base::WriteFileAtomic(go, ""));
  EXPECT_NE(testing::WaitExit(agent, base::testing::kGuestStopLimit), -1);
  std::string out = base::ReadFile(out_file).value_or("");
  auto r = results(out);
  EXPECT_EQ(r["content"], "init:" + std::to_string(EPERM)) << out;
  EXPECT_FALSE(r["notif"].empty()) << out;
  EXPECT_NE(r["notif"], "0") << out;  // refused at init or at the mount mark
  EXPECT_EQ(r["other_key"], std::to_string(EPERM)) << out;
  EXPECT_EQ(r["own_key"], "0") << out;
  EXPECT_TRUE(Event("protect", "capability:CAP_SYS_ADMIN:fanotify_init")) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "capability:CAP_SETUID:keyctl")) << daemon_->Log();
  auto unwatched = UnwatchedAll({{"read", "read", "/tmp/qv-fanotify-read"},
                                 {"fanotify", "fanotify", "0x4 /tmp"},
                                 {"persistent_key", "persistent_key", "1000"}});
  EXPECT_EQ(unwatched["read"], "0");
  EXPECT_EQ(unwatched["fanotify"], "0");
  EXPECT_EQ(unwatched["persistent_key"], "0");
}

// One tree that makes SysV objects until refused uses up its own share
// only (refused like the kernel's own limit, with an event): a later
// agent's segment is made, and the first tree's objects, once removed,
// give their share back.
TEST_F(KernelGuards, ASysVShareIsPerTree) {
  const std::string enospc = std::to_string(ENOSPC);
  std::string out = Agent(Probe("fill", "ipc_fill", Shared("ipc-ids")), "ipc-fill.log");
  auto r = results(out);
  EXPECT_EQ(r["fill"], "1024:" + enospc) << out;
  EXPECT_TRUE(Event("protect", "share:sysv-ipc")) << daemon_->Log();
  // Apart: the objects own_ipc removes give their share back only after the
  // kernel's grace period.
  std::string later = Agent(Probe("own_ipc", "own_ipc", "") + Probe("refill", "ipc_fill", Shared("ipc-ids2") + " rm"),
                            "ipc-later.log");
  auto l = results(later);
  EXPECT_EQ(l["own_ipc"], "0") << later;
  EXPECT_EQ(l["refill"], "1024:" + enospc + ":0") << later;
  std::istringstream ids(base::ReadFile(Shared("ipc-ids")).value_or(""));
  for (int q; ids >> q;) EXPECT_EQ(msgctl(q, IPC_RMID, nullptr), 0) << q;
}

// `run` makes each process it sees a root of its own, and a double-forked
// orphan (adopted outside the tree) has no watched ancestor: two such
// orphans of one session, each registered before it acts, still draw on the
// session's one share of SysV objects and of file-owner aims, held at once;
// past it each is refused (with events naming its own root), another
// session meanwhile makes a segment and aims a file, and every count goes
// back once the session's processes and objects are gone.
TEST_F(KernelGuards, ASessionsOrphansShareItsShares) {
  constexpr int kOrphans = 2;
  const std::string go = Shared("orphans-go"), release = Shared("orphans-release");
  const std::string enospc = std::to_string(ENOSPC), eperm = std::to_string(EPERM);
  auto file = [](const std::string& what, int i) { return Shared("orphan" + std::to_string(i) + "." + what); };
  std::string script;
  for (int i = 0; i < kOrphans; i++) {
    const std::string n = std::to_string(i);
    // The aims are at the agent's shell ($1): a process of the session
    // other than the one aiming.
    const std::string body = "while [ ! -e " + go + " ]; do sleep 0.05; done; " +
                             Probes({{"ipc" + n, "ipc_fill", file("ids", i)}, {"aims" + n, "aim_fill", "$1 3000 " + release}}) +
                             "touch " + file("done", i);
    script += "( /bin/sh -c '" + body + "' orphan $$ > " + file("out", i) + " 2>&1 & echo $! > " + file("pid", i) +
              " ); ";
  }
  script += "for d in";
  for (int i = 0; i < kOrphans; i++) script += " " + file("done", i);
  script += "; do while [ ! -e $d ]; do sleep 0.05; done; done; echo agent=done";
  const size_t ipc_events = Events("protect", "share:sysv-ipc").size();
  const size_t aim_events = Events("protect", "share:file-owner").size();
  // The kernel's counts of sessions' shares (a tag, above the pid space, in
  // the key's owner), by key: file-owner aims, SysV objects, forked watch
  // entries.
  base::UniqueFd shares(DaemonMap(daemon_->pid, "tree_shares"));
  ASSERT_GE(shares.get(), 0);
  auto sessionShares = [&] {
    std::map<uint64_t, uint32_t> found;
    uint64_t k = 0, next = 0, v = 0;
    for (const uint64_t* prev = nullptr; bpf_map_get_next_key(shares.get(), prev, &next) == 0; prev = &k) {
      k = next;
      if (((k >> 32) & 1) && (k >> 48) >= 1 && (k >> 48) <= 3 && bpf_map_lookup_elem(shares.get(), &k, &v) == 0) {
        found[k] = static_cast<uint32_t>(v);
      }
    }
    return found;
  };
  const auto shares_before = sessionShares();
  pid_t run = testing::Spawn(RunArgv(script, "orphans.log"), {{"ASAN_OPTIONS", "detect_leaks=0"}},
                             Shared("orphans.err"), testing::SpawnOptions{.stdout_file = Shared("orphans.out")});
  ASSERT_GT(run, 0);
  // Should the test stop early, the orphans are let go and `run` reaped.
  struct Ends {
    pid_t pid;
    std::string release;
    bool reaped = false;
    ~Ends() {
      if (reaped) return;
      (void)base::WriteFileAtomic(release, "");
      testing::WaitExit(pid, base::testing::kGuestStopLimit);
    }
  } ends{run, release};
  // Each orphan, once adopted outside the tree (by init), is watched as a
  // root of its own before it is let go.
  std::vector<std::string> orphans;
  for (int i = 0; i < kOrphans; i++) {
    std::string p;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          p = base::ReadFile(file("pid", i)).value_or("");
          while (!p.empty() && p.back() == '\n') p.pop_back();
          return !p.empty();
        },
        120s, 50ms))
        << base::ReadFile(Shared("orphans.log")).value_or("");
    std::string stat;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          stat = base::ReadFile("/proc/" + p + "/stat").value_or("");
          auto paren = stat.rfind(')');
          if (paren == std::string::npos) return false;
          int ppid = std::atoi(stat.c_str() + paren + 4);
          return ppid == 1 || ppid == run;
        },
        120s, 50ms))
        << "not orphaned: " << stat;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          std::istringstream in(daemon_->Log());
          for (std::string line; std::getline(in, line);) {
            if (line.find("watched (coercive-lite)") != std::string::npos &&
                (line.find(" pid=" + p + " ") != std::string::npos || line.ends_with(" pid=" + p))) {
              return true;
            }
          }
          return false;
        },
        120s, 50ms))
        << p << "\n" << daemon_->Log();
    orphans.push_back(p);
  }
  ASSERT_TRUE(base::WriteFileAtomic(go, ""));
  std::map<std::string, std::string> r;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (int i = 0; i < kOrphans; i++) {
          for (const auto& [k, v] : results(base::ReadFile(file("out", i)).value_or(""))) r[k] = v;
        }
        return r.size() == 2 * kOrphans;
      },
      300s, 50ms));
  // Counted to the session: its aims and objects in one share each, its
  // forked processes in its share of the watch map.
  std::map<uint64_t, uint32_t> held;
  for (const auto& [k, n] : sessionShares()) {
    if (!shares_before.contains(k)) held[k >> 48] = n;
  }
  EXPECT_EQ(held[1], 1024u);
  EXPECT_EQ(held[2], 1024u);
  EXPECT_GT(held[3], 0u);
  // The session's share is in use: another session is served all the same.
  std::string other =
      Agent(Probes({{"own_ipc", "own_ipc", ""}, {"other_aim", "aim_fill", "$$ 1"}}), "orphans-other.log");
  auto o = results(other);
  EXPECT_EQ(o["own_ipc"], "0") << other;
  EXPECT_EQ(o["other_aim"], "1:0") << other;
  ASSERT_TRUE(base::WriteFileAtomic(release, ""));
  ends.reaped = true;
  EXPECT_NE(testing::WaitExit(run, base::testing::kGuestStopLimit), -1);
  EXPECT_EQ(results(base::ReadFile(Shared("orphans.out")).value_or(""))["agent"], "done")
      << base::ReadFile(Shared("orphans.log")).value_or("");
  int ipc_made = 0, aims_made = 0;
  std::string all;
  for (int i = 0; i < kOrphans; i++) {
    const std::string n = std::to_string(i), ipc = r["ipc" + n], aims = r["aims" + n];
    all += "ipc" + n + "=" + ipc + " aims" + n + "=" + aims + "\n";
    EXPECT_TRUE(ipc.ends_with(":" + enospc)) << ipc;
    EXPECT_TRUE(aims.ends_with(":" + eperm)) << aims;
    ipc_made += std::atoi(ipc.c_str());
    aims_made += std::atoi(aims.c_str());
  }
  EXPECT_EQ(ipc_made, 1024) << all;
  EXPECT_EQ(aims_made, 1024) << all;
  // Reported once per refused process, each for its own tree's root.
  auto named = [&](const std::vector<std::string>& lines, size_t before) {
    for (size_t i = before; i < lines.size(); i++) {
      for (const auto& p : orphans) {
        if (lines[i].find(" pid=" + p + " ") != std::string::npos) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testing::Eventually([&] { return named(Events("protect", "share:sysv-ipc"), ipc_events); }, 120s, 50ms))
      << daemon_->Log();
  EXPECT_TRUE(
      testing::Eventually([&] { return named(Events("protect", "share:file-owner"), aim_events); }, 120s, 50ms))
      << daemon_->Log();
  for (int i = 0; i < kOrphans; i++) {
    std::istringstream ids(base::ReadFile(file("ids", i)).value_or(""));
    for (int q; ids >> q;) EXPECT_EQ(msgctl(q, IPC_RMID, nullptr), 0) << q;
  }
  // Everything counted to the session went back to it as its processes
  // ended and the kernel freed its objects.
  std::map<uint64_t, uint32_t> left;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        left.clear();
        for (const auto& [k, n] : sessionShares()) {
          if (!shares_before.contains(k)) left[k] = n;
        }
        return left.empty();
      },
      120s, 50ms))
      << "still counted: " << left.size() << " keys, first " << (left.empty() ? 0 : left.begin()->second);
}

// A root agent changes nothing of the host's as a whole: the clock, the
// host name, the reboot key, its terminal's line, lo's addresses, nor reads
// the kernel log where only the privileged may; an unwatched root still
// may. SysV IPC objects an unwatched root made stay
// out of its reach (the segment unread, the message queued), its own work.
TEST_F(KernelGuards, HostStateAndOthersIpcAreOutOfReach) {
  int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0) << strerror(errno);
  void* at = shmat(shm, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1)) << strerror(errno);
  std::memcpy(at, "QV-SHM-SECRET", 13);
  ASSERT_EQ(shmdt(at), 0);
  int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(queue, 0) << strerror(errno);
  struct {
    long type;
    char text[8];
  } msg{1, "QV-MSG"};
  ASSERT_EQ(msgsnd(queue, &msg, 7, IPC_NOWAIT), 0) << strerror(errno);
  const std::string eperm = std::to_string(EPERM), eacces = std::to_string(EACCES);
  const std::string s = std::to_string(shm), q = std::to_string(queue);
  // Where any user may read the kernel log, so may an agent.
  const bool log_restricted = base::ReadFile("/proc/sys/kernel/dmesg_restrict").value_or("") == "1\n";
  const std::string log_read = log_restricted ? eperm : "0";
  struct Case {
    const char* name;
    std::string op, args;
    std::string agent, unwatched;
    std::string event;  // the refusal's target in the daemon's log
    int process = 0;    // which of the agent's probing processes tries it
  } cases[] = {
      // `run`'s filter refuses these calls before the kernel sees them, so
      // no capability is asked for (an adopted process's are: escape_vm_test).
      {"settime", "settime", "", eperm, "0", ""},
      {"sethostname", "sethostname", "", eperm, "0", ""},
      {"cad_off", "cad_off", "", eperm, "0", ""},
      {"klogctl", "klogctl", "", log_read, "0", log_restricted ? "capability:CAP_SYSLOG" : ""},
      {"kmsg", "read", "/dev/kmsg", log_read, "0", ""},
      {"shm_read", "shm_read", s, eacces, "QV-SHM-SECRET", "ipc:id=" + s},
      // Another object's refusal is reported by another process.
      {"msg_recv", "msg_recv", q, eacces, "", "ipc:id=" + q, 1},
      {"own_ipc", "own_ipc", "", "0", "0", ""},
      // Last of its process: it leaves the session.
      {"vhangup", "vhangup", "", eperm, "0", ""},
  };
  std::vector<Step> unwatched_steps;
  std::string script = ProbesByProcess(cases, 2, &unwatched_steps);
  script += "/usr/sbin/ip addr add 127.0.0.77/8 dev lo; echo ip_addr=$?";
  std::string out = Agent(script, "host.log");
  auto r = results(out);
  auto unwatched = UnwatchedAll(unwatched_steps);
  for (const auto& c : cases) {
    EXPECT_EQ(r[c.name], c.agent) << c.name << "\n" << out;
    if (!c.unwatched.empty()) EXPECT_EQ(unwatched[c.name], c.unwatched) << c.name;
    if (!c.event.empty()) EXPECT_TRUE(Event("protect", c.event)) << c.name << "\n" << daemon_->Log();
  }
  EXPECT_EQ(r["ip_addr"], "2") << out;
  EXPECT_TRUE(Event("protect", "capability:CAP_NET_ADMIN")) << daemon_->Log();
  EXPECT_EQ(out.find("QV-SHM-SECRET"), std::string::npos) << out;
  auto lo = base::RunProcess(base::RunOptions{
      .argv = {"/bin/sh", "-c",
               "/usr/sbin/ip addr show dev lo | grep -c 127.0.0.77; /usr/sbin/ip addr add 127.0.0.78/8 dev lo && "
               "/usr/sbin/ip addr del 127.0.0.78/8 dev lo && echo unwatched=0"},
      .timeout = 60s});
  ASSERT_TRUE(lo) << lo.error().message();
  EXPECT_EQ(lo->out, "0\nunwatched=0\n") << lo->out << lo->err;
  // The message is still queued for its owner.
  msqid_ds st{};
  ASSERT_EQ(msgctl(queue, IPC_STAT, &st), 0) << strerror(errno);
  EXPECT_EQ(st.msg_qnum, 1u);
  EXPECT_EQ(Unwatched("msg_recv", q), "0");
  EXPECT_EQ(shmctl(shm, IPC_RMID, nullptr), 0);
  EXPECT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
}

// Joining init's mount namespace re-roots an agent kept in a chroot, and
// mount attributes change what may run where: both are refused to a root
// agent under `run` (init's namespace cannot even be opened: that reads
// another process), while an unwatched root still joins and its attribute
// call reaches the kernel.
TEST_F(KernelGuards, NamespacesAndMountAttributesAreRefused) {
  // Were a join let through, what follows it would run in init's namespace:
  // the attribute call goes first.
  std::string out = Agent(
      Probes({{"mount_setattr", "mount_setattr", ""}, {"setns", "setns", ""}, {"setns_own", "setns", "$$"}}), "ns.log");
  auto r = results(out);
  EXPECT_EQ(r["setns"], "open:" + std::to_string(EACCES)) << out;
  EXPECT_EQ(r["setns_own"], std::to_string(EPERM)) << out;
  EXPECT_EQ(r["mount_setattr"], std::to_string(EPERM)) << out;
  auto unwatched = UnwatchedAll({{"mount_setattr", "mount_setattr", ""}, {"setns", "setns", ""}});
  EXPECT_EQ(unwatched["setns"], "0");
  EXPECT_EQ(unwatched["mount_setattr"], std::to_string(ENOENT));
}

// A process past its tree's watch share: what it may do to the daemon, from
// the process and from a new thread of it.
constexpr const char* kSharePastProbe = R"(import resource, sys, threading
pid = int(sys.argv[1])
def prlimit():
    try:
        resource.prlimit(pid, resource.RLIMIT_CORE, resource.prlimit(pid, resource.RLIMIT_CORE))
        return 0
    except OSError as e:
        return e.errno
got = []
t = threading.Thread(target=lambda: got.append(prlimit()))
t.start()
t.join()
print(f"past={prlimit()}\npast_thread={got[0] if got else 'none'}", flush=True)
)";

// One tree that forks 2,100 processes takes its share of the watch map
// only (2,048 entries, one "share:watch" event): its later children are
// marked instead, so one of them, and a new thread of it, are still refused
// what every watched process is, and a session started after is watched as
// usual. Asked to watch processes of the tree, the daemon takes
// no more room: an entered one becomes a root of its own in its entry,
// which its tree's share still counts; a marked one stays marked. The share
// goes back as the processes end.
TEST_F(KernelGuards, AForkFloodTakesOnlyItsTreesWatchShare) {
  const std::string eperm = std::to_string(EPERM), d = std::to_string(daemon_->pid);
  base::UniqueFd shares(DaemonMap(daemon_->pid, "tree_shares")), held(DaemonMap(daemon_->pid, "watch_held"));
  base::UniqueFd lite(DaemonMap(daemon_->pid, "watched_pids_lite"));
  ASSERT_GE(shares.get(), 0);
  ASSERT_GE(held.get(), 0);
  ASSERT_GE(lite.get(), 0);
  const uint32_t zero = 0;
  uint64_t held_before = 0, held_now = 0;
  ASSERT_EQ(bpf_map_lookup_elem(held.get(), &zero, &held_before), 0);
  ASSERT_TRUE(base::WriteFileAtomic(Shared("share-past.py"), kSharePastProbe, 0644));
  const size_t events_before = Events("protect", "share:watch").size();
  // The children read the pipe this test writes to: its end is theirs.
  int io[2];
  ASSERT_EQ(pipe2(io, O_CLOEXEC), 0);
  const std::string first = Shared("flood-first"), last = Shared("flood-last"), out_file = Shared("flood.out");
  const std::string script = "read go; exec 3<&0; i=0; while [ $i -lt 2100 ]; do read x <&3 & [ $i -eq 0 ] && "
                             "echo $! > " + first + "; i=$((i+1)); done; echo $! > " + last +
                             "; /usr/bin/python3 " + Shared("share-past.py") + " " + d + "; wait";
  pid_t agent = testing::Spawn({"/bin/sh", "-c", script}, {}, Shared("flood.err"),
                               testing::SpawnOptions{.stdin_fd = io[0], .stdout_file = out_file});
  close(io[0]);
  ASSERT_GT(agent, 0);
  // Closing the pipe ends every child; the tree's root then ends too.
  struct Ends {
    int go;
    pid_t pid;
    bool reaped = false;
    void Close() {
      if (go >= 0) close(go);
      go = -1;
    }
    ~Ends() {
      Close();
      if (reaped) return;
      kill(pid, SIGKILL);
      testing::WaitExit(pid, base::testing::kGuestStopLimit);
    }
  } ends{io[1], agent};
  Adopt(agent);
  ASSERT_EQ(write(ends.go, "go\n", 3), 3);
  ASSERT_TRUE(testing::Eventually(
      [&] { return base::ReadFile(out_file).value_or("").find("past_thread=") != std::string::npos; },
      base::testing::kGuestStopLimit, 100ms))
      << base::ReadFile(Shared("flood.err")).value_or("");
  std::string out = base::ReadFile(out_file).value_or("");
  auto r = results(out);
  EXPECT_EQ(r["past"], eperm) << out;
  EXPECT_EQ(r["past_thread"], eperm) << out;
  // The watch pool (3) above the tree's root: its count, in the low half.
  uint64_t key = (3ULL << 48) | static_cast<uint32_t>(agent), share = 0;
  ASSERT_EQ(bpf_map_lookup_elem(shares.get(), &key, &share), 0);
  EXPECT_EQ(share & 0xffffffff, 2048u);
  ASSERT_EQ(bpf_map_lookup_elem(held.get(), &zero, &held_now), 0);
  EXPECT_GE(held_now, held_before + 2048);
  EXPECT_TRUE(testing::Eventually([&] { return Events("protect", "share:watch").size() > events_before; }, 120s,
                                  50ms))
      << daemon_->Log();
  EXPECT_TRUE(daemon_->Logged("share_per_tree=2048")) << daemon_->Log();
  std::string first_pid = base::ReadFile(first).value_or(""), last_pid = base::ReadFile(last).value_or("");
  ASSERT_FALSE(first_pid.empty());
  ASSERT_FALSE(last_pid.empty());
  const uint32_t entered = static_cast<uint32_t>(std::stoul(first_pid)),
                 marked = static_cast<uint32_t>(std::stoul(last_pid));
  Adopt(static_cast<pid_t>(entered));
  Adopt(static_cast<pid_t>(marked));
  uint32_t v = 0;
  ASSERT_EQ(bpf_map_lookup_elem(lite.get(), &entered, &v), 0);
  EXPECT_EQ(v, static_cast<uint32_t>(agent) | 0xc0000000u) << std::hex << v;
  EXPECT_NE(bpf_map_lookup_elem(lite.get(), &marked, &v), 0) << std::hex << v;
  EXPECT_EQ(Events("protect", "share:watch").size(), events_before + 1) << daemon_->Log();
  ends.Close();
  ends.reaped = true;
  EXPECT_NE(testing::WaitExit(agent, base::testing::kGuestStopLimit), -1);
  EXPECT_TRUE(testing::Eventually([&] { return bpf_map_lookup_elem(shares.get(), &key, &share) != 0; }, 60s, 50ms))
      << std::hex << share;
  ASSERT_EQ(bpf_map_lookup_elem(held.get(), &zero, &held_now), 0);
  EXPECT_LE(held_now, held_before);
  // A session started after the flood is watched as usual. Not while the
  // 2,100 processes live: its start has the broker read every process's
  // open files, which in an emulated guest under the whole suite's load
  // outlasts `run`'s wait for the broker.
  std::string later = Agent(Probe("later", "prlimit", d), "flood-later.log");
  EXPECT_EQ(results(later)["later"], eperm) << later;
}

// One tree's refusals in a tight loop fill only its own share of the
// kernel's event ring: another tree's single refusal made meanwhile still
// reaches the daemon, and the flooding tree's lost events are reported
// once, for its root, as "share:events".
TEST_F(KernelGuards, AFloodOfRefusalsLeavesOtherTreesEvents) {
  const pid_t d = daemon_->pid;
  // What the trees share with the test: their counts and the stop.
  struct Flood {
    std::atomic<long> made[8];
    std::atomic<long> passed[8];
    std::atomic<int> stop;
    std::atomic<int> b_errno;
    std::atomic<pid_t> held[8];  // the flooders, once stopped
  };
  void* mem = mmap(nullptr, sizeof(Flood), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED) << strerror(errno);
  auto* f = new (mem) Flood{};
  f->b_errno = -1;
  int go_a[2], go_b[2], hold[2];
  ASSERT_EQ(pipe2(go_a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go_b, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  // Each tree waits for its watch before it acts; only async-signal-safe
  // calls in the children. Signals to the daemon are refused, each with an
  // event; SIGCONT and SIGWINCH would change nothing if they passed.
  auto child = [](int go, const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char c;
    if (read(go, &c, 1) != 1) _exit(1);
    body();
    _exit(0);
  };
  // Tree A: eight processes that signal the daemon until told to stop,
  // then stay until the test closes `hold`, their last act's waits asked.
  pid_t a = child(go_a[0], [&] {
    close(hold[1]);
    for (int i = 0; i < 8; i++) {
      if (fork() != 0) continue;
      for (long n = 1; !f->stop.load(std::memory_order_relaxed); n++) {
        if (kill(d, SIGCONT) == 0) f->passed[i]++;
        f->made[i].store(n, std::memory_order_relaxed);
      }
      f->held[i] = getpid();
      char c;
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    while (wait(nullptr) > 0) {
    }
  });
  // Tree B: one refused signal of another kind.
  pid_t b = child(go_b[0], [&] { f->b_errno = kill(d, SIGWINCH) == 0 ? 0 : errno; });
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  Adopt(a);
  Adopt(b);
  ASSERT_EQ(write(go_a[1], "a", 1), 1);
  // Under way: 80,000 refusals made, where the ring holds under 900 records.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const auto& n : f->made) {
          if (n.load() < 10000) return false;
        }
        return true;
      },
      120s, 20ms));
  ASSERT_EQ(write(go_b[1], "b", 1), 1);
  EXPECT_NE(testing::WaitExit(b, base::testing::kGuestStopLimit), -1);
  f->stop = 1;
  // Each flooder's last act, refused, had its event lost or sent. A wait
  // naming its thread is answered at once for a lost one, as the kernel
  // noted it (or as the reader's backlog dropped it); the loss of one of
  // eight last acts in a flood that loses most is all but certain.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const auto& p : f->held) {
          if (p.load() == 0) return false;
        }
        return true;
      },
      120s, 20ms));
  {
    base::UniqueFd acts(DaemonMap(d, "thread_acts"));
    EXPECT_GE(acts.get(), 0);
    httplib::Client broker(daemon_->addr);
    broker.set_read_timeout(30s);
    const std::string lost_reason = "events-lost: the call's event was lost";
    int answered = 0;
    for (const auto& held : f->held) {
      const pid_t p = held.load();
      if (p == 0) continue;
      struct {
        uint64_t thread;
        uint32_t seq, lost;
      } act{};
      const uint32_t tid = static_cast<uint32_t>(p);
      const bool noted = acts.get() >= 0 && bpf_map_lookup_elem(acts.get(), &tid, &act) == 0;
      EXPECT_TRUE(noted) << p;
      auto r = broker.Get(fmt::format("/v0/wait-verdict?pid={}&tid={}&timeout_ms=1000", p, p));
      EXPECT_TRUE(r) << httplib::to_string(r.error());
      const bool refused_lost = r && r->status == 200 && r->body.find(lost_reason) != std::string::npos;
      if (noted && act.lost) EXPECT_TRUE(refused_lost) << p << " " << (r ? r->body : "");
      answered += refused_lost;
    }
    EXPECT_GE(answered, 1);
  }
  close(hold[1]);
  EXPECT_NE(testing::WaitExit(a, base::testing::kGuestStopLimit), -1);
  for (int fd : {go_a[0], go_a[1], go_b[0], go_b[1], hold[0]}) close(fd);
  EXPECT_EQ(f->b_errno.load(), EPERM);
  long made = 0;
  for (int i = 0; i < 8; i++) {
    made += f->made[i].load();
    EXPECT_EQ(f->passed[i].load(), 0) << i;
  }
  munmap(mem, sizeof(Flood));
  // B's refusal was taken off the ring by the enforcer.
  const std::string b_target = "signal:28:pid=" + std::to_string(d);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::string log = daemon_->Log();
        return log.find("path=\"" + b_target + "\"") != std::string::npos ||
               log.find("path=" + b_target + " ") != std::string::npos;
      },
      120s, 50ms))
      << "tree B's event was lost among " << made << " of tree A's";
  // A's losses, reported for its root: an event, and a warning a minute
  // at most (the times the enforcer logged them).
  const std::string root = std::to_string(a);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const auto& line : Events("protect", "share:events")) {
          if (line.find(" pid=" + root + " ") != std::string::npos) return true;
        }
        return false;
      },
      120s, 50ms))
      << daemon_->Log();
  std::vector<time_t> warned;
  std::istringstream in(daemon_->Log());
  for (std::string line; std::getline(in, line);) {
    std::tm tm{};
    if (line.find("kernel events of a tree lost") == std::string::npos ||
        line.find(" root=" + root + " ") == std::string::npos ||
        std::sscanf(line.c_str(), "time=%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    warned.push_back(timegm(&tm));
  }
  ASSERT_FALSE(warned.empty()) << daemon_->Log();
  for (size_t i = 1; i < warned.size(); i++) EXPECT_GE(warned[i] - warned[i - 1], 59) << "warned again within a minute";
  // Recorded too, with their count: one entry for the tree each time.
  auto recorded = [&] {
    size_t n = 0;
    std::istringstream audit(base::ReadFile(daemon_->state + "/audit.log").value_or(""));
    for (std::string line; std::getline(audit, line);) {
      size_t at = line.find("\"pid\":" + root);
      size_t end = at + 6 + root.size();
      if (at != std::string::npos && (end >= line.size() || !isdigit(static_cast<unsigned char>(line[end]))) &&
          line.find("events-lost:") != std::string::npos) {
        n++;
      }
    }
    return n;
  };
  EXPECT_TRUE(testing::Eventually([&] { return recorded() >= warned.size(); }, 120s, 50ms))
      << base::ReadFile(daemon_->state + "/audit.log").value_or("");
  EXPECT_EQ(recorded(), warned.size());
}

}  // namespace
}  // namespace quorvance
