#pragma once
// What the supervised tree's system calls meet before the kernel runs them,
// and the same refusals made by the tracer where no filter could be put in.

#include <cstdint>

namespace quorvance::supervisor {

// The calls whose refusal may be retried once the broker approves:
// open, execve, mkdir, openat, mkdirat, execveat, openat2.
inline constexpr long kRetried[] = {2, 59, 83, 257, 258, 322, 437};

// A call the tree may not make that the tracer refuses and names, once per
// run for each call.
struct Announced {
  long nr;
  const char* name;  // the call, as the line names it
  const char* what;  // what agents under `run` may not do
  // The kernel object's name for its refusal of the same act, under which
  // the daemon's audit log records this one too (once per process); null
  // for the calls whose refusal is named on the terminal only.
  const char* audited = nullptr;
};

// The data the filter's stop carries for a call the tracer refuses and names.
inline constexpr uint16_t kAnnounceData = 1;

// The announced call of that number; null for any other.
const Announced* AnnouncedCall(long nr);

// Installs the filter on the calling thread (inherited by what it execs and
// forks); false when the kernel refused it.
bool InstallRetryFilter();

// For a tree traced call by call: at a call's entry stop, the errno the
// filter would have refused it with, or 0 to let it run. *announced gets
// the refused call when the tracer is to name it, else null.
int RefusedAtEntry(int tid, const Announced** announced);

}  // namespace quorvance::supervisor
