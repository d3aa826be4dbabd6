// Folding two rosters of one organisation into one: every record is
// verified again and one version is kept per identity by fixed rules, so
// every daemon that merges the same records keeps the same ones.
#include <algorithm>
#include <set>

#include "base/fs.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

template <class T>
bool versionNewer(const T& cand, const T& held) {
  if (cand.updated_at != held.updated_at) return cand.updated_at > held.updated_at;
  if (View(cand.updated_by) != View(held.updated_by)) return View(cand.updated_by) > View(held.updated_by);
  return cand.sig > held.sig;
}

bool newerIssued(int64_t cand_at, std::string_view cand_id, int64_t held_at, std::string_view held_id) {
  return cand_at > held_at || (cand_at == held_at && cand_id > held_id);
}

// Per tomb key the greatest At stands, so that a reinstatement followed by
// a later tomb revokes again; ties go to the smaller encoding.
bool tombPreferred(const Tomb& cand, const Tomb& held) {
  if (cand.at != held.at) return cand.at > held.at;
  return TombLess(cand, held);
}

// A version of a machine, agent or device with how it was admitted: by an
// administrator's signature, or signed by a member for itself.
template <class T>
struct Held {
  T rec;
  bool admin = false;
  std::string owner;
};

bool sameSelfScope(const Machine& cand, const Machine& held) {
  return View(cand.key) == View(held.key) && !(held.pending && !cand.pending);
}
bool sameSelfScope(const Agent& cand, const Agent& held) { return !(held.disabled && !cand.disabled); }
bool sameSelfScope(const Device& cand, const Device& held) { return !(held.revoked && !cand.revoked); }

// An administrator's version is never replaced by a member's own; a member's
// version replaces only one of the same owner and may not clear a revoked,
// disabled or pending flag.
template <class T>
bool replaces(const Held<T>& cand, const Held<T>& held) {
  if (cand.admin) return !held.admin || versionNewer(cand.rec, held.rec);
  if (held.admin) return false;
  if (cand.owner != held.owner || !sameSelfScope(cand.rec, held.rec)) return false;
  return versionNewer(cand.rec, held.rec);
}

template <class T>
void hold(std::map<std::string, Held<T>>& held, const std::string& id, Held<T> cand) {
  auto it = held.find(id);
  if (it == held.end()) {
    held.emplace(id, std::move(cand));
  } else if (replaces(cand, it->second)) {
    it->second = std::move(cand);
  }
}

// The first member (smallest ID) of the working roster that lists key.
const Member* firstMemberWithKey(const Roster& working, std::string_view key) {
  for (auto& m : Items(working.members)) {
    if (ListHasKey(m.keys, key)) return &m;
  }
  return nullptr;
}

}  // namespace

bool TombLess(const Tomb& a, const Tomb& b) { return Encode(a) < Encode(b); }

base::Result<Roster> Reconcile(const Roster& first, const Roster& second) {
  if (first.org.id != second.org.id) return base::Fail(kErrOrgMismatch);
  const KeySet& root = first.org.root;
  const Roster* both[] = {&first, &second};

  std::map<std::string, AdminCert> certs;
  for (auto* r : both) {
    for (auto& c : Items(r->admins)) {
      if (Certified(c, root)) certs[c.id] = c;
    }
  }
  // Every certified admin checks tombs, so a tomb outlives its signer's
  // revocation; only admins no root-signed tomb revokes sign anything else,
  // so a record whose one authority is a revoked admin is not kept.
  AdminMap admins;
  for (auto& [id, c] : certs) admins[std::string(View(c.admin))] = c;
  std::set<std::string, std::less<>> revoked_admins;
  for (auto* r : both) {
    for (auto& t : Items(r->tombs)) {
      if (t.kind == "admin" && VerifyMulti(Items(t.sigs), SigningBytes(t), root)) revoked_admins.insert(t.target);
    }
  }
  AdminMap standing;
  for (auto& [id, c] : certs) {
    if (!revoked_admins.contains(id)) standing[std::string(View(c.admin))] = c;
  }

  std::map<std::string, Grant> grants;
  for (auto* r : both) {
    for (auto& g : Items(r->grants)) {
      if (Verify(g, standing)) grants[g.id] = g;
    }
  }

  std::map<std::string, Member> members;
  for (auto* r : both) {
    for (auto& m : Items(r->members)) {
      if (!Verify(m, standing)) continue;
      auto it = members.find(m.id);
      if (it == members.end()) {
        members.emplace(m.id, m);
      } else if (versionNewer(m, it->second)) {
        it->second = m;
      }
    }
  }
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> key_sets;
  for (auto& [id, m] : members) {
    auto& set = key_sets[id];
    for (auto& k : Items(m.keys)) set.insert(std::string(View(k)));
  }

  std::map<std::string, Tomb> tombs;
  for (auto* r : both) {
    for (auto& t : Items(r->tombs)) {
      bool ok;
      if (t.kind == "resign") {
        auto it = key_sets.find(t.target);
        ok = it != key_sets.end() && ResignedBy(t, it->second);
      } else {
        ok = Verify(t, root, admins).has_value();
      }
      if (!ok) continue;
      std::string key = t.kind + "|" + t.target;
      auto it = tombs.find(key);
      if (it == tombs.end()) {
        tombs.emplace(std::move(key), t);
      } else if (tombPreferred(t, it->second)) {
        it->second = t;
      }
    }
  }

  std::map<std::string, Team> teams;
  for (auto* r : both) {
    for (auto& t : Items(r->teams)) {
      if (!Verify(t, standing)) continue;
      auto it = teams.find(t.id);
      if (it == teams.end()) {
        teams.emplace(t.id, t);
      } else if (versionNewer(t, it->second)) {
        it->second = t;
      }
    }
  }

  const OrgPolicy* policy = nullptr;
  for (auto* r : both) {
    for (auto& p : r->policies) {
      if (!Verify(p, standing)) continue;
      if (!policy || newerIssued(p.issued_at, p.id, policy->issued_at, policy->id)) policy = &p;
    }
  }

  // The working roster answers the permission questions of the records
  // that members sign for themselves. Grants named by a tomb confer nothing
  // there, and members revoked by a tomb sign nothing for themselves.
  Roster working;
  working.org = first.org;
  std::set<std::string, std::less<>> tombed_grants;
  for (auto& [key, t] : tombs) {
    if (t.kind == "grant") tombed_grants.insert(t.target);
  }
  working.grants.emplace();
  for (auto& [id, g] : grants) {
    if (!tombed_grants.contains(id)) working.grants->push_back(g);
  }
  working.members.emplace();
  for (auto& [id, m] : members) working.members->push_back(m);
  working.teams.emplace();
  for (auto& [id, t] : teams) working.teams->push_back(t);

  IDSet revoked_members;
  {
    Roster rv;
    rv.org = first.org;
    rv.members = working.members;
    rv.admins.emplace();
    for (auto& [id, c] : certs) rv.admins->push_back(c);
    rv.tombs.emplace();
    for (auto& [key, t] : tombs) rv.tombs->push_back(t);
    revoked_members = RevokedMemberIDs(rv);
  }
  // The owner of a member-signed record: its signer's member, or the bare
  // key when the signer is no member; empty when that member is revoked.
  auto selfOwner = [&](std::string_view signer, bool& allowed) -> std::string {
    const Member* m = firstMemberWithKey(working, signer);
    allowed = !(m && revoked_members.contains(m->id));
    return m ? m->id : "key:" + std::string(signer);
  };

  std::map<std::string, Held<Machine>> machines;
  for (auto* r : both) {
    for (auto& m : Items(r->machines)) {
      Held<Machine> h{m, Verify(m, standing).has_value(), {}};
      if (!h.admin) {
        if (!VerifySigned(m)) continue;
        bool allowed;
        h.owner = selfOwner(View(m.updated_by), allowed);
        if (!allowed) continue;
        bool perm = m.pending ? MemberMayAddMachine(working, View(m.updated_by), 0)
                              : MemberHoldsPerm(working, View(m.updated_by), "perm:add-machine:auto", 0);
        if (!perm) continue;
      }
      hold(machines, m.label, std::move(h));
    }
  }

  std::map<std::string, Held<Agent>> agents;
  for (auto* r : both) {
    for (auto& a : r->agents) {
      Held<Agent> h{a, Verify(a, standing).has_value(), {}};
      if (!h.admin) {
        if (!VerifySigned(a) || a.owner.empty()) continue;
        const Member* m = firstMemberWithKey(working, View(a.updated_by));
        if (!m || m->id != a.owner || revoked_members.contains(m->id)) continue;
        if (!MemberHoldsPerm(working, View(a.updated_by), "perm:enroll-agent", 0)) continue;
        h.owner = a.owner;
      }
      hold(agents, a.id, std::move(h));
    }
  }

  std::map<std::string, Held<Device>> devices;
  for (auto* r : both) {
    for (auto& d : r->devices) {
      Held<Device> h{d, Verify(d, standing).has_value(), {}};
      if (!h.admin) {
        if (!VerifySigned(d) || d.member.empty()) continue;
        const Member* m = firstMemberWithKey(working, View(d.updated_by));
        if (!m || m->id != d.member || revoked_members.contains(m->id)) continue;
        h.owner = d.member;
      }
      hold(devices, d.id, std::move(h));
    }
  }

  const PolicyBaseline* baseline = nullptr;
  for (auto* r : both) {
    for (auto& b : r->baselines) {
      bool ok = Verify(b, standing).has_value() ||
                (VerifySigned(b).has_value() && HoldsPolicyCapability(working, View(b.issued_by), "policy:admin", "org:*"));
      if (!ok) continue;
      if (!baseline || newerIssued(b.issued_at, b.id, baseline->issued_at, baseline->id)) baseline = &b;
    }
  }

  std::vector<PolicyRule> all_rules = first.rules;
  all_rules.insert(all_rules.end(), second.rules.begin(), second.rules.end());

  Roster out;
  out.org = first.org;
  out.rules = MergeRules(all_rules, standing, policy && policy->require_pinned_mofn, working);
  out.admins.emplace();
  for (auto& [id, c] : certs) out.admins->push_back(std::move(c));
  out.grants.emplace();
  for (auto& [id, g] : grants) out.grants->push_back(std::move(g));
  out.tombs.emplace();
  for (auto& [key, t] : tombs) out.tombs->push_back(std::move(t));
  out.members = std::move(working.members);
  out.teams = std::move(working.teams);
  out.machines.emplace();
  for (auto& [label, h] : machines) out.machines->push_back(std::move(h.rec));
  for (auto& [id, h] : agents) out.agents.push_back(std::move(h.rec));
  for (auto& [id, h] : devices) out.devices.push_back(std::move(h.rec));
  if (policy) out.policies.push_back(*policy);
  if (baseline) out.baselines.push_back(*baseline);

  // Tombs sort by their canonical encoding; every other list is already in
  // key order from its map.
  std::vector<std::pair<std::string, Tomb>> keyed;
  for (auto& t : *out.tombs) keyed.emplace_back(Encode(t), std::move(t));
  std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  out.tombs->clear();
  for (auto& [enc, t] : keyed) out.tombs->push_back(std::move(t));
  return out;
}

Roster Normalize(const Roster& r) {
  Roster header;
  header.org = r.org;
  return *Reconcile(r, header);
}

base::Result<Roster> MergeSave(const std::string& path, const Roster& incoming) {
  Roster local;
  auto loaded = LoadRoster(path);
  if (loaded) {
    local = std::move(*loaded);
  } else if (loaded.error().Is(base::kNotExist)) {
    local.org = incoming.org;
  } else {
    return std::unexpected(loaded.error());
  }
  auto merged = Reconcile(local, incoming);
  if (!merged) return merged;
  if (auto s = SaveRoster(path, *merged); !s) return std::unexpected(s.error());
  return merged;
}

}  // namespace quorvance::org
