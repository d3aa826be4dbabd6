#include "bridge/reconnect.h"

#include <algorithm>

#include "transport/noise/noise.h"

namespace quorvance::bridge {

bool RefusedAtHandshake(const base::Error& e) {
  return e.Is(transport::noise::kErrRefused);
}

std::chrono::seconds ReconnectBackoff::Refused(Clock::time_point now) {
  delay_ = delay_.count() == 0 ? kFirstRefusedBackoff : std::min(delay_ * 2, kMaxRefusedBackoff);
  next_ = now + delay_;
  return delay_;
}

}  // namespace quorvance::bridge
