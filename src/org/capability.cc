// Grant scopes, policy roles and the capability table.
#include <algorithm>

#include "org/roster.h"

namespace quorvance::org {

namespace {

// Keeps the first occurrence of each string, so the order set by the policy survives: pin, key,
// pin becomes pin, key.
std::vector<std::string> dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (auto& s : in) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// The first policy's non-empty entry for name in the chosen map.
const std::vector<std::string>* firstMethods(const Roster& r, MethodMap OrgPolicy::*field, std::string_view name) {
  // An empty entry counts as absent and the search goes on to the next policy. Entries are never
  // merged, and the pointer returned refers into the roster itself.
  for (auto& p : r.policies) {
    auto it = (p.*field).find(std::string(name));
    if (it != (p.*field).end() && !Items(it->second).empty()) return &*it->second;
  }
  return nullptr;
}

// Looks for one grant that passes every test: high enough role, not expired, given to the key or
// its team, and covering the resource. Parts of different grants are not combined.
bool hasPolicyCapability(const RosterViews& v, std::string_view key, std::string_view min_role,
                         std::string_view resource, int64_t now, bool ignore_expiry) {
  const Roster& r = v.roster();
  // Stays null when no member lists the key. Such a key can still match a grant's subject
  // directly, but not through a team.
  const Member* member = nullptr;
  for (auto& m : Items(r.members)) {
    if (ListHasKey(m.keys, key)) {
      member = &m;
      break;
    }
  }
  int min_level = RoleLevel(min_role);
  for (auto& g : Items(r.grants)) {
    int level = RoleLevel(g.role);
    // Level 0 on either side matches nothing, so a min_role of level 0 refuses everyone instead of
    // admitting everyone.
    if (level == 0 || min_level == 0 || level < min_level) continue;
    if (!ignore_expiry && g.Expired(now)) continue;
    bool applies = ListHasKey(g.subject, key);
    if (!applies && !g.team.empty() && member) {
      for (auto& t : Items(r.teams)) {
        if (t.id != g.team) continue;
        auto& ms = Items(t.members);
        if (std::find(ms.begin(), ms.end(), member->id) != ms.end()) {
          applies = true;
          // Leaves only the team loop; the grant's resources still have to cover the request.
          break;
        }
      }
    }
    if (!applies) continue;
    for (auto& res : Items(g.resources)) {
      if (ScopeCovers(v, res, resource)) return true;
    }
  }
  return false;
}

}  // namespace

// Capabilities reports its entries in this order.
const std::vector<std::string_view> kCapabilityOps = {
    "unlock",        "member-signin",  "approve-agent", "agent-session-start", "agent-memory",
    "agent-update",  "set-enforcement", "reboot-host",  "host-fix",            "stop-unpair",
    "full-uninstall", "enroll-member", "change-grants", "add-machine",         "elect-relay",
    "deploy-vault",  "write-secret",   "register-key",  "export-identity",     "lock-quit"};

// Tries the forms of a scope from widest to narrowest. "org:*" covers every resource, whatever its
// prefix.
bool ScopeCovers(const RosterViews& v, std::string_view scope, std::string_view resource) {
  const Roster& r = v.roster();
  if (scope == "org:*" || scope == resource) return true;
  // The star counts only at the end: "machine:*" covers "machine:box1". This returns at once, so a
  // team scope ending in a star is treated as a plain prefix.
  if (scope.ends_with('*')) return resource.starts_with(scope.substr(0, scope.size() - 1));
  if (scope.starts_with("team:") && resource.starts_with("machine:")) {
    // A team scope reaches a machine through the grants made to that team: "team:b" covers
    // "machine:box1" if a grant for team b lists "machine:box1". Labels are compared exactly, with
    // no wildcards.
    std::string_view team = scope.substr(5), label = resource.substr(8);
    for (auto& g : Items(r.grants)) {
      if (g.team != team) continue;
      for (auto& res : Items(g.resources)) {
        if (std::string_view(res).starts_with("machine:") && std::string_view(res).substr(8) == label) return true;
      }
    }
  }
  return false;
}

bool HasPolicyCapability(const RosterViews& v, std::string_view key, std::string_view min_role,
                         std::string_view resource, int64_t now) {
  return hasPolicyCapability(v, key, min_role, resource, now, false);
}

bool HoldsPolicyCapability(const RosterViews& v, std::string_view key, std::string_view min_role,
                           std::string_view resource) {
  // The time 0 is never read, because ignoring expiry skips the test that would use it.
  return hasPolicyCapability(v, key, min_role, resource, 0, true);
}

// Picks the policy field that governs op, takes the first policy with a non-empty entry, and
// otherwise falls back to a built-in default.
std::vector<std::string> AllowedMethods(const RosterViews& v, std::string_view op) {
  const Roster& r = v.roster();
  // Answered before any policy is read, so no policy can change it.
  if (op == "lock-quit") return {"key"};
  if (op == "approve-agent") {
    // Approvals are stored under "agent-action", not under the name of the op.
    if (auto* m = firstMethods(r, &OrgPolicy::approval_methods, "agent-action")) return dedupe(*m);
    return {"pin", "phone", "key"};
  }
  if (op == "unlock" || op == "member-signin") {
    for (auto& p : r.policies) {
      if (!p.sign_in_methods.empty()) return dedupe(p.sign_in_methods);
    }
    return {"key", "pin"};
  }
  if (op == "agent-session-start") {
    if (auto* m = firstMethods(r, &OrgPolicy::approval_methods, "agent-session-start")) return dedupe(*m);
    return {"off"};
  }
  if (auto* m = firstMethods(r, &OrgPolicy::capability_methods, op)) return dedupe(*m);
  return {"pin", "key"};
}

// Gives no default, unlike AllowedMethods: false with an empty list means that no policy has a
// non-empty entry for op.
std::pair<std::vector<std::string>, bool> CapabilityMethodsSet(const RosterViews& v, std::string_view op) {
  const Roster& r = v.roster();
  if (auto* m = firstMethods(r, &OrgPolicy::capability_methods, op)) return {dedupe(*m), true};
  return {{}, false};
}

std::vector<CapEntry> Capabilities(const RosterViews& v, const std::vector<std::string>& available) {
  std::set<std::string, std::less<>> have(available.begin(), available.end());
  std::vector<CapEntry> out;
  for (auto op : kCapabilityOps) {
    CapEntry e{std::string(op), AllowedMethods(v, op), {}};
    for (auto& m : e.allowed) {
      // "off" needs no method from the caller, so it is satisfied even when available is empty.
      // With only pin available, an op allowing pin and key is satisfied by pin.
      if (m == "off" || have.contains(m)) e.satisfy.push_back(m);
    }
    out.push_back(std::move(e));
  }
  return out;
}

size_t CountMachines(const RosterViews& v) { return v.ActiveMachines().active.size(); }

// Counts distinct names, so grants listing pi:x, pi:y and again pi:x give 2. Expired grants add
// nothing.
size_t CountProviderKeys(const RosterViews& v, int64_t now) {
  const Roster& r = v.roster();
  std::set<std::string, std::less<>> names;
  for (auto& g : Items(r.grants)) {
    if (g.Expired(now)) continue;
    for (auto& res : Items(g.resources)) {
      // The size test drops a bare "pi:", which has no name after the prefix.
      if (res.size() > 3 && res.starts_with("pi:")) names.insert(res.substr(3));
    }
  }
  return names.size();
}

}  // namespace quorvance::org
