#pragma once
// The broker record: filled once by the daemon's assembly with its
// collaborators and hooks, then shared with the event drain, the broker's
// HTTP server and the admin layer. Most collaborators are optional; each
// decision road checks for them and degrades when one is absent.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aauth/server/server.h"
#include "audit/entry.h"
#include "auth/auth.h"
#include "base/log.h"
#include "broker/block.h"
#include "broker/catalog.h"
#include "broker/deferral.h"
#include "broker/intent_approval.h"
#include "broker/limits.h"
#include "broker/network_hook.h"
#include "broker/preapproval.h"
#include "broker/root_ends.h"
#include "proc/lineage.h"
#include "broker/sessions.h"
#include "broker/verdicts.h"
#include "enforcer/enforcer.h"
#include "intent/intent.h"
#include "policy/engine.h"

namespace quorvance::broker {

// The reason of an approval refused because its audit entry cannot be written.
inline constexpr std::string_view kReasonAuditUnwritable = "audit log cannot be written; refusing to approve unrecorded";
// The reason a refused call's wait is answered with when the kernel's event
// of that call never reached the daemon.
inline constexpr std::string_view kReasonEventLost =
    "events-lost: the call's event was lost, its tree's share of the kernel's event ring being full";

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
  // Opens or extends the window; returns its expiry. secret: the one-time
  // secret of the token the opener printed, which a new console must prove
  // before it is pinned; it replaces the secret of an earlier open. Empty:
  // no console can prove it, so none is pinned.
  virtual base::Time Open(base::Duration d, std::string secret) = 0;
  // Waits for a device to pair through the open window, its expiry or the
  // end of ctx; at once (empty, false) with no window.
  virtual std::pair<PairEvent, bool> WaitForPair(const base::Context& ctx) = 0;
};

// What the decision roads need of the quarantine list.
class QuarantineCheck {
 public:
  virtual ~QuarantineCheck() = default;
  virtual bool IsQuarantined(uint32_t pid, const std::string& binary) const = 0;
};

// The intent plane's view of one kernel event of a session.
struct Assessment {
  std::string divergence;  // empty: the event matches a declared intent
  bool silent = false;
  std::string recommend;  // "allow", "deny_once", "quarantine", ...
  std::string reason;
};

class Correlator {
 public:
  virtual ~Correlator() = default;
  // An error means the event is not assessed.
  virtual base::Result<Assessment> Evaluate(const base::Context& ctx, const std::string& session_id,
                                            const enforcer::Event& ev) = 0;
};

// The reply of POST /v0/permission.
struct PermissionResult {
  int status = 0;  // 200 approved, 403 refused, 400 malformed
  bool approved = false;
  std::string reason;
  std::string tier;
  std::string rule;
  std::string error;  // the plain-text body of a 400
  // Asked without a prompt: nothing decided it, an approver would be asked.
  bool prompt_needed = false;
  // With prompt_needed: where that approver's prompt waits (Server::PromptPlace).
  std::string approver;
  std::string ToJSON() const;
};

// The event kind of a request's scope word; 0 for a word it does not know.
enforcer::EventKind scopeToKind(std::string_view scope);

// How a prompt a person approved ended, by the decision the broker made of
// the approval (the final audit kind and reason): what its approver's end
// line says.
std::string DecidedEnd(bool allowed, std::string_view kind, std::string_view reason);

// Kept per watched pid: who asked for the watch, so only that process (or
// root) may lift it.
struct WatchRecord {
  proc::ProcessRef watched;
  proc::ProcessRef registrar;
  std::string session_id;
  // The session's wrapper log, kept from watched processes until the watch
  // is forgotten; empty when none is.
  std::string kept_log;
  uid_t kept_log_uid = 0;  // whose room the kept log takes
};

// Room for sessions' wrapper logs among the kernel's quarantined names
// (32,768, shared with the operator's and the built-in ones, which the
// configuration's limit keeps within the rest): in all, and per uid, so that
// one user's sessions never take the room another's need. A session whose log
// finds none does not start.
inline constexpr size_t kKeptLogsTotal = 2048;
inline constexpr size_t kKeptLogsPerUid = 128;

// Who created a live session: the registering process (pinned by its start
// time) and its uid. Only that uid (or root) may join the session, and only
// that process (or root) counts as its registrar.
struct SessionOwner {
  proc::ProcessRef registrar;
  uid_t uid = 0;
};

// A kernel event decided up to its prompt: everything the prompt needs.
struct KernelPrompt {
  enforcer::EventPtr ev;
  std::string scope;
  std::string tier;
  std::string key;  // claimed until the prompt is finished or refused
  Session sess;
  std::optional<Assessment> assessed;
  bool escalated = false;
  std::shared_ptr<auth::Authenticator> approver;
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
  // Room for kept wrapper logs (tests lower it).
  size_t kept_logs_per_uid = kKeptLogsPerUid;
  size_t kept_logs_total = kKeptLogsTotal;
  // "linux" or "noop": told to a registering supervisor, so that it
  // never claims a kernel gate the daemon does not have.
  std::string enforcer_kind;
  // Whether the configuration is sealed (changed on the admin page or from
  // a paired console, not in config.yaml); unset: not sealed.
  std::function<bool()> config_sealed;
  // The paired-console approver: a registering supervisor is told when its
  // prompts go there, where nothing else can answer them.
  std::shared_ptr<auth::Authenticator> console;
  std::shared_ptr<audit::Appender> audit;
  base::Logger log;
  base::Duration prompt_timeout{};
  base::Duration default_ttl{};
  std::function<PolicySnapshot()> policy_view;
  // Network verdicts for resources that reach the broker; absent without a
  // network policy service.
  std::shared_ptr<const NetworkPolicyHook> network;
  std::function<std::vector<std::string>(int64_t pid)> memory_env;
  std::function<base::Status(const std::string& path)> on_always_trust;
  std::function<base::Status(const std::string& folder)> on_trust_dir;
  std::function<bool(const std::string& path)> is_trusted;
  std::function<base::Status(int64_t pid, const std::string& target)> on_block;
  std::function<base::Status(int64_t pid, const std::string& target)> on_quarantine;
  std::shared_ptr<Block> block;
  std::shared_ptr<QuarantineCheck> quarantine;
  std::string issuer;
  std::string signing_key;  // Ed25519 private key, 64 bytes
  std::string signing_pub;  // Ed25519 public key, 32 bytes
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<SessionCatalog> catalog;
  std::function<std::string(const std::string& session_id)> resolve_actor;
  std::shared_ptr<Correlator> correlator;
  // Baseline pending lifetime in seconds, and whether one is set.
  std::function<std::pair<int64_t, bool>()> deferral_baseline;
  // Approval methods an action class requires.
  std::function<std::vector<std::string>(const std::string& action_class)> approval_methods;
  // The intent plane; absent, its routes answer 501.
  std::shared_ptr<intent::Server> intent;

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

  // Starts, once, the task that sweeps the deferral store and the intent
  // plane every `every`; it ends with the record.
  void startDeferralSweeper(base::Duration every = std::chrono::seconds(60));
  // Drops spent intents, and the intents and grants of forgotten sessions.
  void sweepIntents();

  // Starts, once, the task that ends watches and sessions whose root has
  // exited, and sessions whose supervisor's hold ended without an unwatch,
  // every `every`; it ends with the record.
  void startSessionReaper(base::Duration every = std::chrono::seconds(2));
  // One pass of that task; what it ended, by root pid.
  std::vector<uint32_t> reapSessions();
  // The hold of the watch of pid (started at start) has ended: unless the
  // supervisor's unwatch comes within the grace, the next passes end it.
  void holdEnded(uint32_t pid, uint64_t start);
  // How long after a hold's end the watch is left for its supervisor's
  // own unwatch.
  base::Duration hold_end_grace = std::chrono::seconds(3);

  // Decides one refused kernel action; ctx is the daemon's root context.
  void HandleKernelEvent(const base::Context& ctx, const enforcer::EventPtr& ev);
  // The first half of HandleKernelEvent: decides at once every event that
  // needs no person (block, quarantine, rules, pre-approval, no approver, a
  // prompt already open for it) and returns nothing; otherwise claims the
  // prompt and returns what is left to ask.
  std::optional<KernelPrompt> DecideKernelEvent(const base::Context& ctx, const enforcer::EventPtr& ev);
  // The second half: asks the person and finishes the decision.
  void PromptKernelEvent(const base::Context& ctx, KernelPrompt p);
  // Finishes a claimed prompt without asking: refused (audited, waiters told)
  // with the reason.
  void RefuseKernelEvent(KernelPrompt p, const std::string& reason);

  // Decides one POST /v0/permission request; ctx ends when the caller goes.
  // Without prompt, a request that only a person could decide is answered
  // prompt_needed (status 202), neither asked nor audited; everything else
  // is decided as usual.
  PermissionResult decidePermission(const base::Context& ctx, int64_t pid, const std::string& scope,
                                    const std::string& target, bool prompt = true);
  // A refusal the run supervisor made on its own (a quarantined program, an
  // exec whose file it could not identify, a call its filter refused):
  // audited as the broker's own. known: pid's session as the caller's check
  // found it, which the entry then names.
  void recordRefusal(int64_t pid, const std::string& scope, const std::string& target, const std::string& reason,
                     const std::pair<Session, bool>* known = nullptr);

  // The agent permission protocol's callbacks (agent_permission.cc): decide
  // an agent's signed request, report on and withdraw a deferred one.
  aauth::server::PermissionDecision onPermission(const base::Context& ctx,
                                                 const aauth::server::PermissionContext& pc);
  aauth::server::PendingDecision onPending(const base::Context& ctx, const aauth::server::PendingContext& pc);
  bool onPendingCancel(const base::Context& ctx, const aauth::server::PendingContext& pc);
  // Deferred agent prompts still open.
  size_t openAgentPrompts();

  // Ends a session: cancels its prompts, drops it from the catalog, sends
  // SIGTERM to its root and SIGKILL 3 s later if it still runs. Whether the
  // session was known.
  bool EndSession(const std::string& session_id);

  std::shared_ptr<auth::Authenticator> pickAuth(std::string_view tier) const;
  std::shared_ptr<auth::Authenticator> anyAuth() const;

  // Where a prompt given to approver waits for its answer, in the word a
  // supervisor names it by: "paired-console", "daemon-terminal",
  // "passkey-page" or "security-key" (empty when unknown).
  std::string PromptPlace(const std::shared_ptr<auth::Authenticator>& approver) const;
  // A kernel prompt still open for pid (and target, when given): where it
  // waits and when it ends at the latest.
  struct OpenKernelPrompt {
    std::string place;
    base::Clock::time_point ends;
  };
  std::optional<OpenKernelPrompt> openKernelPrompt(int64_t pid, const std::string& target) const;

  bool claimKernelPrompt(const std::string& key);
  int64_t kernelPromptRetries(const std::string& key) const;
  void releaseKernelPrompt(const std::string& key);

  // known: the session lookup for pid the caller has just made, when it
  // has one; it stands for the lookup the entry would make.
  // auth_kind: the approver kind that gave a person's approval.
  // False when the entry could not be written.
  bool auditDecision(const std::string& kind, int64_t pid, const std::string& scope, const std::string& target,
                     const std::string& reason, const std::pair<Session, bool>* known = nullptr,
                     const std::string& auth_kind = "");
  // Whether the last audit append failed: no approval is given until one
  // can be written again.
  bool auditFailing() const;
  std::string actorForSession(const std::string& session_id) const;

  using PromptCancel = std::function<void(const base::Error& cause)>;
  // Registers the cancel function of an open prompt of a session; the
  // returned function unregisters it.
  std::function<void()> registerSessionPrompt(const std::string& session_id, PromptCancel cancel);
  size_t cancelSessionPrompts(const std::string& session_id, const base::Error& cause);
  // The same for the open /v0/permission prompts about a process, which
  // its caller may withdraw.
  std::function<void()> registerProcessPrompt(int64_t pid, PromptCancel cancel);
  size_t withdrawProcessPrompts(int64_t pid);

  // Watched pids and who asked for each.
  void recordWatch(uint32_t pid, WatchRecord r);
  void forgetWatch(uint32_t pid);
  std::optional<WatchRecord> watchRecord(uint32_t pid) const;
  // Lifts the recorded watch's kept wrapper log once its root ends (at once
  // when that end cannot be followed), if the watch still keeps it then.
  void keepUntilRootEnds(const proc::ProcessRef& root, const std::string& path);
  void liftKeptLog(const proc::ProcessRef& root, const std::string& path);
  // Takes room for one kept wrapper log of uid's, or says why there is none;
  // gives it back.
  std::optional<std::string> takeKeptLogRoom(uid_t uid);
  void giveKeptLogRoom(uid_t uid);
  // The process that created a live session, when known.
  std::optional<proc::ProcessRef> sessionRegistrar(const std::string& session_id) const;
  // Why a non-root uid may not join the session id: it exists, live or with
  // a running root in the catalog, under another uid.
  std::optional<std::string> sessionJoinCheck(const std::string& session_id, uid_t uid) const;
  // Registers root as a root of the session and records its root in the
  // catalog; the first registration of a session names its owner. Refused
  // (nothing changed) when sessionJoinCheck refuses.
  std::optional<std::string> joinSession(uint32_t root, uint64_t root_start_time, const std::string& session_id,
                                         const std::string& label, uid_t uid, proc::ProcessRef registrar);
  // Whether pid or one of its ancestors is watched or belongs to a session.
  // Processes found outside, kept in `known` (one request's, as the tree
  // may change between requests), spare their ancestors' /proc reads for the
  // next pid asked about.
  bool insideWatchedTree(int64_t pid, std::map<int64_t, bool>* known = nullptr);

  // Time between SIGTERM and SIGKILL when a session is ended.
  base::Duration end_session_grace = std::chrono::seconds(3);

  // Live watches per non-root uid.
  WatchQuota& watchQuota() { return watch_quota_; }

  // Decides an agent's approval request for a plan (the intent plane's
  // approver).
  base::Result<intent::ApprovalResult> ApproveIntent(const base::Context& ctx, const intent::ApprovalRequest& req);
  // Applies a per-resource answer (the JSON after "grants:").
  intent::ApprovalResult applyScopeGrants(const std::string& payload, const intent::ApprovalRequest& req);

  PreApprovalStore& preApprovals() { return pre_approvals_; }
  DeferralStore& deferrals() { return deferrals_; }
  VerdictWaiters& verdicts() { return verdicts_; }
  // Has the enforcer (set by then) tell the waits of an act whose event it
  // loses after they began: they are refused at once ("events-lost: …")
  // rather than waiting out their minute. Undone when the record goes.
  void AnswerLostActs();

 private:
  bool answers_lost_acts_ = false;  // set before the record is shared
  std::atomic<std::shared_ptr<PairWindowController>> tofu_;
  PreApprovalStore pre_approvals_;
  DeferralStore deferrals_;
  VerdictWaiters verdicts_;

  mutable std::shared_mutex deferral_mu_;
  DeferralConfig deferral_;        // guarded by deferral_mu_
  bool deferral_override_ = false;  // guarded by deferral_mu_

  std::vector<std::string> resolveNetworkTargets(const std::string& resource);
  void trustNetworkResource(const std::string& resource);
  void preApproveResource(const std::string& session_id, const std::string& resource);
  void trustResource(const std::string& resource, bool granular);

  struct Outcome;
  // preauth_reason: for an approval, the pre-authorisation it takes effect
  // by once its record is written.
  // answer: the approval a person gave, whose approver is told the decision.
  void finishKernel(const enforcer::Event& ev, const std::string& scope, Outcome o,
                    const std::pair<Session, bool>* known = nullptr, const std::string& preauth_reason = "",
                    const auth::Assertion* answer = nullptr);
  // Installs the pre-authorisation p (its pid, kind, target, reason and what
  // it is bound to: access, process start, file) for the default window,
  // counted to the process's session (known when the caller has looked it
  // up); on failure, the reason of the refusal that replaces the approval.
  std::optional<std::string> preAuthorize(enforcer::PreAuth p, const std::pair<Session, bool>* known = nullptr);
  // What an approval of kind (of file access) grants, as its prompt says it.
  std::string grantText(enforcer::EventKind kind, enforcer::FileAccess access) const;
  std::string sessionOf(int64_t pid, const std::pair<Session, bool>* known);
  // The user pid's session was started as (its registrar's); -1 when pid
  // is in no session started through a watch.
  int64_t sessionUID(int64_t pid);
  std::string preauthRefusal(const base::Error& err, int64_t pid, enforcer::EventKind kind, const std::string& target);

  mutable std::mutex kernel_prompt_mu_;
  std::map<std::string, int64_t> kernel_prompt_inflight_;  // guarded by kernel_prompt_mu_
  struct OpenKernelPromptEntry {
    int64_t pid;
    std::string target;
    OpenKernelPrompt open;
  };
  // The prompts asked, by key, until released.
  std::map<std::string, OpenKernelPromptEntry> kernel_prompt_open_;  // guarded by kernel_prompt_mu_

  std::mutex session_prompts_mu_;
  std::map<std::string, std::map<uint64_t, PromptCancel>> session_prompts_;  // guarded by session_prompts_mu_
  uint64_t session_prompt_seq_ = 0;                                          // guarded by session_prompts_mu_
  std::map<int64_t, std::map<uint64_t, PromptCancel>> process_prompts_;      // guarded by session_prompts_mu_

  mutable std::mutex watch_mu_;
  std::map<uint32_t, WatchRecord> watched_;  // guarded by watch_mu_
  std::map<std::string, SessionOwner> session_owners_;  // guarded by watch_mu_
  std::optional<std::string> sessionJoinCheckLocked(const std::string& session_id, uid_t uid) const;
  WatchQuota watch_quota_;
  std::mutex root_ends_mu_;
  std::unique_ptr<RootEnds> root_ends_;  // guarded by root_ends_mu_; started with the first kept log
  std::mutex kept_logs_mu_;
  std::map<uid_t, size_t> kept_logs_;  // guarded by kept_logs_mu_: kept wrapper logs by uid
  size_t kept_logs_total_ = 0;         // guarded by kept_logs_mu_

  // Forgets the watch of pid, whose process has exited; a session's root
  // also ends its session, recorded as why.
  void endExitedWatch(uint32_t pid, const std::string& session_id, const std::string& why);

  std::mutex hold_end_mu_;
  // Watched roots whose hold ended, with their start time and when.
  std::map<uint32_t, std::pair<uint64_t, base::Clock::time_point>> hold_ended_;  // guarded by hold_end_mu_
  std::once_flag session_reap_once_;
  std::jthread session_reaper_;

  std::mutex end_tasks_mu_;
  struct EndTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<EndTask> end_tasks_;  // guarded by end_tasks_mu_

  // Deferred agent prompts: one task each, joined when the record goes.
  struct AgentTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex agent_tasks_mu_;
  std::vector<AgentTask> agent_tasks_;  // guarded by agent_tasks_mu_
  // The parent of deferred prompts, which outlive their requests.
  std::pair<base::Context, base::CancelFunc> agent_root_ = base::WithCancel(base::Context::Background());
  aauth::server::PermissionDecision agentRequireAuth(const base::Context& ctx,
                                                     const aauth::server::PermissionContext& pc,
                                                     enforcer::EventKind kind, const std::string& tier);
  base::Result<base::Duration> agentApprove(const aauth::server::PermissionContext& pc, enforcer::EventKind kind,
                                            const std::string& reason, const std::string& auth_kind);
  aauth::server::PermissionDecision agentDeny(const aauth::server::PermissionContext& pc, const std::string& reason);
  bool auditAgent(const char* kind, const aauth::server::PermissionContext& pc, const std::string& reason,
                  const std::string& auth_kind, int64_t actor_pid);
  std::string resolveActorForPID(int64_t pid, const std::string& subject) const;
  void stopAgentTasks();

  std::once_flag deferral_sweep_once_;
  std::jthread deferral_sweeper_;
};

}  // namespace quorvance::broker
