/*
 * Checks the approval helpers and then whole decisions, using a scripted approver in place of a
 * person. Helpers runs tables over the pure functions. The decision tests build a Rig, which wires
 * a Server to recording hooks, send a request through ask, and compare the result with the prompts
 * made, the trust entries written and the pre-approvals left to consume. The last test covers
 * sweepIntents, which drops the intent records of sessions that are no longer listed.
 */
#include "broker/intent_approval.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "broker/server.h"
#include "broker/testing.h"

namespace quorvance::broker {
namespace {

using testing::ScriptedApprover;

TEST(IntentApproval, Helpers) {
  struct Net {
    const char* s;
    bool want;
  };
  // "notes.txt" is the surprising row: with no path prefix, its dot alone makes it a network
  // resource. "plain" has neither dot nor colon, and the blank string is empty after trimming.
  for (auto c : {Net{"example.org", true}, Net{"10.0.0.5:22", true}, Net{"notes.txt", true},
                 Net{"https://x/y", true}, Net{"/etc/x.conf", false}, Net{"./a.b", false}, Net{"~/.ssh", false},
                 Net{"  ", false}, Net{"plain", false}}) {
    EXPECT_EQ(isNetworkResource(c.s), c.want) << c.s;
  }
  struct Tier {
    std::vector<std::string> methods;
    const char* want;
  };
  // The rows pin down precedence: an empty list is medium, key alone stays high, one pin or phone
  // lowers that to medium, and "off" gives low even after pin.
  for (const auto& c : {Tier{{}, "medium"}, Tier{{"key"}, "high"}, Tier{{"key", "pin"}, "medium"},
                        Tier{{"pin", "off"}, "low"}, Tier{{"pin", "phone", "key"}, "medium"}}) {
    EXPECT_EQ(requiredTier(c.methods), c.want);
  }
  struct Text {
    std::string in;
    size_t max;
    std::string want;
  };
  // The carriage return and the tab each become one space, hence the double space in the second
  // row. Removing the escape byte leaves "[31m" as harmless visible text. The last row shows a
  // two-byte character dropped whole when only one byte is allowed.
  const Text kTexts[] = {
      {"plain", 100, "plain"},
      {"two\nlines\r\tand tab", 100, "two lines  and tab"},
      {"esc\x1b[31mred\x07", 100, "esc[31mred"},
      {"bidi \u202Egnp.exe", 100, "bidi gnp.exe"},
      {"c1 \u0085x", 100, "c1 x"},
      {"bad \xff byte", 100, "bad \uFFFD byte"},
      {"abcdef", 3, "abc…"},
      {"é", 1, "…"},
  };
  for (const auto& c : kTexts) EXPECT_EQ(agentText(c.in, c.max), c.want) << c.in;
}

// A Server whose hooks write into this object's own fields. The lambdas capture this, so a Rig has
// to stay where it was built and must not be copied or moved.
struct Rig {
  Server s;
  std::shared_ptr<ScriptedApprover> approver;
  // Filled by on_always_trust and PersistAllow, which receive the resource itself; trusted_targets
  // below is filled by Trust, which receives resolved targets.
  std::vector<std::string> trusted_writes, persisted;
  std::vector<std::vector<std::string>> trusted_targets;
  std::vector<std::string> net_allow, net_deny;
  std::string net_default = "prompt";

  explicit Rig(std::string word, std::string method = "") {
    approver = std::make_shared<ScriptedApprover>("hybrid", std::move(word));
    s.auth = {approver};
    s.log = base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug);
    s.on_always_trust = [this](const std::string& p) -> base::Status {
      trusted_writes.push_back(p);
      return base::Ok();
    };
    // Together these methods give the medium tier. Tests that need the high tier replace this hook
    // with key alone.
    s.approval_methods = [](const std::string&) { return std::vector<std::string>{"pin", "phone", "key"}; };
    (void)method;
  }
  // Without this call network stays unset, and ApproveIntent skips both of its network stages.
  void withNetwork() {
    auto h = std::make_shared<NetworkPolicyHook>();
    // A deny entry beats an allow entry for the same resource. The empty string means no rule,
    // which hands the choice to Default.
    h->Verdict = [this](const std::string& r) -> std::string {
      if (std::find(net_deny.begin(), net_deny.end(), r) != net_deny.end()) return "deny";
      if (std::find(net_allow.begin(), net_allow.end(), r) != net_allow.end()) return "allow";
      return "";
    };
    // Read at call time, so a test may change net_default after installing the hook.
    h->Default = [this] { return net_default; };
    // The target keeps the resource's name in it, so it differs from the resource and can still be
    // traced back to it.
    h->Resolve = [](const std::string& r) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"10.0.0.1:443/" + r};
    };
    h->Trust = [this](const std::vector<std::string>& t) -> base::Status {
      trusted_targets.push_back(t);
      return base::Ok();
    };
    h->PersistAllow = [this](const std::string& r) -> base::Status {
      persisted.push_back(r);
      return base::Ok();
    };
    s.network = h;
  }
  base::Result<intent::ApprovalResult> ask(intent::ApprovalRequest req) {
    // Gives the request a known session, so later checks can consume its pre-approvals under "S".
    if (req.session_id.empty()) req.session_id = "S";
    return s.ApproveIntent(base::Context::Background(), req);
  }
};

TEST(IntentApproval, Decisions) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  auto tmp = std::filesystem::temp_directory_path() / ("qv-intent-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp / "real");
  // The same directory under a second name lets a row ask for a trusted file by an untrusted path.
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string real = (tmp / "real").string(), link = (tmp / "link").string();

  // One request and all its expected effects: the answer scripted in word, the result lists, the
  // number of prompts, and what must have been recorded.
  struct Case {
    const char* name;
    std::string word;
    std::string action;
    std::vector<std::string> resources;
    bool network = false;
    std::string net_default = "prompt";
    std::vector<std::string> allow;
    bool trust_real = false;
    bool approved;
    std::vector<std::string> granted, denied;
    size_t prompts;
    std::vector<std::string> trust_writes;
    std::vector<std::string> pre_approved;  // consumed once each afterwards
  };
  // Rows expected to pass without a prompt script the answer "deny", so an approval there cannot
  // have come from the approver. The default-deny row scripts "once" for the opposite reason: its
  // refusal must come from policy.
  const Case kCases[] = {
      {"network default deny refuses any action on a host", "once", "write", {"example.org"}, true, "deny", {}, false,
       false, {}, {"example.org"}, 0},
      {"allowed hosts pass without a prompt", "deny", "network", {"a.example", "b.example"}, true, "prompt",
       {"a.example", "b.example"}, false, true, {"a.example", "b.example"}, {}, 0},
      {"trusted files pass without a prompt", "deny", "write", {real + "/x", real + "/y"}, false, "", {}, true, true,
       {real + "/x", real + "/y"}, {}, 0},
      {"a trusted file behind a link is asked", "once", "write", {real + "/x", link + "/y"}, false, "", {}, true, true,
       {real + "/x", link + "/y"}, {}, 1, {}, {real + "/x", link + "/y"}},
      {"once pre-approves each file", "once", "write", {"/w/a", "/w/b"}, false, "", {}, false, true,
       {"/w/a", "/w/b"}, {}, 1, {}, {"/w/a", "/w/b"}},
      {"always writes the trust list", "always", "write", {"/w/a"}, false, "", {}, false, true, {"/w/a"}, {}, 1,
       {"/w/a"}},
      {"trust-dir refuses", "trust-dir", "write", {"/w/a"}, false, "", {}, false, false, {}, {"/w/a"}, 1},
      {"quarantine refuses", "quarantine", "write", {"/w/a"}, false, "", {}, false, false, {}, {"/w/a"}, 1},
      {"grants answer gives a subset", R"(grants:[{"r":"/a","p":"once"},{"r":"/b","p":"deny"}])", "write",
       {"/a", "/b"}, false, "", {}, false, true, {"/a"}, {"/b"}, 1, {}, {"/a"}},
      {"bad grants payload refuses", "grants:{", "write", {"/a"}, false, "", {}, false, false, {}, {"/a"}, 1},
  };
  for (const auto& c : kCases) {
    Rig rig(c.word);
    if (c.network) {
      rig.withNetwork();
      rig.net_default = c.net_default;
      rig.net_allow = c.allow;
    }
    if (c.trust_real) {
      // Matches the text of the path only, so link + "/y" is not trusted as written. That one file
      // sends its whole batch to the prompt, the trusted one included.
      rig.s.is_trusted = [&](const std::string& p) { return p.starts_with(real + "/"); };
    }
    auto r = rig.ask({.action = c.action, .resources = c.resources});
    // Refusals are ordinary results, so every row must come back without an error, even those with
    // approved false.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->approved, c.approved) << c.name;
    EXPECT_EQ(r->granted, c.granted) << c.name;
    EXPECT_EQ(r->denied, c.denied) << c.name;
    EXPECT_EQ(rig.approver->Requests().size(), c.prompts) << c.name;
    EXPECT_EQ(rig.trusted_writes, c.trust_writes) << c.name;
    // Consuming under the session that asked proves the answer was recorded for it.
    for (const auto& p : c.pre_approved) EXPECT_TRUE(rig.s.preApprovals().consume("S", p)) << c.name << " " << p;
    // No row grants "/b"; in the grants row it is listed but denied, so finding it would mean a
    // denial was recorded.
    EXPECT_FALSE(rig.s.preApprovals().consume("S", "/b")) << c.name;
    // Pre-approvals belong to one session, so "T" must not find "/w/a" even in the row that
    // allowed it for "S".
    EXPECT_FALSE(rig.s.preApprovals().consume("T", "/w/a")) << c.name;
  }
  std::filesystem::remove_all(tmp);
}

TEST(IntentApproval, PromptAndFailures) {
  {
    Rig rig("once");
    // Only scopes are set here, so the bullets in the prompt come from them and not from
    // resources.
    auto r = rig.ask({.session_id = "S",
                      .summary = "fix\x1b[2J the\nbuild",
                      .action = "write",
                      .plan = "1. edit\n2. test",
                      .scopes = {{"/w/a\u202E", "", "edit\tit"}, {"api.example", "", ""}}});
    ASSERT_TRUE(r);
    ASSERT_EQ(rig.approver->Requests().size(), 1u);
    // Held by value because req below refers into it.
    const auto reqs = rig.approver->Requests();
    const auto& req = reqs[0];
    EXPECT_EQ(req.title, "quorvance: agent requests approval");
    // The escape byte and the direction override are gone, breaks and tabs inside fields are
    // spaces, and the line breaks left are the prompt's own. The second scope has no reason, so it
    // gets no dash.
    EXPECT_EQ(req.detail,
              "fix[2J the build\nPlan: 1. edit 2. test\n• /w/a — edit it (file.write)\n• api.example (net.connect)");
    EXPECT_EQ(req.accepted_methods, (std::vector<std::string>{"pin", "phone", "key"}));
    EXPECT_TRUE(r->approved);
    // Each field is bounded.
    Rig big("once");
    ASSERT_TRUE(big.ask({.summary = std::string(10000, 's'), .action = "write", .resources = {"/w/a"}}));
    // The summary is cut to 512 bytes; with 3 for the ellipsis and 22 for the "/w/a" bullet that
    // makes 537 before any divergence note, under the limit of 576.
    EXPECT_LT(big.approver->Requests()[0].detail.size(), kPromptSummaryBytes + 64);
  }
  {
    Rig rig("once");
    rig.approver->fail = "user denied";
    // Returns the one error that ApproveIntent turns into a refusal, so the test expects a result
    // and not a failure.
    struct DenyingApprover : ScriptedApprover {
      using ScriptedApprover::ScriptedApprover;
      base::Result<auth::Assertion> Prompt(const base::Context&, const auth::PromptRequest&) override {
        return std::unexpected(base::Error(auth::kErrUserDenied));
      }
    };
    rig.s.auth = {std::make_shared<DenyingApprover>("hybrid", "")};
    auto r = rig.ask({.action = "write", .resources = {"/w/a"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->approved);
    EXPECT_EQ(r->denied, (std::vector<std::string>{"/w/a"}));
  }
  {
    Rig rig("once");
    // This error is not a user's denial, so it must reach the caller with its message unchanged.
    rig.approver->fail = "prompt timed out";
    auto r = rig.ask({.action = "write", .resources = {"/w/a"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "prompt timed out");
  }
  {
    // A devconfirm approver cannot answer the "high" tier that key alone asks.
    Rig rig("once");
    rig.s.auth = {std::make_shared<ScriptedApprover>("devconfirm", "once")};
    rig.s.approval_methods = [](const std::string&) { return std::vector<std::string>{"key"}; };
    auto r = rig.ask({.action = "write", .resources = {"/w/a"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no approver reachable to satisfy the org approval policy [key] for this action");
  }
  {
    // An answer by a factor the policy does not accept refuses.
    struct PhoneApprover : ScriptedApprover {
      using ScriptedApprover::ScriptedApprover;
      base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) override {
        auto a = ScriptedApprover::Prompt(ctx, req);
        // Stamps a factor on the scripted answer, leaving a failed prompt as it is.
        if (a) a->method = "phone";
        return a;
      }
    };
    Rig rig("once");
    // This approver can serve the high tier that key asks for, so the refusal comes from the
    // factor check and not from a missing approver.
    rig.s.auth = {std::make_shared<PhoneApprover>("hardware-key", "once")};
    rig.s.approval_methods = [](const std::string&) { return std::vector<std::string>{"key"}; };
    auto r = rig.ask({.action = "write", .resources = {"/w/a"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->approved);
    // The scripted word was "once", so a pre-approval here would mean the policy was applied
    // before the factor was checked.
    EXPECT_FALSE(rig.s.preApprovals().consume("S", "/w/a"));
  }
}

TEST(IntentApproval, SweepForgetsSessionsNoLongerListed) {
  Server s;
  s.sessions = std::make_shared<SessionStore>([](int64_t) -> base::Result<uint32_t> { return 1u; });
  s.sessions->Register(3999101, "live", "l");
  s.sessions->Register(3999102, "closed", "c");
  s.sessions->Unregister(3999102);  // closed, still listed for an hour
  auto plane = std::make_shared<intent::Server>();
  plane->log = std::make_shared<intent::Log>();
  plane->grants = std::make_shared<intent::SessionGrants>();
  s.intent = plane;
  // "gone" was never registered. All three get the same log entry and grant, so any difference
  // after the sweep comes from the session list alone.
  for (const char* id : {"live", "closed", "gone"}) {
    ASSERT_TRUE(plane->log->Add({.id = "i", .session_id = id}));
    plane->grants->add(id, {"/a"});
  }
  s.sweepIntents();
  EXPECT_EQ(plane->log->Size("live"), 1u);
  EXPECT_EQ(plane->log->Size("closed"), 1u);
  EXPECT_EQ(plane->log->Size("gone"), 0u);
  // The sweep has to clear the grants as well as the log, and keep both for a closed session that
  // is still listed.
  EXPECT_TRUE(plane->grants->list("gone").empty());
  EXPECT_EQ(plane->grants->list("closed").size(), 1u);
}

}  // namespace
}  // namespace quorvance::broker
