#pragma once
// The block list: blocked process ids and blocked programs, refused before any
// rule or approver is asked. Lives only as long as the daemon.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "base/log.h"
#include "base/time.h"

namespace quorvance::broker {

struct BlockEntry {
  std::string binary;
  std::string binary_hash;
  uint32_t pid = 0;  // 0: blocked without a process
  base::Time blocked_at{};
};

// The key of the block and quarantine lists: SHA-256 of the path's text (not
// of the file) as 64 lower-case hex digits; a link and its target differ.
std::string hashBinary(const std::string& path);

// The target of /proc/<pid>/exe, or "" when it cannot be read.
std::string defaultResolveBinary(int64_t pid);

struct BlockHooks {
  // Sends a signal; returns 0 or an errno value. kill(2) when unset.
  std::function<int(pid_t pid, int sig)> sigkill;
  // The program of a process; defaultResolveBinary when unset.
  std::function<std::string(int64_t pid)> resolve_binary;
  // The daemon's own pid; getpid() when 0.
  pid_t broker_pid = 0;
};

class Block {
 public:

  // audit_log may be null: nothing is recorded then.
  Block(std::shared_ptr<audit::Appender> audit_log, base::Logger log, BlockHooks hooks = {});

  // Blocks the pid and, when binary is not empty, the program; kills the pid.
  base::Status Add(uint32_t pid, const std::string& binary);
  // A program block without a process; an existing entry is kept as it is.
  void AddBinary(const std::string& binary);
  bool IsPID(uint32_t pid) const;
  bool IsBinary(const std::string& binary) const;
  bool IsBlocked(uint32_t pid, const std::string& binary) const;
  // Lifts a program's block; pids blocked with it stay blocked.
  bool Remove(const std::string& binary);
  // Sorted by path, byte order.
  std::vector<BlockEntry> List() const;
  size_t PIDCount() const;
  void ForgetPID(uint32_t pid);

  std::string ResolveBinary(int64_t pid) const { return hooks_.resolve_binary(pid); }

 private:
  const std::shared_ptr<audit::Appender> audit_;
  const base::Logger log_;
  BlockHooks hooks_;
  mutable std::shared_mutex mu_;
  std::map<uint32_t, base::Time> pids_;           // guarded by mu_
  std::map<std::string, BlockEntry> binaries_;    // by path hash; guarded by mu_
};

}  // namespace quorvance::broker
