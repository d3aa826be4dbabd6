#pragma once
// Ambient adoption: puts processes that nobody started under `quorvance run`
// on the enforcer's watch list — configured agent executables started by
// hand, and at the machine-wide level interactive shells. Two sources call
// AdoptPid: a periodic sweep of /proc and the kernel's exec feed. Adoption
// only ever adds watches.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::ambient {

// The agent executables to adopt; read-only after construction.
class AgentSet {
 public:
  AgentSet() = default;
  bool Empty() const { return paths_.empty() && hashes_.empty(); }
  bool HasHashes() const { return !hashes_.empty(); }
  bool MatchesPath(std::string_view p) const { return paths_.contains(std::string(p)); }
  bool MatchesHash(std::string_view hex) const { return hashes_.contains(std::string(hex)); }
  size_t PathCount() const { return paths_.size(); }
  size_t HashCount() const { return hashes_.size(); }

 private:
  friend AgentSet NewAgentSet(const std::vector<std::string>& entries);
  std::set<std::string> paths_;   // exact link targets
  std::set<std::string> hashes_;  // lower-case hex SHA-256
};

// Entries are trimmed; "sha256:<hex>" goes (lower-cased) to the hash set,
// anything else unchanged to the path set; empty entries are dropped.
AgentSet NewAgentSet(const std::vector<std::string>& entries);

// Digests of executables keyed by path, device, inode, size and change
// time, so a large agent binary is hashed once rather than at every exec.
// Safe for concurrent use; bounded.
class DigestCache {
 public:
  static constexpr size_t kMaxEntries = 1024;
  // The digest of the open regular file fd; path names it in the key.
  base::Result<std::string> Digest(int fd, const std::string& path);
  // The remembered digest of the file st describes, by path and identity.
  std::optional<std::string> Lookup(const std::string& path, const struct stat& st) const;
  size_t Size() const;

 private:
  struct Key {
    std::string path;
    uint64_t dev, ino;
    int64_t size, ctime_sec, ctime_nsec;
    auto operator<=>(const Key&) const = default;
  };
  static Key keyOf(const std::string& path, const struct stat& st);
  mutable std::mutex mu_;
  std::map<Key, std::string> entries_;  // guarded by mu_
};

// Streams the file through SHA-256 (64 lower-case hex characters). Only
// regular files; the descriptor is closed on every path. The cache entry is
// keyed by key_path (default: path) with the opened file's identity, so a
// program reached through /proc/<pid>/exe is cached under its own path.
base::Result<std::string> Sha256OfFile(const std::string& path, DigestCache* cache = nullptr,
                                       const std::string& key_path = "");

inline const std::vector<std::string>& DefaultShells() {
  static const std::vector<std::string> k = {"bash", "sh", "zsh", "dash", "fish", "ksh", "ash", "tcsh", "csh"};
  return k;
}
inline const std::vector<std::string>& SSHChannelNames() {
  static const std::vector<std::string> k = {"sshd", "login", "dropbear"};
  return k;
}

// Every field is set before the first call and never changes afterwards,
// so AdoptPid may run from several threads at once. The functions must be
// safe to call concurrently.
struct Sweeper {
  std::shared_ptr<const AgentSet> Set;
  std::function<bool()> MachineWide;
  std::optional<std::vector<std::string>> Shells;  // unset: DefaultShells()
  std::function<base::Status(uint32_t pid)> Watch;
  std::string ProcRoot;  // empty: "/proc"
  int64_t Self = 0;
  std::optional<base::Logger> Log;
  // Digest of the running image; its argument is the process's exe link
  // (which opens the very file the process executes, even when the path was
  // replaced or deleted). Unset: Sha256OfFile with Cache.
  std::function<base::Result<std::string>(const std::string& path)> HashFile;
  std::shared_ptr<DigestCache> Cache;
  bool AdoptTTYless = false;
  std::function<bool(int64_t pid)> Exempt;

  // Decides one process and watches it when it qualifies; true only when
  // Watch was called and succeeded.
  bool AdoptPid(int64_t pid) const;
  // AdoptPid over every running process; the count of true results.
  base::Result<int> Sweep() const;

  // Internals, exposed for tests.
  std::string adoptReason(int64_t pid, const std::string& exe, bool tty, bool machine) const;
  bool isShell(std::string_view exe) const;
  bool hasControllingTTY(int64_t pid) const;
  bool hasSSHChannelAncestor(int64_t pid) const;
  int64_t procParent(int64_t pid) const;
  std::string procDir(int64_t pid) const;
  std::string readExe(int64_t pid) const;
};

// The fields after the last ")" of /proc/<pid>/stat (state first); empty
// when the text has no ")". Bounded: the read stops at 4096 bytes.
std::vector<std::string> StatFieldsAfterComm(std::string_view stat);

// The exec feed: subscribes to the kernel's process connector and adopts
// each process at its exec.
struct ExecFeeder {
  const Sweeper* sweeper = nullptr;
  std::optional<base::Logger> Log;

  // Until ctx ends (then no error).
  base::Status Run(const base::Context& ctx) const;

  // Walks the netlink messages of one datagram that came from sender_port
  // and calls AdoptPid for each exec event. Datagrams whose sender is not
  // the kernel (port 0) are dropped whole. Returns the exec pids seen.
  std::vector<int64_t> handle(std::string_view datagram, uint32_t sender_port) const;
  // One connector message; the exec event's tgid when it is one (> 0).
  static std::optional<int64_t> handleProcEvent(std::string_view msg);
};

// The 40-byte subscription message (PROC_CN_MCAST_LISTEN).
std::string SubscribeMessage();
// The 44-byte subscription that also names the event types wanted (exec
// only); kernels without event filtering ignore it.
std::string ExecOnlyMessage();
// A netlink socket on the process connector, subscribed to exec events
// (on kernels that cannot filter, to every process event). The caller owns
// the descriptor.
base::Result<int> OpenExecFeed();

}  // namespace quorvance::ambient
