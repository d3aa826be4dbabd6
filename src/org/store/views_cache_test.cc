// The views kept with the store's cached snapshot must answer every query
// exactly as a fresh computation from the file does, at any time, from any
// thread, without checking a signature again; and must follow the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/store/store.h"
#include "org/testing.h"

namespace quorvance::org::store {
namespace {

using org::testing::kSec;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;

const crypto::Ed25519KeyPair kAlice = KeyFromSeed(1), kBob = KeyFromSeed(2), kCarol = KeyFromSeed(3),
                             kDave = KeyFromSeed(4), kAdmin2 = KeyFromSeed(101);

// Times around the expiry instants of the rosters below (a grant at 3000,
// admin certificates at 5000), visited out of order.
const std::vector<int64_t> kTimes = {1000, 2999, 3000, 6000, 4999, 5000, 0, 2000};
const std::vector<std::string> kSigningKeys = {kAlice.public_key, kBob.public_key, kCarol.public_key,
                                               kDave.public_key, std::string(32, 'x')};
const std::vector<std::string> kTransports = {Transport(1), Transport(2), Transport(3), Transport(4), Transport(40)};
const std::vector<std::string> kMachineKeys = {Transport(20), Transport(21), Transport(22), Transport(25),
                                               Transport(26), Transport(99)};

std::string enc(const Member& x) { return Encode(x); }
std::string enc(const Team& x) { return Encode(x); }
std::string enc(const Machine& x) { return Encode(x); }
std::string enc(const Agent& x) { return Encode(x); }
std::string enc(const Grant& x) { return Encode(x); }
std::string enc(const AdminCert& x) { return Encode(x); }
std::string enc(const Device& x) { return Encode(x); }
std::string enc(const std::string& x) { return x; }
std::string enc(bool x) { return x ? "T" : "F"; }
std::string enc(size_t x) { return std::to_string(x); }
std::string enc(int64_t x) { return std::to_string(x); }
template <class T>
std::string enc(const std::optional<T>& x) {
  return x ? "+" + enc(*x) : "-";
}
template <class T>
std::string enc(const std::vector<T>& xs) {
  std::string out = "[";
  for (auto& x : xs) out += enc(x) + ",";
  return out + "]";
}
std::string enc(const IDSet& xs) { return enc(std::vector<std::string>(xs.begin(), xs.end())); }
template <class K, class V>
std::string enc(const std::map<K, V, std::less<>>& m) {
  std::string out = "{";
  for (auto& [k, v] : m) out += k + ":" + enc(v) + ",";
  return out + "}";
}
// Every query and predicate, as one string. Src is a Roster (each call
// computes afresh) or a kept RosterViews.
template <class Src>
std::string Answers(const Src& src, int64_t now) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& v) { out.append(name).append("=").append(v).append("\n"); };
  add("certified", enc(CertifiedAdmins(src)));
  add("revoked-admins", enc(RevokedAdminIDs(src)));
  add("live", enc(LiveAdminMap(src, now)));
  add("live-list", enc(LiveAdmins(src, now)));
  add("revoked-members", enc(RevokedMemberIDs(src)));
  add("members", enc(ActiveMembers(src)));
  add("teams", enc(ActiveTeams(src)));
  add("agents", enc(ActiveAgents(src)));
  add("revoked-agents", enc(RevokedAgentIDs(src)));
  add("machine-tombs", enc(MachineTombAt(src)));
  add("machines", enc(ActiveMachines(src)));
  add("grants", enc(ActiveGrants(src, now)));
  add("relay", enc(OrgRelay(src)));
  add("relay-nodes", enc(OrgRelayNodes(src)));
  add("vault", enc(OrgVault(src)));
  add("inference", enc(InferenceHosts(src)));
  add("pending", enc(PendingMachines(src)));
  add("all-member-keys", enc(AllMemberTransportKeys(src)));
  add("all-machine-keys", enc(AllMachineKeys(src)));
  add("evictable", enc(EvictableTransportKeys(src)));
  add("count-machines", enc(CountMachines(src)));
  add("count-providers", enc(CountProviderKeys(src, now)));
  add("machine-by-label", enc(MachineByLabel(src, "web")) + enc(MachineByLabel(src, "lap")));
  for (auto& id : {"alice", "bob", "carol", "nobody"}) {
    add("transport-keys", enc(MemberTransportKeys(src, id)));
    add("team-ids", enc(MemberTeamIDs(src, id)));
    add("team-names", enc(MemberTeams(src, id)));
    add("devices", enc(MemberDevices(src, id)) + enc(ApprovalDevice(src, id)));
  }
  for (auto& k : kSigningKeys) {
    add("member-id", MemberID(src, k) + enc(IsMember(src, k)));
    add("effective", enc(EffectiveGrants(src, k, now)));
    add("perms", enc(MemberMayAddMachine(src, k, now)) + enc(MemberMayAddMachineAuto(src, k, now)) +
                     enc(MemberMayEnrollAgent(src, k, now)));
    add("policy-cap", enc(HasPolicyCapability(src, k, "policy:apply", "machine:web", now)));
    add("slice", Encode(MemberSlice(src, k, now)));
  }
  for (auto& t : kTransports) add("by-transport", enc(MemberByTransport(src, t)));
  for (auto& mk : kMachineKeys) {
    add("machine", enc(MachineByKey(src, mk)) + enc(IsOrgMachine(src, mk)) + enc(IsInfraMachine(src, mk)));
    add("authorized", enc(AuthorizedTransportKeys(src, mk, now)));
    for (auto& t : kTransports) {
      add("may", enc(MemberMayRunProvider(src, mk, t, "openai", now)) +
                     enc(MemberMayRunProvider(src, mk, t, "anthropic", now)) +
                     enc(MemberMayDuzo(src, mk, t, "duzo:net", now)) + enc(MemberMayAnyDuzo(src, mk, t, now)) +
                     enc(MemberMayAgent(src, mk, t, "run", now)) + enc(MemberMayAgent(src, mk, t, "enable", now)) +
                     enc(MemberMayApplyPolicy(src, mk, t, now)));
    }
  }
  return out;
}

Machine withRelay(const OrgFixture& f, Machine m, const crypto::Ed25519KeyPair& signer, std::string relay,
                  std::string vault = "") {
  m.relay_url = std::move(relay);
  m.relay_leader = !m.relay_url.empty();
  m.vault_url = std::move(vault);
  (void)Sign(m, signer.private_key);
  (void)f;
  return m;
}

// An organisation with members, a team, devices, an agent, relay, vault and
// inference machines, and grants of every kind of subject.
OrgFixture plain() {
  OrgFixture f;
  Roster& r = f.roster;
  r.members->push_back(f.MakeMember("alice", kAlice, Transport(1)));
  r.members->push_back(f.MakeMember("bob", kBob, Transport(2)));
  r.members->push_back(f.MakeMember("carol", kCarol, Transport(3)));
  Team ops;
  ops.id = "ops";
  ops.name = "Ops";
  ops.members = std::vector<std::string>{"carol"};
  ops.updated_at = 100 * kSec;
  ops.updated_by = f.admin.public_key;
  (void)Sign(ops, f.admin.private_key);
  r.teams->push_back(ops);
  r.grants->push_back(f.MakeGrant({kAlice.public_key}, {"machine:web", "pi:openai", "duzo", "perm:add-machine"}));
  r.grants->push_back(f.MakeGrant({}, {"machine:web", "perm:enable-pi", "pi:openai"}, "ops"));
  r.grants->push_back(f.MakeGrant({kBob.public_key}, {"machine:*", "team:ops"}, "", "policy:apply"));
  r.grants->push_back(f.MakeGrant({kBob.public_key}, {"machine:web", "pi:anthropic"}, "", "", 3000));
  r.machines->push_back(f.MakeMachine("web", Transport(20), f.admin));
  r.machines->push_back(withRelay(f, f.MakeMachine("relay", Transport(21), f.admin), f.admin, "https://relay"));
  r.machines->push_back(withRelay(f, f.MakeMachine("vault", Transport(22), f.admin), f.admin, "", "https://vault"));
  Machine infer = f.MakeMachine("infer", Transport(25), f.admin);
  infer.inference_models = {"llama"};
  (void)Sign(infer, f.admin.private_key);
  r.machines->push_back(infer);
  Device d;
  d.id = "d1";
  d.member = "alice";
  d.transport = Transport(4);
  d.approval_route = true;
  d.updated_at = 100 * kSec;
  d.updated_by = f.admin.public_key;
  (void)Sign(d, f.admin.private_key);
  r.devices.push_back(d);
  Agent a;
  a.id = "ag1";
  a.org = r.org.id;
  a.owner = "alice";
  a.agent_key = Transport(60);
  a.updated_at = 100 * kSec;
  a.updated_by = f.admin.public_key;
  (void)Sign(a, f.admin.private_key);
  r.agents.push_back(a);
  return f;
}

struct Case {
  std::string name;
  std::function<Roster()> make;
  // i: the answers at kTimes[i] and kTimes[i + 1] differ (an expiry lies
  // between), so the cached ones must follow the clock.
  std::vector<size_t> steps = {1};
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"empty",
       [] {
         Roster r;
         r.org = OrgFixture().roster.org;
         return r;
       },
       {}},
      {"plain", [] { return plain().roster; }},
      {"tombs",
       [] {
         OrgFixture f = plain();
         Roster& r = f.roster;
         r.tombs->push_back(f.MakeTomb("member", "bob", 150, f.admin));
         // Alice was revoked and reinstated by a later record.
         r.tombs->push_back(f.MakeTomb("member", "alice", 50, f.admin));
         r.tombs->push_back(f.MakeTomb("grant", r.grants->at(0).id, 150, f.admin));
         r.tombs->push_back(f.MakeTomb("team", "ops", 150, f.admin));
         r.tombs->push_back(f.MakeTomb("agent", "ag1", 150, f.admin));
         // The relay's tomb is lifted by a later admin record; the vault's stands.
         r.tombs->push_back(f.MakeTomb("machine", "relay", 50, f.admin));
         r.tombs->push_back(f.MakeTomb("machine", "vault", 150, f.admin));
         r.tombs->push_back(f.MakeTomb("resign", "carol", 150, kCarol));
         r.tombs->push_back(f.MakeTomb("member", "carol", 150, kDave));  // not an admin: counts for nothing
         return r;
       }},
      {"self-signed and forged",
       [] {
         OrgFixture f = plain();
         Roster& r = f.roster;
         r.members->push_back(f.MakeMember("dave", kDave, Transport(5)));
         // A member's own records: a pending machine, a would-be relay, and a
         // re-signature of a tombed machine.
         r.machines->push_back(f.MakeMachine("lap", Transport(26), kAlice, 100 * kSec, true));
         r.machines->push_back(withRelay(f, f.MakeMachine("lap2", Transport(27), kAlice), kAlice, "https://a"));
         r.machines->push_back(f.MakeMachine("web", Transport(20), kAlice, 300 * kSec));
         r.tombs->push_back(f.MakeTomb("machine", "web", 200, f.admin));
         // A grant changed after signing and one signed by a non-admin.
         Grant forged = f.MakeGrant({kDave.public_key}, {"machine:web"});
         forged.resources->push_back("pi:openai");
         r.grants->push_back(forged);
         Grant by_member = f.MakeGrant({kDave.public_key}, {"machine:web"});
         by_member.issued_by = kAlice.public_key;
         (void)Sign(by_member, kAlice.private_key);
         r.grants->push_back(by_member);
         // Two certificates for one admin key: until 5000 the later, narrower
         // one is live, so its pi: grants fall outside scope until then.
         r.admins->push_back(f.Cert(kAdmin2, {}, 0, "wide"));
         r.admins->push_back(f.Cert(kAdmin2, {"machine"}, 5000, "narrow"));
         OrgFixture by2 = f;
         by2.admin = kAdmin2;
         r.grants->push_back(by2.MakeGrant({kDave.public_key}, {"machine:web", "pi:openai", "duzo"}));
         r.grants->push_back(by2.MakeGrant({kCarol.public_key}, {"machine:web"}));
         // A certificate with a broken root signature certifies nothing.
         AdminCert bad = f.Cert(KeyFromSeed(102), {});
         bad.name = "changed";
         r.admins->push_back(bad);
         return r;
       },
       {1, 4}},
  };
  return kCases;
}

struct CachedViewsTest : ::testing::Test {
  base::TempDir dir;
  std::string path = dir.Join("org-roster.cbor");
  RosterStore store{path};
};

TEST_F(CachedViewsTest, AnswerLikeAFreshComputation) {
  std::string previous;
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Written raw, so that records the merge would drop stay in the file.
    ASSERT_TRUE(SaveRoster(path, c.make()));
    auto views = store.Views();
    ASSERT_TRUE(views);
    auto fresh = LoadRoster(path);
    ASSERT_TRUE(fresh);
    // Fresh: new views for each time (every call on a bare Roster builds
    // its own too; checked once, as that costs a verification per record
    // and call).
    std::vector<std::string> want;
    for (int64_t now : kTimes) {
      want.push_back(Answers(RosterViews(*fresh), now));
      EXPECT_EQ(Answers(**views, now), want.back()) << "at " << now;
    }
    EXPECT_EQ(Answers(*fresh, kTimes[0]), want[0]);
    for (size_t i : c.steps) EXPECT_NE(want[i], want[i + 1]) << "at " << kTimes[i];
    // The file changed, so the answers did: a stale cache would show here.
    EXPECT_NE(want.front(), previous);
    previous = want.front();

    // Once built, the kept views check no signature, whatever the time.
    uint64_t checks = SignatureChecks();
    for (size_t i = kTimes.size(); i-- > 0;) EXPECT_EQ(Answers(**views, kTimes[i]), want[i]);
    EXPECT_EQ(SignatureChecks(), checks);

    // First uses racing from several threads build each view once and
    // answer alike.
    auto shared = std::make_shared<const RosterViews>(std::make_shared<const Roster>(*fresh));
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] { got[t] = Answers(*shared, kTimes[t]); });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t]);
  }
}

TEST_F(CachedViewsTest, FollowTheFile) {
  Roster r = plain().roster;
  ASSERT_TRUE(SaveRoster(path, r));
  auto a = store.Views(), b = store.Views();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->get(), &(*a)->roster());
  EXPECT_TRUE(IsOrgMachine(**a, Transport(20)));
  EXPECT_EQ(AuthorizedTransportKeys(**a, Transport(20), 1000),
            (std::vector<std::string>{Transport(1), Transport(4), Transport(2), Transport(3)}));

  // Replaced behind the store's back: a machine tomb and a member tomb.
  OrgFixture f;
  r.tombs->push_back(f.MakeTomb("machine", "web", 150, f.admin));
  r.tombs->push_back(f.MakeTomb("member", "alice", 150, f.admin));
  ASSERT_TRUE(SaveRoster(path, r));
  auto c = store.Views();
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_FALSE(IsOrgMachine(**c, Transport(20)));
  EXPECT_TRUE(AuthorizedTransportKeys(**c, Transport(20), 1000).empty());
  EXPECT_FALSE(MemberByTransport(**c, Transport(1)));
  // The old views still answer for the roster they were made from.
  EXPECT_TRUE(IsOrgMachine(**a, Transport(20)));

  // A merge through the store replaces them too.
  Roster incoming;
  incoming.org = r.org;
  incoming.members = std::vector<Member>{f.MakeMember("alice", kAlice, Transport(1), 200 * kSec)};
  ASSERT_TRUE(store.Merge(incoming));
  auto d = store.Views();
  ASSERT_TRUE(d);
  EXPECT_NE(d->get(), c->get());
  EXPECT_EQ(MemberByTransport(**d, Transport(1))->id, "alice");

  // A removed file is an empty roster.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto e = store.Views();
  ASSERT_TRUE(e);
  EXPECT_TRUE(ActiveMembers(**e).empty());
  EXPECT_TRUE((*e)->roster().org.id.empty());
}

}  // namespace
}  // namespace quorvance::org::store
