#pragma once
// `quorvance run`: starts an agent command under ptrace, registers its
// process tree with the broker, gates untrusted execs and re-issues calls
// the kernel refused once the broker approves them.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cmd/quorvance/cli.h"
#include "net/http_client.h"

namespace quorvance::cmd::run {

struct Verdict {
  bool allowed = false;
  std::string reason;
};

// GET /v0/wait-verdict: a 504 is a refusal with reason "broker-timeout".
// `cancelled`, when given, is polled and ends the wait early. With a
// client, the request goes on that client's kept connection.
base::Result<Verdict> WaitVerdict(const std::string& broker_addr, int64_t pid, int64_t timeout_ms,
                                  std::function<bool()> cancelled = {}, net::Client* client = nullptr);

// The thread-group id of a thread; the thread id itself when unknown.
int64_t TidToTgid(int64_t tid);

// Opens the wrapper log for appending, mode 0600; refuses a symbolic link
// and a file that is not the invoking user's own.
base::Result<int> OpenWrapperLog(const std::string& path);

// Whether the exec gate lets a program run as a system program: under the
// system folders, and not the dynamic loader (which runs any file it names).
bool IsSystemBinExec(const std::string& path, const std::vector<std::string>& homes);
bool IsDynamicLoader(const std::string& path);

// The wrapper log's path for the `log` flag (not "-") and the host-state
// directory; creates the default directory when it picks one.
base::Result<std::string> WrapperLogPath(const std::string& flag, const std::string& state_dir);

}  // namespace quorvance::cmd::run
