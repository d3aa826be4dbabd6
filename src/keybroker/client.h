#pragma once
// The key broker's clients: an organisation machine that needs a brokered
// key (a provider API key, a durable agent's private key, a memory-pool
// key) asks the broker of the organisation's relay machine. Each call is
// one short connection: find the relay in the roster, dial it over Noise as
// this daemon, send one request, read one reply, close. No retry.
//
// member_key is the 32-byte static key of the peer on whose behalf this
// machine asks (the pool export: its admin peer's key); admin says whether
// this machine counts that peer as an admin peer of its own. The broker
// decides from the roster alone, so admin is informational.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "org/store/store.h"
#include "transport/noise/noise.h"

namespace quorvance::keybroker {

// Everything after the roster lookup (dial, request, reply) is bounded by
// this; an earlier deadline of the caller wins.
inline constexpr base::Duration kClientDeadline = std::chrono::seconds(25);

base::Result<std::string> FetchProviderKey(const base::Context& ctx, org::store::RosterStore& roster,
                                           std::string_view provider, std::string_view member_key, bool admin,
                                           const transport::noise::Identity& self);
base::Result<std::string> FetchAgentKey(const base::Context& ctx, org::store::RosterStore& roster,
                                        std::string_view agent_id, std::string_view member_key, bool admin,
                                        const transport::noise::Identity& self);
base::Result<std::string> FetchMemoryKey(const base::Context& ctx, org::store::RosterStore& roster,
                                         std::string_view agent_id, std::string_view scope,
                                         std::string_view member_key, bool admin,
                                         const transport::noise::Identity& self);

}  // namespace quorvance::keybroker
