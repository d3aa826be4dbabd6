/*
 * Checks the owner table, the listing functions, the roster tests and the audit entries. Listing
 * and audit cases are tables, each row run through the same assertions under its own name. The
 * listing cases share one owner table and compare exact reply text, so field order matters as well
 * as content.
 */
#include "transport/listener/owners.h"

#include <gtest/gtest.h>

#include "transport/peers/peers.h"

namespace quorvance::transport::listener {
namespace {

// Both keys have the 32 bytes that Record demands; a shorter one would be ignored and its rows
// would turn up as unowned.
const std::string kMe(32, 'm');
const std::string kOther(32, 'o');

TEST(Owners, RecordIgnoresBadInputAndClearForgets) {
  OwnerTable t;
  // One byte short, so nothing may be stored under s1, which the first expectation below confirms.
  t.Record("s1", std::string(31, 'x'));
  t.Record("", kMe);
  EXPECT_FALSE(t.Owner("s1"));
  EXPECT_FALSE(t.Owner(""));
  t.Record("s1", kMe);
  t.Record("s1", kOther);  // a second call replaces the first owner
  EXPECT_EQ(t.Owner("s1").value_or(""), kOther);
  t.Clear("s1");
  EXPECT_FALSE(t.Owner("s1"));
  // 16 random bytes written as hex give 32 characters.
  EXPECT_EQ(NewSessionID().size(), 32u);
  EXPECT_NE(NewSessionID(), NewSessionID());
}

// Session a belongs to kMe, b and c to kOther; ids such as q and zz are left unrecorded to stand
// for unowned sessions.
TEST(Owners, FilterCountAndDigest) {
  OwnerTable t;
  t.Record("a", kMe);
  t.Record("b", kOther);
  t.Record("c", kOther);
  // Digest parts are sorted as text, so the expected strings rely on the fingerprint of kMe
  // sorting before that of kOther, and both before "unowned".
  const std::string mine = peers::ShortFingerprint(kMe), other = peers::ShortFingerprint(kOther);
  struct Case {
    const char* name;
    std::string reply;
    std::string filtered;
    // Count and digest describe the reply before filtering: the first case has 3 rows although
    // only one is kept for kMe.
    int64_t count;
    std::string digest;
  } cases[] = {
      {"one of three is mine", R"({"data":{"total":3,"sessions":[{"id":"a","x":1},{"id":"b"},{"id":"c"}]}})",
       R"({"data":{"total":1,"sessions":[{"id":"a","x":1}]}})", 3, mine + "(1)," + other + "(2)"},
      {"nothing owned by me", R"({"data":{"total":2,"sessions":[{"id":"b"},{"id":"zz"}]}})",
       R"({"data":{"total":0,"sessions":[]}})", 2, other + "(1),unowned(1)"},
      {"two of one owner and one unowned", R"({"data":{"total":3,"sessions":[{"id":"b"},{"id":"c"},{"id":"q"}]}})",
       R"({"data":{"total":0,"sessions":[]}})", 3, other + "(2),unowned(1)"},
      {"error passes unchanged", R"({"error":"boom","code":"internal"})", R"({"error":"boom","code":"internal"})", -1,
       "?"},
      {"empty listing", R"({"data":{"total":0,"sessions":[]}})", R"({"data":{"total":0,"sessions":[]}})", 0, "none"},
      {"not JSON", "nope", R"({"data":{"total":0,"sessions":[]}})", -1, "?"},
      {"data not a listing", R"({"data":[1,2]})", R"({"data":{"total":0,"sessions":[]}})", -1, "?"},
      {"rows without ids are dropped", R"({"data":{"total":2,"sessions":[{"x":1},{"id":""}]}})",
       R"({"data":{"total":0,"sessions":[]}})", 2, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterSessionsForMember(c.reply, kMe, t), c.filtered);
    EXPECT_EQ(SessionsCount(c.reply), c.count);
    EXPECT_EQ(SessionOwnersDigest(c.reply, t), c.digest);
  }
}

// Covers two ways of having no roster: a null store, stopped by the pointer check, and a store
// whose file does not exist. Both must answer false.
TEST(Owners, RosterTestsFailClosed) {
  EXPECT_FALSE(PeerIsRosterMember(nullptr, kMe));
  EXPECT_FALSE(PeerIsRosterMemberConn(nullptr, kMe));
  // A missing roster file is an empty roster: nobody is a member.
  org::store::RosterStore missing("/nonexistent/org-roster.cbor");
  EXPECT_FALSE(PeerIsRosterMember(&missing, kMe));
  EXPECT_FALSE(PeerIsRosterMemberConn(&missing, kMe));
}

TEST(Owners, SessionAuditEntries) {
  // 64 times "a" decodes to 32 bytes of 0xaa, the one key that member_of below maps to alice.
  const std::string hex(64, 'a');
  const std::string key(32, '\xaa');
  auto member_of = [&](std::string_view k) { return k == key ? std::string("alice") : std::string(); };
  struct Case {
    const char* name;
    std::string event, owner;
    bool entry;
    std::string kind, auth_kind, actor;
  } cases[] = {
      {"member start", "start", hex, true, "session.start", "member", "alice:agent-1"},
      {"unknown member", "paused", std::string(64, 'b'), true, "session.paused", "member",
       peers::ShortFingerprint(std::string(32, '\xbb'))},
      {"owner not a key", "end", "root", true, "session.end", "admin", ""},
      {"63 hex characters", "end", hex.substr(1), true, "session.end", "admin", ""},
      {"other word", "resumed", hex, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = SessionAuditEntry(c.event, "sid", "label", "claude", c.owner, "agent-1", member_of);
    // An assertion that ends the test, because the lines below read the entry and the skip after
    // it would otherwise hide a missing one.
    ASSERT_EQ(e.has_value(), c.entry);
    // A word that yields no entry has no fields left to compare.
    if (!e) continue;
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->auth_kind, c.auth_kind);
    EXPECT_EQ(e->actor, c.actor);
    EXPECT_EQ(e->scope, "session");
    EXPECT_EQ(e->target, "claude");
    EXPECT_EQ(e->session_id, "sid");
    EXPECT_EQ(e->session_label, "label");
  }
}

}  // namespace
}  // namespace quorvance::transport::listener
