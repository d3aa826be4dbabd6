#pragma once
// This host as a node of the organisation's memory cluster: on an admin
// peer's request, installs the node program (and, when it can, the vector
// search extension), writes the node's credentials and self-signed
// certificate, opens the firewall for its HTTP and Raft ports, installs and
// starts its systemd service and waits until the node answers, reporting
// progress as step lines; hands the node's credentials to an admin peer; and
// tears the node down again. Each enable that starts a deploy and each
// teardown is audited.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/entry.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"

namespace quorvance::memory::host {

inline constexpr std::string_view kNodeDir = "/var/lib/quorvance/memory-host";
inline constexpr std::string_view kUnitName = "quorvance-rqlite.service";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/quorvance-rqlite.service";
inline constexpr std::string_view kRqliteArchive = "rqlite-v8.36.3-linux-amd64.tar.gz";
inline constexpr std::string_view kVecArchive = "sqlite-vec-0.1.9-loadable-linux-x86_64.tar.gz";

// Where the two release archives come from and the SHA-256 digests they
// must have (lower-case hex; empty: none pinned, so nothing is installed).
struct Downloads {
  std::string rqlite_url, rqlite_sha256;
  std::string vec_url, vec_sha256;
};
// The build's pins.
Downloads PinnedDownloads();

struct Options {
  std::string node_dir = std::string(kNodeDir);
  std::string unit_path = std::string(kUnitPath);
  Downloads downloads = PinnedDownloads();
  base::Duration health_limit = std::chrono::seconds(180);
  base::Duration health_pause = std::chrono::seconds(3);
};

// The enable request after its checks: ports in range, domain and join
// trimmed, every text fit for the unit's command line.
struct EnableRequest {
  int port = 0;
  int raft_port = 0;
  std::string domain, user, pass, join;
};
// The checks of memory.host-enable; the error is the reply's text.
base::Result<EnableRequest> ParseEnable(std::string_view payload);

// The service unit for a node in node_dir; ext is the extension archive's
// path or empty. A domain that is empty or "localhost" names the node after
// hostname ("node1" when that is empty).
std::string RqliteUnit(std::string_view node_dir, int port, int raft_port, std::string_view domain,
                       std::string_view user, std::string_view join, std::string_view ext,
                       std::string_view hostname);
// The machine's host name; empty when it cannot be read.
std::string HostName();

// A self-signed P-256 certificate for names (IP literals as IP entries,
// the rest as DNS names) and its SEC 1 key, as {certificate PEM, key PEM}.
base::Result<std::pair<std::string, std::string>> GenSelfSignedCert(const std::vector<std::string>& names);

// users.json (when missing, or always when joining) and the certificate and
// key (when missing) in node_dir, created 0700.
base::Status WriteMemoryHostBundle(const std::string& node_dir, std::string_view domain, std::string_view user,
                                   std::string_view pass, bool joining);

// Polls https://127.0.0.1:<port>/status until anything answers, ctx ends
// (its error) or limit passes ("rqlite not answering on :<port>").
base::Status WaitRqliteAlive(const base::Context& ctx, int port, base::Duration limit,
                             base::Duration pause = std::chrono::seconds(3));

struct Credential {
  std::string user, pass;
};
base::Result<Credential> ReadMemoryHostCred(const std::string& node_dir);

class Manager {
 public:
  static constexpr size_t kMaxSteps = 60;
  static constexpr size_t kMaxErrorBytes = 4096;

  // ctx ends running commands and the deploy.
  Manager(base::Context ctx, const base::Logger& logger, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The reply of memory.host-probe.
  std::string Probe();
  // memory.host-enable: the reply, and whether it started a deploy.
  struct Enabled {
    std::string reply;
    bool started = false;
  };
  // before_start runs once the deploy is sure to start and before it does;
  // its error refuses the enable with the error's text.
  Enabled Enable(std::string_view payload, const std::function<base::Status()>& before_start = nullptr);
  // A teardown's bounds: Begin ends a running deploy and waits for it (false
  // when a teardown is already running); until End, enable starts nothing.
  // End forgets the deploy's outcome.
  bool BeginTeardown();
  void EndTeardown();
  void Step(std::string line);
  // Ends a running deploy and waits for it; enable starts nothing afterwards.
  void Stop();

  const Options& options() const { return opts_; }

 private:
  void deploy(const base::Context& ctx, const EnableRequest& r);
  void fail(std::string_view label, const base::Error& err);

  const base::Context ctx_;
  const base::Logger log_;
  const Options opts_;

  std::mutex mu_;  // guards the fields below
  std::string state_;
  std::deque<std::string> steps_;
  std::string url_;
  int port_ = 0;
  std::string err_;
  bool stopped_ = false;
  bool tearing_ = false;
  base::CancelFunc cancel_deploy_;
  std::jthread deploy_thread_;
};

// memory.host-teardown's work under ctx: the service stopped and removed,
// the node directory deleted, the client configuration dropped. Never fails.
void Teardown(const base::Context& ctx, const Options& opts);

struct OpsDeps {
  base::Context ctx;                 // ends teardown commands
  std::shared_ptr<Manager> manager;  // null: probe and enable are unavailable
  Options opts;                      // paths, when there is no manager
  std::shared_ptr<audit::Appender> audit;
  std::shared_ptr<org::store::RosterStore> roster;
  base::Logger log;
};

// Why a cluster change was refused: its record could not be written.
inline constexpr std::string_view kMemoryAuditUnwritable =
    "audit log cannot be written; refusing memory-host changes unrecorded";
// Appends the audit entry of a cluster event ("add", "elect" or "remove")
// made at the request of the peer with key peer_key; a failed append gives
// kMemoryAuditUnwritable. Called before the event takes effect.
base::Status EmitMemoryClusterAudit(audit::Appender* audit, std::string_view action, std::string_view target,
                                    org::store::RosterStore* roster, std::string_view peer_key);

// Sets the handlers of memory.host-probe, -enable, -cred and -teardown.
// Teardowns run on tasks of their own, joined when the returned holder goes.
std::shared_ptr<void> RegisterOps(transport::listener::OpTable& t, OpsDeps deps);

}  // namespace quorvance::memory::host
