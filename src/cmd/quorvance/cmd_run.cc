// `quorvance run`: the agent command under the supervisor.

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/cli.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "paths/paths.h"
#include "supervisor/broker_end.h"
#include "supervisor/supervisor.h"

namespace quorvance::cmd {
namespace {

// Assembles the settings of one supervised run and turns its outcome into an exit status. The
// launch file is read first because it supplies flag defaults; after parsing, the addresses are
// settled and the wrapper log is opened, and supervisor::Run then gets everything in one Options
// value. usageText serves the help request, a parse error and a missing command alike. A bad
// command line gives 2, a log that cannot be opened or a run that is not registered gives 1, and
// otherwise the supervisor's own value is returned or its error goes to Die.
std::string usageText(const base::FlagSet& fs) {
  return "usage: quorvance run [flags] <command> [args...]\n\n"
         "Runs <command> under supervision. Every exec of the command or its\n"
         "descendants stops in the wrapper (ptrace): trusted and system programs\n"
         "run at once, any other waits for an approver (the daemon's terminal, a\n"
         "passkey in the admin page's inbox or a paired console: the run names\n"
         "which) and is killed when refused or when nobody answers within 60 s;\n"
         "a program approved once runs unasked for the rest of the run. With the\n"
         "daemon's kernel gate, file writes and connects are refused in the kernel\n"
         "and retried once approved. A refused call waits 60 s for its approval;\n"
         "the daemon's prompt may stay open longer (its deferral window, 300 s by\n"
         "default, while the session lasts): the run then says until when, and an\n"
         "approval given by then lets the call's next try pass. Waits, refusals\n"
         "and what is not enforced are shown on the terminal; the rest goes to\n"
         "the wrapper log.\n\n"
         "Started by a user other than root, the command runs with no_new_privs:\n"
         "setuid programs such as `sudo` do not gain privilege inside the run.\n"
         "Inside the run, new user and mount namespaces, setns, mounts and chroot\n"
         "are refused, and nothing may push input into the terminal (TIOCSTI).\n\n"
         "The daemon (`quorvance serve`) must be running. Should it stop while the\n"
         "command runs, the run ends the command and everything it started (they\n"
         "would go on unwatched) and exits with status 1.\n\n"
         "flags:\n" +
         fs.Defaults() +
         "\nexamples:\n"
         "  quorvance run claude --dangerously-skip-permissions   # gate claude code\n"
         "  quorvance run bash                                    # gate an interactive shell\n"
         "  quorvance run -- npm install                          # use -- when command has flags\n";
}

}  // namespace

int RunRun(const Args& args) {
  using supervisor::StderrNotice;
  base::FlagSet fs("quorvance run");
  std::string broker_addr, auth_addr, log_flag, label;
  bool verbose = false, intent_mcp = true;
  // Without a record of the running daemon, its launch file says where it
  // listens.
  clicfg::ServeConfig launch;
  // The result is kept for its path, which broker_origin names further down when the address came
  // from that file.
  const clicfg::PathResult launch_read = clicfg::LoadServe(&launch);
  // An empty launch value falls back to the built-in address, so the flag's default is never
  // empty.
  std::string launch_addr = launch.BrokerAddr.empty() ? "127.0.0.1:7421" : launch.BrokerAddr;
  fs.String(&broker_addr, "broker-addr", launch_addr,
            "daemon broker address (default: the address the running daemon recorded, else the launch file's "
            "broker_addr)");
  fs.String(&auth_addr, "auth-addr", launch.AuthAddr.empty() ? "localhost:7425" : launch.AuthAddr,
            "daemon approval address, named where a prompt waits (default: the address the running daemon recorded, "
            "else the launch file's auth_addr)");
  fs.String(&log_flag, "log", "",
            "wrapper log file (default: run/run-<pid>.log under the host-state directory in use when this process may "
            "write there, else $XDG_STATE_HOME/quorvance/run-<pid>.log or ~/.local/state/quorvance/run-<pid>.log). "
            "Use - for stderr. Refusals and waits for approval are also shown on the terminal.");
  fs.Bool(&verbose, "v", false,
          "also write wrapper log lines to stderr (default: log file only — keeps wrapped TUIs clean)");
  fs.String(&label, "label", "",
            "agent session label (default: command basename). Surfaces in admin UI inbox + audit log as the source "
            "of actions.");
  fs.Bool(&intent_mcp, "intent-mcp", true,
          "expose the quorvance intent-plane MCP tools (declare_intent etc.) to the wrapped agent");
  // The first positional argument starts the agent's command line: every
  // word from it on is the agent's, flags included.
  fs.SetInterspersed(false);
  // Help arrives as an error too, but it was asked for, so it prints the usage and returns 0; a
  // real parse error shows its message ahead of the same usage and returns 2.
  if (auto st = fs.Parse(args); !st) {
    if (st.error().Is(base::kErrHelp)) {
      PrintUsage(usageText(fs));
      return 0;
    }
    StderrNotice(st.error().message() + "\n" + usageText(fs));
    return 2;
  }
  // For `run -v bash -c ls` this is {bash, -c, ls}: -v was taken as a flag of `run`, and -c was
  // left alone because it follows the first positional word.
  std::vector<std::string> cmd = fs.Args();
  if (cmd.empty()) {
    StderrNotice(usageText(fs));
    return 2;
  }
  // IsSet is passed along with the value because the value alone cannot tell a typed address from
  // a default: typing exactly the default still counts as given.
  auth_addr = clicfg::ClientAuthAddr(auth_addr, fs.IsSet("auth-addr"));
  const clicfg::BrokerTarget broker = clicfg::ClientBroker(broker_addr, fs.IsSet("broker-addr"), broker_addr);
  // Set before supervisor::Run starts, so the expectation is already in place when the run deals
  // with the broker.
  supervisor::ExpectBrokerOwner(broker.owner);
  broker_addr = clicfg::DialAddr(broker.addr);
  // Stays empty when the address came from the running daemon's record. Otherwise it says in words
  // where the address was taken from: the flag, the launch file with its path, or the built-in
  // default when no launch file was found.
  std::string broker_origin;
  if (fs.IsSet("broker-addr")) {
    broker_origin = "given with --broker-addr";
  } else if (!broker.recorded) {
    broker_origin = launch_read.path.empty() ? "the built-in broker_addr: no launch file was found"
                                             : "the launch file's broker_addr, " + launch_read.path;
  }

  // These two values stand for `--log -`; any other setting, the empty default included, replaces
  // both below, so descriptor and path always describe the same destination.
  int log_fd = STDERR_FILENO;
  std::string log_path = "<stderr>";
  if (log_flag != "-") {
    auto p = supervisor::WrapperLogPath(log_flag, paths::HostState());
    // An error from choosing the path is carried into the same Result as an error from opening it.
    // One check then reports both, and *p is read only when there is a path.
    auto fd = p ? supervisor::OpenWrapperLog(*p) : base::Result<int>(std::unexpected(p.error()));
    if (!fd) {
      StderrNotice(fmt::format("quorvance run: open log: {}\n", fd.error().message()));
      return 1;
    }
    log_path = *p;
    log_fd = *fd;
  }
  // Said once, whatever the flags: the log holds every decision of the run.
  if (log_fd != STDERR_FILENO) {
    StderrNotice(fmt::format("==> quorvance run: wrapper log → {}\n", log_path));
    if (verbose) {
      StderrNotice(fmt::format("    in another terminal:  tail -F {}\n\n", log_path));
    }
  }

  (void)supervisor::ExportUnitCredentials();
  // `cmd` is moved from here and must not be read afterwards. unseal_wait is a callback, not a
  // string, so its text is worked out from the clock at the moment it is called instead of at the
  // start of the run.
  auto r = supervisor::Run(supervisor::Options{.broker_addr = broker_addr,
                                               .command = std::move(cmd),
                                               .label = label,
                                               .log_fd = log_fd,
                                               .tee = verbose,
                                               .intent_mcp = intent_mcp,
                                               .approval_addr = auth_addr,
                                               .broker_origin = broker_origin,
                                               .broker_note = broker.note,
                                               .unseal_wait = [] { return UnsealWaitText(base::Now()); }});
  // A value means the run took place, and it is passed on unchanged as this process's exit status.
  if (r) return *r;
  // Handled apart from Die because, with the log on stderr or with -v, the message has already
  // reached the terminal and would otherwise be repeated there.
  if (r.error().Is(supervisor::kErrNotRegistered)) {
    // The line is in the wrapper log; one the operator is not watching gets
    // it on the terminal as well.
    if (log_fd != STDERR_FILENO && !verbose) StderrNotice("quorvance run: " + r.error().message() + "\n");
    return 1;
  }
  Die("{}", r.error().message());
}

}  // namespace quorvance::cmd
