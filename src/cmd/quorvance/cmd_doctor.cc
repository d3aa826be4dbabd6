// `quorvance doctor`: runs the host-daemon or sandbox check list, offers the
// fixes, and turns the outcome into an exit status scripts can test.

#include <iostream>

#include "base/flags.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "preflight/preflight.h"

namespace quorvance::cmd {

// Runs one of two check lists against the given host, prints the results, and with --fix offers
// repairs and then checks again. DoctorBody takes the host, the streams and the broker probe as
// arguments, while RunDoctor binds the real machine, the standard streams and
// BrokerPortHeldByOther. The exit status comes from the latest results: 2 when one failed, else 1
// when one warned, else 0.
int DoctorBody(const posture::Host& h, const Args& args, std::istream& in, std::ostream& out, bool colour,
               const std::function<std::string()>& broker_down) {
  base::FlagSet fs("quorvance doctor");
  bool fix = false, sandbox = false;
  fs.Bool(&fix, "fix", false, "interactively apply auto-fixes for failed checks (requires sudo for some)");
  fs.Bool(&sandbox, "sandbox", false,
          "run the sandbox kernel-capability audit (CONFIG_BPF, CONFIG_BPF_LSM, CONFIG_DEBUG_INFO_BTF, BTF "
          "presence, bpf in LSM list, bpffs) instead of the host-daemon preflight. Run INSIDE a Linux sandbox or "
          "microVM (a container, Firecracker, Kata, etc.) to determine if its kernel supports quorvance.");
  fs.ParseOrExit(args);

  const auto& checks = sandbox ? preflight::SandboxChecks() : preflight::HostDaemonChecks();
  const char* title = sandbox ? "sandbox capability audit" : "host daemon preflight";
  out << "quorvance doctor — " << title << "\n";
  // The host's checks, and for the host daemon whether its broker listens.
  auto check = [&] {
    auto results = preflight::RunChecks(checks, h);
    // The probe is called only for the host list and only when one was given, since calling an
    // empty std::function throws. An empty answer adds no row.
    if (std::string why = !sandbox && broker_down ? broker_down() : ""; !why.empty()) {
      results.push_back(preflight::Result{.name = "broker listener",
                                          .status = preflight::SeverityFail,
                                          .detail = "not listening",
                                          .reason = why,
                                          .fix_hint = "stop the process holding the port, then restart the daemon"});
    }
    return results;
  };
  auto results = check();
  preflight::Render(out, results, colour);

  if (fix) {
    bool fixable = false;
    // Prompting needs a result that is not OK and carries a fixer. The broker row above sets none,
    // so on its own it starts no fix round.
    for (const auto& r : results)
      if (r.status != preflight::SeverityOK && r.fixer) fixable = true;
    if (fixable) {
      out << "\n--- attempting fixes ---\n";
      auto outcome = preflight::InteractiveFix(in, out, results, h);
      if (outcome.applied > 0) {
        out << "\nApplied " << outcome.applied << " fix(es). Re-running checks...\n\n";
        results = check();
        preflight::Render(out, results, colour);
      }
      if (outcome.reboot) out << "\nSome fixes require a reboot to take effect.\n";
    }
  }
  out.flush();

  int status = 0;
  // A failure returns at once, while a warning only raises the status and the scan goes on, so a
  // warning followed by a failure gives 2.
  for (const auto& r : results) {
    if (r.status == preflight::SeverityFail) return 2;
    if (r.status == preflight::SeverityWarn) status = 1;
  }
  return status;
}

int RunDoctor(const Args& args) {
  return DoctorBody(posture::Host::Real(), args, std::cin, std::cout, preflight::DetectColor(), BrokerPortHeldByOther);
}

}  // namespace quorvance::cmd
