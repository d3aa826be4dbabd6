/*
 * Gives a job to a parked worker, else to a new thread, else to the queue, choosing under one
 * mutex. A worker empties the queue before it parks, and parks on its own condition variable so
 * that enqueue can wake exactly the one it picked.
 */
#include "bridge/workers.h"

#include <algorithm>

namespace quorvance::bridge {

// A cap of 0 becomes 1; otherwise jobs would queue with no worker to run them.
WarmPool::WarmPool(size_t max_workers) : max_(std::max<size_t>(max_workers, 1)) {}

WarmPool::~WarmPool() { shutdown(); }

void WarmPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(fn);
    lock.unlock();
    w->cv.notify_one();
    return;
  }
  if (threads_.size() < max_ && !stopping_) {
    threads_.emplace_back([this, first = std::move(fn)]() mutable { run(std::move(first)); });
    return;
  }
  queue_.push_back(std::move(fn));
}

void WarmPool::run(std::function<void()> job) {
  // Lives on this thread's stack, so its pointer must leave idle_ before run returns.
  Worker me;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&me);
    me.cv.wait(lock, [&] { return me.job || stopping_; });
    if (me.job) {
      // enqueue took this worker off the idle list when it handed it the job.
      job = std::move(me.job);
      me.job = nullptr;
      continue;
    }
    std::erase(idle_, &me);
    return;
  }
}

void WarmPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    threads.swap(threads_);
  }
  // Joined without the mutex, which workers need to finish.
  for (auto& t : threads) t.join();
}

size_t WarmPool::Started() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WarmPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace quorvance::bridge
