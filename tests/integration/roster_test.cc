// The roster ops of a real `quorvance serve`: a console pushes signed
// rosters over the peer link, the daemon merges, audits and announces them,
// and two daemons converge by pulling from the organisation's relay.

#include <gtest/gtest.h>

#include "base/jsonlib.h"
#include <string>

#include "base/encoding.h"
#include "base/subprocess.h"
#include "org/roster.h"
#include "org/testing.h"
#include "org_daemon.h"

namespace quorvance::it_roster {
namespace {

using namespace std::chrono_literals;
using org::testing::kSec;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using testing::Ask;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;

std::string Gz(const org::Roster& r) { return *org::EncodeRosterGz(r); }

bool HasActiveMember(const org::Roster& r, const std::string& id) {
  for (auto& m : org::ActiveMembers(r)) {
    if (m.id == id) return true;
  }
  return false;
}

void CheckWithCbor2(const std::string& path) {
  base::RunOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/src/org/testdata/cbor_check.py", path};
  opts.timeout = std::chrono::seconds(120);
  auto res = base::RunProcess(opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 0) << res->out << res->err;
}

TEST(Roster, PushesThroughTheDaemon) {
  OrgFixture f;
  auto alice = KeyFromSeed(1);
  Console admin, watcher;
  OrgDaemon d({.prepare = [&](const std::string& state) {
    testing::Pin(state, admin, "admin");
    testing::Pin(state, watcher, "watcher");
  }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  ASSERT_TRUE(watcher.Dial(d.Addr(), d.key)) << d.Log();
  auto announced = [&](size_t n) {
    return testing::Eventually([&] { return watcher.Pushes(Op::kRosterChanged).size() >= n; }, 60s);
  };
  auto delta = [&](auto fn) {
    org::Roster r;
    r.org = f.roster.org;
    r.admins = f.roster.admins;
    fn(r);
    return r;
  };

  // First push: stored, one enrolment, the whole roster back to an admin.
  f.roster.members->push_back(f.MakeMember("alice", alice, org::testing::Transport(1)));
  auto j = Ask(admin, Op::kOrgPush, Gz(f.roster));
  ASSERT_TRUE(j.is_object()) << d.Log();
  EXPECT_FALSE(j.contains("error")) << j;
  EXPECT_EQ(j.value("members", -1), 1);
  auto back = org::DecodeRoster(*base::Base64Decode(j.value("roster", "")));
  ASSERT_TRUE(back);
  EXPECT_EQ(org::Encode(*back), d.RosterBytes());
  ASSERT_TRUE(announced(1));
  EXPECT_EQ(d.CountAudit("member.enrolled", "alice"), 1u);

  // The same roster again, plain CBOR this time: no change, no entry, no
  // announcement (the next change is the second one the watcher sees).
  std::string stored = d.RosterBytes();
  j = Ask(admin, Op::kOrgPush, org::Encode(f.roster));
  EXPECT_EQ(j.value("members", -1), 1) << j;
  EXPECT_EQ(d.RosterBytes(), stored);

  // A forged member is left out; nothing else changes.
  auto mallory = KeyFromSeed(66);
  org::Member forged = f.MakeMember("mallory", mallory, org::testing::Transport(66));
  forged.updated_by = mallory.public_key;
  (void)org::Sign(forged, mallory.private_key);
  j = Ask(admin, Op::kOrgPush, Gz(delta([&](org::Roster& r) { r.members = std::vector<org::Member>{forged}; })));
  EXPECT_EQ(j.value("members", -1), 1) << j;
  EXPECT_EQ(d.RosterBytes(), stored);

  // Tomb, reinstatement in a later second, a later tomb: removed, enrolled,
  // removed again; each announced once.
  struct Step {
    const char* name;
    org::Roster push;
    bool active;
  } steps[] = {
      {"tomb", delta([&](org::Roster& r) { r.tombs = std::vector<org::Tomb>{f.MakeTomb("member", "alice", 200, f.admin)}; }),
       false},
      {"reinstated",
       delta([&](org::Roster& r) {
         r.members = std::vector<org::Member>{f.MakeMember("alice", alice, org::testing::Transport(1), 300 * kSec)};
       }),
       true},
      {"later tomb",
       delta([&](org::Roster& r) { r.tombs = std::vector<org::Tomb>{f.MakeTomb("member", "alice", 400, f.admin)}; }),
       false},
  };
  size_t n = 1;
  for (auto& s : steps) {
    j = Ask(admin, Op::kOrgPush, Gz(s.push));
    EXPECT_EQ(j.value("members", -1), s.active ? 1 : 0) << s.name << " " << j;
    EXPECT_EQ(HasActiveMember(d.StoredRoster(), "alice"), s.active) << s.name;
    ASSERT_TRUE(announced(++n)) << s.name;
    // Frames on one link keep their order: the re-push and the forged push
    // announced nothing before this change.
    EXPECT_EQ(watcher.Pushes(Op::kRosterChanged).size(), n) << s.name;
  }
  EXPECT_EQ(d.CountAudit("member.enrolled", "alice"), 2u);
  EXPECT_EQ(d.CountAudit("member.removed", "alice"), 2u);
  EXPECT_EQ(d.CountAudit("member.enrolled", "mallory"), 0u);
  CheckWithCbor2(d.state + "/org-roster.cbor");

  // Bad input: the decoder's or the merge's error, the file byte-identical,
  // no entry and no announcement.
  stored = d.RosterBytes();
  size_t entries = d.Audit().size();
  OrgFixture globex(1, 1, "globex");
  std::string deep(40, '\x81');
  deep += '\x00';
  struct Bad {
    const char* name;
    std::string payload;
    std::string error;
  } bad[] = {
      {"random bytes", "\x13\x37\xfe\xed\x00\x01", "decode roster: "},
      {"truncated", org::Encode(f.roster).substr(0, 40), "decode roster: "},
      {"too deep", deep, "decode roster: "},
      {"other organisation", Gz(globex.roster), "org: roster org mismatch"},
  };
  for (auto& b : bad) {
    j = Ask(admin, Op::kOrgPush, b.payload);
    ASSERT_TRUE(j.is_object()) << b.name;
    EXPECT_EQ(j.value("error", "").rfind(b.error, 0), 0u) << b.name << " " << j;
    EXPECT_EQ(j.value("members", -1), 0) << b.name;
    EXPECT_FALSE(j.contains("roster")) << b.name;
  }
  EXPECT_EQ(d.RosterBytes(), stored);
  EXPECT_EQ(d.Audit().size(), entries);
  ASSERT_TRUE(admin.router().Request(base::testing::Bounded(), Op::kHealth, "sync"));
  EXPECT_EQ(watcher.Pushes(Op::kRosterChanged).size(), n);

  // A push without a stream is dropped unread.
  ASSERT_TRUE(admin.router().Push(Op::kOrgPush, Gz(f.roster)));
  EXPECT_TRUE(d.WaitLog("OpOrgPush arrived as push (stream id 0) — dropping")) << d.Log();
}

TEST(Roster, TwoDaemonsConvergeByPull) {
  OrgFixture f;
  auto id_a = *transport::noise::GenerateIdentity();
  auto id_b = *transport::noise::GenerateIdentity();
  int port_a = testing::FreePort(), port_b = testing::FreePort();
  auto machine = [&](std::string label, const std::string& key, int port, bool relay) {
    org::Machine m = f.MakeMachine(std::move(label), key, f.admin);
    m.addr = "127.0.0.1:" + std::to_string(port);
    if (relay) m.relay_url = "https://relay.acme.test";
    (void)org::Sign(m, f.admin.private_key);
    return m;
  };
  f.roster.machines->push_back(machine("a", id_a.public_key, port_a, true));
  f.roster.machines->push_back(machine("b", id_b.public_key, port_b, false));
  auto seed = [&](const std::string& state) { ASSERT_TRUE(org::MergeSave(state + "/org-roster.cbor", f.roster)); };

  Console admin, watcher;
  // The noise ports are the ones the roster names.
  auto listen = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  OrgDaemon a({.identity = id_a,
               .prepare = [&](const std::string& s) {
                 seed(s);
                 testing::Pin(s, admin, "admin");
               },
               .noise_addr = listen(port_a)});
  OrgDaemon b({.identity = id_b,
               .prepare = [&](const std::string& s) {
                 seed(s);
                 testing::Pin(s, watcher, "watcher");
               },
               .noise_addr = listen(port_b)});
  ASSERT_EQ(a.key, id_a.public_key);
  ASSERT_TRUE(admin.Dial(a.Addr(), a.key)) << a.Log();
  ASSERT_TRUE(watcher.Dial(b.Addr(), b.key)) << b.Log();

  // A member pushed to the relay reaches the other machine by its pull,
  // and the other machine tells its consoles.
  f.roster.members->push_back(f.MakeMember("bob", KeyFromSeed(2), org::testing::Transport(2)));
  auto j = Ask(admin, Op::kOrgPush, Gz(f.roster));
  ASSERT_EQ(j.value("members", -1), 1) << j << a.Log();
  ASSERT_TRUE(testing::Eventually([&] { return HasActiveMember(b.StoredRoster(), "bob"); }, 120s, 50ms))
      << b.Log() << a.Log();
  EXPECT_TRUE(watcher.WaitPush(Op::kRosterChanged)) << b.Log();
  EXPECT_TRUE(b.WaitLog("roster converged from a peer node")) << b.Log();
  EXPECT_EQ(b.RosterBytes(), a.RosterBytes());
}

// A roster past one frame: pushed to the relay in pieces that each fit a
// frame, answered with counts once the merged roster no longer fits, and
// pulled whole, in parts, by the other machine.
TEST(Roster, LargeRosterConvergesInParts) {
  constexpr int kMembers = 2000, kPerPush = 200;
  OrgFixture f;
  auto id_a = *transport::noise::GenerateIdentity();
  auto id_b = *transport::noise::GenerateIdentity();
  int port_a = testing::FreePort(), port_b = testing::FreePort();
  auto machine = [&](std::string label, const std::string& key, int port, bool relay) {
    org::Machine m = f.MakeMachine(std::move(label), key, f.admin);
    m.addr = "127.0.0.1:" + std::to_string(port);
    if (relay) m.relay_url = "https://relay.acme.test";
    (void)org::Sign(m, f.admin.private_key);
    return m;
  };
  f.roster.machines->push_back(machine("a", id_a.public_key, port_a, true));
  f.roster.machines->push_back(machine("b", id_b.public_key, port_b, false));
  auto seed = [&](const std::string& state) { ASSERT_TRUE(org::MergeSave(state + "/org-roster.cbor", f.roster)); };
  Console admin;
  auto listen = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  OrgDaemon a({.identity = id_a,
               .prepare = [&](const std::string& s) {
                 seed(s);
                 testing::Pin(s, admin, "admin");
               },
               .noise_addr = listen(port_a)});
  ASSERT_TRUE(admin.Dial(a.Addr(), a.key)) << a.Log();

  int without_roster = 0;
  for (int first = 0; first < kMembers; first += kPerPush) {
    org::Roster piece;
    piece.org = f.roster.org;
    piece.admins = f.roster.admins;
    piece.members = std::vector<org::Member>{};
    for (int i = first; i < first + kPerPush; ++i) {
      piece.members->push_back(f.MakeMember("m" + std::to_string(i), KeyFromSeed(1000 + i), ""));
    }
    std::string gz = Gz(piece);
    ASSERT_LT(gz.size(), transport::mux::kMaxPayloadBytes);
    auto j = Ask(admin, Op::kOrgPush, gz);
    ASSERT_TRUE(j.is_object()) << a.Log();
    EXPECT_FALSE(j.contains("error")) << j.value("error", "");
    EXPECT_EQ(j.value("members", -1), first + kPerPush);
    if (!j.contains("roster")) ++without_roster;
  }
  EXPECT_GT(without_roster, 0);
  EXPECT_EQ(org::ActiveMembers(a.StoredRoster()).size(), size_t(kMembers));

  // A puller that knows no parts hears what it always heard.
  EXPECT_EQ(Ask(admin, Op::kRosterPull, "{}").value("error", ""), "roster too large");

  // b starts once a holds the whole roster: its first round pulls all of it
  // in parts, where a round begun during the pushes would leave the rest to
  // the next one, most of a minute later.
  OrgDaemon b({.identity = id_b, .prepare = seed, .noise_addr = listen(port_b)});
  ASSERT_TRUE(testing::Eventually([&] { return org::ActiveMembers(b.StoredRoster()).size() == size_t(kMembers); },
                                  240s, 100ms))
      << b.Log() << a.Log();
  EXPECT_TRUE(b.WaitLog("roster converged from a peer node")) << b.Log();
  EXPECT_EQ(b.RosterBytes(), a.RosterBytes());
}

}  // namespace
}  // namespace quorvance::it_roster
