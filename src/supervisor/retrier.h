#pragma once
// Calls the kernel refused that the broker may yet approve: the refused
// call's thread is held at its exit while a verdict is awaited, then the
// call is issued again or let fail with its EPERM.

#include <sys/user.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/tracees.h"
#include "supervisor/verdict_pool.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

class Retrier {
 public:
  Retrier(std::string broker_addr, std::shared_ptr<WrapperLog> log, Tracees& tracees, Completions& completions,
          const std::atomic<bool>& stopping);

  // A system call stop (entry or exit) of tid.
  void HandleSyscallStop(int tid);
  // The verdict for a call held by HandleSyscallStop, with the registers
  // read at its refusal.
  void Finish(const Completion& c, std::optional<user_regs_struct> saved);
  void Stop() { verdicts_.Stop(); }

 private:
  std::vector<int64_t> addressees(int64_t tgid);

  const std::shared_ptr<WrapperLog> log_;
  Tracees& tracees_;
  VerdictPool verdicts_;
};

}  // namespace quorvance::supervisor
