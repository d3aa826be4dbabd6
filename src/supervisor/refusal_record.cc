#include "supervisor/refusal_record.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "supervisor/broker_end.h"

namespace quorvance::supervisor {

namespace {

// The broker's words for a refusal of run's filter: the kernel's kind for
// the acts it refuses a watched process for good, and which road refused.
constexpr const char* kRefusalScope = "protect";
constexpr const char* kRefusalReason = "run-filter";

}  // namespace

RefusalRecorder::RefusalRecorder(std::string broker_addr, std::shared_ptr<WrapperLog> log, int64_t root)
    : broker_(std::move(broker_addr)), log_(std::move(log)), root_(root) {}

void RefusalRecorder::Record(int64_t pid, std::string call, std::string target) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (jobs_.size() < kMaxQueued) {
      jobs_.push_back(Job{pid, std::move(call), std::move(target)});
      if (!worker_.joinable()) worker_ = std::jthread([this] { work(); });
      cv_.notify_one();
      return;
    }
    if (overflow_said_) return;
    overflow_said_ = true;
  }
  log_->Line(fmt::format("quorvance run: {} refused (pid {}) is not in the daemon's audit log: {} refusals wait for "
                         "the broker already",
                         call, pid, kMaxQueued));
}

void RefusalRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    give_up_ = std::chrono::steady_clock::now() + kDrainFor;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void RefusalRecorder::work() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closed, nothing left
    if (std::chrono::steady_clock::now() >= give_up_) {
      log_->Line(fmt::format("quorvance run: {} refusals are not in the daemon's audit log: the run ended before the "
                             "broker took them",
                             jobs_.size()));
      jobs_.clear();
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    post(job);
    lock.lock();
  }
}

void RefusalRecorder::post(const Job& job) {
  auto once = [&](int64_t pid) {
    base::JsonWriter w;
    w.BeginObject()
        .Member("pid", pid)
        .Member("scope", kRefusalScope)
        .Member("target", job.target)
        .Member("reason", kRefusalReason)
        .EndObject();
    // The run's end gives the last records a while, not the whole timeout.
    return PostToBroker(broker_, "/v0/refused", w.str(), kPostTimeout, [this] {
      std::lock_guard lock(mu_);
      return std::chrono::steady_clock::now() >= give_up_;
    });
  };
  auto r = once(job.pid);
  // A process that ended before the broker looked at it cannot be placed
  // in its tree: its refusal is recorded under the tree's root.
  if (r && r->status == 410 && job.pid != root_) r = once(root_);
  if (r && r->status == 204) return;
  log_->Line(fmt::format("quorvance run: {} refused (pid {}) is not in the daemon's audit log: {}", job.call, job.pid,
                         r ? fmt::format("HTTP {}: {}", r->status, base::TrimSpace(r->body)) : r.error().message()));
}

}  // namespace quorvance::supervisor
