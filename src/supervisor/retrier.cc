#include "supervisor/retrier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "base/strings.h"

#include "supervisor/exec_path.h"
#include "supervisor/seccomp_filter.h"

namespace quorvance::supervisor {

using namespace std::chrono_literals;

namespace {
constexpr long kExecve = 59, kExecveat = 322;
}  // namespace

Retrier::Retrier(std::string broker_addr, std::shared_ptr<WrapperLog> log, Tracees& tracees,
                 Completions& completions, const std::atomic<bool>& stopping,
                 QuarantinedExec quarantined, RecordQuarantined record)
    : log_(log),
      tracees_(tracees),
      quarantined_(std::move(quarantined)),
      record_(std::move(record)),
      verdicts_(broker_addr, log, completions, stopping),
      refusals_(std::move(broker_addr), std::move(log), tracees.root) {}

void Retrier::HandleSyscallStop(int tid) {
  auto& st = tracees_.threads[tid];
  if (!st.in_syscall) {
    st.in_syscall = true;
    if (!tracees_.filtered) {
      const Announced* announced = nullptr;
      if (int e = RefusedAtEntry(tid, &announced)) {
        // Skip the call; its exit stop sets the result.
        st.refuse = e;
        if (announced) announce(tid, *announced);
        ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, orig_rax)),
                 reinterpret_cast<void*>(-1L));
      }
    }
    return tracees_.Resume(tid);
  }
  if (st.refuse != 0) {
    ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, rax)),
             reinterpret_cast<void*>(static_cast<long>(-st.refuse)));
    st.refuse = 0;
    return tracees_.PassOn(tid);
  }
  user_regs_struct regs;
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return tracees_.PassOn(tid);
  long nr = static_cast<long>(regs.orig_rax);
  bool refused = static_cast<long>(regs.rax) == -EPERM &&
                 std::find(std::begin(kRetried), std::end(kRetried), nr) != std::end(kRetried);
  if (!refused) return tracees_.PassOn(tid);
  if (st.retry_count > 0) {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} EPERM after broker approval — propagating "
                           "(preauth-install loop guard)",
                           tid, static_cast<unsigned long>(nr)));
    return tracees_.PassOn(tid);
  }
  // The kernel reports no event for a quarantined program's refusal, so no
  // verdict would ever come: it ends here.
  if (std::string q = quarantinedExec(tid, nr, regs); !q.empty()) {
    log_->Notice(fmt::format("==> DENIED: {} (pid {}) — quarantined", base::TerminalText(q), tid));
    return record_(tid, tracees_.NextTicket(), q);
  }
  int64_t tgid = tracees_.ProcessOf(tid);
  uint64_t ticket = tracees_.NextTicket();
  // The wait goes out before the line is written: the verdict is on the
  // refused call's way, the log is not.
  std::string target = callTarget(tid, nr, regs);
  if (!verdicts_.Submit(VerdictJob{tid, nr, ticket, addressees(tgid), target})) {
    log_->Line(fmt::format("quorvance run: pid {} syscall {} verdict queue full — propagating EPERM", tid,
                           static_cast<unsigned long>(nr)));
    return tracees_.PassOn(tid);
  }
  auto program = execProgram(tid, nr, regs);
  tracees_.held[tid] = Tracees::Held{ticket, base::Clock::now() + 600ms, false, true, regs, std::move(target), program};
  log_->Line(fmt::format("quorvance run: pid {} (tgid {}) syscall {} EPERM — subscribing for verdict", tid, tgid,
                         static_cast<unsigned long>(nr)));
}

void Retrier::RefuseAnnounced(int tid) {
  long nr = ::ptrace(PTRACE_PEEKUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, orig_rax)), nullptr);
  // Skipped, the call returns what the return register holds. A call that
  // cannot be skipped is not let run: its process ends.
  const bool skipped =
      ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, orig_rax)),
               reinterpret_cast<void*>(-1L)) == 0 &&
      ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offsetof(user_regs_struct, rax)),
               reinterpret_cast<void*>(static_cast<long>(-EPERM))) == 0;
  if (!skipped) {
    ::kill(tid, SIGKILL);
  } else if (const Announced* a = AnnouncedCall(nr)) {
    announce(tid, *a);
  }
  tracees_.Resume(tid);
}

void Retrier::announce(int tid, const Announced& a) {
  if (a.audited) {
    const int64_t process = tracees_.ProcessOf(tid);
    if (recorded_.insert({process, a.nr}).second) refusals_.Record(process, a.name, a.audited);
  }
  if (!announced_.insert(a.nr).second) return;
  log_->Notice(fmt::format("quorvance run: {} refused (pid {}): agents under quorvance run may not {}", a.name, tid,
                           a.what));
}

void Retrier::Forget(int pid) {
  recorded_.erase(recorded_.lower_bound({pid, 0}), recorded_.lower_bound({int64_t{pid} + 1, 0}));
}

std::string Retrier::quarantinedExec(int tid, long nr, const user_regs_struct& regs) {
  if (nr != kExecve && nr != kExecveat) return {};
  // The refused exec left the caller's memory as it was: its path argument
  // is still there.
  auto name = ReadTraceeString(tid, nr == kExecve ? regs.rdi : regs.rsi);
  if (!name) return {};
  return quarantined_(tid, *name, nr == kExecve ? AT_FDCWD : static_cast<int>(regs.rdi));
}

std::string Retrier::callTarget(int tid, long nr, const user_regs_struct& regs) {
  // open, execve and mkdir name a path alone; openat, openat2, mkdirat and
  // execveat a folder's descriptor and a path.
  const bool at = nr != 2 && nr != 59 && nr != 83;
  auto name = ReadTraceeString(tid, at ? regs.rsi : regs.rdi);
  if (!name) return "(unreadable path)";
  return TraceeTargetPath(tid, *name, at ? static_cast<int>(regs.rdi) : AT_FDCWD);
}

std::optional<FileVersion> Retrier::execProgram(int tid, long nr, const user_regs_struct& regs) {
  if (nr != kExecve && nr != kExecveat) return std::nullopt;
  auto name = ReadTraceeString(tid, nr == kExecve ? regs.rdi : regs.rsi);
  if (!name) return std::nullopt;
  auto f = OpenAsTracee(tid, *name, nr == kExecve ? AT_FDCWD : static_cast<int>(regs.rdi));
  if (!f) return std::nullopt;
  return VersionOf(*f);
}

// The processes whose verdict answers a refusal of tgid: the process
// itself, which the kernel's file and exec hooks name, and for a refusal
// reported under a watch root instead (the actor's own once its
// registration has landed, else that of the ancestor whose entry it
// inherited at fork, which may have exited since) every remembered ancestor
// and the root. The first verdict wins.
std::vector<int64_t> Retrier::addressees(int64_t tgid) {
  std::vector<int64_t> out{tgid};
  if (auto it = tracees_.ancestors.find(static_cast<int>(tgid)); it != tracees_.ancestors.end()) {
    for (int a : it->second) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  if (std::find(out.begin(), out.end(), tracees_.root) == out.end()) out.push_back(tracees_.root);
  return out;
}

void Retrier::Finish(const Completion& c, std::optional<user_regs_struct> saved, const std::string&,
                     const std::optional<FileVersion>& program) {
  if (!c.allow) return tracees_.PassOn(c.pid);
  user_regs_struct regs;
  if (saved) {
    regs = *saved;
  } else if (::ptrace(PTRACE_GETREGS, c.pid, nullptr, &regs) != 0) {
    return tracees_.PassOn(c.pid);
  }
  regs.rip -= 2;  // back over the two-byte syscall instruction
  regs.rax = regs.orig_rax;
  if (::ptrace(PTRACE_SETREGS, c.pid, nullptr, &regs) != 0) {
    log_->Line(fmt::format("quorvance run: pid {} EPERM retry setregs failed: {} — propagating EPERM", c.pid,
                           base::ErrnoText(errno)));
    return tracees_.PassOn(c.pid);
  }
  // The operator approved this exec of this program, as it was refused, for
  // this process: the exec gate does not ask again when that file lands.
  if (program && (regs.orig_rax == static_cast<unsigned long long>(kExecve) ||
                  regs.orig_rax == static_cast<unsigned long long>(kExecveat))) {
    tracees_.exec_approved[static_cast<int>(tracees_.ProcessOf(c.pid))] = *program;
  }
  auto& st = tracees_.threads[c.pid];
  st.retry_count = 1;
  st.in_syscall = false;
  tracees_.Resume(c.pid);
}

}  // namespace quorvance::supervisor
