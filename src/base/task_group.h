#pragma once
// A bounded set of tasks, each on a thread of its own, that a component
// starts from its handlers and joins at its stop. Finished threads are
// joined at the next start, so the set never holds more than its bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvance::base {

class TaskGroup {
 public:
  explicit TaskGroup(size_t max) : max_(max) {}
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; false, without running it, once the group is
  // closed or while max tasks are running.
  bool Spawn(std::function<void()> fn);
  // As Spawn, and then runs on the same thread once the task no longer
  // counts against the bound: a reply sent from it lets its caller start
  // the next task at once.
  bool Spawn(std::function<void()> fn, std::function<void()> then);
  // Admits no new task; tasks running go on.
  void Close();
  // Closes the group and returns once every task has ended: the caller
  // cancels what they wait on first. Idempotent.
  void Join();

 private:
  // Takes the threads that have returned out of the map; joined by the caller.
  std::vector<std::jthread> takeFinishedLocked();

  const size_t max_;
  std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  uint64_t next_ = 0;                       // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;  // guarded by mu_
  std::vector<uint64_t> finished_;          // guarded by mu_
  size_t released_ = 0;                     // tasks running their then; guarded by mu_
};

}  // namespace quorvance::base
