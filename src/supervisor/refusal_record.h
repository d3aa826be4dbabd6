#pragma once
// The calls the tree's filter refused before the kernel object could see
// them, recorded in the daemon's audit log as the kernel's own refusals of
// the same acts are named. Posted off the tracer thread: the refusing
// process never waits for its record.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

class RefusalRecorder {
 public:
  // root: the tree's root, under which a refusal is recorded when its own
  // process has ended before the broker could place it.
  RefusalRecorder(std::string broker_addr, std::shared_ptr<WrapperLog> log, int64_t root);
  ~RefusalRecorder() { Stop(); }
  RefusalRecorder(const RefusalRecorder&) = delete;
  RefusalRecorder& operator=(const RefusalRecorder&) = delete;

  // Queues the record of call (its name, for a failure's line), refused to
  // process pid, under the kernel's name for it (target). A record the
  // queue has no room for, or that fails, costs a line of the wrapper log.
  void Record(int64_t pid, std::string call, std::string target);
  // Gives the records still queued a short while to land, then drops the
  // rest and joins the worker.
  void Stop();

 private:
  // Records waiting for the worker: each is one process's first refusal
  // of a kind, so the queue fills only while the broker does not answer.
  static constexpr size_t kMaxQueued = 256;
  // How long one post may take, and how long the run's end waits for the
  // records still queued.
  static constexpr auto kPostTimeout = std::chrono::seconds(2);
  static constexpr auto kDrainFor = std::chrono::seconds(5);

  struct Job {
    int64_t pid;
    std::string call, target;
  };
  void work();
  void post(const Job& job);

  const std::string broker_;
  const std::shared_ptr<WrapperLog> log_;
  const int64_t root_;

  std::mutex mu_;  // guards the five below
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  bool overflow_said_ = false;
  std::chrono::steady_clock::time_point give_up_{std::chrono::steady_clock::time_point::max()};
  std::jthread worker_;  // started with the first record
};

}  // namespace quorvance::supervisor
