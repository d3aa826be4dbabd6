/*
 * Turns the process's arguments into one call of a command function and its result into the exit
 * status. Main copies the arguments and hands them to Dispatch with the real lookup and terminal
 * check; Dispatch takes both as parameters, so it can run with a fake lookup. Two tables must be
 * kept in step by hand: kUsageRows is what the help text lists, commandTable is what actually
 * runs. Both the help text and the command map are built on first use and then kept for the life
 * of the process.
 */
#include "cmd/quorvance/cli.h"

#include <signal.h>
#include <unistd.h>

#include <map>

#include "cmd/quorvance/commands.h"
#include "update/releases.h"

namespace quorvance::cmd {
namespace {

struct UsageRow {
  std::string_view word, description;
};

// Rows appear in the help in this order. A new operator command needs a row here and an entry in
// commandTable; "version" and "help" have only a row, because Dispatch answers them itself.
constexpr UsageRow kUsageRows[] = {
    {"serve", "run the broker daemon (AAuth Person Server + kernel enforcer)"},
    {"run", "run a command under coercive-lite kernel enforcement (Linux only)"},
    {"request", "request permission for an action (demo agent / scripting)"},
    {"register", "register a passkey for approving high-tier requests"},
    {"unlock", "ask the daemon, through your passkey, to lift its stop protection for a while"},
    {"bridge", "run the operator console's bridge (serve, pair, peers, fingerprint) or the FIDO key helper"},
    {"seal-init", "register a YubiKey via the local FIDO bridge to seal config"},
    {"admin", "open the admin UI in your browser (requires 'quorvance serve' running)"},
    {"doctor", "run environment preflight checks (use --fix to apply remediations)"},
    {"audit", "audit-log utilities (subcommands: verify)"},
    {"query", "SQL reports over the local audit log, on this machine (needs the duckdb program)"},
    {"status", "probe host capabilities and report posture (full/strong/standard/limited)"},
    {"config", "show resolved launch configs and their source files (subcommands: show)"},
    {"policy", "list the effective policy enforced on this machine (subcommands: list)"},
    {"history", "opt-in interactive-shell command history (on/off, keep, drop)"},
    {"shell", "launch the interactive REPL (default when run with no args from a TTY)"},
    {"pair", "one-time pairing with a bridge (subcommands: list, revoke)"},
    {"memory", "an agent's own memories, inside a run bound to a memory pool (save, recall, forget, ...)"},
    {"bpf", "build, classify, load or run your own eBPF program through the load gate"},
    {"k8s", "classify, apply or revoke a manifest of Kubernetes eBPF policies through the gate"},
    {"update", "check for new releases or apply a specific version (check, --apply)"},
    {"version", "print version"},
    {"help", "show this message"},
};

std::string buildUsage() {
  std::string u;
  u += "quorvance — gate AI-agent actions behind hardware-backed human approval\n\n";
  u += "USAGE:\n    quorvance <command> [flags]\n\n";
  u += "COMMANDS:\n";
  // Words are padded to 11 characters after an indent of 4, so descriptions line up: "serve" gets
  // 6 spaces, "seal-init" gets 2. A word of 11 or more would run straight into its description.
  for (const auto& r : kUsageRows) u += fmt::format("    {:<11}{}\n", r.word, r.description);
  u += "\n";
  u += "Run \"quorvance <command> -h\" for command-specific flags.\n\n";
  u += "EXAMPLES:\n";
  u += "    sudo quorvance serve --enforcer linux\n";
  u += "    quorvance request --scope file.write --target /tmp/foo --pid $$\n";
  u += "    quorvance register\n";
  u += "    sudo quorvance doctor --fix\n";
  u += "    quorvance doctor --sandbox        # run INSIDE a sandbox/microVM to audit kernel caps\n";
  u += "    quorvance audit verify\n";
  return u;
}

// The daemon starts the helper without arguments; any other words are not
// its, except a request for this usage.
int runPtyShellEntry(const Args& args) {
  // Only the first word is looked at; anything else is dropped and the helper starts regardless.
  if (!args.empty() && IsHelpFlag(args[0])) {
    PrintUsage(
        "usage: quorvance __pty-shell\n\nThe terminal helper the daemon starts for a remote terminal: it runs "
        "$QUORVANCE_SANDBOX_PTY_CMD on a fresh pseudo-terminal and relays it over standard input and output. Not "
        "for use by hand.\n");
    return 0;
  }
  return RunPtyShell();
}

// The transparent comparison std::less<> lets find() take a string_view without building a string.
// Entries missing from kUsageRows, such as "intent-mcp" and "sandbox", are words that other
// programs run.
const std::map<std::string, CommandFn, std::less<>>& commandTable() {
  static const std::map<std::string, CommandFn, std::less<>> table = {
      {"serve", RunServe},           {"run", RunRun},
      {"intent-mcp", RunIntentMCP},  {"intent-call", RunIntentCall},
      {"pair", RunPair},             {"query", RunQuery},
      {"admin", RunAdmin},           {"audit", RunAudit},
      {"status", RunStatus},         {"config", RunConfig},
      {"policy", RunPolicy},         {"unlock", RunUnlock},
      {"register", RunRegister},     {"request", RunRequest},
      {"doctor", RunDoctor},         {"update", RunUpdate},
      {"seal-init", RunSealInit},    {"memory", RunMemory},
      {"__pty-shell", runPtyShellEntry},
      {"bpf", RunBPF},               {"k8s", RunK8s},
      {"shell", RunShell},           {"bridge", RunBridge},
      {"history", RunHistory},
      // What a remote sandbox terminal runs: its command under `run`.
      {"sandbox", RunRun},
  };
  return table;
}

// Writes by length, so the view need not end in a null byte, and flushes at once so the text is
// out before whatever follows.
void writeAll(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

const std::string& UsageText() {
  static const std::string u = buildUsage();
  return u;
}

// The lookup is exact: "Serve" or "serve " with a trailing space finds nothing, and Dispatch then
// reports an unknown command.
CommandFn FindCommand(std::string_view word) {
  const auto& t = commandTable();
  auto it = t.find(word);
  return it == t.end() ? nullptr : it->second;
}

bool IsHelpFlag(std::string_view w) { return w == "-h" || w == "-help" || w == "--help"; }

bool IsHelpWord(std::string_view w) { return w == "help" || IsHelpFlag(w); }

void PrintUsage(std::string_view text) { writeAll(stdout, text); }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int Main(int argc, char** argv) {
  // A peer that hangs up must surface as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The arguments are copied with the program path at index 0, which Dispatch relies on when it
  // takes the command word from index 1.
  return Dispatch(Args(argv, argv + argc), FindCommand, StdoutIsTerminal());
}

// The command lookup comes before the built-in help and version words, so a command of the same
// name would win over them. Status 0 is for help and version, 2 for a missing or unknown word, and
// otherwise the command's own result is returned.
int Dispatch(const Args& argv, CommandFinder find, bool stdout_tty) {
  // Also covers an empty list, so index 1 below always exists. On a terminal the shell starts
  // directly, without the lookup; in a script or pipe the usage goes to standard error instead, so
  // nothing waits for input.
  if (argv.size() < 2) {
    if (stdout_tty) return RunShell({});
    writeAll(stderr, UsageText());
    return 2;
  }
  std::string_view word = argv[1];
  // The command gets only what follows its word, untouched: "quorvance run -- ls -h" passes {"--",
  // "ls", "-h"}, and the -h is not taken as a request for help here.
  if (CommandFn fn = find(word)) return fn(Args(argv.begin() + 2, argv.end()));
  if (word == "help" || word == "--help" || word == "-h") {
    writeAll(stdout, UsageText());
    return 0;
  }
  if (word == "version" || word == "--version" || word == "-v") {
    writeAll(stdout, fmt::format("quorvance {}\n", kVersion));
    std::fflush(stdout);
    // The notice goes to standard error, after the version is flushed, so a script that captures
    // standard output reads just the version line.
    update::MaybeWarn(stderr, kVersion);
    return 0;
  }
  writeAll(stderr, fmt::format("unknown command: {}\n\n", word));
  writeAll(stderr, UsageText());
  return 2;
}

}  // namespace quorvance::cmd
