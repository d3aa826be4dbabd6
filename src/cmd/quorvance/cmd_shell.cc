// `quorvance shell` (and `quorvance` alone on a terminal): the interactive
// shell; `quorvance history`: its command history outside the shell.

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

}  // namespace

int RunShell(const Args&) { return shell::RunShell(shellActions(), kVersion); }

int RunHistory(const Args& args) { return shell::RunHistory(args); }

}  // namespace quorvance::cmd
