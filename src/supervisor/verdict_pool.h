#pragma once
// The waits for the broker's verdicts on refused calls: standing workers,
// started as refusals need them and kept for the run, so a refusal costs
// neither a new thread nor a new connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "net/http_client.h"
#include "supervisor/supervisor.h"
#include "supervisor/tracees.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

// A refused call waiting for the broker's verdict.
struct VerdictJob {
  int tid;
  long nr;
  uint64_t ticket;
  std::vector<int64_t> pids;  // its addressees
  std::string target;         // the path the call named, for its refusal line
};

class VerdictPool {
 public:
  VerdictPool(std::string broker_addr, std::shared_ptr<WrapperLog> log, Completions& completions,
              const std::atomic<bool>& stopping);
  ~VerdictPool() { Stop(); }
  VerdictPool(const VerdictPool&) = delete;
  VerdictPool& operator=(const VerdictPool&) = delete;

  // Queues a wait, starting a worker when none is idle; false when the
  // queue is full or the pool has stopped. The answer is posted as a
  // kVerdict completion.
  bool Submit(VerdictJob job);
  // Joins the workers; the run's stopping flag, which aborts their waits,
  // is set first. The jobs still queued are dropped with the tracees they
  // were for.
  void Stop();

 private:
  // Verdict workers standing at most. Each holds one wait at a time, and a
  // verdict that waits for a person holds it long: enough of them that
  // such waits do not queue the rule-decided ones behind them, well under
  // the broker's long-poll budget per user.
  static constexpr size_t kMaxWorkers = 32;
  // Refused calls waiting for a worker; each is a stopped thread of the tree.
  static constexpr size_t kMaxQueued = 1 << 16;

  void work();
  Completion run(const VerdictJob& job, net::Client& client);
  base::Result<Verdict> waitAny(const std::vector<int64_t>& pids, int64_t tid, const std::string& target,
                                net::Client& client);

  const std::string broker_;
  const std::shared_ptr<WrapperLog> log_;
  Completions& completions_;
  const std::atomic<bool>& stopping_;

  std::mutex mu_;  // guards the four below
  std::condition_variable cv_;
  std::deque<VerdictJob> jobs_;
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> workers_;
  // The waits of a job with several addressees, one thread each.
  base::TaskGroup races_{std::numeric_limits<size_t>::max()};
};

}  // namespace quorvance::supervisor
