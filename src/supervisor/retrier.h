#pragma once
// Calls the kernel refused that the broker may yet approve: the refused
// call's thread is held at its exit while a verdict is awaited, then the
// call is issued again or let fail with its EPERM.

#include <sys/user.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "supervisor/refusal_record.h"
#include "supervisor/seccomp_filter.h"
#include "supervisor/tracees.h"
#include "supervisor/verdict_pool.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

class Retrier {
 public:
  // The quarantined program an exec names (tid, name, dirfd as the call
  // gave them), or empty: its refusal no verdict follows.
  using QuarantinedExec = std::function<std::string(int tid, const std::string& name, int dirfd)>;
  // Holds tid under ticket while its refusal of the quarantined target is
  // recorded with the broker, then posts a refusing verdict for it.
  using RecordQuarantined = std::function<void(int tid, uint64_t ticket, const std::string& target)>;
  Retrier(std::string broker_addr, std::shared_ptr<WrapperLog> log, Tracees& tracees, Completions& completions,
          const std::atomic<bool>& stopping, QuarantinedExec quarantined, RecordQuarantined record);

  // A system call stop (entry or exit) of tid.
  void HandleSyscallStop(int tid);
  // The filter's stop at a call the tree may not make that the tracer
  // refuses and names (kAnnounceData): the call fails with EPERM.
  void RefuseAnnounced(int tid);
  // The verdict for a call held by HandleSyscallStop, with the registers
  // read at its refusal and the path it named.
  // program: for an exec, the file it named when refused.
  void Finish(const Completion& c, std::optional<user_regs_struct> saved, const std::string& target,
              const std::optional<FileVersion>& program = std::nullopt);
  // pid (a process) has ended.
  void Forget(int pid);
  void Stop() {
    verdicts_.Stop();
    refusals_.Stop();
  }

 private:
  std::vector<int64_t> addressees(int64_t tgid);
  // Says once per call of the run that tid's call was refused and why,
  // and records a refusal the kernel would have reported once per process
  // and call.
  void announce(int tid, const Announced& a);
  // The quarantined path a refused exec named; empty when it named none.
  std::string quarantinedExec(int tid, long nr, const user_regs_struct& regs);
  // The path a refused call names, as the thread sees it (for its refusal line).
  static std::string callTarget(int tid, long nr, const user_regs_struct& regs);
  // The program a refused exec named, as it is now (at the refusal).
  static std::optional<FileVersion> execProgram(int tid, long nr, const user_regs_struct& regs);

  const std::shared_ptr<WrapperLog> log_;
  Tracees& tracees_;
  const QuarantinedExec quarantined_;
  const RecordQuarantined record_;
  VerdictPool verdicts_;
  RefusalRecorder refusals_;
  std::set<long> announced_;  // tracer thread only: the calls named so far
  // tracer thread only: (process, call) of the refusals recorded, until the
  // process ends
  std::set<std::pair<int64_t, long>> recorded_;
};

}  // namespace quorvance::supervisor
