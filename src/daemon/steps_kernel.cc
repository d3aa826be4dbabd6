// Start-up steps of the kernel side: the enforcer, trust and network policy
// in it, the sleepable wait path and the drain of kernel events.

#include "daemon/daemon.h"
#include "daemon/own_secrets.h"

#include <unistd.h>

namespace quorvance::daemon {

using namespace std::chrono_literals;

// The enforcer (degraded to noop when it cannot start), the sleepable-hook
// posture, stop protection and the shutdown watch.
Daemon::Exit Daemon::StartEnforcer() {
  base::Logger enf_log = log_.Component("enforcer");
  std::string fallback_reason;  // why noop runs in place of the Linux enforcer
  EnforcerFactory linux_new = [&](const base::Logger& l) -> base::Result<std::unique_ptr<enforcer::Enforcer>> {
    auto e = enforcer::linux::Enforcer::New(l);
    if (!e) {
      fallback_reason = e.error().message();
      return base::Fail(e.error());
    }
    return std::unique_ptr<enforcer::Enforcer>(std::move(*e));
  };
  auto picked = PickEnforcer(s_.enforcer, enf_log, linux_new);
  if (!picked) {
    enf_log.Error("ENFORCER INIT FAILED — running DEGRADED (no enforcement); pair the machine and check its posture",
                  {{"kind", s_.enforcer}, base::ErrAttr(picked.error())});
    fallback_reason = picked.error().message();
    gDegraded = true;
    picked = PickEnforcer("noop", log_.Component("enforcer"), linux_new);
    if (!picked) {
      enf_log.Error("noop fallback failed", {base::ErrAttr(picked.error())});
      return 1;
    }
  }
  enf_ = *picked;

  events_ = std::make_shared<enforcer::EventChannel>(64);
  if (auto st = enf_->Start(root_, events_); !st) {
    enf_log.Error("ENFORCER START FAILED — running DEGRADED (no enforcement)", {base::ErrAttr(st.error())});
    fallback_reason = st.error().message();
    gDegraded = true;
    enf_ = std::make_shared<enforcer::noop::Enforcer>(log_.Component("enforcer"));
    (void)enf_->Start(root_, events_);
  }
  RecordRunningEnforcer(fallback_reason);
  // The kernel keeps agents' exemptions out of the daemon's own names.
  if (auto* lx = dynamic_cast<enforcer::linux::Enforcer*>(enf_.get())) {
    base::Status st = paths::EnsureHostState();
    if (st) st = lx->HoldStateDir(paths::HostState());
    if (!st) {
      enf_log.Error("state directory not held by the enforcer", {base::ErrAttr(st.error())});
      return 1;
    }
  }

  auto [ready, reason] = posture::SleepableLSMReady();
  std::string mode = base::ToLower(s_.sleepable);
  if (!dynamic_cast<enforcer::linux::Enforcer*>(enf_.get())) {
    // Its programs are BPF LSM programs: beside any other enforcer there is
    // no path, whatever the kernel offers, and nothing is mounted for it.
    if (mode != "off") {
      log_.Log(mode == "on" ? base::Level::kWarn : base::Level::kInfo,
               "sleepable LSM wait path not set up: the no-op enforcer loads no BPF LSM programs; using "
               "synchronous-EPERM",
               {{"sleepable", mode}});
    }
  } else if (mode == "on") {
    if (!ready) {
      log_.Error("--sleepable=on but kernel doesn't support sleepable LSM",
                 {{"reason", reason}, {"hint", "use --sleepable=auto to fall back gracefully, or upgrade to kernel >= 6.12"}});
      return 1;
    }
    log_.Info("sleepable LSM wait path enabled (--sleepable=on)",
              {{"reason", reason},
               {"note", "verdicts stay synchronous (EPERM): this build sets up the wait file but does not route "
                        "verdicts through it"}});
  } else if (mode == "off") {
    log_.Info("sleepable LSM disabled (--sleepable=off); using synchronous-EPERM");
  } else if (ready) {
    log_.Info("sleepable LSM available; verdicts stay synchronous (EPERM) in this build",
              {{"reason", reason}, {"note", "the wait file is set up but verdicts do not go through it"}});
  } else {
    log_.Info("sleepable LSM unavailable; using synchronous-EPERM", {{"reason", reason}});
  }

  if (s_.stop_protect) {
    if (auto st = enf_->SetStopProtect(true); !st) {
      log_.Error("enable stop-protect failed", {base::ErrAttr(st.error())});
      return 1;
    }
    log_.Warn("root-proof mode ON (--stop-protect): stopping this daemon now needs a passkey unlock — run `quorvance "
              "unlock` (or the admin UI) before `systemctl stop`. Reboots stay clean via logind.");
    shutdown_watch_ = ShutdownWatch::Start(root_, log_.Component("shutdown-watch"), [log = log_, enf = enf_] {
      log.Info("system shutdown detected — opening unlock window so the stop is clean");
      (void)enf->Unlock(600s);
    });
  }
  return std::nullopt;
}

// `status` reads which enforcer runs from this record, without asking the
// daemon. A record that cannot be written must not leave an earlier run's
// behind under this daemon's name.
void Daemon::RecordRunningEnforcer(const std::string& fallback_reason) {
  constexpr size_t kMaxReason = 1024;  // a verifier's log is not for `status`
  posture::RunningEnforcer r;
  r.kind = dynamic_cast<enforcer::noop::Enforcer*>(enf_.get()) ? "noop" : "linux";
  r.degraded = gDegraded;
  if (r.kind == "noop") r.reason = fallback_reason.substr(0, kMaxReason);
  r.pid = ::getpid();
  const std::string path = paths::File(posture::kRunningEnforcerFile);
  base::Status st = paths::EnsureHostState();
  if (st) st = posture::WriteRunningEnforcer(path, r);
  if (!st) {
    ::unlink(path.c_str());
    log_.Warn("enforcer state for `status` not written", {{"path", path}, base::ErrAttr(st.error())});
  }
}

// Trust and quarantine paths into the enforcer, then the rule engine.
Daemon::Exit Daemon::InstallTrustAndNetwork() {
  std::vector<std::string> floor;
  if (std::string self = proc::SelfExe(); self != "/proc/self/exe") floor.push_back(self);
  if (!s_.addr.empty()) floor.push_back(s_.addr);
  auto sys = SystemTrustFloor();
  floor.insert(floor.end(), sys.begin(), sys.end());
  // Installs the network policy too, and again on every change.
  trust_mgr_ = std::make_shared<TrustManager>(enf_, store_, cli_trust_, floor, log_);
  trust_mgr_->SetBuiltinQuarantine(OwnSecretFiles(CurrentOwnSecretPlaces()));
  if (!trust_mgr_->Install()) return 1;

  auto view = store_->Snapshot();
  const auto& builtin = BuiltinProfiles();
  auto profile_paths = [&](const char* name) {
    auto it = builtin.find(name);
    return it == builtin.end() ? std::vector<std::string>{} : it->second;
  };
  engine_ = BuildRuleEngine(view.config ? &view.resolved : nullptr,
                            FloorRules(paths::AgentHomeDirs(), profile_paths("pi"), profile_paths("duzo")), log_);
  return std::nullopt;
}

// The FUSE wait file and the kernel module's hand-shake, where enabled.
Daemon::Exit Daemon::StartSleepablePath() {
  const bool linux_enforcer = dynamic_cast<enforcer::linux::Enforcer*>(enf_.get()) != nullptr;
  auto fuse = linux_enforcer ? MaybeStartSleepableFUSE(root_, s_.sleepable, broker_.get(), log_)
                             : base::Result<std::unique_ptr<wait_fuse::Server>>(nullptr);
  if (!fuse) {
    log_.Error("sleepable FUSE startup failed", {base::ErrAttr(fuse.error())});
    return 1;
  }
  wait_fuse_ = std::move(*fuse);
  // Only the Linux enforcer's sleepable programs would take the wait file
  // from the module: beside any other there is no wait file to hand over.
  wait_kmod_ = MaybeRegisterKmod(root_, wait_fuse_.get(), log_);
  return std::nullopt;
}

// Kernel events to the broker's decision.
Daemon::Exit Daemon::StartEventDrain() {
  drain_ = std::make_unique<EventDrain>(log_.Component("enforcer-events"), events_, BrokerDecide(*broker_));
  drain_->Start(root_);
  return std::nullopt;
}

}  // namespace quorvance::daemon
