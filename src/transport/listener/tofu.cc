#include "transport/listener/tofu.h"

namespace quorvance::transport::listener {

bool TofuController::isOpenLocked() {
  if (expires_ == base::Time{}) return false;
  if (now() <= expires_) return true;
  expires_ = base::Time{};
  return false;
}

bool TofuController::IsTOFU() {
  std::lock_guard lock(mu_);
  return isOpenLocked();
}

bool TofuController::AcceptsClaims() {
  std::lock_guard lock(mu_);
  return isOpenLocked() && !secret_.empty();
}

base::Time TofuController::Open(base::Duration d, std::string secret) {
  std::lock_guard lock(mu_);
  // Only the token printed last proves: its opener is the one waiting.
  secret_ = std::move(secret);
  base::Time candidate = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (candidate > expires_) expires_ = candidate;
  // A waiter on the old queue sees no later event; one left in it is dropped.
  paired_ = std::make_shared<Queue>(1);
  told_ = false;
  return expires_;
}

std::pair<broker::PairEvent, bool> TofuController::WaitForPair(const base::Context& ctx) {
  std::shared_ptr<Queue> q;
  base::Time until;
  {
    std::lock_guard lock(mu_);
    q = paired_;
    until = expires_;
  }
  if (!q) return {{}, false};
  // A pairing of this window that came before its waiter (a console quicker
  // than the one who opened the window) waits in the slot.
  if (auto ev = q->TryRecv()) return {std::move(*ev), true};
  if (until == base::Time{}) return {{}, false};
  auto left = until - now();
  if (left <= base::Time::duration::zero()) return {{}, false};
  // From here a pairing reaches this waiter.
  log_.Info("waiting for a console to pair", {{"expires_at", base::FormatRFC3339(until)}});
  ++waiters_;
  auto ev = q->RecvFor(ctx, std::chrono::duration_cast<base::Duration>(left));
  --waiters_;
  if (!ev) return {{}, false};
  return {std::move(*ev), true};
}

void TofuController::RecordPair(const peers::Peer& p) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mu_);
    // One pairing per window is told, whether or not its waiter came yet.
    if (!told_) q = paired_;
    told_ = true;
    expires_ = base::Time{};
    secret_.clear();
  }
  if (!q) return;
  // Never waits.
  (void)q->TrySend(broker::PairEvent{.fingerprint = p.ShortFingerprint(), .label = p.label});
}

std::optional<base::Result<peers::Peer>> TofuController::ClaimPair(
    const std::function<bool(std::string_view secret)>& proven, const std::function<base::Result<peers::Peer>()>& pin) {
  std::lock_guard claim(claim_mu_);
  std::string secret;
  {
    std::lock_guard lock(mu_);
    if (!isOpenLocked()) return std::nullopt;
    secret = secret_;
  }
  if (secret.empty() || !proven(secret)) return base::Fail(kErrBadProof);
  auto pinned = pin();
  if (pinned) RecordPair(*pinned);
  return pinned;
}

}  // namespace quorvance::transport::listener
