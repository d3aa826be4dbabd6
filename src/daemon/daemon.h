#pragma once
// The daemon's assembly: one member per long-lived component and one method
// per start-up step. A new component adds its member, its step and its
// adapter; the steps live in the steps_*.cc files by area.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/events/bus.h"
#include "audit/actor/actor.h"
#include "audit/log.h"
#include "auth/devconfirm/devconfirm.h"
#include "auth/noise_bridge.h"
#include "base/log.h"
#include "base/strings.h"
#include "bpfsvc/bpfsvc.h"
#include "broker/block.h"
#include "broker/catalog.h"
#include "broker/deferral.h"
#include "broker/http.h"
#include "broker/quarantine.h"
#include "broker/server.h"
#include "broker/sessions.h"
#include "clicfg/clicfg.h"
#include "config/store.h"
#include "crypto/crypto.h"
#include "org/saml/manager.h"
#include "daemon/admin_adapters.h"
#include "daemon/admin_http.h"
#include "daemon/ambient_service.h"
#include "daemon/audit_open.h"
#include "daemon/daemon_events.h"
#include "daemon/host/duzo_provision.h"
#include "daemon/host/host_doctor.h"
#include "daemon/host/host_ops.h"
#include "daemon/host/host_stats.h"
#include "daemon/host/ssh_block.h"
#include "daemon/intent_adapters.h"
#include "daemon/lan_advertise.h"
#include "daemon/profiles.h"
#include "daemon/serve.h"
#include "daemon/shutdown_watch.h"
#include "daemon/sink_manager.h"
#include "daemon/sleepable.h"
#include "daemon/trust_floor.h"
#include "duzodata/service.h"
#include "daemon/unseal.h"
#include "enforcer/linux/enforcer.h"
#include "enforcer/noop/noop.h"
#include "keybroker/broker.h"
#include "keybroker/hooks.h"
#include "net/listen.h"
#include "netpolicy/netpolicy.h"
#include "org/store/converge.h"
#include "paths/agent_homes.h"
#include "paths/paths.h"
#include "posture/posture.h"
#include "proc/lineage.h"
#include "seal/sealcred.h"
#include "seal/sealer.h"
#include "terminal/relay.h"
#include "transport/listener/listener.h"
#include "transport/listener/peer_admin.h"
#include "transport/listener/roster_ops.h"
#include "transport/passway/manager.h"
#include "update/daemon/orgdial.h"
#include "update/daemon/service.h"
#include "otelhost/otelhost.h"
#include "vaulthost/vaulthost.h"
#include "memory/host/host.h"

namespace quorvance::daemon {

// The catalog's hook: next, then the session's audit entry.
broker::CatalogHook WithSessionAudit(broker::CatalogHook next, std::shared_ptr<audit::Log> log,
                                     std::shared_ptr<audit::actor::Resolver> actor);

// The daemon's components, built by the steps below in order. Members are
// declared so that whatever refers to another is destroyed before it.
// Whether this process is the system daemon (root, its state in the system
// directory), which also publishes its addresses for users who cannot read
// that directory. A daemon with a state directory of its own (a test's, a
// user's) leaves the host's paths alone.
bool PublishesAddresses();

class Daemon {
 public:
  // A step returns the exit code to stop with, or nothing to go on.
  using Exit = std::optional<int>;

  explicit Daemon(const base::Context& root) : root_(root) {}

  Exit LaunchConfig(const Settings& s);
  Exit StartEnforcer();
  void RecordRunningEnforcer(const std::string& fallback_reason);
  Exit OpenStore();
  Exit StartAdminPage();
  Exit OpenAudit();
  Exit InstallTrustAndNetwork();
  Exit BuildBroker();
  Exit BuildQuarantine();
  Exit StartSleepablePath();
  Exit StartEventDrain();
  Exit StartHTTPServer();
  // Writes the record of the addresses the daemon listens on (broker empty
  // while it does not listen).
  void RecordAddresses(const std::string& broker);
  Exit StartLevelAndAmbient();
  Exit StartHostServices();
  Exit BuildDuzoData();
  Exit BuildTelemetry();
  Exit StartPeerListener();
  Exit StartRosterConvergence();
  // This host as a memory cluster node, on admin peers' requests.
  void StartMemoryHost(transport::listener::OpTable& ops);
  // Remote terminals: their ops in the listener's table.
  void RegisterTerminals(transport::listener::OpTable& ops);
  void Run() { root_.Wait(); }
  void Shutdown();
  void Stop();

 private:
  void missing(std::string_view component) {
    log_.Info("component not built; starting without it", {{"component", component}});
  }

  const base::Context& root_;
  base::Logger log_;

  // Launch configuration and flags; cli_trust_ is the --trust paths with
  // the profiles' paths added.
  Settings s_;
  std::vector<std::string> cli_trust_;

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
  // The broker as a local `run` dials it (the bound port, a wildcard host
  // as loopback), handed to the terminals and agent runs the daemon starts.
  std::string broker_dial_addr_;
  // Why the broker does not listen; empty while it does. What the daemon
  // launches is then refused rather than pointed at whoever holds its port.
  std::string broker_down_;
  bool addresses_recorded_ = false;  // removed at the stop once written
  // Where the first prompts of terminals and agent runs wait for their
  // agents: "prompts" in the host-state directory, as an absolute path.
  std::string prompt_dir_;
  std::jthread http_thread_;
  std::shared_ptr<EnforcementLevel> level_;
  std::unique_ptr<TransportIdentitySealer> identity_sealer_;
  std::unique_ptr<AmbientAdoption> ambient_;
  std::shared_ptr<host::HostStats> host_stats_;
  // Operators' eBPF programs; telemetry follows their traces.
  std::shared_ptr<bpfsvc::Builder> bpf_builder_;
  // The duzo data collector; admin methods, telemetry and the push read it.
  std::shared_ptr<duzodata::Service> duzo_data_;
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
  // The host deployments the op table calls into; declared before the listener.
  std::shared_ptr<vaulthost::Manager> vault_;
  std::shared_ptr<otelhost::Manager> otel_host_;
  // The SAML enrolment service; its ops sit in the listener's op table.
  std::unique_ptr<org::saml::Manager> saml_;
  // The vault key broker; outlives the listener whose op table calls it.
  std::unique_ptr<keybroker::Broker> key_broker_;
  // Agent memory pool exports in flight; outlives the listener that starts them.
  std::shared_ptr<void> memory_export_;
  // The memory cluster node on this host and its teardowns in flight;
  // declared before the listener whose op table calls them.
  std::shared_ptr<memory::host::Manager> memory_host_;
  std::shared_ptr<void> memory_host_ops_;
  // Remote terminals; outlive the listener whose op table calls them.
  std::unique_ptr<terminal::Relays> terminals_;
  // The listener's identity once it is up: terminals reach inference hosts as this daemon.
  std::shared_ptr<std::atomic<const transport::noise::Identity*>> terminal_self_ =
      std::make_shared<std::atomic<const transport::noise::Identity*>>(nullptr);
  std::unique_ptr<transport::listener::PeerListener> peer_listener_;
  std::unique_ptr<transport::passway::Manager> passway_;
  // The one writing roster holder, shared by the listener, the roster ops
  // and the convergence loop.
  std::shared_ptr<org::store::RosterStore> roster_;
  std::unique_ptr<transport::listener::RegistryAnnouncer> roster_announcer_;
  std::unique_ptr<org::store::ConvergeLoop> converge_;
  std::unique_ptr<transport::discover::Advertisement> lan_advert_;
};

}  // namespace quorvance::daemon
