#include "keybroker/hooks.h"

#include <mutex>

#include "base/time.h"
#include "keybroker/client.h"
#include "org/access/access.h"

namespace quorvance::keybroker {
namespace {

std::mutex gHooksMu;
std::shared_ptr<const Hooks> gHooks = std::make_shared<const Hooks>();  // guarded by gHooksMu

}  // namespace

Hooks MakeHooks(std::shared_ptr<org::store::RosterStore> roster, transport::noise::Identity self) {
  auto id = std::make_shared<const transport::noise::Identity>(std::move(self));
  Hooks h;
  h.provider_key = [roster, id](const base::Context& ctx, std::string_view provider, std::string_view member,
                                bool admin) { return FetchProviderKey(ctx, *roster, provider, member, admin, *id); };
  h.agent_key = [roster, id](const base::Context& ctx, std::string_view agent, std::string_view member, bool admin) {
    return FetchAgentKey(ctx, *roster, agent, member, admin, *id);
  };
  h.memory_key = [roster, id](const base::Context& ctx, std::string_view agent, std::string_view scope,
                              std::string_view member, bool admin) {
    return FetchMemoryKey(ctx, *roster, agent, scope, member, admin, *id);
  };
  h.bind_agent = [roster, id](std::string_view agent, std::string_view requester,
                              bool admin) -> base::Result<org::Agent> {
    auto v = roster->Views();
    if (!v) return base::Fail(v.error());
    return org::access::ResolveAgentForRun(agent, requester, admin, base::UnixSeconds(base::Now()), **v,
                                           id->public_key);
  };
  h.memory_pools = [roster](std::string_view requester, bool admin, const org::Agent& agent) {
    auto v = roster->Views();
    if (!v) return std::vector<std::string>{};
    return org::access::ResolveMemoryPoolsForRun(requester, admin, **v, agent);
  };
  return h;
}

void InstallHooks(Hooks h) {
  auto next = std::make_shared<const Hooks>(std::move(h));
  std::lock_guard lock(gHooksMu);
  gHooks = std::move(next);
}

void RemoveHooks() { InstallHooks(Hooks{}); }

std::shared_ptr<const Hooks> CurrentHooks() {
  std::lock_guard lock(gHooksMu);
  return gHooks;
}

}  // namespace quorvance::keybroker
