#include "supervisor/supervisor.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/private_log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/listen.h"
#include "proc/sockets.h"
#include "supervisor/broker_end.h"
#include "supervisor/broker_hold.h"
#include "supervisor/exec_gate.h"
#include "supervisor/intent_inject.h"
#include "supervisor/registrar.h"
#include "supervisor/root.h"
#include "supervisor/signals.h"
#include "supervisor/tracer.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Nothing accepts connections at addr (host:port): no daemon listens there.
bool nobodyListens(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  std::string host = hp->first;
  if (host.empty() || host == "localhost" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  auto fd = proc::ConnectTCP(host, std::atoi(hp->second.c_str()), 500);
  if (!fd) return false;
  if (*fd >= 0) {
    ::close(*fd);
    return false;
  }
  return true;
}
// How long the broker may take to confirm the hold: as long as a
// registration.
constexpr auto kHoldTimeout = 15s;

// The run's status when the broker went away under the agent.
constexpr int kExitBrokerGone = 1;

// How long a refused or failed unwatch is asked again, and the waits
// between (doubling from the first).
constexpr auto kUnwatchFor = 10s;
constexpr auto kUnwatchFirstWait = 100ms;
constexpr auto kUnwatchMaxWait = 2s;

// Lifts the root's watch once the run is done with it. A busy or failing
// broker is asked again with backoff; a refusal of the caller (a run
// inside a watched tree holds no watch of its own) is final. What is left
// the daemon ends itself once the root has exited.
void unwatchRoot(const std::string& broker_addr, uint32_t pid, WrapperLog& log) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", pid).EndObject();
  const std::string body = w.str();
  const auto deadline = std::chrono::steady_clock::now() + kUnwatchFor;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kUnwatchFirstWait);
  for (;;) {
    auto r = PostToBroker(broker_addr, "/v0/unwatch", body, 2s);
    if (r && (r->status == 204 || (r->status >= 400 && r->status < 500 && r->status != 429))) return;
    if (std::chrono::steady_clock::now() + wait > deadline) {
      log.Line(fmt::format("quorvance run: could not lift the watch of pid {} ({}); the daemon ends it as its root "
                           "has exited",
                           pid, r ? fmt::format("HTTP {}: {}", r->status, trimmed(r->body)) : r.error().message()));
      return;
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kUnwatchMaxWait));
  }
}

// The terminal's modes as the run found them, put back when the run ends
// its agent abruptly (a full-screen agent leaves raw mode behind).
struct SavedTerminal {
  bool saved = false;
  termios modes{};
  void Save() { saved = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &modes) == 0; }
  void Restore() const {
    if (!saved) return;
    // From a background group (the agent took the foreground) the change
    // would stop this process instead.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    // At once: output the agent stopped would never drain.
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// Kills the root and every process this one traces (the whole tree), from
// any thread: a process being forked as its parent is killed is seen on
// the next pass, and a killed process forks no more. What is left, if
// anything, dies with this process (exit-kill).
void endTree(pid_t root) {
  ::kill(root, SIGKILL);
  const std::string tracer = std::to_string(::getpid());
  std::set<pid_t> killed{root};
  for (int pass = 0; pass < 64; pass++) {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    bool more = false;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long p = std::strtol(e->d_name, &end, 10);
      if (p <= 0 || *end != '\0' || killed.contains(static_cast<pid_t>(p))) continue;
      auto status = base::ReadFile(fmt::format("/proc/{}/status", p));
      if (!status) continue;
      auto at = status->find("\nTracerPid:\t");
      if (at == std::string::npos) continue;
      at += 12;
      if (status->compare(at, tracer.size(), tracer) != 0 || status->size() <= at + tracer.size() ||
          (*status)[at + tracer.size()] != '\n') {
        continue;
      }
      ::kill(static_cast<pid_t>(p), SIGKILL);
      killed.insert(static_cast<pid_t>(p));
      more = true;
    }
    ::closedir(d);
    if (!more) return;
  }
}

}  // namespace

base::Result<int> Run(const Options& opts) {
  const std::string& broker_addr = opts.broker_addr;
  auto log = std::make_shared<WrapperLog>(opts.log_fd, opts.tee);
  log->SetInbox(opts.approval_addr);
  if (!opts.broker_note.empty()) log->Line("quorvance run: " + opts.broker_note);
  ExecLists lists;
  auto fetched = FetchExecLists(broker_addr);
  // With nothing at the address the registration below fails and says
  // why; the lists' warning would only mislead.
  const bool down = !fetched && !fetched.error().Is(kErrForeignBroker) && nobodyListens(broker_addr);
  if (auto& t = fetched; !t && t.error().Is(kErrForeignBroker)) {
    // Not the daemon's broker: nothing it says is taken, and nothing starts.
    log->Line("quorvance run: " + t.error().message());
    return base::Fail(base::Error(t.error().message(), kErrNotRegistered));
  } else if (!t) {
    if (!down) {
      log->Line(fmt::format("quorvance run: warning: could not fetch trust list ({}); ALL execs will prompt",
                            t.error().message()));
    }
  } else {
    lists = std::move(*t);
    log->Line(fmt::format("==> trust list loaded: {} paths", lists.trusted.entries));
  }
  std::vector<std::string> cmd = opts.command;
  if (opts.intent_mcp) {
    cmd = InjectIntentMCP(cmd, broker_addr, [&](const std::string& line) { log->Line(line); });
  }

  auto terminal = std::make_shared<SavedTerminal>();
  terminal->Save();
  sigset_t old;
  int sigfd = WatchChildSignals(&old);
  auto root = StartRoot(cmd, old);
  if (!root) return base::Fail(root.error());
  const pid_t pid = root->pid;
  int lerr = 0;
  std::string root_exe = ReadLink("/proc/" + std::to_string(pid) + "/exe", &lerr);
  log->Line(fmt::format("==> quorvance run: pid {} {}", pid, root_exe));

  std::string session_id;
  if (const char* s = getenv("QUORVANCE_SESSION_ID")) session_id = trimmed(s);
  if (session_id.empty()) session_id = base::HexEncode(crypto::RandomBytes(16));
  std::string session_label = trimmed(opts.label);
  if (session_label.empty()) session_label = base::BaseName(cmd[0]);
  // The agent has not run an instruction of its own yet: without the
  // broker's watch it never does.
  // The broker keeps the wrapper log from every watched process only when
  // it is a file whose name cannot be made to name another: it refuses any
  // other.
  int kept_log_fd = -1;
  if (struct stat st {}; opts.log_fd != STDERR_FILENO && ::fstat(opts.log_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string path;
    if (auto why = base::PrivateLogProblem(opts.log_fd, ::geteuid(), &path)) {
      log->Line(fmt::format("quorvance run: the wrapper log is not kept from the agent: it is {}", *why));
    } else {
      kept_log_fd = opts.log_fd;
    }
  }
  auto reg = RegisterRoot(broker_addr, static_cast<uint32_t>(pid), session_id, session_label, kept_log_fd);
  if (!reg) {
    std::string msg = fmt::format("cannot register with the broker at {}: {}", broker_addr, reg.error().message());
    if (down || nobodyListens(broker_addr)) {
      msg = fmt::format("cannot register with the broker at {}: the daemon is not running: nothing listens there{}; "
                        "start it with `quorvance serve`",
                        broker_addr, opts.broker_origin.empty() ? "" : " (" + opts.broker_origin + ")");
      if (opts.unseal_wait) {
        if (std::string wait = opts.unseal_wait(); !wait.empty()) {
          msg = fmt::format("cannot register with the broker at {}: the daemon is starting and {}; its broker "
                            "listens once it is unsealed — unseal it there, then run this again",
                            broker_addr, wait);
        }
      }
    } else if (IsAuditRefusal(msg)) {
      if (std::string where = AuditLogWhere(broker_addr); !where.empty()) {
        msg += fmt::format(" — the daemon's audit log is DEGRADED ({}); nothing is started until it can be written",
                           where);
      }
    }
    log->Line("quorvance run: " + msg);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail(base::Error(msg, kErrNotRegistered));
  }
  // The admin page's inbox lists a prompt sent to the console but cannot
  // answer it, and never one on the daemon's terminal.
  log->SetSessionPlace(reg->prompt_place);
  log->SetConfigSealed(reg->config_sealed);
  if (reg->enforcer == "linux") {
    log->Line(fmt::format("==> kernel gate engaged: pid {} session={} label={}", pid, session_id,
                          base::Quote(session_label)));
    log->Line("    writes outside /tmp and /var/tmp go through the rules: POSIX semaphores and shared memory "
              "(/dev/shm/sem.*, as multiprocessing pools make) need a rule allowing writes under /dev/shm/**");
  } else if (reg->enforcer == "noop") {
    log->Notice(
        "quorvance run: no kernel enforcement: the daemon runs the no-op enforcer. Only this run's exec gate "
        "decides, when a program is run: quarantined programs are refused when run, and programs (a script by "
        "its own path) that are neither trusted nor system programs wait for approval. A file an interpreter "
        "reads (python3 q.py, sh < q.sh) and a library preloaded into a program are not judged. File writes and "
        "reads (the daemon's own secrets included), deletions and network connects are not stopped.");
  } else {
    log->Line(fmt::format("==> registered with the broker: pid {} session={} label={} (enforcer not reported)", pid,
                          session_id, base::Quote(session_label)));
  }
  // The kernel's watch ends with the daemon: from here on the agent runs
  // only while the broker that watches it serves.
  auto hold = BrokerHold::Open(broker_addr, static_cast<uint32_t>(pid), kHoldTimeout);
  if (!hold) {
    // The agent has not run: it is ended and its watch lifted, and the
    // one line says why.
    std::string msg = fmt::format("cannot hold the watch at the broker at {}: {}", broker_addr, hold.error().message());
    if (hold.error().message().starts_with("HTTP 429: ")) {
      msg = fmt::format("the broker at {} is busy: {} (each running agent holds one); the agent was not started",
                        broker_addr, hold.error().message().substr(10));
    }
    log->Line("quorvance run: " + msg);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    unwatchRoot(broker_addr, static_cast<uint32_t>(pid), *log);
    return base::Fail(base::Error(msg, kErrNotRegistered));
  }
  (*hold)->Watch([log, pid, broker_addr, terminal] {
    // The tree ends before anything is written: nothing the agent did to
    // the terminal or the log (stopped output, a full pipe) may hold it up.
    endTree(pid);
    log->Notice(fmt::format("quorvance run: the daemon's broker at {} went away — ending the agent (pid {}) and every "
                            "process it started: they would run on unwatched (fail closed)",
                            broker_addr, pid));
    terminal->Restore();
    ::_exit(kExitBrokerGone);
  });
  int serr = 0;
  std::string self = ReadLink("/proc/self/exe", &serr);
  int exit_status;
  {
    Tracer tracer(broker_addr, pid, self, log, std::move(lists), root->filtered);
    tracer.StartBackground();
    // The agent's own program is judged like every later exec: the gate
    // lets it run, refuses it, or holds it for the broker.
    tracer.GateRoot(pid);
    exit_status = tracer.Loop(sigfd, InterruptFd());
    (*hold)->Stop();
    log->Line(fmt::format("==> quorvance run: root exited with status {} after {} system call stops", exit_status,
                          tracer.SyscallStops()));
  }
  unwatchRoot(broker_addr, static_cast<uint32_t>(pid), *log);
  return exit_status;
}

}  // namespace quorvance::supervisor
