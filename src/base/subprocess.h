#pragma once
// Runs a program from an argument vector (never through a shell) and
// collects its output and exit status.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::base {

inline constexpr Sentinel kTimedOut{"timed out"};

struct RunOptions {
  std::vector<std::string> argv;       // argv[0] is looked up in PATH when it has no '/'
  std::optional<std::map<std::string, std::string>> env;  // unset: inherit
  std::map<std::string, std::string> extra_env;           // added over env/inherited
  std::string dir;                     // working directory; empty: inherit
  std::optional<std::string> stdin_data;  // unset: /dev/null
  Duration timeout{0};                 // 0: none
  bool merge_output = false;           // stderr into stdout
  size_t max_output = 64 << 20;        // per stream; the rest is dropped
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  bool ok() const { return exit_code == 0; }
};

// Fails only when the program could not be started or was cancelled; a
// non-zero exit is reported in RunResult. On timeout the child's process
// group is killed and the error is kTimedOut (the partial result is lost).
Result<RunResult> RunProcess(const Context& ctx, const RunOptions& opts);
Result<RunResult> RunProcess(const RunOptions& opts);

// Looks a program up in PATH; empty when not found.
std::string LookPath(const std::string& name);

}  // namespace quorvance::base
