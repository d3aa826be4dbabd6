/*
 * Reports how far a Linux host can enforce, applies the fixes that can be automated, and takes the
 * installation down. Doctor builds its JSON from probes made afresh on each call, while Fix and
 * Teardown decode their parameters first and change the host only once these are accepted. Reboot
 * and teardown share one pattern: systemd-run is asked for a timer three seconds ahead, and a
 * detached shell takes over if that fails. The enable-bpf-lsm fix ends in such a reboot, because a
 * new boot line counts only from the next boot.
 */
#include "daemon/host/host_doctor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/host/ssh_block.h"
#include "posture/posture.h"
#include "preflight/preflight.h"

namespace quorvance::daemon::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 5min;
// 64 << 10 is 65536 bytes; a text of exactly that size still passes, as only a larger one is
// refused.
constexpr size_t kMaxParams = 64 << 10;

// One row of the report. The status is OK, WARN or FAIL; fix is text for the reader, while
// fix_action is a name that Fix accepts as its "action".
struct Check {
  std::string id, label, status, severity, detail, fix, fix_action;
};

// Probes look at the same tree that ops.Path writes to, so a test root redirects both.
posture::Host probeHost(const HostOps& ops) {
  return ops.root.empty() ? posture::Host::Real() : posture::Host::Under(ops.root);
}

// Counts the CPUs this process may run on, which can be fewer than the machine has: pinned to 2 of
// 8, it gives 2. If the mask cannot be read, the online count stands in, and 1 if that fails too.
int usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// The parameters object, or the decode error. Only a JSON object is
// accepted, and only text members are read.
base::Result<std::string> decodeMember(std::string_view params, const char* key) {
  if (params.size() > kMaxParams) return base::Fail("parameters larger than 64 KiB");
  try {
    // Empty parameters are parsed as null, which gives an empty member just as {} does, so the
    // caller can report the missing value in its own words.
    auto j = nlohmann::json::parse(params.empty() ? std::string_view("null") : params);
    if (j.is_null()) return std::string();
    if (!j.is_object()) return base::Fail("parameters are not a JSON object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    // An absent or null member reads as empty text, but a wrong type is an error: {"action":1}
    // gives "action is not a string".
    if (!it->is_string()) return base::Fail(std::string(key) + " is not a string");
    return it->get<std::string>();
  } catch (const std::exception& e) {
    // The parser throws on malformed text; from here on it is an ordinary error result.
    return base::Fail(e.what());
  }
}

}  // namespace

bool HostDoctor::quorvanceKoLoaded() const {
  auto h = probeHost(d_.ops);
  // The space ends the module name in /proc/modules, so a longer name that merely begins with
  // quorvance does not match.
  if (auto m = h.Read("/proc/modules"); m && m->find("quorvance ") != std::string::npos) return true;
  return h.Exists("/sys/kernel/security/quorvance");
}

// Gathers three facts, A (bpf in the active LSM list), R (kernel ready for sleepable LSM) and K
// (module loaded), and derives the checks and the tier from them. What the daemon itself runs is
// then laid over the verdict.
std::string HostDoctor::buildReport() const {
  auto h = probeHost(d_.ops);
  auto probe = posture::Detect(h, false, base::Now());
  bool A = probe.Has(posture::CapLSMBPF);
  auto [R, reason] = posture::SleepableLSMReady(h);
  bool K = quorvanceKoLoaded();

  // What the host could do says nothing of what the daemon does: the check
  // and the verdict follow the enforcer it runs.
  bool enforcing = d_.enforcer && d_.enforcer() == "linux";
  std::vector<Check> checks;
  Check c1{"enforcement", "Kernel enforcement", "OK", "soft",
           "The LSM-BPF enforcer is loaded and active — syscalls are gated by the kernel.", "", ""};
  if (!enforcing) {
    c1.status = "FAIL";
    c1.detail =
        "not enforcing: the daemon runs the noop enforcer, so host syscalls are neither observed nor blocked. "
        "Set \"enforcer\" to linux or auto in the launch configuration and restart the daemon.";
  }
  // Tested after the plain noop case, so that its more specific text replaces the one set above.
  if (d_.degraded && d_.degraded()) {
    c1.status = "FAIL";
    c1.detail =
        "DEGRADED: the LSM-BPF enforcer program was rejected by this kernel's BPF verifier, so the daemon fell back "
        "to the noop enforcer. The machine pairs and reports posture, but host syscalls are NEITHER observed NOR "
        "blocked — nothing is gated and nothing is recorded from the kernel, so writes/exec to untrusted paths just "
        "proceed and leave no audit trace. It is not enforcing OR observing at the host level (duzo eBPF "
        "observability, if enabled, is separate).";
  }
  checks.push_back(c1);
  Check c2{"enforcement.lsm", "BPF-LSM enforcement", "", "tier", "", "", ""};
  if (A) {
    c2.status = "OK";
    c2.detail = "bpf is in the active LSM list — the host enforcer can attach";
  } else if (h.Exists(kGrubBpfDropIn)) {
    // The drop-in matters only while bpf is inactive: it then means that the boot line is already
    // prepared and just a reboot is left, so the offered action is "reboot" and not a second
    // write.
    c2.status = "WARN";
    c2.detail = "BPF-LSM configured in GRUB — reboot the host to activate it";
    c2.fix = "reboot the host to activate bpf-lsm";
    c2.fix_action = "reboot";
  } else {
    c2.status = "FAIL";
    c2.detail = "bpf not in the active LSM list — the host LSM-BPF enforcer can't attach";
    c2.fix = "add bpf to the LSM boot list (writes a GRUB drop-in; reboot to apply)";
    c2.fix_action = "enable-bpf-lsm";
  }
  checks.push_back(c2);
  // This row does not look at A. A host without bpf in its LSM list but with a ready kernel and
  // the module shows OK here and is still "unprotected" as a whole.
  Check c3{"enforcement.sleepable", "Sleepable LSM", "", "tier", "", "", ""};
  if (!R) {
    c3.status = "WARN";
    c3.detail = reason + " — synchronous-EPERM enforcement only";
  } else if (K) {
    c3.status = "OK";
    c3.detail = reason + "; quorvance.ko loaded — sleepable round-trip usable";
  } else {
    c3.status = "WARN";
    c3.detail = reason + ", but quorvance.ko is not loaded — synchronous-EPERM enforcement only";
  }
  checks.push_back(c3);

  // A is decided first, since without it neither R nor K helps. With A set, "strong" needs both R
  // and K; either one missing gives "standard".
  std::string tier, tier_reason, verdict, summary;
  if (!A) {
    tier = "unprotected";
    tier_reason = "bpf isn't in the active LSM list — the enforcer can't attach. Enable it to reach 'standard'.";
    verdict = "fix";
    summary = "Enable BPF-LSM in the boot list (then reboot) to start enforcing on this host.";
  } else if (!R) {
    tier = "standard";
    tier_reason =
        "Host LSM-BPF enforcement (synchronous EPERM). A kernel >= 6.12 with BTF + FUSE plus quorvance.ko reaches "
        "'strong'.";
    verdict = "ready";
    summary = "Enforcing — LSM-BPF active (synchronous EPERM).";
  } else if (K) {
    tier = "strong";
    tier_reason =
        "Host LSM-BPF enforcement with the sleepable round-trip path (kernel >= 6.12 + BTF + FUSE + quorvance.ko).";
    verdict = "ready";
    summary = "Enforcing — LSM-BPF active with the sleepable round-trip path.";
  } else {
    tier = "standard";
    tier_reason =
        "Host LSM-BPF enforcement (synchronous EPERM). This kernel supports the sleepable path; load quorvance.ko "
        "to reach 'strong'.";
    verdict = "ready";
    summary = "Enforcing — LSM-BPF active (synchronous EPERM); kernel is sleepable-ready, quorvance.ko not loaded.";
  }

  // The tier keeps describing what the host could do, while the verdict turns to "fix": a fully
  // capable host beside a noop daemon reports "strong" and "fix". A verdict that is already "fix"
  // keeps its own advice about the boot list.
  if (!enforcing && verdict == "ready") {
    tier_reason = "This host supports LSM-BPF enforcement, but the daemon runs the noop enforcer.";
    verdict = "fix";
    summary = "Not enforcing — the daemon runs the noop enforcer; nothing is gated on this host.";
  }

  base::JsonWriter w;
  w.BeginObject()
      .Member("os", "linux")
      .Member("arch", "amd64")
      .Member("tier", tier)
      .Member("tier_reason", tier_reason)
      .Member("verdict", verdict)
      .Member("summary", summary);
  w.Key("host")
      .BeginObject()
      .Member("kernel", probe.kernel_info)
      .Member("bpf_lsm_active", A)
      .Member("sleepable", R)
      .Member("cpus", usableCPUs())
      .EndObject();
  w.Key("checks").BeginArray();
  for (const auto& c : checks) {
    w.BeginObject()
        .Member("id", c.id)
        .Member("label", c.label)
        .Member("status", c.status)
        .Member("severity", c.severity)
        .Member("detail", c.detail);
    // Both members are left out when empty, so their presence tells a reader that there is
    // something to do.
    if (!c.fix.empty()) w.Member("fix", c.fix);
    if (!c.fix_action.empty()) w.Member("fix_action", c.fix_action);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

base::Result<std::string> HostDoctor::Doctor(const base::Context&) { return buildReport(); }

// Success means that the reboot was scheduled, not that it happened.
base::Status HostDoctor::scheduleReboot(const base::Context& ctx) const {
  if (d_.ops.Run(ctx, {"systemd-run", "--on-active=3s", "systemctl", "reboot"}, kToolTimeout).status) {
    return base::Ok();
  }
  // The fallback runs on its own; only a failure to start it is known here.
  if (auto s = d_.ops.Start({"sh", "-c", "(sleep 3; systemctl reboot || reboot) >/dev/null 2>&1 &"}); !s) {
    return base::Wrap(s.error(), "reboot: schedule");
  }
  return base::Ok();
}

// Writes the drop-in, regenerates the GRUB configuration and only then schedules the reboot. A
// failure at any step returns before the reboot.
base::Status HostDoctor::fixEnableBPFLSM(const base::Context& ctx) const {
  auto h = probeHost(d_.ops);
  std::string list = preflight::lsmListWithBpf(h);
  // The variable is left for the shell that reads the drop-in to expand, so options set earlier
  // are kept and lsm= is added behind them.
  std::string content = "GRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT lsm=" + list + "\"\n";
  if (auto s = base::MakeDirs(d_.ops.Path(kGrubDropInDir), 0755); !s) {
    return base::Wrap(s.error(), "enable-bpf-lsm: mkdir grub.d");
  }
  {
    std::string path = d_.ops.Path(kGrubBpfDropIn);
    auto fd = base::OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return base::Wrap(fd.error(), "enable-bpf-lsm: write drop-in");
    base::UniqueFd guard(*fd);
    // The mode given at open is cut by the umask and ignored for an existing file, so it is set
    // again. The fsync puts the content on disk before a reboot can follow, and the inner block
    // closes the file before the GRUB tool reads it.
    if (::fchmod(*fd, 0644) != 0 ||
        ::write(*fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::fsync(*fd) != 0) {
      return base::Wrap(base::ErrnoError("write " + path, errno).error(), "enable-bpf-lsm: write drop-in");
    }
  }
  std::vector<std::string> argv = {"update-grub"};
  // Where update-grub is not installed, grub2-mkconfig is used, which has to be told its output
  // file.
  if (d_.ops.Look("update-grub").empty()) {
    argv = {"grub2-mkconfig", "-o", d_.ops.Path("/boot/grub2/grub.cfg")};
  }
  auto r = d_.ops.Run(ctx, argv, kToolTimeout);
  if (!r.status) {
    return base::Fail("enable-bpf-lsm: " + argv[0] + ": " + std::string(base::TrimSpace(r.output)) + ": " +
                      r.status.error().message());
  }
  return scheduleReboot(ctx);
}

base::Status HostDoctor::Fix(const base::Context& ctx, std::string_view params) {
  auto action = decodeMember(params, "action");
  if (!action) return base::Wrap(action.error(), "fix: decode params");
  // Both members are decoded before the action is looked at, so a "program" that is not text fails
  // even a plain reboot request.
  auto program = decodeMember(params, "program");
  if (!program) return base::Wrap(program.error(), "fix: decode params");
  if (action->empty()) return base::Fail("fix: no action");
  if (*action == "reboot") return scheduleReboot(ctx);
  if (*action == "enable-bpf-lsm") return fixEnableBPFLSM(ctx);
  if (*action == "provision-duzo-object") {
    std::string name = program->empty() ? "dnssnoop" : *program;
    if (!d_.provision_duzo) return base::Fail("duzo provisioning not wired on this daemon");
    return d_.provision_duzo(ctx, name);
  }
  return base::Fail("fix: unknown action " + base::Quote(*action));
}

// Builds the shell text alone and runs nothing. The service is disabled first, while its unit file
// is still there; "full" removes that file later and reloads systemd last, so that it notices.
std::string HostDoctor::teardownScript(const std::string& mode) const {
  // Every path is one single-quoted word; steps are joined with ";" so each
  // runs whatever the one before did.
  auto q = [&](std::string_view abs) { return ShellQuote(d_.ops.Path(abs)); };
  std::vector<std::string> steps = {
      "systemctl disable --now quorvance.service",
      "rm -f -- " + q("/var/lib/quorvance/transport-identity"),
      "rm -f -- " + q("/var/lib/quorvance/org-roster.cbor"),
      "rm -f -- " + q("/var/lib/quorvance/peers.yaml"),
  };
  if (mode == "full") {
    std::string bins = "rm -f --";
    // /proc/self/exe means whichever process opens it, which in the script would no longer be the
    // daemon. The path is quoted without the root because it already names the real executable.
    if (!d_.self_exe.empty() && d_.self_exe != "/proc/self/exe") bins += " " + ShellQuote(d_.self_exe);
    bins += " " + q("/usr/local/bin/quorvance");
    steps.push_back(bins);
    steps.push_back("rm -f -- " + q("/etc/systemd/system/quorvance.service") + " " +
                    q("/lib/systemd/system/quorvance.service"));
    steps.push_back("rm -rf -- " + q("/var/lib/quorvance") + " " + q("/run/quorvance"));
    steps.push_back("rm -f -- " + q(kGrubBpfDropIn));
    steps.push_back("systemctl daemon-reload");
  }
  return base::Join(steps, "; ");
}

// Lifts the SSH block at once and leaves the rest to the delayed script. If neither way of
// scheduling works, the block and the stop protection are put back.
base::Status HostDoctor::teardownHost(const base::Context& ctx, const std::string& mode) const {
  struct stat st{};
  // Recorded before the block is lifted, since afterwards nothing tells whether there was one to
  // restore.
  bool was_blocked = ::lstat(d_.ops.Path(kSSHDropIn).c_str(), &st) == 0;
  (void)ApplySSHBlock(d_.ops, false, nullptr);
  std::string script = teardownScript(mode);
  if (d_.ops.Run(ctx, {"systemd-run", "--on-active=3s", "/bin/sh", "-c", script}, kToolTimeout).status) {
    return base::Ok();
  }
  auto s = d_.ops.Start({"sh", "-c", "(sleep 3; " + script + ") >/dev/null 2>&1 &"});
  if (!s) {
    // Nothing was scheduled: the host goes back to how it was.
    if (was_blocked) (void)ApplySSHBlock(d_.ops, true, nullptr);
    if (d_.relock) d_.relock();
    return base::Wrap(s.error(), "uninstall: schedule teardown");
  }
  return base::Ok();
}

base::Status HostDoctor::Teardown(const base::Context& ctx, std::string_view params) {
  auto mode = decodeMember(params, "mode");
  if (!mode) return base::Wrap(mode.error(), "uninstall: decode params");
  // Checked before unlock, so that a mistyped mode leaves the stop protection in place. The
  // comparison is exact: "FULL" is refused.
  if (*mode != "stop-unpair" && *mode != "full") {
    return base::Fail("uninstall: unknown mode " + base::Quote(*mode) + " (want stop-unpair|full)");
  }
  if (d_.unlock) d_.unlock();
  return teardownHost(ctx, *mode);
}

}  // namespace quorvance::daemon::host
