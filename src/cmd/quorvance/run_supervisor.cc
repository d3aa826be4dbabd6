#include "cmd/quorvance/run_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "paths/agent_homes.h"
#include "cmd/quorvance/commands.h"
#include "supervisor/intent_inject.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "net/kept_client.h"
#include "paths/paths.h"

namespace quorvance::cmd {
namespace run {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr long kPtraceOptions = 0x10001F;  // SYSGOOD|FORK|VFORK|CLONE|EXEC|EXITKILL
// With a seccomp filter the kernel stops the tree only at the calls that may
// be retried, instead of at every system call.
constexpr long kSeccompOption = PTRACE_O_TRACESECCOMP;
constexpr int kSyscallStop = 0x857F;       // SIGTRAP|0x80 in the low 16 bits
constexpr long kRetried[] = {2 /*open*/, 59 /*execve*/, 257 /*openat*/, 322 /*execveat*/, 437 /*openat2*/};
constexpr long kNrClone = 56, kNrClone3 = 435;
constexpr unsigned long kCloneUntraced = 0x00800000;
constexpr long kX32Bit = 0x40000000;
// The bits of the open flags the kernel's file gate refuses a watched tree
// for (write, read-write, create, truncate, append). An open with none of
// them is never refused in a way a retry could mend.
constexpr uint32_t kOpenWriteMask = 0x643;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "No such file or directory" -> "no such file or directory".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string readLink(const std::string& path, int* err) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return "";
  }
  *err = 0;
  return std::string(buf, static_cast<size_t>(n));
}

bool cmdlineHas(int pid, std::string_view word) {
  auto data = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!data) return false;
  for (const auto& w : base::Split(*data, std::string_view("\0", 1))) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// The dynamic loader run as a program loads whatever file its arguments
// name without an exec of that file: it is never a system program here.
bool IsDynamicLoader(const std::string& path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == "ld.so") return true;
  return base.starts_with("ld-") && base.find(".so") != std::string_view::npos;
}

bool IsSystemBinExec(const std::string& path, const std::vector<std::string>& homes) {
  if (IsDynamicLoader(path)) return false;
  for (const char* p : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/lib/"}) {
    if (path.starts_with(p)) return true;
  }
  return paths::UnderPiAgentBin(path, homes);
}

namespace {

// Thread-safe line writer for the wrapper log.
class WrapperLog {
 public:
  WrapperLog(int fd, bool tee) : fd_(fd), tee_(tee) {}
  void Line(const std::string& msg) {
    std::string l = msg + "\n";
    std::lock_guard lock(mu_);
    writeAll(fd_, l);
    if (tee_ && fd_ != STDERR_FILENO) writeAll(STDERR_FILENO, l);
  }

 private:
  static void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::mutex mu_;  // keeps lines whole
  int fd_;
  bool tee_;
};

void stderrNotice(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<std::set<std::string>> fetchTrust(const std::string& broker_addr) {
  auto r = net::Get("http://" + broker_addr + "/v0/policy", 5s);
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail("HTTP " + std::to_string(r->status));
  std::set<std::string> out;
  try {
    json j = json::parse(r->body);
    if (!j.is_object()) return base::Fail("policy view is not a JSON object");
    if (auto it = j.find("trust_paths"); it != j.end() && !it->is_null()) {
      for (const auto& p : *it) out.insert(p.get<std::string>());
    }
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

// How long a registration may take. A broker that does not answer in time
// gets the same answer as one that refuses (the agent never starts, a new
// process is killed), so the limit only needs to be well above what a busy
// host or an emulated machine takes for a first registration.
constexpr auto kRegisterTimeout = 15s;

// The broker found no such process: it ended before its registration
// arrived, and there is nothing left to watch or to kill.
constexpr base::Sentinel kErrProcessGone{"process gone"};

base::Status watchAnswer(const base::Result<net::HttpResponse>& r) {
  if (!r) return base::Fail(r.error());
  if (r->status == 410) return base::Fail(base::Error(trimmed(r->body), kErrProcessGone));
  if (r->status != 204) return base::Fail("HTTP " + std::to_string(r->status) + ": " + trimmed(r->body));
  return {};
}

std::string watchBody(uint32_t pid, const std::string& session_id, const std::string& label) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", pid).Member("session_id", session_id).Member("session_label", label).EndObject();
  return w.str();
}

base::Status postWatch(const std::string& broker_addr, uint32_t pid, const std::string& session_id,
                       const std::string& label) {
  return watchAnswer(net::Do(net::HttpRequest{.method = "POST",
                                              .url = "http://" + broker_addr + "/v0/watch",
                                              .body = watchBody(pid, session_id, label),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .timeout = kRegisterTimeout}));
}

// A new process's registration, on the worker's kept connection: one write
// and one read each.
base::Status postWatch(net::KeptClient& client, uint32_t pid) {
  return watchAnswer(client.Post("/v0/watch", "application/json", watchBody(pid, "", ""), kRegisterTimeout));
}

struct PermissionAnswer {
  bool approved = false;
  std::string reason;
};

base::Result<PermissionAnswer> askPermission(const std::string& broker_addr, int pid, const std::string& target,
                                             const std::function<bool()>& cancelled) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", int64_t{pid}).Member("scope", "exec").Member("target", target).EndObject();
  auto r = net::Do(net::HttpRequest{.method = "POST",
                                    .url = "http://" + broker_addr + "/v0/permission",
                                    .body = w.str(),
                                    .headers = {{"Content-Type", "application/json"}},
                                    .timeout = 300s,
                                    .cancelled = cancelled});
  if (!r) return base::Fail(r.error());
  try {
    json j = json::parse(r->body);
    if (!j.is_object() || !j.contains("approved") || !j["approved"].is_boolean()) throw std::runtime_error("shape");
    return PermissionAnswer{j["approved"].get<bool>(), j.value("reason", "")};
  } catch (const std::exception&) {
    return base::Fail("decode (HTTP " + std::to_string(r->status) + "): " + trimmed(r->body));
  }
}

// What a worker hands back to the tracer thread about a tracee.
struct Completion {
  enum Kind { kExecGate, kVerdict, kRegistered } kind;
  int pid;
  uint64_t ticket;  // which hold (or registration) of that pid it answers
  bool allow = false;
};

// Owns a process descriptor: a signal sent through it reaches that process
// or none, never another that took its pid.
class PidFd {
 public:
  explicit PidFd(int fd = -1) : fd_(fd) {}
  PidFd(PidFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PidFd& operator=(PidFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() { reset(); }
  static PidFd Open(int pid) { return PidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }
  bool valid() const { return fd_ >= 0; }
  void Kill() const {
    if (fd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

struct Registration {
  uint32_t pid;
  uint64_t ticket;  // held processes: which hold of that pid it answers
  PidFd process;    // the others: what a failed registration kills
};

// A refused call waiting for the broker's verdict.
struct VerdictJob {
  int tid;
  long nr;
  uint64_t ticket;
  std::vector<int64_t> pids;  // its addressees
};

class Tracer {
 public:
  Tracer(std::string broker_addr, int root, std::string self_exe, std::shared_ptr<WrapperLog> log,
         std::set<std::string> trusted, bool filtered)
      : filtered_(filtered),
        broker_(std::move(broker_addr)),
        root_(root),
        self_exe_(std::move(self_exe)),
        log_(std::move(log)),
        homes_(paths::AgentHomeDirs()),
        trusted_(std::move(trusted)),
        registrations_(kMaxQueuedRegistrations) {
    registered_.insert(root);
  }

  ~Tracer() { Stop(); }

  // Runs until the root ends; returns its exit status.
  int Loop(int sigfd);
  void Stop();
  void StartBackground();
  void MarkInSyscall(int tid, bool on) { threads_[tid].in_syscall = on; threads_[tid].seen = true; }
  uint64_t SyscallStops() const { return syscall_stops_; }

 private:
  // The kernel carries a watch into every new process at fork, so a new
  // process need not wait for its registration; a kernel without that
  // would need it held at its first stop until the broker answers.
  static constexpr bool kHoldUntilRegistered = false;
  // Registrations waiting for the broker; each stands for one new process
  // of the tree (and holds a descriptor of it), so the queue grows with the
  // tree.
  static constexpr size_t kMaxQueuedRegistrations = 1 << 16;
  // How many of a process's nearest ancestors are remembered for verdicts
  // (the root is always asked as well).
  static constexpr size_t kMaxVerdictAncestors = 8;
  // Verdict workers standing at most. Each holds one wait at a time, and a
  // verdict that waits for a person holds it long: enough of them that
  // such waits do not queue the rule-decided ones behind them, well under
  // the broker's long-poll budget per user.
  static constexpr size_t kMaxVerdictWorkers = 32;
  // Refused calls waiting for a worker; each is a stopped thread of the tree.
  static constexpr size_t kMaxQueuedVerdicts = 1 << 16;

  struct ThreadState {
    bool in_syscall = false;
    int retry_count = 0;
    bool seen = false;
    int refuse = 0;  // errno the call refused at its entry returns at its exit
  };
  struct Pending {
    uint64_t ticket = 0;  // a reused pid must not take another hold's answer
    base::Clock::time_point notice_at;
    bool noticed = false;
    bool wants_notice = false;
    // A refused call's registers, read at its exit stop: a stopped thread's
    // registers do not change, so the re-issue needs no second read.
    std::optional<user_regs_struct> regs;
  };
  // A new process on its way into the broker's watch map.
  struct Fresh {
    uint64_t ticket = 0;      // its registration in flight; 0 before the fork report
    bool held = false;        // stopped at its first stop until registered
    bool registered = false;  // answered before its first stop
  };

  bool reap(pid_t pid, int status, int* root_exit);
  void handleStop(int pid, int status);
  void handleFirstStop(int pid);
  void handleNewProcess(int pproc, int child);
  void handleSyscallStop(int tid);
  int refusedAtEntry(int tid);
  void handleExec(int pid);
  void finishCompletion(const Completion& c);
  void finishRegistration(const Completion& c);
  std::vector<int64_t> verdictAddressees(int64_t tgid);
  base::Result<Verdict> waitAnyVerdict(const std::vector<int64_t>& pids, net::Client& client);
  bool submitVerdict(VerdictJob job);
  void verdictWorker();
  Completion runVerdictJob(const VerdictJob& job, net::Client& client);
  // Filtered tracees run free between the filter's stops; otherwise every
  // system call stops.
  void resume(int pid, int sig = 0) {
    ::ptrace(filtered_ ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  void passOn(int tid) {
    auto& st = threads_[tid];
    st.in_syscall = false;
    st.retry_count = 0;
    resume(tid);
  }
  void complete(Completion c) {
    {
      std::lock_guard lock(done_mu_);
      done_.push_back(c);
    }
    uint64_t one = 1;
    (void)::write(eventfd_, &one, sizeof one);
  }
  template <class F>
  void spawnWorker(F&& fn) {
    std::lock_guard lock(workers_mu_);
    // Join the workers that have finished, so threads do not pile up over a
    // long run.
    std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{done, std::jthread([fn = std::forward<F>(fn), done] {
                                fn();
                                done->store(true);
                              })});
  }
  bool stopping() const { return stopping_.load(); }
  // Whether a worker may still hand something back: then the loop must
  // watch for completions as well as for stops.
  bool awaitingWorkers() const { return !pending_.empty() || inflight_ > 0; }

  const bool filtered_;
  const std::string broker_;
  const int root_;
  const std::string self_exe_;
  std::shared_ptr<WrapperLog> log_;
  const std::vector<std::string> homes_;

  std::mutex mu_;                          // guards trusted_, session_approved_
  std::set<std::string> trusted_;
  std::set<std::string> session_approved_;

  std::map<int, ThreadState> threads_;     // tracer thread only
  std::map<int, Pending> pending_;         // tracer thread only: tracees held for a worker
  std::map<int, Fresh> fresh_;             // tracer thread only: processes not yet registered
  std::set<int> registered_;               // tracer thread only: processes the broker watches
  // tracer thread only: process -> its nearest ancestors in the tree (parent
  // first), kept from its fork so that a parent's exit does not cut the chain
  std::map<int, std::vector<int>> ancestors_;
  size_t inflight_ = 0;                    // tracer thread only: registrations of held processes in flight
  uint64_t tickets_ = 0;                   // tracer thread only
  uint64_t syscall_stops_ = 0;             // tracer thread only

  std::mutex done_mu_;                     // guards done_
  std::deque<Completion> done_;
  int eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::atomic<bool> stopping_{false};
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex workers_mu_;                  // guards workers_
  std::vector<Worker> workers_;
  base::Channel<Registration> registrations_;
  // The standing verdict workers: started as refusals need them, kept for
  // the run, so a refusal costs neither a new thread nor a new connection.
  std::mutex verdict_mu_;                  // guards the four below
  std::condition_variable verdict_cv_;
  std::deque<VerdictJob> verdict_jobs_;
  size_t verdict_idle_ = 0;
  bool verdict_closed_ = false;
  std::vector<std::jthread> verdict_workers_;
  std::vector<std::jthread> background_;
  std::condition_variable_any refresh_cv_;
  std::mutex refresh_mu_;
};

void Tracer::StartBackground() {
  // New processes are registered off the tracer thread: the parent never
  // waits on the broker, only the new process does.
  for (int i = 0; i < 2; i++) {
    background_.emplace_back([this] {
      // One kept connection per worker: a registration costs the broker a
      // request, not a connection as well.
      net::KeptClient client(broker_);
      while (auto r = registrations_.Recv(base::Context::Background())) {
        // Once the root has ended, what is left of the tree dies with the
        // tracer (exit-kill) and the kernel covers it until then: a backlog
        // of registrations is dropped rather than holding the exit up.
        if (stopping()) continue;
        auto st = postWatch(client, r->pid);
        // Its pid may name another process by now: it is left alone.
        if (!st && st.error().Is(kErrProcessGone)) st = {};
        if (!st && !stopping()) {
          log_->Line(fmt::format("quorvance run: register child pid {} failed ({}) — killed: it would run "
                                 "unwatched (fail closed)",
                                 r->pid, st.error().message()));
        }
        if constexpr (kHoldUntilRegistered) {
          complete(Completion{Completion::kRegistered, static_cast<int>(r->pid), r->ticket, st.has_value()});
        } else if (!st) {
          // Killed from here, through its descriptor: the tracer is not woken
          // for a registration, so it can stay blocked in its wait.
          r->process.Kill();
        }
      }
    });
  }
  background_.emplace_back([this](std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(refresh_mu_);
        if (refresh_cv_.wait_for(lock, stop, 2s, [] { return false; }); stop.stop_requested()) return;
      }
      if (auto t = fetchTrust(broker_)) {
        std::lock_guard lock(mu_);
        trusted_ = std::move(*t);
      }
    }
  });
}

void Tracer::Stop() {
  stopping_ = true;
  registrations_.Close();
  {
    std::lock_guard lock(verdict_mu_);
    verdict_closed_ = true;
  }
  verdict_cv_.notify_all();
  // Their waits abort on stopping_; the jobs still queued are dropped with
  // the tracees they were for.
  std::vector<std::jthread> verdict_workers;
  {
    std::lock_guard lock(verdict_mu_);
    verdict_workers.swap(verdict_workers_);
  }
  verdict_workers.clear();
  for (auto& t : background_) t.request_stop();
  background_.clear();
  // Joined outside the lock: a worker may still start another (the waits
  // of a verdict race), which the next round joins. Their HTTP calls abort
  // on stopping_.
  while (true) {
    std::vector<Worker> batch;
    {
      std::lock_guard lock(workers_mu_);
      batch.swap(workers_);
    }
    if (batch.empty()) break;
  }
  if (eventfd_ >= 0) {
    ::close(eventfd_);
    eventfd_ = -1;
  }
}

// Handles one reaped state change; true when it was the root's end.
bool Tracer::reap(pid_t pid, int status, int* root_exit) {
  if (WIFSTOPPED(status)) {
    handleStop(pid, status);
    return false;
  }
  threads_.erase(pid);
  pending_.erase(pid);
  fresh_.erase(pid);
  registered_.erase(pid);
  ancestors_.erase(pid);
  if (pid != root_) return false;
  *root_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int Tracer::Loop(int sigfd) {
  int root_exit = 0;
  while (true) {
    if (!awaitingWorkers()) {
      // No worker can complete, so block in the wait itself: one system
      // call per stop keeps the cost of tracing low.
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        if (errno != ECHILD) log_->Line(fmt::format("quorvance run: wait4 error: {}", base::ErrnoText(errno)));
        return root_exit;
      }
      if (reap(pid, status, &root_exit)) return root_exit;
      continue;
    }
    // Earliest waiting notice still due.
    int timeout_ms = -1;
    auto now = base::Clock::now();
    for (auto& [pid, p] : pending_) {
      if (!p.wants_notice || p.noticed) continue;
      if (p.notice_at <= now) {
        stderrNotice("\a→ quorvance: waiting for operator approval (approve in the operator, or it will time out)…\n");
        p.noticed = true;
        continue;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.notice_at - now).count() + 1;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(ms) : std::min(timeout_ms, static_cast<int>(ms));
    }
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {eventfd_, POLLIN, 0}};
    int pr = ::poll(fds, 2, timeout_ms);
    if (pr < 0 && errno != EINTR) {
      log_->Line(fmt::format("quorvance run: poll error: {}", base::ErrnoText(errno)));
      return root_exit;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)::read(eventfd_, &n, sizeof n);
      std::deque<Completion> done;
      {
        std::lock_guard lock(done_mu_);
        done.swap(done_);
      }
      for (const auto& c : done) finishCompletion(c);
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigfd, &si, sizeof si) == sizeof si) {
      }
    }
    // Collect every state change that is ready; SIGCHLD coalesces.
    while (true) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (pid == 0) break;
      if (pid < 0) {
        if (errno == EINTR) continue;
        if (errno != ECHILD) log_->Line(fmt::format("quorvance run: wait4 error: {}", base::ErrnoText(errno)));
        return root_exit;
      }
      if (reap(pid, status, &root_exit)) return root_exit;
    }
  }
}


void Tracer::handleStop(int pid, int status) {
  int event = status >> 16;
  int sig = WSTOPSIG(status);
  auto& ts = threads_[pid];
  bool first = !ts.seen;
  ts.seen = true;
  if (event == 0 && (status & 0xffff) == kSyscallStop) return handleSyscallStop(pid);
  switch (event) {
    case 0:
      if (sig == SIGTRAP) {
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void*>(kPtraceOptions | (filtered_ ? kSeccompOption : 0)));
        return resume(pid);
      }
      // The stop a new tracee starts with is the tracing's own, not the program's.
      if (first && sig == SIGSTOP) return handleFirstStop(pid);
      return resume(pid, sig);
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
      unsigned long msg = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
      int child = static_cast<int>(msg);
      // The forking tracee may be a thread; its process is the ancestor.
      int pproc = pid == root_ || ancestors_.contains(pid) ? pid : static_cast<int>(TidToTgid(pid));
      // The parent runs on while its child is entered: the child itself
      // stops at its start, and the kernel has carried the watch into it.
      resume(pid);
      // Threads share their process's registration; only new processes are
      // registered, so thread ids never fill the kernel's watch map.
      bool is_process = event != PTRACE_EVENT_CLONE || TidToTgid(child) == child;
      if (child != 0 && is_process) handleNewProcess(pproc, child);
      return;
    }
    case PTRACE_EVENT_EXEC: {
      // A new program: a retry in flight is over. Traced call by call, the
      // execve's exit stop comes next; filtered, it is not reported.
      ts.retry_count = 0;
      ts.refuse = 0;
      ts.in_syscall = !filtered_;
      return handleExec(pid);
    }
    case PTRACE_EVENT_SECCOMP:
      // Entry of a call that may be retried: watch for its exit.
      syscall_stops_++;
      ts.in_syscall = true;
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      return;
    default:
      return resume(pid);
  }
}

// A new process is registered with the broker, which records it as the
// tree's; one the broker cannot take is killed rather than left to run
// outside the broker's view (fail closed).
void Tracer::handleNewProcess(int pproc, int child) {
  std::vector<int> chain{pproc};
  if (auto it = ancestors_.find(pproc); it != ancestors_.end()) {
    for (int a : it->second) {
      if (chain.size() >= kMaxVerdictAncestors) break;
      chain.push_back(a);
    }
  }
  ancestors_[child] = std::move(chain);
  auto refuse = [&](const std::string& why) {
    log_->Line(fmt::format("quorvance run: register child pid {} failed ({}) — killed: it would run unwatched "
                           "(fail closed)",
                           child, why));
    ::kill(child, SIGKILL);
  };
  if constexpr (!kHoldUntilRegistered) {
    // It runs on while its registration goes out; the worker answers a
    // failure by killing it, and a success needs nothing from this thread.
    PidFd process = PidFd::Open(child);
    if (!process.valid()) return refuse("process descriptor: " + base::ErrnoText(errno));
    if (!registrations_.TrySend(Registration{static_cast<uint32_t>(child), 0, std::move(process)})) {
      refuse("registration queue full");
    }
    return;
  }
  registered_.erase(child);  // a pid seen before names another process now
  auto& f = fresh_[child];   // its first stop may already have been seen
  f.registered = false;
  f.ticket = ++tickets_;
  if (registrations_.TrySend(Registration{static_cast<uint32_t>(child), f.ticket, PidFd()})) {
    inflight_++;
    return;
  }
  refuse("registration queue full");
  if (f.held) resume(child);
  fresh_.erase(child);
}

void Tracer::handleFirstStop(int pid) {
  if (pid == root_ || !kHoldUntilRegistered) return resume(pid);
  auto it = fresh_.find(pid);
  if (it == fresh_.end()) {
    if (registered_.contains(pid)) return resume(pid);
    // Its parent's fork report is still to be read; a new thread needs no
    // registration of its own.
    if (TidToTgid(pid) != pid) return resume(pid);
    fresh_[pid].held = true;
    return;
  }
  if (it->second.registered) {
    fresh_.erase(it);
    return resume(pid);
  }
  it->second.held = true;
}

void Tracer::finishRegistration(const Completion& c) {
  inflight_--;
  auto it = fresh_.find(c.pid);
  if (it == fresh_.end() || it->second.ticket != c.ticket) return;  // gone, or a newer process
  bool held = it->second.held;
  if (!c.allow) {
    ::kill(c.pid, SIGKILL);
    fresh_.erase(it);
    if (held) resume(c.pid);  // it dies
    return;
  }
  registered_.insert(c.pid);
  if (!held) {
    it->second.registered = true;
    return;
  }
  fresh_.erase(it);
  resume(c.pid);
}

void Tracer::handleExec(int pid) {
  int err = 0;
  std::string path = readLink("/proc/" + std::to_string(pid) + "/exe", &err);
  if (err != 0) {
    // Without kernel enforcement this gate is the only one: an exec it
    // cannot name is refused.
    log_->Line(fmt::format("quorvance run: pid {} exec: readlink err: {} (denying)", pid, base::ErrnoText(err)));
    ::kill(pid, SIGKILL);
    return resume(pid);
  }
  {
    std::lock_guard lock(mu_);
    if (trusted_.contains(path)) return resume(pid);
  }
  if (IsSystemBinExec(path, homes_)) return resume(pid);
  if (path == self_exe_ && cmdlineHas(pid, "intent-mcp")) {
    log_->Line(fmt::format("==> auto-allowed quorvance intent-mcp (pid {})", pid));
    return resume(pid);
  }
  {
    std::lock_guard lock(mu_);
    if (session_approved_.contains(path)) return resume(pid);
  }
  log_->Line(fmt::format("==> exec {} (pid {}) NOT in trust list — prompting...", path, pid));
  stderrNotice("\a");
  uint64_t ticket = ++tickets_;
  pending_[pid] = Pending{ticket};
  // The tracee stays stopped while the broker decides; the rest of the tree runs on.
  spawnWorker([this, pid, path, ticket] {
    auto ans = askPermission(broker_, pid, path, [this] { return stopping(); });
    bool allow = false;
    if (!ans) {
      log_->Line(fmt::format("quorvance run: pid {} exec {}: broker error: {} — DENYING (fail closed)", pid, path,
                             ans.error().message()));
    } else if (ans->approved) {
      log_->Line(fmt::format("==> approved: {} (pid {}) — {} [cached for this session]", path, pid, ans->reason));
      std::lock_guard lock(mu_);
      session_approved_.insert(path);
      allow = true;
    } else {
      log_->Line(fmt::format("==> DENIED: {} (pid {}) — {}", path, pid, ans->reason));
    }
    complete(Completion{Completion::kExecGate, pid, ticket, allow});
  });
}


// A call refused before it runs, on the road without a filter: the errno it
// returns, or 0 to let it run. The checks are the filter's.
int Tracer::refusedAtEntry(int tid) {
  __ptrace_syscall_info info{};
  long n = ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info);
  if (n <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) return 0;
  if (info.arch != AUDIT_ARCH_X86_64) return ENOSYS;
  auto nr = static_cast<long>(info.entry.nr);
  if (nr & kX32Bit) return ENOSYS;
  if (nr == kNrClone3) return ENOSYS;
  if (nr == kNrClone && (info.entry.args[0] & kCloneUntraced) != 0) return EPERM;
  return 0;
}

void Tracer::handleSyscallStop(int tid) {
  syscall_stops_++;
  auto& st = threads_[tid];
  if (!st.in_syscall) {
    st.in_syscall = true;
    if (!filtered_) {
      if (int e = refusedAtEntry(tid)) {
        // Skip the call; its exit stop sets the result.
        st.refuse = e;
        ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, orig_rax)),
                 reinterpret_cast<void*>(-1L));
      }
    }
    return resume(tid);
  }
  if (st.refuse != 0) {
    ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, rax)),
             reinterpret_cast<void*>(static_cast<long>(-st.refuse)));
    st.refuse = 0;
    return passOn(tid);
  }
  user_regs_struct regs;
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return passOn(tid);
  long nr = static_cast<long>(regs.orig_rax);
  bool refused = static_cast<long>(regs.rax) == -EPERM &&
                 std::find(std::begin(kRetried), std::end(kRetried), nr) != std::end(kRetried);
  if (!refused) return passOn(tid);
  if (st.retry_count > 0) {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} EPERM after broker approval — propagating "
                           "(preauth-install loop guard)",
                           tid, static_cast<unsigned long>(nr)));
    return passOn(tid);
  }
  // A process the tracer saw forked (or the root) is its own thread group;
  // only another thread's group is looked up.
  int64_t tgid = tid == root_ || ancestors_.contains(tid) ? tid : TidToTgid(tid);
  uint64_t ticket = ++tickets_;
  // The wait goes out before the line is written: the verdict is on the
  // refused call's way, the log is not.
  if (!submitVerdict(VerdictJob{tid, nr, ticket, verdictAddressees(tgid)})) {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict queue full — propagating EPERM", tid,
                           static_cast<unsigned long>(nr)));
    return passOn(tid);
  }
  pending_[tid] = Pending{ticket, base::Clock::now() + 600ms, false, true, regs};
  log_->Line(fmt::format("quorvance run: pid {} (tgid {}) syscall {} EPERM — subscribing for verdict", tid, tgid,
                         static_cast<unsigned long>(nr)));
}

bool Tracer::submitVerdict(VerdictJob job) {
  std::lock_guard lock(verdict_mu_);
  if (verdict_closed_ || verdict_jobs_.size() >= kMaxQueuedVerdicts) return false;
  verdict_jobs_.push_back(std::move(job));
  if (verdict_idle_ < verdict_jobs_.size() && verdict_workers_.size() < kMaxVerdictWorkers) {
    verdict_workers_.emplace_back([this] { verdictWorker(); });
  }
  verdict_cv_.notify_one();
  return true;
}

void Tracer::verdictWorker() {
  // One kept connection per worker: the broker identifies the caller on
  // every request, whichever connection carries it.
  net::Client client;
  std::unique_lock lock(verdict_mu_);
  verdict_idle_++;
  while (true) {
    verdict_cv_.wait(lock, [this] { return verdict_closed_ || !verdict_jobs_.empty(); });
    if (verdict_closed_) return;
    verdict_idle_--;
    VerdictJob job = std::move(verdict_jobs_.front());
    verdict_jobs_.pop_front();
    lock.unlock();
    Completion c = runVerdictJob(job, client);
    lock.lock();
    // Counted idle before the tracer hears of the answer, so the refusal the
    // re-issued call may meet next finds this worker (and its connection)
    // free rather than starting another.
    verdict_idle_++;
    lock.unlock();
    complete(c);
    lock.lock();
  }
}

Completion Tracer::runVerdictJob(const VerdictJob& job, net::Client& client) {
  // The wait ends with the run: a supervisor whose agent has gone does not
  // linger for a verdict nobody needs.
  auto v = waitAnyVerdict(job.pids, client);
  const int tid = job.tid;
  const auto nr = static_cast<unsigned long>(job.nr);
  bool allow = false;
  if (!v) {
    if (!stopping()) {
      log_->Line(fmt::format("quorvance run: pid {} wait-verdict error: {} — propagating EPERM", tid,
                             v.error().message()));
    }
  } else if (!v->allowed) {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict=denied reason={} — propagating EPERM", tid, nr,
                           base::Quote(v->reason)));
  } else {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict=allowed reason={} — re-issuing", tid, nr,
                           base::Quote(v->reason)));
    allow = true;
  }
  return Completion{Completion::kVerdict, tid, job.ticket, allow};
}

// The processes whose verdict answers a refusal of tgid. The kernel reports
// a refused act under the watch root of the actor's map entry: the actor
// itself once its registration has landed, else the ancestor whose entry it
// inherited at fork (whichever was registered when the fork happened), which
// may have exited since. Its own registration having been answered does not
// settle which: the act may have come first. So every remembered ancestor
// and the root are asked, and the first verdict wins.
std::vector<int64_t> Tracer::verdictAddressees(int64_t tgid) {
  std::vector<int64_t> out{tgid};
  if (auto it = ancestors_.find(static_cast<int>(tgid)); it != ancestors_.end()) {
    for (int a : it->second) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  if (std::find(out.begin(), out.end(), root_) == out.end()) out.push_back(root_);
  return out;
}

base::Result<Verdict> Tracer::waitAnyVerdict(const std::vector<int64_t>& pids, net::Client& client) {
  if (pids.size() == 1) return WaitVerdict(broker_, pids[0], 60000, [this] { return stopping(); }, &client);
  struct Race {
    std::mutex mu;  // guards first, failed
    std::condition_variable cv;
    std::optional<base::Result<Verdict>> first;
    size_t failed = 0;
    std::atomic<bool> won{false};
  };
  auto race = std::make_shared<Race>();
  const size_t n = pids.size();
  for (int64_t pid : pids) {
    // The waits that lose end on `won` by themselves and are joined with the
    // other workers: the winner's answer is not held up by them.
    spawnWorker([this, race, pid, n] {
      auto v = WaitVerdict(broker_, pid, 60000, [this, race] { return stopping() || race->won.load(); });
      std::lock_guard lock(race->mu);
      if (race->first) return;
      if (v || ++race->failed == n) {
        race->first = std::move(v);
        race->won = true;
        race->cv.notify_all();
      }
    });
  }
  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->first.has_value(); });
  return std::move(*race->first);
}

void Tracer::finishCompletion(const Completion& c) {
  if (c.kind == Completion::kRegistered) return finishRegistration(c);
  auto it = pending_.find(c.pid);
  if (it == pending_.end() || it->second.ticket != c.ticket) return;  // the tracee is gone
  std::optional<user_regs_struct> saved = std::move(it->second.regs);
  pending_.erase(it);
  if (c.kind == Completion::kExecGate) {
    if (!c.allow) ::kill(c.pid, SIGKILL);
    return resume(c.pid);
  }
  if (!c.allow) return passOn(c.pid);
  user_regs_struct regs;
  if (saved) {
    regs = *saved;
  } else if (::ptrace(PTRACE_GETREGS, c.pid, nullptr, &regs) != 0) {
    return passOn(c.pid);
  }
  regs.rip -= 2;  // back over the two-byte syscall instruction
  regs.rax = regs.orig_rax;
  if (::ptrace(PTRACE_SETREGS, c.pid, nullptr, &regs) != 0) {
    log_->Line(fmt::format("quorvance run: pid {} EPERM retry setregs failed: {} — propagating EPERM", c.pid,
                           base::ErrnoText(errno)));
    return passOn(c.pid);
  }
  auto& st = threads_[c.pid];
  st.retry_count = 1;
  st.in_syscall = false;
  resume(c.pid);
}


std::atomic<pid_t> gRootPid{0};

void forwardSignal(int sig) {
  if (pid_t p = gRootPid.load(); p > 0) ::kill(p, sig);
}

// What the supervised tree's system calls meet before the kernel runs them.
// It stops the tree (for the tracer) only at the calls whose refusal may be
// retried: execve, execveat, openat2, and open/openat with a write bit in
// their flags. A read-only open runs without a stop. It also closes the ways
// out of tracing: clone with CLONE_UNTRACED fails with EPERM, clone3 (whose
// flags the filter cannot read) fails with ENOSYS so the C library falls back
// to clone, and the 32-bit and x32 system call tables, which the checks
// above do not see, fail with ENOSYS.
bool installRetryFilter() {
  auto arg_lo = [](int n) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n); };
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW, kTrace = SECCOMP_RET_TRACE;
  constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM, kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
  sock_filter f[] = {
      /* 0*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /* 3*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4*/ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      /* 5*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /* 6*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 8, 0),           // open -> 15
      /* 7*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 257, 9, 0),         // openat -> 17
      /* 8*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 59, 12, 0),         // execve -> 21
      /* 9*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 322, 11, 0),        // execveat -> 21
      /*10*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 437, 10, 0),        // openat2 -> 21
      /*11*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrClone, 7, 0),    // clone -> 19
      /*12*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrClone3, 1, 0),   // clone3 -> 14
      /*13*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
      /*14*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /*15*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(1)),          // open(path, flags)
      /*16*/ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      /*17*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(2)),          // openat(dir, path, flags)
      /*18*/ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kOpenWriteMask, 2, 3),
      /*19*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(0)),          // clone(flags, ...)
      /*20*/ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCloneUntraced, 2, 3),
      /*21*/ BPF_STMT(BPF_RET | BPF_K, kTrace),
      /*22*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
      /*23*/ BPF_STMT(BPF_RET | BPF_K, kEperm),
      /*24*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

std::string usageText(const base::FlagSet& fs) {
  return "usage: quorvance run [flags] <command> [args...]\n\n"
         "Runs <command> under reactive kernel-mediated approval. Every exec from\n"
         "the command or its descendants is intercepted by the wrapper via ptrace;\n"
         "trusted binaries (per the daemon's configured trust list) run silently,\n"
         "untrusted binaries fire a passkey prompt in your browser. Tap to allow,\n"
         "close to deny.\n\n"
         "The daemon (`quorvance serve`) must be running.\n\n"
         "flags:\n" +
         fs.Defaults() +
         "\nexamples:\n"
         "  quorvance run claude --dangerously-skip-permissions   # gate claude code\n"
         "  quorvance run bash                                    # gate an interactive shell\n"
         "  quorvance run -- npm install                          # use -- when command has flags\n";
}

}  // namespace

int64_t TidToTgid(int64_t tid) {
  auto data = base::ReadFile("/proc/" + std::to_string(tid) + "/status");
  if (!data) return tid;
  for (const auto& line : base::Split(*data, "\n")) {
    if (!line.starts_with("Tgid:")) continue;
    std::string_view v = base::TrimSpace(std::string_view(line).substr(5));
    int64_t out = 0;
    if (v.empty()) return tid;
    for (char c : v) {
      if (c < '0' || c > '9') return tid;
      out = out * 10 + (c - '0');
    }
    return out;
  }
  return tid;
}

base::Result<Verdict> WaitVerdict(const std::string& broker_addr, int64_t pid, int64_t timeout_ms,
                                  std::function<bool()> cancelled, net::Client* client) {
  std::string url = fmt::format("http://{}/v0/wait-verdict?pid={}&timeout_ms={}", broker_addr, pid, timeout_ms);
  net::HttpRequest req{.method = "GET",
                       .url = url,
                       .timeout = std::chrono::milliseconds(timeout_ms) + 5s,
                       .cancelled = std::move(cancelled)};
  auto r = client ? client->Do(req) : net::Do(req);
  if (!r) return base::Fail(r.error());
  if (r->status == 504) return Verdict{false, "broker-timeout"};
  if (r->status != 200) {
    return base::Fail("wait-verdict HTTP " + std::to_string(r->status) + ": " + trimmed(r->body));
  }
  try {
    json j = json::parse(r->body);
    return Verdict{j.value("allowed", false), j.value("reason", "")};
  } catch (const json::exception& e) {
    return base::Fail(std::string("wait-verdict decode: ") + e.what());
  }
}

base::Result<int> OpenWrapperLog(const std::string& path) {
  // The log names the session, which lets its reader act on it: it is the
  // invoking user's alone. A link put in its place is refused, and a file
  // that is not the user's own is neither truncated nor written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(path + ": is a symbolic link");
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  if (S_ISCHR(st.st_mode)) {  // a terminal or /dev/null: nothing to keep private
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Fail(path + ": not a regular file of the invoking user");
  }
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

base::Result<std::string> WrapperLogPath(const std::string& flag, const std::string& state_dir) {
  if (!flag.empty()) return flag;
  std::string dir;
  if (state_dir == "/var/lib/quorvance") {
    dir = state_dir + "/run";
    if (!base::MakeDirs(dir, 0750)) dir.clear();
  }
  if (dir.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg && *xdg) {
      dir = std::string(xdg) + "/quorvance";
    } else {
      const char* home = getenv("HOME");
      if (!home || !*home) return base::Fail("cannot find the home directory");
      dir = std::string(home) + "/.local/state/quorvance";
    }
    if (auto st = base::MakeDirs(dir, 0755); !st) return base::Fail(st.error());
  }
  return fmt::format("{}/run-{}.log", dir, getpid());
}

}  // namespace run

int RunRun(const Args& args) {
  using namespace run;
  base::FlagSet fs("quorvance run");
  std::string broker_addr, auth_addr, log_flag, label;
  bool verbose = false, intent_mcp = true;
  fs.String(&broker_addr, "broker-addr", "127.0.0.1:7421", "daemon broker address (matches `quorvance serve --addr`)");
  fs.String(&auth_addr, "auth-addr", "localhost:7425", "daemon admin/auth address (for trust list fetch)");
  fs.String(&log_flag, "log", "",
            "wrapper log file (default: $XDG_STATE_HOME/quorvance/run-<pid>.log). Use - for stderr.");
  fs.Bool(&verbose, "v", false,
          "also write wrapper log lines to stderr (default: log file only — keeps wrapped TUIs clean)");
  fs.String(&label, "label", "",
            "agent session label (default: command basename). Surfaces in admin UI inbox + audit log as the source "
            "of actions.");
  fs.Bool(&intent_mcp, "intent-mcp", true,
          "expose the quorvance intent-plane MCP tools (declare_intent etc.) to the wrapped agent");
  if (auto st = fs.Parse(args); !st) {
    std::string msg = st.error().Is(base::kErrHelp) ? usageText(fs) : st.error().message() + "\n" + usageText(fs);
    stderrNotice(msg);
    return 2;
  }
  std::vector<std::string> cmd = fs.Args();
  if (cmd.empty()) {
    stderrNotice(usageText(fs));
    return 2;
  }

  // Wrapper log.
  int log_fd = STDERR_FILENO;
  std::string log_path = "<stderr>";
  if (log_flag != "-") {
    auto p = WrapperLogPath(log_flag, paths::HostState());
    auto fd = p ? OpenWrapperLog(*p) : base::Result<int>(std::unexpected(p.error()));
    if (!fd) {
      stderrNotice(fmt::format("quorvance run: open log: {}\n", fd.error().message()));
      return 1;
    }
    log_path = *p;
    log_fd = *fd;
  }
  auto log = std::make_shared<WrapperLog>(log_fd, verbose);
  if (verbose) {
    stderrNotice(fmt::format("==> quorvance run: wrapper log → {}\n    in another terminal:  tail -F {}\n    passkey "
                             "prompts will appear there as 'Approve at: <url>'\n\n",
                             log_path, log_path));
  }

  std::set<std::string> trusted;
  if (auto t = fetchTrust(broker_addr); !t) {
    log->Line(fmt::format("quorvance run: warning: could not fetch trust list ({}); ALL execs will prompt",
                          t.error().message()));
  } else {
    trusted = std::move(*t);
    log->Line(fmt::format("==> trust list loaded: {} paths", trusted.size()));
  }
  if (intent_mcp) cmd = supervisor::InjectIntentMCP(cmd, broker_addr, [&](const std::string& line) { log->Line(line); });
  (void)auth_addr;

  // Child state changes reach the tracer through a descriptor while it also
  // waits for worker completions; the operator's signals go straight to the
  // root from a handler, whatever the tracer is doing.
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &mask, &old);
  int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

  // A name with a slash is the program itself: its own start error is the
  // one to report, not a search-path miss.
  std::string prog = cmd[0].find('/') != std::string::npos ? cmd[0] : base::LookPath(cmd[0]);
  if (prog.empty()) Die("spawn {}: exec: {}: executable file not found in $PATH", base::Quote(cmd[0]), base::Quote(cmd[0]));
  bool want_filter = geteuid() == 0;  // installing a filter without no_new_privs needs privilege
  int errpipe[2], modepipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0 || ::pipe2(modepipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Die("spawn {}: {}", base::Quote(cmd[0]), base::ErrnoText(errno));
  }
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t root = ::fork();
  if (root < 0) Die("spawn {}: {}", base::Quote(cmd[0]), base::ErrnoText(errno));
  if (root == 0) {
    ::close(errpipe[0]);
    ::close(modepipe[0]);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // the agent gets the default it would have had
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    // Let the tracer set its options before the filter can produce stops.
    ::raise(SIGSTOP);
    char mode = want_filter && installRetryFilter() ? 'S' : 'F';
    (void)::write(modepipe[1], &mode, 1);
    ::execv(prog.c_str(), argv.data());
    int e = errno;
    (void)::write(errpipe[1], &e, sizeof e);
    _exit(127);
  }
  ::close(errpipe[1]);
  ::close(modepipe[1]);
  // Each registration in flight holds a descriptor of its process: the
  // supervisor takes what the hard limit allows (the agent keeps its own).
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  gRootPid = root;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  auto fatal = [&](std::string msg) {
    ::kill(root, SIGKILL);
    Die("{}", msg);
  };
  int status = 0;
  if (::waitpid(root, &status, 0) < 0) fatal(fmt::format("wait for ptrace stop: {}", base::ErrnoText(errno)));
  if (!WIFSTOPPED(status)) {
    fatal(fmt::format("child {} didn't stop after exec (status={}) — ptrace setup broken", root, status));
  }
  long opts = kPtraceOptions | (want_filter ? kSeccompOption : 0);
  if (::ptrace(PTRACE_SETOPTIONS, root, nullptr, reinterpret_cast<void*>(opts)) != 0) {
    fatal(fmt::format("ptrace set options: {}", base::ErrnoText(errno)));
  }
  // Run the child up to its exec, passing the filter's stops for the exec call.
  bool exec_pending_exit = false;
  ::ptrace(PTRACE_CONT, root, nullptr, nullptr);
  while (true) {
    if (::waitpid(root, &status, 0) < 0) fatal(fmt::format("wait for ptrace stop: {}", base::ErrnoText(errno)));
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      int child_errno = 0;
      ssize_t got = ::read(errpipe[0], &child_errno, sizeof child_errno);
      Die("spawn {}: {}", base::Quote(cmd[0]),
          got == sizeof child_errno ? "exec " + prog + ": " + lowerFirst(base::ErrnoText(child_errno))
                                    : std::string("exited before exec"));
    }
    int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) break;
    if (event == PTRACE_EVENT_SECCOMP) {
      exec_pending_exit = true;
      ::ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
    } else {
      exec_pending_exit = false;
      ::ptrace(PTRACE_CONT, root, nullptr, nullptr);
    }
  }
  ::close(errpipe[0]);
  char mode = 'F';
  (void)::read(modepipe[0], &mode, 1);
  ::close(modepipe[0]);
  bool filtered = mode == 'S';
  int lerr = 0;
  std::string root_exe = readLink("/proc/" + std::to_string(root) + "/exe", &lerr);
  log->Line(fmt::format("==> quorvance run: pid {} {} (initial exec auto-approved by operator intent)", root,
                        root_exe));

  std::string session_id;
  if (const char* s = getenv("QUORVANCE_SESSION_ID")) session_id = trimmed(s);
  if (session_id.empty()) session_id = base::HexEncode(crypto::RandomBytes(16));
  std::string session_label = trimmed(label);
  if (session_label.empty()) session_label = base::BaseName(cmd[0]);
  // The agent has not run an instruction of its own yet: without the
  // broker's watch it never does.
  if (auto st = postWatch(broker_addr, static_cast<uint32_t>(root), session_id, session_label); !st) {
    std::string msg =
        fmt::format("quorvance run: cannot register with the broker at {}: {}", broker_addr, st.error().message());
    log->Line(msg);
    ::kill(root, SIGKILL);
    ::waitpid(root, nullptr, 0);
    if (log_fd != STDERR_FILENO && !verbose) stderrNotice(msg + "\n");
    return 1;
  }
  log->Line(fmt::format("==> kernel gate engaged: pid {} session={} label={}", root, session_id,
                        base::Quote(session_label)));
  // The exec call's exit stop is still due when the filter stopped it.
  int resume_req = exec_pending_exit || !filtered ? PTRACE_SYSCALL : PTRACE_CONT;
  if (::ptrace(static_cast<__ptrace_request>(resume_req), root, nullptr, nullptr) != 0) {
    fatal(fmt::format("ptrace syscall root: {}", base::ErrnoText(errno)));
  }
  int serr = 0;
  std::string self = readLink("/proc/self/exe", &serr);
  int exit_status;
  {
    Tracer tracer(broker_addr, root, self, log, std::move(trusted), filtered);
    // Resumed with PTRACE_SYSCALL from inside its exec, the root next reports
    // the exit of that execve.
    tracer.MarkInSyscall(root, !filtered || exec_pending_exit);
    tracer.StartBackground();
    exit_status = tracer.Loop(sigfd);
    log->Line(fmt::format("==> quorvance run: root exited with status {} after {} system call stops", exit_status,
                          tracer.SyscallStops()));
  }
  base::JsonWriter w;
  w.BeginObject().Member("pid", static_cast<uint32_t>(root)).EndObject();
  (void)net::PostJson("http://" + broker_addr + "/v0/unwatch", w.str(), 2s);
  return exit_status;
}

}  // namespace quorvance::cmd
