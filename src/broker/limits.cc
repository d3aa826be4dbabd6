/*
 * Keeps one user or session from using up the broker: it caps field lengths, watched processes,
 * long polls and connection threads, and thins out the log of refusals. Each class guards its
 * counters with its own mutex. What Acquire counts, release must give back with the same uid and
 * session.
 */
#include "broker/limits.h"

#include <fmt/format.h>

namespace quorvance::broker {

// The limit is inclusive and in bytes; nullopt means the value fits.
std::optional<std::string> tooLong(std::string_view field, const std::string& s, size_t max) {
  if (s.size() <= max) return std::nullopt;
  return fmt::format("{} is longer than {} bytes", field, max);
}

void WatchQuota::setLimit(size_t per_uid) {
  std::lock_guard lock(mu_);
  per_uid_ = per_uid;
}

bool WatchQuota::Add(uid_t uid, proc::ProcessRef p) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(static_cast<uint32_t>(p.pid));
  if (it != by_pid_.end()) {
    // Pid and start time together identify a process, so adding the same one again succeeds
    // without counting twice.
    if (it->second.first == uid && it->second.second.start_time == p.start_time) return true;
    // The pid now names another process: the old watch went with it.
    --per_uid_count_[it->second.first];
    by_pid_.erase(it);
  }
  size_t& n = per_uid_count_[uid];
  if (n >= per_uid_) {
    // Dead processes are swept only when the uid is at its limit. With a limit of 2 and one of the
    // two dead, n drops to 1 and the new watch brings it back to 2.
    for (auto e = by_pid_.begin(); e != by_pid_.end();) {
      if (e->second.first == uid && !e->second.second.Alive()) {
        e = by_pid_.erase(e);
        --n;
      } else {
        ++e;
      }
    }
    if (n >= per_uid_) return false;
  }
  by_pid_[static_cast<uint32_t>(p.pid)] = {uid, p};
  ++n;
  return true;
}

void WatchQuota::Remove(uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return;
  if (--per_uid_count_[it->second.first] == 0) per_uid_count_.erase(it->second.first);
  by_pid_.erase(it);
}

size_t WatchQuota::Count(uid_t uid) const {
  std::lock_guard lock(mu_);
  auto it = per_uid_count_.find(uid);
  return it == per_uid_count_.end() ? 0 : it->second;
}

std::variant<LongPollBudget::Ticket, std::string> LongPollBudget::Acquire(uid_t uid, const std::string& session) {
  std::lock_guard lock(mu_);
  // A poll with a session counts against the session, watched and total limits, but not against
  // its uid.
  if (!session.empty()) {
    size_t& mine = by_session_[session];
    std::string why;
    if (mine >= per_session_) {
      why = "too many long polls for " + session;
    } else if (watched_held_ >= watched_) {
      why = "too many long polls of watched processes";
    } else if (held_ >= total_) {
      why = "too many long polls";
    }
    if (!why.empty()) {
      // The lookup above created a zero entry; dropping it keeps refused sessions from filling the
      // map.
      if (mine == 0) by_session_.erase(session);
      return why;
    }
    ++mine;
    ++watched_held_;
    ++held_;
    return Ticket(this, uid, session);
  }
  size_t& mine = by_uid_[uid];
  if (mine >= per_uid_) return fmt::format("too many long polls for uid {}", uid);
  if (held_ >= total_) {
    if (mine == 0) by_uid_.erase(uid);
    return std::string("too many long polls");
  }
  ++mine;
  ++held_;
  return Ticket(this, uid, "");
}

void LongPollBudget::release(uid_t uid, const std::string& session) {
  std::lock_guard lock(mu_);
  --held_;
  if (!session.empty()) {
    --watched_held_;
    if (--by_session_[session] == 0) by_session_.erase(session);
    return;
  }
  if (--by_uid_[uid] == 0) by_uid_.erase(uid);
}

size_t LongPollBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

ConnectionPool::~ConnectionPool() { Shutdown(); }

void ConnectionPool::Enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  has_room_.wait(lock, [&] { return queue_.size() < max_queued_ || shutdown_; });
  queue_.push_back(std::move(fn));
  // Compares with the queue length because a worker already notified still counts as idle until it
  // wakes. One idle worker and two queued items start another thread.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
  lock.unlock();
  has_work_.notify_one();
}

void ConnectionPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    has_work_.wait(lock, [&] { return !queue_.empty() || shutdown_; });
    --idle_;
    // After shutdown the wait also ends with work left, so workers leave only once the queue is
    // empty.
    if (queue_.empty()) return;  // shut down and drained
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked so that others can queue and take work meanwhile.
    lock.unlock();
    has_room_.notify_one();
    fn();
    lock.lock();
  }
}

void ConnectionPool::Shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  has_work_.notify_all();
  has_room_.notify_all();
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, since workers need the mutex to finish.
    threads.swap(threads_);
  }
  threads.clear();  // joins; each thread runs what is left in the queue first
}

size_t ConnectionPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void RefusalLog::Refused(const base::Logger& log, const std::string& route, int status, const std::string& why) {
  std::string key = route + "\n" + why;
  int64_t refused;
  {
    std::lock_guard lock(mu_);
    // The kinds are few (routes times limits times uids seen): bounded by
    // forgetting them all when they grow past what a host has.
    if (kinds_.size() > 4096) kinds_.clear();
    Kind& k = kinds_[key];
    ++k.since;
    auto now = std::chrono::steady_clock::now();
    // The first refusal of a kind is logged at once. Five more within the interval stay silent,
    // and the next one after it reports 6.
    if (k.last != std::chrono::steady_clock::time_point{} && now - k.last < every_) return;
    refused = k.since;
    k.since = 0;
    k.last = now;
  }
  log.Warn("request refused for a limit",
           {{"route", route}, {"status", status}, {"why", why}, {"refused_since_last_report", refused}});
}

}  // namespace quorvance::broker
