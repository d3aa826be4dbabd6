#pragma once
// The rendezvous between the decision of a refused call and the supervisor
// that waits to retry it. A verdict whose act the kernel numbered goes to the
// wait of that act alone (the wait names the refused call's thread, whose
// latest act it is), and is kept for as long as that wait may still come;
// one without a number goes to the oldest waiter of its pid, or is kept
// briefly for the next.

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/time.h"

namespace quorvance::broker {

struct VerdictMsg {
  bool allowed = false;
  std::string reason;

  // {"allowed":...,"reason":"..."}
  std::string ToJSON() const;
};

// A verdict without an act number, and no waiter, is kept this long: it can
// only be matched by its pid, and a later refusal of the same process must
// not take it for its own.
inline constexpr base::Duration kVerdictKeep = std::chrono::seconds(3);
// Kept verdicts without an act number held at most; past it the oldest goes,
// so a flood of verdicts for pids nobody asks about cannot grow the daemon's
// memory without limit.
inline constexpr size_t kRecentVerdictCap = 4096;
// A numbered act's verdict with no waiter is kept as long as `run` waits for
// a refused call (60 s from the refusal, which came before the verdict): its
// wait may reach the broker seconds late on a loaded host, and only that
// act's wait can take it.
inline constexpr base::Duration kActVerdictKeep = std::chrono::seconds(60);
// Numbered acts' verdicts kept at most; past it the oldest goes. Entries stay
// only until their wait comes (most within milliseconds); the ones nobody
// takes are refusals `run` does not retry or no `run` waits for, one per
// decision of the broker, each of which writes a signed audit record. For a
// live act's verdict to be pushed out, this many verdicts nobody claims
// would have to be decided between it and its wait, which arrives within
// seconds; the map stays within a few MiB.
inline constexpr size_t kActVerdictCap = 16384;

// One waiter: room for exactly one verdict.
using VerdictQueue = base::Channel<VerdictMsg>;

class VerdictWaiters {
 public:
  explicit VerdictWaiters(size_t recent_cap = kRecentVerdictCap, size_t act_cap = kActVerdictCap)
      : cap_(recent_cap), act_cap_(act_cap) {}

  // Replaces the system clock (tests).
  void setClock(std::function<base::Time()> now);

  // The verdict of a refused act of pid. act: the kernel's number of the
  // act (0: none); a numbered verdict goes to the oldest wait of that act,
  // or is kept for kActVerdictKeep, never to a wait of another act. One
  // without goes to the oldest waiter of pid, or is kept for kVerdictKeep.
  void notifyVerdict(int64_t pid, bool allowed, std::string reason) { notifyVerdict(pid, 0, allowed, std::move(reason)); }
  void notifyVerdict(int64_t pid, uint32_t act, bool allowed, std::string reason);
  // The refusal of every wait of act registered now, kept for none: for an
  // act whose event is lost after its wait began. A wait registered later
  // learns of the loss where it registers (WaitVerdict's lost). The number
  // of waits answered.
  size_t answerWaits(uint32_t act, std::string reason);
  // The verdict kept for act (when not 0), else for pid, taken; nothing is
  // registered when there is none.
  std::optional<VerdictMsg> takeKeptVerdict(int64_t pid, uint32_t act = 0);
  // As takeKeptVerdict, or a new waiter queue (registered).
  std::variant<VerdictMsg, std::shared_ptr<VerdictQueue>> registerOrTakeVerdict(int64_t pid, uint32_t act = 0);
  // Removes the waiter; false when notifyVerdict already took it (its verdict
  // is then in the queue).
  bool unregisterVerdictWaiter(int64_t pid, const std::shared_ptr<VerdictQueue>& q, uint32_t act = 0);

  enum class WaitOutcome { kVerdict, kTimeout, kGone, kLost };
  struct WaitResult {
    WaitOutcome outcome;
    VerdictMsg msg;
  };
  // The long poll: a kept verdict at once, else the next verdict of pid
  // within timeout. A verdict that reaches a waiter whose caller has gone is
  // kept again for the next request, never lost.
  // act: the number of the act waited for (0: the next verdict of pid).
  // lost, when given, is asked once the wait is registered: true ends it at
  // once (kLost), as no verdict will come; a loss after that reaches the
  // wait through answerWaits.
  WaitResult WaitVerdict(const base::Context& ctx, int64_t pid, base::Duration timeout, uint32_t act = 0,
                         const std::function<bool()>& lost = {});

  // Waits of pid's next verdict, or (act not 0) of act's.
  size_t waiterCount(int64_t pid, uint32_t act = 0) const;
  size_t recentCount() const;

 private:
  struct Recent {
    VerdictMsg msg;
    base::Time at;
  };
  struct KeptAct {
    uint32_t act;
    VerdictMsg msg;
    base::Time at;
  };
  using Waiters = std::deque<std::shared_ptr<VerdictQueue>>;
  base::Time now() const;
  void keepLocked(int64_t pid, uint32_t act, VerdictMsg msg);
  std::optional<VerdictMsg> takeKeptLocked(int64_t pid, uint32_t act);
  void pruneRecentVerdictsLocked();
  void pruneActVerdictsLocked();

  const size_t cap_;
  const size_t act_cap_;
  mutable std::mutex mu_;
  std::function<base::Time()> now_;                 // guarded by mu_
  std::map<int64_t, Waiters> waiters_;              // guarded by mu_; waits without an act
  std::unordered_map<uint32_t, Waiters> act_waiters_;  // guarded by mu_
  std::map<int64_t, Recent> recent_;                // guarded by mu_
  // Kept numbered verdicts, oldest first, and where each act's is.
  std::list<KeptAct> kept_acts_;                                       // guarded by mu_
  std::unordered_map<uint32_t, std::list<KeptAct>::iterator> by_act_;  // guarded by mu_
};

// Query of the wait route. Errors carry the route's 400 texts: "pid is
// required", "pid must be a positive integer".
struct WaitVerdictQuery {
  int64_t pid = 0;
  base::Duration timeout{};
};
base::Result<WaitVerdictQuery> ParseWaitVerdictQuery(std::string_view pid, std::string_view timeout_ms);

}  // namespace quorvance::broker
