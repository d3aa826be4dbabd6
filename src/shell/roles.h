#pragma once
// Background roles of the shell: the daemon, the bridge and the hardware-key
// helper run as children of the program's own executable in sessions of
// their own, with a pid file, a start-time file and an append-only log in a
// private runtime directory. They outlive the shell; a later shell of the
// same user finds them through those files.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/actions.h"

namespace quorvance::shell {

// The roles in the order the status block lists them.
inline constexpr std::array<std::string_view, 3> kRoleOrder = {"fido", "daemon", "bridge"};
bool IsRole(std::string_view word);

// $XDG_RUNTIME_DIR/quorvance-shell, else /tmp/quorvance-shell-<uid>.
std::string ShellRuntimeDir();
// Creates the directory (0700, parents as needed) and refuses one that is
// not a real directory of this user without group or other bits: role
// files there decide which process a stop signals.
base::Result<std::string> EnsureShellRuntimeDir();

struct RoleFiles {
  std::string pid;    // <role>.pid: the pid, decimal, no line break
  std::string start;  // <role>.start: the process's start time in clock ticks
  std::string log;    // <role>.log: banners and the role's output, appended
};
base::Result<RoleFiles> RoleFilesFor(std::string_view role);

// A pid file's text: a positive decimal pid, surrounding white space
// allowed; anything else (signs, letters, overflow) is 0.
pid_t ParsePID(std::string_view text);

// What the shell needs of /proc/<pid>/stat: the state letter (field 3) and
// the start time since boot in clock ticks (field 22).
struct ProcStat {
  char state = 0;
  uint64_t start_time = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);
std::optional<ProcStat> ReadProcStat(pid_t pid);

struct RoleStatus {
  std::string role;
  pid_t pid = 0;  // from the pid file; 0 when there is none
  bool running = false;
  std::string log;
};
// Running: the pid file names a process whose start time is the one kept
// at its start and which is not a zombie. A pid reused by another process
// is not the role.
RoleStatus ShellRoleStatus(std::string_view role);
pid_t ReadShellRolePID(std::string_view role);

// Starts the role as `<own executable> args...` with stdin_bytes (then end
// of input) or the null device on standard input, and its output appended
// to its log after the start banner and the argv line. exe, when given,
// runs in place of the own executable.
base::Status StartShellRole(std::string_view role, const std::vector<std::string>& args,
                            const std::optional<std::string>& stdin_bytes = std::nullopt, std::string exe = "");
// SIGTERM through a pidfd, up to 3 s for the process to end, then SIGKILL.
base::Status StopShellRole(std::string_view role);

// The last count lines of the file (without "\n" or a "\r" before it),
// oldest first, read from its end. A line over 1 MiB ends the reading with
// the lines after it.
std::vector<std::string> LastLines(const std::string& path, size_t count);

// The running executable's path.
base::Result<std::string> OwnExecutable();

// "\n--- <role> started <local RFC 3339 time> ---\n".
std::string StartBanner(std::string_view role, std::chrono::system_clock::time_point at);

// What the role commands use besides the role files; tests replace parts.
struct RoleCommandEnv {
  // A hardware-key seal credential is registered for this user.
  std::function<bool()> seal_registered;
  // The PIN screen for "daemon" or "bridge"; empty when none was given.
  std::function<std::string(std::string_view role)> ask_pin;
  // The touch-wait screens: single-phase for the daemon, two-phase for the
  // bridge (role, log path).
  std::function<void(const std::string&, const std::string&)> wait_daemon;
  std::function<void(const std::string&, const std::string&)> wait_bridge;
  // The helper's head start before the PIN is asked for.
  std::function<void(std::chrono::milliseconds)> pause;
  std::string exe;  // empty: the own executable
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
RoleCommandEnv DefaultRoleCommandEnv();

// The shell's commands on roles, each given the words after its command
// (/bridge serve: its whole argument list, "bridge", "serve", ...).
void RunShellServe(const std::vector<std::string>& words, const RoleCommandEnv& env);
void RunShellBridgeServe(const std::vector<std::string>& args, const RoleCommandEnv& env);
void RunShellStartRole(std::string_view role, const std::vector<std::string>& args, const RoleCommandEnv& env);
void RunShellStopRole(const std::vector<std::string>& words, const RoleCommandEnv& env);
void RunShellTailLogs(const std::vector<std::string>& words, const RoleCommandEnv& env);
void RunShellStatus(const RoleCommandEnv& env);
// "Local processes" and one line per role, fido, daemon, bridge.
std::string RenderShellStatusBlock();

// Fills the shell's serve, bridge serve, fido, stop, logs and status hooks.
void AddRoleActions(ShellActions& actions);

}  // namespace quorvance::shell
