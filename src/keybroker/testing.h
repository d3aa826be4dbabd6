#pragma once
// An organisation for the broker's tests: members with and without grants,
// an admin member, agents and teams, and a fake vault whose read account
// and agent-key account sit in different organisations (so a key only the
// read account holds is told apart from one the agent account holds).

#include "base/jsonlib.h"
#include <string>

#include "org/access/testing.h"
#include "org/testing.h"

namespace quorvance::keybroker::testing {

inline constexpr const char* kReadEmail = "reader@example.org";
inline constexpr const char* kReadMaster = "read-master-pw";
inline constexpr const char* kAgentEmail = "agents@example.org";
inline constexpr const char* kAgentMaster = "agent-master-pw";
// Secret values stocked in the vault; logs and audit must never hold them.
inline constexpr const char* kOpenAIKey = "sk-openai-SECRET-1";
inline constexpr const char* kReadOnlyAgentKey = "agent-read-SECRET-2";
inline constexpr const char* kFallbackAgentKey = "agent-fallback-SECRET-3";
inline constexpr const char* kMemoryKey = "mem-SECRET-4";

inline nlohmann::json VaultConfig() {
  using nlohmann::json;
  auto item = [](const char* n, const char* v) { return json::array({n, v}); };
  return {
      {"accounts",
       {{{"email", kReadEmail}, {"password", kReadMaster}, {"iterations", 2000}, {"orgs", {"o-read"}}},
        {{"email", kAgentEmail}, {"password", kAgentMaster}, {"iterations", 2000}, {"orgs", {"o-agent"}}}}},
      {"orgs",
       {{{"id", "o-read"},
         {"collections", {"provider-keys"}},
         {"items", json::array({item("pi:openai", kOpenAIKey), item("pi:google", ""),
                                item("agent-key:alice:a-read", kReadOnlyAgentKey),
                                item("agent-key:alice:a-empty", kFallbackAgentKey)})}},
        {{"id", "o-agent"},
         {"collections", {"agent-keys"}},
         {"items", json::array({item("agent-key:alice:a-empty", ""), item("mem-key:a1:org", kMemoryKey),
                                item("mem-key:a1:team:t2", "")})}}}},
  };
}

// Members: root (an organisation admin, transport Transport(9)), alice
// (machine:box1, pi:openai, agent:a-shared), bob (machine:box1), carol
// (machine:box1, perm:enroll-agent, team t1). Machine box1 holds kMachine.
inline const std::string kMachine = std::string(31, 'M') + "1";

inline org::Roster Roster(const org::testing::OrgFixture& base) {
  using org::testing::KeyFromSeed;
  using org::testing::Transport;
  org::testing::OrgFixture f = base;
  f.roster.members->push_back(f.MakeMember("root", f.admin, Transport(9)));
  f.roster.members->push_back(f.MakeMember("alice", KeyFromSeed(1), Transport(1)));
  f.roster.members->push_back(f.MakeMember("bob", KeyFromSeed(2), Transport(2)));
  f.roster.members->push_back(f.MakeMember("carol", KeyFromSeed(3), Transport(3)));
  f.roster.grants->push_back(
      f.MakeGrant({KeyFromSeed(1).public_key}, {"machine:box1", "pi:openai", "pi:google", "agent:a-shared"}));
  f.roster.grants->push_back(f.MakeGrant({KeyFromSeed(2).public_key}, {"machine:box1"}));
  f.roster.grants->push_back(f.MakeGrant({KeyFromSeed(3).public_key}, {"machine:box1", "perm:enroll-agent"}));
  f.roster.teams->push_back(org::access::testing::MakeTeam(f, "t1", {"carol"}));
  f.roster.machines->push_back(f.MakeMachine("box1", kMachine, f.admin));
  for (const char* id : {"a1", "a-read", "a-empty"}) {
    f.roster.agents.push_back(org::access::testing::MakeAgent(f, id, "alice", "org"));
  }
  f.roster.agents.push_back(org::access::testing::MakeAgent(f, "a-shared", "bob"));
  return f.roster;
}

}  // namespace quorvance::keybroker::testing
