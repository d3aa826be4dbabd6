#include "supervisor/supervisor.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "supervisor/broker_end.h"
#include "supervisor/exec_gate.h"
#include "supervisor/intent_inject.h"
#include "supervisor/registrar.h"
#include "supervisor/root.h"
#include "supervisor/signals.h"
#include "supervisor/tracer.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Result<int> Run(const Options& opts) {
  const std::string& broker_addr = opts.broker_addr;
  auto log = std::make_shared<WrapperLog>(opts.log_fd, opts.tee);
  if (!opts.approval_addr.empty()) {
    log->SetWhereToAnswer("answer on a paired console or in the inbox at http://" + opts.approval_addr + "/admin");
  }
  ExecLists lists;
  if (auto t = FetchExecLists(broker_addr); !t && t.error().Is(kErrForeignBroker)) {
    // Not the daemon's broker: nothing it says is taken, and nothing starts.
    log->Line("quorvance run: " + t.error().message());
    return base::Fail(base::Error(t.error().message(), kErrNotRegistered));
  } else if (!t) {
    log->Line(fmt::format("quorvance run: warning: could not fetch trust list ({}); ALL execs will prompt",
                          t.error().message()));
  } else {
    lists = std::move(*t);
    log->Line(fmt::format("==> trust list loaded: {} paths", lists.trusted.entries));
  }
  std::vector<std::string> cmd = opts.command;
  if (opts.intent_mcp) {
    cmd = InjectIntentMCP(cmd, broker_addr, [&](const std::string& line) { log->Line(line); });
  }

  sigset_t old;
  int sigfd = WatchChildSignals(&old);
  auto root = StartRoot(cmd, old);
  if (!root) return base::Fail(root.error());
  const pid_t pid = root->pid;
  int lerr = 0;
  std::string root_exe = ReadLink("/proc/" + std::to_string(pid) + "/exe", &lerr);
  log->Line(fmt::format("==> quorvance run: pid {} {}", pid, root_exe));

  std::string session_id;
  if (const char* s = getenv("QUORVANCE_SESSION_ID")) session_id = trimmed(s);
  if (session_id.empty()) session_id = base::HexEncode(crypto::RandomBytes(16));
  std::string session_label = trimmed(opts.label);
  if (session_label.empty()) session_label = base::BaseName(cmd[0]);
  // The agent has not run an instruction of its own yet: without the
  // broker's watch it never does.
  auto reg = RegisterRoot(broker_addr, static_cast<uint32_t>(pid), session_id, session_label);
  if (!reg) {
    std::string msg = fmt::format("cannot register with the broker at {}: {}", broker_addr, reg.error().message());
    log->Line("quorvance run: " + msg);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail(base::Error(msg, kErrNotRegistered));
  }
  // The admin page's inbox lists a prompt sent to the console but cannot
  // answer it.
  if (reg->prompts_to_console) log->SetWhereToAnswer("answer on the paired console");
  if (reg->enforcer == "linux") {
    log->Line(fmt::format("==> kernel gate engaged: pid {} session={} label={}", pid, session_id,
                          base::Quote(session_label)));
  } else if (reg->enforcer == "noop") {
    log->Notice(
        "quorvance run: no kernel enforcement: the daemon runs the no-op enforcer. Only this run's exec gate "
        "decides: quarantined programs are refused, and programs (a script by its own path) that are neither "
        "trusted nor system programs wait for approval. File writes and "
        "reads (the daemon's own secrets included), deletions and network connects are not stopped.");
  } else {
    log->Line(fmt::format("==> registered with the broker: pid {} session={} label={} (enforcer not reported)", pid,
                          session_id, base::Quote(session_label)));
  }
  int serr = 0;
  std::string self = ReadLink("/proc/self/exe", &serr);
  int exit_status;
  {
    Tracer tracer(broker_addr, pid, self, log, std::move(lists), root->filtered);
    tracer.StartBackground();
    // The agent's own program is judged like every later exec: the gate
    // lets it run, refuses it, or holds it for the broker.
    tracer.GateRoot(pid);
    exit_status = tracer.Loop(sigfd);
    log->Line(fmt::format("==> quorvance run: root exited with status {} after {} system call stops", exit_status,
                          tracer.SyscallStops()));
  }
  base::JsonWriter w;
  w.BeginObject().Member("pid", static_cast<uint32_t>(pid)).EndObject();
  (void)net::PostJson("http://" + broker_addr + "/v0/unwatch", w.str(), 2s);
  return exit_status;
}

}  // namespace quorvance::supervisor
