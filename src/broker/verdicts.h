#pragma once
// The rendezvous between the decision of a refused call and the supervisor
// that waits to retry it: per pid, a queue of waiters for the next verdict and
// a short memory of verdicts nobody was waiting for.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A verdict with no waiter is kept this long.
inline constexpr base::Duration kVerdictKeep = std::chrono::seconds(3);
// Kept verdicts held at most; past it the oldest goes, so a flood of verdicts
// for pids nobody asks about cannot grow the daemon's memory without limit.
inline constexpr size_t kRecentVerdictCap = 4096;

// One waiter: room for exactly one verdict.
using VerdictQueue = base::Channel<VerdictMsg>;

class VerdictWaiters {
 public:
  explicit VerdictWaiters(size_t recent_cap = kRecentVerdictCap) : cap_(recent_cap) {}

  // Replaces the system clock (tests).
  void setClock(std::function<base::Time()> now);

  // Hands the verdict to the oldest waiter of pid, or keeps it for 3 s.
  void notifyVerdict(int64_t pid, bool allowed, std::string reason);
  // A verdict kept for pid, taken; nothing is registered when there is none.
  std::optional<VerdictMsg> takeKeptVerdict(int64_t pid);
  // A verdict kept for pid (taken), or a new waiter queue (registered).
  std::variant<VerdictMsg, std::shared_ptr<VerdictQueue>> registerOrTakeVerdict(int64_t pid);
  // Removes the waiter; false when notifyVerdict already took it (its verdict
  // is then in the queue).
  bool unregisterVerdictWaiter(int64_t pid, const std::shared_ptr<VerdictQueue>& q);

  enum class WaitOutcome { kVerdict, kTimeout, kGone };
  struct WaitResult {
    WaitOutcome outcome;
    VerdictMsg msg;
  };
  // The long poll: a kept verdict at once, else the next verdict of pid
  // within timeout. A verdict that reaches a waiter whose caller has gone is
  // kept again for the next request, never lost.
  WaitResult WaitVerdict(const base::Context& ctx, int64_t pid, base::Duration timeout);

  size_t waiterCount(int64_t pid) const;
  size_t recentCount() const;

 private:
  struct Recent {
    VerdictMsg msg;
    base::Time at;
  };
  base::Time now() const;
  void keepLocked(int64_t pid, VerdictMsg msg);
  std::optional<VerdictMsg> takeKeptLocked(int64_t pid);
  void pruneRecentVerdictsLocked();

  const size_t cap_;
  mutable std::mutex mu_;
  std::function<base::Time()> now_;                                       // guarded by mu_
  std::map<int64_t, std::deque<std::shared_ptr<VerdictQueue>>> waiters_;  // guarded by mu_
  std::map<int64_t, Recent> recent_;                                      // guarded by mu_
};

// Query of the wait route. Errors carry the route's 400 texts: "pid is
// required", "pid must be a positive integer".
struct WaitVerdictQuery {
  int64_t pid = 0;
  base::Duration timeout{};
};
base::Result<WaitVerdictQuery> ParseWaitVerdictQuery(std::string_view pid, std::string_view timeout_ms);

}  // namespace quorvance::broker
