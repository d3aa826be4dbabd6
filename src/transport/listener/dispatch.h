#pragma once
// The op dispatcher of one served peer connection: an access gate for peers
// that are not pinned operator consoles, then the handler of each op. Runs
// on the connection's read loop, one frame at a time, in arrival order.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "org/store/store.h"
#include "transport/listener/owners.h"
#include "transport/listener/pusher.h"
#include "transport/mux/frame.h"
#include "transport/mux/stream.h"

namespace quorvance::transport::listener {

// Fixed refusal replies.
inline constexpr std::string_view kGrantsRefusal =
    R"({"error":"member connection: not permitted by your grants","code":"forbidden"})";
inline constexpr std::string_view kOrgSyncRefusal =
    R"({"error":"member connection: only org sync is permitted","code":"forbidden"})";
inline constexpr std::string_view kBrokerRefusal =
    R"({"error":"broker: authenticated org daemons only","code":"forbidden"})";
inline constexpr std::string_view kSealRefusal = R"({"error":"agent-key seal: org members only","code":"forbidden"})";
inline constexpr std::string_view kPullRefusal =
    R"({"error":"roster pull: authenticated org daemons only","code":"forbidden"})";
inline constexpr std::string_view kArtifactRefusal =
    R"({"error":"artifact pull: authenticated org daemons only","code":"forbidden"})";
inline constexpr std::string_view kNoBusReply = R"({"error":"daemon has no event bus","code":"not_implemented"})";
// What a member asking for the pending prompts sees: nothing.
inline constexpr std::string_view kEmptyPendingReply = R"({"data":[]})";

// {"error":"<op name> not built yet","code":"not_implemented"}
std::string NotBuiltReply(mux::Op op);

// Where the dispatcher answers: a reply on the request's stream, or a push.
struct Link {
  std::function<base::Status(uint32_t stream_id, mux::Op op, std::string_view payload)> reply;
  PushFn push;
  // Ends with the connection: tasks serving it wait on this.
  base::Context done;
  // Takes the connection down; may be empty.
  std::function<void()> close;
  // Names the link among the listener's links, for components that keep
  // state per link (0 outside a listener).
  uint64_t id = 0;
  // A push that waits for room on the link instead of overflowing it, for
  // bulk output; empty: push.
  PushFn push_paced;
  // Opens an "inference" stream towards the peer, served by its own model
  // server; empty or on a link without byte streams it fails with
  // kNoInferenceBridge.
  std::function<base::Result<std::shared_ptr<mux::Stream>>(const base::Context&)> dial_inference;
  // Told by the terminal relay when a terminal of this link has started
  // (with the pty.open that started it) and when it has ended; empty:
  // nobody keeps count.
  std::function<void(std::string_view stream_id, std::string_view open)> terminal_started;
  std::function<void(std::string_view stream_id)> terminal_ended;
};

inline constexpr std::string_view kNoInferenceBridge = "no inference bridge on this connection";

struct PeerInfo {
  std::string key;  // 32-byte static key of the remote end
  bool admin = false;
};

// One request that passed the gate, as a component's op handler sees it.
// Copyable: a handler whose work waits (a prompt, a dial) takes a copy onto
// a task of its own component; answers on a connection that has gone fail.
struct Request {
  PeerInfo peer;
  mux::Frame frame;
  Link link;
  std::shared_ptr<PromptPusher> pusher;  // this connection's
  base::Logger log;
  std::string own_key;  // this daemon's static key ("" when not known)

  // Answers on the request's stream; a push (stream id 0) gets no answer.
  void Reply(std::string_view payload) const;
};

// Runs on the connection's read loop, so it must not wait.
using OpHandler = std::function<void(const Request&)>;

// The handlers the daemon's components register for their ops, filled
// before the listener starts and read-only after.
class OpTable {
 public:
  void Set(mux::Op op, OpHandler h) { handlers_[op] = std::move(h); }
  const OpHandler* Find(mux::Op op) const {
    auto it = handlers_.find(op);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<mux::Op, OpHandler> handlers_;
};

// The terminals a member has running on one link, each with the pty.open
// that started it, so that a narrowed grant can end the ones it no longer
// covers. Kept by what the terminal relay reports (Link::terminal_started,
// terminal_ended), never by the pty.open and pty.close frames themselves: a
// refused open or a refusal's close may name a terminal that runs. Safe
// from any thread.
class TerminalBook {
 public:
  void Opened(std::string_view stream_id, std::string_view open);
  void Closed(std::string_view stream_id);
  // Takes out the terminals whose open covered no longer allows; gives
  // their stream ids.
  std::vector<std::string> Drop(const std::function<bool(std::string_view open)>& covered);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> open_;  // stream id -> pty.open payload; guarded by mu_
};

// A link's own terminals are bounded by the relay; this bounds the book
// should closes go missing.
inline constexpr size_t kMaxBookedTerminals = 256;

// What the gate and the dispatcher know of this daemon and connection
// beyond the peer itself.
struct ConnEnv {
  std::string own_key;  // this daemon's static key: the machine of member grants
  // Session owners, for a member ending a session; null: no session is
  // anyone's.
  std::shared_ptr<const OwnerTable> owners;
  // Whether the roster still admits a peer that is not pinned; null: always.
  // A peer the roster stopped admitting is disconnected at its next frame.
  std::function<bool(std::string_view key)> admitted;
  // This connection's byte streams; null: stream frames are dropped.
  std::shared_ptr<mux::StreamHub> hub;
  std::function<int64_t()> now;  // Unix seconds; null: the system clock
  // The member's open terminals; null: not kept (admin consoles).
  std::shared_ptr<TerminalBook> terminals;
};

class Dispatcher {
 public:
  using Peer = PeerInfo;
  // roster may be null (read as unreadable); pusher is this connection's;
  // ops may be null (no component handlers).
  Dispatcher(Link link, Peer peer, std::shared_ptr<PromptPusher> pusher, org::store::RosterStore* roster,
             base::Logger log, std::shared_ptr<const OpTable> ops = nullptr, ConnEnv env = {});

  void Handle(mux::Frame f);

  // Ends the member's terminals that its grants, as the roster stands now,
  // no longer cover (the peer is told, the terminal relay closes them);
  // gives their stream ids. Nothing for an admin console. Any thread.
  std::vector<std::string> EndUncovered();

 private:
  // Closes one terminal of this link as if the peer had asked.
  void endTerminal(const std::string& stream_id);
  // True when the frame may go on to its handler; otherwise it has been
  // answered (or not) as the gate says.
  bool gate(const mux::Frame& f);
  void dispatch(const mux::Frame& f);
  void reply(const mux::Frame& f, std::string_view payload);
  bool isOrgMachine() const;
  bool isRosterMember() const;
  bool memberGrant(const mux::Frame& f) const;
  // The roster still admits the peer; decided at most once a second per
  // roster version.
  bool stillAdmitted();
  int64_t now() const;

  const Link link_;
  const Peer peer_;
  const std::shared_ptr<PromptPusher> pusher_;
  org::store::RosterStore* const roster_;
  const base::Logger log_;
  const std::shared_ptr<const OpTable> ops_;
  const ConnEnv env_;

  // The last admission decision (read loop only).
  std::shared_ptr<const org::RosterViews> admitted_views_;
  int64_t admitted_at_ = 0;
  bool admitted_ = true;
};

}  // namespace quorvance::transport::listener
