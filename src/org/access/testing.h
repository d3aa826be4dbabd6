#pragma once
// Builders of the agent and team records that the access rules read,
// signed by the fixture's admin as an authoring client signs them.

#include <string>
#include <vector>

#include "org/sign.h"
#include "org/testing.h"

namespace quorvance::org::access::testing {

inline Agent MakeAgent(const org::testing::OrgFixture& f, std::string id, std::string owner, std::string memory = "",
                       std::vector<std::string> memory_teams = {}, bool disabled = false) {
  Agent a;
  a.id = std::move(id);
  a.org = f.roster.org.id;
  a.name = a.id + " agent";
  a.owner = std::move(owner);
  a.disabled = disabled;
  a.memory = std::move(memory);
  a.memory_teams = std::move(memory_teams);
  a.created_at = 50;
  a.updated_at = 100 * org::testing::kSec;
  a.updated_by = f.admin.public_key;
  (void)Sign(a, f.admin.private_key);
  return a;
}

inline Team MakeTeam(const org::testing::OrgFixture& f, std::string id, std::vector<std::string> members) {
  Team t;
  t.id = std::move(id);
  t.name = t.id;
  t.members = std::move(members);
  t.updated_at = 100 * org::testing::kSec;
  t.updated_by = f.admin.public_key;
  (void)Sign(t, f.admin.private_key);
  return t;
}

}  // namespace quorvance::org::access::testing
