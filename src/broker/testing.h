#pragma once
// Stand-ins shared by the broker's tests: a recording audit log, a scripted
// approver and an enforcer whose pre-authorisation can be made to fail.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "auth/auth.h"
#include "enforcer/noop/noop.h"

namespace quorvance::broker::testing {

class RecordingAudit : public audit::Appender {
 public:
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu_);
    if (full) {
      health_.unrecorded++;
      health_.error = "write audit log: No space left on device";
      return base::Fail(health_.error);
    }
    health_ = {};
    entries_.push_back(std::move(e));
    return base::Ok();
  }
  audit::AppendHealth Health() const override {
    std::lock_guard lock(mu_);
    return health_;
  }
  std::vector<audit::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // While set, every append fails as on a full file system.
  std::atomic<bool> full{false};

 private:
  mutable std::mutex mu_;
  std::vector<audit::Entry> entries_;  // guarded by mu_
  audit::AppendHealth health_;         // guarded by mu_
};

// Keeps every decision an approval is told of.
class RecordedOutcome : public auth::Outcome {
 public:
  void Tell(std::string_view end) override {
    std::lock_guard lock(mu_);
    ends_.emplace_back(end);
  }
  std::vector<std::string> Ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ends_;  // guarded by mu_
};

// Answers every prompt with `word`, or fails with `fail` (or the operator's
// no, with refuses set); with hold set it
// waits for Release (or the prompt's end) before answering. Its approvals
// record the decisions they are told of (Told).
class ScriptedApprover : public auth::Authenticator {
 public:
  ScriptedApprover(std::string kind, std::string word) : kind_(std::move(kind)), word_(std::move(word)) {}
  bool Available() override {
    availability_asked++;
    return available;
  }
  std::string Kind() const override { return kind_; }
  base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    if (hold) {
      // Registered outside mu_: the callback takes it, and may run inline.
      auto reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      bool released;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ || ctx.Done(); });
        released = released_;
      }
      if (!released) return base::Fail(ctx.Err());
    }
    if (refuses) return base::Fail(auth::kErrUserDenied);
    if (!fail.empty()) return base::Fail(fail);
    auth::Assertion a;
    a.authenticator_kind = kind_;
    a.policy = word_;
    a.outcome = told_;
    return a;
  }
  // What the broker told of the decisions its approvals came to.
  std::vector<std::string> Told() const { return told_->Ends(); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n prompts have been asked.
  bool WaitPrompts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }
  std::vector<auth::PromptRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  bool available = true;
  std::atomic<int> availability_asked{0};  // calls of Available()
  bool hold = false;
  std::string fail;
  bool refuses = false;  // the operator answers no, as the terminal confirmer reports it

 private:
  const std::string kind_;
  const std::string word_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<auth::PromptRequest> requests_;  // guarded by mu_
  bool released_ = false;                      // guarded by mu_
  const std::shared_ptr<RecordedOutcome> told_ = std::make_shared<RecordedOutcome>();
};

// Accepts everything but pre-authorisation.
class FailingPreAuth : public enforcer::Enforcer {
 public:
  FailingPreAuth() = default;
  explicit FailingPreAuth(base::Error e) : err(std::move(e)) {}
  base::Error err{"map full"};
  base::Status Close() override { return base::Ok(); }
  base::Status PreAuthorize(const enforcer::PreAuth&) override { return base::Fail(err); }
  base::Status QuarantineBinary(const std::string&) override { return base::Ok(); }
  base::Status Respond(const std::string&, enforcer::Decision) override { return base::Ok(); }
  base::Status SetStopProtect(bool) override { return base::Ok(); }
  base::Status Start(const base::Context&, std::shared_ptr<enforcer::EventChannel>) override { return base::Ok(); }
  base::Status Unlock(base::Duration) override { return base::Ok(); }
  base::Status UnquarantineBinary(const std::string&) override { return base::Ok(); }
  base::Status Unwatch(uint32_t) override { return base::Ok(); }
  base::Status Watch(uint32_t) override { return base::Ok(); }
};

}  // namespace quorvance::broker::testing
