/*
 * Holds the record's teardown, its deferral settings and the periodic sweep of deferrals and
 * intents. Settings are a value and an override flag that change together under deferral_mu_;
 * readers get copies. The sweeper thread uses the record's members, so the destructor stops and
 * joins it, like the other tasks, while they still exist.
 */
#include "broker/server.h"

#include <set>

namespace quorvance::broker {

using namespace std::chrono_literals;

Server::~Server() {
  // The enforcer may outlive the record: it tells the waits here no more.
  if (answers_lost_acts_ && enforcer) enforcer->SetActLostHandler(nullptr);
  {
    std::lock_guard lock(root_ends_mu_);
    // Destroying it joins the follower thread, so no end callback runs after this.
    root_ends_.reset();
  }
  stopAgentTasks();
  std::vector<EndTask> tasks;
  {
    std::lock_guard lock(end_tasks_mu_);
    // Swapped out so that the joins below happen without end_tasks_mu_ held.
    tasks.swap(end_tasks_);
  }
  // All are asked to stop before the first join, so they wind down together, not one after
  // another.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  if (deferral_sweeper_.joinable()) {
    deferral_sweeper_.request_stop();
    deferral_sweeper_.join();
  }
  if (session_reaper_.joinable()) {
    session_reaper_.request_stop();
    session_reaper_.join();
  }
}

void Server::AnswerLostActs() {
  if (!enforcer) return;
  enforcer->SetActLostHandler([this](uint32_t act) { verdicts_.answerWaits(act, std::string(kReasonEventLost)); });
  answers_lost_acts_ = true;
}

DeferralConfig Server::EffectiveDeferral() const {
  DeferralConfig stored;
  bool overridden;
  {
    // Value and flag are copied under one lock, so they belong to the same setting.
    std::shared_lock lock(deferral_mu_);
    stored = deferral_;
    overridden = deferral_override_;
  }
  if (overridden) return stored.WithDefaults();
  DeferralConfig c;
  c.sync_window = 5s;
  c.max_pending_ttl = 300s;
  // The hook reads the roster file: called outside the lock, every time.
  if (deferral_baseline) {
    auto [secs, present] = deferral_baseline();
    // A baseline of (900, true) gives 900 s; (0, true), (-5, true) and (900, false) all leave 300
    // s.
    if (present && secs > 0) c.max_pending_ttl = std::chrono::seconds(secs);
  }
  return c;
}

bool Server::DeferralOverridden() const {
  std::shared_lock lock(deferral_mu_);
  return deferral_override_;
}

void Server::SetDeferral(DeferralConfig c) {
  std::unique_lock lock(deferral_mu_);
  deferral_ = std::move(c);
  deferral_override_ = true;
}

void Server::SetDeferralInherit() {
  std::unique_lock lock(deferral_mu_);
  deferral_ = DeferralConfig{};
  deferral_override_ = false;
}

DeferralConfig Server::GetDeferral() const {
  std::shared_lock lock(deferral_mu_);
  return deferral_;
}

std::vector<std::string> Server::approvalMethods(const std::string& action_class) const {
  if (approval_methods) {
    auto m = approval_methods(action_class);
    if (!m.empty()) return m;
  }
  return {"pin", "phone", "key"};
}

void Server::sweepIntents() {
  if (!intent) return;
  std::set<std::string> known;
  // Without a session store the set stays empty, and every id counts as unknown.
  if (sessions) {
    for (const auto& sess : sessions->ListIncludingRecent()) known.insert(sess.id);
  }
  // A session that has left the closed-session list takes its intents and
  // grants with it.
  intent->Sweep([&](const std::string& id) { return known.contains(id); });
}

void Server::startDeferralSweeper(base::Duration every) {
  // A later call does nothing, and its period is ignored.
  std::call_once(deferral_sweep_once_, [this, every] {
    deferral_sweeper_ = std::jthread([this, every](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is constantly false, so wait_for returns false both after a full period and
      // on a stop request; the second test tells them apart. A stop wakes the wait at once, and
      // the first sweep comes one period after the start.
      while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
        deferrals_.sweep();
        sweepIntents();
      }
    });
  });
}

}  // namespace quorvance::broker
