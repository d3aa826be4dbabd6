// Member, machine and agent lookups, the key lists of the peer listener and
// the permission predicates, answered from the roster's views.
#include <algorithm>

#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

constexpr size_t kKeyBytes = 32;

// Compares elements with the argument's own type, so a string_view can be looked up in a vector of
// strings without building a temporary string.
template <class V, class S>
bool has(const std::vector<V>& v, const S& s) {
  return std::find_if(v.begin(), v.end(), [&](const V& x) { return x == s; }) != v.end();
}

// The index must have been built from this same vector, as the stored position is used without a
// bounds check. The returned pointer refers into the vector and is null when the key is absent.
template <class T>
const T* at(const std::vector<T>& v, const PosIndex& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &v[it->second];
}

// The id of the first active member listing the signing key.
std::string memberIDOf(const RosterViews& v, std::string_view key) {
  auto& ms = v.ActiveMembers();
  auto* m = at(ms.active, ms.by_key, key);
  return m ? m->id : std::string();
}

// The static empty set lets the function return a reference even when nothing is found. An empty
// id, which is what memberIDOf gives for an unknown key, ends here without a lookup.
const IDSet& teamIDsOf(const RosterViews& v, std::string_view member_id) {
  static const IDSet kNone;
  if (member_id.empty()) return kNone;
  auto& of = v.ActiveTeams().of_member;
  auto it = of.find(member_id);
  return it == of.end() ? kNone : it->second;
}

// The grants in force that apply to a signing key: named as subject of a
// team-less grant, or through an active team of its member. In the order of
// grants.active.
std::vector<const Grant*> effectiveOf(const RosterViews::Grants& grants, std::string_view key, const IDSet& teams) {
  std::vector<size_t> pos;
  if (auto it = grants.by_subject.find(key); it != grants.by_subject.end()) pos = it->second;
  for (auto& t : teams) {
    if (auto it = grants.by_team.find(t); it != grants.by_team.end()) {
      pos.insert(pos.end(), it->second.begin(), it->second.end());
    }
  }
  // Positions were gathered by subject first and then team by team, so sorting restores the order
  // of grants.active: subject {4} and team {1, 6} become 1, 4, 6.
  std::sort(pos.begin(), pos.end());
  std::vector<const Grant*> out;
  for (size_t p : pos) out.push_back(&grants.active[p]);
  return out;
}

// Goes from key to member to teams. A key that belongs to no active member has no teams, so only
// grants naming it directly can apply. The pointers refer into grants, which the caller must keep
// alive.
std::vector<const Grant*> effectiveFor(const RosterViews& v, const RosterViews::Grants& grants,
                                       std::string_view key) {
  return effectiveOf(grants, key, teamIDsOf(v, memberIDOf(v, key)));
}

// A key of the wrong length is refused before either index is consulted. A member's own transport
// key takes precedence over a device key.
const Member* memberByTransportIn(const RosterViews& v, std::string_view key) {
  if (key.size() != kKeyBytes) return nullptr;
  auto& ms = v.ActiveMembers();
  if (auto* m = at(ms.active, ms.by_transport, key)) return m;
  return at(ms.active, ms.by_device, key);
}

const std::vector<std::string>& deviceKeys(const RosterViews& v, std::string_view member_id) {
  static const std::vector<std::string> kNone;
  auto& all = v.DeviceKeys();
  auto it = all.find(member_id);
  return it == all.end() ? kNone : it->second;
}

// The common start of the transport-key predicates: the member behind the
// peer, the machine and the pooled resources of the member's grants there.
struct PredicateBase {
  std::shared_ptr<const RosterViews::Grants> in_force;  // keeps grants alive
  std::string machine_resource;
  std::vector<const Grant*> grants;
  // These views point into the resource strings of the grants above, so they too are valid only
  // while in_force is held.
  std::vector<std::string_view> resources;
};

// Resolves the peer's transport key to a member, then uses that member's first signing key to find
// the grants in force at the given time. An empty result means the member, a signing key or the
// machine is lacking, and the callers treat it as a refusal.
std::optional<PredicateBase> predicateBase(const RosterViews& v, std::string_view machine_key,
                                           std::string_view transport, int64_t now) {
  auto* member = memberByTransportIn(v, transport);
  // Besides refusing a member without signing keys, this test is what makes the front() call
  // further down valid.
  if (!member || Items(member->keys).empty()) return std::nullopt;
  auto& ms = v.ActiveMachines();
  auto* machine = at(ms.active, ms.by_key, machine_key);
  if (!machine) return std::nullopt;
  PredicateBase b;
  b.in_force = v.At(now);
  b.machine_resource = "machine:" + machine->label;
  b.grants = effectiveFor(v, *b.in_force, View(Items(member->keys).front()));
  // Resources are pooled over the grants, so access to the machine may come from one grant and the
  // permission from another: "machine:lab" in the first and "pi:x" in the second together satisfy
  // MemberMayRunProvider for "x" on lab.
  for (auto* g : b.grants) {
    for (auto& res : Items(g->resources)) b.resources.push_back(res);
  }
  return b;
}

// Turns a pointer into the views' storage into an independent copy, with null becoming an empty
// optional.
template <class T>
std::optional<T> copyOf(const T* p) {
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::optional<Machine> MachineByKey(const RosterViews& v, std::string_view key) {
  auto& ms = v.ActiveMachines();
  return copyOf(at(ms.active, ms.by_key, key));
}

std::optional<Machine> MachineByLabel(const RosterViews& v, std::string_view label) {
  auto& ms = v.ActiveMachines();
  return copyOf(at(ms.active, ms.by_label, label));
}

// Relay and vault machines carry the organisation's traffic and secrets, so
// only administrator-approved machines qualify.
std::optional<Machine> OrgRelay(const RosterViews& v) {
  auto& machines = v.InfraMachines();
  const Machine* best = nullptr;
  for (auto& m : machines) {
    if (m.relay_url.empty() || !m.relay_leader) continue;
    // Taking the smallest label makes the choice independent of list order as long as labels
    // differ; on equal labels the earlier machine stays.
    if (!best || m.label < best->label) best = &m;
  }
  // Without a leader, any approved machine with a relay URL may serve, again by smallest label. A
  // leader is thus preferred even when another relay's label sorts before it.
  if (!best) {
    for (auto& m : machines) {
      if (m.relay_url.empty()) continue;
      if (!best || m.label < best->label) best = &m;
    }
  }
  return copyOf(best);
}

std::vector<Machine> OrgRelayNodes(const RosterViews& v) {
  std::vector<Machine> out;
  for (auto& m : v.ActiveMachines().active) {
    if (!m.relay_url.empty()) out.push_back(m);
  }
  return out;
}

std::optional<Machine> OrgVault(const RosterViews& v) {
  const Machine* best = nullptr;
  for (auto& m : v.InfraMachines()) {
    if (m.vault_url.empty()) continue;
    if (!best || m.label < best->label) best = &m;
  }
  return copyOf(best);
}

// Leaves out only the one relay and the one vault that OrgRelay and OrgVault select; another
// machine with a relay URL can still be listed. Keys are compared because both results are copies,
// not pointers into the list.
std::vector<Machine> InferenceHosts(const RosterViews& v) {
  auto relay = OrgRelay(v);
  auto vault = OrgVault(v);
  std::vector<Machine> out;
  for (auto& m : v.ActiveMachines().active) {
    if (m.pending || m.inference_models.empty()) continue;
    if (relay && View(m.key) == View(relay->key)) continue;
    if (vault && View(m.key) == View(vault->key)) continue;
    out.push_back(m);
  }
  return out;
}

// True for the selected relay or vault only, so a further node from OrgRelayNodes does not count.
// The answer can change for a key when a different machine becomes the preferred one.
bool IsInfraMachine(const RosterViews& v, std::string_view key) {
  auto relay = OrgRelay(v);
  if (relay && View(relay->key) == key) return true;
  auto vault = OrgVault(v);
  return vault && View(vault->key) == key;
}

std::vector<Machine> PendingMachines(const RosterViews& v) {
  std::vector<Machine> out;
  for (auto& m : v.ActiveMachines().active) {
    if (m.pending) out.push_back(m);
  }
  return out;
}

bool IsOrgMachine(const RosterViews& v, std::string_view key) {
  if (key.size() != kKeyBytes) return false;
  auto& ms = v.ActiveMachines();
  auto it = ms.by_key.find(key);
  // The admin-signed list runs parallel to the active machines and is read at the same position.
  // The end() test must stay first, since the later operands dereference the iterator.
  return it != ms.by_key.end() && !ms.active[it->second].pending && v.ActiveMachinesAdminSigned()[it->second];
}

std::optional<Agent> AgentByID(const RosterViews& v, std::string_view id) {
  for (auto& a : v.roster().agents) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::optional<Agent> AgentByKey(const RosterViews& v, std::string_view key) {
  for (auto& a : v.roster().agents) {
    if (View(a.agent_key) == key) return a;
  }
  return std::nullopt;
}

std::optional<Member> MemberByTransport(const RosterViews& v, std::string_view transport) {
  return copyOf(memberByTransportIn(v, transport));
}

std::string MemberID(const RosterViews& v, std::string_view signing_key) { return memberIDOf(v, signing_key); }

// Relies on the empty string being MemberID's answer for an unknown key.
bool IsMember(const RosterViews& v, std::string_view signing_key) { return !MemberID(v, signing_key).empty(); }

// The member's own key comes first, if it has the full length, followed by the device keys.
std::vector<std::string> MemberTransportKeys(const RosterViews& v, std::string_view member_id) {
  std::vector<std::string> out;
  auto& ms = v.ActiveMembers();
  if (auto* m = at(ms.active, ms.by_id, member_id); m && m->transport.size() == kKeyBytes) {
    out.push_back(m->transport);
  }
  for (auto& k : deviceKeys(v, member_id)) out.push_back(k);
  return out;
}

IDSet ActiveTeamIDs(const RosterViews& v, std::string_view member_id) { return teamIDsOf(v, member_id); }

std::vector<std::string> MemberTeamIDs(const RosterViews& v, std::string_view member_id) {
  auto& ids = teamIDsOf(v, member_id);
  return {ids.begin(), ids.end()};
}

std::vector<std::string> MemberTeams(const RosterViews& v, std::string_view member_id) {
  std::vector<std::string> out;
  // Without this return, an empty id would match a team whose member list contains an empty
  // string.
  if (member_id.empty()) return out;
  for (auto& t : v.ActiveTeams().active) {
    if (has(Items(t.members), member_id)) out.push_back(t.name);
  }
  return out;
}

// Copies the grants because the snapshot they live in may be released once in_force goes out of
// scope.
std::vector<Grant> EffectiveGrants(const RosterViews& v, std::string_view signing_key, int64_t now) {
  auto in_force = v.At(now);
  std::vector<Grant> out;
  for (auto* g : effectiveFor(v, *in_force, signing_key)) out.push_back(*g);
  return out;
}

IDSet MachineLabelsOf(const std::vector<Grant>& grants) {
  IDSet out;
  for (auto& g : grants) {
    for (auto& res : Items(g.resources)) {
      // The 8 is the length of "machine:", so "machine:lab" yields "lab". Other resources are
      // ignored, and the set drops labels repeated across grants.
      if (res.starts_with("machine:")) out.insert(res.substr(8));
    }
  }
  return out;
}

// Walks the roster's own lists instead of the indexed views, so membership, team and expiry tests
// are spelled out here. One applicable grant with the exact permission string is enough.
bool MemberHoldsPerm(const RosterViews& v, std::string_view signing_key, std::string_view perm, int64_t now) {
  const Roster& r = v.roster();
  std::string member_id;
  for (auto& m : Items(r.members)) {
    if (ListHasKey(m.keys, signing_key)) {
      member_id = m.id;
      break;
    }
  }
  for (auto& g : Items(r.grants)) {
    bool applies = ListHasKey(g.subject, signing_key);
    // Team membership is tried only if the subject does not match. Both emptiness tests matter:
    // they stop a missing team or an unknown member from matching on empty ids.
    if (!applies && !g.team.empty() && !member_id.empty()) {
      for (auto& t : Items(r.teams)) {
        if (t.id == g.team && has(Items(t.members), member_id)) {
          applies = true;
          break;
        }
      }
    }
    if (!applies) continue;
    // A grant ends at the very second of not_after: with 100 it counts at 99 but not at 100. Zero
    // in not_after means no expiry, and a now of zero or less turns the expiry test off.
    if (now > 0 && g.not_after != 0 && g.not_after <= now) continue;
    if (has(Items(g.resources), perm)) return true;
  }
  return false;
}

// Lists the peers allowed to reach one machine: each qualifying member contributes the own
// transport key and then the device keys. An unknown or pending machine gives an empty list, so
// nobody is admitted to it by this route.
std::vector<std::string> AuthorizedTransportKeys(const RosterViews& v, std::string_view machine_key, int64_t now) {
  std::vector<std::string> out;
  auto& ms = v.ActiveMachines();
  auto* machine = at(ms.active, ms.by_key, machine_key);
  if (!machine || machine->pending) return out;
  std::string resource = "machine:" + machine->label;
  auto in_force = v.At(now);
  for (auto& m : v.ActiveMembers().active) {
    if (m.transport.empty() || Items(m.keys).empty()) continue;
    bool counts = false;
    for (auto* g : effectiveFor(v, *in_force, View(Items(m.keys).front()))) {
      if (has(Items(g->resources), resource)) {
        counts = true;
        // One matching grant suffices, and stopping here leads to a single round of additions per
        // member.
        break;
      }
    }
    if (!counts) continue;
    out.push_back(m.transport);
    for (auto& k : deviceKeys(v, m.id)) out.push_back(k);
  }
  return out;
}

// Unlike AuthorizedTransportKeys, this looks at no grants or machine. A member whose own key has
// the wrong length still contributes device keys.
std::vector<std::string> AllMemberTransportKeys(const RosterViews& v) {
  std::vector<std::string> out;
  for (auto& m : v.ActiveMembers().active) {
    if (m.transport.size() == kKeyBytes) out.push_back(m.transport);
    for (auto& k : deviceKeys(v, m.id)) out.push_back(k);
  }
  return out;
}

std::vector<std::string> AllMachineKeys(const RosterViews& v) {
  std::vector<std::string> out;
  for (auto& m : v.ActiveMachines().active) {
    if (!m.pending && View(m.key).size() == kKeyBytes) out.emplace_back(View(m.key));
  }
  return out;
}

std::vector<std::string> EvictableTransportKeys(const RosterViews& v) {
  auto& revoked = v.RevokedMembers();
  std::vector<std::string> out;
  // Starts from the full member list and selects by revoked id, because the key has to be read
  // from the member's record.
  for (auto& m : Items(v.roster().members)) {
    if (revoked.contains(m.id) && m.transport.size() == kKeyBytes) out.push_back(m.transport);
  }
  return out;
}

bool MemberMayRunProvider(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                          std::string_view provider, int64_t now) {
  auto b = predicateBase(v, machine_key, transport, now);
  // Both the machine and the provider must be granted, and the provider must match as a whole:
  // "pi:x" does not cover "xy".
  return b && has(b->resources, b->machine_resource) && has(b->resources, "pi:" + std::string(provider));
}

bool MemberMayDuzo(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                   std::string_view category, int64_t now) {
  // Refused early so that an empty category can never match an empty resource string.
  if (category.empty()) return false;
  auto b = predicateBase(v, machine_key, transport, now);
  // The category is compared as a complete resource string with no prefix added here, while the
  // bare "duzo" resource covers any category.
  return b && has(b->resources, b->machine_resource) && (has(b->resources, category) || has(b->resources, "duzo"));
}

bool MemberMayAnyDuzo(const RosterViews& v, std::string_view machine_key, std::string_view transport, int64_t now) {
  auto b = predicateBase(v, machine_key, transport, now);
  if (!b || !has(b->resources, b->machine_resource)) return false;
  for (auto& res : b->resources) {
    // The colon is part of the prefix, so "duzo:x" counts but "duzo-x" does not.
    if (res == "duzo" || res.starts_with("duzo:")) return true;
  }
  return false;
}

bool MemberMayAgent(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                    std::string_view action, int64_t now) {
  static const std::map<std::string_view, std::string_view> kNeeds = {
      {"enable", "perm:enable-pi"},
      {"duzo-enable", "perm:enable-duzo"},
      {"ollama-enable", "perm:enable-ollama"},
      {"inference-enable", "perm:enable-inference"},
  };
  // Rejects unknown actions before any lookup. It also guarantees that the at() call at the end
  // finds its entry and does not throw; a new action needs either a table entry or its own branch.
  if (action != "run" && action != "status" && !kNeeds.contains(action)) return false;
  auto b = predicateBase(v, machine_key, transport, now);
  if (!b || !has(b->resources, b->machine_resource)) return false;
  // Reading the status needs access to the machine and no further permission.
  if (action == "status") return true;
  if (action == "run") {
    // Any provider resource is enough to run at all; whether a particular provider is allowed is
    // what MemberMayRunProvider answers.
    for (auto& res : b->resources) {
      if (res.starts_with("pi:")) return true;
    }
    return false;
  }
  return has(b->resources, kNeeds.at(action));
}

bool MemberMayApplyPolicy(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                          int64_t now) {
  auto b = predicateBase(v, machine_key, transport, now);
  if (!b) return false;
  // Goes grant by grant instead of using the pooled resources, because role and scope must come
  // from the same grant. A sufficient role on another machine does not combine with a lesser role
  // on this one.
  for (auto* g : b->grants) {
    if (RoleLevel(g->role) < RoleLevel("policy:apply")) continue;
    for (auto& res : Items(g->resources)) {
      if (ScopeCovers(v, res, b->machine_resource)) return true;
    }
  }
  return false;
}

// The automatic permission includes the ordinary one, so holding either is enough here, while
// MemberMayAddMachineAuto accepts only the former.
bool MemberMayAddMachine(const RosterViews& v, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(v, signing_key, "perm:add-machine", now) ||
         MemberHoldsPerm(v, signing_key, "perm:add-machine:auto", now);
}

bool MemberMayAddMachineAuto(const RosterViews& v, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(v, signing_key, "perm:add-machine:auto", now);
}

// Decided by the signing key alone with no machine involved, unlike the predicates that start from
// a transport key.
bool MemberMayEnrollAgent(const RosterViews& v, std::string_view signing_key, int64_t now) {
  return MemberHoldsPerm(v, signing_key, "perm:enroll-agent", now);
}

}  // namespace quorvance::org
