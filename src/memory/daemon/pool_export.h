#pragma once
// The daemon's side of agent memory on the peer link: an admin peer reads
// an agent's long-lived memories of one pool ("memory.pool-export").

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "transport/listener/dispatch.h"

namespace quorvance::memory::daemon {

// The reply to one export request: {"items": [...]} or {"error": text}.
std::string HandlePoolExport(const base::Context& ctx, std::string_view payload);

// Sets the export op; requests run on tasks of their own under root and are
// joined when the returned holder goes away.
std::shared_ptr<void> RegisterPoolExport(transport::listener::OpTable& t, base::Context root);

}  // namespace quorvance::memory::daemon
