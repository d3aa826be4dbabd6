#pragma once
// The broker record: filled once by the daemon's assembly with its
// collaborators and hooks, then shared with the event drain, the broker's
// HTTP server and the admin layer. Most collaborators are optional; each
// decision road checks for them and degrades when one is absent.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/entry.h"
#include "auth/auth.h"
#include "base/log.h"
#include "broker/block.h"
#include "broker/deferral.h"
#include "broker/preapproval.h"
#include "broker/verdicts.h"
#include "enforcer/enforcer.h"
#include "policy/engine.h"

namespace quorvance::broker {

struct PolicySnapRule {
  std::string name;
  std::string kind;
  std::string target_glob;
  std::string action;
  std::string tier;
};

// The effective policy as agents may read it.
struct PolicySnapshot {
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  std::vector<std::string> trust_paths;
  std::vector<std::string> quarantine;
  std::vector<PolicySnapRule> rules;
};

struct PairEvent {
  std::string fingerprint;  // 16-character short fingerprint
  std::string label;
};

// The trust-on-first-use pairing window of the peer listener.
class PairWindowController {
 public:
  virtual ~PairWindowController() = default;
  // Whether a window is open now (an expired one is cleared).
  virtual bool IsTOFU() = 0;
  // Opens or extends the window; returns its expiry.
  virtual base::Time Open(base::Duration d) = 0;
  // Waits for a device to pair through the open window, or its expiry; at
  // once (empty, false) with no window.
  virtual std::pair<PairEvent, bool> WaitForPair() = 0;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Collaborators, set before the record is shared and never reassigned.
  std::shared_ptr<policy::Engine> policy;                  // required
  std::vector<std::shared_ptr<auth::Authenticator>> auth;  // in order of preference
  std::shared_ptr<enforcer::Enforcer> enforcer;
  std::shared_ptr<audit::Appender> audit;
  base::Logger log;
  base::Duration prompt_timeout{};
  base::Duration default_ttl{};
  std::function<PolicySnapshot()> policy_view;
  std::function<std::vector<std::string>(int64_t pid)> memory_env;
  std::function<base::Status(const std::string& path)> on_always_trust;
  std::function<base::Status(const std::string& folder)> on_trust_dir;
  std::function<bool(const std::string& path)> is_trusted;
  std::function<base::Status(int64_t pid, const std::string& target)> on_block;
  std::function<base::Status(int64_t pid, const std::string& target)> on_quarantine;
  std::shared_ptr<Block> block;
  std::string issuer;
  std::string signing_key;  // Ed25519 private key, 64 bytes
  std::string signing_pub;  // Ed25519 public key, 32 bytes
  std::function<std::string(const std::string& session_id)> resolve_actor;
  // Baseline pending lifetime in seconds, and whether one is set.
  std::function<std::pair<int64_t, bool>()> deferral_baseline;
  // Approval methods an action class requires.
  std::function<std::vector<std::string>(const std::string& action_class)> approval_methods;

  // Set once, late in start-up, while requests may already be served.
  void SetTOFUController(std::shared_ptr<PairWindowController> c) { tofu_.store(std::move(c)); }
  std::shared_ptr<PairWindowController> TOFUController() const { return tofu_.load(); }

  // Deferral settings: an override, or inherited from the organisation baseline.
  DeferralConfig EffectiveDeferral() const;
  bool DeferralOverridden() const;
  void SetDeferral(DeferralConfig c);
  void SetDeferralInherit();
  // The stored override, without defaults.
  DeferralConfig GetDeferral() const;

  // Methods required for an action class; "pin", "phone", "key" by default.
  std::vector<std::string> approvalMethods(const std::string& action_class) const;

  // Starts, once, the task that sweeps the deferral store every `every`;
  // it ends with the record.
  void startDeferralSweeper(base::Duration every = std::chrono::seconds(60));

  PreApprovalStore& preApprovals() { return pre_approvals_; }
  DeferralStore& deferrals() { return deferrals_; }
  VerdictWaiters& verdicts() { return verdicts_; }

 private:
  std::atomic<std::shared_ptr<PairWindowController>> tofu_;
  PreApprovalStore pre_approvals_;
  DeferralStore deferrals_;
  VerdictWaiters verdicts_;

  mutable std::shared_mutex deferral_mu_;
  DeferralConfig deferral_;        // guarded by deferral_mu_
  bool deferral_override_ = false;  // guarded by deferral_mu_

  std::once_flag deferral_sweep_once_;
  std::jthread deferral_sweeper_;
};

}  // namespace quorvance::broker
