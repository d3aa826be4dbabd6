#pragma once
// Live agent sessions, kept by the root pid of each agent's process tree, so
// that any pid that triggers a decision can be tied to its session.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/duration.h"
#include "base/time.h"

namespace quorvance::broker {

struct Session {
  std::string id;
  std::string label;
  uint32_t root_pid = 0;
  base::Time started_at{};
  base::Time closed_at{};  // zero while live
  std::string state;       // "live" or "closed"
  // Filled by the daemon's sessions view, not by the store.
  std::string provider;
  std::string model;
  std::string thinking;
  int64_t context_tokens = 0;
  double cost = 0;
  std::string agent_id;

  std::string ToJSON() const;
};

// The error that ends the prompts of a session that has ended; deciding code
// tells it from other prompt failures.
inline constexpr base::Sentinel kErrSessionEnded{"quorvance: session ended"};

// Closed sessions stay listed this long.
inline constexpr base::Duration kClosedSessionKeep = std::chrono::hours(1);
// Processes examined when walking up from a pid to its session's root.
inline constexpr int kMaxAncestorWalk = 64;

class SessionStore {
 public:
  using PPIDReader = std::function<base::Result<uint32_t>(int64_t pid)>;
  // read_ppid replaces the /proc reader (tests).
  explicit SessionStore(PPIDReader read_ppid = {});

  void setClock(std::function<base::Time()> now);
  // The session id the kernel's mark on a process names (empty when it
  // carries none): a process is then found by its mark, as the kernel's own
  // shares count it, also after it left its root's line (an orphan
  // reparented to init). Without one (or for an unmarked process) the walk
  // up the parents decides.
  using MarkReader = std::function<std::string(uint32_t pid)>;
  void SetMarkReader(MarkReader read_mark);

  void Register(uint32_t root, const std::string& id, const std::string& label);
  void Unregister(uint32_t root);
  // The session of pid: pid itself or its nearest ancestor registered as a root.
  std::pair<Session, bool> Lookup(uint32_t pid);
  std::pair<uint32_t, bool> RootPIDForSession(const std::string& id) const;
  // Lookup's answer for pid as far as it comes without a walk up the tree:
  // true for pid found in a live session before (the same process), false
  // for one found before whose session has ended since, empty when the
  // walk would decide.
  std::optional<bool> CachedMember(uint32_t pid) const;
  // Whether pid is the root of a live session (no walk).
  bool IsRoot(uint32_t pid) const;
  // Live sessions, newest first.
  std::vector<Session> List() const;
  // Live and closed-within-the-hour sessions, newest first.
  std::vector<Session> ListIncludingRecent();

 private:
  base::Time now() const;
  // Requires mu_ held (either side).
  std::pair<uint32_t, bool> walkToRoot(uint32_t pid) const;
  void pruneClosedLocked();

  // A session's live root by its id; requires mu_ held (either side).
  std::optional<uint32_t> rootOfLocked(const std::string& id) const;

  PPIDReader read_ppid_;
  MarkReader read_mark_;  // set before use
  std::function<base::Time()> now_;  // set before use
  mutable std::shared_mutex mu_;
  std::map<uint32_t, Session> by_root_;     // guarded by mu_
  std::map<uint32_t, Session> closed_;      // guarded by mu_
  // pid -> (root, the pid's start time when cached): a pid reused by an
  // unrelated process no longer matches and is looked up afresh.
  std::map<uint32_t, std::pair<uint32_t, uint64_t>> pid_to_root_;  // guarded by mu_
};

}  // namespace quorvance::broker
