/*
 * Pins the rules for declared intents by running small scenarios against a Server, a Log and
 * SessionGrants and comparing the results. Time is driven by hand: the Log tests that depend on
 * age install a Clock through setClock and then move it, so expiry and sweeping need no sleeping.
 * Declaring goes through a Server into its shared Log, while approval goes through a Server to an
 * Approver that records what it was asked. The remaining tests compare exact JSON, parser messages
 * and fixed texts, so a change of wording or member order shows up here.
 */
#include "intent/intent.h"

#include <gtest/gtest.h>

#include "intent/texts.h"

namespace quorvance::intent {
namespace {

using namespace std::chrono_literals;

// A clock that stands still until a test changes t. The function from fn() captures this, so the
// Clock has to outlive the Log that calls it; the tests declare it first for that reason.
struct Clock {
  base::Time t = base::FromUnixNanos(1'800'000'000'000'000'000);
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
};

// All cases run against one Server, so the ids count on from intent-1 to intent-4. A lifetime of
// 0, a negative one and 2^62 seconds, which does not fit in 64-bit nanoseconds, all give the
// default of 120 s. An origin outside the usual names is kept as it is, and an empty one becomes
// "Unspecified".
TEST(Server, DeclareFillsTTLOriginAndIds) {
  struct Case {
    int64_t ttl_seconds;
    std::string origin;
    base::Duration want_ttl;
    std::string want_origin;
  };
  const Case kCases[] = {
      {0, "", 120s, "Unspecified"},
      {-5, "UserInstruction", 120s, "UserInstruction"},
      {30, "SomethingElse", 30s, "SomethingElse"},
      {int64_t{1} << 62, "", 120s, "Unspecified"},
  };
  Server s;
  s.log = std::make_shared<Log>();
  int n = 0;
  for (const auto& c : kCases) {
    DeclareIntentInput in{"write", {"/tmp/a"}, false, "why", "", c.origin, c.ttl_seconds};
    auto rec = s.DeclareIntent(base::Context::Background(), "S", in);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->id, "intent-" + std::to_string(++n));
    EXPECT_EQ(rec->ttl, c.want_ttl);
    EXPECT_EQ(rec->deadline - rec->declared_at, c.want_ttl);
    EXPECT_EQ(rec->origin, c.want_origin);
  }
  EXPECT_EQ(s.log->Candidates("S").size(), 4u);
  EXPECT_TRUE(s.log->Candidates("T").empty());
}

// Intent b leaves its ttl unset and reads back as 120 s, so Add fills in the default. Intents come
// back in the order they were added.
TEST(Log, CandidatesConsumeAndUnfulfilled) {
  Clock clk;
  Log log;
  log.setClock(clk.fn());
  Intent a{.id = "i1", .session_id = "S", .action = "write"};
  a.ttl = 1s;
  Intent b{.id = "i2", .session_id = "S", .action = "read"};
  ASSERT_TRUE(log.Add(a));
  ASSERT_TRUE(log.Add(b));
  clk.t += 5s;
  // Expired, unconsumed intents stay candidates.
  auto c = log.Candidates("S");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "i1");
  EXPECT_EQ(c[1].ttl, 120s);
  // Consuming an id the session does not have changes nothing.
  log.Consume("S", "nope");
  EXPECT_EQ(log.Candidates("S").size(), 2u);
  // At 5 s only the intent with the 1 s lifetime is past its deadline; the other has 115 s left,
  // so one is unfulfilled.
  EXPECT_EQ(log.Unfulfilled(clk.t).size(), 1u);
  log.Consume("S", "i2");
  ASSERT_EQ(log.Candidates("S").size(), 1u);
  EXPECT_EQ(log.Candidates("S")[0].id, "i1");
}

TEST(Log, CapsUnconsumedIntentsPerSession) {
  Log log;
  for (size_t i = 0; i < kMaxUnconsumedPerSession; ++i) {
    ASSERT_TRUE(log.Add({.id = "i" + std::to_string(i), .session_id = "S"}));
  }
  auto over = log.Add({.id = "x", .session_id = "S"});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrTooManyIntents));
  // Another session is not affected; a consumed intent makes room.
  EXPECT_TRUE(log.Add({.id = "y", .session_id = "T"}));
  // Size also counts consumed intents, as the sweep test shows, so a total that stays at the cap
  // means i7 was dropped to make room.
  log.Consume("S", "i7");
  EXPECT_TRUE(log.Add({.id = "x", .session_id = "S"}));
  EXPECT_EQ(log.Size("S"), kMaxUnconsumedPerSession);
  // Bytes are capped too.
  std::vector<std::string> big(kMaxResources, std::string(kMaxResourceBytes, 'r'));
  // Counts how many intents of the largest permitted size fit before Add refuses. The count cap
  // alone would stop the loop at kMaxUnconsumedPerSession, so a smaller number proves that the
  // byte cap came first. They all share the id "b", which Add accepts.
  size_t added = 0;
  while (log.Add({.id = "b", .session_id = "U", .resources = big})) ++added;
  EXPECT_LT(added, kMaxUnconsumedPerSession);
  EXPECT_GE(added, 10u);
}

// An intent is spent once it is consumed or past its deadline, and Sweep drops it when it has been
// spent for kSpentKeep. Sessions the predicate rejects go at once, whatever the state of their
// intents.
TEST(Log, SweepDropsSpentIntentsAndGoneSessions) {
  Clock clk;
  Log log;
  log.setClock(clk.fn());
  Intent live{.id = "live", .session_id = "S"};
  Intent shortlived{.id = "short", .session_id = "S"};
  shortlived.ttl = 1s;
  Intent used{.id = "used", .session_id = "S"};
  ASSERT_TRUE(log.Add(live));
  ASSERT_TRUE(log.Add(shortlived));
  ASSERT_TRUE(log.Add(used));
  ASSERT_TRUE(log.Add({.id = "other", .session_id = "GONE"}));
  log.Consume("S", "used");
  auto keep = [](const std::string& s) { return s != "GONE"; };
  log.Sweep(keep);
  EXPECT_EQ(log.Size("S"), 3u);  // nothing spent for 10 minutes yet
  EXPECT_EQ(log.Size("GONE"), 0u);
  // The clock now stands at kSpentKeep + 1 s. "used" was consumed at 0 s, and "short" expired at 1
  // s, exactly kSpentKeep ago, so the bound is inclusive and both go.
  clk.t += kSpentKeep + 1s;
  log.Sweep(keep);
  // The 120 s intent expired 8 minutes ago: kept a little longer.
  EXPECT_EQ(log.Size("S"), 1u);
  // Now 901 s in, "live" has been expired for 781 s, which is over the 600 s limit.
  clk.t += 5min;
  log.Sweep(keep);
  EXPECT_EQ(log.Size("S"), 0u);

  SessionGrants g;
  g.add("S", {"/b", "/a", "", "/a"});
  g.add("GONE", {"/x"});
  g.add("", {"/y"});
  // Four paths went in and two come out: the empty one is dropped, the repeated "/a" is kept once,
  // and the list is sorted.
  EXPECT_EQ(g.list("S"), (std::vector<std::string>{"/a", "/b"}));
  g.Sweep(keep);
  EXPECT_TRUE(g.list("GONE").empty());
  EXPECT_EQ(g.list("S").size(), 2u);
}

// Keeps a copy of the last request, so a test can look at what the Server passed on after the call
// has returned.
class RecordingApprover : public Approver {
 public:
  base::Result<ApprovalResult> Approve(const base::Context&, const ApprovalRequest& req) override {
    seen = req;
    return ApprovalResult{true, {"a"}, {}};
  }
  ApprovalRequest seen;
};

// Without an approver the request fails with kErrNoApprover before anything is asked.
TEST(Server, RequestApprovalTakesResourcesFromScopes) {
  Server s;
  s.log = std::make_shared<Log>();
  auto none = s.RequestApproval(base::Context::Background(), "S", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoApprover));
  auto ap = std::make_shared<RecordingApprover>();
  s.approver = ap;
  RequestApprovalInput in{.summary = "sum", .action = "write"};
  // The input names no resources of its own, so they are collected from the scopes in order; the
  // middle scope has an empty resource and adds nothing.
  in.scopes = {{"a", "", ""}, {"", "", "x"}, {"b", "", ""}};
  ASSERT_TRUE(s.RequestApproval(base::Context::Background(), "S", in));
  EXPECT_EQ(ap->seen.resources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ap->seen.session_id, "S");
  EXPECT_EQ(s.QueryPolicy(base::Context::Background(), "S").summary, "no policy view configured");
}

// A refusal ignores the granted list. After an approval, a non-empty denied list selects the
// SUBSET wording, even when nothing was granted; otherwise the granted list is shown if there is
// one.
TEST(ApprovalResult, AgentMessage) {
  struct Case {
    ApprovalResult r;
    std::string want;
  };
  const Case kCases[] = {
      {{false, {"a"}, {}},
       "not approved by operator — do NOT attempt these actions; report them as denied by the operator, not as "
       "failures"},
      {{true, {"a"}, {"b"}},
       "operator approved a SUBSET. GRANTED (attempt only these): [a]. DENIED (do NOT attempt; report as denied by "
       "the operator, not as failures): [b]"},
      {{true, {}, {"b", "c"}},
       "operator approved a SUBSET. GRANTED (attempt only these): []. DENIED (do NOT attempt; report as denied by "
       "the operator, not as failures): [b c]"},
      {{true, {}, {}}, "approved by operator"},
      {{true, {"a", "b"}, {}}, "approved by operator: [a b]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.r.AgentMessage(), c.want);
}

TEST(Records, WireForms) {
  // Resources are left unset here and are written as null, not as an empty array.
  Intent in{.id = "intent-1", .session_id = "S", .action = "write", .rationale = "r", .origin = "Unspecified"};
  in.declared_at = base::FromUnixNanos(1'700'000'000'500'000'000);
  // Durations go out in nanoseconds, so 120 s becomes 120000000000, and the deadline is 22:13:20.5
  // plus two minutes.
  in.ttl = 120s;
  in.deadline = in.declared_at + in.ttl;
  EXPECT_EQ(in.ToJSON(),
            R"({"id":"intent-1","session_id":"S","action":"write","resources":null,"rationale":"r","origin":"Unspecified",)"
            R"("declared_at":"2023-11-14T22:13:20.5Z","ttl":120000000000,"deadline":"2023-11-14T22:15:20.5Z","consumed":false})");
  auto back = ParseIntent(in.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->deadline, in.deadline);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((QueryPolicyOutput{.profile = "p", .summary = "s", .trusted = {"/t"}}).ToJSON(),
            R"({"profile":"p","summary":"s","trusted":["/t"]})");
  // The false flag and the two empty strings leave no member in the request.
  EXPECT_EQ(DeclareRequestJSON(42, {"read", {"/a"}, false, "r", "", "", 30}),
            R"({"pid":42,"action":"read","resources":["/a"],"rationale":"r","ttl_seconds":30})");

  struct Bad {
    const char* json;
    const char* want;
  };
  // Each want is a part of the message, so the parser may put more text around it.
  const Bad kBad[] = {
      {"", "invalid JSON"},
      {"[1]", "expected a JSON object"},
      {R"({"action":5})", "action: expected a string"},
      {R"({"resources":"a"})", "resources: expected an array"},
      {R"({"resources":[1]})", "resources: expected strings"},
      {R"({"ttl_seconds":1.5})", "ttl_seconds: expected an integer"},
      {R"({"ttl_seconds":"1"})", "ttl_seconds: expected an integer"},
  };
  for (const auto& b : kBad) {
    auto r = ParseDeclareInput(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
  }
  std::string many = R"({"resources":[)";
  // The loop runs to i == kMaxResources inclusive, which writes one entry more than is allowed.
  for (size_t i = 0; i <= kMaxResources; ++i) many += std::string(i ? "," : "") + "\"r\"";
  many += "]}";
  EXPECT_FALSE(ParseDeclareInput(many));
  EXPECT_FALSE(ParseDeclareInput(R"({"resources":[")" + std::string(kMaxResourceBytes + 1, 'x') + "\"]}"));
  EXPECT_FALSE(ParseApprovalInput(R"({"scopes":[{"resource":7}]})"));
  // Members the parser does not know are ignored.
  EXPECT_TRUE(ParseApprovalInput(R"({"summary":"s","scopes":[{"resource":"/a","why":"w"}],"unknown":1})"));
}

// These are exact byte counts, so an edit to either text has to change the number here as well.
TEST(Texts, FixedSizes) {
  EXPECT_EQ(GuidanceText().size(), 3374u);
  EXPECT_NE(GuidanceText().back(), '\n');
  EXPECT_TRUE(GuidanceText().starts_with("This session runs under quorvance, a kernel-level gate that blocks "
                                         "file/exec/network actions unless the operator approves."));
  EXPECT_EQ(PiExtensionSource().size(), 7714u);
}

}  // namespace
}  // namespace quorvance::intent
