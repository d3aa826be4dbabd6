#pragma once
// When `bridge serve` dials a paired daemon again. A daemon that closes the
// link at the handshake no longer accepts this bridge's key (it was unpaired
// there, or is at its handshake limit): it is asked ever more rarely, and
// each refusal is logged once. Any other failure (the daemon down, the
// network) is retried at the next tick, so a restarted daemon is found
// quickly.

#include <chrono>

#include "base/error.h"

namespace quorvance::bridge {

inline constexpr std::chrono::seconds kFirstRefusedBackoff{10};
inline constexpr std::chrono::seconds kMaxRefusedBackoff{300};

// Whether a dial failed because the daemon closed the link after the
// bridge's first handshake message, rather than being unreachable.
bool RefusedAtHandshake(const base::Error& e);

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  bool Due(Clock::time_point now) const { return now >= next_; }
  // A refusal at the handshake: the wait before the next try.
  std::chrono::seconds Refused(Clock::time_point now);
  // Connected, or failed for another reason: the next tick tries again.
  void Reset() {
    delay_ = std::chrono::seconds(0);
    next_ = {};
  }

 private:
  std::chrono::seconds delay_{0};
  Clock::time_point next_{};
};

}  // namespace quorvance::bridge
