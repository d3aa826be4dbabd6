#pragma once
// The supervisor's signals: child state changes reach the tracer through a
// descriptor while it also waits for worker completions; the operator's
// signals go straight to the root from a handler, whatever the tracer is
// doing.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace quorvance::supervisor {

// Blocks SIGCHLD and SIGTTOU on the calling thread (and the threads it
// starts) and returns a descriptor that reads SIGCHLD; *old gets the mask it replaced, the
// one the agent starts with.
int WatchChildSignals(sigset_t* old);

// From now on SIGINT, SIGTERM and SIGHUP sent to the supervisor go to root,
// and each makes InterruptFd() readable.
void ForwardSignalsTo(pid_t root);

// Readable (an eventfd) once such a signal came; -1 before ForwardSignalsTo.
int InterruptFd();
// The last such signal since the previous call, 0 for none; clears the
// descriptor.
int TakeInterrupt();
// How many such signals came so far.
uint64_t InterruptCount();

}  // namespace quorvance::supervisor
