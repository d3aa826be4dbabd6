#pragma once
// The agent's root process: started traced, with the filter when the
// supervisor may install one, and run up to its first exec.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::supervisor {

struct Root {
  pid_t pid = 0;
  bool filtered = false;  // the retry filter is in place: the tree stops only at its calls
  // Stopped by the filter at its exec call, whose exit stop is still due.
  bool exec_pending_exit = false;
};

// Starts cmd (its program found in $PATH when the name has no slash) as a
// tracee with the signal mask old, and runs it to the stop after its exec.
// Forwards the operator's signals to it from its start. A failure names
// the step; a root that was started is killed first.
base::Result<Root> StartRoot(const std::vector<std::string>& cmd, const sigset_t& old);

}  // namespace quorvance::supervisor
