#pragma once
// The `run` supervisor: starts an agent command under ptrace, registers its
// process tree with the broker, gates untrusted execs and re-issues calls
// the kernel refused once the broker approves them.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace quorvance::supervisor {

struct Options {
  std::string broker_addr;
  std::vector<std::string> command;  // the agent's command line; not empty
  std::string label;                 // the session's label; empty: the command's base name
  int log_fd = STDERR_FILENO;        // the wrapper log, open for appending
  bool tee = false;                  // wrapper log lines go to standard error as well
  bool intent_mcp = true;            // hand the agent the intent-plane tools
  std::string approval_addr;         // the daemon's approval address (host:port), named in waits
  // Where broker_addr came from, named when nothing listens there (for
  // example "the launch file's broker_addr in /etc/quorvance/serve.yaml").
  std::string broker_origin;
  // Said in the wrapper log before anything else: why the address is not
  // the running daemon's recorded one. Empty when it is, or was named.
  std::string broker_note;
  // Asked only when nothing listens at broker_addr: what the daemon waits
  // for when it is starting ("waits for the passkey unseal at URL"), empty
  // when it is not known to be starting.
  std::function<std::string()> unseal_wait;
};

// The broker did not take the agent's root, which was killed before it ran
// an instruction of its own, or the broker was refused before the agent
// started; the wrapper log has the line.
inline constexpr base::Sentinel kErrNotRegistered{"not registered with the broker"};

// Runs the command supervised until its root ends and returns the root's
// exit status (128 + the signal that killed it). Fails with
// kErrNotRegistered, or with the failed step when the agent cannot be
// started under the tracer. Takes over SIGCHLD, SIGINT, SIGTERM and SIGHUP
// of the process: one run per process.
base::Result<int> Run(const Options& opts);

struct Verdict {
  bool allowed = false;
  std::string reason;
  // A wait that ended before the prompt it waited for: how much longer the
  // prompt stays open (zero when none is) and where it waits.
  std::chrono::milliseconds prompt_open{0};
  std::string prompt_place;
  // A wait for the thread's own act alone that the broker cannot match by
  // the act's number: no verdict (a refusal, were it taken for one).
  bool unnumbered = false;
};

// GET /v0/wait-verdict: a 504 is a refusal with reason "broker-timeout",
// and says of a prompt still open when the broker tells of one.
// `cancelled`, when given, is polled and ends the wait early. With a
// client, the request goes on that client's kept connection. target, the
// refused call's file, lets the broker answer at once for a file the kernel
// refuses as quarantined. tid, the refused call's thread when it is one of
// pid's, lets the broker answer at once when that call's event was lost.
// own_act (with tid): the wait takes the verdict of the thread's own act
// alone, however the kernel reported it; when the broker has no number for
// that act it answers at once and the result says `unnumbered`. cancel_fd
// as net::HttpRequest's.
base::Result<Verdict> WaitVerdict(const std::string& broker_addr, int64_t pid, int64_t timeout_ms,
                                  std::function<bool()> cancelled = {}, net::Client* client = nullptr,
                                  const std::string& target = {}, int64_t tid = 0, bool own_act = false,
                                  int cancel_fd = -1);

// The thread-group id of a thread; the thread id itself when unknown.
int64_t TidToTgid(int64_t tid);

// Opens the wrapper log for appending, mode 0600; refuses a symbolic link
// and a file that is not the invoking user's own.
base::Result<int> OpenWrapperLog(const std::string& path);

// The wrapper log's path for the `log` flag (not "-") and the host-state
// directory; creates the default directory when it picks one.
base::Result<std::string> WrapperLogPath(const std::string& flag, const std::string& state_dir);

// Writes s whole to standard error through the descriptor, unbuffered, as
// the supervisor's notices to the operator go between the agent's output.
void StderrNotice(std::string_view s);

// Whether the exec gate lets a program run as a system program by its path:
// under the system folders, and not the dynamic loader (which runs any file
// it names). A tool of an agent home's "~/.pi/agent/bin" also counts when
// only root can change it and the agent is not root (the exec gate's own
// check).
bool IsSystemBinExec(const std::string& path);
bool IsDynamicLoader(const std::string& path);

// The file the dynamic loader run as a program (argv its arguments, its own
// name first) is asked to load: the first argument after the loader's own
// options. Fails when that cannot be told for certain: an option it does
// not know, libraries it would preload or audit with, no program, or a name
// without a "/" (which the loader looks for along its library path).
base::Result<std::string> LoaderTarget(const std::vector<std::string>& argv);

// Under a unit started with credentials (systemd's $CREDENTIALS_DIRECTORY),
// each credential named like an environment variable becomes one in this
// process, so the agent gets its keys without them ever sitting in the
// unit's environment. Returns how many were exported.
size_t ExportUnitCredentials();

}  // namespace quorvance::supervisor
