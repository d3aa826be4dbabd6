/*
 * Answers four access questions about agents, sealing and memory pools by looking things up in the
 * roster views passed in. An admin skips the membership, machine and grant checks but not those on
 * the agent itself. Other requesters are mapped from transport key to member, and the member's
 * first listed key is what grants are looked up by. Nothing is kept between calls, so each answer
 * holds only for the roster and time given.
 */
#include "org/access/access.h"

#include <algorithm>

#include "base/strings.h"
#include "org/roster.h"

namespace quorvance::org::access {
namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

base::Result<Agent> ResolveAgentForRun(std::string_view agent_id, std::string_view requester, bool is_admin,
                                       int64_t now, const RosterViews& roster, std::string_view machine_key) {
  std::string id(base::TrimSpace(agent_id));
  if (id.empty()) return base::Fail("no run-as agent");
  auto agent = AgentByID(roster, id);
  if (!agent) return base::Fail("unknown agent " + base::Quote(id));
  // AgentByID also finds agents that were revoked, so the active list is checked separately. This
  // lets a revoked agent get its own message instead of "unknown agent".
  bool active = false;
  for (auto& a : ActiveAgents(roster)) active = active || a.id == id;
  if (!active) return base::Fail("agent " + base::Quote(id) + " has been revoked");
  if (agent->disabled) return base::Fail("agent " + base::Quote(id) + " is disabled");
  if (is_admin) return *agent;
  auto member = MemberByTransport(roster, requester);
  if (!member || Items(member->keys).empty()) return base::Fail("requester is not an org member");
  auto machine = MachineByKey(roster, machine_key);
  if (!machine) return base::Fail("this machine is not in the org roster");
  bool machine_access = false, agent_access = false;
  // Both flags build up over all grants, so machine access may come from one grant and agent
  // access from another.
  for (auto& g : EffectiveGrants(roster, View(Items(member->keys).front()), now)) {
    for (auto& res : Items(g.resources)) {
      machine_access = machine_access || res == "machine:" + machine->label;
      agent_access = agent_access || res == "agent:" + id;
    }
  }
  if (!machine_access) return base::Fail("requester " + base::Quote(member->id) + " has no access to this machine");
  // An owner needs no "agent:" grant, but has already had to pass the machine check above.
  if (member->id == agent->owner || agent_access) return *agent;
  return base::Fail("requester " + base::Quote(member->id) + " may not run agent " + base::Quote(id));
}

base::Result<std::string> ResolveAgentForSeal(std::string_view requester, bool is_admin, int64_t now,
                                              const RosterViews& roster) {
  if (is_admin) return std::string();
  auto member = MemberByTransport(roster, requester);
  if (!member || Items(member->keys).empty()) return base::Fail("requester is not an org member");
  if (MemberHoldsPerm(roster, View(Items(member->keys).front()), "perm:enroll-agent", now)) return member->id;
  return base::Fail("requester " + base::Quote(member->id) + " lacks perm:enroll-agent");
}

std::vector<std::string> ResolveMemoryPoolsForRun(std::string_view requester, bool is_admin, const RosterViews& roster,
                                                  const Agent& agent) {
  // Org memory does not depend on who the requester is; team memory does.
  if (agent.memory == "org") return {"org"};
  if (agent.memory != "team") return {};
  std::vector<std::string> teams;
  if (is_admin) {
    teams = agent.memory_teams;
  } else if (auto member = MemberByTransport(roster, requester)) {
    teams = MemberTeamIDs(roster, member->id);
  } else {
    return {};
  }
  std::vector<std::string> out;
  // Walking the agent's own list keeps its order. With memory_teams a, b, c and a member of b and
  // c, the result is team:b, team:c.
  for (auto& t : agent.memory_teams) {
    if (contains(teams, t)) out.push_back("team:" + t);
  }
  return out;
}

bool MemberMayAccessMemoryPool(std::string_view requester, std::string_view pool, bool is_admin,
                               const RosterViews& roster) {
  if (is_admin) return true;
  auto member = MemberByTransport(roster, requester);
  if (!member) return false;
  if (pool == "org") return true;
  if (!pool.starts_with("team:")) return false;
  // The prefix is 5 characters long, so "team:" alone leaves an empty id, which is refused below.
  std::string_view team = pool.substr(5);
  return !team.empty() && contains(MemberTeamIDs(roster, member->id), team);
}

}  // namespace quorvance::org::access
