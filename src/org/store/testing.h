#pragma once
// What the roster store's tests and its dialers' tests share.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "org/store/converge.h"

namespace quorvance::org::store::testing {

// Counts roster-changed broadcasts and lets a test wait for them.
struct CountingAnnouncer : RosterAnnouncer {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;  // guarded by mu
  void BroadcastRosterChanged() override {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu);
    return n;
  }
  bool WaitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return n >= want; });
  }
};

}  // namespace quorvance::org::store::testing
