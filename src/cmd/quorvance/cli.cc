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

constexpr UsageRow kUsageRows[] = {
    {"serve", "run the broker daemon (AAuth Person Server + kernel enforcer)"},
    {"run", "run a command under coercive-lite kernel enforcement (Linux only)"},
    {"request", "request permission for an action (demo agent / scripting)"},
    {"register", "register a passkey for approving high-tier requests"},
    {"bridge", "run the local FIDO bridge (USB CTAP2 to YubiKey; alias for quorvance-fido-bridge)"},
    {"seal-init", "register a YubiKey via the local FIDO bridge to seal config (v0.14)"},
    {"admin", "open the admin UI in your browser (requires 'quorvance serve' running)"},
    {"doctor", "run environment preflight checks (use --fix to apply remediations)"},
    {"audit", "audit-log utilities (subcommands: verify)"},
    {"status", "probe host capabilities and report posture (full/strong/standard/limited)"},
    {"config", "show resolved launch configs and their source files (subcommands: show)"},
    {"policy", "list the effective policy enforced on this machine (subcommands: list)"},
    {"history", "opt-in interactive-shell command history (on/off, keep, drop)"},
    {"shell", "launch the interactive REPL (default when run with no args from a TTY)"},
    {"pair", "one-time pairing with a bridge (v0.24 — subcommands: list, revoke)"},
    {"update", "check for new releases or apply a specific version (check, --apply)"},
    {"version", "print version"},
    {"help", "show this message"},
};

std::string buildUsage() {
  std::string u;
  u += "quorvance — gate AI-agent actions behind hardware-backed human approval\n\n";
  u += "USAGE:\n    quorvance <command> [flags]\n\n";
  u += "COMMANDS:\n";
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

int runPtyShellEntry(const Args&) { return RunPtyShell(); }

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

void writeAll(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

const std::string& UsageText() {
  static const std::string u = buildUsage();
  return u;
}

CommandFn FindCommand(std::string_view word) {
  const auto& t = commandTable();
  auto it = t.find(word);
  return it == t.end() ? nullptr : it->second;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int Main(int argc, char** argv) {
  // A peer that hangs up must surface as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return Dispatch(Args(argv, argv + argc), FindCommand, StdoutIsTerminal());
}

int Dispatch(const Args& argv, CommandFinder find, bool stdout_tty) {
  if (argv.size() < 2) {
    if (stdout_tty) return RunShell({});
    writeAll(stderr, UsageText());
    return 2;
  }
  std::string_view word = argv[1];
  if (CommandFn fn = find(word)) return fn(Args(argv.begin() + 2, argv.end()));
  if (word == "help" || word == "--help" || word == "-h") {
    writeAll(stdout, UsageText());
    return 0;
  }
  if (word == "version" || word == "--version" || word == "-v") {
    writeAll(stdout, fmt::format("quorvance {}\n", kVersion));
    std::fflush(stdout);
    update::MaybeWarn(stderr, kVersion);
    return 0;
  }
  writeAll(stderr, fmt::format("unknown command: {}\n\n", word));
  writeAll(stderr, UsageText());
  return 2;
}

}  // namespace quorvance::cmd
