#pragma once
// The memory client configurations on the peer link: an admin peer pushes
// how to reach the memory cluster and which embedding endpoint to use.

#include "transport/listener/dispatch.h"

namespace quorvance::memory::daemon {

// Loads both configurations from the host-state directory and sets the
// memory.config and memory.embed-config ops.
void RegisterConfigOps(transport::listener::OpTable& t);

}  // namespace quorvance::memory::daemon
