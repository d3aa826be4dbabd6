// The decision roads: refused kernel actions (decided after the fact, the
// approval pre-authorising the retry) and synchronous permission requests.

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/server.h"
#include "proc/lineage.h"

namespace quorvance::broker {

using enforcer::EventKind;
using policy::Action;

// A lasting change an approval makes (a trust-list entry) once its record is
// written; on failure, the reason the approval is recorded again under.
using Effect = std::function<std::optional<std::string>()>;

struct Server::Outcome {
  std::string kind;
  std::string reason;
  bool allowed = false;
  std::string auth_kind;  // the approver's kind, for a person's approval
  Effect effect = nullptr;
};

namespace {

// Writes the trust-list entry an approval recorded as "trust.add".
Effect trustEffect(const std::function<base::Status(const std::string&)>& hook, const base::Logger& log,
                   const std::string& target) {
  return [&hook, &log, target]() -> std::optional<std::string> {
    auto st = hook(target);
    if (st) {
      log.Info("trust-list extended", {{"target", target}});
      return std::nullopt;
    }
    log.Warn("trust-list write failed (request still approved)", {{"target", target}, base::ErrAttr(st.error())});
    return "allow-once (trust hook failed: " + st.error().message() + ")";
  };
}

// Runs fn when the scope is left, whatever the way out.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// All three kernel file kinds share one scope word.
std::string_view kindToScope(EventKind k) {
  switch (k) {
    case EventKind::kExec: return "exec";
    case EventKind::kFileOpen:
    case EventKind::kFileWrite:
    case EventKind::kFileDelete: return "file.open";
    case EventKind::kPtrace: return "ptrace";
    case EventKind::kSocketCreate: return "socket.create";
    case EventKind::kFdPass: return "fd.pass";
    default: return "";
  }
}

// What a kernel event's prompt names the act: a file event's access
// ("file.write", ...), else its scope word.
std::string actWord(const enforcer::Event& ev, std::string_view scope) {
  std::string_view w = enforcer::ScopeWord(enforcer::AccessOf(ev.kind, ev.access));
  return std::string(w.empty() ? scope : w);
}

// The kernel reports every file access as a file open and configured file
// rules all become file-open rules, so both roads hand the rule engine one
// file kind and an operator's file rule decides them alike.
EventKind ruleKind(EventKind k) {
  if (k == EventKind::kFileWrite || k == EventKind::kFileDelete) return EventKind::kFileOpen;
  return k;
}

// The target's parent directory, "." when it has no slash.
std::string parentDir(const std::string& target) {
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(target.substr(0, slash));
}

constexpr base::Duration kDefaultPromptTimeout = std::chrono::seconds(60);

// Why a prompt ended without an approval: the operator's no (the terminal
// confirmer's answer) is a denial like "deny-once"; its own bound run out is
// said as such (the approver's error then only reads "context deadline
// exceeded"), anything else keeps the approver's text.
std::string promptFailure(const base::Context& prompt, const base::Context& outer, base::Duration bound,
                          const base::Error& err) {
  if (err.Is(auth::kErrUserDenied)) return "deny-once";
  if (prompt.Done() && !outer.Done()) {
    if (bound % std::chrono::seconds(1) == base::Duration::zero()) {
      return fmt::format("no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    }
    return "no answer within " + base::FormatDurationText(bound);
  }
  return "authenticator-error: " + err.message();
}

}  // namespace

std::string DecidedEnd(bool allowed, std::string_view kind, std::string_view reason) {
  if (allowed) {
    if (kind == "trust.add" && reason.starts_with("trust-dir:")) return "approved: folder trusted from now on";
    if (kind == "trust.add" && reason == "trust.add") return "approved: trusted from now on";
    return "approved once";
  }
  if (reason == "deny-once") return "REFUSED";
  if (kind == "quarantine.add" && reason == "quarantine.add") return "REFUSED: quarantined";
  return "REFUSED: " + std::string(reason);
}

EventKind scopeToKind(std::string_view scope) {
  if (scope == "exec") return EventKind::kExec;
  if (scope == "file.open" || scope == "file.read") return EventKind::kFileOpen;
  if (scope == "file.write" || scope == "file.create") return EventKind::kFileWrite;
  if (scope == "file.delete" || scope == "file.unlink") return EventKind::kFileDelete;
  if (scope == "net.connect") return EventKind::kNetConnect;
  if (scope == "signal") return EventKind::kSignal;
  if (scope == "ptrace") return EventKind::kPtrace;
  if (scope == "socket.create") return EventKind::kSocketCreate;
  if (scope == "fd.pass") return EventKind::kFdPass;
  if (scope == "bpf") return EventKind::kBpf;
  return EventKind{};
}

std::string PermissionResult::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("approved", approved);
  if (!reason.empty()) w.Member("reason", reason);
  if (!tier.empty()) w.Member("tier", tier);
  if (!rule.empty()) w.Member("rule", rule);
  if (prompt_needed) w.Member("prompt", true);
  if (prompt_needed && !approver.empty()) w.Member("approver", approver);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<auth::Authenticator> Server::pickAuth(std::string_view tier) const {
  for (size_t i = 0; i < auth.size(); ++i) {
    const auto& a = auth[i];
    if (!a) continue;
    std::string kind = a->Kind();
    bool accepts = auth::Accepts(tier, kind);
    // Only an approver the tier accepts is asked whether it is reachable:
    // that question may cost a round trip to a helper, on the way of every
    // refusal the tier leaves without an approver.
    bool available = accepts && a->Available();
    log.Debug("pickAuth check",
              {{"tier", tier}, {"idx", i}, {"kind", kind}, {"available", available}, {"accepts", accepts}});
    if (available && accepts) return a;
  }
  return nullptr;
}

std::shared_ptr<auth::Authenticator> Server::anyAuth() const {
  for (const auto& a : auth) {
    if (a && a->Available()) return a;
  }
  return nullptr;
}

std::string Server::PromptPlace(const std::shared_ptr<auth::Authenticator>& approver) const {
  if (!approver) return {};
  if (approver == console) return "paired-console";
  const std::string kind = approver->Kind();
  if (kind == auth::kKindDevConfirm) return "daemon-terminal";
  if (kind == auth::kKindHybrid || kind == auth::kKindPlatform) return "passkey-page";
  if (kind == auth::kKindHardwareKey) return "security-key";
  return {};
}

std::optional<Server::OpenKernelPrompt> Server::openKernelPrompt(int64_t pid, const std::string& target) const {
  std::lock_guard lock(kernel_prompt_mu_);
  for (const auto& [key, e] : kernel_prompt_open_) {
    if (e.pid == pid && (target.empty() || e.target == target)) return e.open;
  }
  return std::nullopt;
}

bool Server::claimKernelPrompt(const std::string& key) {
  std::lock_guard lock(kernel_prompt_mu_);
  auto [it, inserted] = kernel_prompt_inflight_.try_emplace(key, 0);
  if (!inserted) ++it->second;
  return inserted;
}

int64_t Server::kernelPromptRetries(const std::string& key) const {
  std::lock_guard lock(kernel_prompt_mu_);
  auto it = kernel_prompt_inflight_.find(key);
  return it == kernel_prompt_inflight_.end() ? 0 : it->second;
}

void Server::releaseKernelPrompt(const std::string& key) {
  std::lock_guard lock(kernel_prompt_mu_);
  kernel_prompt_inflight_.erase(key);
  kernel_prompt_open_.erase(key);
}

std::string Server::actorForSession(const std::string& session_id) const {
  if (!resolve_actor || session_id.empty()) return {};
  return resolve_actor(session_id);
}

bool Server::auditFailing() const { return audit && audit->Health().unrecorded > 0; }

bool Server::auditDecision(const std::string& kind, int64_t pid, const std::string& scope, const std::string& target,
                           const std::string& reason, const std::pair<Session, bool>* known,
                           const std::string& auth_kind) {
  if (!audit) return true;
  audit::Entry e;
  e.kind = kind;
  e.auth_kind = auth_kind;
  e.scope = scope;
  e.target = target;
  e.reason = reason;
  e.pid = static_cast<uint32_t>(pid);
  if (sessions && pid > 0) {
    auto [s, found] = known ? *known : sessions->Lookup(static_cast<uint32_t>(pid));
    if (found) {
      e.session_id = s.id;
      e.session_label = s.label;
      if (auto actor = actorForSession(s.id); !actor.empty()) e.actor = actor;
    }
  }
  return audit->Append(std::move(e)).has_value();
}

std::optional<std::string> Server::preAuthorize(enforcer::PreAuth p, const std::pair<Session, bool>* known) {
  if (!enforcer) return std::nullopt;
  p.expires_at = base::Now() + default_ttl;
  p.session_id = sessionOf(p.pid, known);
  auto st = enforcer->PreAuthorize(p);
  if (st) return std::nullopt;
  return preauthRefusal(st.error(), p.pid, p.kind, p.target);
}

std::string Server::grantText(EventKind kind, enforcer::FileAccess access) const {
  using enforcer::FileAccess;
  std::string act;
  switch (kind == EventKind::kExec ? FileAccess::kNone : enforcer::AccessOf(kind, access)) {
    case FileAccess::kRead: act = "read it"; break;
    case FileAccess::kWrite: act = "write it (not delete, rename or change its attributes)"; break;
    case FileAccess::kCreate: act = "create and write it"; break;
    case FileAccess::kDelete: act = "delete it"; break;
    case FileAccess::kAttr: act = "change its attributes"; break;
    case FileAccess::kNone:
      act = kind == EventKind::kExec ? "run this very file (a changed or replaced one is asked again)" : "retry it";
      break;
  }
  // The enforcer gives a window of at least a second.
  const base::Duration ttl = default_ttl > base::Duration::zero() ? default_ttl : std::chrono::seconds(1);
  const std::string window = ttl % std::chrono::seconds(1) == base::Duration::zero()
                                 ? fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(ttl).count())
                                 : base::FormatDurationText(ttl);
  return fmt::format("approving lets this process alone {} for {}, not its children", act, window);
}

std::string Server::sessionOf(int64_t pid, const std::pair<Session, bool>* known) {
  if (known) return known->second ? known->first.id : "";
  if (!sessions || pid <= 0 || pid > UINT32_MAX) return "";
  auto [s, found] = sessions->Lookup(static_cast<uint32_t>(pid));
  return found ? s.id : "";
}

int64_t Server::sessionUID(int64_t pid) {
  const std::string id = sessionOf(pid, nullptr);
  if (id.empty()) return -1;
  std::lock_guard lock(watch_mu_);
  auto it = session_owners_.find(id);
  return it == session_owners_.end() ? -1 : static_cast<int64_t>(it->second.uid);
}

std::string Server::preauthRefusal(const base::Error& err, int64_t pid, EventKind kind, const std::string& target) {
  // A tree past its share is reported by the enforcer, once a minute; the
  // record of each refusal names the share.
  if (err.Is(enforcer::kErrPreauthShare)) return std::string("preauth-failed:") + enforcer::kErrPreauthShare.text;
  // Approving without the kernel entry would leave the retry refused while
  // the record says approved.
  log.Error("pre-authorisation failed; refusing",
            {{"pid", pid}, {"kind", enforcer::String(kind)}, {"target", target}, base::ErrAttr(err)});
  return "preauth-failed";
}

void Server::finishKernel(const enforcer::Event& ev, const std::string& scope, Outcome o,
                          const std::pair<Session, bool>* known, const std::string& preauth_reason,
                          const auth::Assertion* answer) {
  // An approval takes effect only once its record is written; one whose
  // lasting change then fails is recorded again as allowed once, one whose
  // pre-authorisation fails again as refused.
  if (!auditDecision(o.kind, ev.pid, scope, ev.target, o.reason, known, o.auth_kind) && o.allowed) {
    o = {"denied.once", std::string(kReasonAuditUnwritable), false};
    (void)auditDecision(o.kind, ev.pid, scope, ev.target, o.reason, known);
  } else if (o.allowed) {
    if (auto again = o.effect ? o.effect() : std::nullopt) {
      o.kind = "approved.once";
      o.reason = std::move(*again);
      (void)auditDecision(o.kind, ev.pid, scope, ev.target, o.reason, known, o.auth_kind);
    }
    std::optional<std::string> why;
    if (!preauth_reason.empty()) {
      enforcer::PreAuth p;
      p.pid = ev.pid;
      p.kind = ev.kind;
      p.target = ev.target;
      p.reason = preauth_reason;
      p.access = ev.access;
      p.start_ticks = ev.start_ticks;
      p.file = ev.file;
      why = preAuthorize(std::move(p), known);
    }
    if (why) {
      o = {"denied.once", std::move(*why), false};
      (void)auditDecision(o.kind, ev.pid, scope, ev.target, o.reason, known);
    }
  }
  if (answer) auth::TellOutcome(*answer, DecidedEnd(o.allowed, o.kind, o.reason));
  verdicts_.notifyVerdict(ev.pid, ev.act, o.allowed, o.reason);
}

void Server::HandleKernelEvent(const base::Context& ctx, const enforcer::EventPtr& ev) {
  if (auto p = DecideKernelEvent(ctx, ev)) PromptKernelEvent(ctx, std::move(*p));
}

void Server::RefuseKernelEvent(KernelPrompt p, const std::string& reason) {
  releaseKernelPrompt(p.key);
  log.Warn("kernel event refused without a prompt",
           {{"pid", p.ev->pid}, {"scope", p.scope}, {"target", p.ev->target}, {"reason", reason}});
  finishKernel(*p.ev, p.scope, {"denied.once", reason, false});
}

std::optional<KernelPrompt> Server::DecideKernelEvent(const base::Context& ctx, const enforcer::EventPtr& evp) {
  if (!evp) return std::nullopt;
  const enforcer::Event& ev = *evp;
  // A refusal the kernel made for good (of any kind) is recorded for the
  // process and its session, and no one is asked: no answer could undo it.
  if (!ev.refused.empty() && !ev.target.empty()) {
    std::string scope(kindToScope(ev.kind));
    if (scope.empty()) scope = enforcer::String(ev.kind);
    log.Info("kernel event refused in the kernel for good",
             {{"pid", ev.pid}, {"scope", scope}, {"target", ev.target}, {"reason", ev.refused}});
    finishKernel(ev, scope, {"denied.once", ev.refused, false});
    return std::nullopt;
  }
  const std::string scope(kindToScope(ev.kind));
  if (scope.empty() || ev.target.empty()) return std::nullopt;
  const auto pid32 = static_cast<uint32_t>(ev.pid);
  const base::Logger lg = log.With({{"pid", ev.pid}, {"scope", scope}, {"target", ev.target}});
  // Set once the session has been looked up: a decision made right after
  // records the session it was made for without reading /proc again.
  const std::pair<Session, bool>* looked_up = nullptr;
  auto decided = [&](Outcome o, const std::string& preauth_reason = "") -> std::optional<KernelPrompt> {
    finishKernel(ev, scope, std::move(o), looked_up, preauth_reason);
    return std::nullopt;
  };

  std::string binary;
  if (block || quarantine) binary = block ? block->ResolveBinary(ev.pid) : defaultResolveBinary(ev.pid);
  if (block && block->IsBlocked(pid32, binary)) {
    lg.Info("kernel event: blocked fast-path deny", {{"binary", binary}});
    return decided({"denied.once", "blocked", false});
  }
  if (quarantine && quarantine->IsQuarantined(pid32, binary)) {
    lg.Info("kernel event: quarantine fast-path deny", {{"binary", binary}});
    return decided({"denied.once", "quarantined", false});
  }

  enforcer::Event probe;
  probe.kind = ruleKind(ev.kind);
  probe.pid = ev.pid;
  probe.uid = -1;  // the process's: read by the rules that need it
  probe.session_uid = sessionUID(ev.pid);
  probe.target = ev.target;
  probe.at = ev.at;
  const policy::Decision d = policy->Evaluate(probe);
  const std::string tier(d.tier);
  const std::string rule(d.RuleName());
  lg.Info("kernel event evaluate", {{"action", policy::String(d.action)}, {"tier", tier}, {"rule", rule}});

  std::pair<Session, bool> lookup;
  if (sessions) lookup = sessions->Lookup(pid32);
  Session& sess = lookup.first;
  const bool in_session = lookup.second;
  if (sessions) looked_up = &lookup;

  std::optional<Assessment> assessed;
  if (correlator && in_session) {
    if (auto a = correlator->Evaluate(ctx, sess.id, ev)) {
      assessed = std::move(*a);
      if (!assessed->divergence.empty()) {
        // A silent divergence (an agent that declares no intent) changes
        // nothing and would be logged for every event of its session.
        log.Log(assessed->silent ? base::Level::kDebug : base::Level::kInfo, "intent-plane assessment",
                {{"pid", ev.pid},
                 {"divergence", assessed->divergence},
                 {"silent", assessed->silent},
                 {"recommend", assessed->recommend},
                 {"reason", assessed->reason}});
      }
    }
  }

  Action action = d.action;
  bool escalated = false;
  if (assessed && action == Action::kAutoAllow && !assessed->silent &&
      (assessed->recommend == "deny_once" || assessed->recommend == "quarantine") && anyAuth()) {
    log.Info("intent-plane: divergence escalates auto-allow to operator prompt",
             {{"pid", ev.pid}, {"divergence", assessed->divergence}, {"reason", assessed->reason}});
    escalated = true;
    action = Action::kRequireAuth;
  }

  if (action == Action::kAutoAllow) {
    return decided({"approved.once", "policy.auto-allow:" + rule, true}, "kernel-event-policy-auto-allow:" + rule);
  }
  // A rule's refusal is a standing one, recorded alike on both roads.
  if (action == Action::kDeny) return decided({"denied", "policy.deny:" + rule, false});

  if (in_session && pre_approvals_.consume(sess.id, ev.target)) {
    lg.Info("intent-plane: consumed request_approval pre-approval — auto-allowing follow-up", {{"session", sess.id}});
    return decided({"approved.once", "intent.pre-approved", true}, "intent.pre-approved");
  }

  auto approver = pickAuth(tier);
  if (!approver && escalated) approver = anyAuth();
  if (!approver) {
    lg.Warn("kernel event: no authenticator for tier — agreeing with kernel deny", {{"tier", tier}});
    return decided({"denied.once", "no-authenticator-for-tier:" + tier, false});
  }
  // No one is asked for an approval that could not be given.
  if (auditFailing()) return decided({"denied.once", std::string(kReasonAuditUnwritable), false});

  // A read and a write of one file are two prompts: each grants its own.
  std::string key = fmt::format("{}|{}|{}", ev.pid, actWord(ev, scope), ev.target);
  if (!claimKernelPrompt(key)) {
    lg.Debug("kernel event: prompt already in flight — coalescing retry");
    return std::nullopt;
  }
  return KernelPrompt{evp, scope, tier, std::move(key), std::move(sess), std::move(assessed), escalated,
                      std::move(approver)};
}

void Server::PromptKernelEvent(const base::Context& ctx, KernelPrompt p) {
  const enforcer::Event& ev = *p.ev;
  const std::string& scope = p.scope;
  const std::string& key = p.key;
  const Session& sess = p.sess;
  const auto& assessed = p.assessed;
  const bool escalated = p.escalated;
  const auto& approver = p.approver;
  const base::Logger lg = log.With({{"pid", ev.pid}, {"scope", scope}, {"target", ev.target}});
  Defer release{[&] { releaseKernelPrompt(key); }};

  auto [child, cancel_child] = base::WithCancel(ctx);
  Defer cancel{[&] { cancel_child(base::Error(base::kCanceled)); }};
  base::Duration timeout = prompt_timeout > base::Duration::zero() ? prompt_timeout : kDefaultPromptTimeout;
  DeferralConfig def = EffectiveDeferral();
  if (def.canDefer(scope)) {
    lg.Info("kernel decision deferred — waiting for the human", {{"window", def.max_pending_ttl}});
    timeout = def.max_pending_ttl;
  }
  auto [pctx, cancel_prompt] = base::WithTimeout(child, timeout);
  Defer cancel_p{[&] { cancel_prompt(); }};
  auto unregister = registerSessionPrompt(sess.id, [cancel_child](const base::Error& cause) { cancel_child(cause); });
  Defer unreg{[&] { unregister(); }};
  {
    // A supervisor that stops waiting before the prompt ends is told where
    // it stays open and until when; released with the key.
    std::lock_guard lock(kernel_prompt_mu_);
    kernel_prompt_open_[key] = {ev.pid, ev.target, {PromptPlace(approver), base::Clock::now() + timeout}};
  }

  auth::PromptRequest req;
  // The target and the intent plane's words are the agent's: each stays on
  // its line and steers no terminal.
  const std::string act = actWord(ev, scope);
  req.detail = fmt::format("{} {} (pid {}) — kernel blocked; {}", act, base::TerminalText(ev.target), ev.pid,
                           grantText(ev.kind, ev.access));
  if (assessed && !assessed->reason.empty()) req.detail += "\nintent-plane: " + base::TerminalText(assessed->reason);
  req.title = escalated ? "quorvance: intent divergence — " + base::TerminalText(assessed->divergence)
                        : "quorvance: approve kernel-denied " + act;
  req.session_id = sess.id;
  req.session_label = sess.label;

  auto answer = approver->Prompt(pctx, req);
  if (!answer) {
    if (pctx.Cause().Is(kErrSessionEnded)) {
      lg.Info("session ended mid-prompt — cancelling queued kernel event", {{"session", sess.id}});
      return finishKernel(ev, scope, {"denied.once", "session.ended", false});
    }
    lg.Info("kernel event: authenticator denied / timed out", {base::ErrAttr(answer.error())});
    return finishKernel(ev, scope, {"denied.once", promptFailure(pctx, child, timeout, answer.error()), false});
  }

  const std::string verdict(auth::VerdictOf(answer->policy, log));
  if (int64_t n = kernelPromptRetries(key); n > 0) {
    lg.Info("kernel decision resolved after coalesced retries", {{"verdict", verdict}, {"coalesced_retries", n}});
  }

  Outcome o;
  std::string preauth_reason;
  if (verdict == "deny-once") {
    o = {"denied.once", "deny-once", false};
  } else if (verdict == "trust-dir") {
    std::string folder = parentDir(ev.target);
    if (folder.empty() || folder == "/" || !on_trust_dir) {
      o = {"approved.once", "allow-once (folder-trust unavailable)", true};
    } else {
      o = {"trust.add", "trust-dir:" + folder, true};
      o.effect = [this, folder]() -> std::optional<std::string> {
        auto st = on_trust_dir(folder);
        if (st) return std::nullopt;
        log.Warn("trust-folder write failed (request still approved)", {{"dir", folder}, base::ErrAttr(st.error())});
        return "allow-once (trust-dir hook failed: " + st.error().message() + ")";
      };
    }
    preauth_reason = "kernel-event-trust-dir";
  } else if (verdict == "quarantine") {
    if (!on_quarantine) {
      o = {"quarantine.add", "deny-once (quarantine hook unconfigured)", false};
    } else if (auto st = on_quarantine(ev.pid, ev.target); !st) {
      log.Warn("quarantine action failed (request still denied)",
               {{"pid", ev.pid}, {"target", ev.target}, base::ErrAttr(st.error())});
      o = {"quarantine.add", "quarantine.add (action failed: " + st.error().message() + ")", false};
    } else {
      o = {"quarantine.add", "quarantine.add", false};
    }
  } else if (verdict == "trust") {
    if (!on_always_trust) {
      o = {"approved.once", "allow-once (trust hook unconfigured)", true};
    } else {
      o = {"trust.add", "trust.add", true};
      o.effect = trustEffect(on_always_trust, log, ev.target);
    }
    preauth_reason = "kernel-event-trust";
  } else {
    o = {"approved.once", "allow-once", true};
    preauth_reason = "kernel-event-allow-once";
  }
  if (o.allowed) o.auth_kind = approver->Kind();
  finishKernel(ev, scope, std::move(o), nullptr, preauth_reason, &*answer);
}

PermissionResult Server::decidePermission(const base::Context& ctx, int64_t pid, const std::string& scope,
                                          const std::string& target, bool prompt) {
  PermissionResult res;
  if (pid <= 0 || pid > UINT32_MAX || scope.empty() || target.empty()) {
    res.status = 400;
    res.error = "pid, scope, and target are required";
    return res;
  }
  const auto pid32 = static_cast<uint32_t>(pid);
  const EventKind kind = scopeToKind(scope);
  // What an approval is bound to, read before anyone is asked: the process
  // asking (a later one given its pid gets nothing), the access its scope
  // names, and for an exec the program as it is now (one put in its place
  // while the prompt is open is not the one approved).
  enforcer::PreAuth bound;
  bound.pid = pid;
  bound.kind = kind;
  bound.target = target;
  bound.access = enforcer::AccessOfScope(scope);
  bound.start_ticks = proc::processStartTime(pid);
  if (kind == EventKind::kExec) bound.file = enforcer::FileIdOf(target);
  // An approval takes effect (its pre-authorisation, when it has one) only
  // once its record is written; one whose effect then fails is recorded
  // again as refused.
  auto finish = [&](const char* audit_kind, bool approved, std::string reason, const std::string& auth_kind = "",
                    const std::string& preauth_reason = "", const Effect& effect = nullptr) {
    if (!auditDecision(audit_kind, pid, scope, target, reason, nullptr, auth_kind) && approved) {
      approved = false;
      reason = kReasonAuditUnwritable;
      (void)auditDecision("denied.once", pid, scope, target, reason);
    } else if (approved) {
      if (auto again = effect ? effect() : std::nullopt) {
        reason = std::move(*again);
        (void)auditDecision("approved.once", pid, scope, target, reason, nullptr, auth_kind);
      }
      std::optional<std::string> why;
      if (!preauth_reason.empty()) {
        enforcer::PreAuth p = bound;
        p.reason = preauth_reason;
        why = preAuthorize(std::move(p));
      }
      if (why) {
        approved = false;
        reason = std::move(*why);
        (void)auditDecision("denied.once", pid, scope, target, reason);
      }
    }
    res.status = approved ? 200 : 403;
    res.approved = approved;
    res.reason = std::move(reason);
    return res;
  };

  std::string binary;
  if (block || quarantine) binary = block ? block->ResolveBinary(pid) : defaultResolveBinary(pid);
  if (block && block->IsBlocked(pid32, binary)) {
    log.Info("block fast-path deny", {{"pid", pid}, {"scope", scope}, {"target", target}, {"binary", binary}});
    return finish("denied.once", false, "blocked");
  }
  if (quarantine && quarantine->IsQuarantined(pid32, binary)) {
    log.Info("quarantine fast-path deny", {{"pid", pid}, {"scope", scope}, {"target", target}, {"binary", binary}});
    return finish("denied.once", false, "quarantined");
  }
  // Trust lets a program run, a file be read and a trusted address be
  // reached; any other access to a trusted path goes through the rules.
  const bool trust_covers = scope == "exec" || scope == "file.read" || scope == "net.connect";
  if (trust_covers && is_trusted && trustFastPathOK({target}, is_trusted)) {
    log.Info("trust fast-path allow", {{"pid", pid}, {"scope", scope}, {"target", target}});
    return finish("approved", true, "policy.trusted");
  }

  enforcer::Event probe;
  probe.kind = ruleKind(kind);
  probe.pid = pid;
  probe.uid = -1;  // the process's: read by the rules that need it
  probe.session_uid = sessionUID(pid);
  probe.target = target;
  probe.at = base::Now();
  const policy::Decision d = policy->Evaluate(probe);
  res.tier = std::string(d.tier);
  res.rule = std::string(d.RuleName());
  log.Info("v0 permission evaluate", {{"pid", pid},
                                      {"scope", scope},
                                      {"target", target},
                                      {"action", policy::String(d.action)},
                                      {"tier", res.tier},
                                      {"rule", res.rule}});
  if (d.action == Action::kAutoAllow) return finish("approved", true, "policy.auto-allow:" + res.rule);
  if (d.action == Action::kDeny) return finish("denied", false, "policy.deny:" + res.rule);

  Session sess;
  if (sessions) sess = sessions->Lookup(pid32).first;
  if (!sess.id.empty() && pre_approvals_.consume(sess.id, target)) {
    log.Info("intent-plane: consumed request_approval pre-approval — auto-allowing cooperative follow-up",
             {{"pid", pid}, {"scope", scope}, {"target", target}, {"session", sess.id}});
    return finish("approved.once", true, "intent.pre-approved", "", "intent.pre-approved");
  }

  auto approver = pickAuth(res.tier);
  // Refused this once, as on the kernel road: an approver added later is asked.
  if (!approver) return finish("denied.once", false, "no-authenticator-for-tier:" + res.tier);
  // No one is asked for an approval that could not be given.
  if (auditFailing()) return finish("denied.once", false, std::string(kReasonAuditUnwritable));
  if (!prompt) {
    res.status = 202;
    res.prompt_needed = true;
    res.approver = PromptPlace(approver);
    return res;
  }

  auto [child, cancel_child] = base::WithCancel(ctx);
  Defer cancel{[&] { cancel_child(base::Error(base::kCanceled)); }};
  const base::Duration timeout = prompt_timeout > base::Duration::zero() ? prompt_timeout : kDefaultPromptTimeout;
  auto [pctx, cancel_prompt] = base::WithTimeout(child, timeout);
  Defer cancel_p{[&] { cancel_prompt(); }};
  auto unregister = registerSessionPrompt(sess.id, [cancel_child](const base::Error& cause) { cancel_child(cause); });
  Defer unreg{[&] { unregister(); }};
  auto unregister_pid = registerProcessPrompt(pid, [cancel_child](const base::Error& cause) { cancel_child(cause); });
  Defer unreg_pid{[&] { unregister_pid(); }};

  auth::PromptRequest req;
  req.title = "quorvance: approve agent action";
  req.detail = fmt::format("{} {} (pid {}); {}", scope, base::TerminalText(target), pid, grantText(kind, bound.access)) +
               divergenceNote({target});
  req.session_id = sess.id;
  req.session_label = sess.label;
  auto answer = approver->Prompt(pctx, req);
  if (!answer) {
    if (pctx.Cause().Is(kErrSessionEnded)) return finish("denied.once", false, "session.ended");
    return finish("denied", false, promptFailure(pctx, child, timeout, answer.error()));
  }

  const std::string verdict(auth::VerdictOf(answer->policy, log));
  const char* audit_kind;
  bool approved;
  std::string reason;
  Effect effect;
  if (verdict == "trust") {
    approved = true;
    if (!on_always_trust) {
      audit_kind = "approved.once";
      reason = "trust.add";
    } else {
      audit_kind = "trust.add";
      reason = "trust.add";
      effect = trustEffect(on_always_trust, log, target);
    }
  } else if (verdict == "deny-once") {
    approved = false;
    audit_kind = "denied.once";
    reason = "deny-once";
  } else if (verdict == "quarantine") {
    approved = false;
    audit_kind = "quarantine.add";
    if (!on_quarantine) {
      reason = "deny-once (quarantine hook unconfigured)";
    } else if (auto st = on_quarantine(pid, target); !st) {
      log.Warn("quarantine action failed (request still denied)",
               {{"pid", pid}, {"target", target}, base::ErrAttr(st.error())});
      reason = "quarantine.add (action failed: " + st.error().message() + ")";
    } else {
      log.Info("target quarantined", {{"pid", pid}, {"target", target}});
      reason = "quarantine.add";
    }
  } else {  // "allow-once" and "trust-dir": this road trusts no folder
    approved = true;
    audit_kind = "approved.once";
    reason = "allow-once";
  }
  PermissionResult decided = finish(audit_kind, approved, std::move(reason), approved ? approver->Kind() : "",
                                    approved ? "v0-permission" : "", effect);
  auth::TellOutcome(*answer, DecidedEnd(decided.approved, audit_kind, decided.reason));
  return decided;
}

void Server::recordRefusal(int64_t pid, const std::string& scope, const std::string& target,
                           const std::string& reason, const std::pair<Session, bool>* known) {
  log.Info(scope == "exec" ? "run refused an exec" : "run refused a call",
           {{"pid", pid}, {"scope", scope}, {"target", target}, {"reason", reason}});
  auditDecision("denied.once", pid, scope, target, reason, known);
}

}  // namespace quorvance::broker
