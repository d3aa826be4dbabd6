#pragma once
// The command-line front end: dispatch of command words, usage, version and
// the common fatal exit.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvance::cmd {

inline constexpr std::string_view kVersion = "v3.13.1";

using Args = std::vector<std::string>;
using CommandFn = int (*)(const Args& args);

// The fixed top-level usage text.
const std::string& UsageText();

// Looks up a command word (exact, case-sensitive); null when unknown.
CommandFn FindCommand(std::string_view word);

// The process entry: returns the exit status.
int Main(int argc, char** argv);
// Main over an argument list (argument 0 is the program path) and a command
// lookup; stdout_tty says whether standard output is a terminal.
using CommandFinder = CommandFn (*)(std::string_view word);
int Dispatch(const Args& argv, CommandFinder find, bool stdout_tty);

// Prints the message and a line break on standard error and exits 1.
template <class... T>
[[noreturn]] void Die(fmt::format_string<T...> f, T&&... args) {
  std::string msg = fmt::format(f, std::forward<T>(args)...);
  msg += '\n';
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::exit(1);
}

bool StdoutIsTerminal();

// "-h", "-help" or "--help": a request for a command's usage.
bool IsHelpFlag(std::string_view w);
// IsHelpFlag, or the word "help" where a subcommand is expected.
bool IsHelpWord(std::string_view w);
// A usage asked for: on standard output, flushed.
void PrintUsage(std::string_view text);

}  // namespace quorvance::cmd
