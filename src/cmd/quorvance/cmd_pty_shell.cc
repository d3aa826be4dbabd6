// `quorvance __pty-shell`: the terminal helper the daemon starts for every
// remote terminal; it reads no arguments, only its environment.

#include "cmd/quorvance/commands.h"
#include "terminal/pty_shell.h"

namespace quorvance::cmd {

int RunPtyShell() { return terminal::RunPtyShell(); }

}  // namespace quorvance::cmd
