#pragma once
// The tracer thread's record of the supervised tree, shared by the loop and
// the components that hold and resume its threads, and the queue through
// which their workers hand answers back to that thread.

#include <sys/ptrace.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "supervisor/exec_path.h"

namespace quorvance::supervisor {

constexpr long kPtraceOptions = 0x10001F;  // SYSGOOD|FORK|VFORK|CLONE|EXEC|EXITKILL
// With a seccomp filter the kernel stops the tree only at the calls that may
// be retried, instead of at every system call.
constexpr long kSeccompOption = PTRACE_O_TRACESECCOMP;

// What a worker hands back to the tracer thread about a tracee.
struct Completion {
  enum Kind { kExecGate, kVerdict, kRegistered } kind;
  int pid;
  uint64_t ticket;  // which hold (or registration) of that pid it answers
  bool allow = false;
};

// Workers post from any thread; the tracer thread polls Fd() and takes what
// was posted in one go.
class Completions {
 public:
  Completions();
  ~Completions() { Close(); }
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  void Post(Completion c);
  int Fd() const { return fd_; }
  // Clears the descriptor's count and takes everything posted so far.
  std::deque<Completion> Take();
  // Once every worker has been joined: nothing posts after.
  void Close();

 private:
  std::mutex mu_;  // guards done_
  std::deque<Completion> done_;
  int fd_;
};

// Tracer thread only.
struct Tracees {
  struct Thread {
    bool in_syscall = false;
    int retry_count = 0;
    bool seen = false;
    int refuse = 0;  // errno the call refused at its entry returns at its exit
  };
  // A tracee held stopped until a worker answers for it.
  struct Held {
    uint64_t ticket = 0;  // a reused pid must not take another hold's answer
    base::Clock::time_point notice_at;
    bool noticed = false;
    bool wants_notice = false;
    // A refused call's registers, read at its exit stop: a stopped thread's
    // registers do not change, so the re-issue needs no second read.
    std::optional<user_regs_struct> regs;
    std::string target;  // what the held call names, for the waiting notice
    // For a refused exec: the program it named, as it was at the refusal.
    std::optional<FileVersion> program;
    bool asked = false;  // held by the exec gate while the broker asks a person
    uint64_t interrupts_before = 0;  // the operator's signals before the hold (InterruptCount)
    bool withdrawn = false;  // the operator's signal withdrew its question: it is refused
  };

  Tracees(int root_pid, bool is_filtered) : root(root_pid), filtered(is_filtered) {}

  // Filtered tracees run free between the filter's stops; otherwise every
  // system call stops.
  void Resume(int pid, int sig = 0);
  // Lets a thread's call end as the kernel left it.
  void PassOn(int tid);
  uint64_t NextTicket() { return ++tickets; }
  // A process the tracer saw forked (or the root) is its own thread group;
  // only another thread's group is looked up.
  int64_t ProcessOf(int tid);
  // A thread or process has ended.
  void Forget(int pid);

  const int root;
  const bool filtered;
  std::map<int, Thread> threads;
  std::map<int, Held> held;
  // process -> its nearest ancestors in the tree (parent first), kept from
  // its fork so that a parent's exit does not cut the chain
  std::map<int, std::vector<int>> ancestors;
  // process -> the program the broker approved its kernel-refused exec of,
  // as it was when refused, re-issued and not yet completed: that approval
  // is the gate's for that file alone.
  std::map<int, FileVersion> exec_approved;
  uint64_t tickets = 0;
};

// The target of a symbolic link (as /proc/<pid>/exe); *err is 0 or the errno.
std::string ReadLink(const std::string& path, int* err);

}  // namespace quorvance::supervisor
