// Start-up steps of the broker: its approvers and lists, its HTTP API, the
// enforcement level and the adoption of agents started by hand.

#include "daemon/daemon.h"
#include "daemon/unseal.h"

#include <unistd.h>

#include <cstdlib>

#include "clicfg/addresses.h"
#include "daemon/memory_hooks.h"
#include <fmt/format.h>

#include "net/listen.h"
#include "proc/sockets.h"
#include "transport/peers/peers.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

namespace {

// How long a prompt waits for its answer. Tests shorten it through
// QUORVANCE_TEST_PROMPT_TIMEOUT (a duration under the bound); nothing
// lengthens it.
base::Duration promptBound(const base::Logger& log) {
  constexpr base::Duration kBound = 60s;
  const char* v = std::getenv("QUORVANCE_TEST_PROMPT_TIMEOUT");
  if (!v || !*v) return kBound;
  auto d = base::ParseDuration(v);
  if (!d || *d <= base::Duration::zero() || *d >= kBound) return kBound;
  log.Warn("prompt time-out shortened for a test", {{"timeout", base::FormatDurationText(*d)}});
  return *d;
}

// A fresh install has nobody to answer a prompt: said once, plainly, rather
// than left to a refusal reason in an agent's wrapper log.
void announceApprovers(bool hardware_key, bool passkey, const base::Logger& log) {
  if (hardware_key || passkey) return;
  if (auto p = transport::peers::Store::Open(paths::File("peers.yaml"));
      p && !(*p)->AllowedPubkeys(transport::peers::kKindBridge).empty()) {
    return;
  }
  if (base::FileExists(paths::File("org-roster.cbor"))) return;  // members' consoles may answer
  log.Warn("no approver available: every prompt of tier medium or high (the default) will be refused until "
           "`quorvance register` adds a passkey or `quorvance pair` pairs a console");
}

}  // namespace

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
  b.console = noise;
  b.auth.push_back(browser_);
  b.auth.push_back(std::make_shared<auth::devconfirm::Authenticator>());
  b.enforcer = enf_;
  b.AnswerLostActs();
  b.enforcer_kind = dynamic_cast<enforcer::noop::Enforcer*>(enf_.get()) ? "noop" : "linux";
  b.config_sealed = [store = store_] { return store && store->Keychain() != nullptr; };
  b.audit = audit_log_;
  b.log = log_.Component("broker");
  b.prompt_timeout = promptBound(log_);
  b.default_ttl = 60s;
  auto kp = crypto::Ed25519GenerateChecked();
  if (!kp) {
    log_.Error("signing key generation failed", {base::ErrAttr(kp.error())});
    return 1;
  }
  b.signing_key = kp->private_key;
  b.signing_pub = kp->public_key;
  b.issuer = "http://" + s_.addr;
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
  // A process belongs to the session its kernel mark names, orphans too.
  if (enf_) b.sessions->SetMarkReader([e = enf_](uint32_t pid) { return e->SessionOf(pid); });
  // Agent memory: a run's memory environment for its `memory` command, and
  // the session's own memories forgotten at its end.
  b.memory_env = MemoryEnvHook(b.sessions);
  b.catalog->SetHook(WithSessionAudit(MemorySessionHook(), audit_log_, actor_));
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
      broker::DeferralFromConfig(s_.launch.DeferralSyncWindow, s_.launch.DeferralMaxPendingTTL, s_.launch.DeferralScopes);
  if (broker::IsDeferralOverride(d)) b.SetDeferral(d);
  b.startDeferralSweeper();
  admin_http_->server().SetBlock(std::make_shared<BlockAdapter>(b.block));
  admin_http_->server().SetQuarantine(std::make_shared<QuarantineAdapter>(quarantine_));
  admin_http_->server().SetSessions(std::make_shared<SessionsAdapter>(b.sessions));
  announceApprovers(hardware_ != nullptr, browser_ && browser_->Available(), log_);
  return std::nullopt;
}

// The quarantine list, reloaded into the kernel map; sealed at rest once the
// keychain is attached.
Daemon::Exit Daemon::BuildQuarantine() {
  std::shared_ptr<seal::Sealer> sealer;
  if (auto kc = store_->Keychain(); kc && !kc->ConfigKEK.empty()) {
    sealer = std::make_shared<seal::EnvelopeSealer>(kc->ConfigKEK);
  } else {
    log_.Warn("quarantine list will be written PLAINTEXT — " + SealAdvice(s_.no_seal));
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

// Clients read where the daemon listens rather than guess (the approval
// port may have moved to a free one): recorded once the approval listener
// stands, with no broker yet, and again with the broker's.
void Daemon::RecordAddresses(const std::string& broker) {
  clicfg::DaemonAddresses addrs{.broker = broker,
                                .auth = browser_ ? browser_->Addr() : "",
                                .noise = s_.launch.NoiseListen};
  addresses_recorded_ = true;
  if (auto st = clicfg::WriteDaemonAddresses(paths::File(clicfg::kAddressesFile), addrs); !st) {
    log_.Warn("recording the listen addresses failed", {base::ErrAttr(st.error())});
  }
  // Users who cannot read the state directory take the addresses from a copy
  // only root may write, never from a file of their own that their agents
  // could write.
  if (PublishesAddresses()) {
    if (auto st = clicfg::WriteDaemonAddresses(std::string(clicfg::kPublishedAddresses), addrs); !st) {
      log_.Warn("publishing the listen addresses failed",
                {{"path", std::string(clicfg::kPublishedAddresses)}, base::ErrAttr(st.error())});
    }
  }
}

// The broker's HTTP server; a bind failure is logged and the daemon runs on.
Daemon::Exit Daemon::StartHTTPServer() {
  http_ = std::make_unique<broker::HTTPServer>(*broker_);
  auto hp = net::SplitHostPort(s_.addr);
  base::Result<int> bound =
      hp ? http_->Bind(hp->first, std::atoi(hp->second.c_str())) : base::Result<int>(base::Fail(hp.error()));
  // What the daemon launches reaches this broker, not whichever one holds
  // the default address; a bind that failed still names the configured one.
  broker_dial_addr_ = s_.addr;
  if (hp) {
    std::string host = hp->first;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    broker_dial_addr_ = net::JoinHostPort(host, bound ? std::to_string(*bound) : hp->second);
  }
  RecordAddresses(bound ? broker_dial_addr_ : "");
  if (!bound) {
    log_.Error("http server failed", {base::ErrAttr(bound.error())});
    // Whoever holds the port is not this broker: nothing the daemon starts
    // is pointed there.
    std::string why = bound.error().message();
    if (auto d = net::SplitHostPort(broker_dial_addr_)) {
      if (auto uid = proc::ListenerUID(d->first, std::atoi(d->second.c_str()))) {
        why = fmt::format("its port {} is held by uid {}", broker_dial_addr_, *uid);
      }
    }
    broker_down_ = "the broker is not listening: " + why;
    broker_dial_addr_.clear();
    log_.Warn("agents will not be started until the daemon restarts with its broker", {{"reason", broker_down_}});
    return std::nullopt;
  }
  http_thread_ = std::jthread([this] {
    log_.Info("quorvance serve listening", {{"addr", s_.addr}});
    if (auto st = http_->Serve(); !st) log_.Error("http server failed", {base::ErrAttr(st.error())});
  });
  return std::nullopt;
}

// The enforcement level and the adoption of agents started by hand.
Daemon::Exit Daemon::StartLevelAndAmbient() {
  level_ = std::make_shared<EnforcementLevel>();
  SetLevelFromConfig(*level_, s_.launch);
  base::Logger ssh_log = log_.Component("ssh-block");
  if (auto st = host::ApplySSHBlock(host::HostOps{}, level_->machine && level_->ssh_blocked, &ssh_log); !st) {
    ssh_log.Warn("reconcile ssh block on boot", {base::ErrAttr(st.error())});
  }
  ambient_ = std::make_unique<AmbientAdoption>(
      root_, s_.launch, level_, [enf = enf_](uint32_t pid) { return enf->Watch(pid); }, log_);
  return std::nullopt;
}

}  // namespace quorvance::daemon
