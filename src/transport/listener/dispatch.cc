/*
 * Takes the frames a peer sends on one link, decides whether that peer may ask for what they name,
 * and runs or answers them. Handle is the way in: an administrator's frame goes straight to
 * dispatch, while another peer's must first pass gate, which deals with refusals itself. dispatch
 * prefers a handler from the op table, then the few ops answered here, then a not-built reply.
 * TerminalBook keeps the payload a terminal was opened with, so that EndUncovered can judge
 * running terminals again when grants have changed.
 */
#include "transport/listener/dispatch.h"

#include <optional>

#include "base/json.h"
#include "org/roster.h"
#include "base/time.h"
#include "transport/listener/internal.h"
#include "transport/listener/member_rules.h"
#include "transport/listener/owners.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;

// Both ends are included. The order is that of the ops' byte values, so renumbering them changes
// what a range covers.
bool in(Op op, Op lo, Op hi) {
  return static_cast<uint8_t>(op) >= static_cast<uint8_t>(lo) && static_cast<uint8_t>(op) <= static_cast<uint8_t>(hi);
}

// Ops whose handlers this daemon does not have: a request is answered that
// it is not built, a push is dropped without a word.
bool notBuilt(Op op) {
  // Asked only after the op table and dispatch's own cases, so an op listed here that has a
  // handler in the table does not get this far.
  switch (op) {
    case Op::kAdminGet:
    case Op::kAdminMutate:
    case Op::kOrgPush:
    case Op::kOrgSlice:
    case Op::kBrokerSealAgent:
    case Op::kBrokerConfigAgentKeys:
    case Op::kBrokerReleaseMemory:
    case Op::kMemoryHostProbe:
    case Op::kMemoryHostEnable:
    case Op::kMemoryConfig:
    case Op::kMemoryHostCred:
    case Op::kMemoryHostTeardown:
    case Op::kMemoryEmbedConfig:
    case Op::kMemoryPoolExport:
    case Op::kPtyOpen:
    case Op::kPtyData:
    case Op::kPtyResize:
    case Op::kPtyClose:
    case Op::kPtyFilePush:
    case Op::kRosterPull:
    case Op::kVaultTeardown:
    case Op::kMachineInfo:
    case Op::kDaemonUpdate:
    case Op::kDaemonRollback:
    case Op::kArtifactPull:
    case Op::kPeerFetch:
    case Op::kSamlConfigPush:
    case Op::kSamlGet:
    case Op::kSamlPending:
    case Op::kSamlResolve:
      return true;
    default:
      // Covers whatever is numbered between the two ops as well, including an op added there
      // later.
      return in(op, Op::kPasswayEnable, Op::kBrokerReleaseAgent);
  }
}

// admin.get asking for "Pending.List".
bool isPendingList(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  return j && detail::StringMember(*j, "method") == "Pending.List";
}

// The session an admin.mutate "Session.End" names; nullopt for any other
// request.
std::optional<std::string> sessionToEnd(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  if (!j || detail::StringMember(*j, "method") != "Session.End") return std::nullopt;
  const nlohmann::json* p = base::FindMemberFold(*j, "params");
  // An empty string is not the same as nullopt: it means a Session.End that names no session. gate
  // refuses that for a member, whereas nullopt leaves the decision to the grant alone.
  if (!p || !p->is_object()) return std::string();
  return detail::StringMember(*p, "session_id");
}

}  // namespace

std::string NotBuiltReply(Op op) {
  base::JsonWriter w;
  w.BeginObject().Member("error", mux::String(op) + " not built yet").Member("code", "not_implemented").EndObject();
  return w.Take();
}

void Request::Reply(std::string_view payload) const {
  // Stream id 0 marks a push, which has no one waiting for an answer.
  if (frame.stream_id == 0) return;
  (void)link.reply(frame.stream_id, frame.op, payload);
}

Dispatcher::Dispatcher(Link link, Peer peer, std::shared_ptr<PromptPusher> pusher, org::store::RosterStore* roster,
                       base::Logger log, std::shared_ptr<const OpTable> ops, ConnEnv env)
    : link_(std::move(link)), peer_(std::move(peer)), pusher_(std::move(pusher)), roster_(roster),
      log_(std::move(log)), ops_(std::move(ops)), env_(std::move(env)) {}

int64_t Dispatcher::now() const { return env_.now ? env_.now() : base::UnixSeconds(base::Now()); }

// Checked for each frame of a peer that is not an administrator, so the last answer is kept and
// used again while the roster views and the clock's second are unchanged. Without an admission
// callback the peer counts as admitted.
bool Dispatcher::stillAdmitted() {
  if (!env_.admitted) return true;
  std::shared_ptr<const org::RosterViews> views;
  if (roster_) {
    if (auto v = roster_->Views()) views = *v;
  }
  int64_t t = now();
  // Comparing pointers is enough because admitted_views_ keeps the old views alive, so new ones
  // cannot take their address. The time is compared too, so an answer is not reused in a later
  // second. When no views could be had the pointer is null and the callback is asked again.
  if (views && views == admitted_views_ && t == admitted_at_) return admitted_;
  admitted_views_ = views;
  admitted_at_ = t;
  admitted_ = env_.admitted(peer_.key);
  return admitted_;
}

// Nothing is remembered here between calls, unlike stillAdmitted: the roster and the time are
// handed over afresh.
bool Dispatcher::memberGrant(const mux::Frame& f) const {
  return MemberAllowedAgentOp(roster_, f.op, f.payload, env_.own_key, peer_.key, now());
}

void TerminalBook::Opened(std::string_view stream_id, std::string_view open) {
  if (stream_id.empty()) return;
  std::lock_guard lock(mu_);
  std::string sid(stream_id);
  // A full book gives up its first entry to make room. An id already booked replaces its own
  // entry, so it pushes nothing out.
  if (open_.size() >= kMaxBookedTerminals && !open_.contains(sid)) open_.erase(open_.begin());
  open_[sid] = std::string(open);
}

void TerminalBook::Closed(std::string_view stream_id) {
  std::lock_guard lock(mu_);
  open_.erase(std::string(stream_id));
}

// Removes the terminals whose opening payload is no longer covered and returns their ids. The
// callback runs with the lock held, so it must not call back into the book.
std::vector<std::string> TerminalBook::Drop(const std::function<bool(std::string_view open)>& covered) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    if (covered(it->second)) {
      ++it;
      continue;
    }
    out.push_back(it->first);
    it = open_.erase(it);
  }
  return out;
}

void Dispatcher::Handle(mux::Frame f) {
  if (!peer_.admin && !gate(f)) return;
  // Noted before dispatch because only a member's open can start a terminal that a narrowed grant
  // should have stopped.
  const bool member_open = !peer_.admin && env_.terminals && f.op == Op::kPtyOpen;
  dispatch(f);
  // A grant narrowed while the terminal was opening found nothing to end
  // yet: judge the link's terminals again now that it runs, each by its
  // own open (this frame may have been refused, naming one that runs).
  if (member_open && !memberGrant(f)) (void)EndUncovered();
}

// Drop has taken the ids out and released its lock before any terminal is ended, so a close
// handler that reports back to the book does not block on it.
std::vector<std::string> Dispatcher::EndUncovered() {
  if (peer_.admin || !env_.terminals) return {};
  auto ended = env_.terminals->Drop([this](std::string_view open) {
    return MemberAllowedAgentOp(roster_, Op::kPtyOpen, open, env_.own_key, peer_.key, now());
  });
  for (const auto& sid : ended) endTerminal(sid);
  return ended;
}

// Tells the peer first, then closes the terminal on this side.
void Dispatcher::endTerminal(const std::string& stream_id) {
  log_.Warn("terminal no longer permitted by the member's grants; closed", {{"stream_id", stream_id}});
  base::JsonWriter w;
  w.BeginObject().Member("stream_id", stream_id).Member("reason", "not permitted by your grants").EndObject();
  (void)link_.push(Op::kPtyClose, w.str());
  base::JsonWriter c;
  c.BeginObject().Member("stream_id", stream_id).EndObject();
  // Goes to dispatch directly, as gate could refuse the close for the very grant that was lost.
  // Stream id 0 makes it a push, so no reply is sent for a request the peer never made.
  dispatch(mux::Frame{.op = Op::kPtyClose, .stream_id = 0, .payload = c.Take()});
}

void Dispatcher::reply(const mux::Frame& f, std::string_view payload) {
  if (f.stream_id == 0) return;
  // A reply that cannot be sent means the link is going; the read loop ends.
  (void)link_.reply(f.stream_id, f.op, payload);
}

bool Dispatcher::isOrgMachine() const {
  // Without a roster, or when its views cannot be read, the peer is no organisation machine, so
  // the ops that need one are refused.
  if (!roster_) return false;
  auto v = roster_->Views();
  if (!v) return false;
  // Only machines an administrator signed and approved: a member cannot
  // make its own device an organisation machine by listing it.
  return org::IsOrgMachine(**v, peer_.key);
}

bool Dispatcher::isRosterMember() const { return PeerIsRosterMemberConn(roster_, peer_.key); }

// Returns true when the frame may go on to dispatch. On false the frame is finished with: any
// answer has been sent here, and Handle does nothing more.
bool Dispatcher::gate(const mux::Frame& f) {
  const Op op = f.op;
  const std::string name = mux::String(op);
  auto refuse = [&](std::string_view msg, std::string_view answer, bool with_op) {
    if (with_op) {
      log_.Warn(msg, {{"op", name}});
    } else {
      log_.Warn(msg);
    }
    // An empty answer means that the refusal is only logged, as for the stream ops below.
    if (!answer.empty()) reply(f, answer);
    return false;
  };
  // A revocation shuts the member out of a connection it already holds.
  if (!stillAdmitted()) {
    log_.Warn("peer no longer admitted by the roster; connection closed", {{"op", name}});
    // Comes before the switch, so even a health check ends the connection of a peer that is no
    // longer admitted.
    if (link_.close) link_.close();
    return false;
  }
  switch (op) {
    // Open to any admitted peer, with no grant asked for.
    case Op::kHealth:
    case Op::kPromptResolve:
    case Op::kOrgPush:
    case Op::kOrgSlice:
      return true;
    case Op::kAdminGet:
      // Grants never reach the pending prompts: an empty list, and no noise.
      if (isPendingList(f.payload)) {
        reply(f, kEmptyPendingReply);
        return false;
      }
      if (memberGrant(f)) return true;
      return refuse("member peer attempted an unpermitted op — refused", kGrantsRefusal, true);
    case Op::kAdminMutate:
      if (memberGrant(f)) {
        // The run grant lets a member end its own sessions, not another's.
        auto sid = sessionToEnd(f.payload);
        if (!sid) return true;
        // For a Session.End the grant is not enough: the session's recorded owner must have this
        // peer's key. With no owner table, an empty id or an unknown session there is no owner to
        // compare, and the request falls through to the refusal.
        auto owner = env_.owners && !sid->empty() ? env_.owners->Owner(*sid) : std::nullopt;
        if (owner && *owner == peer_.key) return true;
      }
      return refuse("member peer attempted an unpermitted op — refused", kGrantsRefusal, true);
    case Op::kPtyData:
    case Op::kPtyResize:
    case Op::kPtyClose:
    case Op::kPtyFilePush:
      if (memberGrant(f)) return true;
      return refuse("member peer attempted an unpermitted op — refused", kGrantsRefusal, true);
    case Op::kPtyOpen: {
      if (memberGrant(f)) return true;
      log_.Warn("member peer attempted an unpermitted pty.open — refused");
      auto j = detail::DecodeObject(f.payload);
      std::string sid = j ? detail::StringMember(*j, "stream_id") : "";
      // The refusal goes out as a pty.close push naming the terminal, not as a reply to the frame.
      // Without an id there is nothing to name, so only the log shows it.
      if (!sid.empty()) {
        base::JsonWriter w;
        w.BeginObject().Member("stream_id", sid).Member("reason", "not permitted by your grants").EndObject();
        (void)link_.push(Op::kPtyClose, w.str());
      }
      return false;
    }
    case Op::kBrokerRelease:
    case Op::kBrokerReleaseAgent:
    case Op::kBrokerReleaseMemory:
      if (isOrgMachine()) return true;
      return refuse("non-machine peer attempted broker release — refused", kBrokerRefusal, false);
    case Op::kRosterPull:
      if (isOrgMachine()) return true;
      return refuse("non-machine peer attempted a roster pull — refused", kPullRefusal, false);
    case Op::kStreamOpen:
    case Op::kStreamData:
    case Op::kStreamClose:
      if (isOrgMachine()) return true;
      return refuse("non-machine peer attempted a stream op — refused", "", false);
    case Op::kArtifactPull:
      if (isOrgMachine()) return true;
      return refuse("non-machine peer attempted an artifact pull — refused", kArtifactRefusal, false);
    case Op::kBrokerSealAgent:
      if (isRosterMember()) return true;
      return refuse("non-member peer attempted an agent-key seal — refused", kSealRefusal, false);
    // An op not named above is refused, so a new op stays closed to members until it gets a case
    // here. Pairing claims and event subscriptions from them end here too.
    default:
      return refuse("member peer attempted a non-org op — refused", kOrgSyncRefusal, true);
  }
}

void Dispatcher::dispatch(const mux::Frame& f) {
  const Op op = f.op;
  // The table comes first, so a handler in it replaces the built-in answer for the same op, health
  // included. It is responsible for its own reply, through Request::Reply.
  if (const OpHandler* h = ops_ ? ops_->Find(op) : nullptr) {
    (*h)(Request{.peer = peer_, .frame = f, .link = link_, .pusher = pusher_, .log = log_, .own_key = env_.own_key});
    return;
  }
  switch (op) {
    case Op::kHealth:
      reply(f, f.payload);
      return;
    case Op::kPairClaim:
      // The listener has pinned this console on the proof before serving it
      // (or had pinned it already).
      reply(f, R"({"paired":true})");
      return;
    case Op::kPromptResolve:
      // Only the prompts pushed on this very connection can be settled here.
      if (pusher_) (void)pusher_->RouteResolve(f.payload);
      // The answer is the same whether or not a prompt was settled, and also when there is no
      // pusher.
      reply(f, "{}");
      return;
    case Op::kEventSubscribe:
      log_.Warn("event subscribe but no event bus wired");
      reply(f, kNoBusReply);
      return;
    case Op::kStreamOpen:
    case Op::kStreamData:
    case Op::kStreamClose:
      // Without byte streams on this connection they are dropped.
      if (env_.hub) env_.hub->HandleFrame(f);
      return;
    default:
      break;
  }
  // An op that is neither handled nor listed as not built is logged and gets no answer, even when
  // it came as a request.
  if (!notBuilt(op)) {
    log_.Warn("unexpected op", {{"op", mux::String(op)}, {"stream_id", f.stream_id}, {"payload_len", f.payload.size()}});
    return;
  }
  if (f.stream_id == 0) {
    // A request sent as a push is not answered; these four say so.
    switch (op) {
      case Op::kAdminGet:
        log_.Warn("OpAdminGet arrived as push (stream id 0) — dropping", {{"payload_len", f.payload.size()}});
        break;
      case Op::kAdminMutate:
        log_.Warn("OpAdminMutate arrived as push (stream id 0) — dropping", {{"payload_len", f.payload.size()}});
        break;
      case Op::kOrgPush:
        log_.Warn("OpOrgPush arrived as push (stream id 0) — dropping");
        break;
      case Op::kOrgSlice:
        log_.Warn("OpOrgSlice arrived as push (stream id 0) — dropping");
        break;
      default:
        break;
    }
    return;
  }
  // Only requests reach this point, so the peer learns at once that the op is missing and need not
  // wait for a reply.
  reply(f, NotBuiltReply(op));
}

}  // namespace quorvance::transport::listener
