// The agent and memory-pool access rules over one signed roster.

#include "org/access/access.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "org/access/testing.h"
#include "org/roster.h"

namespace quorvance::org::access {
namespace {

using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;
using testing::MakeAgent;
using testing::MakeTeam;

// Passed as the current time wherever grants are evaluated.
constexpr int64_t kNow = 1000;

// Holds one roster whose members each lack something different, so a single table of cases can
// reach every refusal of the run rule.
class AccessRules : public ::testing::Test {
 protected:
  // Alice has the machine, the agent "shared" and the enroll permission; bob has an agent grant
  // but no machine; carol has the machine but no agent grant.
  void SetUp() override {
    auto alice = KeyFromSeed(1), bob = KeyFromSeed(2), carol = KeyFromSeed(3);
    f_.roster.members->push_back(f_.MakeMember("alice", alice, Transport(1)));
    f_.roster.members->push_back(f_.MakeMember("bob", bob, Transport(2)));
    f_.roster.members->push_back(f_.MakeMember("carol", carol, Transport(3)));
    machine_ = std::string(32, 'M');
    f_.roster.machines->push_back(f_.MakeMachine("box1", machine_, f_.admin));
    f_.roster.grants->push_back(f_.MakeGrant({alice.public_key}, {"machine:box1", "agent:shared", "perm:enroll-agent"}));
    f_.roster.grants->push_back(f_.MakeGrant({bob.public_key}, {"agent:shared"}));
    f_.roster.grants->push_back(f_.MakeGrant({carol.public_key}, {"machine:box1"}));
    // Team b holds alice alone and team c holds alice and carol. No team "a" is created, although
    // agent "mine" lists it.
    f_.roster.teams->push_back(MakeTeam(f_, "b", {"alice"}));
    f_.roster.teams->push_back(MakeTeam(f_, "c", {"alice", "carol"}));
    // The records differ in what the rules read: owner, memory kind, teams and the disabled flag.
    // "odd" has a memory kind the rules do not know, and "bobs" has none.
    f_.roster.agents = {
        MakeAgent(f_, "mine", "alice", "team", {"a", "b", "c"}),
        MakeAgent(f_, "shared", "bob", "org"),
        MakeAgent(f_, "bobs", "bob"),
        MakeAgent(f_, "off", "alice", "", {}, true),
        MakeAgent(f_, "gone", "alice", "", {}, true),
        MakeAgent(f_, "odd", "alice", "galaxy"),
    };
    // "gone" is disabled as well as revoked, so the message it yields shows that revocation is
    // checked before the disabled flag.
    f_.roster.tombs->push_back(f_.MakeTomb("agent", "gone", 500, f_.admin));
  }

  OrgFixture f_;
  std::string machine_;
};

// Runs the four rules through tables of cases over the same views. The run cases follow the order
// of the checks, from a blank id to a missing agent grant.
TEST_F(AccessRules, RunSealPoolsAndPoolKeys) {
  // Built after SetUp has filled the roster, so the views see every record.
  RosterViews v(f_.roster);
  struct RunCase {
    const char* agent;
    std::string requester;
    bool admin;
    std::string machine;
    std::string want;  // "ok" or the error text
  } runs[] = {
      {"  ", Transport(1), false, machine_, "no run-as agent"},
      {"nobody", Transport(1), true, machine_, R"(unknown agent "nobody")"},
      {"gone", Transport(1), true, machine_, R"(agent "gone" has been revoked)"},
      {"off", Transport(1), true, machine_, R"(agent "off" is disabled)"},
      {" bobs ", std::string(32, 'x'), true, "", "ok"},
      {"mine", std::string(32, 'x'), false, machine_, "requester is not an org member"},
      {"mine", Transport(1), false, std::string(32, 'N'), "this machine is not in the org roster"},
      {"shared", Transport(2), false, machine_, R"(requester "bob" has no access to this machine)"},
      {"mine", Transport(1), false, machine_, "ok"},
      {"shared", Transport(1), false, machine_, "ok"},
      {"bobs", Transport(1), false, machine_, R"(requester "alice" may not run agent "bobs")"},
      {"mine", Transport(3), false, machine_, R"(requester "carol" may not run agent "mine")"},
  };
  // The " bobs " case passes an unknown requester and an empty machine key with admin set, which
  // shows that neither is looked at for an admin.
  for (auto& c : runs) {
    auto r = ResolveAgentForRun(c.agent, c.requester, c.admin, kNow, v, c.machine);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.agent;
    // The id must come back trimmed, as the record spells it, and not as the caller typed it.
    if (r) {
      EXPECT_EQ(r->id, std::string(base::TrimSpace(c.agent)));
    }
  }

  struct SealCase {
    std::string requester;
    bool admin;
    std::string want;
  } seals[] = {
      {std::string(32, 'x'), true, ""},
      {Transport(1), false, "alice"},
      {Transport(3), false, R"(error: requester "carol" lacks perm:enroll-agent)"},
      {std::string(32, 'x'), false, "error: requester is not an org member"},
  };
  // An admin succeeds with an empty member id, so failures carry an "error: " prefix to keep the
  // two apart.
  for (auto& c : seals) {
    auto r = ResolveAgentForSeal(c.requester, c.admin, kNow, v);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want);
  }

  // Dereferences the lookup unchecked, so each agent named in the pool table must exist in the
  // fixture.
  auto agent = [&](const char* id) { return *AgentByID(v, id); };
  struct PoolCase {
    const char* agent;
    std::string requester;
    bool admin;
    std::vector<std::string> want;
  } pools[] = {
      {"mine", Transport(1), false, {"team:b", "team:c"}},
      {"mine", Transport(3), false, {"team:c"}},
      {"mine", std::string(32, 'x'), true, {"team:a", "team:b", "team:c"}},
      {"mine", std::string(32, 'x'), false, {}},
      {"shared", std::string(32, 'x'), false, {"org"}},
      {"bobs", Transport(1), true, {}},
      {"odd", Transport(1), true, {}},
  };
  // For "mine", the admin gets all three listed teams, even "a", because the agent's list is used
  // as the team list. Carol gets only team:c.
  for (auto& c : pools) {
    EXPECT_EQ(ResolveMemoryPoolsForRun(c.requester, c.admin, v, agent(c.agent)), c.want) << c.agent;
  }

  struct KeyCase {
    std::string requester;
    const char* pool;
    bool admin;
    bool want;
  } keys[] = {
      {std::string(32, 'x'), "anything", true, true},
      {std::string(32, 'x'), "org", false, false},
      {Transport(2), "org", false, true},
      {Transport(1), "team:b", false, true},
      {Transport(3), "team:b", false, false},
      {Transport(1), "team:", false, false},
      {Transport(1), "teams:b", false, false},
      {Transport(1), "", false, false},
  };
  // The last three cases are malformed names asked for by a real member: an empty team id, a
  // prefix that is nearly right, and an empty pool.
  for (auto& c : keys) {
    EXPECT_EQ(MemberMayAccessMemoryPool(c.requester, c.pool, c.admin, v), c.want) << c.pool << " " << c.admin;
  }
}

}  // namespace
}  // namespace quorvance::org::access
