// Start-up steps after the broker: the admin method layer and host services,
// the peer listener with its ops, and roster convergence.

#include "daemon/daemon.h"
#include "daemon/unseal.h"

#include <filesystem>

#include "keybroker/hooks.h"
#include "memory/daemon/config_ops.h"
#include "memory/daemon/pool_export.h"
#include "seal/sealer.h"
#include "agentrun/runner.h"
#include "localmodel/prompt_file.h"
#include "paths/paths.h"
#include "inference/streamconn.h"
#include "daemon/telemetry_wiring.h"
#include "daemon/duzo_wiring.h"
#include "duzodata/provision.h"
#include "org/roster.h"
#include "transport/listener/roster_dialer.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

// The admin method layer and the services that come after it.
Daemon::Exit Daemon::StartHostServices() {
  // With a config key in the keychain the transport identity gets a sealer. Without one
  // identity_sealer_ stays null, and StartPeerListener hands that null to the listener together
  // with the sealing advice.
  if (auto kc = store_->Keychain(); kc && !kc->ConfigKEK.empty()) {
    identity_sealer_ = std::make_unique<TransportIdentitySealer>(kc->ConfigKEK);
  }
  // The empty deleter leaves broker_ as the one owner. With the default deleter the server would
  // be deleted a second time when the last shared copy went.
  std::shared_ptr<broker::Server> broker_ref(broker_.get(), [](broker::Server*) {});  // outlives the admin layer
  // This has to come before the rest of the step, which fills in fields of admin_methods_;
  // BuildDuzoData writes through the same pointer.
  admin_methods_ = BuildAdminService(store_, cli_trust_, audit_log_, broker_ref, level_, s_.launch_path,
                                     log_.Component("admin"), [s = sinks_.get()] {
                                       // The pointer was copied when the callback was made, so the
                                       // test covers a daemon that had no sinks at that moment;
                                       // sinks_ set later would not be seen here.
                                       if (s) s->Rebuild();
                                     },
                                     [log = log_.Component("ssh-block")](bool on) {
                                       return host::ApplySSHBlock(host::HostOps{}, on, &log);
                                     });
  // Teardown lifts stop protection first, and puts it back when nothing
  // could be scheduled.
  admin_methods_->doctor = std::make_shared<host::HostDoctor>(host::HostDoctor::Deps{
      .degraded = [] { return gDegraded.load(); },
      .enforcer = [enf = enf_] {
        // The kind comes from the type of the running object, not from s_.enforcer: when the Linux
        // enforcer could not start and StartEnforcer fell back, the answer is "noop" whatever was
        // configured.
        return std::string(dynamic_cast<enforcer::noop::Enforcer*>(enf.get()) ? "noop" : "linux");
      },
      .unlock = [enf = enf_] {
        (void)enf->SetStopProtect(false);
        (void)enf->Unlock(600s);
      },
      .relock = [enf = enf_, on = s_.stop_protect] {
        // A daemon started without stop protection has nothing to put back. Otherwise protection
        // is switched on again and Unlock gets a zero duration, where unlock above had passed 600
        // s.
        if (!on) return;
        (void)enf->SetStopProtect(true);
        (void)enf->Unlock(0s);
      },
      .provision_duzo = host::ProvisionDuzoObjectFor,
      .self_exe = proc::SelfExe()});
  host_stats_ = std::make_shared<host::HostStats>(paths::File("monitor-enabled"));
  // The DNS counters exist on the Linux enforcer alone; beside the no-op one no counts callback is
  // set.
  if (auto* lin = dynamic_cast<enforcer::linux::Enforcer*>(enf_.get())) {
    // lin is a plain pointer into the object enf_ owns. The captured keep shares that ownership,
    // so the pointer stays valid for as long as the callback exists, even if enf_ is released
    // first.
    host_stats_->SetCounts([lin, keep = enf_] {
      auto c = lin->DnsObserverCounts();
      return std::vector<std::pair<std::string, uint64_t>>{{"dns_believed", c.believed},
                                                           {"dns_dropped_not_resolver", c.not_resolver},
                                                           {"dns_dropped_unmatched", c.unmatched},
                                                           {"dns_dropped_rate", c.rate_limited},
                                                           {"dns_dropped_from_watched", c.from_watched},
                                                           {"dns_deny_only_to_watched", c.to_watched},
                                                           {"dns_dropped_ring_full", c.ring_full},
                                                           {"dns_queries_over_rate", c.query_rate}};
    });
  }
  admin_methods_->host_stats = host_stats_;
  // Placed after admin_methods_ exists, since it stores its adapter there, and before
  // BuildTelemetry at the end. A value in e is an exit code and ends the start-up; nullopt means
  // carry on.
  if (auto e = BuildDuzoData()) return e;
  // Operators' eBPF programs behind the "Bpf." methods.
  bpf_builder_ = bpfsvc::NewBpfBuilder();
  admin_methods_->bpf = bpf_builder_;
  // Prompts an earlier daemon's terminals and runs left behind (a crash,
  // a unit that never stopped cleanly) go before any new one is written.
  {
    std::error_code ec;
    // An absolute path no longer depends on the working directory. lexically_normal then tidies
    // the text without touching the disk: "/a/./b/../prompts" becomes "/a/prompts", and symbolic
    // links are not resolved. If absolute fails, the path is used as paths::File gave it.
    auto dir = std::filesystem::absolute(paths::File("prompts"), ec);
    prompt_dir_ = ec ? paths::File("prompts") : dir.lexically_normal().string();
    // The runner below is given this same prompt_dir_, so the clearing has to finish before the
    // runner exists and can write there. A count of zero logs nothing.
    if (size_t n = localmodel::ClearStalePrompts(prompt_dir_, std::chrono::system_clock::now())) {
      log_.Info("stale prompt files removed", {{"count", n}});
    }
  }
  // Local models and the coding agent's runner.
  auto runner = std::make_shared<agentrun::Runner>(agentrun::Options{
      .ensure_floor = EnsurePiFloor(store_),
      .models = {.log = log_.Component("ollama")},
      .record_session =
          [catalog = broker_ ? broker_->catalog : nullptr, owners = session_owners_](const agentrun::RunSession& s) {
            // The catalogue pointer was taken when the runner was built and is null if there was
            // no broker then; the session is in that case left out of the catalogue.
            if (catalog) catalog->UpsertForAgent(s.id, "pi", s.provider, s.owner, s.agent_id);
            // This is the table the broker's resolve_actor looks in: the requester's key stored
            // under the session id is what later turns the session into a member's name in the
            // audit log.
            if (owners) owners->Record(s.id, s.requester_key);
          },
      // The pre-warm after a duzo installation builds ahead of the first watch.
      .duzo_valid = [](const std::string& p) { return duzodata::DuzoObjectValidFor(p).first; },
      .duzo_provision = [](const base::Context& ctx,
                           const std::string& p) { return duzodata::ProvisionDuzoObjectFor(ctx, p); },
      .broker_addr = broker_dial_addr_,
      .broker_down = broker_down_,
      .prompt_dir = prompt_dir_,
      .log = log_.Component("agent-runner")});
  // The runner was built from broker_dial_addr_ and broker_down_ as StartHTTPServer left them, so
  // that step must run earlier. After a failed bind the address is empty and broker_down_ holds
  // the reason.
  admin_methods_->agent_runner = runner;
  // The callback holds its own reference to the runner, which therefore lives as long as either
  // field does.
  admin_methods_->ollama_models = [runner](const base::Context& ctx) { return runner->ListLocalModels(ctx); };
  // The lists the daemon's own page shows, and the removal it offers, for
  // consoles that manage this daemon over a link.
  if (admin_http_) {
    // page is borrowed from admin_http_, which has to outlive calls to the two FuncJSON objects.
    // They ask the page's server for the list at call time, so consoles and the page show the same
    // state.
    admin::Server* page = &admin_http_->server();
    admin_methods_->pending = std::make_shared<FuncJSON>([page] { return page->PendingListJSON(); });
    admin_methods_->quarantine = std::make_shared<FuncJSON>([page] { return page->QuarantineListJSON(); });
  }
  if (quarantine_) {
    // q is the same list BuildBroker gave to the broker and to the admin page, so a removal made
    // from a console takes effect for them as well.
    admin_methods_->quarantine_binaries =
        std::make_shared<QuarantineBinaryAdapter>([q = quarantine_](const std::string& b) { return q->Remove(b); });
  }
  admin_methods_->query = std::make_shared<AuditQueryAdapter>(paths::HostState());
  admin_methods_->diag = std::make_shared<DiagService>();
  return BuildTelemetry();
}

namespace {

// Inference streams of consoles and organisation machines go to the local
// model server; a machine may ask only for the models this one serves.
std::function<std::function<void()>(const transport::listener::StreamLink&)> inferenceStreams(
    std::shared_ptr<org::store::RosterStore> roster) {
  // The outer call binds the roster once; the inner function runs for a link, sets up its streams
  // and returns the function that shuts them down.
  return [roster](const transport::listener::StreamLink& l) -> std::function<void()> {
    inference::ServeOptions o{.log = l.log};
    std::shared_ptr<inference::StreamConn> conn;
    if (l.admin) {
      // tel joins the two halves of an admin link: ServeTelemetryStreams serves what arrives on
      // it, and the connection made next is given it as the place to deliver telemetry streams.
      // Serving is set up first.
      auto tel = std::make_shared<inference::StreamConnListener>();
      auto stop_tel = ServeTelemetryStreams(tel, l.log.Component("telemetry"));
      conn = inference::StreamConn::NewAdmin(l.hub, std::move(o), tel);
      // The connection is closed before the telemetry server is stopped, so the source of new
      // streams goes first and its consumer after it.
      return [conn, stop_tel] {
        conn->Close();
        stop_tel();
      };
    } else {
      // A callback rather than a fixed list: the roster is read again at each call, so a change to
      // this machine's models counts without a new link. An unreadable roster, or one without a
      // machine under this key, yields an empty list.
      o.served_models = [roster, own = l.own_key]() -> std::vector<std::string> {
        auto v = roster->Views();
        if (!v) return {};
        auto m = org::MachineByKey(**v, own);
        return m ? m->inference_models : std::vector<std::string>{};
      };
      conn = inference::StreamConn::NewInferenceServe(l.hub, std::move(o));
    }
    return [conn] { conn->Close(); };
  };
}

}  // namespace

// The peer listener with its op table: pairing window, roster ops, the
// admin layer for consoles, the relay role, updates, and the LAN announcement.
Daemon::Exit Daemon::StartPeerListener() {
  // One controller is shared by the broker and, through the tofu option, the peer listener; two
  // separate ones would not see each other's pairing window.
  pair_window_ = std::make_shared<transport::listener::TofuController>(log_.Component("pair-window"));
  broker_->SetTOFUController(pair_window_);
  // The roster ops, SAML, key broker, listener and convergence loop share this one store. The
  // relay role and the updater are given the file's path instead.
  roster_ = std::make_shared<org::store::RosterStore>(paths::File("org-roster.cbor"));
  // The table is filled by the registrations below and handed to PeerListener::Start after them,
  // so that a peer connecting at once finds the ops in place. A new op belongs before that call.
  auto peer_ops = std::make_shared<transport::listener::OpTable>();
  // A bus created earlier is kept, so its subscribers stay connected to the events peers see.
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
  // The relay role needs a configured listen address. Without one passway_ stays null, which is
  // why the later uses of it test the pointer.
  if (!s_.launch.NoiseListen.empty()) {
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
                    // pa is borrowed from peer_admin_, which must outlive the op table's use of
                    // this callback.
                    pa->RosterChanged(r.own_key);
                  },
                  .after_push = [pw = passway_.get(), saml = &saml_](const transport::listener::Request&) {
                    if (pw) pw->ReconcileAsync();
                    // saml is the address of the member, not a copy of its pointer: the manager is
                    // created only after this registration, and a copy taken here would stay null.
                    // passway_ is already settled by now, so its plain pointer is enough.
                    if (*saml) (*saml)->ReconcileAsync();
                  }});
  saml_ = std::make_unique<org::saml::Manager>(
      root_, org::saml::ManagerOptions{.state_dir = paths::HostState(),
                                       .roster = roster_,
                                       .host_port = [pw = passway_.get()] {
                                         // Without the relay role there is no host state to read,
                                         // and the SAML manager is told so with nullopt.
                                         return pw ? pw->ReadHostState() : std::nullopt;
                                       },
                                       .log = log_.Component("saml-sp")});
  saml_->RegisterOps(*peer_ops);
  updates_ = std::make_unique<update::daemon::Service>(
      root_, update::daemon::ServiceOptions{.version = s_.version,
                                            .staging_dir = paths::File("update"),
                                            .exe_path = proc::SelfExe(),
                                            .roster_path = paths::File("org-roster.cbor"),
                                            .audit = audit_log_,
                                            .log = log_.Component("update")});
  updates_->RegisterOps(*peer_ops);
  // The organisation's vault and the fleet's log collector on this host,
  // for admin consoles only (the gate refuses members).
  vault_ = std::make_shared<vaulthost::Manager>(root_, log_, vaulthost::Options{.audit = audit_log_});
  vaulthost::RegisterOps(*peer_ops, vault_);
  otel_host_ = std::make_shared<otelhost::Manager>(root_, log_);
  otelhost::RegisterOps(*peer_ops, otel_host_);
  {
    std::shared_ptr<seal::Sealer> sealer;
    // A keychain without a config key counts as no keychain: sealer stays null and is passed on
    // like that.
    if (auto kc = store_->Keychain(); kc && !kc->ConfigKEK.empty()) {
      sealer = std::make_shared<seal::EnvelopeSealer>(kc->ConfigKEK);
    }
    key_broker_ = std::make_unique<keybroker::Broker>(
        root_, keybroker::Deps{.path = paths::File(std::string(keybroker::kConfigFile)),
                               .sealer = std::move(sealer),
                               .roster = roster_,
                               .audit = audit_log_,
                               .log = log_.Component("broker")});
    key_broker_->Register(*peer_ops);
  }
  // Agent memory: an admin peer pushes the cluster and embedder settings
  // and exports an agent's pool.
  memory::daemon::RegisterConfigOps(*peer_ops);
  memory_export_ = memory::daemon::RegisterPoolExport(*peer_ops, root_);
  // Needs roster_ and the audit log, which the memory host's ops are given as they stand at this
  // call.
  StartMemoryHost(*peer_ops);
  // Must precede the listener's options below, which copy terminals_.get() once; a terminals_ set
  // after that would go unnoticed by rejudge_terminals.
  RegisterTerminals(*peer_ops);
  auto started = transport::listener::PeerListener::Start(
      root_, transport::listener::Options{.addr = s_.launch.NoiseListen,
                                          .identity_path = paths::File("transport-identity"),
                                          .peers_path = paths::File("peers.yaml"),
                                          .roster_path = paths::File("org-roster.cbor"),
                                          .roster = roster_,
                                          .sealer = identity_sealer_.get(),
                                          .seal_advice = SealAdvice(s_.no_seal),
                                          .registry = pushers_,
                                          .tofu = pair_window_,
                                          .ops = peer_ops,
                                          .owners = session_owners_,
                                          .audit = audit_log_,
                                          .serve_streams = inferenceStreams(roster_),
                                          // Stopped after the listener.
                                          .rejudge_terminals =
                                              [t = terminals_.get()] {
                                                return t ? t->Rejudge()
                                                         : std::vector<std::pair<std::string, std::string>>{};
                                              },
                                          .log = log_.Component("noise")});
  // Unlike the broker's HTTP bind, which lets the daemon run on, a failure here ends the start-up
  // with exit code 1.
  if (!started) {
    log_.Error("noise listener failed to start", {base::ErrAttr(started.error()), {"addr", s_.launch.NoiseListen}});
    return 1;
  }
  // A successful start may still carry a null listener, so each block below tests for it, and
  // StartRosterConvergence returns early.
  peer_listener_ = std::move(*started);
  if (peer_listener_ && passway_) {
    passway_->Startup(peer_listener_->identity().public_key,
                      [l = peer_listener_.get()](std::unique_ptr<transport::noise::RawConn> raw) {
                        // Ownership of the raw connection moves to the listener, which serves a
                        // relayed peer itself. l is borrowed, so the listener has to outlive the
                        // relay's use of this callback.
                        l->ServeRelayed(std::move(raw));
                      });
  }
  // This stores the address of the listener's own identity, not a copy, so it is good only while
  // peer_listener_ lives.
  if (peer_listener_) terminal_self_->store(&peer_listener_->identity());
  if (peer_listener_) {
    // The identity and the configuration are set before the reconcile is started, because that
    // runs asynchronously and would otherwise race with them.
    saml_->SetIdentity(peer_listener_->identity().public_key);
    saml_->LoadConfig();
    saml_->ReconcileAsync();
    // Brokered keys and agent bindings ask the relay as this daemon.
    keybroker::InstallHooks(keybroker::MakeHooks(roster_, peer_listener_->identity()));
  }
  if (peer_listener_) {
    updates_->SetIdentity(peer_listener_->identity());
    // The announcement uses the address the listener reports, not the configured text.
    lan_advert_ = AdvertisePeerListener(peer_listener_->Addr(), peer_listener_->identity().public_key,
                                        log_.Component("noise"));
  }
  return std::nullopt;
}

// Pulls the roster from the organisation's relays and hubs once the peer
// listener is up (its identity is the one the other machines admit).
Daemon::Exit Daemon::StartRosterConvergence() {
  // Having no listener means having no identity to dial with. That is not an error, so the
  // start-up goes on.
  if (!peer_listener_) return std::nullopt;
  // Kept as a member because the loop below receives only a plain pointer to it, and a reference
  // to the roster store; both must outlive the loop.
  roster_announcer_ = std::make_unique<transport::listener::RegistryAnnouncer>(pushers_);
  converge_ = std::make_unique<org::store::ConvergeLoop>(*roster_, roster_announcer_.get(), log_.Component("roster"),
                                                         std::make_shared<transport::listener::NoiseRosterDialer>(
                                                             peer_listener_->identity()),
                                                         org::store::ConvergeLoop::Options{});
  converge_->Start(root_);
  return std::nullopt;
}

}  // namespace quorvance::daemon
