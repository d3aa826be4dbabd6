// What is in force in a stored roster: live admins, active members, teams,
// agents, machines and grants, and a member's devices.
#include <algorithm>

#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool tombCounts(const Tomb& t, const Roster& r, const AdminMap& certified) {
  return Verify(t, r.org.root, certified).has_value();
}

template <class T>
void sortByID(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.id < b.id; });
}

IDSet revokedOfKind(const Roster& r, std::string_view kind) {
  AdminMap certified = CertifiedAdmins(r);
  IDSet out;
  for (auto& t : Items(r.tombs)) {
    if (t.kind == kind && tombCounts(t, r, certified)) out.insert(t.target);
  }
  return out;
}

}  // namespace

AdminMap CertifiedAdmins(const Roster& r) {
  AdminMap out;
  for (auto& c : Items(r.admins)) {
    if (Certified(c, r.org.root)) out[std::string(View(c.admin))] = c;
  }
  return out;
}

IDSet RevokedAdminIDs(const Roster& r) {
  IDSet out;
  for (auto& t : Items(r.tombs)) {
    if (t.kind == "admin" && VerifyMulti(Items(t.sigs), SigningBytes(t), r.org.root)) out.insert(t.target);
  }
  return out;
}

AdminMap LiveAdminMap(const Roster& r, int64_t now) {
  IDSet revoked = RevokedAdminIDs(r);
  AdminMap out;
  for (auto& c : Items(r.admins)) {
    if (c.Expired(now) || revoked.contains(c.id) || !Certified(c, r.org.root)) continue;
    out[std::string(View(c.admin))] = c;
  }
  return out;
}

std::vector<AdminCert> LiveAdmins(const Roster& r, int64_t now) {
  std::vector<AdminCert> out;
  for (auto& [k, c] : LiveAdminMap(r, now)) out.push_back(c);
  sortByID(out);
  return out;
}

IDSet RevokedMemberIDs(const Roster& r) {
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> key_sets;
  for (auto& m : Items(r.members)) {
    auto& set = key_sets[m.id];
    set.clear();
    for (auto& k : Items(m.keys)) set.insert(std::string(View(k)));
  }
  AdminMap certified = CertifiedAdmins(r);
  std::map<std::string, int64_t, std::less<>> latest;
  static const std::set<std::string, std::less<>> kNoKeys;
  for (auto& t : Items(r.tombs)) {
    bool counts = false;
    if (t.kind == "member") {
      counts = tombCounts(t, r, certified);
    } else if (t.kind == "resign") {
      auto it = key_sets.find(t.target);
      counts = ResignedBy(t, it == key_sets.end() ? kNoKeys : it->second);
    }
    if (!counts) continue;
    auto [it, fresh] = latest.try_emplace(t.target, t.at);
    if (!fresh && t.at > it->second) it->second = t.at;
  }
  std::map<std::string, int64_t, std::less<>> updated;
  for (auto& m : Items(r.members)) {
    int64_t sec = std::max<int64_t>(m.updated_at / kNanosPerSecond, 0);
    auto [it, fresh] = updated.try_emplace(m.id, sec);
    if (!fresh && sec > it->second) it->second = sec;
  }
  IDSet out;
  for (auto& [id, at] : latest) {
    auto it = updated.find(id);
    int64_t sec = it == updated.end() ? 0 : it->second;
    if (at >= sec) out.insert(id);
  }
  return out;
}

std::vector<Member> ActiveMembers(const Roster& r) {
  IDSet revoked = RevokedMemberIDs(r);
  std::vector<Member> out;
  for (auto& m : Items(r.members)) {
    if (!revoked.contains(m.id)) out.push_back(m);
  }
  sortByID(out);
  return out;
}

IDSet RevokedTeamIDs(const Roster& r) { return revokedOfKind(r, "team"); }

std::vector<Team> ActiveTeams(const Roster& r) {
  IDSet revoked = RevokedTeamIDs(r);
  std::vector<Team> out;
  for (auto& t : Items(r.teams)) {
    if (!revoked.contains(t.id)) out.push_back(t);
  }
  sortByID(out);
  return out;
}

IDSet RevokedAgentIDs(const Roster& r) { return revokedOfKind(r, "agent"); }

std::vector<Agent> ActiveAgents(const Roster& r) {
  IDSet revoked = RevokedAgentIDs(r);
  std::vector<Agent> out;
  for (auto& a : r.agents) {
    if (!revoked.contains(a.id)) out.push_back(a);
  }
  sortByID(out);
  return out;
}

std::map<std::string, int64_t, std::less<>> MachineTombAt(const Roster& r) {
  AdminMap certified = CertifiedAdmins(r);
  std::map<std::string, int64_t, std::less<>> out;
  for (auto& t : Items(r.tombs)) {
    if (t.kind != "machine" || !tombCounts(t, r, certified)) continue;
    auto [it, fresh] = out.try_emplace(t.target, t.at);
    if (!fresh && t.at > it->second) it->second = t.at;
  }
  return out;
}

bool AdminSigned(const Machine& m, const AdminMap& certified) { return Verify(m, certified).has_value(); }

std::vector<Machine> ActiveMachines(const Roster& r) {
  auto tomb_at = MachineTombAt(r);
  AdminMap certified;
  if (!tomb_at.empty()) certified = CertifiedAdmins(r);
  std::vector<Machine> out;
  for (auto& m : Items(r.machines)) {
    auto it = tomb_at.find(m.label);
    if (it != tomb_at.end()) {
      // A member's own re-signature must not lift an administrator's tomb.
      if (it->second >= m.updated_at / kNanosPerSecond || !AdminSigned(m, certified)) continue;
    }
    out.push_back(m);
  }
  return out;
}

std::vector<Grant> ActiveGrants(const Roster& r, int64_t now) {
  AdminMap live = LiveAdminMap(r, now);
  AdminMap certified = CertifiedAdmins(r);
  IDSet tombed;
  for (auto& t : Items(r.tombs)) {
    if (t.kind == "grant" && tombCounts(t, r, certified)) tombed.insert(t.target);
  }
  std::vector<Grant> out;
  for (auto& g : Items(r.grants)) {
    if (g.Expired(now) || tombed.contains(g.id)) continue;
    if (!Verify(g, live)) continue;
    out.push_back(g);
  }
  sortByID(out);
  return out;
}

std::vector<Device> MemberDevices(const Roster& r, std::string_view member_id) {
  std::vector<Device> out;
  for (auto& d : r.devices) {
    if (d.member == member_id && !d.revoked) out.push_back(d);
  }
  return out;
}

std::optional<Device> ApprovalDevice(const Roster& r, std::string_view member_id) {
  const Device* best = nullptr;
  for (auto& d : r.devices) {
    if (d.member != member_id || !d.approval_route || d.revoked || View(d.transport).size() != 32) continue;
    if (!best || d.id < best->id) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace quorvance::org
