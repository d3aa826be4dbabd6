#pragma once
// The two layers of policy the daemon builds from configuration: the
// kernel's trust and quarantine lists, and the broker's rule engine with its
// fixed floor of system paths and rules.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "broker/server.h"
#include "config/config.h"
#include "config/store.h"
#include "enforcer/enforcer.h"
#include "netpolicy/netpolicy.h"
#include "policy/engine.h"

namespace quorvance::daemon {

// System sockets and files every agent may use; /etc/update-motd.d entries
// are read from motd_dir.
std::vector<std::string> SystemTrustFloor(const std::string& motd_dir = "/etc/update-motd.d");

// The floor rules for the given agent home folders and profile tables.
std::vector<policy::Rule> FloorRules(const std::vector<std::string>& homes,
                                     const std::vector<std::string>& pi_paths,
                                     const std::vector<std::string>& duzo_paths);

// Command-line list minus untrusted entries, then the configuration's trust
// paths, literal IP:port allows and network allow entries, then the floor.
// The kernel list is this with its host names expanded (netpolicy).
std::vector<std::string> ComposeTrust(const std::vector<std::string>& cli, const config::Resolved* r,
                                      const std::vector<std::string>& floor);

// Installs the difference into an enforcer that offers trust control; other
// enforcers are left alone.
base::Status ApplyTrust(enforcer::Enforcer& e, const std::vector<std::string>& prev,
                        const std::vector<std::string>& next);
// Entries of `keep` are never removed, whatever prev and next hold.
base::Status ApplyQuarantinePaths(enforcer::Enforcer& e, const std::vector<std::string>& prev,
                                  const std::vector<std::string>& next, const std::vector<std::string>& keep = {});

// A path equal to an entry or matched by it as a file-name pattern.
bool TrustListMatches(const std::vector<std::string>& list, const std::string& path);

// Keeps the kernel lists in step with the configuration and answers the
// broker's trust callbacks.
class TrustManager {
 public:
  TrustManager(std::shared_ptr<enforcer::Enforcer> e, std::shared_ptr<config::Store> store,
               std::vector<std::string> cli, std::vector<std::string> floor, base::Logger log,
               netpolicy::Lookup lookup = netpolicy::SystemLookup);

  // Paths quarantined for every watched process whatever the configuration
  // says (the daemon's own secrets): installed first by Install and never
  // removed by a change of the operator's list. Set before Install.
  void SetBuiltinQuarantine(std::vector<std::string> paths) {
    std::lock_guard lock(own_mu_);
    builtin_quarantine_ = std::move(paths);
  }
  // One more such path, named only once the daemon makes it: into the
  // kernel at once when Install has run (kept only once it is there), else
  // with it.
  base::Status AddBuiltinQuarantine(const std::string& path);

  // Start-up install from the store's snapshot; registers the change hook
  // and quarantines each plain configuration the store sets aside.
  base::Status Install();
  // The store's change hook.
  base::Status OnChange(const config::Resolved& r);

  bool IsTrusted(const std::string& path) const;
  broker::PolicySnapshot PolicyView() const;
  base::Status OnAlwaysTrust(const std::string& path);
  base::Status OnTrustDir(const std::string& dir, policy::Engine& engine);

  std::vector<std::string> Current() const { return *current_.load(); }

 private:
  std::shared_ptr<enforcer::Enforcer> enforcer_;
  std::shared_ptr<config::Store> store_;
  const std::vector<std::string> cli_;
  const std::vector<std::string> floor_;
  base::Logger log_;
  const netpolicy::Lookup lookup_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> current_;
  // Touched only at start-up and by the change hook (serialised by the store).
  std::vector<std::string> installed_trust_;
  std::vector<std::string> installed_quarantine_;
  // Held across each change of the kernel's quarantined paths, so that a
  // path added at run time is never removed by a change running beside it.
  std::mutex own_mu_;
  std::vector<std::string> builtin_quarantine_;  // guarded by own_mu_
  bool installed_ = false;                       // guarded by own_mu_
};

// The engine from the configured rules (after the floor), skipping and
// logging those it cannot take.
std::unique_ptr<policy::Engine> BuildRuleEngine(const config::Resolved* r, std::vector<policy::Rule> floor,
                                                const base::Logger& log);

}  // namespace quorvance::daemon
