// `quorvance serve`: the root daemon. Builds every long-lived component in
// one fixed order, runs until SIGINT or SIGTERM, then stops in a fixed order.

#include <signal.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "audit/log.h"
#include "auth/devconfirm/devconfirm.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/block.h"
#include "broker/catalog.h"
#include "broker/deferral.h"
#include "broker/http.h"
#include "broker/server.h"
#include "broker/sessions.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/admin_adapters.h"
#include "cmd/quorvance/agent_homes.h"
#include "cmd/quorvance/audit_open.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/daemon_events.h"
#include "cmd/quorvance/profiles.h"
#include "cmd/quorvance/shutdown_watch.h"
#include "cmd/quorvance/sink_manager.h"
#include "cmd/quorvance/trust_floor.h"
#include "config/store.h"
#include "crypto/crypto.h"
#include "enforcer/linux/enforcer.h"
#include "enforcer/noop/noop.h"
#include "net/listen.h"
#include "paths/paths.h"
#include "posture/posture.h"

namespace quorvance::cmd {
namespace {

using namespace std::chrono_literals;

// Set once the admin server with `quorvance unlock`'s route is built.
constexpr bool kServesUnlockRoute = false;

void errLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The root context, cancelled by the first SIGINT or SIGTERM; later ones are
// absorbed until Stop.
class SignalContext {
 public:
  SignalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    thread_ = std::jthread([this, cancel = cancel](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        signalfd_siginfo si;
        while (::read(fd_, &si, sizeof si) == sizeof si) cancel();
      }
    });
  }
  ~SignalContext() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  int fd_ = -1;
  base::Context ctx_;
  std::jthread thread_;
};

}  // namespace

int RunServe(const Args& args) {
  // SIGINT and SIGTERM are blocked before any thread exists, so that every
  // thread inherits the mask and the signals reach only the root context.
  SignalContext signals;
  const base::Context& root = signals.ctx();

  // 1. Launch configuration.
  clicfg::ServeConfig sc;
  auto loaded = clicfg::LoadServe(&sc);
  if (!loaded.status) {
    errLine("quorvance serve: " + loaded.status.error().message() + "\n");
    return 2;
  }

  // 2. Flags.
  base::FlagSet fs("quorvance serve");
  std::string addr, auth_addr, enforcer_kind, sleepable, bridge;
  std::vector<std::string> trust, profiles_flag;
  bool no_seal = false, stop_protect = false;
  fs.String(&addr, "addr", sc.BrokerAddr, "broker listen address");
  fs.String(&auth_addr, "auth-addr", sc.AuthAddr, "browser-auth listen address");
  fs.String(&enforcer_kind, "enforcer", sc.Enforcer,
            "enforcer: noop | linux | auto (linux on Linux, noop elsewhere; other platforms run governance-only)");
  fs.String(&sleepable, "sleepable", "auto",
            "sleepable LSM hooks (v0.31): auto = use when kernel supports, log otherwise; on = require; off = always "
            "use synchronous-EPERM");
  fs.StringList(&trust, "trust",
                "path always allowed at the kernel layer (repeatable). For OS infrastructure (e.g. /dev/null, this "
                "binary). Bypasses per-pid preauth.");
  fs.StringList(&profiles_flag, "profile",
                "load a named trust-list profile (e.g. claude-code). Repeatable; layers with --trust.");
  fs.Bool(&no_seal, "no-seal", sc.NoSeal,
          "Skip the YubiKey unseal ceremony at startup. Uses plaintext config (legacy v0.12.x mode). Bypasses v0.13 "
          "hardware-rooted protection — for dev/test only.");
  fs.String(&bridge, "bridge", sc.BridgeAddr,
            "quorvance-fido-bridge address for hardware-rooted unseal. Forms:\n"
            "  unix:/path/to/sock   local socket (default)\n"
            "  tcp:127.0.0.1:7423   loopback TCP (for daemons running in Lima/VMs dialing a Mac-side bridge)\n"
            "Empty = use the default Unix socket at $HOME/.config/quorvance/fido-bridge.sock.");
  fs.Bool(&stop_protect, "stop-protect", sc.StopProtect,
          "EXPERIMENTAL root-proof mode: gate stopping the daemon (fatal signals + BPF-detach of our programs) for the "
          "operator/root too, not just the agent. Stops then require a passkey-authorized unlock (`quorvance unlock` "
          "or the admin UI). Reboots stay clean via logind. Reboot-test in a VM before trusting — default off.");
  fs.ParseOrExit(args);

  // Stop protection refuses root's own stop; without the unlock route
  // (admin server) nothing could lift it, so the flag is refused until this
  // daemon serves that route.
  if (stop_protect && !kServesUnlockRoute) {
    errLine("quorvance serve: --stop-protect needs the unlock route (admin server), which this daemon does not "
            "serve\n");
    return 2;
  }

  // 3, 4.
  if (!loaded.path.empty()) errLine("quorvance serve: launch defaults from " + loaded.path + "\n");
  if (bridge.starts_with("tcp:")) {
    errLine("quorvance serve: --bridge=tcp:... is deprecated; will become a hard error in v0.25. See "
            "docs/v0.24-transport-rearchitecture.md for the pair-once Noise migration.\n");
  }

  // 5. Profiles: configuration entries first, then the flag's.
  std::vector<std::string> cli_trust = trust;
  std::vector<std::string> profile_names = sc.Profiles;
  profile_names.insert(profile_names.end(), profiles_flag.begin(), profiles_flag.end());
  const auto& builtin = BuiltinProfiles();
  for (const auto& name : profile_names) {
    auto it = builtin.find(name);
    if (it == builtin.end()) {
      errLine("quorvance serve: unknown profile " + base::Quote(name) + "\navailable profiles: [" +
              base::Join(profileNames(), " ") + "]\n");
      return 2;
    }
    cli_trust.insert(cli_trust.end(), it->second.begin(), it->second.end());
  }

  // 6. Logger: the daemon logs at debug whatever the configuration says.
  base::SetLogLevel(base::Level::kDebug);
  base::Logger log;
  auto missing = [&](std::string_view component) {
    log.Info("component not built; starting without it", {{"component", component}});
  };

  // 7. Legacy per-user state.
  if (auto legacy = paths::LegacyDir()) {
    auto m = paths::Migrate(*legacy);
    if (!m.status) {
      log.Warn("host state migration failed; continuing with whatever's at the host path",
               {base::ErrAttr(m.status.error()), {"from", *legacy}, {"to", paths::HostState()}});
    } else if (!m.copied.empty()) {
      log.Info("host state migrated from per-user to system layout (v0.22 transition)",
               {{"files", base::Join(m.copied, ",")}, {"from", *legacy}, {"to", paths::HostState()}});
    }
  }

  // 8. Enforcer.
  base::Logger enf_log = log.Component("enforcer");
  EnforcerFactory linux_new = [](const base::Logger& l) -> base::Result<std::unique_ptr<enforcer::Enforcer>> {
    auto e = enforcer::linux::Enforcer::New(l);
    if (!e) return base::Fail(e.error());
    return std::unique_ptr<enforcer::Enforcer>(std::move(*e));
  };
  auto picked = PickEnforcer(enforcer_kind, enf_log, linux_new);
  if (!picked) {
    enf_log.Error("ENFORCER INIT FAILED — running DEGRADED (no enforcement); pair the machine and check its posture",
                  {{"kind", enforcer_kind}, base::ErrAttr(picked.error())});
    gDegraded = true;
    picked = PickEnforcer("noop", log.Component("enforcer"), linux_new);
    if (!picked) {
      enf_log.Error("noop fallback failed", {base::ErrAttr(picked.error())});
      return 1;
    }
  }
  std::shared_ptr<enforcer::Enforcer> enf = *picked;

  // 9. Event queue and root context; start the enforcer.
  auto events = std::make_shared<enforcer::EventChannel>(64);
  if (auto st = enf->Start(root, events); !st) {
    enf_log.Error("ENFORCER START FAILED — running DEGRADED (no enforcement)", {base::ErrAttr(st.error())});
    gDegraded = true;
    enf = std::make_shared<enforcer::noop::Enforcer>(log.Component("enforcer"));
    (void)enf->Start(root, events);
  }

  // 10. Sleepable hooks.
  {
    auto [ready, reason] = posture::SleepableLSMReady();
    std::string mode = base::ToLower(sleepable);
    if (mode == "on") {
      if (!ready) {
        log.Error("--sleepable=on but kernel doesn't support sleepable LSM",
                  {{"reason", reason}, {"hint", "use --sleepable=auto to fall back gracefully, or upgrade to kernel >= 6.12"}});
        return 1;
      }
      log.Info("sleepable LSM enabled (--sleepable=on)",
               {{"reason", reason},
                {"note", "v0.30.7 scaffolding — synchronous-EPERM path still active until v0.31 ships the BPF+FUSE round-trip"}});
    } else if (mode == "off") {
      log.Info("sleepable LSM disabled (--sleepable=off); using synchronous-EPERM");
    } else if (ready) {
      log.Info("sleepable LSM available; will be used when v0.31 ships",
               {{"reason", reason}, {"note", "v0.30.7 scaffolding — synchronous-EPERM path still active"}});
    } else {
      log.Info("sleepable LSM unavailable; using synchronous-EPERM", {{"reason", reason}});
    }
  }

  // 11. Stop protection and the shutdown watch.
  std::unique_ptr<ShutdownWatch> shutdown_watch;
  if (stop_protect) {
    if (auto st = enf->SetStopProtect(true); !st) {
      log.Error("enable stop-protect failed", {base::ErrAttr(st.error())});
      return 1;
    }
    log.Warn("root-proof mode ON (--stop-protect): stopping this daemon now needs a passkey unlock — run `quorvance "
             "unlock` (or the admin UI) before `systemctl stop`. Reboots stay clean via logind.");
    shutdown_watch = ShutdownWatch::Start(root, log.Component("shutdown-watch"), [&log, enf] {
      log.Info("system shutdown detected — opening unlock window so the stop is clean");
      (void)enf->Unlock(600s);
    });
  }

  // 12, 13. Policy configuration store.
  if (auto st = paths::EnsureHostState(); !st) {
    log.Warn("host state directory unavailable", {base::ErrAttr(st.error())});
  }
  auto store_r = config::Store::New(paths::File("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles());
  if (!store_r) {
    log.Error("admin config store init failed", {base::ErrAttr(store_r.error())});
    return 1;
  }
  std::shared_ptr<config::Store> store = std::move(*store_r);

  // 14-17. Admin server and browser approver on the approval address.
  missing("admin-server");
  missing("browser-auth");

  // 18. Unseal: without the hardware-key ceremony the configuration stays plain.
  missing("unseal");

  // 19. Audit log.
  std::shared_ptr<audit::Log> audit_log;
  std::unique_ptr<SinkManager> sinks;
  {
    std::string audit_path = paths::File("audit.log");
    auto key = PickAuditSignKey("", audit_path, log);
    if (!key.hardware_rooted) {
      log.Warn("audit log signs with this host's own key — pass a passkey ceremony at startup to enable "
               "hardware-rooted audit signing.");
    }
    auto opened = OpenAuditSealed(log, key, audit_path);
    if (!opened) {
      log.Warn("audit log unavailable, continuing without", {base::ErrAttr(opened.error())});
    } else {
      audit_log = std::move(*opened);
      sinks = std::make_unique<SinkManager>(log, audit_log, store);
      sinks->Rebuild();
    }
  }

  // 20. Trust and quarantine paths into the enforcer.
  std::vector<std::string> floor;
  {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) floor.emplace_back(self, static_cast<size_t>(n));
    if (!addr.empty()) floor.push_back(addr);
    auto sys = SystemTrustFloor();
    floor.insert(floor.end(), sys.begin(), sys.end());
  }
  auto trust_mgr = std::make_shared<TrustManager>(enf, store, cli_trust, floor, log);
  if (!trust_mgr->Install()) return 1;
  missing("network-policy");

  // 21. Rule engine.
  auto view = store->Snapshot();
  auto profile_paths = [&](const char* name) {
    auto it = builtin.find(name);
    return it == builtin.end() ? std::vector<std::string>{} : it->second;
  };
  std::shared_ptr<policy::Engine> engine =
      BuildRuleEngine(view.config ? &view.resolved : nullptr,
                      FloorRules(AgentHomeDirs(), profile_paths("pi"), profile_paths("duzo")), log);

  // 22-29. The broker and its parts.
  missing("hardware-key approver");
  missing("paired-devices approver");
  auto broker = std::make_unique<broker::Server>();
  broker->policy = engine;
  broker->auth.push_back(std::make_shared<auth::devconfirm::Authenticator>());
  broker->enforcer = enf;
  broker->audit = audit_log;
  broker->log = log.Component("broker");
  broker->prompt_timeout = 60s;
  broker->default_ttl = 60s;
  auto kp = crypto::Ed25519GenerateChecked();
  if (!kp) {
    log.Error("signing key generation failed", {base::ErrAttr(kp.error())});
    return 1;
  }
  broker->signing_key = kp->private_key;
  broker->signing_pub = kp->public_key;
  broker->issuer = "http://" + addr;
  broker->block = std::make_shared<broker::Block>(audit_log, log.Component("block"));
  missing("quarantine");
  missing("intent-plane");
  broker->catalog = std::make_shared<broker::SessionCatalog>(paths::File("sessions.json"), log);
  broker->sessions = std::make_shared<broker::SessionStore>();
  broker->on_always_trust = [trust_mgr](const std::string& p) { return trust_mgr->OnAlwaysTrust(p); };
  broker->on_trust_dir = [trust_mgr, engine](const std::string& d) { return trust_mgr->OnTrustDir(d, *engine); };
  broker->is_trusted = [trust_mgr](const std::string& p) { return trust_mgr->IsTrusted(p); };
  broker->policy_view = [trust_mgr] { return trust_mgr->PolicyView(); };
  broker->on_block = [b = broker->block](int64_t pid, const std::string&) -> base::Status {
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return b->Add(static_cast<uint32_t>(pid), n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string());
  };
  {
    broker::DeferralConfig d =
        broker::DeferralFromConfig(sc.DeferralSyncWindow, sc.DeferralMaxPendingTTL, sc.DeferralScopes);
    if (broker::IsDeferralOverride(d)) broker->SetDeferral(d);
  }
  broker->startDeferralSweeper();

  // 30. Sleepable wait path.
  missing("sleepable-wait-path");

  // 31. Event drain.
  EventDrain drain(log.Component("enforcer-events"), events, BrokerDecide(*broker));
  drain.Start(root);

  // 32. The broker's HTTP server.
  broker::HTTPServer http(*broker);
  std::jthread http_thread;
  {
    auto hp = net::SplitHostPort(addr);
    base::Result<int> bound = hp ? http.Bind(hp->first, std::atoi(hp->second.c_str())) : base::Result<int>(base::Fail(hp.error()));
    if (!bound) {
      log.Error("http server failed", {base::ErrAttr(bound.error())});
    } else {
      http_thread = std::jthread([&http, &log, addr] {
        log.Info("quorvance serve listening", {{"addr", addr}});
        if (auto st = http.Serve(); !st) log.Error("http server failed", {base::ErrAttr(st.error())});
      });
    }
  }

  // 33. Later services.
  auto level = std::make_shared<EnforcementLevel>();
  level->machine = base::ToLower(base::TrimSpace(sc.EnforcementLevel)) == "machine";
  level->ssh_blocked = sc.SSHBlocked;
  std::unique_ptr<TransportIdentitySealer> identity_sealer;
  if (auto kc = store->Keychain(); kc && !kc->ConfigKEK.empty()) {
    identity_sealer = std::make_unique<TransportIdentitySealer>(kc->ConfigKEK);
  }
  std::shared_ptr<broker::Server> broker_ref(broker.get(), [](broker::Server*) {});  // outlives the admin layer
  std::shared_ptr<admin::core::Service> admin_methods =
      BuildAdminService(store, cli_trust, audit_log, broker_ref, level, loaded.path, log.Component("admin"),
                        [s = sinks.get()] {
                          if (s) s->Rebuild();
                        });
  for (const char* c : {"ssh-block", "ambient-adoption", "agent-services", "telemetry", "pairing-window",
                        "peer-listener"}) {
    missing(c);
  }

  // 34. Run until SIGINT or SIGTERM.
  root.Wait();

  log.Info("shutdown");
  // Open requests get their 3 s grace inside Stop; long polls end at once.
  http.Stop();
  if (http_thread.joinable()) http_thread.join();
  if (auto st = enf->Close(); !st) log.Warn("enforcer close failed", {base::ErrAttr(st.error())});
  drain.Join();
  // Nothing appends any more: what the sinks hold goes out (3 s of drain,
  // then one final bounded S3 upload) before the log closes.
  if (sinks) sinks->Close();
  if (audit_log) (void)audit_log->Close();
  shutdown_watch.reset();
  signals.Stop();
  return 0;
}

}  // namespace quorvance::cmd
