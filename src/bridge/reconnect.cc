/*
 * Sorts a dial error by its kind, kErrRefused, not its text.
 */
#include "bridge/reconnect.h"

#include "transport/noise/noise.h"

namespace quorvance::bridge {

bool RefusedAtHandshake(const base::Error& e) { return e.Is(transport::noise::kErrRefused); }

}  // namespace quorvance::bridge
