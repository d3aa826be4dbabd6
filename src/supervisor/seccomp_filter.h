#pragma once
// What the supervised tree's system calls meet before the kernel runs them,
// and the same refusals made by the tracer where no filter could be put in.

namespace quorvance::supervisor {

// The calls whose refusal may be retried once the broker approves:
// open, execve, openat, execveat, openat2.
inline constexpr long kRetried[] = {2, 59, 257, 322, 437};

// Installs the filter on the calling thread (inherited by what it execs and
// forks); false when the kernel refused it.
bool InstallRetryFilter();

// For a tree traced call by call: at a call's entry stop, the errno the
// filter would have refused it with, or 0 to let it run.
int RefusedAtEntry(int tid);

}  // namespace quorvance::supervisor
