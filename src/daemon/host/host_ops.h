#pragma once
// How the host services (SSH block, host doctor) reach the machine: every
// absolute file path goes through `root`, and outside programs are looked
// up only in `path`. The daemon uses the real machine (both empty); tests
// use a temporary tree and a directory of recording fakes, so no test can
// reach a real /etc, reboot or removal.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::daemon::host {

struct RunOutcome {
  std::string output;  // standard output and error together
  base::Status status;  // "exit status N", a start failure or a time-out
};

struct HostOps {
  std::string root;  // "" for the real machine
  std::string path;  // PATH for outside programs; "" keeps the process's

  std::string Path(std::string_view abs) const { return root + std::string(abs); }
  // Absolute path of the program, or "" when it is not found.
  std::string Look(const std::string& name) const;
  // Runs argv and waits for it (bounded by timeout).
  RunOutcome Run(const base::Context& ctx, const std::vector<std::string>& argv, base::Duration timeout) const;
  // Starts argv without waiting for it: the program is handed to init, so
  // it outlives this process and leaves no child behind. Fails only when it
  // cannot be started.
  base::Status Start(const std::vector<std::string>& argv) const;
};

// A text as one single-quoted shell word: each ' becomes '\''.
std::string ShellQuote(std::string_view s);

}  // namespace quorvance::daemon::host
