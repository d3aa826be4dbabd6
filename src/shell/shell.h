#pragma once
// The interactive shell: a banner, then one prompt after another; each
// committed line runs one of the shell's own commands (through
// ShellActions), the history command, the help listing, or the program's
// own executable as a subcommand.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/actions.h"
#include "shell/history.h"

namespace quorvance::shell {

// What a running shell dispatches with.
struct Shell {
  ShellActions actions;
  ShellHistory history{""};
  // Runs the own executable with the words as arguments on the shared
  // terminal and waits; fails only when the executable cannot be located.
  std::function<base::Status(const Words&)> run_self;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs one committed line (without its leading slash).
void DispatchShellCommand(Shell& sh, std::string_view line);
void PrintShellHelp(std::FILE* out);
// The banner's text; `version` as the version command prints it.
std::string ShellBanner(std::string_view version);

// Runs the program's own executable (/proc/self/exe) with the words and the
// terminal's standard streams, ignoring SIGINT and SIGQUIT while it runs so
// that Ctrl+C ends the child and not the shell.
base::Status RunSelf(const Words& words);

// The shell's entry: returns the exit status when the operator leaves.
// A failure of the terminal UI ends the program with "shell: <error>".
int RunShell(ShellActions actions, std::string_view version);

}  // namespace quorvance::shell
