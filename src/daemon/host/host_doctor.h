#pragma once
// The host doctor behind "Machine.Doctor", "Machine.Fix" and
// "Machine.Uninstall": a report of how well this host can enforce, the
// one-click fixes (BPF-LSM on the boot line, reboot, a duzo data program),
// and the teardown of the installation. Reboots and teardown are scheduled a
// few seconds ahead so the admin call answers first.

#include <functional>
#include <string>
#include <string_view>

#include "admin/core/core.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/host/host_ops.h"

namespace quorvance::daemon::host {

inline constexpr std::string_view kGrubDropInDir = "/etc/default/grub.d";
inline constexpr std::string_view kGrubBpfDropIn = "/etc/default/grub.d/99-bpf-lsm.cfg";

class HostDoctor : public admin::core::HostDoctor {
 public:
  struct Deps {
    HostOps ops;  // root and PATH of every file and program touched
    // The daemon's degraded flag (no-op enforcer in place of the configured one).
    std::function<bool()> degraded;
    // The enforcer the daemon runs: "linux" or "noop". Only "linux"
    // enforces; anything else (or nothing wired) reports "not enforcing".
    std::function<std::string()> enforcer;
    // Lifts stop protection before a teardown; relock undoes it when the
    // teardown cannot be scheduled. Either may be empty.
    std::function<void()> unlock;
    std::function<void()> relock;
    std::function<base::Status(const base::Context&, const std::string& program)> provision_duzo;
    std::string self_exe;  // the daemon's executable, removed by "full"
  };
  explicit HostDoctor(Deps d) : d_(std::move(d)) {}

  base::Result<std::string> Doctor(const base::Context& ctx) override;
  base::Status Fix(const base::Context& ctx, std::string_view params) override;
  base::Status Teardown(const base::Context& ctx, std::string_view params) override;

  // Internals, exposed for tests.
  std::string buildReport() const;
  base::Status fixEnableBPFLSM(const base::Context& ctx) const;
  base::Status scheduleReboot(const base::Context& ctx) const;
  base::Status teardownHost(const base::Context& ctx, const std::string& mode) const;
  std::string teardownScript(const std::string& mode) const;
  bool quorvanceKoLoaded() const;

 private:
  Deps d_;
};

}  // namespace quorvance::daemon::host
