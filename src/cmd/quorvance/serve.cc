// `quorvance serve`: the root daemon. Builds every long-lived component in
// one fixed order of named steps, runs until SIGINT or SIGTERM, then stops in
// a fixed order.

#include <signal.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "audit/log.h"
#include "auth/devconfirm/devconfirm.h"
#include "auth/noise_bridge.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/block.h"
#include "broker/catalog.h"
#include "broker/deferral.h"
#include "broker/http.h"
#include "broker/quarantine.h"
#include "seal/sealcred.h"
#include "seal/sealer.h"
#include "broker/server.h"
#include "broker/sessions.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/admin_adapters.h"
#include "cmd/quorvance/admin_http.h"
#include "cmd/quorvance/ambient_service.h"
#include "cmd/quorvance/audit_open.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/intent_adapters.h"
#include "cmd/quorvance/daemon_events.h"
#include "cmd/quorvance/duzo_provision.h"
#include "cmd/quorvance/host_doctor.h"
#include "cmd/quorvance/host_ops.h"
#include "cmd/quorvance/host_stats.h"
#include "cmd/quorvance/lan_advertise.h"
#include "cmd/quorvance/profiles.h"
#include "cmd/quorvance/shutdown_watch.h"
#include "cmd/quorvance/sink_manager.h"
#include "cmd/quorvance/sleepable.h"
#include "cmd/quorvance/ssh_block.h"
#include "cmd/quorvance/trust_floor.h"
#include "cmd/quorvance/pin_reader.h"
#include "cmd/quorvance/unseal.h"
#include "config/store.h"
#include "crypto/crypto.h"
#include "enforcer/linux/enforcer.h"
#include "enforcer/noop/noop.h"
#include "net/listen.h"
#include "netpolicy/netpolicy.h"
#include "paths/agent_homes.h"
#include "paths/paths.h"
#include "proc/lineage.h"
#include "posture/posture.h"
#include "admin/events/bus.h"
#include "audit/actor/actor.h"
#include "org/store/converge.h"
#include "transport/listener/listener.h"
#include "transport/passway/manager.h"
#include "transport/listener/peer_admin.h"
#include "transport/listener/roster_dialer.h"
#include "transport/listener/roster_ops.h"
#include "update/daemon/orgdial.h"
#include "update/daemon/service.h"

namespace quorvance::cmd {
namespace {

using namespace std::chrono_literals;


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
    cancel_ = cancel;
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
  void Cancel() { cancel_(); }

 private:
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};


// The daemon's components, built by the steps below in order. Members are
// declared so that whatever refers to another is destroyed before it.
class Daemon {
 public:
  // A step returns the exit code to stop with, or nothing to go on.
  using Exit = std::optional<int>;

  explicit Daemon(const base::Context& root) : root_(root) {}

  Exit LaunchConfig(const Args& args);
  Exit StartEnforcer();
  Exit OpenStore();
  Exit StartAdminPage();
  Exit OpenAudit();
  Exit InstallTrustAndNetwork();
  Exit BuildBroker();
  Exit BuildQuarantine();
  Exit StartSleepablePath();
  Exit StartEventDrain();
  Exit StartHTTPServer();
  Exit StartLevelAndAmbient();
  Exit StartHostServices();
  Exit StartRosterConvergence();
  void Run() { root_.Wait(); }
  void Shutdown();
  void Stop();

 private:
  void missing(std::string_view component) {
    log_.Info("component not built; starting without it", {{"component", component}});
  }

  const base::Context& root_;
  base::Logger log_;

  // Launch configuration and flags.
  clicfg::ServeConfig sc_;
  std::string launch_path_;
  std::string addr_, auth_addr_, enforcer_kind_, sleepable_, bridge_;
  std::vector<std::string> trust_flag_, profiles_flag_, cli_trust_;
  bool no_seal_ = false, stop_protect_ = false;

  std::shared_ptr<enforcer::Enforcer> enf_;
  std::shared_ptr<enforcer::EventChannel> events_;
  std::unique_ptr<ShutdownWatch> shutdown_watch_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<auth::browser::Authenticator> browser_;
  std::unique_ptr<AdminHTTP> admin_http_;
  std::shared_ptr<ApproverCells> approver_cells_ = std::make_shared<ApproverCells>();
  std::shared_ptr<auth::hwkey::BridgeApprover> hardware_;  // set when the helper unsealed
  std::shared_ptr<audit::Log> audit_log_;
  std::unique_ptr<SinkManager> sinks_;
  std::shared_ptr<TrustManager> trust_mgr_;
  std::shared_ptr<policy::Engine> engine_;
  // Paired consoles, read by the broker's paired-devices approver.
  std::shared_ptr<transport::listener::OwnerTable> session_owners_;
  std::shared_ptr<transport::listener::PusherRegistry> pushers_;
  std::shared_ptr<broker::Quarantine> quarantine_;
  std::unique_ptr<broker::Server> broker_;
  std::unique_ptr<EventDrain> drain_;
  std::unique_ptr<broker::HTTPServer> http_;
  std::jthread http_thread_;
  std::shared_ptr<EnforcementLevel> level_;
  std::unique_ptr<TransportIdentitySealer> identity_sealer_;
  std::unique_ptr<AmbientAdoption> ambient_;
  std::shared_ptr<HostStats> host_stats_;
  std::shared_ptr<admin::core::Service> admin_methods_;
  std::unique_ptr<wait_fuse::Server> wait_fuse_;
  KmodHandshake wait_kmod_;
  // Names roster members in audit entries.
  std::shared_ptr<audit::actor::Resolver> actor_;
  std::shared_ptr<admin::events::EventBus> admin_events_;
  // Outlives the listener, whose op table calls into it.
  std::unique_ptr<transport::listener::PeerAdmin> peer_admin_;
  std::shared_ptr<transport::listener::TofuController> pair_window_;
  // Declared before the listener whose op table calls it, so it outlives it.
  std::unique_ptr<update::daemon::Service> updates_;
  std::unique_ptr<transport::listener::PeerListener> peer_listener_;
  std::unique_ptr<transport::passway::Manager> passway_;
  // The one writing roster holder, shared by the listener, the roster ops
  // and the convergence loop.
  std::shared_ptr<org::store::RosterStore> roster_;
  std::unique_ptr<transport::listener::RegistryAnnouncer> roster_announcer_;
  std::unique_ptr<org::store::ConvergeLoop> converge_;
  std::unique_ptr<transport::discover::Advertisement> lan_advert_;
};

// Launch configuration, flags, profiles, logger and legacy state.
Daemon::Exit Daemon::LaunchConfig(const Args& args) {
  auto loaded = clicfg::LoadServe(&sc_);
  if (!loaded.status) {
    errLine("quorvance serve: " + loaded.status.error().message() + "\n");
    return 2;
  }
  launch_path_ = loaded.path;

  base::FlagSet fs("quorvance serve");
  fs.String(&addr_, "addr", sc_.BrokerAddr, "broker listen address");
  fs.String(&auth_addr_, "auth-addr", sc_.AuthAddr, "browser-auth listen address");
  fs.String(&enforcer_kind_, "enforcer", sc_.Enforcer,
            "enforcer: noop | linux | auto (linux on Linux, noop elsewhere; other platforms run governance-only)");
  fs.String(&sleepable_, "sleepable", "auto",
            "sleepable LSM hooks (v0.31): auto = use when kernel supports, log otherwise; on = require; off = always "
            "use synchronous-EPERM");
  fs.StringList(&trust_flag_, "trust",
                "path always allowed at the kernel layer (repeatable). For OS infrastructure (e.g. /dev/null, this "
                "binary). Bypasses per-pid preauth.");
  fs.StringList(&profiles_flag_, "profile",
                "load a named trust-list profile (e.g. claude-code). Repeatable; layers with --trust.");
  fs.Bool(&no_seal_, "no-seal", sc_.NoSeal,
          "Skip the YubiKey unseal ceremony at startup. Uses plaintext config (legacy v0.12.x mode). Bypasses v0.13 "
          "hardware-rooted protection — for dev/test only.");
  fs.String(&bridge_, "bridge", sc_.BridgeAddr,
            "quorvance-fido-bridge address for hardware-rooted unseal. Forms:\n"
            "  unix:/path/to/sock   local socket (default)\n"
            "  tcp:127.0.0.1:7423   loopback TCP (for daemons running in Lima/VMs dialing a Mac-side bridge)\n"
            "Empty = use the default Unix socket at $HOME/.config/quorvance/fido-bridge.sock.");
  fs.Bool(&stop_protect_, "stop-protect", sc_.StopProtect,
          "EXPERIMENTAL root-proof mode: gate stopping the daemon (fatal signals + BPF-detach of our programs) for the "
          "operator/root too, not just the agent. Stops then require a passkey-authorized unlock (`quorvance unlock` "
          "or the admin UI). Reboots stay clean via logind. Reboot-test in a VM before trusting — default off.");
  fs.ParseOrExit(args);

  if (!launch_path_.empty()) errLine("quorvance serve: launch defaults from " + launch_path_ + "\n");
  if (bridge_.starts_with("tcp:")) {
    errLine("quorvance serve: --bridge=tcp:... is deprecated; will become a hard error in v0.25. See "
            "docs/v0.24-transport-rearchitecture.md for the pair-once Noise migration.\n");
  }

  // Profiles: configuration entries first, then the flag's.
  cli_trust_ = trust_flag_;
  std::vector<std::string> profile_names = sc_.Profiles;
  profile_names.insert(profile_names.end(), profiles_flag_.begin(), profiles_flag_.end());
  const auto& builtin = BuiltinProfiles();
  for (const auto& name : profile_names) {
    auto it = builtin.find(name);
    if (it == builtin.end()) {
      errLine("quorvance serve: unknown profile " + base::Quote(name) + "\navailable profiles: [" +
              base::Join(profileNames(), " ") + "]\n");
      return 2;
    }
    cli_trust_.insert(cli_trust_.end(), it->second.begin(), it->second.end());
  }

  // The daemon logs at debug whatever the configuration says.
  base::SetLogLevel(base::Level::kDebug);
  log_ = base::Logger();

  if (auto legacy = paths::LegacyDir()) {
    auto m = paths::Migrate(*legacy);
    if (!m.status) {
      log_.Warn("host state migration failed; continuing with whatever's at the host path",
                {base::ErrAttr(m.status.error()), {"from", *legacy}, {"to", paths::HostState()}});
    } else if (!m.copied.empty()) {
      log_.Info("host state migrated from per-user to system layout (v0.22 transition)",
                {{"files", base::Join(m.copied, ",")}, {"from", *legacy}, {"to", paths::HostState()}});
    }
  }
  return std::nullopt;
}

// The enforcer (degraded to noop when it cannot start), the sleepable-hook
// posture, stop protection and the shutdown watch.
Daemon::Exit Daemon::StartEnforcer() {
  base::Logger enf_log = log_.Component("enforcer");
  EnforcerFactory linux_new = [](const base::Logger& l) -> base::Result<std::unique_ptr<enforcer::Enforcer>> {
    auto e = enforcer::linux::Enforcer::New(l);
    if (!e) return base::Fail(e.error());
    return std::unique_ptr<enforcer::Enforcer>(std::move(*e));
  };
  auto picked = PickEnforcer(enforcer_kind_, enf_log, linux_new);
  if (!picked) {
    enf_log.Error("ENFORCER INIT FAILED — running DEGRADED (no enforcement); pair the machine and check its posture",
                  {{"kind", enforcer_kind_}, base::ErrAttr(picked.error())});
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
    gDegraded = true;
    enf_ = std::make_shared<enforcer::noop::Enforcer>(log_.Component("enforcer"));
    (void)enf_->Start(root_, events_);
  }

  auto [ready, reason] = posture::SleepableLSMReady();
  std::string mode = base::ToLower(sleepable_);
  if (mode == "on") {
    if (!ready) {
      log_.Error("--sleepable=on but kernel doesn't support sleepable LSM",
                 {{"reason", reason}, {"hint", "use --sleepable=auto to fall back gracefully, or upgrade to kernel >= 6.12"}});
      return 1;
    }
    log_.Info("sleepable LSM enabled (--sleepable=on)",
              {{"reason", reason},
               {"note", "v0.30.7 scaffolding — synchronous-EPERM path still active until v0.31 ships the BPF+FUSE round-trip"}});
  } else if (mode == "off") {
    log_.Info("sleepable LSM disabled (--sleepable=off); using synchronous-EPERM");
  } else if (ready) {
    log_.Info("sleepable LSM available; will be used when v0.31 ships",
              {{"reason", reason}, {"note", "v0.30.7 scaffolding — synchronous-EPERM path still active"}});
  } else {
    log_.Info("sleepable LSM unavailable; using synchronous-EPERM", {{"reason", reason}});
  }

  if (stop_protect_) {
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

// The policy configuration store, the browser passkey approver, and the
// unseal ceremony that attaches the keychain (the admin server is not built
// yet).
Daemon::Exit Daemon::OpenStore() {
  if (auto st = paths::EnsureHostState(); !st) {
    log_.Warn("host state directory unavailable", {base::ErrAttr(st.error())});
  }
  auto store_r = config::Store::New(paths::File("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles());
  if (!store_r) {
    log_.Error("admin config store init failed", {base::ErrAttr(store_r.error())});
    return 1;
  }
  store_ = std::move(*store_r);
  if (auto rc = StartAdminPage()) return rc;
  UnsealOutcome u = Unseal(root_, UnsealInputs{no_seal_, bridge_, seal::SealCredPath(), store_.get(), browser_.get(),
                                               log_, ReadPIN, errLine});
  if (u.exit) return u.exit;
  hardware_ = std::move(u.hardware);
  approver_cells_->SetHardware(hardware_);
  return std::nullopt;
}

// The admin server and the approval page that serves it, its prompt list
// and event bus, and the watcher that turns prompts into events.
Daemon::Exit Daemon::StartAdminPage() {
  admin::Options o;
  o.store = store_;
  o.audit_log_path = paths::File("audit.log");
  o.builtin_profiles = BuiltinProfiles();
  o.builtin_quarantine_profiles = BuiltinQuarantineProfiles();
  o.cli_trust = cli_trust_;
  o.config_json = std::make_shared<ConfigJSON>(store_);
  if (stop_protect_) o.unlock = [enf = enf_](base::Duration d) { return enf->Unlock(d); };
  if (auto hp = net::SplitHostPort(auth_addr_)) o.extra_hosts.push_back(hp->first);
  admin_http_ = AdminHTTP::New(std::move(o), paths::File("admin-token"), log_.Component("admin"));
  // One bus: the page's stream and the peer link's event pump read the same events.
  admin_events_ = admin_http_->bus();
  auto browser = StartBrowserApprover(root_, auth_addr_, log_, admin_http_->Handler());
  if (!browser) {
    log_.Error("browser auth init failed", {base::ErrAttr(browser.error())});
    return 1;
  }
  browser_ = std::move(*browser);
  admin_http_->server().SetApprover(std::make_shared<BrowserGate>(browser_));
  admin_http_->server().SetPending(std::make_shared<AggregatePending>(browser_, approver_cells_));
  admin_http_->Watch(root_);
  log_.Info("admin UI available", {{"url", "http://" + browser_->Addr() + "/admin"}});
  return std::nullopt;
}

// The audit log and its export sinks; the daemon runs on without them.
Daemon::Exit Daemon::OpenAudit() {
  std::string audit_path = paths::File("audit.log");
  auto kc = store_->Keychain();
  auto key = PickAuditSignKey(kc ? std::string_view(kc->AuditSign) : std::string_view(), audit_path, log_);
  if (!key.hardware_rooted) {
    log_.Warn("audit log signs with this host's own key — pass a passkey ceremony at startup to enable "
              "hardware-rooted audit signing.");
  }
  auto opened = OpenAuditSealed(log_, key, audit_path);
  if (!opened) {
    log_.Warn("audit log unavailable, continuing without", {base::ErrAttr(opened.error())});
    return std::nullopt;
  }
  audit_log_ = std::move(*opened);
  admin_http_->server().SetAudit(audit_log_);
  sinks_ = std::make_unique<SinkManager>(log_, audit_log_, store_);
  sinks_->Rebuild();
  return std::nullopt;
}

// Trust and quarantine paths into the enforcer, then the rule engine.
Daemon::Exit Daemon::InstallTrustAndNetwork() {
  std::vector<std::string> floor;
  if (std::string self = proc::SelfExe(); self != "/proc/self/exe") floor.push_back(self);
  if (!addr_.empty()) floor.push_back(addr_);
  auto sys = SystemTrustFloor();
  floor.insert(floor.end(), sys.begin(), sys.end());
  // Installs the network policy too, and again on every change.
  trust_mgr_ = std::make_shared<TrustManager>(enf_, store_, cli_trust_, floor, log_);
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

// The broker: approvers, signing key, block list, sessions, trust callbacks
// and deferral.
Daemon::Exit Daemon::BuildBroker() {
  if (!hardware_) missing("hardware-key approver");
  session_owners_ = std::make_shared<transport::listener::OwnerTable>();
  pushers_ = std::make_shared<transport::listener::PusherRegistry>(session_owners_);
  broker_ = std::make_unique<broker::Server>();
  broker::Server& b = *broker_;
  b.policy = engine_;
  if (hardware_) b.auth.push_back(hardware_);
  auto noise = std::make_shared<auth::NoiseBridgeApprover>(pushers_, log_.Component("noise-bridge"));
  approver_cells_->SetNoise(noise, session_owners_);
  b.auth.push_back(noise);
  b.auth.push_back(browser_);
  b.auth.push_back(std::make_shared<auth::devconfirm::Authenticator>());
  b.enforcer = enf_;
  b.audit = audit_log_;
  b.log = log_.Component("broker");
  b.prompt_timeout = 60s;
  b.default_ttl = 60s;
  auto kp = crypto::Ed25519GenerateChecked();
  if (!kp) {
    log_.Error("signing key generation failed", {base::ErrAttr(kp.error())});
    return 1;
  }
  b.signing_key = kp->private_key;
  b.signing_pub = kp->public_key;
  b.issuer = "http://" + addr_;
  b.block = std::make_shared<broker::Block>(audit_log_, log_.Component("block"));
  if (auto st = BuildQuarantine(); st) return st;
  b.quarantine = quarantine_;
  b.on_quarantine = broker::QuarantineHook(quarantine_);
  InstallIntentPlane(b, store_.get());
  b.catalog = std::make_shared<broker::SessionCatalog>(paths::File("sessions.json"), log_);
  // A session started from a member's console is recorded under its member.
  actor_ = std::make_shared<audit::actor::Resolver>(paths::File("org-roster.cbor"));
  b.resolve_actor = [owners = session_owners_, actor = actor_](const std::string& session_id) -> std::string {
    auto key = owners->Owner(session_id);
    return key ? audit::FormatActor(actor->MemberID(*key), "") : std::string();
  };
  b.sessions = std::make_shared<broker::SessionStore>();
  b.on_always_trust = [t = trust_mgr_](const std::string& p) { return t->OnAlwaysTrust(p); };
  b.on_trust_dir = [t = trust_mgr_, e = engine_](const std::string& d) { return t->OnTrustDir(d, *e); };
  b.is_trusted = [t = trust_mgr_](const std::string& p) { return t->IsTrusted(p); };
  b.policy_view = [t = trust_mgr_] { return t->PolicyView(); };
  b.network = netpolicy::NewNetworkPolicyHook(store_, enf_);
  b.on_block = [blk = b.block](int64_t pid, const std::string&) -> base::Status {
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return blk->Add(static_cast<uint32_t>(pid), n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string());
  };
  broker::DeferralConfig d =
      broker::DeferralFromConfig(sc_.DeferralSyncWindow, sc_.DeferralMaxPendingTTL, sc_.DeferralScopes);
  if (broker::IsDeferralOverride(d)) b.SetDeferral(d);
  b.startDeferralSweeper();
  admin_http_->server().SetBlock(std::make_shared<BlockAdapter>(b.block));
  admin_http_->server().SetQuarantine(std::make_shared<QuarantineAdapter>(quarantine_));
  admin_http_->server().SetSessions(std::make_shared<SessionsAdapter>(b.sessions));
  return std::nullopt;
}

// The quarantine list, reloaded into the kernel map; sealed at rest once the
// keychain is attached.
Daemon::Exit Daemon::BuildQuarantine() {
  std::shared_ptr<seal::Sealer> sealer;
  if (auto kc = store_->Keychain(); kc && !kc->ConfigKEK.empty()) {
    sealer = std::make_shared<seal::EnvelopeSealer>(kc->ConfigKEK);
  } else {
    log_.Warn("quarantine list will be written PLAINTEXT — register a passkey + restart to enable hardware-rooted "
              "sealing");
  }
  auto q = broker::Quarantine::New(paths::File("quarantine.json"), audit_log_, log_.Component("quarantine"),
                                   std::make_shared<broker::EnforcerQuarantineMap>(enf_), std::move(sealer));
  if (!q) {
    log_.Error("quarantine init failed", {base::ErrAttr(q.error())});
    return 1;
  }
  quarantine_ = std::move(*q);
  return std::nullopt;
}

// The FUSE wait file and the kernel module's hand-shake, where enabled.
Daemon::Exit Daemon::StartSleepablePath() {
  auto fuse = MaybeStartSleepableFUSE(root_, sleepable_, broker_.get(), log_);
  if (!fuse) {
    log_.Error("sleepable FUSE startup failed", {base::ErrAttr(fuse.error())});
    return 1;
  }
  wait_fuse_ = std::move(*fuse);
  wait_kmod_ = MaybeRegisterKmod(root_, wait_fuse_.get(), log_);
  return std::nullopt;
}

// Kernel events to the broker's decision.
Daemon::Exit Daemon::StartEventDrain() {
  drain_ = std::make_unique<EventDrain>(log_.Component("enforcer-events"), events_, BrokerDecide(*broker_));
  drain_->Start(root_);
  return std::nullopt;
}

// The broker's HTTP server; a bind failure is logged and the daemon runs on.
Daemon::Exit Daemon::StartHTTPServer() {
  http_ = std::make_unique<broker::HTTPServer>(*broker_);
  auto hp = net::SplitHostPort(addr_);
  base::Result<int> bound =
      hp ? http_->Bind(hp->first, std::atoi(hp->second.c_str())) : base::Result<int>(base::Fail(hp.error()));
  if (!bound) {
    log_.Error("http server failed", {base::ErrAttr(bound.error())});
    return std::nullopt;
  }
  http_thread_ = std::jthread([this] {
    log_.Info("quorvance serve listening", {{"addr", addr_}});
    if (auto st = http_->Serve(); !st) log_.Error("http server failed", {base::ErrAttr(st.error())});
  });
  return std::nullopt;
}

// The enforcement level and the adoption of agents started by hand.
Daemon::Exit Daemon::StartLevelAndAmbient() {
  level_ = std::make_shared<EnforcementLevel>();
  SetLevelFromConfig(*level_, sc_);
  base::Logger ssh_log = log_.Component("ssh-block");
  if (auto st = ApplySSHBlock(HostOps{}, level_->machine && level_->ssh_blocked, &ssh_log); !st) {
    ssh_log.Warn("reconcile ssh block on boot", {base::ErrAttr(st.error())});
  }
  ambient_ = std::make_unique<AmbientAdoption>(
      root_, sc_, level_, [enf = enf_](uint32_t pid) { return enf->Watch(pid); }, log_);
  return std::nullopt;
}

// The admin method layer and the services that come after it.
Daemon::Exit Daemon::StartHostServices() {
  if (auto kc = store_->Keychain(); kc && !kc->ConfigKEK.empty()) {
    identity_sealer_ = std::make_unique<TransportIdentitySealer>(kc->ConfigKEK);
  }
  std::shared_ptr<broker::Server> broker_ref(broker_.get(), [](broker::Server*) {});  // outlives the admin layer
  admin_methods_ = BuildAdminService(store_, cli_trust_, audit_log_, broker_ref, level_, launch_path_,
                                     log_.Component("admin"), [s = sinks_.get()] {
                                       if (s) s->Rebuild();
                                     },
                                     [log = log_.Component("ssh-block")](bool on) {
                                       return ApplySSHBlock(HostOps{}, on, &log);
                                     });
  // Teardown lifts stop protection first, and puts it back when nothing
  // could be scheduled.
  admin_methods_->doctor = std::make_shared<HostDoctor>(HostDoctor::Deps{
      .degraded = [] { return gDegraded.load(); },
      .unlock = [enf = enf_] {
        (void)enf->SetStopProtect(false);
        (void)enf->Unlock(600s);
      },
      .relock = [enf = enf_, on = stop_protect_] {
        if (!on) return;
        (void)enf->SetStopProtect(true);
        (void)enf->Unlock(0s);
      },
      .provision_duzo = ProvisionDuzoObjectFor,
      .self_exe = proc::SelfExe()});
  host_stats_ = std::make_shared<HostStats>(paths::File("monitor-enabled"));
  admin_methods_->host_stats = host_stats_;
  for (const char* c : {"agent-services", "telemetry"}) missing(c);

  pair_window_ = std::make_shared<transport::listener::TofuController>(log_.Component("pair-window"));
  broker_->SetTOFUController(pair_window_);
  roster_ = std::make_shared<org::store::RosterStore>(paths::File("org-roster.cbor"));
  auto peer_ops = std::make_shared<transport::listener::OpTable>();
  if (!admin_events_) admin_events_ = std::make_shared<admin::events::EventBus>(log_.Component("events"));
  peer_admin_ = std::make_unique<transport::listener::PeerAdmin>(
      root_, transport::listener::PeerAdminDeps{
                 .service = admin_methods_,
                 .bus = admin_events_,
                 .roster = roster_,
                 .audit = audit_log_,
                 .owners = session_owners_,
                 .member_of = [actor = actor_](std::string_view key) { return actor->MemberID(key); },
                 .log = log_.Component("noise")});
  peer_admin_->Register(*peer_ops);
  if (!sc_.NoiseListen.empty()) {
    passway_ = std::make_unique<transport::passway::Manager>(
        root_, transport::passway::Options{.state_dir = paths::HostState(),
                                           .roster_path = paths::File("org-roster.cbor"),
                                           .log = log_.Component("passway")});
    passway_->RegisterOps(*peer_ops);
    update::daemon::SetRelayDialer(transport::passway::DialThroughRelay);
  }
  transport::listener::RegisterRosterOps(
      *peer_ops, {.store = roster_,
                  .audit = audit_log_,
                  .registry = pushers_,
                  .on_changed = [pa = peer_admin_.get()](const transport::listener::Request& r) {
                    pa->RosterChanged(r.own_key);
                  },
                  .after_push = [pw = passway_.get()](const transport::listener::Request&) {
                    if (pw) pw->ReconcileAsync();
                  }});
  updates_ = std::make_unique<update::daemon::Service>(
      root_, update::daemon::ServiceOptions{.version = std::string(kVersion),
                                            .staging_dir = paths::File("update"),
                                            .exe_path = proc::SelfExe(),
                                            .roster_path = paths::File("org-roster.cbor"),
                                            .audit = audit_log_,
                                            .log = log_.Component("update")});
  updates_->RegisterOps(*peer_ops);
  auto started = transport::listener::PeerListener::Start(
      root_, transport::listener::Options{.addr = sc_.NoiseListen,
                                          .identity_path = paths::File("transport-identity"),
                                          .peers_path = paths::File("peers.yaml"),
                                          .roster_path = paths::File("org-roster.cbor"),
                                          .roster = roster_,
                                          .sealer = identity_sealer_.get(),
                                          .registry = pushers_,
                                          .tofu = pair_window_,
                                          .ops = peer_ops,
                                          .owners = session_owners_,
                                          .log = log_.Component("noise")});
  if (!started) {
    log_.Error("noise listener failed to start", {base::ErrAttr(started.error()), {"addr", sc_.NoiseListen}});
    return 1;
  }
  peer_listener_ = std::move(*started);
  if (peer_listener_ && passway_) {
    passway_->Startup(peer_listener_->identity().public_key,
                      [l = peer_listener_.get()](std::unique_ptr<transport::noise::RawConn> raw) {
                        l->ServeRelayed(std::move(raw));
                      });
  }
  if (peer_listener_) {
    updates_->SetIdentity(peer_listener_->identity());
    lan_advert_ = AdvertisePeerListener(peer_listener_->Addr(), peer_listener_->identity().public_key,
                                        log_.Component("noise"));
  }
  return StartRosterConvergence();
}

// Pulls the roster from the organisation's relays and hubs once the peer
// listener is up (its identity is the one the other machines admit).
Daemon::Exit Daemon::StartRosterConvergence() {
  if (!peer_listener_) return std::nullopt;
  roster_announcer_ = std::make_unique<transport::listener::RegistryAnnouncer>(pushers_);
  converge_ = std::make_unique<org::store::ConvergeLoop>(*roster_, roster_announcer_.get(), log_.Component("roster"),
                                                         std::make_shared<transport::listener::NoiseRosterDialer>(
                                                             peer_listener_->identity()),
                                                         org::store::ConvergeLoop::Options{});
  converge_->Start(root_);
  return std::nullopt;
}

void Daemon::Shutdown() {
  log_.Info("shutdown");
  Stop();
}

// Stops whatever the steps started, in a fixed order; safe after any step.
void Daemon::Stop() {
  // Open requests get their 3 s grace inside Stop; long polls end at once.
  if (http_) http_->Stop();
  if (http_thread_.joinable()) http_thread_.join();
  // Open event streams end first: the approval server waits for its workers.
  if (admin_http_) admin_http_->Stop();
  if (browser_) browser_->Stop();
  if (ambient_) ambient_->Join();  // its tasks ended with the root context
  // Every connection task has ended when this returns; prompts still
  // waiting on a console end unanswered.
  // The relay role hands streams to the peer listener, so it stops first.
  if (passway_) passway_->Stop();
  if (converge_) converge_->Stop();
  if (lan_advert_) lan_advert_->Stop();  // withdrawn before the listener goes
  if (peer_listener_) peer_listener_->Stop();
  // Mutations under way end within their limit; pumps ended with their links.
  if (peer_admin_) peer_admin_->Stop();
  // Confirmations, installs and pulls still running end with their tasks.
  if (updates_) updates_->Stop();
  if (enf_) {
    if (auto st = enf_->Close(); !st) log_.Warn("enforcer close failed", {base::ErrAttr(st.error())});
  }
  if (drain_) drain_->Join();
  // Nothing appends any more: what the sinks hold goes out (3 s of drain,
  // then one final bounded S3 upload) before the log closes.
  if (sinks_) sinks_->Close();
  if (audit_log_) (void)audit_log_->Close();
  // The wait path in reverse order of set-up: the module forgets the file
  // before its descriptor closes, then the mount goes.
  if (wait_kmod_.loader) (void)wait_kmod_.loader->Close();
  if (wait_kmod_.wait_fd >= 0) ::close(wait_kmod_.wait_fd);
  wait_kmod_.wait_fd = -1;
  if (wait_fuse_) (void)wait_fuse_->Close();
  shutdown_watch_.reset();
}

}  // namespace

int RunServe(const Args& args) {
  // SIGINT and SIGTERM are blocked before any thread exists, so that every
  // thread inherits the mask and the signals reach only the root context.
  SignalContext signals;
  Daemon d(signals.ctx());
  if (auto rc = d.LaunchConfig(args)) return *rc;
  using Step = Daemon::Exit (Daemon::*)();
  for (Step step : {&Daemon::StartEnforcer, &Daemon::OpenStore, &Daemon::OpenAudit, &Daemon::InstallTrustAndNetwork,
                    &Daemon::BuildBroker, &Daemon::StartSleepablePath, &Daemon::StartEventDrain,
                    &Daemon::StartHTTPServer, &Daemon::StartLevelAndAmbient, &Daemon::StartHostServices}) {
    if (auto rc = (d.*step)()) {
      // What the earlier steps started ends as at a normal stop, its tasks
      // told to end first.
      signals.Cancel();
      d.Stop();
      return *rc;
    }
  }
  d.Run();
  d.Shutdown();
  signals.Stop();
  return 0;
}

}  // namespace quorvance::cmd
