#include "audit/actor/actor.h"

#include <gtest/gtest.h>

#include "audit/log.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/testing.h"

namespace quorvance::audit::actor {
namespace {

using namespace std::chrono_literals;
using org::testing::KeyFromSeed;
using org::testing::Transport;

class ActorTest : public ::testing::Test {
 protected:
  base::TempDir dir;
  std::string path = dir.Join("org-roster.cbor");
  org::testing::OrgFixture f;
  base::Clock::time_point t = base::Clock::now();
  Resolver r{path, [this] { return t; }};

  void add(std::string id, int n) {
    f.roster.members->push_back(f.MakeMember(std::move(id), KeyFromSeed(n), Transport(n)));
    ASSERT_TRUE(org::SaveRoster(path, f.roster));
  }
};

TEST_F(ActorTest, KeysAndHex) {
  add("alice", 1);
  std::string hex = base::HexEncode(Transport(1));
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"key", r.MemberID(Transport(1)), "alice"},
      {"unknown key", r.MemberID(Transport(2)), ""},
      {"31 bytes", r.MemberID(Transport(1).substr(1)), ""},
      {"hex", r.MemberIDHex(hex), "alice"},
      {"upper-case hex", r.MemberIDHex(upper), "alice"},
      {"odd hex", r.MemberIDHex(hex.substr(1)), ""},
      {"not hex", r.MemberIDHex(std::string(64, 'z')), ""},
      {"actor", r.ActorHex(hex, "agent-7"), FormatActor("alice", "agent-7")},
      {"unknown actor", r.ActorHex(base::HexEncode(Transport(9)), "agent-7"), "agent-7"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(ActorTest, NoRosterFile) {
  EXPECT_EQ(r.MemberID(Transport(1)), "");
  EXPECT_EQ(r.ActorHex(base::HexEncode(Transport(1)), "agent-7"), "agent-7");
}

TEST_F(ActorTest, ReadsAtMostEveryThreeSecondsAndKeepsTheLastGood) {
  add("alice", 1);
  ASSERT_EQ(r.MemberID(Transport(1)), "alice");
  // A new member is not seen before the cache is 3 s old, and is then.
  add("bob", 2);
  t += 2900ms;
  EXPECT_EQ(r.MemberID(Transport(2)), "");
  t += 200ms;
  EXPECT_EQ(r.MemberID(Transport(2)), "bob");
  // A file that no longer decodes: the last good roster answers, and the
  // file is read again on every call until it decodes.
  ASSERT_TRUE(base::WriteFileAtomic(path, "\xff\x00garbage", 0600));
  t += 5s;
  EXPECT_EQ(r.MemberID(Transport(2)), "bob");
  add("carol", 3);
  EXPECT_EQ(r.MemberID(Transport(3)), "carol");
}

}  // namespace
}  // namespace quorvance::audit::actor
