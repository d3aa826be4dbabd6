#pragma once
// The run's hold on its root's watch: a request the broker keeps open for as
// long as it serves (GET /v0/watch-hold). The kernel's watch lives and dies
// with the daemon, so the end of the hold is the end of the agent's
// supervision: the run then ends the agent's tree rather than let it go on
// unwatched. A connection's end is seen at once, unlike a periodic check,
// which would leave the tree unwatched until its next tick, and a new
// daemon behind the same address would answer it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::supervisor {

class BrokerHold {
 public:
  // Holds the watch of pid at the broker; done once the broker confirms it
  // within timeout. The broker's end is checked as for every other call.
  static base::Result<std::unique_ptr<BrokerHold>> Open(const std::string& broker_addr, uint32_t pid,
                                                        base::Duration timeout);
  ~BrokerHold() { Stop(); }
  BrokerHold(const BrokerHold&) = delete;
  BrokerHold& operator=(const BrokerHold&) = delete;

  // Calls lost once, from a thread of its own, when the hold ends before
  // Stop: the broker went away.
  void Watch(std::function<void()> lost);
  // Ends the hold (the root has ended): lost is not called after it
  // returns. Idempotent.
  void Stop();

 private:
  BrokerHold(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;  // eventfd: Stop wakes the watching thread
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace quorvance::supervisor
