/*
 * Checks the gate that decides, from roster grants, which admin and terminal requests an
 * organisation member may make. Small rosters are built in memory, each with one machine, one
 * member and at most one grant, and JSON payloads are run through MemberAllowedAgentOp with fixed
 * keys and a fixed time. The main table compares each payload with each set of grants, so an
 * unexpected permission fails just as a missing one does. The later tests cover provisioning that
 * needs two permissions, the category of each duzo program, and a roster that is missing or cannot
 * be read.
 */
#include "transport/listener/member_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/strings.h"
#include "org/testing.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;

constexpr int64_t kNow = 1'000'000;
// The seeds matter only by being distinct: 50 is this machine and 1 is alice, while the refusal
// checks use 51 and 9 for a machine and a peer that the roster does not name.
const std::string kOwn = Transport(50);
const std::string kPeer = Transport(1);

// A roster naming this machine "box1", the member alice (transport key
// kPeer) and one grant to her of the given resources and role.
struct Org {
  OrgFixture f;
  org::Roster r;
  // With no resources no grant is added at all, and role is then dropped too: a role takes effect
  // only beside at least one resource. Alice stays a listed member either way, so an empty list
  // tests a member without grants, not an unknown key.
  Org(std::vector<std::string> resources, std::string role = "") {
    f.roster.machines->push_back(f.MakeMachine("box1", kOwn, f.admin));
    f.roster.members->push_back(f.MakeMember("alice", KeyFromSeed(1), kPeer));
    if (!resources.empty()) {
      f.roster.grants->push_back(f.MakeGrant({KeyFromSeed(1).public_key}, resources, "", role));
    }
    // Assigned once the machine, member and grant are in place, since the tests hand r, not
    // f.roster, to the gate.
    r = f.roster;
  }
};

// Leaves params out altogether, which the gate reads as an empty object; for Monitor.DuzoData that
// means every program.
std::string get(const std::string& method) { return R"({"method":")" + method + R"("})"; }
// Pastes params in as raw JSON, so a case can pass a string, an array or a wrongly typed member.
// It only builds text: the op is chosen by the caller, and admin.get cases use it too whenever
// they need params. Nothing is escaped, so arguments must already be valid inside JSON.
std::string mutate(const std::string& method, const std::string& params = "{}") {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}
// Provider and program are written even when empty; the gate treats an empty text like an absent
// member, so pty("duzo") asks for the console and not for a program.
std::string pty(const std::string& kind, const std::string& provider = "", const std::string& program = "") {
  return R"({"stream_id":"s1","kind":")" + kind + R"(","provider":")" + provider + R"(","program":")" + program +
         R"("})";
}

TEST(MemberRules, EveryRowWithAndWithoutItsGrant) {
  // The "with" sets below put this resource next to their permission in the same grant, because a
  // permission is tested as held on a particular machine.
  const std::vector<std::string> m = {"machine:box1"};
  auto with = [&](std::vector<std::string> more) {
    auto v = m;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The keys are labels that allowed_by refers to by exact spelling; a label there that is no key
  // here matches nothing. A new set must also be added to the allowed_by list of each request it
  // permits, or those cases fail.
  std::map<std::string, Org> orgs;
  orgs.emplace("none", Org({}));
  orgs.emplace("machine", Org(m));
  // Holds a provider, duzo and an enable permission, but for another machine. No case lists it, so
  // the test shows that grants do not carry over to box1.
  orgs.emplace("other machine", Org({"machine:elsewhere", "pi:x", "duzo", "perm:enable-pi"}));
  orgs.emplace("pi", Org(with({"pi:anthropic"})));
  orgs.emplace("pi ollama", Org(with({"pi:ollama"})));
  orgs.emplace("enable-pi", Org(with({"perm:enable-pi"})));
  orgs.emplace("enable-ollama", Org(with({"perm:enable-ollama"})));
  orgs.emplace("enable-inference", Org(with({"perm:enable-inference"})));
  orgs.emplace("enable-duzo", Org(with({"perm:enable-duzo"})));
  orgs.emplace("duzo", Org(with({"duzo"})));
  orgs.emplace("duzo:net", Org(with({"duzo:net"})));
  orgs.emplace("duzo:sys", Org(with({"duzo:sys"})));
  // The policy right comes from the grant's role, not from a resource. The next set differs only
  // in that role, so Policy.SyncFleet must tell apply from read.
  orgs.emplace("policy apply", Org({"machine:box1"}, "policy:apply"));
  orgs.emplace("policy read", Org({"machine:box1"}, "policy:read"));

  struct Case {
    Op op;
    std::string payload;
    std::vector<std::string> allowed_by;  // every other grant set refuses
  };
  // Every set with a grant on box1, which leaves out "none" and "other machine". These are the
  // requests judged by "status", for which holding anything on the machine is enough.
  const std::vector<std::string> all_on_machine = {"machine",       "pi",          "pi ollama",   "enable-pi",
                                                   "enable-ollama", "enable-inference", "enable-duzo", "duzo",
                                                   "duzo:net",      "duzo:sys",   "policy apply", "policy read"};
  // "enable-duzo" is absent on purpose: permission to install the tool gives no view of its data.
  // In the same way "enable-pi" is not in run below.
  const std::vector<std::string> any_duzo = {"duzo", "duzo:net", "duzo:sys"};
  const std::vector<std::string> run = {"pi", "pi ollama"};
  // The same bad value can give opposite answers. For {"program":3}, Monitor.DuzoData falls back
  // to an empty program, meaning all of them, and any duzo grant passes; Monitor.DuzoWatch needs
  // one named program and refuses everybody.
  std::vector<Case> cases = {
      // admin.get
      {Op::kAdminGet, get("Query.Run"), {}},
      {Op::kAdminGet, get("Config.Get"), {}},
      {Op::kAdminGet, get("Pending.List"), {}},
      {Op::kAdminGet, get("AuditSink.Get"), {}},
      // Every program at once (answered with the member's own only), or
      // one program by its category.
      {Op::kAdminGet, get("Monitor.DuzoData"), any_duzo},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"({"program":" "})"), any_duzo},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"({"program":3})"), any_duzo},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"("x")"), any_duzo},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"({"program":"dnssnoop"})"), {"duzo", "duzo:net"}},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"({"program":"sysgraph"})"), {"duzo", "duzo:sys"}},
      {Op::kAdminGet, mutate("Monitor.DuzoData", R"({"program":"nosuch"})"), {}},
      {Op::kAdminGet, get("Sessions.List"), all_on_machine},
      {Op::kAdminGet, get("Anything.Else"), all_on_machine},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"ref":"r","kind":"hf"})"), all_on_machine},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"ref":"r","kind":"ollama"})"), all_on_machine},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"ref":"/etc/shadow","kind":"path"})"), {}},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"ref":"http://10.0.0.1/","kind":"url"})"), {}},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"ref":"r"})"), {}},
      {Op::kAdminGet, mutate("Ollama.Inspect", R"({"kind":3})"), {}},
      {Op::kAdminGet, "not json", {}},
      {Op::kAdminGet, R"({"method":7})", {}},
      // admin.mutate
      {Op::kAdminMutate, mutate("Agent.Run"), run},
      {Op::kAdminMutate, mutate("Session.End", R"({"session_id":"s"})"), run},
      {Op::kAdminMutate, mutate("Ollama.Pull"), {"enable-ollama"}},
      {Op::kAdminMutate, mutate("Ollama.Bench"), {"enable-ollama"}},
      {Op::kAdminMutate, mutate("Ollama.Remove"), {"enable-ollama"}},
      {Op::kAdminMutate, mutate("Ollama.Uninstall"), {"enable-ollama"}},
      // Provisioning is judged by the kind the runner installs (pi when
      // none is named), whichever of the two methods asks.
      {Op::kAdminMutate, mutate("Duzo.Provision", R"({"kind":"duzo"})"), {"enable-duzo"}},
      {Op::kAdminMutate, mutate("Duzo.Provision", R"({"KIND":"duzo"})"), {"enable-duzo"}},
      {Op::kAdminMutate, mutate("Duzo.Provision"), {}},
      {Op::kAdminMutate, mutate("Duzo.Provision", R"({"kind":"ollama"})"), {}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"kind":"duzo"})"), {"enable-duzo"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"Kind":"duzo"})"), {"enable-duzo"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"kind":"ollama"})"), {"enable-ollama"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"kind":"llamacpp"})"), {"enable-inference"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"kind":"pi"})"), {"enable-pi"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({})"), {"enable-pi"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"({"kind":5})"), {"enable-pi"}},
      {Op::kAdminMutate, mutate("Agent.Provision", R"("x")"), {"enable-pi"}},
      {Op::kAdminMutate, mutate("Policy.SyncFleet"), {"policy apply"}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"({"program":"dnssnoop"})"), {"duzo", "duzo:net"}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", "{\"program\":\" \\tdnssnoop \"}"), {"duzo", "duzo:net"}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"({"program":"nosuch"})"), {}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"({"program":""})"), {}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"({"program":3})"), {}},
      {Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"([1])"), {}},
      {Op::kAdminMutate, mutate("Trust.Add", R"({"path":"/x"})"), {}},
      {Op::kAdminMutate, mutate("Monitor.Enable"), {}},
      {Op::kAdminMutate, "{", {}},
      // terminals
      // The console and bundles take the whole grant; the members are read
      // as the relay reads them, whatever their case.
      {Op::kPtyOpen, pty("duzo"), {"duzo"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","Kind":"duzo"})", {"duzo"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","KIND":"duzo","Program":"sysgraph"})", {"duzo", "duzo:sys"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":"duzo","program":"sysgraph","bundle":[{"name":"a","content":"b"}]})",
       {"duzo"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":"duzo","program":"sysgraph","BUNDLE":[{"name":"a"}]})", {"duzo"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":"duzo","program":"sysgraph","bundle":{}})", {"duzo"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":"duzo","program":"sysgraph","bundle":[]})", {"duzo", "duzo:sys"}},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":"duzo","program":"sysgraph","bundle":null})", {"duzo", "duzo:sys"}},
      {Op::kPtyOpen, pty("duzo", "", " dnssnoop "), {"duzo", "duzo:net"}},
      {Op::kPtyOpen, pty("duzo", "", "nosuch"), {}},
      {Op::kPtyOpen, pty("pi", "ollama"), {"pi ollama"}},
      {Op::kPtyOpen, pty("pi", "ollama/llama3"), {"pi ollama"}},
      {Op::kPtyOpen, pty("pi", "anthropic"), run},
      {Op::kPtyOpen, pty("sandbox"), run},
      {Op::kPtyOpen, pty("x"), run},
      {Op::kPtyOpen, R"({"stream_id":"s1","kind":1})", {}},
      // The terminal reads members whatever their case; so does the gate.
      {Op::kPtyOpen, R"({"stream_id":"s1","Kind":"duzo","PROGRAM":"dnssnoop"})", {"duzo", "duzo:net"}},
      {Op::kAdminGet, R"({"Method":"Query.Run"})", {}},
      {Op::kAdminMutate, R"({"method":"Monitor.DuzoWatch","Params":{"Program":"dnssnoop"}})", {"duzo", "duzo:net"}},
      {Op::kPtyOpen, "[]", {}},
      {Op::kPtyData, "{}", {"pi", "pi ollama", "duzo", "duzo:net", "duzo:sys"}},
      {Op::kPtyResize, "{}", {"pi", "pi ollama", "duzo", "duzo:net", "duzo:sys"}},
      {Op::kPtyClose, "{}", {"pi", "pi ollama", "duzo", "duzo:net", "duzo:sys"}},
      {Op::kPtyFilePush, "{}", {"pi", "pi ollama", "duzo", "duzo:net", "duzo:sys"}},
      // everything else
      {Op::kHealth, "{}", {}},
      {Op::kBrokerSealAgent, "{}", {}},
  };
  for (auto& c : cases) {
    for (auto& [name, o] : orgs) {
      // A set not named by the case is expected to be refused, so a grant that permits too much
      // fails here.
      bool want = std::find(c.allowed_by.begin(), c.allowed_by.end(), name) != c.allowed_by.end();
      EXPECT_EQ(MemberAllowedAgentOp(o.r, c.op, c.payload, kOwn, kPeer, kNow), want)
          << mux::String(c.op) << " " << c.payload << " with grant " << name;
    }
  }
  // A key of no member, and a machine the roster does not list.
  const Org& pi = orgs.at("pi");
  // The "pi" set permits Agent.Run for kOwn and kPeer in the table above. Each of these two calls
  // changes just one key, so the refusal can come only from that key.
  EXPECT_FALSE(MemberAllowedAgentOp(pi.r, Op::kAdminMutate, mutate("Agent.Run"), kOwn, Transport(9), kNow));
  EXPECT_FALSE(MemberAllowedAgentOp(pi.r, Op::kAdminMutate, mutate("Agent.Run"), Transport(51), kPeer, kNow));
}

// A member holding two permissions: provisioning through "Duzo.Provision"
// takes the duzo grant and the grant of the kind installed.
TEST(MemberRules, ProvisioningTakesTheGrantOfWhatIsInstalled) {
  // For example, Duzo.Provision with {} names no kind, which counts as pi, so it takes enable-pi
  // and enable-duzo together. With kind ollama the same pair fails, as enable-ollama is missing.
  struct Case {
    std::vector<std::string> grants;
    std::string method, params;
    bool want;
  } cases[] = {
      {{"perm:enable-pi", "perm:enable-duzo"}, "Duzo.Provision", "{}", true},
      {{"perm:enable-pi", "perm:enable-duzo"}, "Duzo.Provision", R"({"kind":"pi"})", true},
      {{"perm:enable-pi", "perm:enable-duzo"}, "Duzo.Provision", R"({"kind":"ollama"})", false},
      {{"perm:enable-ollama", "perm:enable-duzo"}, "Duzo.Provision", R"({"kind":"ollama"})", true},
      {{"perm:enable-ollama", "perm:enable-pi"}, "Agent.Provision", R"({"kind":"duzo"})", false},
      {{"perm:enable-ollama", "perm:enable-pi"}, "Duzo.Provision", R"({"kind":"ollama"})", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> resources = {"machine:box1"};
    resources.insert(resources.end(), c.grants.begin(), c.grants.end());
    Org o(resources);
    EXPECT_EQ(MemberAllowedAgentOp(o.r, Op::kAdminMutate, mutate(c.method, c.params), kOwn, kPeer, kNow), c.want)
        << c.method << " " << c.params << " with " << base::Join(c.grants, ", ");
  }
}

TEST(MemberRules, DuzoProgramsByCategory) {
  // Written out again instead of read from the gate's table, so moving a program to another
  // category fails until both are changed.
  const std::map<std::string, std::string> programs = {
      {"airtop", "duzo:sys"},       {"morvix", "duzo:agent"},      {"dialout", "duzo:net"},
      {"runfrom", "duzo:agent"},    {"sigwire", "duzo:sys"},       {"pktscope", "duzo:net"},
      {"sysgraph", "duzo:sys"},     {"usbsnoop", "duzo:sys"},      {"dnssnoop", "duzo:net"},
      {"heatsink", "duzo:sys"},     {"httpbody", "duzo:http"},     {"kmemtrace", "duzo:sys"},
      {"md-sentry", "duzo:agent"},  {"grpcsnoop", "duzo:http"},    {"httpwatch", "duzo:http"},
      {"redissnoop", "duzo:http"},  {"sqlitefeed", "duzo:sys"},    {"agent-jail", "duzo:agent"},
      {"agent-lock", "duzo:agent"}, {"httpinspect", "duzo:http"},  {"container-traffic", "duzo:net"},
      {"knicks-scoreboard", "duzo:sys"},
  };
  // A map silently drops a repeated key, so the count catches a program listed twice. A program
  // added to the gate needs a row here and a new count.
  ASSERT_EQ(programs.size(), 22u);
  std::map<std::string, Org> by_category;
  for (const char* c : {"duzo:sys", "duzo:agent", "duzo:net", "duzo:http"}) {
    by_category.emplace(c, Org({"machine:box1", c}));
  }
  // Each program meets all four categories by two routes, watching and opening a terminal, and
  // only its own may pass. The agent and http categories are granted nowhere else in these tests.
  for (auto& [program, category] : programs) {
    EXPECT_EQ(DuzoCategory(program), category);
    EXPECT_EQ(DuzoCategory("\t" + program + "  "), category);
    for (auto& [granted, o] : by_category) {
      bool want = granted == category;
      EXPECT_EQ(MemberAllowedAgentOp(o.r, Op::kAdminMutate, mutate("Monitor.DuzoWatch", R"({"program":")" + program + R"("})"),
                                     kOwn, kPeer, kNow),
                want)
          << program << " with " << granted;
      EXPECT_EQ(MemberAllowedAgentOp(o.r, Op::kPtyOpen, pty("duzo", "", program), kOwn, kPeer, kNow), want)
          << program << " with " << granted;
    }
  }
  // Program names are trimmed but compared with their case, unlike JSON member names, which the
  // gate matches in any case.
  EXPECT_EQ(DuzoCategory("DNSSNOOP"), "");
  EXPECT_EQ(DuzoCategory(""), "");
}

TEST(MemberRules, UnreadableRosterRefusesEverything) {
  // Sessions.List is the request that any grant on the machine permits, so a refusal here comes
  // from the roster and not from a demanding rule. The null pointer selects the overload that
  // takes a store.
  EXPECT_FALSE(MemberAllowedAgentOp(nullptr, Op::kAdminGet, get("Sessions.List"), kOwn, kPeer, kNow));
  base::TempDir dir;
  // A lone 0xff is CBOR's "break" code and cannot begin an item, so the file exists but does not
  // decode. The write is asserted so that the check below is not met by a file that is merely
  // absent.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("org-roster.cbor"), "\xff\xff", 0600));
  org::store::RosterStore store(dir.Join("org-roster.cbor"));
  EXPECT_FALSE(MemberAllowedAgentOp(&store, Op::kAdminGet, get("Sessions.List"), kOwn, kPeer, kNow));
}

}  // namespace
}  // namespace quorvance::transport::listener
