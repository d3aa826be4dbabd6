/*
 * Carries approval questions to consoles and brings each answer back to the thread that asked.
 * IssuePrompt files a one-slot queue under the prompt id, pushes the prompt and waits;
 * RouteResolve takes that queue out and fills it, and Close ends the queues still waiting. The
 * registry chooses consoles by admin flag, session owner or approval key, and spreads notices and
 * duzo rows. Sends happen with no mutex of these classes held, so a slow link does not block the
 * shared state.
 */
#include "transport/listener/pusher.h"

#include <algorithm>

#include "base/json.h"
#include "transport/listener/internal.h"
#include "org/roster.h"

namespace quorvance::transport::listener {
namespace {

constexpr size_t kKeyBytes = 32;

// Used for the log only; the outcome carries the policy word unchanged. Words must match exactly,
// and anything else, the empty word included, is logged as not approved.
bool approvedWord(std::string_view w) {
  for (std::string_view a : {"once", "trust", "always", "approve", "trust-dir", "allow-once"}) {
    if (w == a) return true;
  }
  return false;
}

std::string promptPayload(const auth::RemotePrompt& p) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("prompt_id", p.id)
      .Member("kind", p.kind)
      .Member("title", p.title)
      .Member("detail", p.detail);
  if (!p.session_id.empty()) w.Member("session_id", p.session_id);
  if (!p.session_label.empty()) w.Member("session_label", p.session_label);
  if (!p.accepted_methods.empty()) {
    w.Key("accepted_methods").BeginArray();
    for (const auto& m : p.accepted_methods) w.String(m);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// ---- PromptPusher ----

PromptPusher::PromptPusher(PushFn push, base::Logger log, PusherRegistry* registry, std::string peer_key, bool admin)
    : push_(std::move(push)),
      log_(std::move(log)),
      registry_(registry),
      peer_key_(std::move(peer_key)),
      admin_(admin) {}

base::Result<auth::RemotePromptOutcome> PromptPusher::IssuePrompt(const base::Context& ctx,
                                                                  const auth::RemotePrompt& in) {
  auth::RemotePrompt p = in;
  if (p.id.empty()) p.id = auth::NewPromptID();
  if (p.id.empty()) return base::Fail("prompt id: random source failed");
  auto q = std::make_shared<Queue>(1);
  {
    // Entered before the push, because the answer may arrive while push_ is still running and
    // would find no waiter. Checking closed_ under the same lock means that either this call sees
    // the close or Close finds the entry and ends its queue.
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kErrPusherClosed);
    pending_[p.id] = q;
  }
  // Every way out forgets the prompt, unless a later prompt took the id.
  struct Forget {
    // The guard is declared after p and q, so it is destroyed while its references still hold. Its
    // destructor locks mu_, so no return below may happen with that mutex held.
    PromptPusher* self;
    const std::string& id;
    const std::shared_ptr<Queue>& q;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      auto it = self->pending_.find(id);
      if (it != self->pending_.end() && it->second == q) self->pending_.erase(it);
    }
  } forget{this, p.id, q};

  std::string payload = promptPayload(p);
  {
    std::lock_guard lock(mu_);
    // Noted before the send, so that a notice about this prompt already finds it here; the 257th
    // id pushes out the first.
    pushed_.push_back(p.id);
    if (pushed_.size() > kMaxRememberedPrompts) pushed_.pop_front();
  }
  if (auto s = push_(mux::Op::kPromptPush, payload); !s) return base::Wrap(s.error(), "send prompt push");
  log_.Info("prompt pushed to bridge", {{"prompt_id", p.id}, {"kind", p.kind}, {"title", p.title}, {"detail", p.detail}});

  // The wait ends in three ways: with an answer, with the end of ctx, or with the queue closed by
  // Close. Only the second is returned as an error, and Closed() tells it from the third.
  auto got = q->Recv(ctx);
  if (!got && !q->Closed()) {
    if (registry_) registry_->broadcastResolved(p.id, "expired");
    return base::Fail(ctx.Err());
  }
  // Closed with the connection: an empty answer, which approves nothing.
  auth::RemotePromptOutcome out = got.value_or(auth::RemotePromptOutcome{});
  if (!got) {
    log_.Info("prompt ended unanswered: the console went away", {{"prompt_id", p.id}, {"approved", false}});
  } else {
    log_.Info("prompt resolved by operator",
              {{"prompt_id", p.id}, {"policy", out.policy}, {"approved", approvedWord(out.policy)}});
  }
  if (registry_) {
    if (got) {
      registry_->broadcastResolved(p.id, out.policy);
    } else {
      registry_->broadcastGone(p.id);
    }
  }
  return out;
}

bool PromptPusher::RouteResolve(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  if (!j) return false;
  std::string id = detail::StringMember(*j, "prompt_id");
  if (id.empty()) return false;
  return tryResolve(id, detail::StringMember(*j, "policy"), detail::StringMember(*j, "method"));
}

bool PromptPusher::tryResolve(const std::string& id, const std::string& policy, const std::string& method) {
  std::shared_ptr<Queue> q;
  {
    // Finding and erasing under one lock lets a single answer win; a second one for the same id
    // finds nothing and gives false. True says that the answer is in the slot, not that the waiter
    // has read it.
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    q = std::move(it->second);
    pending_.erase(it);
  }
  // Only the caller that took the entry puts into its one slot.
  return q->TrySend(auth::RemotePromptOutcome{.prompt_id = id, .policy = policy, .method = method});
}

void PromptPusher::pushResolved(const std::string& id, const std::string& policy) {
  base::JsonWriter w;
  w.BeginObject().Member("prompt_id", id).Member("policy", policy).EndObject();
  (void)push_(mux::Op::kPromptResolve, w.str());
}

bool PromptPusher::pushedHere(const std::string& id) const {
  std::lock_guard lock(mu_);
  return std::find(pushed_.begin(), pushed_.end(), id) != pushed_.end();
}

void PromptPusher::SetAllowDuzo(std::function<bool(std::string_view program)> allow) {
  std::lock_guard lock(mu_);
  allow_duzo_ = std::move(allow);
}

bool PromptPusher::allowDuzo(std::string_view program) const {
  // Called on a copy with mu_ free, so the predicate can take locks of its own or call back into
  // this pusher.
  std::function<bool(std::string_view)> allow;
  {
    std::lock_guard lock(mu_);
    allow = allow_duzo_;
  }
  return allow && allow(program);
}

bool PromptPusher::waitsFor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return pending_.contains(id);
}

void PromptPusher::pushRosterChanged() { (void)push_(mux::Op::kRosterChanged, ""); }

void PromptPusher::Close() {
  std::map<std::string, std::shared_ptr<Queue>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(pending_);
  }
  // Closed after the lock is let go, since each woken IssuePrompt takes mu_ in its Forget.
  for (auto& [id, q] : taken) q->Close();
}

// ---- PusherRegistry ----

uint64_t PusherRegistry::Add(std::shared_ptr<PromptPusher> p) {
  if (!p) return 0;
  std::lock_guard lock(mu_);
  uint64_t id = ++seq_;
  by_.emplace(id, std::move(p));
  return id;
}

void PusherRegistry::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  by_.erase(id);
}

void PusherRegistry::SetApprovalResolver(ApprovalResolver r) {
  std::lock_guard lock(mu_);
  resolve_approval_ = std::move(r);
}

// The copied pointers keep the pushers alive through slow sends even when Remove runs meanwhile.
// They come in order of registration, which Pick and PickForSession build on.
std::vector<std::shared_ptr<PromptPusher>> PusherRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<PromptPusher>> out;
  out.reserve(by_.size());
  for (const auto& [id, p] : by_) out.push_back(p);
  return out;
}

ApprovalResolver PusherRegistry::resolver() const {
  std::lock_guard lock(mu_);
  return resolve_approval_;
}

void PusherRegistry::broadcastResolved(const std::string& id, const std::string& policy) {
  if (id.empty()) return;
  for (const auto& p : snapshot()) {
    if (p->admin() || p->pushedHere(id)) p->pushResolved(id, policy);
  }
}

void PusherRegistry::broadcastGone(const std::string& id) {
  if (id.empty()) return;
  for (const auto& p : snapshot()) {
    if ((p->admin() || p->pushedHere(id)) && !p->waitsFor(id)) p->pushResolved(id, "");
  }
}

void PusherRegistry::BroadcastRosterChanged() {
  for (const auto& p : snapshot()) p->pushRosterChanged();
}

// Packs the rows greedily, in order. Take a prefix of 30 bytes, the 2-byte suffix, a limit of 50
// and rows of 8, 8, 8 and 20 bytes: the first two make 30+8+1+8+2 = 49, the third would make 58
// and opens a new frame, and the fourth needs 52 even alone and is dropped. That leaves two
// payloads, of 49 and 40 bytes.
DuzoPushPayloads DuzoPushFrames(std::string_view fp, std::string_view program, const std::vector<std::string>& rows,
                                size_t limit) {
  DuzoPushPayloads out;
  base::JsonWriter head;
  head.BeginObject().Member("fp", fp).Member("program", program).Key("rows");
  const std::string prefix = head.str() + "[";
  constexpr std::string_view kSuffix = "]}";
  std::string cur;
  size_t in_cur = 0;
  auto flush = [&] {
    if (in_cur == 0) return;
    cur.append(kSuffix);
    out.payloads.push_back(std::move(cur));
    cur.clear();
    in_cur = 0;
  };
  for (const auto& r : rows) {
    if (prefix.size() + r.size() + kSuffix.size() > limit) {
      ++out.dropped;
      continue;
    }
    if (in_cur > 0 && cur.size() + 1 + r.size() + kSuffix.size() > limit) flush();
    if (in_cur == 0) {
      cur = prefix;
    } else {
      cur += ',';
    }
    cur += r;
    ++in_cur;
  }
  flush();
  return out;
}

size_t PusherRegistry::PushDuzo(std::string_view fp, std::string_view program, const std::vector<std::string>& rows) {
  if (rows.empty()) return 0;
  // Encoded once and sent unchanged to every allowed console.
  auto frames = DuzoPushFrames(fp, program, rows);
  if (frames.payloads.empty()) return frames.dropped;
  for (const auto& p : snapshot()) {
    // Asked once per console, ahead of its frames. Neither a refusal nor a failed send changes the
    // returned count, which is about size alone.
    if (!p->allowDuzo(program)) continue;
    for (const auto& payload : frames.payloads) {
      // A broken link fails for that console only.
      if (!p->pushDuzo(payload)) break;
    }
  }
  return frames.dropped;
}

int PusherRegistry::Connected() {
  int n = 0;
  for (const auto& p : snapshot()) n += p->admin() ? 1 : 0;
  return n;
}

// With three admin consoles, turn 4 gives 4 % 3 = 1, the second in order of registration. A pick
// with no admin connected uses up no turn.
std::shared_ptr<auth::RemotePromptChannel> PusherRegistry::Pick() {
  std::vector<std::shared_ptr<PromptPusher>> admins;
  for (auto& p : snapshot()) {
    if (p->admin()) admins.push_back(std::move(p));
  }
  if (admins.empty()) return nullptr;
  // No fixed preference: successive picks take turns.
  return admins[pick_turn_.fetch_add(1, std::memory_order_relaxed) % admins.size()];
}

// Goes by the owner's key alone and does not ask the resolver; among several connections with that
// key, the one registered first is taken.
std::shared_ptr<auth::RemotePromptChannel> PusherRegistry::PickForSession(const std::string& session_id) {
  auto owner = owners_ ? owners_->Owner(session_id) : std::nullopt;
  if (!owner) return nullptr;
  for (auto& p : snapshot()) {
    if (p->peerKey() == *owner) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<auth::RemotePromptChannel>> PusherRegistry::PickAllForSession(
    const std::string& session_id) {
  std::vector<std::shared_ptr<auth::RemotePromptChannel>> out;
  auto owner = owners_ ? owners_->Owner(session_id) : std::nullopt;
  if (!owner) return out;
  std::vector<std::string> wanted{*owner};
  if (auto r = resolver()) {
    // The resolver's keys replace the owner's rather than join them, so if none of them has 32
    // bytes, no console is picked.
    wanted.clear();
    for (auto& k : r(*owner).first) {
      if (k.size() == kKeyBytes) wanted.push_back(std::move(k));
    }
  }
  for (auto& p : snapshot()) {
    for (const auto& k : wanted) {
      if (p->peerKey() == k) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

bool PusherRegistry::ApprovalExclusive(const std::string& session_id) {
  auto r = resolver();
  if (!r) return false;
  auto owner = owners_ ? owners_->Owner(session_id) : std::nullopt;
  if (!owner) return false;
  return r(*owner).second;
}

std::pair<std::vector<std::string>, bool> ResolveApproval(org::store::RosterStore* roster, std::string_view owner) {
  std::pair<std::vector<std::string>, bool> fallback{{std::string(owner)}, false};
  if (!roster) return fallback;
  auto v = roster->Views();
  if (!v) return fallback;
  auto member = org::MemberByTransport(**v, owner);
  if (!member) return fallback;
  // Points into the roster held by v, so the key is copied out before v goes. Taking the smallest
  // id makes the choice independent of the order of the devices.
  const org::Device* best = nullptr;
  for (const auto& d : (*v)->roster().devices) {
    if (d.member != member->id || !d.approval_route || d.revoked) continue;
    if (!d.transport || d.transport->size() != kKeyBytes) continue;
    if (!best || d.id < best->id) best = &d;
  }
  // A member whose only approval device is revoked ends here too: the owner's own key is used
  // again, and not exclusively.
  if (!best) return fallback;
  return {{*best->transport}, true};
}

}  // namespace quorvance::transport::listener
