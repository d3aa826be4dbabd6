#include "bridge/reconnect.h"

#include <algorithm>

namespace quorvance::bridge {

bool RefusedAtHandshake(const base::Error& e) {
  return e.message().find("noise: receive responder message") != std::string::npos;
}

std::chrono::seconds ReconnectBackoff::Refused(Clock::time_point now) {
  delay_ = delay_.count() == 0 ? kFirstRefusedBackoff : std::min(delay_ * 2, kMaxRefusedBackoff);
  next_ = now + delay_;
  return delay_;
}

}  // namespace quorvance::bridge
