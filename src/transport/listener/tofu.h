#pragma once
// The pairing window: while it is open the peer listener admits a console it
// has never seen, pins it as a bridge and tells whoever waits. One pairing
// per window; opening never shortens an open window.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "broker/server.h"
#include "transport/peers/peers.h"

namespace quorvance::transport::listener {

inline constexpr base::Sentinel kErrBadProof{"pairing proof refused"};

class TofuController final : public broker::PairWindowController {
 public:
  // now: the clock every decision reads (tests); empty for the system's.
  explicit TofuController(base::Logger log = base::Logger(), std::function<base::Time()> now = {})
      : log_(std::move(log)), now_(std::move(now)) {}

  bool IsTOFU() override;
  base::Time Open(base::Duration d, std::string secret) override;
  // The window is open and bound to a token's secret: a new console may
  // try to prove it.
  bool AcceptsClaims();
  std::pair<broker::PairEvent, bool> WaitForPair(const base::Context& ctx) override;

  // Closes the window and tells the waiter, if any, about p.
  void RecordPair(const peers::Peer& p);

  // Pins through the window at most once: while the window is open and
  // proven(secret) holds for its secret, runs pin and, when it succeeds,
  // records the pairing, all under one lock, so two connections that passed
  // the handshake in the same window cannot both be pinned. nullopt: the
  // window was not open; kErrBadProof: the proof failed. In both cases pin
  // did not run and the window is as it was.
  std::optional<base::Result<peers::Peer>> ClaimPair(const std::function<bool(std::string_view secret)>& proven,
                                                     const std::function<base::Result<peers::Peer>()>& pin);

  // Callers of WaitForPair that hold a queue to wait on.
  int Waiters() const { return waiters_.load(); }

 private:
  using Queue = base::Channel<broker::PairEvent>;
  base::Time now() const { return now_ ? now_() : base::Now(); }
  bool isOpenLocked();

  const base::Logger log_;
  const std::function<base::Time()> now_;
  std::mutex claim_mu_;  // serialises ClaimPair; taken before mu_, never inside it
  std::mutex mu_;        // guards expires_, secret_, paired_ and told_
  base::Time expires_{};                 // zero: closed
  std::string secret_;                   // of the last Open; empty: none
  std::shared_ptr<Queue> paired_;        // one slot; made by every Open
  bool told_ = false;                    // paired_ was given this window's pairing
  std::atomic<int> waiters_{0};
};

}  // namespace quorvance::transport::listener
