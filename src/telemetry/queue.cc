#include "telemetry/telemetry.h"

namespace quorvance::telemetry {

bool RecordQueue::Send(const base::Context& ctx, Record r) {
  std::unique_lock lock(mu_);
  if (!closed_ && q_.size() >= cap_ && !ctx.Done()) {
    // Only a sender that has to wait pays for hearing of the context's end.
    lock.unlock();
    auto reg = ctx.OnDone([this] { wakeAll(); });
    lock.lock();
    ++send_waiting_;
    not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    --send_waiting_;
  }
  if (closed_ || ctx.Done()) return false;
  q_.push_back(std::move(r));
  bool wake = recv_waiting_ > 0;
  lock.unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

std::optional<Record> RecordQueue::Recv(const base::Context& ctx) { return recv(ctx, std::nullopt); }

std::optional<Record> RecordQueue::RecvFor(const base::Context& ctx, base::Duration d) {
  return recv(ctx, base::Clock::now() + d);
}

std::optional<Record> RecordQueue::recv(const base::Context& ctx, std::optional<base::Clock::time_point> until) {
  std::unique_lock lock(mu_);
  if (q_.empty() && !closed_ && !ctx.Done()) {
    lock.unlock();
    auto reg = ctx.OnDone([this] { wakeAll(); });
    lock.lock();
    ++recv_waiting_;
    auto ready = [&] { return closed_ || !q_.empty() || ctx.Done(); };
    if (until) {
      not_empty_.wait_until(lock, *until, ready);
    } else {
      not_empty_.wait(lock, ready);
    }
    --recv_waiting_;
  }
  if (q_.empty()) return std::nullopt;
  Record r = std::move(q_.front());
  q_.pop_front();
  // A waiting sender resumes once half the queue is free, so that it and
  // this side each run for many records per switch.
  bool wake = send_waiting_ > 0 && q_.size() <= cap_ / 2;
  lock.unlock();
  if (wake) not_full_.notify_all();
  return r;
}

void RecordQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void RecordQueue::Release() {
  std::unique_lock lock(mu_);
  bool wake = send_waiting_ > 0 && q_.size() < cap_;
  lock.unlock();
  if (wake) not_full_.notify_all();
}

size_t RecordQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

void RecordQueue::wakeAll() {
  // Taking the lock orders the wake after a waiter's check of its condition.
  { std::lock_guard lock(mu_); }
  not_empty_.notify_all();
  not_full_.notify_all();
}

}  // namespace quorvance::telemetry
