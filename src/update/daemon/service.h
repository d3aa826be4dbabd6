#pragma once
// The daemon's update service on the peer link: machine info, pushed
// executables and rollbacks from operator consoles, artifact serving to
// organisation machines and fetches from them. Every change to the
// executable is confirmed by the operator on the console that asked, runs
// on a task of this service, and is audited.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/entry.h"
#include "base/task_group.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"
#include "transport/noise/noise.h"
#include "update/daemon/transfer.h"
#include "update/daemon/updater.h"

namespace quorvance::update::daemon {

struct ServiceOptions {
  std::string version;  // the program's version string
  std::string staging_dir;
  std::string exe_path;
  std::string roster_path;                 // the organisation roster file
  std::shared_ptr<audit::Appender> audit;  // may be null
  RestartFn restart;                       // empty: RestartService
  // The org-machine dialler; empty: DialOrgMachine on the roster with the
  // daemon's identity.
  OrgDialFn dial;
  base::Duration confirm_timeout = std::chrono::seconds(60);
  base::Duration fetch_timeout = std::chrono::seconds(300);
  base::Duration request_timeout = std::chrono::seconds(60);
  base::Duration trial_timeout = std::chrono::seconds(20);
  base::Logger log;
};

class Service {
 public:
  explicit Service(const base::Context& ctx, ServiceOptions o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Machine info, update frames, rollback, artifact pull and peer fetch.
  void RegisterOps(transport::listener::OpTable& ops);
  // The daemon's transport identity, once the listener has it.
  void SetIdentity(const transport::noise::Identity& id);
  // Ends every task (confirmations, installs, pulls) and joins them.
  void Stop();

  Updater& updater() { return updater_; }

 private:
  void handleUpdate(const transport::listener::Request& r);
  void handleRollback(const transport::listener::Request& r);
  void handlePeerFetch(const transport::listener::Request& r);
  // Runs fn on a task of its own; false when stopping or over the cap.
  bool spawn(std::function<void(const base::Context&)> fn);
  // Asks the operator on the requesting console; true when approved.
  base::Result<bool> confirm(const base::Context& ctx, const transport::listener::Request& r, std::string title,
                             std::string detail);
  std::string actorOf(const std::string& key);
  base::Result<std::unique_ptr<transport::noise::Conn>> dialOrg(const base::Context& ctx, std::string_view key);

  const ServiceOptions o_;
  org::store::RosterStore roster_;
  Updater updater_;

  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex id_mu_;
  std::optional<transport::noise::Identity> identity_;  // guarded by id_mu_

  base::TaskGroup tasks_{8};  // confirmations, installs and pulls at once
};

}  // namespace quorvance::update::daemon
