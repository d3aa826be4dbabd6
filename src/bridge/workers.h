#pragma once
// The HTTP server's workers. A new connection goes to the worker that went
// idle last: its stack, caches and allocator arena are warm, where a shared
// condition variable tends to wake the longest idle thread, which may not
// have run at all yet (its first request then pays for a fresh arena and
// cold pages, many times a kept request's cost). Workers start as needed,
// up to the cap; past it, connections wait their turn in arrival order.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvance::bridge {

class WarmPool final : public httplib::TaskQueue {
 public:
  explicit WarmPool(size_t max_workers);
  ~WarmPool() override;
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends every worker and waits for them; once.
  // Nothing may be enqueued after it.
  void shutdown() override;

  // Workers started, and of them those waiting for work.
  size_t Started() const;
  size_t Idle() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_
  };
  void run(std::function<void()> first);

  const size_t max_;
  mutable std::mutex mu_;
  std::vector<Worker*> idle_;                 // guarded by mu_; last to go idle at the back
  std::deque<std::function<void()>> queue_;   // guarded by mu_; waiting for a worker
  std::vector<std::thread> threads_;          // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
};

}  // namespace quorvance::bridge
