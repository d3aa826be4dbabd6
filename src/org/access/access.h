#pragma once
// Who may use a durable agent of the organisation and its memory: pure
// rules over one roster value. Callers pass the requester's 32-byte
// transport key, whether this host counts the requester as an admin peer,
// and the current time in Unix seconds where grants matter; nothing here
// reads a file, a lock or the clock.
//
// Used by the key broker before it releases or seals a key, and by whatever
// binds an agent run on a machine (through the daemon's agent-binding hook).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "org/records.h"
#include "org/views.h"

namespace quorvance::org::access {

// The agent record when the requester may run agent_id on the machine whose
// key is machine_key; otherwise an error whose text says why ("unknown agent
// "x"", "requester "m" has no access to this machine", ...).
base::Result<Agent> ResolveAgentForRun(std::string_view agent_id, std::string_view requester, bool is_admin,
                                       int64_t now, const RosterViews& roster, std::string_view machine_key);

// The member that owns an agent key the requester seals: empty for an
// admin, else the requester's member id when it holds "perm:enroll-agent".
base::Result<std::string> ResolveAgentForSeal(std::string_view requester, bool is_admin, int64_t now,
                                              const RosterViews& roster);

// The memory pools ("org", "team:<id>") a run of agent gets for the requester.
std::vector<std::string> ResolveMemoryPoolsForRun(std::string_view requester, bool is_admin, const RosterViews& roster,
                                                  const Agent& agent);

// Whether the requester may receive the key of pool.
bool MemberMayAccessMemoryPool(std::string_view requester, std::string_view pool, bool is_admin,
                               const RosterViews& roster);

}  // namespace quorvance::org::access
