// The agent permission protocol's decisions: an agent's verified request is
// decided by the rules and, where they ask for a person, by an approver;
// a person slower than the sync window moves the request to the pending
// inbox, which the agent polls with the same key.

#include "broker/agent_permission.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "audit/log.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "broker/server.h"

namespace quorvance::broker {

using aauth::server::PendingContext;
using aauth::server::PendingDecision;
using aauth::server::PermissionContext;
using aauth::server::PermissionDecision;
using enforcer::EventKind;
using policy::Action;

namespace {

constexpr base::Duration kDefaultPromptTimeout = std::chrono::seconds(60);

// What an approver's answer decides, through the verdict words the kernel
// road reads: the refusal's reason, or nothing when the answer approves. A
// refusal on the page ("deny", "block", "quarantine") refuses; a quarantine
// runs its hook on the agent's process, whose failure only changes the
// reason.
std::optional<std::string> refusalOf(const base::Result<auth::Assertion>& answer, int64_t pid,
                                     const std::string& target,
                                     const std::function<base::Status(int64_t, const std::string&)>& on_quarantine,
                                     const base::Logger& log) {
  if (!answer) return "user-denied:" + answer.error().message();
  const std::string_view verdict = auth::VerdictOf(answer->policy, log);
  if (verdict == "deny-once") return std::string("user-denied:deny-once");
  if (verdict != "quarantine") return std::nullopt;  // allow-once, trust, trust-dir
  if (pid <= 0 || !on_quarantine) return std::string("user-denied:quarantine.add (no process to act on)");
  if (auto st = on_quarantine(pid, target); !st) {
    log.Warn("quarantine action failed (request still denied)",
             {{"pid", pid}, {"target", target}, base::ErrAttr(st.error())});
    return "user-denied:quarantine.add (action failed: " + st.error().message() + ")";
  }
  return std::string("user-denied:quarantine.add");
}
// Deferred prompts open at once across all agents; each holds a task for
// up to the pending lifetime.
constexpr size_t kMaxAgentTasks = 256;

// Decodes one UTF-8 sequence at s[i]; the code point, or -1 when invalid.
int32_t decodeUTF8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  int32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}


// Characters that would let an agent break lines, recolour a terminal or
// reorder what the operator reads.
bool hidden(int32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

std::string PromptText(std::string_view s, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = decodeUTF8(s, i);
    if (cp >= 0 && hidden(cp)) continue;
    if (chars == max_chars) {
      out += "…";
      break;
    }
    base::AppendUtf8(out, cp < 0 ? 0xfffd : static_cast<char32_t>(cp));
    ++chars;
  }
  return out;
}

std::string AgentDisplay(std::string_view subject, std::string_view parent) {
  std::string sub = PromptText(subject, kPromptNameChars);
  if (parent.empty() || parent == subject) return sub;
  return fmt::format("{} (sub-agent of {})", sub, PromptText(parent, kPromptNameChars));
}

std::optional<std::string> AgentPIDCheck(int64_t caller_uid, int64_t pid) {
  if (pid <= 0) return std::nullopt;
  if (caller_uid < 0) return std::string("cannot identify the calling process");
  if (pid == 1) return fmt::format("pid {} is the host's init process", pid);
  int64_t cur = getpid();
  if (pid == cur) return fmt::format("pid {} is the broker itself", pid);
  for (int i = 0; i < kMaxAncestorWalk; ++i) {
    auto parent = proc::readPPID(cur);
    if (!parent || *parent == 0) break;
    if (*parent == pid) return fmt::format("pid {} is an ancestor of the broker", pid);
    cur = *parent;
  }
  auto owner = proc::processUID(pid);
  if (!owner) return fmt::format("no such process: pid {}", pid);
  if (caller_uid != 0 && *owner != static_cast<uid_t>(caller_uid)) {
    return fmt::format("pid {} is not owned by the caller", pid);
  }
  return std::nullopt;
}

std::string Server::resolveActorForPID(int64_t pid, const std::string& subject) const {
  std::string member;
  if (resolve_actor && sessions && pid > 0 && pid <= UINT32_MAX) {
    auto [sess, found] = sessions->Lookup(static_cast<uint32_t>(pid));
    if (found) member = audit::ActorMember(resolve_actor(sess.id));
  }
  return audit::FormatActor(member, subject);
}

bool Server::auditAgent(const char* kind, const PermissionContext& pc, const std::string& reason,
                        const std::string& auth_kind, int64_t actor_pid) {
  if (!audit) return true;
  audit::Entry e;
  e.kind = kind;
  e.agent_id = pc.agent.sub;
  e.scope = pc.scope;
  e.target = pc.target;
  e.reason = reason;
  e.auth_kind = auth_kind;
  e.actor = resolveActorForPID(actor_pid, pc.agent.sub);
  return audit->Append(std::move(e)).has_value();
}

PermissionDecision Server::agentDeny(const PermissionContext& pc, const std::string& reason) {
  auditAgent("denied", pc, reason, "", 0);
  PermissionDecision d;
  d.reason = reason;
  return d;
}

base::Result<base::Duration> Server::agentApprove(const PermissionContext& pc, EventKind kind,
                                                  const std::string& reason, const std::string& auth_kind) {
  const base::Duration ttl = default_ttl > base::Duration::zero() ? default_ttl : std::chrono::seconds(60);
  // The approval takes effect only once its record is written; one whose
  // pre-authorisation then fails is recorded again as refused by the caller.
  if (!auditAgent("approved", pc, reason, auth_kind, pc.pid)) return base::Fail(std::string(kReasonAuditUnwritable));
  // pid 0 names no process: nothing is pre-authorised, only the token given.
  if (enforcer && pc.pid > 0) {
    enforcer::PreAuth p;
    p.pid = pc.pid;
    p.kind = kind;
    p.target = pc.target;
    p.expires_at = base::Now() + ttl;
    p.reason = reason;
    p.session_id = sessionOf(pc.pid, nullptr);
    p.access = enforcer::AccessOfScope(pc.scope);
    if (auto st = enforcer->PreAuthorize(p); !st) {
      // A token without the kernel entry would tell the agent yes while the
      // kernel still says no, and the record would say approved.
      return base::Fail(preauthRefusal(st.error(), pc.pid, kind, pc.target));
    }
  }
  return ttl;
}

PermissionDecision Server::onPermission(const base::Context& ctx, const PermissionContext& pc) {
  const int64_t caller_uid = pc.raw ? pc.raw->caller_uid : -1;
  if (auto why = AgentPIDCheck(caller_uid, pc.pid)) return agentDeny(pc, *why);

  const EventKind kind = scopeToKind(pc.scope);
  enforcer::Event probe;
  // The kernel reports every file access as a file open and file rules all
  // become file-open rules: one file kind for the rule engine.
  probe.kind = (kind == EventKind::kFileWrite || kind == EventKind::kFileDelete) ? EventKind::kFileOpen : kind;
  probe.pid = pc.pid;
  // Without a process, the caller's user; else the process's, read by the
  // rules that need it.
  probe.uid = pc.pid > 0 ? -1 : std::max<int64_t>(caller_uid, 0);
  // The session's user: the process's session's, else the caller's own.
  probe.session_uid = pc.pid > 0 ? sessionUID(pc.pid) : caller_uid;
  probe.process = pc.agent.sub;
  probe.target = pc.target;
  probe.at = base::Now();
  const policy::Decision d = policy->Evaluate(probe);
  const std::string tier(d.tier);
  const std::string rule(d.RuleName());
  log.Info("policy evaluated", {{"agent", pc.agent.sub},
                                {"scope", pc.scope},
                                {"target", pc.target},
                                {"action", policy::String(d.action)},
                                {"tier", tier},
                                {"rule", rule}});
  if (d.action == Action::kAutoAllow) {
    const std::string reason = "policy.auto-allow:" + rule;
    auto ttl = agentApprove(pc, kind, reason, "");
    if (!ttl) return agentDeny(pc, ttl.error().message());
    PermissionDecision out;
    out.allow = true;
    out.reason = reason;
    out.ttl = *ttl;
    return out;
  }
  if (d.action == Action::kDeny) return agentDeny(pc, "policy.deny:" + rule);
  return agentRequireAuth(ctx, pc, kind, tier);
}

PermissionDecision Server::agentRequireAuth(const base::Context& ctx, const PermissionContext& pc, EventKind kind,
                                            const std::string& tier) {
  auto approver = pickAuth(tier);
  if (!approver) return agentDeny(pc, "no-authenticator-for-tier:" + tier);
  // No one is asked for an approval that could not be given.
  if (auditFailing()) return agentDeny(pc, std::string(kReasonAuditUnwritable));

  auth::PromptRequest req;
  req.detail = PromptText(pc.justification, kPromptDetailChars);
  if (!pc.target.empty()) req.detail += divergenceNote({pc.target});
  // The subject is the agent's own word: the title says so.
  req.title = fmt::format("Agent {} (unverified) wants {} on {}", AgentDisplay(pc.agent.sub, pc.agent.parent_agent),
                          enforcer::String(kind), PromptText(pc.target, kPromptTargetChars));
  req.scope = PromptText(pc.scope, kPromptNameChars);
  req.nonce = std::to_string(base::UnixNanos(base::Now()));

  auto approved = [&](const PermissionContext& p, const std::string& approver_kind) {
    auto ttl = agentApprove(p, kind, "user-approved", approver_kind);
    if (!ttl) return agentDeny(p, ttl.error().message());
    PermissionDecision out;
    out.allow = true;
    out.reason = "user-approved";
    out.ttl = *ttl;
    return out;
  };

  // The answer's decision, and the approver that drew the prompt told it.
  auto decide = [&](const base::Result<auth::Assertion>& answer, const PermissionContext& p) {
    if (auto refused = refusalOf(answer, p.pid, p.target, on_quarantine, log)) return agentDeny(p, *refused);
    return approved(p, approver->Kind());
  };
  auto told = [](const base::Result<auth::Assertion>& answer, PermissionDecision d) {
    if (answer) auth::TellOutcome(*answer, DecidedEnd(d.allow, "approved", d.reason));
    return d;
  };

  const DeferralConfig def = EffectiveDeferral();
  const bool defer = def.canDefer(pc.scope) && !pc.agent.public_key.empty();
  if (!defer) {
    auto [pctx, cancel] =
        base::WithTimeout(ctx, prompt_timeout > base::Duration::zero() ? prompt_timeout : kDefaultPromptTimeout);
    auto answer = approver->Prompt(pctx, req);
    cancel();
    return told(answer, decide(answer, pc));
  }

  // The prompt outlives this request: it runs on a task of its own under a
  // context of the pending lifetime, and either answers within the sync
  // window or is handed to the pending inbox.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<auth::Assertion>> answer;  // guarded by mu
    bool decided = false;                                  // guarded by mu
    std::string pending_id;                                // guarded by mu; empty: not handed over
  };
  auto sh = std::make_shared<Shared>();
  auto [pctx, pcancel] = base::WithTimeout(agent_root_.first, def.max_pending_ttl);
  PermissionContext kept = pc;
  kept.raw = nullptr;  // the request ends before the task does
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(agent_tasks_mu_);
    std::erase_if(agent_tasks_, [](const AgentTask& t) { return t.done->load(); });
    if (agent_tasks_.size() >= kMaxAgentTasks) {
      pcancel();
      return agentDeny(pc, "approver-busy");
    }
    agent_tasks_.push_back(AgentTask{done, std::jthread([this, sh, pctx, pcancel, approver, req, kept, kind, done] {
      auto answer = approver->Prompt(pctx, req);
      std::string id;
      {
        std::unique_lock lock(sh->mu);
        sh->answer = answer;
        sh->cv.notify_all();
        sh->cv.wait(lock, [&] { return sh->decided; });
        id = sh->pending_id;
      }
      if (!id.empty()) {
        // Handed to the inbox: the approver hears the decision from here.
        // The pending lifetime ran out (or the broker is stopping) first:
        // nothing is resolved; the store expires the entry.
        std::string end = "REFUSED: no longer pending";
        if (pctx.Done()) {
          // left as it is
        } else if (auto refused = refusalOf(answer, kept.pid, kept.target, on_quarantine, log)) {
          if (deferrals_.resolve(id, false, *refused)) (void)auditAgent("denied", kept, *refused, "", 0);
          end = DecidedEnd(false, "", *refused);
        } else if (deferrals_.beginResolve(id)) {
          auto ttl = agentApprove(kept, kind, "user-approved", approver->Kind());
          if (ttl) {
            deferrals_.finishResolve(id, true, "user-approved");
            end = DecidedEnd(true, "approved", "user-approved");
          } else {
            deferrals_.finishResolve(id, false, ttl.error().message());
            (void)auditAgent("denied", kept, ttl.error().message(), "", 0);
            end = DecidedEnd(false, "", ttl.error().message());
          }
        }
        if (answer) auth::TellOutcome(*answer, end);
      }
      pcancel();
      done->store(true);
    })});
  }

  std::unique_lock lock(sh->mu);
  if (sh->cv.wait_for(lock, def.sync_window, [&] { return sh->answer.has_value(); })) {
    sh->decided = true;
    auto answer = *sh->answer;
    sh->cv.notify_all();
    lock.unlock();
    pcancel();
    return told(answer, decide(answer, pc));
  }
  PendingRequest p;
  p.agent_subject = pc.agent.sub;
  p.agent_parent = pc.agent.parent_agent;
  p.agent_thumbprint = pc.agent.thumbprint;
  p.scope = pc.scope;
  p.target = pc.target;
  p.justification = pc.justification;
  // Open requests are capped per calling user, so one user's flood cannot
  // take every place in the inbox.
  p.session_id = fmt::format("agent-uid:{}", pc.raw ? pc.raw->caller_uid : -1);
  auto created = deferrals_.create(def.max_pending_ttl, std::move(p));
  sh->decided = true;
  if (created) sh->pending_id = created->id;
  sh->cv.notify_all();
  lock.unlock();
  if (!created) {
    pcancel();
    return agentDeny(pc, created.error().message());
  }
  log.Info("permission deferred to pending inbox", {{"agent", AgentDisplay(pc.agent.sub, pc.agent.parent_agent)},
                                                    {"scope", pc.scope},
                                                    {"target", pc.target},
                                                    {"pending", created->id}});
  PermissionDecision out;
  out.deferred = true;
  out.pending_id = created->id;
  return out;
}

PendingDecision Server::onPending(const base::Context&, const PendingContext& pc) {
  PendingDecision out;
  out.status = "notfound";
  if (pc.agent.thumbprint.empty()) return out;
  auto r = deferrals_.status(pc.id, pc.agent.thumbprint);
  if (!r) return out;
  switch (r->State()) {
    case DeferralState::kApproved:
      out.status = "approved";
      out.scope = r->scope;
      out.target = r->target;
      out.ttl = default_ttl;
      break;
    case DeferralState::kDenied:
      out.status = "denied";
      out.reason = r->Reason();
      break;
    default: out.status = "pending";
  }
  return out;
}

bool Server::onPendingCancel(const base::Context&, const PendingContext& pc) {
  if (pc.agent.thumbprint.empty()) return false;
  return deferrals_.cancel(pc.id, pc.agent.thumbprint);
}

size_t Server::openAgentPrompts() {
  std::lock_guard lock(agent_tasks_mu_);
  return std::count_if(agent_tasks_.begin(), agent_tasks_.end(), [](const AgentTask& t) { return !t.done->load(); });
}

void Server::stopAgentTasks() {
  agent_root_.second();
  std::vector<AgentTask> tasks;
  {
    std::lock_guard lock(agent_tasks_mu_);
    tasks.swap(agent_tasks_);
  }
  tasks.clear();  // joins; each prompt ends with its cancelled context
}

}  // namespace quorvance::broker
