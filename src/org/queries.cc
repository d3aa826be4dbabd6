// Member, machine and agent lookups, the key lists of the peer listener and
// the permission predicates.
#include <algorithm>

#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

constexpr size_t kKeyBytes = 32;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Relay and vault machines carry the organisation's traffic and secrets, so
// only administrator-approved machines qualify.
std::vector<Machine> infraCandidates(const Roster& r) {
  auto active = ActiveMachines(r);
  AdminMap certified = CertifiedAdmins(r);
  std::vector<Machine> out;
  for (auto& m : active) {
    if (!m.pending && AdminSigned(m, certified)) out.push_back(std::move(m));
  }
  return out;
}

std::string memberIDIn(const std::vector<Member>& active, std::string_view key) {
  for (auto& m : active) {
    if (ListHasKey(m.keys, key)) return m.id;
  }
  return {};
}

IDSet teamIDsIn(const std::vector<Team>& teams, std::string_view member_id) {
  IDSet out;
  if (member_id.empty()) return out;
  for (auto& t : teams) {
    if (has(Items(t.members), member_id)) out.insert(t.id);
  }
  return out;
}

std::vector<Grant> effectiveFrom(const std::vector<Grant>& active, std::string_view key, const IDSet& teams) {
  std::vector<Grant> out;
  for (auto& g : active) {
    bool applies = g.team.empty() ? ListHasKey(g.subject, key) : teams.contains(g.team);
    if (applies) out.push_back(g);
  }
  return out;
}

std::optional<Member> memberByTransportIn(const Roster& r, const std::vector<Member>& active,
                                          std::string_view key) {
  if (key.size() != kKeyBytes) return std::nullopt;
  for (auto& m : active) {
    if (m.transport.size() == kKeyBytes && m.transport == key) return m;
  }
  for (auto& d : r.devices) {
    if (d.revoked || View(d.transport).size() != kKeyBytes || View(d.transport) != key) continue;
    for (auto& m : active) {
      if (m.id == d.member) return m;
    }
  }
  return std::nullopt;
}

std::vector<std::string> deviceKeys(const Roster& r, std::string_view member_id) {
  std::vector<std::string> out;
  for (auto& d : MemberDevices(r, member_id)) {
    if (View(d.transport).size() == kKeyBytes) out.emplace_back(View(d.transport));
  }
  return out;
}

// The common start of the transport-key predicates: the member behind the
// peer, the machine and the pooled resources of the member's grants there.
struct PredicateBase {
  std::string machine_resource;
  std::vector<Grant> grants;
  std::vector<std::string> resources;
};

std::optional<PredicateBase> predicateBase(const Roster& r, std::string_view machine_key, std::string_view transport,
                                           int64_t now) {
  auto active = ActiveMembers(r);
  auto member = memberByTransportIn(r, active, transport);
  if (!member || Items(member->keys).empty()) return std::nullopt;
  auto machine = MachineByKey(r, machine_key);
  if (!machine) return std::nullopt;
  PredicateBase b;
  b.machine_resource = "machine:" + machine->label;
  std::string key(View(Items(member->keys).front()));
  b.grants = effectiveFrom(ActiveGrants(r, now), key, teamIDsIn(ActiveTeams(r), memberIDIn(active, key)));
  for (auto& g : b.grants) {
    for (auto& res : Items(g.resources)) b.resources.push_back(res);
  }
  return b;
}

}  // namespace

std::optional<Machine> MachineByKey(const Roster& r, std::string_view key) {
  for (auto& m : ActiveMachines(r)) {
    if (View(m.key) == key) return m;
  }
  return std::nullopt;
}

std::optional<Machine> MachineByLabel(const Roster& r, std::string_view label) {
  for (auto& m : ActiveMachines(r)) {
    if (m.label == label) return m;
  }
  return std::nullopt;
}

std::optional<Machine> OrgRelay(const Roster& r) {
  auto machines = infraCandidates(r);
  const Machine* best = nullptr;
  for (auto& m : machines) {
    if (m.relay_url.empty() || !m.relay_leader) continue;
    if (!best || m.label < best->label) best = &m;
  }
  if (!best) {
    for (auto& m : machines) {
      if (m.relay_url.empty()) continue;
      if (!best || m.label < best->label) best = &m;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<Machine> OrgRelayNodes(const Roster& r) {
  std::vector<Machine> out;
  for (auto& m : ActiveMachines(r)) {
    if (!m.relay_url.empty()) out.push_back(m);
  }
  return out;
}

std::optional<Machine> OrgVault(const Roster& r) {
  auto machines = infraCandidates(r);
  const Machine* best = nullptr;
  for (auto& m : machines) {
    if (m.vault_url.empty()) continue;
    if (!best || m.label < best->label) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<Machine> InferenceHosts(const Roster& r) {
  auto relay = OrgRelay(r);
  auto vault = OrgVault(r);
  std::vector<Machine> out;
  for (auto& m : ActiveMachines(r)) {
    if (m.pending || m.inference_models.empty()) continue;
    if (relay && View(m.key) == View(relay->key)) continue;
    if (vault && View(m.key) == View(vault->key)) continue;
    out.push_back(m);
  }
  return out;
}

bool IsInfraMachine(const Roster& r, std::string_view key) {
  auto relay = OrgRelay(r);
  if (relay && View(relay->key) == key) return true;
  auto vault = OrgVault(r);
  return vault && View(vault->key) == key;
}

std::vector<Machine> PendingMachines(const Roster& r) {
  std::vector<Machine> out;
  for (auto& m : ActiveMachines(r)) {
    if (m.pending) out.push_back(m);
  }
  return out;
}

bool IsOrgMachine(const Roster& r, std::string_view key) {
  if (key.size() != kKeyBytes) return false;
  auto m = MachineByKey(r, key);
  return m && !m->pending && AdminSigned(*m, CertifiedAdmins(r));
}

std::optional<Agent> AgentByID(const Roster& r, std::string_view id) {
  for (auto& a : r.agents) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::optional<Agent> AgentByKey(const Roster& r, std::string_view key) {
  for (auto& a : r.agents) {
    if (View(a.agent_key) == key) return a;
  }
  return std::nullopt;
}

std::optional<Member> MemberByTransport(const Roster& r, std::string_view transport) {
  if (transport.size() != kKeyBytes) return std::nullopt;
  return memberByTransportIn(r, ActiveMembers(r), transport);
}

std::string MemberID(const Roster& r, std::string_view signing_key) {
  return memberIDIn(ActiveMembers(r), signing_key);
}

bool IsMember(const Roster& r, std::string_view signing_key) { return !MemberID(r, signing_key).empty(); }

std::vector<std::string> MemberTransportKeys(const Roster& r, std::string_view member_id) {
  std::vector<std::string> out;
  for (auto& m : ActiveMembers(r)) {
    if (m.id != member_id) continue;
    if (m.transport.size() == kKeyBytes) out.push_back(m.transport);
    break;
  }
  for (auto& k : deviceKeys(r, member_id)) out.push_back(std::move(k));
  return out;
}

IDSet ActiveTeamIDs(const Roster& r, std::string_view member_id) {
  if (member_id.empty()) return {};
  return teamIDsIn(ActiveTeams(r), member_id);
}

std::vector<std::string> MemberTeamIDs(const Roster& r, std::string_view member_id) {
  auto ids = ActiveTeamIDs(r, member_id);
  return {ids.begin(), ids.end()};
}

std::vector<std::string> MemberTeams(const Roster& r, std::string_view member_id) {
  std::vector<std::string> out;
  if (member_id.empty()) return out;
  for (auto& t : ActiveTeams(r)) {
    if (has(Items(t.members), member_id)) out.push_back(t.name);
  }
  return out;
}

std::vector<Grant> EffectiveGrants(const Roster& r, std::string_view signing_key, int64_t now) {
  std::string id = MemberID(r, signing_key);
  return effectiveFrom(ActiveGrants(r, now), signing_key, ActiveTeamIDs(r, id));
}

IDSet MachineLabelsOf(const std::vector<Grant>& grants) {
  IDSet out;
  for (auto& g : grants) {
    for (auto& res : Items(g.resources)) {
      if (res.starts_with("machine:")) out.insert(res.substr(8));
    }
  }
  return out;
}

bool MemberHoldsPerm(const Roster& r, std::string_view signing_key, std::string_view perm, int64_t now) {
  std::string member_id;
  for (auto& m : Items(r.members)) {
    if (ListHasKey(m.keys, signing_key)) {
      member_id = m.id;
      break;
    }
  }
  for (auto& g : Items(r.grants)) {
    bool applies = ListHasKey(g.subject, signing_key);
    if (!applies && !g.team.empty() && !member_id.empty()) {
      for (auto& t : Items(r.teams)) {
        if (t.id == g.team && has(Items(t.members), member_id)) {
          applies = true;
          break;
        }
      }
    }
    if (!applies) continue;
    if (now > 0 && g.not_after != 0 && g.not_after <= now) continue;
    if (has(Items(g.resources), perm)) return true;
  }
  return false;
}

std::vector<std::string> AuthorizedTransportKeys(const Roster& r, std::string_view machine_key, int64_t now) {
  std::vector<std::string> out;
  auto machine = MachineByKey(r, machine_key);
  if (!machine || machine->pending) return out;
  std::string resource = "machine:" + machine->label;
  auto active = ActiveMembers(r);
  auto grants = ActiveGrants(r, now);
  auto teams = ActiveTeams(r);
  for (auto& m : active) {
    if (m.transport.empty() || Items(m.keys).empty()) continue;
    std::string key(View(Items(m.keys).front()));
    bool counts = false;
    for (auto& g : effectiveFrom(grants, key, teamIDsIn(teams, memberIDIn(active, key)))) {
      if (has(Items(g.resources), resource)) {
        counts = true;
        break;
      }
    }
    if (!counts) continue;
    out.push_back(m.transport);
    for (auto& k : deviceKeys(r, m.id)) out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::string> AllMemberTransportKeys(const Roster& r) {
  std::vector<std::string> out;
  for (auto& m : ActiveMembers(r)) {
    if (m.transport.size() == kKeyBytes) out.push_back(m.transport);
    for (auto& k : deviceKeys(r, m.id)) out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::string> AllMachineKeys(const Roster& r) {
  std::vector<std::string> out;
  for (auto& m : ActiveMachines(r)) {
    if (!m.pending && View(m.key).size() == kKeyBytes) out.emplace_back(View(m.key));
  }
  return out;
}

std::vector<std::string> EvictableTransportKeys(const Roster& r) {
  auto revoked = RevokedMemberIDs(r);
  std::vector<std::string> out;
  for (auto& m : Items(r.members)) {
    if (revoked.contains(m.id) && m.transport.size() == kKeyBytes) out.push_back(m.transport);
  }
  return out;
}

bool MemberMayRunProvider(const Roster& r, std::string_view machine_key, std::string_view transport,
                          std::string_view provider, int64_t now) {
  auto b = predicateBase(r, machine_key, transport, now);
  return b && has(b->resources, b->machine_resource) && has(b->resources, "pi:" + std::string(provider));
}

bool MemberMayDuzo(const Roster& r, std::string_view machine_key, std::string_view transport,
                   std::string_view category, int64_t now) {
  if (category.empty()) return false;
  auto b = predicateBase(r, machine_key, transport, now);
  return b && has(b->resources, b->machine_resource) && (has(b->resources, category) || has(b->resources, "duzo"));
}

bool MemberMayAnyDuzo(const Roster& r, std::string_view machine_key, std::string_view transport, int64_t now) {
  auto b = predicateBase(r, machine_key, transport, now);
  if (!b || !has(b->resources, b->machine_resource)) return false;
  for (auto& res : b->resources) {
    if (res == "duzo" || res.starts_with("duzo:")) return true;
  }
  return false;
}

bool MemberMayAgent(const Roster& r, std::string_view machine_key, std::string_view transport,
                    std::string_view action, int64_t now) {
  static const std::map<std::string_view, std::string_view> kNeeds = {
      {"enable", "perm:enable-pi"},
      {"duzo-enable", "perm:enable-duzo"},
      {"ollama-enable", "perm:enable-ollama"},
      {"inference-enable", "perm:enable-inference"},
  };
  if (action != "run" && action != "status" && !kNeeds.contains(action)) return false;
  auto b = predicateBase(r, machine_key, transport, now);
  if (!b || !has(b->resources, b->machine_resource)) return false;
  if (action == "status") return true;
  if (action == "run") {
    for (auto& res : b->resources) {
      if (res.starts_with("pi:")) return true;
    }
    return false;
  }
  return has(b->resources, kNeeds.at(action));
}

bool MemberMayApplyPolicy(const Roster& r, std::string_view machine_key, std::string_view transport, int64_t now) {
  auto b = predicateBase(r, machine_key, transport, now);
  if (!b) return false;
  for (auto& g : b->grants) {
    if (RoleLevel(g.role) < RoleLevel("policy:apply")) continue;
    for (auto& res : Items(g.resources)) {
      if (ScopeCovers(r, res, b->machine_resource)) return true;
    }
  }
  return false;
}

bool MemberMayAddMachine(const Roster& r, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(r, signing_key, "perm:add-machine", now) ||
         MemberHoldsPerm(r, signing_key, "perm:add-machine:auto", now);
}

bool MemberMayAddMachineAuto(const Roster& r, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(r, signing_key, "perm:add-machine:auto", now);
}

bool MemberMayEnrollAgent(const Roster& r, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(r, signing_key, "perm:enroll-agent", now);
}

}  // namespace quorvance::org
