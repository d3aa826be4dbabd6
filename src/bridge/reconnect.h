#pragma once
// When `bridge serve` dials a paired daemon again. A daemon that refuses
// this bridge's key at the handshake (it was unpaired there) says so: it is
// asked ever more rarely, and each refusal is logged once. Any other failure
// (the daemon down, the network, or a daemon that closed without answering
// because its handshake slots were taken) is retried at the next tick, so
// the link comes back as soon as the daemon can serve it.

#include <chrono>

#include "base/error.h"

namespace quorvance::bridge {

inline constexpr std::chrono::seconds kFirstRefusedBackoff{10};
inline constexpr std::chrono::seconds kMaxRefusedBackoff{300};

// Whether a dial failed because the daemon refused the bridge's key, rather
// than being unreachable or busy.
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
