// `quorvance shell` (and `quorvance` alone on a terminal): the interactive
// shell; `quorvance history`: its command history outside the shell.

#include <cstdio>

#include "cmd/quorvance/commands.h"
#include "shell/actions.h"
#include "shell/history.h"
#include "shell/pair/screens.h"
#include "shell/roles.h"
#include "shell/shell.h"

namespace quorvance::cmd {
namespace {

// The work behind the shell's own commands, one line per package that
// provides some.
shell::ShellActions shellActions() {
  shell::ShellActions a;
  shell::AddRoleActions(a);          // roles
  shell::pair::AddPairingActions(a);  // pairing
  return a;
}

constexpr std::string_view kShellUsage =
    "usage: quorvance shell\n"
    "\n"
    "Starts the interactive shell on this terminal (also what `quorvance` alone does on a terminal).\n"
    "Type / for the command palette; Esc quits.\n";

}  // namespace

int RunShell(const Args& args) {
  if (!args.empty()) {
    if (IsHelpWord(args[0])) {
      PrintUsage(kShellUsage);
      return 0;
    }
    std::string msg = "quorvance shell: unexpected argument " + args[0] + "\n" + std::string(kShellUsage);
    std::fflush(stdout);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 2;
  }
  return shell::RunShell(shellActions(), kVersion);
}

int RunHistory(const Args& args) { return shell::RunHistory(args); }

}  // namespace quorvance::cmd
