#pragma once
// The process-wide hooks through which agent runs, terminals and the memory
// export reach brokered keys and the agent access rules without holding the
// roster or the daemon's identity themselves. The daemon installs them once
// its peer listener is up (bound to its transport identity and roster);
// before that, and on a daemon without a peer listener, they are absent and
// their users treat brokered keys and durable agents as unavailable.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "org/records.h"
#include "org/store/store.h"
#include "transport/noise/noise.h"

namespace quorvance::keybroker {

struct Hooks {
  // (provider, member key, admin) -> provider API key: FetchProviderKey.
  std::function<base::Result<std::string>(const base::Context&, std::string_view provider,
                                          std::string_view member_key, bool admin)>
      provider_key;
  // (agent ID, member key, admin) -> the agent's private key: FetchAgentKey.
  std::function<base::Result<std::string>(const base::Context&, std::string_view agent_id,
                                          std::string_view member_key, bool admin)>
      agent_key;
  // (agent ID, pool, member key, admin) -> the pool key: FetchMemoryKey.
  std::function<base::Result<std::string>(const base::Context&, std::string_view agent_id, std::string_view scope,
                                          std::string_view member_key, bool admin)>
      memory_key;
  // (agent ID, requester key, admin) -> the agent record, when the
  // requester may run it on this machine (ResolveAgentForRun).
  std::function<base::Result<org::Agent>(std::string_view agent_id, std::string_view requester, bool admin)>
      bind_agent;
  // (requester key, admin, agent) -> the memory pools of the run
  // (ResolveMemoryPoolsForRun); none when the roster cannot be read.
  std::function<std::vector<std::string>(std::string_view requester, bool admin, const org::Agent& agent)>
      memory_pools;
};

// The hooks of a daemon whose transport identity is self and whose roster
// holder is roster.
Hooks MakeHooks(std::shared_ptr<org::store::RosterStore> roster, transport::noise::Identity self);

// Installs h for the whole process (replacing any), or removes them.
void InstallHooks(Hooks h);
void RemoveHooks();
// The installed hooks; every member is empty when none are installed.
std::shared_ptr<const Hooks> CurrentHooks();

}  // namespace quorvance::keybroker
