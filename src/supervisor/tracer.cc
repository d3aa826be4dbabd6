#include "supervisor/tracer.h"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "supervisor/seccomp_filter.h"
#include "supervisor/signals.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

constexpr int kSyscallStop = 0x857F;  // SIGTRAP|0x80 in the low 16 bits

bool isStopSignal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Whether a SIGCONT waits for the thread tid or its process.
bool continuePending(int tid) {
  auto status = base::ReadFile("/proc/" + std::to_string(tid) + "/status");
  if (!status) return false;
  const uint64_t cont = uint64_t{1} << (SIGCONT - 1);
  for (const auto& line : base::Split(*status, "\n")) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    std::string hex(base::TrimSpace(std::string_view(line).substr(7)));
    if (hex.empty() || hex.size() > 16) continue;
    if (std::strtoull(hex.c_str(), nullptr, 16) & cont) return true;
  }
  return false;
}

}  // namespace

Tracer::Tracer(std::string broker_addr, int root, std::string self_exe, std::shared_ptr<WrapperLog> log,
               ExecLists lists, bool filtered)
    : log_(log),
      tracees_(root, filtered),
      registrar_(broker_addr, log, tracees_, completions_, stopping_),
      exec_gate_(broker_addr, std::move(self_exe), log, std::move(lists), tracees_, completions_, stopping_),
      retrier_(std::move(broker_addr), log, tracees_, completions_, stopping_,
               [this](int tid, const std::string& name, int dirfd) {
                 return exec_gate_.QuarantinedExec(tid, name, dirfd);
               },
               [this](int tid, uint64_t ticket, const std::string& target) {
                 exec_gate_.RecordRefusal(tid, ticket, Completion::kVerdict, target, "quarantined");
               }) {}

void Tracer::StartBackground() {
  registrar_.Start();
  exec_gate_.Start();
}

void Tracer::GateRoot(int pid) {
  auto& ts = tracees_.threads[pid];
  ts.seen = true;
  // As at any exec stop: traced call by call, the execve's exit stop comes
  // next; filtered, it is not reported.
  ts.in_syscall = !tracees_.filtered;
  exec_gate_.HandleExec(pid);
}

void Tracer::Stop() {
  stopping_ = true;
  retrier_.Stop();
  registrar_.Stop();
  exec_gate_.Stop();
  completions_.Close();
}

// Handles one reaped state change; true when it was the root's end.
bool Tracer::reap(pid_t pid, int status, int* root_exit) {
  if (WIFSTOPPED(status)) {
    handleStop(pid, status);
    return false;
  }
  tracees_.Forget(pid);
  registrar_.Forget(pid);
  retrier_.Forget(pid);
  if (pid != tracees_.root) return false;
  *root_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && root_withdrawn_for_ != 0) {
    *root_exit = 128 + root_withdrawn_for_;
  }
  return true;
}

int Tracer::Loop(int sigfd, int interrupt_fd) {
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
    for (auto& [pid, p] : tracees_.held) {
      if (!p.wants_notice || p.noticed) continue;
      if (p.notice_at <= now) {
        // A verdict that long in coming is a person's to give.
        StderrNotice("\a");
        log_->Waiting(fmt::format("quorvance run: pid {} waits for approval of {}", pid, base::TerminalText(p.target)));
        p.noticed = true;
        continue;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.notice_at - now).count() + 1;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(ms) : std::min(timeout_ms, static_cast<int>(ms));
    }
    pollfd fds[3] = {{sigfd, POLLIN, 0}, {completions_.Fd(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    int pr = ::poll(fds, interrupt_fd >= 0 ? 3 : 2, timeout_ms);
    if (pr < 0 && errno != EINTR) {
      log_->Line(fmt::format("quorvance run: poll error: {}", base::ErrnoText(errno)));
      return root_exit;
    }
    if (fds[1].revents & POLLIN) {
      for (const auto& c : completions_.Take()) finishCompletion(c);
    }
    if (interrupt_fd >= 0 && (fds[2].revents & POLLIN)) {
      if (int sig = TakeInterrupt(); sig != 0) withdraw(sig);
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
  auto& ts = tracees_.threads[pid];
  bool first = !ts.seen;
  ts.seen = true;
  if (event == 0 && (status & 0xffff) == kSyscallStop) {
    syscall_stops_++;
    return retrier_.HandleSyscallStop(pid);
  }
  switch (event) {
    case 0:
      if (sig == SIGTRAP) {
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void*>(kPtraceOptions | (tracees_.filtered ? kSeccompOption : 0)));
        return tracees_.Resume(pid);
      }
      // A stop signal sent before a SIGCONT the process has pending would
      // have been discarded by it, had the tracer not held it (as when this
      // process was stopped with its job): it is not delivered.
      if (isStopSignal(sig) && continuePending(pid)) return tracees_.Resume(pid);
      return tracees_.Resume(pid, sig);
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
      unsigned long msg = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
      int child = static_cast<int>(msg);
      // The forking tracee may be a thread; its process is the ancestor.
      int pproc = static_cast<int>(tracees_.ProcessOf(pid));
      // The parent runs on while its child is entered: the child itself
      // stops at its start, and the kernel has carried the watch into it.
      tracees_.Resume(pid);
      // Threads share their process's registration; only new processes are
      // registered, so thread ids never fill the kernel's watch map.
      bool is_process = event != PTRACE_EVENT_CLONE || TidToTgid(child) == child;
      if (child != 0 && is_process) registrar_.HandleNewProcess(pproc, child);
      return;
    }
    case PTRACE_EVENT_EXEC: {
      // A new program: a retry in flight is over. Traced call by call, the
      // execve's exit stop comes next; filtered, it is not reported.
      ts.retry_count = 0;
      ts.refuse = 0;
      ts.in_syscall = !tracees_.filtered;
      return exec_gate_.HandleExec(pid);
    }
    case PTRACE_EVENT_STOP:
      // A group-stop (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU) is kept, as
      // outside the run: the process stays stopped until a SIGCONT, which
      // the kernel reports as another such stop, with SIGTRAP.
      if (sig != SIGTRAP) {
        ::ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
        return;
      }
      // The stop a new tracee starts with is the tracing's own, not the program's.
      if (first) return registrar_.HandleFirstStop(pid);
      return tracees_.Resume(pid);
    case PTRACE_EVENT_SECCOMP: {
      syscall_stops_++;
      unsigned long data = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &data) != 0) {
        // Which call it is cannot be told: it is not let run.
        ::kill(pid, SIGKILL);
        return tracees_.Resume(pid);
      }
      if (data == kAnnounceData) return retrier_.RefuseAnnounced(pid);
      // Entry of a call that may be retried: watch for its exit.
      ts.in_syscall = true;
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      return;
    }
    default:
      return tracees_.Resume(pid);
  }
}

void Tracer::withdraw(int sig) {
  const uint64_t signals = InterruptCount();
  for (auto& [pid, held] : tracees_.held) {
    // Only a wait the signal came during: one that began after it (the
    // agent went on, having caught or ignored it) is left alone.
    if (!held.asked || held.withdrawn || held.interrupts_before >= signals) continue;
    // The exec is killed once its question has ended (its refusal is
    // posted at once after the broker's prompt is withdrawn).
    held.withdrawn = true;
    exec_gate_.Withdraw(held.ticket, pid);
    const char* name = ::sigabbrev_np(sig);
    log_->Notice(fmt::format("quorvance run: SIG{} — the wait for approval of exec {} (pid {}) is withdrawn; it "
                             "does not run",
                             name ? name : std::to_string(sig).c_str(), base::TerminalText(held.target), pid));
    if (pid == tracees_.root) root_withdrawn_for_ = sig;
  }
}

void Tracer::finishCompletion(const Completion& c) {
  if (c.kind == Completion::kRegistered) return registrar_.Finish(c);
  auto it = tracees_.held.find(c.pid);
  if (it == tracees_.held.end() || it->second.ticket != c.ticket) return;  // the tracee is gone
  std::optional<user_regs_struct> saved = std::move(it->second.regs);
  std::string target = std::move(it->second.target);
  std::optional<FileVersion> program = it->second.program;
  const bool withdrawn = it->second.withdrawn;
  tracees_.held.erase(it);
  if (c.kind == Completion::kExecGate) {
    // An answer that crossed the withdrawal refuses all the same.
    Completion f = c;
    if (withdrawn) f.allow = false;
    return exec_gate_.Finish(f);
  }
  retrier_.Finish(c, std::move(saved), target, program);
}

}  // namespace quorvance::supervisor
