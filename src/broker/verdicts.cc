#include "broker/verdicts.h"

#include <charconv>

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

void VerdictWaiters::keepLocked(int64_t pid, VerdictMsg msg) {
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

void VerdictWaiters::notifyVerdict(int64_t pid, bool allowed, std::string reason) {
  VerdictMsg msg{allowed, std::move(reason)};
  std::lock_guard lock(mu_);
  auto it = waiters_.find(pid);
  if (it == waiters_.end()) {
    keepLocked(pid, std::move(msg));
    return;
  }
  std::shared_ptr<VerdictQueue> q = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) waiters_.erase(it);
  // Put while still holding the lock: a waiter that finds its queue gone
  // from the list can then rely on the verdict being in it.
  q->TrySend(std::move(msg));
}

std::optional<VerdictMsg> VerdictWaiters::takeKeptLocked(int64_t pid) {
  auto it = recent_.find(pid);
  if (it == recent_.end()) return std::nullopt;
  Recent r = std::move(it->second);
  recent_.erase(it);
  if (now() - r.at < kVerdictKeep) return std::move(r.msg);
  return std::nullopt;
}

std::optional<VerdictMsg> VerdictWaiters::takeKeptVerdict(int64_t pid) {
  std::lock_guard lock(mu_);
  return takeKeptLocked(pid);
}

std::variant<VerdictMsg, std::shared_ptr<VerdictQueue>> VerdictWaiters::registerOrTakeVerdict(int64_t pid) {
  std::lock_guard lock(mu_);
  if (auto kept = takeKeptLocked(pid)) return std::move(*kept);
  auto q = std::make_shared<VerdictQueue>(1);
  waiters_[pid].push_back(q);
  return q;
}

bool VerdictWaiters::unregisterVerdictWaiter(int64_t pid, const std::shared_ptr<VerdictQueue>& q) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(pid);
  if (it == waiters_.end()) return false;
  auto& list = it->second;
  bool removed = false;
  for (auto w = list.begin(); w != list.end(); ++w) {
    if (*w == q) {
      list.erase(w);
      removed = true;
      break;
    }
  }
  if (list.empty()) waiters_.erase(it);
  return removed;
}

VerdictWaiters::WaitResult VerdictWaiters::WaitVerdict(const base::Context& ctx, int64_t pid,
                                                       base::Duration timeout) {
  auto got = registerOrTakeVerdict(pid);
  if (auto* msg = std::get_if<VerdictMsg>(&got)) return {WaitOutcome::kVerdict, std::move(*msg)};
  auto q = std::get<std::shared_ptr<VerdictQueue>>(std::move(got));
  if (auto msg = q->RecvFor(ctx, timeout)) {
    unregisterVerdictWaiter(pid, q);
    if (ctx.Done()) {
      // The caller left as the verdict arrived: keep it for the next request.
      std::lock_guard lock(mu_);
      keepLocked(pid, std::move(*msg));
      return {WaitOutcome::kGone, {}};
    }
    return {WaitOutcome::kVerdict, std::move(*msg)};
  }
  WaitOutcome why = ctx.Done() ? WaitOutcome::kGone : WaitOutcome::kTimeout;
  if (unregisterVerdictWaiter(pid, q)) return {why, {}};
  // The verdict landed as this waiter gave up.
  auto late = q->TryRecv();
  if (!late) return {why, {}};
  if (why == WaitOutcome::kTimeout) return {WaitOutcome::kVerdict, std::move(*late)};
  std::lock_guard lock(mu_);
  keepLocked(pid, std::move(*late));
  return {why, {}};
}

size_t VerdictWaiters::waiterCount(int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(pid);
  return it == waiters_.end() ? 0 : it->second.size();
}

size_t VerdictWaiters::recentCount() const {
  std::lock_guard lock(mu_);
  return recent_.size();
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
