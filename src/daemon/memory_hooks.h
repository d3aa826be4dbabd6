#pragma once
// The daemon's links to agent memory: the broker serves a run's memory
// environment to the `memory` command of its session, and a session's own
// memories go when it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/catalog.h"
#include "broker/sessions.h"

namespace quorvance::daemon {

// pid -> the memory environment registered for its session; none for a pid
// that is not positive or in no session.
std::function<std::vector<std::string>(int64_t)> MemoryEnvHook(std::shared_ptr<broker::SessionStore> sessions);

// On "end": forgets the session's scope of its agent and drops its
// registered environment.
broker::CatalogHook MemorySessionHook();

}  // namespace quorvance::daemon
