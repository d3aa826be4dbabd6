#pragma once
// The work behind the shell's own commands, as hooks the command front
// fills in (cmd/quorvance/cmd_shell.cc). The dispatcher calls a hook after a
// committed line matched its command; a hook that is left unset makes the
// dispatcher print "  <command>: not built yet" on standard error instead.
// Hooks run with the terminal to themselves (no prompt is drawn meanwhile),
// print their own output and errors ("  <subject>: <error>" on standard
// error), and never end the shell.

#include <functional>
#include <string>
#include <vector>

namespace quorvance::shell {

using Words = std::vector<std::string>;

struct ShellActions {
  // /serve [words]: start the daemon role; the words after "serve".
  std::function<void(const Words&)> serve;
  // /bridge serve [words]: start the bridge role. Takes the role's whole
  // argument list: "bridge", "serve", then each further word, where a word
  // that does not begin with "-" and contains "@" is already turned into
  // "--connect=<word>".
  std::function<void(const Words&)> bridge_serve;
  // /stop [words], /logs [words]: the words after the command.
  std::function<void(const Words&)> stop;
  std::function<void(const Words&)> logs;
  // Further words are ignored for these.
  std::function<void()> fido;
  std::function<void()> status;
  std::function<void()> pair;  // "pair" alone; with words it runs the subcommand
  std::function<void()> peers;
  std::function<void()> unpair;
  std::function<void()> bridge_unpair;
  // /bridge pair [token]: the further words joined by one blank as the
  // pasted token, or empty text when none was given.
  std::function<void(const std::string&)> bridge_pair;
};

}  // namespace quorvance::shell
