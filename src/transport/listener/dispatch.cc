#include "transport/listener/dispatch.h"

#include "base/json.h"
#include "org/roster.h"
#include "transport/listener/internal.h"
#include "transport/listener/owners.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;

bool in(Op op, Op lo, Op hi) {
  return static_cast<uint8_t>(op) >= static_cast<uint8_t>(lo) && static_cast<uint8_t>(op) <= static_cast<uint8_t>(hi);
}

// Ops whose handlers this daemon does not have: a request is answered that
// it is not built, a push is dropped without a word.
bool notBuilt(Op op) {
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
      return in(op, Op::kPasswayEnable, Op::kBrokerReleaseAgent);
  }
}

// admin.get asking for "Pending.List".
bool isPendingList(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  return j && detail::StringMember(*j, "method") == "Pending.List";
}

}  // namespace

std::string NotBuiltReply(Op op) {
  base::JsonWriter w;
  w.BeginObject().Member("error", mux::String(op) + " not built yet").Member("code", "not_implemented").EndObject();
  return w.Take();
}

void Request::Reply(std::string_view payload) const {
  if (frame.stream_id == 0) return;
  (void)link.reply(frame.stream_id, frame.op, payload);
}

Dispatcher::Dispatcher(Link link, Peer peer, std::shared_ptr<PromptPusher> pusher, org::store::RosterStore* roster,
                       base::Logger log, std::shared_ptr<const OpTable> ops)
    : link_(std::move(link)), peer_(std::move(peer)), pusher_(std::move(pusher)), roster_(roster),
      log_(std::move(log)), ops_(std::move(ops)) {}

void Dispatcher::Handle(mux::Frame f) {
  if (!peer_.admin && !gate(f)) return;
  dispatch(f);
}

void Dispatcher::reply(const mux::Frame& f, std::string_view payload) {
  if (f.stream_id == 0) return;
  // A reply that cannot be sent means the link is going; the read loop ends.
  (void)link_.reply(f.stream_id, f.op, payload);
}

bool Dispatcher::isOrgMachine() const {
  if (!roster_) return false;
  auto v = roster_->Views();
  if (!v) return false;
  return (*v)->ActiveMachines().by_key.contains(peer_.key);
}

bool Dispatcher::isRosterMember() const { return PeerIsRosterMemberConn(roster_, peer_.key); }

bool Dispatcher::gate(const mux::Frame& f) {
  const Op op = f.op;
  const std::string name = mux::String(op);
  auto refuse = [&](std::string_view msg, std::string_view answer, bool with_op) {
    if (with_op) {
      log_.Warn(msg, {{"op", name}});
    } else {
      log_.Warn(msg);
    }
    if (!answer.empty()) reply(f, answer);
    return false;
  };
  switch (op) {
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
      [[fallthrough]];
    case Op::kAdminMutate:
    case Op::kPtyData:
    case Op::kPtyResize:
    case Op::kPtyClose:
    case Op::kPtyFilePush:
      // Member grants are not held by this daemon: nothing is permitted.
      return refuse("member peer attempted an unpermitted op — refused", kGrantsRefusal, true);
    case Op::kPtyOpen: {
      log_.Warn("member peer attempted an unpermitted pty.open — refused");
      auto j = detail::DecodeObject(f.payload);
      std::string sid = j ? detail::StringMember(*j, "stream_id") : "";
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
    default:
      return refuse("member peer attempted a non-org op — refused", kOrgSyncRefusal, true);
  }
}

void Dispatcher::dispatch(const mux::Frame& f) {
  const Op op = f.op;
  if (const OpHandler* h = ops_ ? ops_->Find(op) : nullptr) {
    (*h)(Request{.peer = peer_, .frame = f, .link = link_, .pusher = pusher_, .log = log_});
    return;
  }
  switch (op) {
    case Op::kHealth:
      reply(f, f.payload);
      return;
    case Op::kPromptResolve:
      // Only the prompts pushed on this very connection can be settled here.
      if (pusher_) (void)pusher_->RouteResolve(f.payload);
      reply(f, "{}");
      return;
    case Op::kEventSubscribe:
      log_.Warn("event subscribe but no event bus wired");
      reply(f, kNoBusReply);
      return;
    case Op::kStreamOpen:
    case Op::kStreamData:
    case Op::kStreamClose:
      // No byte streams on this connection: dropped.
      return;
    default:
      break;
  }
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
  reply(f, NotBuiltReply(op));
}

}  // namespace quorvance::transport::listener
