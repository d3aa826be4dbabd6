// What is in force in a stored roster: live admins, active members, teams,
// agents, machines and grants, and a member's devices. Each view is built
// once per RosterViews; the free functions copy out of it.
#include "org/views.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

// Divides a record's updated_at, in nanoseconds, down to the seconds that tombs use.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr size_t kKeyBytes = 32;

// Stable, so records sharing an id keep their file order, and an index filled with try_emplace
// afterwards points at the first of them.
template <class T>
void sortByID(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.id < b.id; });
}

// A value made on first use; call_once makes concurrent first uses safe.
template <class T>
class Lazy {
 public:
  // The reference stays good for the life of the Lazy, as the value is not replaced. If make
  // throws, the flag stays unset and the next call tries again. make may use other Lazy values but
  // must not come back to this one, which would deadlock in call_once.
  template <class F>
  const T& Get(F&& make) const {
    std::call_once(once_, [&] { value_.emplace(make()); });
    return *value_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
};

struct CertifiedView {
  AdminMap map;
  std::vector<bool> ok;  // per admins entry
};

// A later certificate for the same admin key replaces the earlier one in map, while ok gets an
// entry even for a rejected certificate, so its positions match the roster's admins list.
CertifiedView makeCertified(const Roster& r) {
  CertifiedView out;
  for (auto& c : Items(r.admins)) {
    bool ok = Certified(c, r.org.root);
    out.ok.push_back(ok);
    if (ok) out.map[std::string(View(c.admin))] = c;
  }
  return out;
}

}  // namespace

// Views build on one another through their makers, for example standing on certified and
// revoked_admins. Keep these dependencies free of cycles: a view that reached itself while being
// built would hang.
struct RosterViews::State {
  Lazy<CertifiedView> certified;
  Lazy<AdminMap> standing;
  Lazy<IDSet> revoked_admins, revoked_members, revoked_teams, revoked_agents, tombed_grants;
  Lazy<std::map<std::string, int64_t, std::less<>>> machine_tombs;
  Lazy<Members> members;
  Lazy<Teams> teams;
  Lazy<std::vector<Agent>> agents;
  Lazy<Machines> machines;
  Lazy<std::vector<bool>> machines_admin_signed;
  Lazy<std::vector<Machine>> infra;
  Lazy<std::map<std::string, std::vector<std::string>, std::less<>>> device_keys;
  Lazy<std::vector<bool>> grant_signed;  // per grants entry: id and issuer signature check
  Lazy<std::vector<int64_t>> expiries;   // sorted distinct non-zero not_after of admins and grants

  // The grants in force for now in [from, until); until nullopt: no end.
  std::mutex mu;
  // The window means nothing while grants is null. From then on from, until and grants change
  // together under mu.
  int64_t from = 0;
  std::optional<int64_t> until;
  std::shared_ptr<const Grants> grants;  // guarded by mu
};

// The aliasing constructor yields a pointer that owns nothing, so the caller must keep r alive,
// and unchanged, as long as these views are used.
RosterViews::RosterViews(const Roster& r)
    : roster_(std::shared_ptr<const Roster>(), &r), state_(std::make_unique<State>()) {}
RosterViews::RosterViews(std::shared_ptr<const Roster> r) : roster_(std::move(r)), state_(std::make_unique<State>()) {}
RosterViews::~RosterViews() = default;

namespace {

// For kinds where a tomb is final: its time is not compared with the record's, so a later record
// with the same id stays revoked. Signers are looked up among certified admins, not the standing
// ones.
IDSet revokedOfKind(const RosterViews& v, std::string_view kind) {
  const Roster& r = v.roster();
  IDSet out;
  for (auto& t : Items(r.tombs)) {
    if (t.kind == kind && Verify(t, r.org.root, v.Certified())) out.insert(t.target);
  }
  return out;
}

}  // namespace

const AdminMap& RosterViews::Certified() const {
  return state_->certified.Get([&] { return makeCertified(roster()); }).map;
}

// An admin tomb needs signatures that satisfy the org root; an admin's own signature is not
// consulted. Its target is a certificate id, not a key, so another certificate for the same key
// can still stand.
const IDSet& RosterViews::RevokedAdmins() const {
  return state_->revoked_admins.Get([&] {
    IDSet out;
    for (auto& t : Items(roster().tombs)) {
      if (t.kind == "admin" && VerifyMulti(Items(t.sigs), SigningBytes(t), roster().org.root)) out.insert(t.target);
    }
    return out;
  });
}

// Revoked certificates are skipped before the map is filled. If a key has certificates A and then
// B, and B is revoked, A remains here, whereas Certified holds B.
const AdminMap& RosterViews::Standing() const {
  return state_->standing.Get([&] {
    const auto& ok = state_->certified.Get([&] { return makeCertified(roster()); }).ok;
    const IDSet& revoked = RevokedAdmins();
    AdminMap out;
    size_t i = 0;
    for (auto& c : Items(roster().admins)) {
      // ok[i++] must stay the first operand: behind the revoked test it would be skipped for a
      // revoked certificate, and later flags would be read for the wrong entries.
      if (ok[i++] && !revoked.contains(c.id)) out[std::string(View(c.admin))] = c;
    }
    return out;
  });
}

namespace {

// Whether a record's signer is an admin whose every certificate is revoked:
// then the record confers nothing. The merge has checked the signature; a
// signer that is no admin at all (a member signing for itself) is judged by
// the merge's own rules.
bool revokedSigner(const RosterViews& v, std::string_view signer) {
  // With nothing revoked the two maps below are equal, so this spares building Standing.
  if (v.RevokedAdmins().empty()) return false;
  return v.Certified().contains(signer) && !v.Standing().contains(signer);
}

}  // namespace

// Compares the newest valid tomb for an id with the newest record for it. A tomb at 150 revokes a
// member updated at 100 s; a record updated at 200 s brings the member back.
const IDSet& RosterViews::RevokedMembers() const {
  return state_->revoked_members.Get([&] {
    const Roster& r = roster();
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> key_sets;
    for (auto& m : Items(r.members)) {
      auto& set = key_sets[m.id];
      // When an id occurs twice, the keys of the last record are the ones a resignation is checked
      // against.
      set.clear();
      for (auto& k : Items(m.keys)) set.insert(std::string(View(k)));
    }
    std::map<std::string, int64_t, std::less<>> latest;
    static const std::set<std::string, std::less<>> kNoKeys;
    for (auto& t : Items(r.tombs)) {
      bool counts = false;
      if (t.kind == "member") {
        counts = Verify(t, r.org.root, Certified()).has_value();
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
      // Rounds down to whole seconds and lifts negative times to 0, so a record at 100.9 s counts
      // as 100 and a tomb at 100 still wins.
      int64_t sec = std::max<int64_t>(m.updated_at / kNanosPerSecond, 0);
      auto [it, fresh] = updated.try_emplace(m.id, sec);
      if (!fresh && sec > it->second) it->second = sec;
    }
    IDSet out;
    for (auto& [id, at] : latest) {
      auto it = updated.find(id);
      // An id that has a tomb but no record counts as updated at 0, so it is listed too.
      int64_t sec = it == updated.end() ? 0 : it->second;
      if (at >= sec) out.insert(id);
    }
    return out;
  });
}

const IDSet& RosterViews::RevokedTeams() const {
  return state_->revoked_teams.Get([&] { return revokedOfKind(*this, "team"); });
}

const IDSet& RosterViews::RevokedAgents() const {
  return state_->revoked_agents.Get([&] { return revokedOfKind(*this, "agent"); });
}

const IDSet& RosterViews::TombedGrants() const {
  return state_->tombed_grants.Get([&] { return revokedOfKind(*this, "grant"); });
}

// Keeps the newest tomb time per label instead of deciding, because a later record can lift a
// machine tomb; ActiveMachines makes that comparison.
const std::map<std::string, int64_t, std::less<>>& RosterViews::MachineTombs() const {
  return state_->machine_tombs.Get([&] {
    std::map<std::string, int64_t, std::less<>> out;
    for (auto& t : Items(roster().tombs)) {
      if (t.kind != "machine" || !Verify(t, roster().org.root, Certified())) continue;
      auto [it, fresh] = out.try_emplace(t.target, t.at);
      if (!fresh && t.at > it->second) it->second = t.at;
    }
    return out;
  });
}

const RosterViews::Members& RosterViews::ActiveMembers() const {
  return state_->members.Get([&] {
    Members out;
    const IDSet& revoked = RevokedMembers();
    for (auto& m : Items(roster().members)) {
      if (!revoked.contains(m.id) && !revokedSigner(*this, View(m.updated_by))) out.active.push_back(m);
    }
    // Must come before the loop below, as the indexes store positions in the sorted vector.
    sortByID(out.active);
    for (size_t i = 0; i < out.active.size(); ++i) {
      auto& m = out.active[i];
      out.by_id.try_emplace(m.id, i);
      // The first entry wins, so a key held by two members resolves to the one with the lower id.
      for (auto& k : Items(m.keys)) out.by_key.try_emplace(std::string(View(k)), i);
      if (m.transport.size() == kKeyBytes) out.by_transport.try_emplace(m.transport, i);
    }
    // Needs by_id filled first: a device whose member is not active finds no entry and is left
    // out.
    for (auto& d : roster().devices) {
      if (d.revoked || View(d.transport).size() != kKeyBytes || revokedSigner(*this, View(d.updated_by))) continue;
      auto it = out.by_id.find(d.member);
      if (it != out.by_id.end()) out.by_device.try_emplace(std::string(View(d.transport)), it->second);
    }
    return out;
  });
}

const RosterViews::Teams& RosterViews::ActiveTeams() const {
  return state_->teams.Get([&] {
    Teams out;
    const IDSet& revoked = RevokedTeams();
    for (auto& t : Items(roster().teams)) {
      if (!revoked.contains(t.id) && !revokedSigner(*this, View(t.updated_by))) out.active.push_back(t);
    }
    sortByID(out.active);
    // Maps a member id to the ids of its teams. The ids are taken as listed, whether or not an
    // active member bears them.
    for (auto& t : out.active) {
      for (auto& m : Items(t.members)) {
        if (!m.empty()) out.of_member[m].insert(t.id);
      }
    }
    return out;
  });
}

const std::vector<Agent>& RosterViews::ActiveAgents() const {
  return state_->agents.Get([&] {
    const IDSet& revoked = RevokedAgents();
    std::vector<Agent> out;
    for (auto& a : roster().agents) {
      if (!revoked.contains(a.id) && !revokedSigner(*this, View(a.updated_by))) out.push_back(a);
    }
    sortByID(out);
    return out;
  });
}

const RosterViews::Machines& RosterViews::ActiveMachines() const {
  return state_->machines.Get([&] {
    const auto& tomb_at = MachineTombs();
    Machines out;
    for (auto& m : Items(roster().machines)) {
      if (revokedSigner(*this, View(m.updated_by))) continue;
      // With a tomb at 150, a record from 100 s is dropped and one from 300 s returns if an admin
      // still standing signed it. An equal second goes to the tomb.
      auto it = tomb_at.find(m.label);
      if (it != tomb_at.end()) {
        // A member's own re-signature must not lift an administrator's tomb.
        if (it->second >= m.updated_at / kNanosPerSecond || !AdminSigned(m, Standing())) continue;
      }
      out.active.push_back(m);
    }
    // Active machines stay in file order, so for a repeated key or label the first surviving
    // record is the one found.
    for (size_t i = 0; i < out.active.size(); ++i) {
      out.by_key.try_emplace(std::string(View(out.active[i].key)), i);
      out.by_label.try_emplace(out.active[i].label, i);
    }
    return out;
  });
}

// Runs parallel to ActiveMachines().active: entry i speaks for machine i. Reordering that list
// alone would break InfraMachines.
const std::vector<bool>& RosterViews::ActiveMachinesAdminSigned() const {
  return state_->machines_admin_signed.Get([&] {
    std::vector<bool> out;
    for (auto& m : ActiveMachines().active) out.push_back(AdminSigned(m, Standing()));
    return out;
  });
}

const std::vector<Machine>& RosterViews::InfraMachines() const {
  return state_->infra.Get([&] {
    auto& active = ActiveMachines().active;
    auto& signed_ = ActiveMachinesAdminSigned();
    std::vector<Machine> out;
    for (size_t i = 0; i < active.size(); ++i) {
      if (!active[i].pending && signed_[i]) out.push_back(active[i]);
    }
    return out;
  });
}

// Keys are grouped by the member id the device names, with no check that the member is active;
// by_device in ActiveMembers makes that check.
const std::map<std::string, std::vector<std::string>, std::less<>>& RosterViews::DeviceKeys() const {
  return state_->device_keys.Get([&] {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    for (auto& d : roster().devices) {
      if (!d.revoked && View(d.transport).size() == kKeyBytes && !revokedSigner(*this, View(d.updated_by))) {
        out[d.member].emplace_back(View(d.transport));
      }
    }
    return out;
  });
}

const std::vector<int64_t>& RosterViews::expiries() const {
  const Roster& r = roster();
  // Every clock dependence is "now >= not_after" of an admin or a grant, so
  // an answer of At holds between two consecutive expiry instants.
  return state_->expiries.Get([&] {
    std::vector<int64_t> out;
    for (auto& c : Items(r.admins)) {
      if (c.not_after != 0) out.push_back(c.not_after);
    }
    for (auto& g : Items(r.grants)) {
      if (g.not_after != 0) out.push_back(g.not_after);
    }
    std::sort(out.begin(), out.end());
    // unique drops only adjacent repeats, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  });
}

// Strictly after now: with expiries 3000 and 5000, 2999 gives 3000, 3000 gives 5000, and 5000
// gives none. Records not in force are included, so the answers need not change at the returned
// instant.
std::optional<int64_t> RosterViews::NextExpiry(int64_t now) const {
  const auto& all = expiries();
  auto it = std::upper_bound(all.begin(), all.end(), now);
  if (it == all.end()) return std::nullopt;
  return *it;
}

// Holds one window at a time, so callers alternating across an expiry rebuild it on each switch,
// though without checking signatures again. The shared pointer keeps a caller's Grants alive after
// another call replaces them.
std::shared_ptr<const RosterViews::Grants> RosterViews::At(int64_t now) const {
  const Roster& r = roster();
  State& s = *state_;
  auto& expiries = this->expiries();
  // These views are fetched before the lock is taken, so slow signature checks do not hold up
  // others waiting on mu.
  auto& grant_signed = s.grant_signed.Get([&] {
    std::vector<bool> out;
    for (auto& g : Items(r.grants)) out.push_back(VerifySigned(g).has_value());
    return out;
  });
  const auto& certified_ok = s.certified.Get([&] { return makeCertified(r); }).ok;
  const IDSet& revoked_admins = RevokedAdmins();
  const IDSet& tombed = TombedGrants();

  std::lock_guard lock(s.mu);
  if (s.grants && now >= s.from && (!s.until || now < *s.until)) return s.grants;

  auto g = std::make_shared<Grants>();
  size_t i = 0;
  for (auto& c : Items(r.admins)) {
    // Advance i before any continue, or the flags fall out of step with the certificates.
    bool ok = certified_ok[i++];
    if (c.Expired(now) || revoked_admins.contains(c.id) || !ok) continue;
    // The last live certificate for a key wins. If a broad one without expiry is followed by a
    // narrow one ending at 5000, the narrow one governs until 5000 and the broad one from then on.
    g->live[std::string(View(c.admin))] = c;
  }
  i = 0;
  for (auto& grant : Items(r.grants)) {
    bool sig_ok = grant_signed[i++];
    if (grant.Expired(now) || tombed.contains(grant.id) || !sig_ok) continue;
    // The rest of the grant check: a live issuer whose scope covers every
    // resource.
    auto it = g->live.find(View(grant.issued_by));
    // A grant lapses with its issuer, even if its own not_after lies ahead.
    if (it == g->live.end()) continue;
    bool covered = true;
    // One resource outside the issuer's scope drops the whole grant, not just that resource. A
    // grant with no resources passes.
    for (auto& res : Items(grant.resources)) covered = covered && it->second.Covers(res);
    if (covered) g->active.push_back(grant);
  }
  // Sort first: by_team and by_subject hold positions in this vector.
  sortByID(g->active);
  for (size_t p = 0; p < g->active.size(); ++p) {
    auto& grant = g->active[p];
    // A grant that names a team is indexed by the team alone, and its subject keys are not read.
    if (!grant.team.empty()) {
      g->by_team[grant.team].push_back(p);
      continue;
    }
    for (auto& k : Items(grant.subject)) {
      auto& v = g->by_subject[std::string(View(k))];
      // Positions are added in rising order, so looking at the last one is enough to file a grant
      // once when its subject repeats a key.
      if (v.empty() || v.back() != p) v.push_back(p);
    }
  }
  auto hi = std::upper_bound(expiries.begin(), expiries.end(), now);
  // hi is the first expiry after now. With 3000 and 5000, now 3000 gives the window [3000, 5000),
  // 1000 gives everything below 3000, and 6000 gives 5000 onward with no end.
  s.from = hi == expiries.begin() ? std::numeric_limits<int64_t>::min() : *(hi - 1);
  s.until = hi == expiries.end() ? std::nullopt : std::optional<int64_t>(*hi);
  s.grants = std::move(g);
  // The returned pointer is copied before the lock is released, so a concurrent rebuild cannot
  // disturb it.
  return s.grants;
}

AdminMap CertifiedAdmins(const RosterViews& v) { return v.Certified(); }

IDSet RevokedAdminIDs(const RosterViews& v) { return v.RevokedAdmins(); }

AdminMap LiveAdminMap(const RosterViews& v, int64_t now) { return v.At(now)->live; }

std::vector<AdminCert> LiveAdmins(const RosterViews& v, int64_t now) {
  // Held in a local so the map outlives the loop; a temporary in the range expression could be
  // destroyed before the first pass.
  auto in_force = v.At(now);
  std::vector<AdminCert> out;
  for (auto& [k, c] : in_force->live) out.push_back(c);
  // live is ordered by admin key, so the list is sorted again by certificate id.
  sortByID(out);
  return out;
}

IDSet RevokedMemberIDs(const RosterViews& v) { return v.RevokedMembers(); }
std::vector<Member> ActiveMembers(const RosterViews& v) { return v.ActiveMembers().active; }
IDSet RevokedTeamIDs(const RosterViews& v) { return v.RevokedTeams(); }
std::vector<Team> ActiveTeams(const RosterViews& v) { return v.ActiveTeams().active; }
IDSet RevokedAgentIDs(const RosterViews& v) { return v.RevokedAgents(); }
std::vector<Agent> ActiveAgents(const RosterViews& v) { return v.ActiveAgents(); }
std::map<std::string, int64_t, std::less<>> MachineTombAt(const RosterViews& v) { return v.MachineTombs(); }

// The map passed in decides whose signature counts; the views above pass Standing, so an admin
// with no unrevoked certificate does not qualify.
bool AdminSigned(const Machine& m, const AdminMap& certified) { return Verify(m, certified).has_value(); }

std::vector<Machine> ActiveMachines(const RosterViews& v) { return v.ActiveMachines().active; }

std::vector<Grant> ActiveGrants(const RosterViews& v, int64_t now) { return v.At(now)->active; }

// Scans the roster on each call and keeps file order. Unlike DeviceKeys, it does not ask for a
// 32-byte transport key.
std::vector<Device> MemberDevices(const RosterViews& v, std::string_view member_id) {
  std::vector<Device> out;
  for (auto& d : v.roster().devices) {
    if (d.member == member_id && !d.revoked && !revokedSigner(v, View(d.updated_by))) out.push_back(d);
  }
  return out;
}

std::optional<Device> ApprovalDevice(const RosterViews& v, std::string_view member_id) {
  const Device* best = nullptr;
  for (auto& d : v.roster().devices) {
    if (d.member != member_id || !d.approval_route || d.revoked || View(d.transport).size() != 32) continue;
    if (revokedSigner(v, View(d.updated_by))) continue;
    // Picks the lowest id, so the choice does not depend on file order unless ids repeat; then the
    // first one stays.
    if (!best || d.id < best->id) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace quorvance::org
