#include "broker/verdicts.h"

#include <charconv>
#include <iterator>

#include "base/json.h"

namespace quorvance::broker {

using namespace std::chrono_literals;

std::string VerdictMsg::ToJSON() const {
  std::string out = "{\"allowed\":";
  out += allowed ? "true" : "false";
  out += ",\"reason\":";
  base::AppendJsonString(out, reason);
  out += "}";
  return out;
}

void VerdictWaiters::setClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

base::Time VerdictWaiters::now() const { return now_ ? now_() : base::Now(); }

void VerdictWaiters::pruneRecentVerdictsLocked() {
  base::Time t = now();
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (t - it->second.at >= kVerdictKeep) {
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

void VerdictWaiters::pruneActVerdictsLocked() {
  // Kept in the order given, each for the same span: the stale are in front.
  base::Time t = now();
  while (!kept_acts_.empty() && t - kept_acts_.front().at >= kActVerdictKeep) {
    by_act_.erase(kept_acts_.front().act);
    kept_acts_.pop_front();
  }
}

void VerdictWaiters::keepLocked(int64_t pid, uint32_t act, VerdictMsg msg) {
  if (act != 0) {
    pruneActVerdictsLocked();
    if (auto it = by_act_.find(act); it != by_act_.end()) kept_acts_.erase(it->second);
    kept_acts_.push_back(KeptAct{act, std::move(msg), now()});
    by_act_[act] = std::prev(kept_acts_.end());
    while (kept_acts_.size() > act_cap_) {
      by_act_.erase(kept_acts_.front().act);
      kept_acts_.pop_front();
    }
    return;
  }
  recent_[pid] = Recent{std::move(msg), now()};
  pruneRecentVerdictsLocked();
  while (recent_.size() > cap_) {
    auto oldest = recent_.begin();
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    recent_.erase(oldest);
  }
}

void VerdictWaiters::notifyVerdict(int64_t pid, uint32_t act, bool allowed, std::string reason) {
  VerdictMsg msg{allowed, std::move(reason)};
  std::lock_guard lock(mu_);
  // A numbered act's verdict is for its own wait only: another waiter of the
  // same pid waits for another act (another thread's call, or a process of
  // the tree whose refusal may be reported under this one).
  auto hand = [&](auto& map, auto key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    std::shared_ptr<VerdictQueue> q = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) map.erase(it);
    // Put while still holding the lock: a waiter that finds its queue gone
    // from the list can then rely on the verdict being in it.
    q->TrySend(std::move(msg));
    return true;
  };
  if (act != 0 ? hand(act_waiters_, act) : hand(waiters_, pid)) return;
  keepLocked(pid, act, std::move(msg));
}

size_t VerdictWaiters::answerWaits(uint32_t act, std::string reason) {
  if (act == 0) return 0;
  std::lock_guard lock(mu_);
  auto it = act_waiters_.find(act);
  if (it == act_waiters_.end()) return 0;
  Waiters waits = std::move(it->second);
  act_waiters_.erase(it);
  for (const auto& q : waits) q->TrySend(VerdictMsg{false, reason});
  return waits.size();
}

std::optional<VerdictMsg> VerdictWaiters::takeKeptLocked(int64_t pid, uint32_t act) {
  if (act != 0) {
    auto it = by_act_.find(act);
    if (it == by_act_.end()) return std::nullopt;
    KeptAct k = std::move(*it->second);
    kept_acts_.erase(it->second);
    by_act_.erase(it);
    if (now() - k.at < kActVerdictKeep) return std::move(k.msg);
    return std::nullopt;
  }
  auto it = recent_.find(pid);
  if (it == recent_.end()) return std::nullopt;
  Recent r = std::move(it->second);
  recent_.erase(it);
  if (now() - r.at < kVerdictKeep) return std::move(r.msg);
  return std::nullopt;
}

std::optional<VerdictMsg> VerdictWaiters::takeKeptVerdict(int64_t pid, uint32_t act) {
  std::lock_guard lock(mu_);
  return takeKeptLocked(pid, act);
}

std::variant<VerdictMsg, std::shared_ptr<VerdictQueue>> VerdictWaiters::registerOrTakeVerdict(int64_t pid,
                                                                                             uint32_t act) {
  std::lock_guard lock(mu_);
  if (auto kept = takeKeptLocked(pid, act)) return std::move(*kept);
  auto q = std::make_shared<VerdictQueue>(1);
  if (act != 0) {
    act_waiters_[act].push_back(q);
  } else {
    waiters_[pid].push_back(q);
  }
  return q;
}

bool VerdictWaiters::unregisterVerdictWaiter(int64_t pid, const std::shared_ptr<VerdictQueue>& q, uint32_t act) {
  std::lock_guard lock(mu_);
  auto drop = [&](auto& map, auto key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    auto& list = it->second;
    bool removed = false;
    for (auto w = list.begin(); w != list.end(); ++w) {
      if (*w == q) {
        list.erase(w);
        removed = true;
        break;
      }
    }
    if (list.empty()) map.erase(it);
    return removed;
  };
  return act != 0 ? drop(act_waiters_, act) : drop(waiters_, pid);
}

VerdictWaiters::WaitResult VerdictWaiters::WaitVerdict(const base::Context& ctx, int64_t pid,
                                                       base::Duration timeout, uint32_t act,
                                                       const std::function<bool()>& lost) {
  auto got = registerOrTakeVerdict(pid, act);
  if (auto* msg = std::get_if<VerdictMsg>(&got)) return {WaitOutcome::kVerdict, std::move(*msg)};
  auto q = std::get<std::shared_ptr<VerdictQueue>>(std::move(got));
  // Asked only now: a loss from here on is answered through answerWaits.
  if (lost && lost()) {
    if (unregisterVerdictWaiter(pid, q, act)) return {WaitOutcome::kLost, {}};
    // Taken meanwhile: its verdict (or the loss's refusal) is in the queue.
    if (auto msg = q->TryRecv()) return {WaitOutcome::kVerdict, std::move(*msg)};
    return {WaitOutcome::kLost, {}};
  }
  if (auto msg = q->RecvFor(ctx, timeout)) {
    unregisterVerdictWaiter(pid, q, act);
    if (ctx.Done()) {
      // The caller left as the verdict arrived: keep it for the next request.
      std::lock_guard lock(mu_);
      keepLocked(pid, act, std::move(*msg));
      return {WaitOutcome::kGone, {}};
    }
    return {WaitOutcome::kVerdict, std::move(*msg)};
  }
  WaitOutcome why = ctx.Done() ? WaitOutcome::kGone : WaitOutcome::kTimeout;
  if (unregisterVerdictWaiter(pid, q, act)) return {why, {}};
  // The verdict landed as this waiter gave up.
  auto late = q->TryRecv();
  if (!late) return {why, {}};
  if (why == WaitOutcome::kTimeout) return {WaitOutcome::kVerdict, std::move(*late)};
  std::lock_guard lock(mu_);
  keepLocked(pid, act, std::move(*late));
  return {why, {}};
}

size_t VerdictWaiters::waiterCount(int64_t pid, uint32_t act) const {
  std::lock_guard lock(mu_);
  if (act != 0) {
    auto it = act_waiters_.find(act);
    return it == act_waiters_.end() ? 0 : it->second.size();
  }
  auto it = waiters_.find(pid);
  return it == waiters_.end() ? 0 : it->second.size();
}

size_t VerdictWaiters::recentCount() const {
  std::lock_guard lock(mu_);
  return recent_.size() + kept_acts_.size();
}

namespace {

// A decimal integer with an optional sign, as the route reads numbers.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<WaitVerdictQuery> ParseWaitVerdictQuery(std::string_view pid, std::string_view timeout_ms) {
  if (pid.empty()) return base::Fail("pid is required");
  auto p = parseInt(pid);
  if (!p || *p <= 0) return base::Fail("pid must be a positive integer");
  WaitVerdictQuery q{.pid = *p, .timeout = 60s};
  if (auto t = parseInt(timeout_ms); t && *t > 0) {
    q.timeout = std::chrono::milliseconds(std::min<int64_t>(*t, 300000));
  }
  return q;
}

}  // namespace quorvance::broker
