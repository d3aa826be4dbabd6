// `quorvance serve`: the launch configuration and flags, then the daemon.

#include "base/flags.h"
#include "base/strings.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/pin_reader.h"
#include "daemon/serve.h"

namespace quorvance::cmd {

// Fills one daemon::Settings and passes it to daemon::Serve, whose return value becomes the exit
// status. The values are layered: the launch file is loaded into s.launch, flags with a
// counterpart there take it as their default, and parsing overwrites what the command line gives,
// so loading has to come first. `sleepable`, `trust` and `profiles` take nothing from the launch
// file here. A launch file that does not load, or an unknown enforcer, ends with 2 before the
// daemon is started.
int RunServe(const Args& args) {
  daemon::Settings s;
  auto loaded = clicfg::LoadServe(&s.launch);
  // Checked before the flags are parsed, so even a request for help stops here when the launch
  // file does not load.
  if (!loaded.status) {
    daemon::ErrLine("quorvance serve: " + loaded.status.error().message() + "\n");
    return 2;
  }
  s.launch_path = loaded.path;

  base::FlagSet fs("quorvance serve");
  fs.String(&s.addr, "addr", s.launch.BrokerAddr, "broker listen address");
  fs.String(&s.auth_addr, "auth-addr", s.launch.AuthAddr, "browser-auth listen address");
  fs.String(&s.enforcer, "enforcer", s.launch.Enforcer,
            "enforcer: noop | linux | auto (linux, else noop when the BPF LSM enforcer cannot start; noop gates "
            "nothing in the kernel)");
  fs.String(&s.sleepable, "sleepable", "auto",
            "sleepable LSM wait path: auto = set it up when the kernel supports it, log otherwise; on = require it; "
            "off = never. Kernel verdicts stay synchronous (EPERM) in every mode in this build");
  // Each use adds an entry, so `--trust /a --trust /b` yields both paths.
  fs.StringList(&s.trust, "trust",
                "path always allowed at the kernel layer (repeatable). For OS infrastructure (e.g. /dev/null, this "
                "binary). Bypasses per-pid preauth.");
  fs.StringList(&s.profiles, "profile",
                "load a named trust-list profile (e.g. claude-code). Repeatable; layers with --trust.");
  fs.Bool(&s.no_seal, "no-seal", s.launch.NoSeal,
          "Skip the YubiKey unseal ceremony at startup. Uses the plaintext config and bypasses the hardware-rooted "
          "protection of the sealed config — for dev/test only.");
  fs.String(&s.bridge, "bridge", s.launch.BridgeAddr,
            "quorvance-fido-bridge address for hardware-rooted unseal. Forms:\n"
            "  unix:/path/to/sock   local socket (default)\n"
            "  tcp:127.0.0.1:7423   loopback TCP only (a helper on another machine through an SSH forward; "
            "deprecated)\n"
            "Empty = use the default Unix socket at $HOME/.config/quorvance/fido-bridge.sock.");
  fs.Bool(&s.stop_protect, "stop-protect", s.launch.StopProtect,
          "EXPERIMENTAL root-proof mode: gate stopping the daemon (fatal signals + BPF-detach of our programs) for the "
          "operator/root too, not just the agent. Stops then require a passkey-authorized unlock (`quorvance unlock` "
          "or the admin UI). Reboots stay clean via logind. Reboot-test in a VM before trusting — default off.");
  // The text is built when it is asked for, after all flags are declared, so fs.Defaults() lists
  // every one of them. `fs` is captured by reference and has to outlive the callback.
  fs.SetUsage([&fs] {
    return "quorvance serve — the host's root daemon\n"
           "\n"
           "USAGE:\n"
           "    sudo quorvance serve [flags]\n"
           "\n"
           "Stops the guarded actions of watched agents in the kernel (running a program, opening, writing or "
           "deleting a file, network egress), decides each one from the trust and quarantine lists and the policy "
           "rules, asks a human approver where no rule decides, and appends every decision to the signed audit log. "
           "It also serves the broker API that `quorvance run` and the command line use, the admin page and the "
           "peer link to paired bridges. Launch defaults come from serve.yaml (`quorvance config show`).\n"
           "\n"
           "FLAGS:\n" +
           fs.Defaults();
  });
  fs.ParseOrExit(args);
  // A misspelt enforcer is a bad launch configuration, not a reason to run
  // unenforced.
  if (s.enforcer != "auto" && s.enforcer != "linux" && s.enforcer != "noop") {
    daemon::ErrLine("quorvance serve: unknown enforcer kind " + base::Quote(s.enforcer) +
                    " (want auto, linux or noop)\n");
    return 2;
  }

  if (!s.launch_path.empty()) daemon::ErrLine("quorvance serve: launch defaults from " + s.launch_path + "\n");
  // Looks at the final value, so a tcp: address from the launch file is announced too. This is
  // only a notice, and the start goes on.
  if (s.bridge.starts_with("tcp:")) {
    daemon::ErrLine("quorvance serve: --bridge=tcp:... is deprecated: the exchange with the helper, PIN included, "
                    "crosses loopback TCP unencrypted; prefer the default Unix socket.\n");
  }

  s.version = std::string(kVersion);
  // Handed over as a function, so no PIN is read here; the prompt appears only if the daemon calls
  // it.
  s.read_pin = ReadPIN;
  return daemon::Serve(s);
}

}  // namespace quorvance::cmd
