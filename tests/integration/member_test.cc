// Organisation members on the peer link of a real `quorvance serve`: a
// member's console admitted by the roster alone, held to its grants, and
// shut out by a revocation; the machine's baseline applied after a changed
// push.

#include <gtest/gtest.h>

#include "base/jsonlib.h"
#include <future>
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "org/roster.h"
#include "org/testing.h"
#include "org_daemon.h"

namespace quorvance::it_member {
namespace {

using namespace std::chrono_literals;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;

std::string Gz(const org::Roster& r) { return *org::EncodeRosterGz(r); }

std::string AskRaw(Console& c, Op op, std::string_view payload) {
  auto r = c.router().Request(base::testing::Bounded(), op, payload);
  return r ? r->payload : "transport error: " + r.error().message();
}

TEST(Member, GrantsAdmissionAndRevocation) {
  OrgFixture f;
  auto id = *transport::noise::GenerateIdentity();
  auto alice = KeyFromSeed(1);
  Console admin, member, stranger;
  OrgDaemon d({.identity = id, .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();

  // Before the roster names it, the member's key cannot connect.
  EXPECT_FALSE(member.Dial(d.Addr(), d.key));

  f.roster.machines->push_back(f.MakeMachine("box1", id.public_key, f.admin));
  f.roster.members->push_back(f.MakeMember("alice", alice, member.key()));
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"machine:box1"}));
  auto j = nlohmann::json::parse(AskRaw(admin, Op::kOrgPush, Gz(f.roster)));
  ASSERT_EQ(j.value("members", -1), 1) << j;
  // A push that changed the roster applies this machine's baseline.
  EXPECT_TRUE(d.WaitLog("roster baseline applied to enforcement")) << d.Log();

  ASSERT_TRUE(member.Dial(d.Addr(), d.key)) << d.Log();
  EXPECT_FALSE(stranger.Dial(d.Addr(), d.key));
  struct Case {
    const char* name;
    Op op;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"pending prompts", Op::kAdminGet, R"({"method":"Pending.List"})", R"({"data":[]})"},
      {"trust add", Op::kAdminMutate, R"({"method":"Trust.Add","params":{"path":"/opt/x"}})",
       R"({"error":"member connection: not permitted by your grants","code":"forbidden"})"},
      {"undecodable mutation", Op::kAdminMutate, "{nope",
       R"({"error":"member connection: not permitted by your grants","code":"forbidden"})"},
      {"ending a session it does not own", Op::kAdminMutate, R"({"method":"Session.End","params":{"session_id":"x"}})",
       R"({"error":"member connection: not permitted by your grants","code":"forbidden"})"},
      {"machine info", Op::kMachineInfo, "{}",
       R"({"error":"member connection: only org sync is permitted","code":"forbidden"})"},
      {"roster pull", Op::kRosterPull, "{}",
       R"({"error":"roster pull: authenticated org daemons only","code":"forbidden"})"},
      {"memory pool export", Op::kMemoryPoolExport, R"({"agentID":"a1","scope":"org"})",
       R"({"error":"member connection: only org sync is permitted","code":"forbidden"})"},
      {"memory node enable", Op::kMemoryHostEnable, R"({"port":4001,"user":"u","pass":"p"})",
       R"({"error":"member connection: only org sync is permitted","code":"forbidden"})"},
      {"health", Op::kHealth, "still here", "still here"},
  };
  for (auto& c : cases) EXPECT_EQ(AskRaw(member, c.op, c.payload), c.reply) << c.name;
  // A status read the grant allows is served by the admin layer.
  auto sessions = nlohmann::json::parse(AskRaw(member, Op::kAdminGet, R"({"method":"Sessions.List"})"), nullptr, false);
  EXPECT_TRUE(sessions.is_object() && !sessions.contains("error")) << sessions;
  // A prompt put to the admin console is settled there; its resolution
  // reaches that console and no member's link.
  {
    testing::Sleeper agent;
    auto reply = std::async(std::launch::async, [&] {
      return testing::Call(d.port, testing::Request("POST", "/v0/permission",
                                                    "{\"pid\":" + std::to_string(agent.pid) +
                                                        R"(,"scope":"file.write","target":"/opt/quorvance-member-test/x"})"));
    });
    auto push = admin.WaitPush(Op::kPromptPush);
    ASSERT_TRUE(push) << d.Log();
    std::string prompt = nlohmann::json::parse(push->payload).value("prompt_id", "");
    admin.Resolve(prompt, "deny-once");
    EXPECT_EQ(reply.get().status, 403);
    ASSERT_TRUE(admin.WaitPush(Op::kPromptResolve)) << d.Log();
    // Pushed before the reply above: a round trip after it shows any.
    EXPECT_EQ(AskRaw(member, Op::kHealth, "sync"), "sync");
    EXPECT_TRUE(member.Pushes(Op::kPromptResolve).empty());
  }
  // A terminal the grants do not allow is closed by a push.
  ASSERT_TRUE(member.router().Push(Op::kPtyOpen, R"({"stream_id":"s1","kind":"x"})"));
  auto closed = member.WaitPush(Op::kPtyClose);
  ASSERT_TRUE(closed) << d.Log();
  EXPECT_EQ(nlohmann::json::parse(closed->payload),
            nlohmann::json::parse(R"({"stream_id":"s1","reason":"not permitted by your grants"})"));

  // The same roster again changes nothing and applies no baseline; a push
  // by the member is recorded under its member id.
  j = nlohmann::json::parse(AskRaw(admin, Op::kOrgPush, Gz(f.roster)));
  ASSERT_EQ(j.value("members", -1), 1) << j;
  f.roster.members->push_back(f.MakeMember("carol", KeyFromSeed(3), org::testing::Transport(3)));
  j = nlohmann::json::parse(AskRaw(member, Op::kOrgPush, Gz(f.roster)));
  ASSERT_EQ(j.value("members", -1), 2) << j;
  EXPECT_FALSE(j.contains("roster")) << "members get the counts only";
  EXPECT_TRUE(d.WaitLog("roster baseline applied to enforcement", 2)) << d.Log();
  EXPECT_EQ(d.CountLog("roster baseline applied to enforcement"), 2u);
  bool attributed = false;
  for (auto& e : d.Audit()) {
    if (e.value("kind", "") == "member.enrolled" && e.value("target", "") == "carol") {
      attributed = e.value("actor", "") == "alice";
    }
  }
  EXPECT_TRUE(attributed) << d.Log();

  // A tomb for the member: its open connection ends at its next frame, and
  // its key no longer completes the handshake.
  org::Roster tomb;
  tomb.org = f.roster.org;
  tomb.admins = f.roster.admins;
  tomb.tombs = std::vector<org::Tomb>{f.MakeTomb("member", "alice", 500, f.admin)};
  j = nlohmann::json::parse(AskRaw(admin, Op::kOrgPush, Gz(tomb)));
  ASSERT_EQ(j.value("members", -1), 1) << j;
  auto after = member.router().Request(base::testing::Bounded(), Op::kHealth, "ping");
  EXPECT_FALSE(after) << "a revoked member's connection is closed";
  EXPECT_TRUE(d.WaitLog("peer no longer admitted by the roster; connection closed")) << d.Log();
  EXPECT_FALSE(member.Dial(d.Addr(), d.key));

  // Byte streams from a console go to telemetry: one that does not speak
  // its protocol is answered by a close.
  ASSERT_TRUE(admin.router().Push(Op::kStreamOpen, R"({"stream_id":"c-1","kind":"telemetry"})"));
  ASSERT_TRUE(admin.router().Push(Op::kStreamData,
                                  nlohmann::json{{"stream_id", "c-1"},
                                                 {"data", base::Base64Encode(std::string("not HTTP/2\r\n\r\n") +
                                                                             std::string(64, 'x'))}}
                                      .dump()));
  auto stream_closed = admin.WaitPush(Op::kStreamClose);
  ASSERT_TRUE(stream_closed) << d.Log();
  EXPECT_EQ(nlohmann::json::parse(stream_closed->payload)["stream_id"], "c-1");
}

// A machine whose record only a revoked admin signed is no org machine: its
// key neither keeps its link nor completes a new handshake, and pulls no
// roster.
TEST(Member, MachineOfARevokedAdminIsShutOut) {
  OrgFixture f;
  auto ex = KeyFromSeed(80);
  org::AdminCert ex_cert = f.Cert(ex, {}, 0, "ex");
  f.roster.admins->push_back(ex_cert);
  Console admin, machine;
  f.roster.machines->push_back(f.MakeMachine("evil", machine.key(), ex));
  OrgDaemon d({.prepare = [&](const std::string& s) {
    testing::Pin(s, admin, "admin");
    ASSERT_TRUE(org::MergeSave(s + "/org-roster.cbor", f.roster));
  }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  // While ex stands, the machine is admitted and pulls the roster.
  ASSERT_TRUE(machine.Dial(d.Addr(), d.key)) << d.Log();
  auto pulled = machine.router().Request(base::testing::Bounded(), Op::kRosterPull, "{}");
  ASSERT_TRUE(pulled) << d.Log();
  EXPECT_EQ(pulled->payload.find("authenticated org daemons only"), std::string::npos) << pulled->payload;

  org::Roster revoke;
  revoke.org = f.roster.org;
  revoke.tombs = std::vector<org::Tomb>{f.MakeTomb("admin", ex_cert.id, 500, f.roots[0])};
  auto j = nlohmann::json::parse(AskRaw(admin, Op::kOrgPush, Gz(revoke)), nullptr, false);
  ASSERT_TRUE(j.is_object() && !j.contains("error")) << j;
  auto after = machine.router().Request(base::testing::Bounded(), Op::kRosterPull, "{}");
  EXPECT_TRUE(!after || after->payload.find("authenticated org daemons only") != std::string::npos)
      << "the revoked admin's machine still pulls the roster";
  EXPECT_FALSE(machine.Dial(d.Addr(), d.key)) << d.Log();
  EXPECT_EQ(d.StoredRoster().machines->size(), 0u);
}

// A roster written and signed by Python's cbor2 and cryptography, not by the
// daemon's own code, admits its member just the same.
TEST(Member, IndependentlyBuiltRosterIsAccepted) {
  auto id = *transport::noise::GenerateIdentity();
  Console admin, member;
  OrgDaemon d({.identity = id, .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  std::string out = d.dir.Join("indie.cbor");
  base::RunOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/make_roster.py", out,
               base::HexEncode(id.public_key), base::HexEncode(member.key())};
  opts.timeout = std::chrono::seconds(120);
  auto res = base::RunProcess(opts);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->exit_code, 0) << res->out << res->err;
  auto j = nlohmann::json::parse(AskRaw(admin, Op::kOrgPush, *base::ReadFile(out)));
  EXPECT_EQ(j.value("members", -1), 1) << j;
  EXPECT_EQ(j.value("grants", -1), 1) << j;
  ASSERT_TRUE(member.Dial(d.Addr(), d.key)) << d.Log();
  EXPECT_EQ(AskRaw(member, Op::kAdminGet, R"({"method":"Pending.List"})"), R"({"data":[]})");
  auto sessions = nlohmann::json::parse(AskRaw(member, Op::kAdminGet, R"({"method":"Sessions.List"})"), nullptr, false);
  EXPECT_TRUE(sessions.is_object() && !sessions.contains("error")) << sessions;
}

}  // namespace
}  // namespace quorvance::it_member
