#pragma once
// The Noise channel on TCP: a listener that runs the responder handshake on
// each accepted connection under a deadline, and a dialler that runs the
// initiator handshake towards a known static key.

#include <atomic>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/noise/noise.h"

namespace quorvance::transport::dial {

// The dialler's whole handshake; on the listener, how long a connection may
// stay silent.
inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(5);
// How long a connection may take to send the whole first handshake message,
// counted from its first byte: a forwarder that terminates TCP (ssh -L)
// accepts at once and may pass the first bytes seconds later.
inline constexpr base::Duration kDefaultFirstMessageTimeout = std::chrono::seconds(2);
// With key confirmation: how long the initiator has, once message 2 is
// written, to send its first transport message. That message comes one
// round trip after message 2 left, and a dialler gets message 2 at any
// round trip within its own whole limit: so no shorter than that limit,
// with a second more for the console to send.
inline constexpr base::Duration kDefaultConfirmTimeout = kDefaultHandshakeTimeout + std::chrono::seconds(1);
static_assert(kDefaultConfirmTimeout > kDefaultHandshakeTimeout);
// Handshakes that may run at once on one listener, each on a task of its
// own; a connection takes one only once it has sent a byte. At the cap the
// oldest refused handshake (a replay, a key not admitted) makes room for
// the newcomer, else the oldest connection that has not yet sent its whole
// first message, else the oldest one admitted but not yet confirmed; only
// when the tasks of evicted handshakes have not ended yet is the newcomer
// closed.
inline constexpr int kMaxConcurrentHandshakes = 64;
// Of those, the ones one source may hold (an IPv4 address, an IPv6 /64):
// a single host cannot take every slot from the others. At its own cap a
// source's newcomer makes room only from a refused handshake of the same
// source, else from one that has not sent its whole first message (nothing
// whole waiting on its stream either); when every one is further on, the
// newcomer waits without a task until one ends or its own time runs out.
inline constexpr int kMaxHandshakesPerSource = 8;
// Newcomers one source may have waiting so; past it the newest is closed.
inline constexpr size_t kMaxWaitingPerSource = 4 * kMaxHandshakesPerSource;
// Of those, the ones past message 1 that one initiator key may hold; a
// newcomer beyond it is refused (closed unanswered), and the handshakes
// already answered keep their time to confirm. A replayed first message,
// or one member dialling in a loop, holds no more than this.
inline constexpr size_t kMaxHandshakesPerKey = 2;
// Connections that have sent nothing yet, held by the accept loop without a
// task; past it the oldest goes. Further bounded by a quarter of the
// process's descriptor limit.
inline constexpr size_t kMaxSilentConnections = 4096;
// How often the listener's counts of refused and evicted connections are
// logged at most.
inline constexpr base::Duration kDefaultLogInterval = std::chrono::seconds(60);
// First messages remembered to refuse their replays: of every admitted key
// together, and of each key on its own (so that no key's handshakes push
// out another's), for at most kRememberedKeys keys.
inline constexpr size_t kRecentEphemerals = 4096;
inline constexpr size_t kRecentEphemeralsPerKey = 256;
inline constexpr size_t kRememberedKeys = 1024;

// The refusal of a handshake whose key holds kMaxHandshakesPerKey already.
inline constexpr base::Sentinel kErrKeyBusy{
    "dial: this initiator key's handshakes in progress are at their limit; the newest is refused"};

namespace internal {
// What a responder's handshake task has read of the first message, as it
// reads it.
struct Progress {
  std::atomic<bool> started{false};  // the task has begun its first read
  std::atomic<uint64_t> read{0};     // bytes read
  std::atomic<uint64_t> need{0};     // the first frame's length with its header, once read; 0 before
};
}  // namespace internal

// Returns the initiator keys allowed at this moment (absent: any key).
using AllowedFn = std::function<noise::AllowedKeys()>;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed, or the error of one that
  // failed ("dial.Accept handshake: ..."); after Close, noise::kErrClosed.
  // Handshakes run on a task per connection, so a silent client never holds
  // up the others.
  base::Result<noise::Accepted> Accept();
  std::string Addr() const { return addr_; }
  base::Status Close();

  // Runs the responder handshake on a stream that did not come through this
  // listener's socket (one relayed to it) under the same caps, deadlines and
  // eviction, counted under source. done gets the outcome on the
  // handshake's task and must hand any long work on; it is not called when
  // the stream is refused over the cap (at once, or when its wait for a
  // slot of its source runs out), evicted, or the listener is closed (the
  // stream is closed then). Returns without waiting.
  void Handshake(std::unique_ptr<noise::RawConn> raw, std::string source, noise::AllowedKeys allowed,
                 std::function<void(base::Result<noise::Accepted>)> done);

  // 0: kDefaultHandshakeTimeout; negative: no deadline. Set before the first
  // Accept.
  base::Duration handshake_timeout{0};
  // 0: kDefaultFirstMessageTimeout; negative: none. Counted from the first
  // byte. Set before the first Accept.
  base::Duration first_message_timeout{0};
  // 0: kDefaultConfirmTimeout; negative: none. Counted from message 2. Set
  // before the first Accept.
  base::Duration confirm_timeout{0};
  // Where connections refused over the caps, and handshakes closed to make
  // room, are counted: a warning on the first, then at most one per
  // log_interval (0: kDefaultLogInterval). Set before the first Accept.
  base::Logger log;
  base::Duration log_interval{0};
  // Key confirmation (noise::AcceptOptions): a handshake ends only with the
  // initiator's first transport message, within confirm_timeout and the
  // same caps.
  // Set before the first Accept.
  bool confirm_key = false;
  // 0: kRecentEphemerals. Set before the first Accept.
  size_t recent_ephemerals = 0;
  // Silent connections held at once; 0: kMaxSilentConnections, or a
  // quarter of the descriptor limit when that is lower. Set before the
  // first Accept.
  size_t silent_limit = 0;

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(std::string_view, std::string_view, const noise::Identity&,
                                                        AllowedFn);
  Listener(int fd, std::string addr, noise::Identity local, AllowedFn allowed);
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(base::Result<noise::Accepted>)>;
  // A handshake in progress.
  struct InFlight {
    std::shared_ptr<noise::RawConn> raw;
    std::string source;
    std::string key;       // the initiator's static key, once message 1 is read and admitted
    bool heard = false;    // answered: message 2 (or the refusal) is being written
    bool evicted = false;  // closed to make room; no longer holds a slot
    std::shared_ptr<const internal::Progress> progress;
  };
  // A newcomer whose source holds all its slots, none of which may give
  // way: held without a task until a slot frees.
  struct Waiter {
    std::string source;
    std::string remote;
    std::optional<Clock::time_point> until;  // then closed
    int fd = -1;  // a direct connection: in the accept loop's poll set for its hang-up
    // A relayed stream, and what Handshake was given for it.
    std::shared_ptr<noise::RawConn> raw;
    noise::AllowedKeys allowed;
    std::function<void(base::Result<noise::Accepted>)> done;
  };
  enum class Slot { kTaken, kWait, kRefused };
  // A connection that has sent nothing yet: a descriptor in the accept
  // loop's poll set, no task.
  struct Silent {
    int fd = -1;
    std::string source;
    std::string remote;
    Clock::time_point since;
  };
  // The first messages one key sent lately (a short tag of each ephemeral
  // key, oldest first).
  struct KeyMemory {
    std::deque<uint64_t> seen;
    // Admitted by a list naming it (not only while any key was): only such
    // keys' memories are kept over another's.
    bool listed = false;
    uint64_t used = 0;  // when last looked at, by use_clock_
  };
  void acceptLoop();
  // The accept loop's parts; its thread only.
  void acceptPending(int ep);
  void addSilent(int ep, int fd, const sockaddr_storage& ss);
  void dropSilent(int ep, uint64_t id);
  void wokeSilent(int ep, uint64_t id);
  // Reports a failure from the accept loop, never waiting for room.
  void reportNow(base::Error err);
  // Takes a slot for source, evicting where a cap is reached the oldest
  // refused handshake, else the oldest connection not yet answered, else
  // (at the cap of all, not of the source) the oldest admitted and
  // unconfirmed (counted in *evicted, 0 when none was). kWait when the
  // source's own cap is reached and none of its handshakes may give way;
  // kRefused (and why in per_source) when no slot can be had. mu_ held.
  Slot takeSlotLocked(const std::string& source, bool* per_source, uint64_t* evicted);
  // Whether f may give way to a newcomer of its own source: refused, or
  // short of a whole first message with none waiting on its stream. mu_ held.
  bool givesWayToItsSourceLocked(const InFlight& f) const;
  // Queues a newcomer that must wait, or closes it when its source has
  // kMaxWaitingPerSource waiting, or the pool is full; false when closed. mu_ held.
  bool addWaiterLocked(Waiter w);
  // Starts the handshakes of waiters that can have a slot now, oldest first
  // by source, and closes those whose time ran out or whose peer hung up
  // (hung_up, a waiter's id). The accept loop's thread.
  void serveWaiters(int ep, std::optional<uint64_t> hung_up);
  // Closes a waiter that will not be served. mu_ held for the map.
  void dropWaiterLocked(int ep, std::map<uint64_t, Waiter>::iterator it);
  // Tells the accept loop to look at its waiters again.
  void kickWaiters();
  // Starts the accept loop once.
  void startLoop();
  // A direct connection that spoke, with its slot taken.
  void startDirect(int fd, std::string source, std::string remote);
  // Closes a handshake to make room and gives back its slot. mu_ held.
  void evictLocked(InFlight& f);
  // Notes the initiator key of handshake id: kErrReplayed for a first
  // message whose ephemeral key was seen before, kErrKeyBusy when the key
  // holds kMaxHandshakesPerKey already. listed: the key was admitted by a
  // list that names it.
  base::Status keyRead(uint64_t id, std::string_view key, std::string_view ephemeral, bool listed);
  // The memory of key, made (dropping another's when full) if missing. mu_ held.
  KeyMemory& keyMemoryLocked(std::string_view key, bool listed);
  // Counts a refusal over the cap, or notes an eviction; each warns on the
  // first and every hundredth.
  void refused(const std::string& remote, bool per_source);
  void noteEvicted(const std::string& remote, uint64_t n, bool silent = false);
  // Whether a count under msg is due to be logged, the first always.
  bool logDue(const std::string& msg);
  // raw_fd: the socket's own handle for deadlines; null for a relayed
  // stream, whose deadlines close it instead.
  void startHandshake(std::shared_ptr<noise::RawConn> raw, std::shared_ptr<noise::FdConn> raw_fd, std::string source,
                      noise::AllowedKeys allowed, Done done);
  void runHandshake(uint64_t id, std::shared_ptr<noise::RawConn> raw, std::shared_ptr<noise::FdConn> raw_fd,
                    std::shared_ptr<internal::Progress> progress, noise::AllowedKeys allowed, const Done& done);
  void reapFinished();

  const int fd_;
  const int wake_fd_;  // an eventfd that Close writes to end the accept loop
  const std::string addr_;
  const noise::Identity local_;
  const AllowedFn allowed_fn_;

  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::Channel<base::Result<noise::Accepted>> results_{16};
  bool loop_started_ = false;  // guarded by mu_
  std::jthread loop_;  // the accept loop; started by the first Accept or waiter, under mu_

  // The accept loop's own (its thread only).
  std::map<uint64_t, Silent> silent_;  // by age
  uint64_t next_silent_ = 0;
  bool accept_paused_ = false;  // after an accept failure, until resume_at_
  Clock::time_point resume_at_{};
  std::chrono::milliseconds accept_backoff_{5};

  std::mutex mu_;
  bool closed_ = false;                                          // guarded by mu_
  uint64_t next_task_ = 0;                                       // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;                       // guarded by mu_
  std::map<uint64_t, InFlight> in_flight_;  // by age; guarded by mu_
  std::vector<uint64_t> finished_;          // guarded by mu_
  int running_ = 0;       // handshake tasks not yet returned, evicted ones too; guarded by mu_
  int slots_ = 0;         // handshakes holding a slot (not evicted); guarded by mu_
  std::map<std::string, int> slots_by_source_;  // the same by source; guarded by mu_
  uint64_t refused_ = 0;  // connections closed over the cap; guarded by mu_
  uint64_t evicted_ = 0;  // handshakes closed to make room; guarded by mu_
  uint64_t evicted_silent_ = 0;  // silent connections closed to make room; guarded by mu_
  // Newcomers waiting for a slot of their source, by age; guarded by mu_.
  // Added by the accept loop and by Handshake, served and closed by the
  // accept loop only.
  std::map<uint64_t, Waiter> waiting_;
  std::map<std::string, size_t> waiting_by_source_;  // guarded by mu_
  uint64_t next_waiter_ = 0;                          // guarded by mu_
  std::atomic<size_t> waiters_{0};                    // waiting_.size(), read without mu_
  // When each kind of count was last logged (by message); guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point> logged_;
  // The ephemeral keys of the last admitted first messages, oldest first:
  // an initiator never sends one twice, a replay always does. Only admitted
  // keys enter, so a keyless flood cannot push an observed message out; and
  // each key has a memory of its own, which another key's handshakes cannot
  // flush. Guarded by mu_.
  std::set<std::string> recent_;
  std::deque<std::string> recent_order_;
  std::map<std::string, KeyMemory, std::less<>> key_memory_;
  uint64_t use_clock_ = 0;
  std::once_flag close_once_;
  base::Status close_result_;
};

// What a per-source cap counts a peer's address under.
std::string SourceOf(const sockaddr_storage& ss);

// network: "" or "tcp", "tcp4", "tcp6".
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                               const noise::Identity& local, AllowedFn allowed);

struct Dialer {
  base::Duration timeout{0};            // TCP connect limit; 0: only the context
  base::Duration handshake_timeout{0};  // 0: kDefaultHandshakeTimeout; negative: none
  noise::Identity local;
  std::string remote_static;  // the 32-byte key the responder must hold

  base::Result<std::unique_ptr<noise::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const;
};

base::Result<std::unique_ptr<noise::Conn>> Dial(const base::Context& ctx, std::string_view address,
                                                const noise::Identity& local, std::string_view remote_static);

// The dial step log; unset (nullopt) by default.
void SetDebugLogger(std::optional<base::Logger> logger);

}  // namespace quorvance::transport::dial
