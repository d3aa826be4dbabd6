#pragma once
// What the broker reads about processes and loopback peers from /proc.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::broker {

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

// Real uid of pid, or empty when the process cannot be read (shared with
// a living ParentMemo as its parent is).
std::optional<uid_t> processUID(int64_t pid);

// A process pinned by its start time: the pid names the same process only
// while the start time still matches.
struct ProcessRef {
  int64_t pid = 0;
  uint64_t start_time = 0;
  bool Alive() const { return pid > 0 && start_time != 0 && processStartTime(pid) == start_time; }
  static ProcessRef Of(int64_t pid) { return ProcessRef{pid, processStartTime(pid)}; }
};

// The owner of a TCP connection seen from the other end: the uid and socket
// inode of the socket whose local end is (peer_addr, peer_port) and remote end
// (our_addr, our_port), looked up in /proc/net/tcp and /proc/net/tcp6.
struct SocketOwner {
  uid_t uid = 0;
  uint64_t inode = 0;
};
std::optional<SocketOwner> findTCPSocket(const std::string& peer_addr, int peer_port, const std::string& our_addr,
                                         int our_port, const std::string& proc_root = "/proc");

// Pids of every process holding the socket inode open.
std::vector<int64_t> pidsHoldingSocket(uint64_t inode, const std::string& proc_root = "/proc");

// Pids of the processes holding the socket inode open, looked for among the
// likely holders first: the processes in `near`, their tracers and their
// ancestors; then the processes owned by `uid` (the socket's owner); then
// all others. The search ends with the first of these groups in which a
// holder is found, so its cost follows the likely holders' open files
// rather than every socket on the host.
//
// With `decisive` given, the caller needs only the first holder and whether
// any holder is decisive: after the first holder, a process is looked at
// only when decisive(pid) holds, and the search ends at the first decisive
// holder. A process's open files are then read only where they could change
// that answer (the host's init, with its hundreds of descriptors, is an
// ancestor of everything).
//
// With `beyond` given, it is asked once when no holder is near: false ends
// the search there, with none (a caller whose named process has gone has
// nothing the rest of the host could tell).
std::vector<int64_t> pidsHoldingSocketNear(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                           const std::function<bool(int64_t)>& decisive = {},
                                           const std::string& proc_root = "/proc",
                                           const std::function<bool()>& beyond = {});

// The same search with a decisive test that must hold exactly: after the
// first holder, every process on the host for which decisive(pid) holds is
// looked at (and only those have their open files read), so an answer with
// no decisive holder means there is none. Its cost follows the number of
// processes on the host and the open files of the decisive ones, not the
// open files of all.
std::vector<int64_t> pidsHoldingSocketDecisive(uint64_t inode, uid_t uid, const std::vector<int64_t>& near,
                                               const std::function<bool(int64_t)>& decisive,
                                               const std::string& proc_root = "/proc");

// Whether pid holds the socket inode open.
bool holdsSocketInode(int64_t pid, uint64_t inode, const std::string& proc_root = "/proc");

// Whether a connection with the same ends is still established; false once
// the peer has closed its side or the entry is gone.
bool tcpConnectionOpen(const std::string& peer_addr, int peer_port, const std::string& our_addr, int our_port,
                       const std::string& proc_root = "/proc");

}  // namespace quorvance::broker
