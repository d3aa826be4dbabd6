// A member's slice of the roster: what concerns that member, itself a
// roster the member's client verifies like any other.
#include <algorithm>

#include "org/roster.h"

namespace quorvance::org {

// First collects the machines on which key may read policy, then tests each rule's scope against
// key directly and against those machines.
std::vector<PolicyRule> ReadableRules(const RosterViews& v, std::string_view key) {
  const Roster& r = v.roster();
  std::vector<std::string> readable;
  for (auto& m : v.ActiveMachines().active) {
    std::string res = "machine:" + m.label;
    if (HoldsPolicyCapability(v, key, "policy:read", res)) readable.push_back(std::move(res));
  }
  std::vector<PolicyRule> out;
  for (auto& rule : r.rules) {
    if (rule.deleted) continue;
    // A proposal goes to its issuer alone; holding policy:read does not open it.
    if (rule.proposed) {
      if (View(rule.issued_by) == key) out.push_back(rule);
      continue;
    }
    bool ok = HoldsPolicyCapability(v, key, "policy:read", rule.scope);
    // Lets a reader of one machine see a wider rule: with "machine:web" readable, a rule whose
    // scope covers that machine is included.
    for (size_t i = 0; !ok && i < readable.size(); ++i) ok = ScopeCovers(v, rule.scope, readable[i]);
    if (ok) out.push_back(rule);
  }
  return out;
}

// Grants must be filled before machines and agents, which are picked by what the grants name.
Roster MemberSlice(const RosterViews& v, std::string_view key, int64_t now) {
  const Roster& r = v.roster();
  Roster s;
  s.org = r.org;
  std::string member_id = MemberID(v, key);
  IDSet teams = ActiveTeamIDs(v, member_id);

  // Created even when no member holds key, so the list is then empty, not absent.
  s.members.emplace();
  for (auto& m : Items(r.members)) {
    if (ListHasKey(m.keys, key)) {
      s.members->push_back(m);
      break;
    }
  }
  s.teams.emplace();
  for (auto& t : v.ActiveTeams().active) {
    if (teams.contains(t.id)) s.teams->push_back(t);
  }
  s.grants = EffectiveGrants(v, key, now);

  IDSet labels = MachineLabelsOf(*s.grants);
  if (auto relay = OrgRelay(v)) labels.insert(relay->label);
  s.machines.emplace();
  for (auto& m : v.ActiveMachines().active) {
    if (labels.contains(m.label)) s.machines->push_back(m);
  }

  IDSet agent_ids;
  for (auto& g : *s.grants) {
    for (auto& res : Items(g.resources)) {
      // The prefix is six characters long, so "agent:a1" yields the id "a1".
      if (res.starts_with("agent:")) agent_ids.insert(res.substr(6));
    }
  }
  for (auto& a : v.ActiveAgents()) {
    if (agent_ids.contains(a.id) || (!member_id.empty() && a.owner == member_id)) s.agents.push_back(a);
  }
  if (!member_id.empty()) s.devices = MemberDevices(v, member_id);

  s.admins = LiveAdmins(v, now);
  s.rules = ReadableRules(v, key);
  // Policies and tombs are copied whole, not narrowed to the member.
  s.policies = r.policies;
  s.tombs = r.tombs;
  if (!s.tombs) s.tombs.emplace();
  return s;
}

}  // namespace quorvance::org
