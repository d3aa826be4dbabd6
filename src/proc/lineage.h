#pragma once
// What the daemon reads about local processes from /proc: parents, tracers,
// uids and start times.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::proc {

// The parent of pid from /proc/<pid>/status.
base::Result<uint32_t> readPPID(int64_t pid);

// While one lives on a thread, each process's parent (and tracer) is read
// from /proc once there: the ancestor walks of one request (the caller's
// holders, its watched tree, the broker's own ancestors) share what an
// earlier walk read. What was read holds for that request only, as any
// walk's answer does, so one lives for a request at most. Nested ones use
// the outer's.
class ParentMemo {
 public:
  ParentMemo();
  ~ParentMemo();
  ParentMemo(const ParentMemo&) = delete;
  ParentMemo& operator=(const ParentMemo&) = delete;

  struct Lineage {
    uint32_t ppid = 0;
    int64_t tracer = -1;  // -1: no TracerPid line
    int64_t uid = -1;     // real uid; -1: no Uid line
  };

 private:
  std::map<int64_t, Lineage>* outer_;
  std::map<int64_t, Lineage> seen_;
};

// Start time of pid in clock ticks since boot (field 22 of /proc/<pid>/stat);
// with the pid it names one process across pid reuse. 0 when unreadable.
uint64_t processStartTime(int64_t pid);
// Start time of thread tid of process pid, as processStartTime; 0 when
// unreadable or when tid is no thread of pid.
uint64_t threadStartTime(int64_t pid, int64_t tid);

// Whether pid is a kernel thread (PF_KTHREAD in its stat flags).
bool isKernelThread(int64_t pid);

// Real uid of pid, or empty when the process cannot be read (shared with
// a living ParentMemo as its parent is).
std::optional<uid_t> processUID(int64_t pid);

// Whether pid acts with root's rights by any of its user ids (real,
// effective, saved or file-system: one of them at 0 can become the others);
// empty when its status cannot be read or told. Read afresh, never from a
// ParentMemo.
std::optional<bool> processActsAsRoot(int64_t pid);

// A process pinned by its start time: the pid names the same process only
// while the start time still matches.
struct ProcessRef {
  int64_t pid = 0;
  uint64_t start_time = 0;
  bool Alive() const { return pid > 0 && start_time != 0 && processStartTime(pid) == start_time; }
  static ProcessRef Of(int64_t pid) { return ProcessRef{pid, processStartTime(pid)}; }
};

// The parent, tracer and uid of pid from one read of its status head, kept
// in the thread's memo while one lives.
base::Result<ParentMemo::Lineage> readLineage(int64_t pid);

// The running program's path, or "/proc/self/exe" when it cannot be resolved.
std::string SelfExe();

}  // namespace quorvance::proc
