#pragma once
// Bounds on what one local caller can take from the broker: request sizes,
// kernel watches per user, long polls, and the threads that serve
// connections.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "proc/lineage.h"

namespace quorvance::broker {

// Largest request body a route reads.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// The intent routes carry up to 256 resources of 4 KiB.
inline constexpr size_t kMaxIntentBodyBytes = 1 << 20;
// Longest target path of a permission request.
inline constexpr size_t kMaxTargetBytes = 4096;
// Longest id, label or other short text field.
inline constexpr size_t kMaxIdBytes = 256;

// The kernel's watch maps hold 16,384 processes; one user may fill a quarter,
// far above what a real agent tree (a parallel build included) reaches.
inline constexpr size_t kKernelWatchEntries = 16384;
inline constexpr size_t kMaxWatchesPerUID = kKernelWatchEntries / 4;

// Connections served at once outside long polls.
inline constexpr size_t kGeneralWorkers = 64;
// Long polls (wait-verdict, pairing status) held at once, per user and in all.
inline constexpr size_t kLongPollsPerUID = 64;
inline constexpr size_t kLongPollsTotal = 256;
// Long polls of watched processes count against their session's own budget,
// not their user's, and all of them together against at most half the
// total: an agent cannot use up its user's or root's.
inline constexpr size_t kLongPollsPerSession = 32;
inline constexpr size_t kLongPollsWatched = kLongPollsTotal / 2;
// Accepted connections waiting for a thread before accepting pauses.
inline constexpr size_t kQueuedConnections = 1024;

// What the broker refuses for its limits, logged at most once every
// `every` for each kind of refusal, with how many of that kind were
// refused since the last line.
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::steady_clock::duration every = std::chrono::seconds(10)) : every_(every) {}
  // why: the refusal's text, which names the limit (and the uid).
  void Refused(const base::Logger& log, const std::string& route, int status, const std::string& why);

 private:
  const std::chrono::steady_clock::duration every_;
  struct Kind {
    std::chrono::steady_clock::time_point last{};
    int64_t since = 0;  // refused since the last line
  };
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;  // guarded by mu_; by route and reply
};

// "<field> is longer than <n> bytes" when s is too long.
std::optional<std::string> tooLong(std::string_view field, const std::string& s, size_t max);

// Live watches per non-root user. A watch counts while its process lives;
// dead ones are dropped when a user reaches the cap.
class WatchQuota {
 public:
  explicit WatchQuota(size_t per_uid = kMaxWatchesPerUID) : per_uid_(per_uid) {}
  void setLimit(size_t per_uid);
  // Counts a watch of p for uid; false when uid already has the cap of live
  // watches. A pid counted already (same process) is not counted twice.
  bool Add(uid_t uid, proc::ProcessRef p);
  void Remove(uint32_t pid);
  size_t Count(uid_t uid) const;

 private:
  mutable std::mutex mu_;
  size_t per_uid_;                                              // guarded by mu_
  std::map<uint32_t, std::pair<uid_t, proc::ProcessRef>> by_pid_;     // guarded by mu_
  std::map<uid_t, size_t> per_uid_count_;                       // guarded by mu_
};

// Long polls held at once, per uid and in all; over either, the poll is
// refused at once rather than queued.
class LongPollBudget {
 public:
  LongPollBudget(size_t per_uid = kLongPollsPerUID, size_t total = kLongPollsTotal,
                 size_t per_session = kLongPollsPerSession, size_t watched = kLongPollsWatched)
      : per_uid_(per_uid), total_(total), per_session_(per_session), watched_(watched) {}

  // Gives its slot back when destroyed.
  class Ticket {
   public:
    Ticket(LongPollBudget* b, uid_t uid, std::string session) : b_(b), uid_(uid), session_(std::move(session)) {}
    Ticket(Ticket&& o) noexcept : b_(std::exchange(o.b_, nullptr)), uid_(o.uid_), session_(std::move(o.session_)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (b_) b_->release(uid_, session_);
    }

   private:
    LongPollBudget* b_;
    uid_t uid_;
    std::string session_;
  };

  // A ticket, or the reason for the refusal. session: for a watched
  // caller, the budget it counts against instead of its uid's (its session,
  // named as the refusal says it); empty for any other caller.
  std::variant<Ticket, std::string> Acquire(uid_t uid, const std::string& session = "");
  size_t Held() const;

 private:
  void release(uid_t uid, const std::string& session);

  const size_t per_uid_;
  const size_t total_;
  const size_t per_session_;
  const size_t watched_;
  mutable std::mutex mu_;
  size_t held_ = 0;                                // guarded by mu_
  size_t watched_held_ = 0;                        // guarded by mu_
  std::map<uid_t, size_t> by_uid_;                 // guarded by mu_
  std::map<std::string, size_t> by_session_;       // guarded by mu_
};

// Runs each task (one accepted connection) on a thread of its own, up to
// max_threads at once; more wait in a queue of max_queued, and Enqueue blocks
// (pausing accepts) while that is full. Threads are started as needed and
// kept until Shutdown.
class ConnectionPool {
 public:
  ConnectionPool(size_t max_threads, size_t max_queued) : max_threads_(max_threads), max_queued_(max_queued) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void Enqueue(std::function<void()> fn);
  // Runs what is queued, then joins every thread.
  void Shutdown();
  size_t Threads() const;

 private:
  void work();

  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool shutdown_ = false;                    // guarded by mu_
  std::vector<std::jthread> threads_;        // guarded by mu_
};

}  // namespace quorvance::broker
