#pragma once
// Deferred agent permission requests: a pending inbox that the agent polls
// while the prompt goes on in the background, and the deferral settings.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::broker {

struct DeferralConfig {
  base::Duration sync_window{};
  base::Duration max_pending_ttl{};
  // Absent: every scope may be deferred.
  std::optional<std::map<std::string, bool>> defer_scopes;

  // 5 s and 300 s in place of zero or negative durations.
  DeferralConfig WithDefaults() const;
  bool canDefer(std::string_view scope) const;
};

// The launch configuration's deferral settings: durations as duration text
// (absent or unparsable is 0), scope words mapped to true (absent when none).
DeferralConfig DeferralFromConfig(std::string_view sync_window, std::string_view max_pending_ttl,
                                  const std::vector<std::string>& scopes);
// Whether launch settings amount to an override: a positive duration or at
// least one scope.
bool IsDeferralOverride(const DeferralConfig& c);

enum class DeferralState : int { kPending = 0, kApproved = 1, kDenied = 2 };
// "pending", "approved", "denied"; any other value reads "pending".
std::string_view String(DeferralState s);

struct PendingRequest {
  std::string id;
  std::string agent_subject;
  std::string agent_parent;
  std::string agent_thumbprint;
  std::string scope;
  std::string target;
  std::string justification;
  std::string session_id;
  base::Time created_at{};
  base::Time expires_at{};

  DeferralState State() const { return state_; }
  const std::string& Reason() const { return reason_; }

 private:
  friend class DeferralStore;
  DeferralState state_ = DeferralState::kPending;
  std::string reason_;
  bool settling_ = false;  // an approval is being carried out; see beginResolve
};

// Deferred requests kept for one agent session at most; a flood from one
// agent cannot grow the daemon's memory past it.
inline constexpr size_t kDeferralSessionCap = 64;
inline constexpr base::Sentinel kErrTooManyDeferred{"too many deferred requests for this session"};

class DeferralStore {
 public:
  explicit DeferralStore(size_t per_session_cap = kDeferralSessionCap) : cap_(per_session_cap) {}

  // Replaces the system clock (tests).
  void setClock(std::function<base::Time()> now);

  // Stores a copy of req with a fresh id, both times and the state pending.
  // Fails with kErrTooManyDeferred when the session holds the cap of
  // requests and none of them is finished.
  base::Result<PendingRequest> create(base::Duration ttl, PendingRequest req);
  // Records the outcome of a pending request; the first outcome wins.
  bool resolve(const std::string& id, bool approved, const std::string& reason);
  // Claims a pending request for an outcome whose side effects must happen
  // before any poll can see it (a pre-authorisation that may fail): from
  // here until finishResolve it reads pending, neither expires nor can be
  // cancelled or resolved otherwise. False when it is no longer pending.
  bool beginResolve(const std::string& id);
  // Records the outcome of a request claimed by beginResolve.
  void finishResolve(const std::string& id, bool approved, const std::string& reason);
  bool cancel(const std::string& id, const std::string& thumbprint);
  std::optional<PendingRequest> status(const std::string& id, const std::string& thumbprint);
  // Drops finished requests more than 300 s past their expiry.
  void sweep();
  size_t size() const;

 private:
  base::Time now() const;
  bool expireLocked(PendingRequest& r) const;
  bool makeRoomLocked(const std::string& session_id);

  const size_t cap_;
  mutable std::mutex mu_;
  std::function<base::Time()> now_;            // guarded by mu_
  std::map<std::string, PendingRequest> m_;    // guarded by mu_
};

}  // namespace quorvance::broker
