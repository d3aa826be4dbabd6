#pragma once
// Single-use permissions per agent session for exact targets, left by
// approved intents, and the symbolic-link checks the trust fast path and
// prompts rely on.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace quorvance::broker {

inline constexpr base::Duration kPreApprovalTTL = std::chrono::seconds(120);
inline constexpr base::Duration kPreApprovalGrace = std::chrono::seconds(10);
// Open pre-approvals (and grace entries) kept per session at most; past it
// the one closest to expiry goes.
inline constexpr size_t kPreApprovalSessionCap = 256;

class PreApprovalStore {
 public:
  explicit PreApprovalStore(size_t per_session_cap = kPreApprovalSessionCap) : cap_(per_session_cap) {}

  // Replaces the system clock (tests).
  void setClock(std::function<base::Time()> now);

  // Valid for 120 s; ignored when either text is empty.
  void add(const std::string& session, const std::string& target);
  // Uses the pre-approval; repeats within 10 s of the use pass too.
  bool consume(const std::string& session, const std::string& target);
  // Entries held for a session, open and grace together.
  size_t sessionCount(const std::string& session) const;

 private:
  using Targets = std::map<std::string, base::Time>;
  using BySession = std::map<std::string, Targets>;
  base::Time now() const;
  void sweepLocked(base::Time t);
  void capLocked(Targets& targets, const std::string& keep);

  const size_t cap_;
  mutable std::mutex mu_;
  std::function<base::Time()> now_;  // guarded by mu_
  BySession m_;                      // expiry; guarded by mu_
  BySession grace_;                  // end of grace; guarded by mu_
};

struct ResolvedPath {
  std::string target;
  std::string resolved;
  bool differs = false;
};

// Lexical cleaning: repeated slashes, "." and ".." removed.
std::string cleanPath(const std::string& p);
// Follows every symbolic link of an absolute target; for a target that does
// not exist yet, those of its directory.
ResolvedPath resolvePath(const std::string& p);
// "\n⚠ resolves elsewhere: <target> → <resolved>" per diverging target, or "".
std::string divergenceNote(const std::vector<std::string>& targets);
// True when every target lies where it says and passes the trust test.
bool trustFastPathOK(const std::vector<std::string>& targets, const std::function<bool(const std::string&)>& trusted);

}  // namespace quorvance::broker
