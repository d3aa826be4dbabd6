/*
 * Keeps deferred permission requests in a mutex-guarded map and moves each from pending to
 * approved or denied, at most once. A request enters through create, is settled by resolve, by
 * cancel or by beginResolve followed by finishResolve, and is read by polling status. No timer
 * runs here: a deadline takes effect when a later call looks at the request. The settings
 * functions turn launch text into a DeferralConfig, where zero means unset until WithDefaults
 * fills it in.
 */
#include "broker/deferral.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace quorvance::broker {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultSyncWindow = 5s;
constexpr base::Duration kDefaultMaxPendingTTL = 300s;
constexpr base::Duration kKeepFinished = 300s;

std::string newDeferralID() { return base::Base64Encode(crypto::RandomBytes(16), base::Base64::kRawUrl); }

}  // namespace

DeferralConfig DeferralConfig::WithDefaults() const {
  DeferralConfig c = *this;
  if (c.sync_window <= base::Duration::zero()) c.sync_window = kDefaultSyncWindow;
  if (c.max_pending_ttl <= base::Duration::zero()) c.max_pending_ttl = kDefaultMaxPendingTTL;
  return c;
}

bool DeferralConfig::canDefer(std::string_view scope) const {
  // An absent map allows every scope, but a present one allows only scopes mapped to true, so a
  // present, empty map allows none.
  if (!defer_scopes) return true;
  auto it = defer_scopes->find(std::string(scope));
  return it != defer_scopes->end() && it->second;
}

DeferralConfig DeferralFromConfig(std::string_view sync_window, std::string_view max_pending_ttl,
                                  const std::vector<std::string>& scopes) {
  DeferralConfig c;
  // Text that is empty or fails to parse leaves the field at zero, which WithDefaults later
  // replaces.
  if (auto d = base::ParseDuration(sync_window); d && !sync_window.empty()) c.sync_window = *d;
  if (auto d = base::ParseDuration(max_pending_ttl); d && !max_pending_ttl.empty()) c.max_pending_ttl = *d;
  // With no scopes the map must stay absent, since an empty one would make canDefer refuse
  // everything.
  if (!scopes.empty()) {
    c.defer_scopes.emplace();
    for (const auto& s : scopes) (*c.defer_scopes)[s] = true;
  }
  return c;
}

bool IsDeferralOverride(const DeferralConfig& c) {
  return c.sync_window > base::Duration::zero() || c.max_pending_ttl > base::Duration::zero() ||
         (c.defer_scopes && !c.defer_scopes->empty());
}

std::string_view String(DeferralState s) {
  switch (s) {
    case DeferralState::kApproved: return "approved";
    case DeferralState::kDenied: return "denied";
    default: return "pending";
  }
}

void DeferralStore::setClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// Callers hold mu_, which guards now_. An injected clock therefore runs under the lock and must
// not call back into the store, or it would deadlock.
base::Time DeferralStore::now() const { return now_ ? now_() : base::Now(); }

// Denies an overdue request in place, from the exact instant of expires_at. It also returns true
// for one that expired on an earlier call. A request being settled is passed over, so
// finishResolve can still record its outcome after the deadline.
bool DeferralStore::expireLocked(PendingRequest& r) const {
  if (r.state_ == DeferralState::kPending && !r.settling_ && now() >= r.expires_at) {
    r.state_ = DeferralState::kDenied;
    r.reason_ = "pending-expired";
  }
  return r.state_ == DeferralState::kDenied && r.reason_ == "pending-expired";
}

bool DeferralStore::makeRoomLocked(const std::string& session_id) {
  std::vector<std::map<std::string, PendingRequest>::iterator> mine;
  for (auto it = m_.begin(); it != m_.end(); ++it) {
    if (it->second.session_id == session_id) mine.push_back(it);
  }
  // Below the cap nothing is evicted, so finished requests stay available to status.
  if (mine.size() < cap_) return true;
  // Finished requests go first, oldest first; an open one is never dropped.
  std::sort(mine.begin(), mine.end(), [](auto a, auto b) { return a->second.created_at < b->second.created_at; });
  size_t count = mine.size();
  for (auto it : mine) {
    if (count < cap_) break;
    // Expiring first lets an overdue request count as finished and give up its place.
    expireLocked(it->second);
    if (it->second.state_ == DeferralState::kPending) continue;
    // Erasing from a std::map leaves iterators to other elements valid, so the rest of mine can
    // still be used. With a cap of 64 and 64 held, one erasure brings count to 63 and the loop
    // stops.
    m_.erase(it);
    --count;
  }
  return count < cap_;
}

base::Result<PendingRequest> DeferralStore::create(base::Duration ttl, PendingRequest req) {
  std::lock_guard lock(mu_);
  if (!makeRoomLocked(req.session_id)) return base::Fail(kErrTooManyDeferred);
  req.id = newDeferralID();
  while (m_.contains(req.id)) req.id = newDeferralID();
  req.created_at = now();
  req.expires_at = req.created_at + ttl;
  req.state_ = DeferralState::kPending;
  req.reason_.clear();
  m_[req.id] = req;
  // The caller gets a separate copy; later changes of state show only through status.
  return req;
}

bool DeferralStore::resolve(const std::string& id, bool approved, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return false;
  PendingRequest& r = it->second;
  // The expiry check comes first, so an approval arriving after the deadline is refused and the
  // request becomes denied.
  if (expireLocked(r) || r.state_ != DeferralState::kPending || r.settling_) return false;
  r.state_ = approved ? DeferralState::kApproved : DeferralState::kDenied;
  r.reason_ = reason;
  return true;
}

bool DeferralStore::beginResolve(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return false;
  PendingRequest& r = it->second;
  if (expireLocked(r) || r.state_ != DeferralState::kPending || r.settling_) return false;
  r.settling_ = true;
  return true;
}

void DeferralStore::finishResolve(const std::string& id, bool approved, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  // Without a prior successful beginResolve this does nothing, so it cannot overwrite a settled
  // outcome.
  if (it == m_.end() || !it->second.settling_) return;
  PendingRequest& r = it->second;
  r.settling_ = false;
  r.state_ = approved ? DeferralState::kApproved : DeferralState::kDenied;
  r.reason_ = reason;
}

bool DeferralStore::cancel(const std::string& id, const std::string& thumbprint) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end() || it->second.agent_thumbprint != thumbprint) return false;
  PendingRequest& r = it->second;
  if (expireLocked(r) || r.state_ != DeferralState::kPending || r.settling_) return false;
  r.state_ = DeferralState::kDenied;
  r.reason_ = "pending-cancelled";
  return true;
}

std::optional<PendingRequest> DeferralStore::status(const std::string& id, const std::string& thumbprint) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  // A wrong thumbprint gets the same answer as an unknown id.
  if (it == m_.end() || it->second.agent_thumbprint != thumbprint) return std::nullopt;
  expireLocked(it->second);
  return it->second;
}

void DeferralStore::sweep() {
  std::lock_guard lock(mu_);
  base::Time t = now();
  for (auto it = m_.begin(); it != m_.end();) {
    expireLocked(it->second);
    // Retention counts from expires_at, not from the time of the outcome: with a 300 s lifetime, a
    // request approved after 10 s is kept until more than 600 s after its creation. One still
    // being settled is pending and stays.
    if (it->second.state_ != DeferralState::kPending && t > it->second.expires_at + kKeepFinished) {
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t DeferralStore::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace quorvance::broker
