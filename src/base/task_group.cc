#include "base/task_group.h"

namespace quorvance::base {

std::vector<std::jthread> TaskGroup::takeFinishedLocked() {
  std::vector<std::jthread> done;
  for (uint64_t id : finished_) {
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
  }
  finished_.clear();
  return done;
}

bool TaskGroup::Spawn(std::function<void()> fn) { return Spawn(std::move(fn), nullptr); }

bool TaskGroup::Spawn(std::function<void()> fn, std::function<void()> then) {
  // Declared before the lock, so these join (at once: they have returned)
  // after it is released.
  std::vector<std::jthread> done;
  std::lock_guard lock(mu_);
  done = takeFinishedLocked();
  // A task past its work counts no more, but its thread does until its then
  // has returned: at most twice the bound in threads.
  if (closed_ || tasks_.size() - released_ >= max_ || tasks_.size() >= 2 * max_) return false;
  uint64_t id = ++next_;
  tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn), then = std::move(then)]() mutable {
                   fn();
                   const bool had_then = static_cast<bool>(then);
                   if (had_then) {
                     {
                       std::lock_guard l(mu_);
                       ++released_;
                     }
                     then();
                   }
                   // What the task holds goes before it counts as finished:
                   // Spawn joins finished threads, possibly from a context's
                   // cancel callback, which a context dropped here would wait on.
                   fn = nullptr;
                   then = nullptr;
                   std::lock_guard l(mu_);
                   if (had_then) --released_;
                   finished_.push_back(id);
                 }));
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void TaskGroup::Join() {
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
    finished_.clear();
  }
  tasks.clear();  // joins, outside the lock the tasks take when they end
}

}  // namespace quorvance::base
