/*
 * Checks which signed records are accepted, which version survives when rosters are folded
 * together, and what the query views then report. MergeFixture supplies an organisation with the
 * members alice and bob; a test builds a small incoming roster, folds it in with Reconcile and
 * asks views such as ActiveMembers or MachineByLabel. A record can therefore remain stored and
 * still have no effect, and several tests check both sides. Records are changed first and signed
 * afterwards, because a later edit would fail verification. Tombs are stamped in whole seconds,
 * whereas records use multiples of kSec.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/testing.h"

namespace quorvance::org {
namespace {

using testing::kSec;
using testing::KeyFromSeed;
using testing::OrgFixture;
using testing::Transport;

bool hasMember(const std::vector<Member>& v, std::string_view id) {
  for (auto& m : v) {
    if (m.id == id) return true;
  }
  return false;
}

// Several cases break more than one thing, and the error shows which check comes first. A grant is
// tested for its id, then signer length, signature and live admin; a member record signed by a
// stranger is refused for its signer before its bad signature is noticed.
TEST(Verify, ErrorsInOrderOfChecks) {
  OrgFixture f;
  AdminMap admins = CertifiedAdmins(f.roster);
  auto stranger = KeyFromSeed(50);
  Grant good = f.MakeGrant({KeyFromSeed(1).public_key}, {"machine:web"});
  // A null want means that the record must verify.
  struct Case {
    const char* name;
    std::function<base::Status()> run;
    const base::Sentinel* want;
  } cases[] = {
      {"grant ok", [&] { return Verify(good, admins); }, nullptr},
      {"grant id edited", [&] { Grant g = good; g.id[0] ^= 1; g.sig = "bad"; return Verify(g, admins); }, &kErrIDMismatch},
      {"grant short issuer", [&] { Grant g = good; g.issued_by = std::string(31, 'k'); (void)Sign(g, f.admin.private_key); return Verify(g, admins); }, &kErrMalformedSigner},
      {"grant stranger bad sig", [&] { Grant g = good; g.issued_by = stranger.public_key; g.id = IDOf(SigningBytes(g)); return Verify(g, admins); }, &kErrBadSignature},
      {"grant stranger", [&] { Grant g = good; g.issued_by = stranger.public_key; (void)Sign(g, stranger.private_key); return Verify(g, admins); }, &kErrNotLiveAdmin},
      {"member stranger bad sig", [&] { Member m = f.MakeMember("m", stranger, ""); m.updated_by = stranger.public_key; return Verify(m, admins); }, &kErrNotLiveAdmin},
      {"member bad sig", [&] { Member m = f.MakeMember("m", stranger, ""); m.name = "changed"; return Verify(m, admins); }, &kErrBadSignature},
      {"tomb resign", [&] { return Verify(f.MakeTomb("resign", "m", 1, f.admin), f.roster.org.root, admins); }, &kErrSignerNotAuthorized},
      {"tomb unknown kind", [&] { return Verify(f.MakeTomb("planet", "m", 1, f.admin), f.roster.org.root, admins); }, &kErrUnknownTombKind},
      {"tomb by stranger", [&] { return Verify(f.MakeTomb("member", "m", 1, stranger), f.roster.org.root, admins); }, &kErrSignerNotAuthorized},
      {"machine tomb by one root", [&] { return Verify(f.MakeTomb("machine", "web", 1, f.roots[0]), f.roster.org.root, admins); }, nullptr},
      {"admin tomb by admin", [&] { return Verify(f.MakeTomb("admin", "x", 1, f.admin), f.roster.org.root, admins); }, &kErrRootThreshold},
  };
  for (auto& c : cases) {
    auto s = c.run();
    if (!c.want) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Is(*c.want)) << c.name << ": " << s.error().message();
    }
  }
}

TEST(Verify, AdminScopeAndCertificates) {
  // Two roots, both of which have to sign a certificate.
  OrgFixture f(2, 2);
  auto scoped = KeyFromSeed(60);
  AdminCert cert = f.Cert(scoped, {"machine:web"});
  AdminMap admins{{scoped.public_key, cert}};
  // MakeGrant signs for the fixture's administrator, so after the issuer is replaced the grant has
  // to be signed again; Sign also refreshes the id, which covers the issuer.
  auto grant = [&](std::string res) {
    Grant g = f.MakeGrant({}, {res});
    g.issued_by = scoped.public_key;
    (void)Sign(g, scoped.private_key);
    return Verify(g, admins);
  };
  // A scope entry covers itself and whatever follows it after a colon. So machine:web reaches
  // machine:web:x but not machine:webby, which merely starts with the same letters, nor the
  // broader org:*.
  EXPECT_TRUE(grant("machine:web"));
  EXPECT_TRUE(grant("machine:web:x"));
  EXPECT_TRUE(grant("machine:webby").error().Is(kErrOutsideScope));
  EXPECT_TRUE(grant("org:*").error().Is(kErrOutsideScope));

  EXPECT_TRUE(Verify(cert, f.roster.org.root, 100));
  AdminCert twice = cert;
  // Both entries now come from one root key and count once, leaving 1 of the 2 signatures needed.
  twice.sigs->at(1) = twice.sigs->at(0);
  EXPECT_TRUE(Verify(twice, f.roster.org.root, 100).error().Is(kErrRootThreshold));
  KeySet zero = f.roster.org.root;
  zero.threshold = 0;
  EXPECT_TRUE(Verify(twice, zero, 100));
  // Expiry is inclusive: a certificate that expires at 50 is already refused at time 50. Certified
  // takes no time and still accepts it, and since Reconcile relies on Certified, merging does not
  // drop expired certificates.
  AdminCert old = f.Cert(scoped, {}, 50);
  EXPECT_TRUE(Verify(old, f.roster.org.root, 50).error().Is(kErrExpired));
  EXPECT_TRUE(Certified(old, f.roster.org.root));
  // A later root signature keeps the id and the first signature valid.
  AdminCert one = cert;
  // With one signature removed, the second root signs the existing certificate. The id stays the
  // same, so references to it, such as the target of an admin tomb, remain valid while signatures
  // are being collected.
  one.sigs->pop_back();
  std::string id = one.id;
  ASSERT_TRUE(AddSignature(one, f.roots[1].private_key));
  EXPECT_EQ(one.id, id);
  EXPECT_TRUE(Verify(one, f.roster.org.root, 100));
}

struct MergeFixture : ::testing::Test {
  OrgFixture f;
  crypto::Ed25519KeyPair alice = KeyFromSeed(1), bob = KeyFromSeed(2);

  void SetUp() override {
    f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
    f.roster.members->push_back(f.MakeMember("bob", bob, Transport(2)));
  }
  // Dereferenced without a check because Reconcile fails only on differing organisation ids, so
  // incoming must belong to the fixture's organisation.
  Roster merged(const Roster& incoming) { return *Reconcile(f.roster, incoming); }
  // Starts from the organisation header alone; lists that fn does not fill stay absent, and
  // Reconcile treats them as empty.
  Roster with(std::function<void(Roster&)> fn) {
    Roster r;
    r.org = f.roster.org;
    fn(r);
    return r;
  }
};

TEST_F(MergeFixture, MemberTombUndoneOnlyInALaterSecond) {
  // The tomb is at second 100. An update at 100.9 s falls in that same second and does not undo
  // it, one at 101 s does, and one at 99 s is older than the tomb.
  struct Case {
    int64_t updated_at;
    bool active;
  } cases[] = {{100 * kSec + 900'000'000, false}, {101 * kSec, true}, {99 * kSec, false}};
  for (auto& c : cases) {
    Roster r = merged(with([&](Roster& r) {
      r.tombs = std::vector<Tomb>{f.MakeTomb("member", "alice", 100, f.admin)};
      r.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1), c.updated_at)};
    }));
    EXPECT_EQ(hasMember(ActiveMembers(r), "alice"), c.active) << c.updated_at;
  }
}

TEST_F(MergeFixture, LaterTombRevokesAReinstatedMember) {
  Roster r = merged(with([&](Roster& r) { r.tombs = std::vector<Tomb>{f.MakeTomb("member", "alice", 100, f.admin)}; }));
  ASSERT_FALSE(hasMember(ActiveMembers(r), "alice"));
  // An administrator's newer version at 150 s lifts the tomb of second 100 without removing it
  // from the roster.
  r = *Reconcile(r, with([&](Roster& x) { x.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1), 150 * kSec)}; }));
  ASSERT_TRUE(hasMember(ActiveMembers(r), "alice"));
  // The later tomb replaces the earlier one whichever roster holds it.
  Roster later = with([&](Roster& x) { x.tombs = std::vector<Tomb>{f.MakeTomb("member", "alice", 200, f.admin)}; });
  // Merging in both directions has to give the same tomb. One is kept per kind and target, the one
  // with the greatest time, so 200 replaces 100 and overrides the reinstatement at 150.
  Roster a = *Reconcile(r, later), b = *Reconcile(later, r);
  EXPECT_FALSE(hasMember(ActiveMembers(a), "alice"));
  ASSERT_EQ(a.tombs->size(), 1u);
  EXPECT_EQ(a.tombs->at(0).at, 200);
  EXPECT_EQ(Encode(a.tombs->at(0)), Encode(b.tombs->at(0)));
}

TEST_F(MergeFixture, TwoCertificatesForOneAdminKey) {
  auto k = KeyFromSeed(70);
  AdminCert narrow = f.Cert(k, {"machine:a"}, 0, "narrow");
  AdminCert wide = f.Cert(k, {"machine:b"}, 0, "wide");
  // Reconcile walks certificates in id order and stores them by admin key, so the greater id
  // overwrites the other. Ids are derived from content, so the test works out at run time which
  // scope will count.
  const AdminCert& greater = narrow.id > wide.id ? narrow : wide;
  std::string allowed = greater.scope->at(0);
  std::string other = allowed == "machine:a" ? "machine:b" : "machine:a";
  auto grantFor = [&](std::string res) {
    Grant g = f.MakeGrant({}, {res});
    g.issued_by = k.public_key;
    (void)Sign(g, k.private_key);
    return g;
  };
  // Arrival order must not matter: whichever certificate comes first, only the grant inside the
  // scope of the one with the greater id survives.
  for (bool swap : {false, true}) {
    Roster in1 = with([&](Roster& r) { r.admins = std::vector<AdminCert>{swap ? wide : narrow}; });
    Roster in2 = with([&](Roster& r) {
      r.admins = std::vector<AdminCert>{swap ? narrow : wide};
      r.grants = std::vector<Grant>{grantFor(allowed), grantFor(other)};
    });
    Roster r = *Reconcile(*Reconcile(f.roster, in1), in2);
    ASSERT_EQ(r.grants->size(), 1u);
    EXPECT_EQ(r.grants->at(0).resources->at(0), allowed);
  }
}

TEST_F(MergeFixture, SelfSignedMachines) {
  // The two permissions differ: alice may only propose pending machines, while bob may add
  // machines that are in force without approval.
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"perm:add-machine"}));
  f.roster.grants->push_back(f.MakeGrant({bob.public_key}, {"perm:add-machine:auto"}));
  Machine pending = f.MakeMachine("lap", Transport(5), alice, 100 * kSec, true);
  Machine unpended = f.MakeMachine("lap", Transport(5), alice, 200 * kSec, false);
  // This version is newer and bob holds the automatic permission, so it passes the permission
  // check. It is refused afterwards because the held record belongs to alice, and a member's
  // version replaces only one of the same owner.
  Machine takeover = f.MakeMachine("lap", Transport(6), bob, 300 * kSec, false);
  Roster r = merged(with([&](Roster& x) { x.machines = std::vector<Machine>{pending}; }));
  ASSERT_EQ(r.machines->size(), 1u);
  EXPECT_TRUE(r.machines->at(0).pending);
  // Without add-machine:auto the member cannot clear the flag...
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{unpended}; }));
  EXPECT_TRUE(r.machines->at(0).pending);
  // ...and another member cannot take the label over.
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{takeover}; }));
  EXPECT_EQ(View(r.machines->at(0).key), Transport(5));
  // Pending or self-signed machines are never the relay or an org machine.
  Machine relay = pending;
  relay.relay_url = "https://relay";
  // Newest so far and still pending, so it does replace alice's earlier version. The relay address
  // is stored, but the views ignore it until an administrator approves the machine.
  relay.updated_at = 400 * kSec;
  (void)Sign(relay, alice.private_key);
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{relay}; }));
  EXPECT_EQ(r.machines->at(0).relay_url, "https://relay");
  EXPECT_FALSE(OrgRelay(r));
  EXPECT_FALSE(IsOrgMachine(r, Transport(5)));
  EXPECT_TRUE(MachineByKey(r, Transport(5)));
  // The administrator's approval wins and cannot be replaced by the member.
  Machine approved = f.MakeMachine("lap", Transport(5), f.admin, 50 * kSec, false);
  // The approval is stamped 50 s, well before alice's 400 s. An administrator's version replaces a
  // member's own whatever the times are.
  approved.relay_url = "https://relay";
  (void)Sign(approved, f.admin.private_key);
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{approved}; }));
  EXPECT_FALSE(r.machines->at(0).pending);
  EXPECT_TRUE(OrgRelay(r));
  EXPECT_TRUE(IsOrgMachine(r, Transport(5)));
  // The opposite direction: offering the member's version again changes nothing, since a
  // self-signed record cannot displace an administrator's even with a later time.
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{relay}; }));
  EXPECT_EQ(View(r.machines->at(0).updated_by), f.admin.public_key);
}

TEST_F(MergeFixture, TombsLimitSelfSignedRecords) {
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"perm:add-machine:auto"}));
  // Kept in a variable because the tomb below has to name its id.
  Grant bob_grant = f.MakeGrant({bob.public_key}, {"perm:add-machine:auto"});
  f.roster.grants->push_back(bob_grant);
  f.roster.tombs->push_back(f.MakeTomb("member", "alice", 150, f.admin));
  f.roster.tombs->push_back(f.MakeTomb("grant", bob_grant.id, 150, f.admin));
  // Signed at 100 s and entombed at 150, so the record stays in the merged list while
  // MachineByLabel no longer returns it.
  f.roster.machines->push_back(f.MakeMachine("srv", Transport(7), f.admin, 100 * kSec));
  f.roster.tombs->push_back(f.MakeTomb("machine", "srv", 150, f.admin));
  // Three self-signed machines arrive and none is admitted: alice is revoked, and bob's only grant
  // is named by a tomb. His srv at 200 s is later than the machine tomb but does not lift it.
  Roster r = merged(with([&](Roster& x) {
    x.machines = std::vector<Machine>{f.MakeMachine("a", Transport(8), alice), f.MakeMachine("b", Transport(9), bob),
                                      f.MakeMachine("srv", Transport(7), bob, 200 * kSec)};
  }));
  ASSERT_EQ(r.machines->size(), 1u);
  EXPECT_EQ(r.machines->at(0).label, "srv");
  EXPECT_FALSE(MachineByLabel(r, "srv"));
  // An administrator's later record does lift the machine tomb.
  r = *Reconcile(r, with([&](Roster& x) { x.machines = std::vector<Machine>{f.MakeMachine("srv", Transport(7), f.admin, 200 * kSec)}; }));
  EXPECT_TRUE(MachineByLabel(r, "srv"));
}

// A device owner may sign her own device records without holding a grant, so this version is
// properly signed and newer, at 200 s against 100 s. It still loses, because the held record is an
// administrator's; sameSelfScope would also stop a member from clearing the revoked flag on a
// record she had signed herself.
TEST_F(MergeFixture, MemberCannotReviveRevokedDevice) {
  Device d;
  d.id = "d1";
  d.member = "alice";
  d.transport = Transport(4);
  d.revoked = true;
  d.updated_at = 100 * kSec;
  d.updated_by = f.admin.public_key;
  (void)Sign(d, f.admin.private_key);
  f.roster.devices.push_back(d);
  Device revived = d;
  revived.revoked = false;
  revived.updated_at = 200 * kSec;
  revived.updated_by = alice.public_key;
  (void)Sign(revived, alice.private_key);
  Roster r = merged(with([&](Roster& x) { x.devices = {revived}; }));
  EXPECT_TRUE(r.devices.at(0).revoked);
  EXPECT_TRUE(MemberDevices(r, "alice").empty());
}

// A record whose one signing authority is an admin revoked by a root-signed
// tomb confers nothing: in a roster that held it before the tomb arrived
// (the views) and in every later merge (the stored roster); the same
// record re-signed by a standing admin is in force, and a tomb the revoked
// admin signed earlier still counts.
TEST_F(MergeFixture, RevokedAdminConfersNothing) {
  auto ex = KeyFromSeed(80), carol = KeyFromSeed(3);
  AdminCert ex_cert = f.Cert(ex, {}, 0, "ex");
  f.roster.admins->push_back(ex_cert);
  // Takes the record by value and signs the copy again as ex. It fits types that carry updated_by;
  // the grant below has issued_by and is signed by hand.
  auto byEx = [&](auto rec) {
    rec.updated_by = ex.public_key;
    (void)Sign(rec, ex.private_key);
    return rec;
  };
  Roster base = Normalize(f.roster);
  Machine evil = f.MakeMachine("evil", Transport(40), ex);
  Member carol_m = byEx(f.MakeMember("carol", carol, Transport(3)));
  Team team;
  team.id = "ops";
  team.name = "ops";
  team.members = std::vector<std::string>{"carol"};
  team.updated_at = 100 * kSec;
  Agent agent;
  agent.id = "bot";
  agent.agent_key = Transport(41);
  agent.updated_at = 100 * kSec;
  Device phone;
  phone.id = "phone";
  phone.member = "alice";
  phone.transport = Transport(42);
  phone.approval_route = true;
  phone.updated_at = 100 * kSec;
  Grant ex_grant = f.MakeGrant({carol.public_key}, {"machine:evil"});
  ex_grant.issued_by = ex.public_key;
  (void)Sign(ex_grant, ex.private_key);
  // The state before the revocation: everything ex signed is in force, including a tomb against
  // bob.
  Roster signed_by_ex = *Reconcile(base, with([&](Roster& x) {
    x.machines = std::vector<Machine>{evil};
    x.members = std::vector<Member>{carol_m};
    x.teams = std::vector<Team>{byEx(team)};
    x.agents = {byEx(agent)};
    x.devices = {byEx(phone)};
    x.grants = std::vector<Grant>{ex_grant};
    x.tombs = std::vector<Tomb>{f.MakeTomb("member", "bob", 150, ex)};
  }));
  // Without these checks the later expectations that records are gone could pass on records that
  // were never accepted.
  ASSERT_TRUE(IsOrgMachine(signed_by_ex, Transport(40)));
  ASSERT_TRUE(hasMember(ActiveMembers(signed_by_ex), "carol"));

  // An admin tomb targets the certificate id, not the admin's key, and needs enough root
  // signatures. The next tomb is signed by ex alone, so it falls below the threshold and must
  // change nothing.
  Tomb revoke = f.MakeTomb("admin", ex_cert.id, 500, f.roots[0]);
  Tomb under_threshold = f.MakeTomb("admin", ex_cert.id, 500, ex);
  Roster stored_then_tombed = signed_by_ex;
  // Appended directly without a merge, so the records signed by ex are still in the lists and the
  // views themselves have to disregard them.
  stored_then_tombed.tombs->push_back(revoke);
  Roster merged_with_tomb = *Reconcile(signed_by_ex, with([&](Roster& x) { x.tombs = std::vector<Tomb>{revoke}; }));
  Roster weak_tomb = *Reconcile(signed_by_ex, with([&](Roster& x) { x.tombs = std::vector<Tomb>{under_threshold}; }));
  // Only the machine and carol are signed again by the standing administrator; the team, agent,
  // device and grant stay out of force.
  Roster resigned = *Reconcile(merged_with_tomb, with([&](Roster& x) {
    x.machines = std::vector<Machine>{f.MakeMachine("evil", Transport(40), f.admin, 600 * kSec)};
    x.members = std::vector<Member>{f.MakeMember("carol", carol, Transport(3), 600 * kSec)};
  }));

  struct Case {
    const char* name;
    const Roster& r;
    bool in_force;    // machine, member, team, agent, device of ex
    bool resigned;    // machine and member re-signed by the standing admin
  } cases[] = {
      {"before the tomb", signed_by_ex, true, false},
      {"tomb added to a stored roster", stored_then_tombed, false, false},
      {"tomb merged in", merged_with_tomb, false, false},
      {"tomb below the root threshold", weak_tomb, true, false},
      {"re-signed by a standing admin", resigned, false, true},
  };
  for (auto& c : cases) {
    // The machine and carol count either while ex still stands or after they are signed again,
    // whereas the remaining records depend on ex alone.
    bool machine = c.in_force || c.resigned;
    EXPECT_EQ(IsOrgMachine(c.r, Transport(40)), machine) << c.name;
    EXPECT_EQ(MachineByKey(c.r, Transport(40)).has_value(), machine) << c.name;
    EXPECT_EQ(hasMember(ActiveMembers(c.r), "carol"), machine) << c.name;
    EXPECT_EQ(ActiveTeams(c.r).size(), c.in_force ? 1u : 0u) << c.name;
    EXPECT_EQ(ActiveAgents(c.r).size(), c.in_force ? 1u : 0u) << c.name;
    EXPECT_EQ(ApprovalDevice(c.r, "alice").has_value(), c.in_force) << c.name;
    EXPECT_EQ(MemberDevices(c.r, "alice").size(), c.in_force ? 1u : 0u) << c.name;
    EXPECT_EQ(ActiveGrants(c.r, 1000).size(), c.in_force ? 1u : 0u) << c.name;
    // The tomb ex signed while it stood keeps bob revoked.
    EXPECT_FALSE(hasMember(ActiveMembers(c.r), "bob")) << c.name;
    EXPECT_TRUE(hasMember(ActiveMembers(c.r), "alice")) << c.name;
  }
  // The stored roster keeps no record of ex but the certificate and the
  // tombs it needs.
  EXPECT_TRUE(merged_with_tomb.teams->empty());
  EXPECT_TRUE(merged_with_tomb.agents.empty());
  EXPECT_TRUE(merged_with_tomb.devices.empty());
  EXPECT_TRUE(merged_with_tomb.grants->empty());
  // The fixture's administrator and ex. The revoked certificate has to stay, because the tomb
  // against bob can be verified only with it.
  EXPECT_EQ(merged_with_tomb.admins->size(), 2u);
}

TEST_F(MergeFixture, ForgedAndForeignRecords) {
  auto mallory = KeyFromSeed(66);
  // Members have no self-signed path like machines or devices: the signer has to be a standing
  // administrator, so a correct signature by the new member's own key is not enough.
  Member forged = f.MakeMember("mallory", mallory, Transport(66));
  forged.updated_by = mallory.public_key;
  (void)Sign(forged, mallory.private_key);
  Roster r = merged(with([&](Roster& x) { x.members = std::vector<Member>{forged}; }));
  EXPECT_FALSE(hasMember(*r.members, "mallory"));
  Roster other = with([](Roster&) {});
  other.org.id = "globex";
  auto bad = Reconcile(f.roster, other);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrOrgMismatch));
}

TEST_F(MergeFixture, MergeSave) {
  base::TempDir dir;
  std::string path = dir.Join("org-roster.cbor");
  // No file exists yet, so MergeSave starts from an empty roster with the incoming organisation
  // and writes the merged result, which it also returns.
  auto first = MergeSave(path, f.roster);
  ASSERT_TRUE(first);
  EXPECT_EQ(*base::ReadFile(path), Encode(*first));
  std::string before = *base::ReadFile(path);
  Roster other;
  other.org.id = "globex";
  // The organisation ids are compared before anything is written, so a refused merge leaves the
  // stored file byte for byte as it was.
  auto bad = MergeSave(path, other);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrOrgMismatch));
  EXPECT_EQ(*base::ReadFile(path), before);
  // Merging is stable: normalising a roster that has already been merged gives the same bytes.
  EXPECT_EQ(Encode(Normalize(*first)), before);
}

TEST_F(MergeFixture, QueriesAndPredicates) {
  auto machine_key = Transport(20);
  f.roster.machines->push_back(f.MakeMachine("web", machine_key, f.admin));
  // Rights are spread over grants: alice holds the machine in one and the provider and duzo in
  // another, while bob's single grant carries policy:apply.
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"machine:web"}));
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"pi:openai", "duzo"}));
  f.roster.grants->push_back(f.MakeGrant({bob.public_key}, {"machine:*", "team:x"}, "", "policy:apply"));
  Roster r = Normalize(f.roster);
  int64_t now = 1000;
  EXPECT_TRUE(MemberMayRunProvider(r, machine_key, Transport(1), "openai", now));
  EXPECT_FALSE(MemberMayRunProvider(r, machine_key, Transport(1), "anthropic", now));
  EXPECT_TRUE(MemberMayDuzo(r, machine_key, Transport(1), "duzo:net", now));
  EXPECT_FALSE(MemberMayDuzo(r, machine_key, Transport(1), "", now));
  EXPECT_TRUE(MemberMayAgent(r, machine_key, Transport(1), "status", now));
  // Reaching the machine is enough for alice to ask for status but not to launch. Bob is refused
  // even status, although his grant names machine:*.
  EXPECT_FALSE(MemberMayAgent(r, machine_key, Transport(1), "launch", now));
  EXPECT_FALSE(MemberMayAgent(r, machine_key, Transport(2), "status", now));
  EXPECT_TRUE(MemberMayApplyPolicy(r, machine_key, Transport(2), now));
  // A transport key of 31 bytes matches nobody and is refused.
  EXPECT_FALSE(MemberMayRunProvider(r, machine_key, std::string(31, 'T'), "openai", now));
  // Only alice is listed; bob's policy:apply grant does not make his transport key an authorised
  // one for the machine.
  EXPECT_EQ(AuthorizedTransportKeys(r, machine_key, now), std::vector<std::string>{Transport(1)});
  EXPECT_EQ(AllMachineKeys(r), std::vector<std::string>{machine_key});
  EXPECT_EQ(MemberByTransport(r, Transport(2))->id, "bob");
}

TEST_F(MergeFixture, Slices) {
  Machine relay = f.MakeMachine("relay", Transport(30), f.admin);
  relay.relay_url = "https://relay";
  (void)Sign(relay, f.admin.private_key);
  f.roster.machines->push_back(relay);
  f.roster.machines->push_back(f.MakeMachine("web", Transport(31), f.admin));
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"machine:web"}));
  f.roster.tombs->push_back(f.MakeTomb("member", "bob", 150, f.admin));
  Roster r = Normalize(f.roster);
  Roster a = MemberSlice(r, alice.public_key, 1000);
  // The relay comes with every slice checked here, and alice's grant adds web to it.
  ASSERT_EQ(a.machines->size(), 2u);
  EXPECT_EQ(a.members->at(0).id, "alice");
  EXPECT_TRUE(a.baselines.empty());
  // A revoked member still gets a slice, cut down to the relay, his own record and the tomb that
  // revokes him.
  Roster b = MemberSlice(r, bob.public_key, 1000);
  ASSERT_EQ(b.machines->size(), 1u);
  EXPECT_EQ(b.machines->at(0).label, "relay");
  EXPECT_EQ(b.members->at(0).id, "bob");
  EXPECT_EQ(b.tombs->size(), 1u);
  EXPECT_TRUE(b.teams->empty());
}

TEST(Views, PolicyDefaultsAndCapabilities) {
  // An empty roster carries no policy record, so the answers below are built-in defaults: all
  // three approval methods are allowed, signing in by phone is not, and no deferral baseline is
  // set.
  Roster r;
  EXPECT_EQ(ApprovalMethods(r, "x"), (std::vector<std::string>{"pin", "phone", "key"}));
  EXPECT_FALSE(SignInMethodAllowed(r, "phone"));
  EXPECT_FALSE(DeferralBaseline(r).second);
  // Only pin is available here. The capability list has a fixed order, so entries are checked by
  // position: the first can be satisfied by pin, the fourth reports off, and the last has no
  // method that satisfies it.
  auto caps = Capabilities(r, {"pin"});
  ASSERT_EQ(caps.size(), 20u);
  EXPECT_EQ(caps[0].satisfy, std::vector<std::string>{"pin"});
  EXPECT_EQ(caps[3].satisfy, std::vector<std::string>{"off"});
  EXPECT_TRUE(caps[19].satisfy.empty());
  EXPECT_TRUE(ScopeCovers(r, "org:*", ""));
  EXPECT_TRUE(ScopeCovers(r, "machine:*", "machine:web"));
  // Names are compared whole, so machine:web does not cover machine:web2; reaching other machines
  // takes the wildcard.
  EXPECT_FALSE(ScopeCovers(r, "machine:web", "machine:web2"));
}

}  // namespace
}  // namespace quorvance::org
