#pragma once
// A bounded, closable queue between threads.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace quorvance::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel is closed or ctx ends first.
  bool Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // False when full or closed; never blocks.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives. Empty when the channel is closed and
  // drained, or ctx ends first.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    return popLocked(lock);
  }

  std::optional<T> RecvFor(const Context& ctx, Duration d) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, d, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    return popLocked(lock);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (q_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  // Wakes every waiter; values already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }
  void wake() {
    // Taking the lock orders the wake after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;  // guards q_, closed_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Fires every interval until its context ends; missed ticks are skipped.
class Ticker {
 public:
  explicit Ticker(Duration interval) : interval_(interval), next_(Clock::now() + interval) {}
  // Waits for the next tick; false once ctx is done.
  bool Wait(const Context& ctx) {
    if (ctx.WaitUntil(next_)) return false;
    auto now = Clock::now();
    next_ += interval_;
    if (next_ <= now) next_ = now + interval_;
    return true;
  }
  void Reset(Duration interval) {
    interval_ = interval;
    next_ = Clock::now() + interval;
  }

 private:
  Duration interval_;
  Clock::time_point next_;
};

}  // namespace quorvance::base
