/*
 * Builds two closures joined by the session id: one turns a pid into a session and returns the
 * environment registered under its id, the other clears that registration when the session ends.
 */
#include "daemon/memory_hooks.h"

#include <limits>

#include "memory/runenv.h"

namespace quorvance::daemon {

std::function<std::vector<std::string>(int64_t)> MemoryEnvHook(std::shared_ptr<broker::SessionStore> sessions) {
  return [sessions = std::move(sessions)](int64_t pid) -> std::vector<std::string> {
    // Checked before the cast, which would wrap 4294967297 to pid 1.
    if (!sessions || pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return {};
    auto [s, found] = sessions->Lookup(static_cast<uint32_t>(pid));
    if (!found) return {};
    return memory::RunEnv(s.id);
  };
}

broker::CatalogHook MemorySessionHook() {
  return [](const std::string& event, const std::string& id, const std::string&, const std::string&,
            const std::string&, const std::string& agent_id) {
    if (event != "end") return;
    if (!agent_id.empty()) memory::DiscardSessionMemory(agent_id, id);
    memory::UnregisterRunEnv(id);
  };
}

}  // namespace quorvance::daemon
