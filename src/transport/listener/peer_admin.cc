/*
 * Serves a peer connection's admin reads, admin changes and event subscriptions, and applies the
 * roster's baseline to enforcement. Reads are answered within the handler, while changes, event
 * pumps and baseline updates run as tasks under one context that Stop cancels. A change gets its
 * own copy of the admin service, which names the actor and sends confirmation prompts back over
 * the same connection. Its reply is sent first and then examined to record an agent being enabled.
 */
#include "transport/listener/peer_admin.h"

#include <fmt/format.h>

#include "admin/core/requester.h"
#include "audit/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "org/roster.h"
#include "transport/listener/internal.h"
#include "transport/listener/member_rules.h"
#include "transport/peers/peers.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;
using namespace std::chrono_literals;

// Used when the configured mutation limit is zero or negative. It bounds the whole change,
// including the wait for a person to answer a prompt.
constexpr auto kMutationLimit = 60s;
constexpr auto kBaselineLimit = 30s;

// Gives "" for a payload that does not decode, which matches none of the method names it is
// compared with.
std::string methodOf(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  return j ? detail::StringMember(*j, "method") : std::string();
}

// "no answer within 60 s".
std::string noAnswerWithin(std::chrono::milliseconds limit) {
  // Whole seconds are printed as seconds and the rest as milliseconds: 60000 ms gives "60 s", 1500
  // ms gives "1500 ms".
  if (limit % std::chrono::seconds(1) == std::chrono::milliseconds::zero()) {
    return fmt::format("no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("no answer within {} ms", limit.count());
}

// Admin confirmations of a mutation go to the console that sent it. One
// left unanswered until the mutation's bound ends is refused as such, and
// audited: the operator asked for a change that did not happen.
class ConnectionIssuer final : public admin::core::PromptIssuer {
 public:
  // The service is held by reference, so it must outlive the issuer; handleMutate declares its
  // copy first for that reason. The limit is used only in the refusal's wording, as the deadline
  // itself comes from the context.
  ConnectionIssuer(std::shared_ptr<PromptPusher> p, const admin::core::Service& svc, std::chrono::milliseconds limit)
      : p_(std::move(p)), svc_(svc), limit_(limit) {}
  base::Result<admin::core::PromptOutcome> IssuePrompt(const base::Context& ctx, std::string_view kind,
                                                       const std::string& title, const std::string& detail) override {
    if (!p_) return base::Fail("no console on this connection");
    auth::RemotePrompt rp;
    rp.kind = std::string(kind);
    rp.title = title;
    rp.detail = detail;
    auto out = p_->IssuePrompt(ctx, rp);
    if (!out) {
      // Only an expired deadline becomes the "no answer" refusal. Other failures, a cancelled
      // context among them, go back with their own error and leave no audit entry here.
      if (!ctx.Done() || !ctx.Err().Is(base::kDeadlineExceeded)) return std::unexpected(out.error());
      std::string why = noAnswerWithin(limit_);
      if (svc_.audit_writer) {
        audit::Entry e;
        e.kind = "admin.denied";
        e.target = detail;
        e.actor = svc_.actor_from_ctx ? svc_.actor_from_ctx(ctx) : std::string();
        // The operator sees only the bare reason; the audit entry adds the prompt's title to say
        // which question went unanswered.
        e.reason = why + ": " + title;
        (void)svc_.audit_writer->Append(std::move(e));
      }
      return base::Fail(why);
    }
    return admin::core::PromptOutcome{.prompt_id = out->prompt_id, .policy = out->policy, .method = out->method};
  }

 private:
  std::shared_ptr<PromptPusher> p_;
  const admin::core::Service& svc_;
  const std::chrono::milliseconds limit_;
};

}  // namespace

PeerAdmin::PeerAdmin(const base::Context& ctx, PeerAdminDeps d) : d_(std::move(d)) {
  // A child context, so that cancel_ ends this object's tasks without touching the caller's
  // context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

// Gives false when the task was not taken. The caller must then answer the peer and release
// whatever it had set up, because fn will not run.
bool PeerAdmin::spawn(std::function<void(const base::Context&)> fn) {
  return tasks_.Spawn([this, fn = std::move(fn)] { fn(ctx_); });
}

// The order matters. Closing first keeps new tasks from arriving during shutdown, and cancelling
// before the join wakes event pumps, which would otherwise wait for the next event and hold up
// Join.
void PeerAdmin::Stop() {
  tasks_.Close();
  cancel_();
  tasks_.Join();
}

void PeerAdmin::Register(OpTable& t) {
  t.Set(Op::kAdminGet, [this](const Request& r) { handleGet(r); });
  t.Set(Op::kAdminMutate, [this](const Request& r) { handleMutate(r); });
  // handleSubscribe uses the bus without testing it, so the operation is registered only when
  // there is one. The handlers capture this object, which must outlive their use in the table.
  if (d_.bus) t.Set(Op::kEventSubscribe, [this](const Request& r) { handleSubscribe(r); });
}

void PeerAdmin::handleGet(const Request& r) const {
  // Replies are addressed by stream id, and 0 marks a push, so there is no request stream to
  // answer on.
  if (r.frame.stream_id == 0) {
    r.log.Warn("OpAdminGet arrived as push (stream id 0) — dropping", {{"payload_len", r.frame.payload.size()}});
    return;
  }
  std::string reply = r.peer.admin ? std::string() : memberDuzoData(r);
  // An empty string from memberDuzoData means that the general dispatcher is to answer; an admin
  // peer goes straight there.
  if (reply.empty()) reply = d_.service->DispatchGet(ctx_, r.frame.payload);
  if (methodOf(r.frame.payload) == "Sessions.List") {
    // Without an owner table each row counts as unowned, so a filtered listing comes out empty.
    static const OwnerTable kNoOwners;
    const OwnerTable& owners = d_.owners ? *d_.owners : kNoOwners;
    // Count and digest are taken before the filter may replace the reply, so the log line can show
    // both sizes, for example 3 before and 1 after.
    int64_t before = SessionsCount(reply);
    bool member = PeerIsRosterMember(d_.roster.get(), r.peer.key);
    std::string digest = SessionOwnersDigest(reply, owners);
    // A peer sees only the sessions it started, unless it is an operator
    // console that is no member.
    if (!r.peer.admin || member) reply = FilterSessionsForMember(reply, r.peer.key, owners);
    r.log.Info("sessions.list served", {{"isAdminPeer", r.peer.admin},
                                        {"rosterMember", member},
                                        {"peer", peers::ShortFingerprint(r.peer.key)},
                                        {"owners", digest},
                                        {"before", before},
                                        {"after", SessionsCount(reply)}});
  }
  if (auto st = r.link.reply(r.frame.stream_id, r.frame.op, reply); !st) {
    r.log.Warn("admin-get reply failed", {base::ErrAttr(st.error()), {"resp_len", reply.size()}});
  }
}

// Returns "" to leave the request to the dispatcher, or else a finished reply: a refusal, an error
// or the data limited to what the member may see.
std::string PeerAdmin::memberDuzoData(const Request& r) const {
  auto program = DuzoDataProgram(r.frame.payload);
  if (!program) return "";
  std::shared_ptr<const org::RosterViews> views;
  if (d_.roster) {
    if (auto v = d_.roster->Views()) views = *v;
  }
  // Read once, so that a single request judges each program against the same moment.
  const int64_t now = base::UnixSeconds(base::Now());
  // Holds the roster snapshot by shared pointer. If no roster could be read it answers false, so a
  // named program is refused.
  auto shown = [views, own = r.own_key, key = r.peer.key, now](std::string_view p) {
    return views && MemberMayDuzoProgram(*views, own, key, p, now);
  };
  // One program: the admin method answers it, once it is one of the
  // member's.
  if (!base::TrimSpace(*program).empty()) return shown(*program) ? "" : std::string(kGrantsRefusal);
  // Every program: only those of the member's categories, as if no other
  // were watched.
  if (!d_.service->duzo_data) return "";
  auto data = d_.service->duzo_data->DataOf(shown);
  if (!data) return admin::core::ReplyError("internal_error", data.error().message());
  return admin::core::ReplyData(*data);
}

void PeerAdmin::handleMutate(const Request& r) {
  if (r.frame.stream_id == 0) {
    r.log.Warn("OpAdminMutate arrived as push (stream id 0) — dropping", {{"payload_len", r.frame.payload.size()}});
    return;
  }
  // The request is copied into the task, which may still be waiting for a confirmation after this
  // handler has returned.
  bool started = spawn([this, r](const base::Context& ctx) {
    const std::chrono::milliseconds limit = d_.mutation_limit.count() > 0 ? d_.mutation_limit : kMutationLimit;
    auto [mctx, cancel] = base::WithTimeout(ctx, limit);
    // The actor of this call is the member behind the peer's key; a paired
    // console that is no member is named by its key, as it approves the
    // change on its own connection.
    admin::core::Service svc = *d_.service;
    std::string actor = d_.member_of ? audit::FormatActor(d_.member_of(r.peer.key), "") : std::string();
    // Reached when no member id is known for the key; the length test keeps a value that is not a
    // 32-byte key from being fingerprinted.
    if (actor.empty() && r.peer.key.size() == 32) actor = peers::ShortFingerprint(r.peer.key);
    svc.actor_from_ctx = [actor](const base::Context&) { return actor; };
    ConnectionIssuer issuer(r.pusher, svc, limit);
    admin::core::RequesterScope requester(r.peer.key, r.peer.admin);
    std::string reply = svc.DispatchMutate(mctx, &issuer, r.frame.payload);
    (void)r.link.reply(r.frame.stream_id, r.frame.op, reply);
    // Done after the reply is sent, so the peer does not wait for the roster lookup and the audit
    // write.
    RecordAgentEnable(r.frame.payload, reply, r.peer.key, r.own_key);
    cancel();
  });
  if (!started) r.Reply(kBusyReply);
}

void PeerAdmin::handleSubscribe(const Request& r) {
  // Subscribed before the answer: every event after it reaches the peer.
  auto sub = d_.bus->Subscribe(kEventQueue);
  bool started = spawn([r, sub](const base::Context& ctx) {
    // The pump ends with the connection, through link.done, or with Stop, through the hook on the
    // task's context below. Either one wakes a pending Recv.
    auto [pump_ctx, cancel] = base::WithCancel(r.link.done);
    auto on_stop = ctx.OnDone([cancel = cancel] { cancel(); });
    for (;;) {
      auto e = sub.events->Recv(pump_ctx);
      if (!e) {
        // Recv also fails when the pump was cancelled, which is a normal end; only a failure
        // without cancellation is logged as the bus closing.
        if (!pump_ctx.Done()) r.log.Info("event bus closed; pump exiting");
        break;
      }
      if (auto st = r.link.push(Op::kEventPush, e->MarshalJSON()); !st) {
        r.log.Warn("event push failed; pump exiting", {base::ErrAttr(st.error())});
        break;
      }
    }
    // Each way out of the loop leads here, so the subscription is dropped whether the peer left, a
    // push failed or the bus closed.
    sub.cancel();
    on_stop.Reset();
    cancel();
  });
  if (!started) {
    // The pump never started, so its own clean-up will not run and the subscription must be ended
    // here.
    sub.cancel();
    r.Reply(kBusyReply);
    return;
  }
  r.Reply("{}");
  r.log.Info("event subscription started");
}

// Takes the key by value because the task may run after the caller's string is gone. If the task
// is refused, no baseline is applied by this call.
void PeerAdmin::RosterChanged(std::string own_key) {
  (void)spawn([this, own_key](const base::Context& ctx) { ApplyRosterBaseline(ctx, own_key); });
}

void PeerAdmin::ApplyRosterBaseline(const base::Context& ctx, std::string_view own_key) const {
  if (!d_.roster || !d_.service || !d_.service->policy_fleet || !d_.service->policy_fleet->store) return;
  auto views = d_.roster->Views();
  if (!views) return;
  auto machine = org::MachineByKey(**views, own_key);
  // A key that matches no machine in the roster leaves enforcement as it is, instead of syncing an
  // empty baseline over it.
  if (!machine) return;
  auto [allow, deny] = org::EffectiveBaseline(**views, machine->label);
  // Bounds the sync so that a stalled one cannot hold its task open for good; Stop also ends it,
  // through the parent context.
  auto [sync_ctx, cancel] = base::WithTimeout(ctx, kBaselineLimit);
  auto st = d_.service->policy_fleet->Sync(sync_ctx, allow, deny);
  cancel();
  if (!st) {
    d_.log.Warn("apply roster baseline to enforcement failed", {{"machine", machine->label}, base::ErrAttr(st.error())});
    return;
  }
  d_.log.Info("roster baseline applied to enforcement",
              {{"machine", machine->label}, {"allow", allow.size()}, {"deny", deny.size()}});
}

void PeerAdmin::RecordAgentEnable(std::string_view request, std::string_view reply, std::string_view peer_key,
                                  std::string_view own_key) const {
  // Called after each change, so other methods return here at once.
  if (methodOf(request) != "Agent.Provision") return;
  if (auto j = detail::DecodeObject(reply); j && !detail::StringMember(*j, "error").empty()) return;
  // Stays "an admin" unless the roster links the peer's transport key to a member. A member
  // without a name becomes "a member", and teams are appended, as in "Ann (team core, ops)".
  std::string enabler = "an admin", member_id, label;
  if (d_.roster) {
    if (auto views = d_.roster->Views()) {
      if (auto m = org::MemberByTransport(**views, peer_key)) {
        member_id = m->id;
        enabler = m->name.empty() ? "a member" : m->name;
        auto teams = org::MemberTeams(**views, m->id);
        if (!teams.empty()) enabler += " (team " + base::Join(teams, ", ") + ")";
      }
      // Looked up by this side's own key, not the peer's: it names the machine on which the agent
      // was enabled.
      if (auto machine = org::MachineByKey(**views, own_key)) label = machine->label;
    }
  }
  // With the machine known this reads, for example, "Ann (team core) enabled pi on lab-1"; without
  // it the sentence stops after "pi".
  std::string sentence = enabler + " enabled pi";
  if (!label.empty()) sentence += " on " + label;
  d_.log.Info("pi enabled", {{"by", enabler}, {"machine", label}});
  if (d_.audit) {
    audit::Entry e;
    e.kind = "agent.enabled";
    e.scope = "agent";
    e.target = "pi";
    e.reason = sentence;
    e.actor = audit::FormatActor(member_id, "");
    // A failed append is only logged: the change has already been made and answered, and the event
    // below still goes out.
    if (auto st = d_.audit->Append(std::move(e)); !st) {
      d_.log.Warn("audit append (agent enabled) failed", {base::ErrAttr(st.error())});
    }
  }
  if (d_.bus) {
    d_.bus->Emit(admin::events::NewAuditAdded(0, base::FormatRFC3339NanoLocal(base::Now()), "agent.enabled", "agent", "pi",
                                              0, "enabled", {{"by", enabler}, {"machine", label}}));
  }
}

}  // namespace quorvance::transport::listener
