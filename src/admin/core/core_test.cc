/*
 * Drives the admin layer through DispatchGet and DispatchMutate with literal JSON requests and
 * compares the replies, mostly byte for byte. The first tests use an empty Service, to show which
 * check answers first. Later ones use a Rig, which holds a real configuration and audit log, and a
 * RecordingIssuer, which plays the operator and remembers what it was asked. Many tests therefore
 * check four things after a call: the reply, the prompts, the configuration and the log entries.
 * The last part wires small fake back ends that echo their inputs.
 */
#include "admin/core/core.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "admin/core/testing.h"

namespace quorvance::admin::core {
namespace {

using testing::RecordingIssuer;
using testing::Rig;

// Shared by the tests; the one that needs a deadline derives its own context from it.
const base::Context kCtx = base::Context::Background();

// Builds the expected failure text with error ahead of code, as ReplyError writes it. It does not
// escape msg, so rows whose message contains quotes spell out the whole reply instead.
std::string errReply(std::string_view code, std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\",\"code\":\"" + std::string(code) + "\"}";
}

// Malformed input of many sorts has to give one well-formed bad_request reply from both entry
// points.
TEST(Decode, BadRequestBytesAnswerOneObjectEach) {
  Service svc;
  RecordingIssuer issuer;
  // One level more than kMaxNesting allows.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // The enclosing object counts as a level too: 1 + 63 arrays makes exactly 64, the deepest
  // request accepted.
  std::string ok_deep = R"({"method":"Trust.List","params":)" + std::string(63, '[') + std::string(63, ']') + "}";
  struct Case {
    std::string name, body;
  } kCases[] = {
      {"not json", "hello"},
      {"empty", ""},
      {"array", R"(["Trust.List"])"},
      {"trailing", R"({"method":"Trust.List"} x)"},
      {"two objects", R"({"method":"a"}{"method":"b"})"},
      {"too deep", deep},
      {"too deep in params", R"({"method":"Trust.List","params":)" + deep + "}"},
      {"invalid utf8", "{\"method\":\"Trust.\xff\"}"},
      {"method not a string", R"({"method":5})"},
      {"long bad token", R"({"method":")" + std::string(60000, 'a') + "\x01\"}"},
      {"long bad literal", R"({"method":)" + std::string(60000, 't') + "}"},
      {"oversized", R"({"method":"Trust.List","params":")" + std::string(kMaxRequestBytes, 'a') + "\"}"},
  };
  for (const auto& c : kCases) {
    for (int mutate = 0; mutate < 2; ++mutate) {
      // The null issuer is deliberate. Decoding comes before the issuer check, so a mutation with
      // bad bytes must still answer with the decoding failure.
      std::string r = mutate ? svc.DispatchMutate(kCtx, nullptr, c.body) : svc.DispatchGet(kCtx, c.body);
      EXPECT_TRUE(r.starts_with("{\"error\":\"decode request: ")) << c.name << ": " << r;
      EXPECT_TRUE(r.ends_with("\",\"code\":\"bad_request\"}")) << c.name << ": " << r;
      // The parser's message can quote raw input, such as the invalid byte or the control
      // character in the rows above, so the reply must be shown to be JSON itself.
      EXPECT_TRUE(nlohmann::json::accept(r)) << c.name;
      // The two rows with 60000 byte tokens make the parser quote very long text. The decoder cuts
      // the message to 203 bytes, and the fixed parts around it add 49, which leaves room for
      // escapes.
      EXPECT_LT(r.size(), 400u) << c.name;
    }
  }
  // 64 levels are accepted; unknown keys are ignored.
  EXPECT_EQ(svc.DispatchGet(kCtx, ok_deep), errReply("not_implemented", "Trust service not wired"));
  EXPECT_EQ(svc.DispatchGet(kCtx, R"({"method":"Trust.List","x":[1]})"),
            errReply("not_implemented", "Trust service not wired"));
}

// Each row breaks one or more checks at once, and the reply shows which of them ran first. An
// unknown method without an issuer reports the issuer, so the name is looked up last. Method names
// match by exact case, although member keys do not, and the read and mutation tables do not answer
// for each other.
TEST(Decode, ChecksRunInTheOrderDecodeIssuerName) {
  Service svc;
  RecordingIssuer issuer;
  struct Case {
    bool mutate;
    bool with_issuer;
    std::string body, want;
  } kCases[] = {
      {true, false, "[", ""},  // decode first: checked by prefix below
      {true, false, R"({"method":"Nope.Nope"})",
       errReply("not_implemented", "daemon has no operator approval channel wired for Noise mutations")},
      {true, false, R"({"method":"Session.End"})",
       errReply("not_implemented", "daemon has no operator approval channel wired for Noise mutations")},
      {true, true, R"({"method":"Nope.Nope"})", errReply("method_not_found", "no MUTATE method: Nope.Nope")},
      {true, true, R"({})", errReply("method_not_found", "no MUTATE method: ")},
      {false, false, R"({})", errReply("method_not_found", "no GET method: ")},
      {false, false, R"({"method":"trust.list"})", errReply("method_not_found", "no GET method: trust.list")},
      {false, false, R"({"method":"Trust.Add"})", errReply("method_not_found", "no GET method: Trust.Add")},
      {true, true, R"({"method":"Trust.List"})", errReply("method_not_found", "no MUTATE method: Trust.List")},
  };
  for (const auto& c : kCases) {
    std::string r =
        c.mutate ? svc.DispatchMutate(kCtx, c.with_issuer ? &issuer : nullptr, c.body) : svc.DispatchGet(kCtx, c.body);
    // An empty want stands for a decoding failure, where the parser's exact words are not pinned.
    if (c.want.empty()) {
      EXPECT_TRUE(r.starts_with("{\"error\":\"decode request: ")) << r;
    } else {
      EXPECT_EQ(r, c.want) << c.body;
    }
  }
  // None of these rows may reach the operator, even those that had an issuer.
  EXPECT_TRUE(issuer.asked().empty());
}

// A default Service has no component set, so each read method must answer with its own text
// instead of touching a null pointer or an empty function.
TEST(Read, EveryMethodAnswersItsNotWiredText) {
  Service svc;
  struct Case {
    const char* method;
    const char* text;
  } kCases[] = {
      {"Agent.Installed", "agent runner not wired"},
      {"Audit.Read", "Audit service not wired"},
      {"Audit.Tail", "Audit service not wired"},
      {"AuditSink.Get", "AuditSink service not wired"},
      {"Block.List", "Block service not wired on this daemon"},
      {"Config.Get", "Config service not wired on this daemon"},
      {"Deferral.Get", "deferred-decision tuning not wired on this daemon"},
      {"Diag.Resolve", "Diag service not wired on this daemon"},
      {"EnforcementLevel.Get", "enforcement level not wired on this daemon"},
      {"Machine.Doctor", "Doctor service not wired on this daemon"},
      {"Monitor.Stats", "host stats not wired on this daemon"},
      {"Monitor.DuzoData", "duzo data not wired on this daemon"},
      {"Ollama.BenchStatus", "agent runner not wired"},
      {"Ollama.HostInfo", "agent runner not wired"},
      {"Ollama.Inspect", "agent runner not wired"},
      {"Ollama.ListModels", "Ollama not wired on this daemon"},
      {"Ollama.PullStatus", "agent runner not wired"},
      {"Ollama.Show", "agent runner not wired"},
      {"Pending.List", "Pending service not wired on this daemon"},
      {"Profile.Preview", "Profiles service not wired"},
      {"Profiles.List", "Profiles service not wired"},
      {"Quarantine.List", "Quarantine service not wired on this daemon"},
      {"QuarantinePaths.List", "QuarantinePaths service not wired"},
      {"Query.Run", "Query service not wired on this daemon"},
      {"Sessions.List", "Sessions service not wired on this daemon"},
      {"Trust.List", "Trust service not wired"},
      {"Duzo.Installed", "agent runner not wired"},
  };
  for (const auto& c : kCases) {
    // The service is tested before the parameters are read.
    std::string body = std::string(R"({"method":")") + c.method + R"(","params":[1,2]})";
    // The array in the body would be refused as a parameter object, so a not_implemented reply
    // proves the order of the two checks.
    EXPECT_EQ(svc.DispatchGet(kCtx, body), errReply("not_implemented", c.text)) << c.method;
  }
}

// With mutations that need approval the order is the reverse of the reads: the operator is asked
// first, and a missing service shows up after the approval, as internal_error rather than
// not_implemented. The Service has no audit writer either, and that alone does not stop the
// change.
TEST(Mutate, ConfirmedRowsAskThenAnswerTheirNotWiredText) {
  Service svc;
  struct Case {
    const char* method;
    const char* params;
    const char* title;
    const char* detail;
    const char* text;
  } kCases[] = {
      {"Trust.Add", R"({"path":"/a"})", "add trust path", "/a", "Trust service not wired"},
      {"Trust.Remove", R"({"path":"/a"})", "remove trust path", "/a", "Trust service not wired"},
      {"Trust.Move", R"({"path":"/a"})", "move to quarantine", "/a", "Trust/QuarantinePaths service not wired"},
      {"QuarantinePaths.Add", R"({"path":"/a"})", "add quarantine path", "/a", "QuarantinePaths service not wired"},
      {"QuarantinePaths.Remove", R"({"path":"/a"})", "remove quarantine path", "/a",
       "QuarantinePaths service not wired"},
      {"QuarantinePaths.Move", R"({"path":"/a"})", "move to trust", "/a", "Trust/QuarantinePaths service not wired"},
      {"Quarantine.Remove", R"({"binary":"/bin/x"})", "un-quarantine binary", "/bin/x",
       "Quarantine binary service not wired"},
      {"Profiles.Add", R"({"name":"p"})", "add profile", "p", "Profiles service not wired"},
      {"Profiles.Remove", R"({"name":"p"})", "remove profile", "p", "Profiles service not wired"},
      {"Deferral.Set", R"({"syncWindowSec":5,"maxPendingTtlSec":-1,"deferScopes":["a","b"]})",
       "set deferred-decision tuning", "sync=5s maxPending=-1s scopes=[a b]", "deferred-decision tuning not wired"},
      {"Config.Reload", nullptr, "reload config", "(re-read YAML from disk)", "Reloader service not wired"},
      {"AuditSink.SetS3", R"({"bucket":"bkt"})", "configure S3 audit sink", "bkt", "AuditSink service not wired"},
      {"AuditSink.SetOTLP", R"({"endpoint":"otel:4317"})", "configure OTLP audit sink", "otel:4317",
       "AuditSink service not wired"},
      {"AuditSink.SetWebhook", R"({"url":"https://h/x"})", "configure webhook audit sink", "https://h/x",
       "AuditSink service not wired"},
      {"AuditSink.SetEnabled", R"({"which":"s3","enabled":false})", "disable audit sink", "s3",
       "AuditSink service not wired"},
      {"Machine.Fix", R"({"action":"reboot"})", "fix: reboot", "", "Doctor service not wired"},
      {"Machine.Uninstall", "not json at all", "uninstall: ", "", "Doctor service not wired"},
      {"EnforcementLevel.Set", R"({"level":"machine"})", "set enforcement level", "machine",
       "enforcement level not wired"},
      {"Policy.SyncFleet", R"({})", "sync fleet policy baseline", "0 allow, 0 deny: ", "PolicyFleet service not wired"},
      {"Policy.ApplyBatch", R"({"trust":["/t"]})", "apply policy baseline", "1 allow, 0 deny: /t",
       "Trust/QuarantinePaths service not wired"},
  };
  // A fresh issuer for each row keeps the count of prompts at one per method.
  for (const auto& c : kCases) {
    RecordingIssuer issuer;
    std::string body = std::string(R"({"method":")") + c.method + "\"";
    // A null params leaves the member out altogether, which Config.Reload accepts.
    if (c.params) {
      nlohmann::json p;
      bool is_json = nlohmann::json::accept(c.params);
      // Text that is not JSON is sent as a JSON string. Machine.Uninstall thus gets parameters
      // that are no object, and still prompts, with an empty mode in its title.
      body += std::string(",\"params\":") + (is_json ? c.params : "\"" + std::string(c.params) + "\"");
    }
    body += "}";
    EXPECT_EQ(svc.DispatchMutate(kCtx, &issuer, body), errReply("internal_error", c.text)) << c.method;
    auto asked = issuer.asked();
    // Stops the test here on a wrong count, since the lines below index the first prompt.
    ASSERT_EQ(asked.size(), 1u) << c.method;
    EXPECT_EQ(asked[0].kind, "admin");
    // Title and detail are what the operator decides on, so they are pinned exactly. For
    // Deferral.Set even a negative limit is shown as given, "maxPending=-1s".
    EXPECT_EQ(asked[0].title, c.title);
    EXPECT_EQ(asked[0].detail, c.detail);
  }
}

// Covers mutations that need no approval, and confirmed ones that fail or finish before the
// prompt. Session.End checks its parameters before its service, while Monitor.Enable checks the
// service first. Absent params are a decoding failure for Trust.Add, but null params decode to an
// empty path, which then fails as not absolute. An empty Policy.ApplyBatch succeeds without
// services, because there is nothing to change.
TEST(Mutate, PlainRowsAndEarlyReplies) {
  Service svc;
  RecordingIssuer issuer;
  struct Case {
    const char* body;
    std::string want;
  } kCases[] = {
      {R"({"method":"Session.End","params":{}})", errReply("bad_request", "session_id required")},
      {R"({"method":"Session.End","params":{"session_id":"s1"}})",
       errReply("not_implemented", "session end not wired")},
      {R"({"method":"Session.End"})", errReply("bad_request", "decode params: unexpected end of JSON input")},
      {R"({"method":"Monitor.Enable","params":"x"})",
       errReply("not_implemented", "host stats not wired on this daemon")},
      {R"({"method":"Monitor.DuzoWatch","params":{}})",
       errReply("not_implemented", "duzo data not wired on this daemon")},
      {R"({"method":"Agent.Run","params":{}})", errReply("not_implemented", "agent runner not wired")},
      {R"({"method":"Ollama.Uninstall"})", errReply("not_implemented", "agent runner not wired")},
      {R"({"method":"Quarantine.Remove","params":{}})", errReply("bad_request", "binary required")},
      {R"({"method":"Policy.ApplyBatch","params":{"trust":[],"quarantine":null}})", "{}"},
      {R"({"method":"Trust.Add","params":{"path":7}})",
       R"({"error":"decode params: cannot decode number into field \"path\" of type string","code":"bad_request"})"},
      {R"({"method":"Trust.Add","params":[]})",
       errReply("bad_request", "decode params: cannot decode array into a parameter object")},
      {R"({"method":"Trust.Add"})", errReply("bad_request", "decode params: unexpected end of JSON input")},
      {R"({"method":"Trust.Add","params":null})", errReply("trust_path_not_absolute", kErrTrustInvalid.text)},
      {R"({"method":"Deferral.Set","params":{"syncWindowSec":1.5}})",
       R"({"error":"decode params: cannot decode number into field \"syncWindowSec\" of type integer","code":"bad_request"})"},
      {R"({"method":"AuditSink.SetEnabled","params":{"which":"s3","enabled":"yes"}})",
       R"({"error":"decode params: cannot decode string into field \"enabled\" of type bool","code":"bad_request"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(svc.DispatchMutate(kCtx, &issuer, c.body), c.want) << c.body;
  // The issuer was present throughout, so an unwanted prompt would have been recorded.
  EXPECT_TRUE(issuer.asked().empty());
}

// Runs the same change under each approving word and under words that come close, and follows both
// outcomes into the configuration and the log.
TEST(Mutate, ApprovalWordsRunTheChangeAndAuditIt) {
  // The list repeats the words in PromptOutcome::Approved on purpose: a word added or dropped
  // there has to be changed here as well.
  const char* kApproved[] = {"once", "trust", "always", "approve", "trust-dir", "allow-once"};
  for (const char* word : kApproved) {
    // A new Rig for each word, because adding the same path to a kept configuration would fail as
    // already present, and the log would hold entries of earlier rounds.
    Rig rig;
    RecordingIssuer issuer(word);
    EXPECT_EQ(rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Trust.Add","params":{"path":"/srv/app"}})"), "{}")
        << word;
    EXPECT_EQ(rig.Doc().Trust, std::vector<std::string>{"/srv/app"});
    // The approval with its approver, as the admin page records it, then
    // the change made.
    auto entries = rig.Entries();
    // The approval entry precedes the change entry, which is the order the indexes below rely on.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, "admin.approved");
    EXPECT_EQ(entries[1].kind, "trust.add");
    for (const auto& e : entries) {
      EXPECT_EQ(e.target, "/srv/app");
      EXPECT_EQ(e.actor, "member-1");
      EXPECT_EQ(e.reason, "operator: add trust path");
    }
    // Checks the log file itself with the audit code, besides the entries read from it.
    EXPECT_TRUE(audit::Verify(rig.audit_path).status);
  }
  // Two of these differ from an approving word in case alone. The empty word is a refusal as well,
  // so an outcome without a verdict changes nothing.
  const char* kRefused[] = {"Allow-once", "deny-once", "", "deny", "APPROVE"};
  for (const char* word : kRefused) {
    Rig rig;
    RecordingIssuer issuer(word);
    EXPECT_EQ(rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Trust.Add","params":{"path":"/srv/app"}})"),
              errReply("operator_denied", "operator declined approval"))
        << word;
    EXPECT_TRUE(rig.Doc().Trust.empty());
    auto entries = rig.Entries();
    // A refusal is recorded too, as a single entry under its own kind and with its own wording.
    ASSERT_EQ(entries.size(), 1u) << word;
    EXPECT_EQ(entries[0].kind, "admin.denied");
    EXPECT_EQ(entries[0].target, "/srv/app");
    EXPECT_EQ(entries[0].reason, "operator declined: add trust path");
  }
}

// A prompt that produces no verdict is an internal_error, distinct from operator_denied, and
// leaves neither a change nor a log entry.
TEST(Mutate, IssuerFailureAndDeadline) {
  Rig rig;
  RecordingIssuer failing;
  // The issuer now returns an error in place of an outcome; the layer puts "prompt: " in front of
  // its text.
  failing.FailWith("no console connected");
  EXPECT_EQ(rig.svc.DispatchMutate(kCtx, &failing, R"({"method":"Config.Reload"})"),
            errReply("internal_error", "prompt: no console connected"));

  RecordingIssuer waiting;
  waiting.WaitForDeadline();
  // The issuer blocks until the context ends, so these 50 milliseconds are what ends the call. The
  // expiry comes back as the issuer's error.
  auto [ctx, cancel] = base::WithTimeout(kCtx, std::chrono::milliseconds(50));
  EXPECT_EQ(rig.svc.DispatchMutate(ctx, &waiting, R"({"method":"Trust.Add","params":{"path":"/x"}})"),
            errReply("internal_error", "prompt: context deadline exceeded"));
  cancel();
  EXPECT_TRUE(rig.Doc().Trust.empty());
  // Unlike a refusal, neither failure above wrote an entry.
  EXPECT_TRUE(rig.Entries().empty());
}

// The operator confirms the form the store keeps, and the log records it.
TEST(Mutate, PathsAreCheckedAndCleanedBeforeThePrompt) {
  // The rows trace the cleaning: "/opt/x/../../" becomes "/", and "//srv//./app/" becomes
  // "/srv/app". Relative paths, a path with an escape character and one of 4097 bytes are refused.
  // Host names are refused here too, though a policy batch takes them. Trust.Move reports the
  // quarantine code, since the quarantine is where its path would go.
  struct Case {
    const char* method;
    std::string path;
    std::string want_reply;
    std::string want_detail;  // empty: never prompted
  } kCases[] = {
      {"Trust.Add", "/opt/x/../../", "{}", "/"},
      {"Trust.Add", "//srv//./app/", "{}", "/srv/app"},
      {"Trust.Add", "", errReply("trust_path_not_absolute", kErrTrustInvalid.text), ""},
      {"Trust.Add", "rel/x", errReply("trust_path_not_absolute", kErrTrustInvalid.text), ""},
      {"Trust.Add", "..", errReply("trust_path_not_absolute", kErrTrustInvalid.text), ""},
      {"Trust.Add", "/a\x1b[31m", errReply("trust_path_not_absolute", kErrTrustInvalid.text), ""},
      {"Trust.Add", "/" + std::string(4096, 'a'), errReply("trust_path_not_absolute", kErrTrustInvalid.text), ""},
      {"QuarantinePaths.Add", "/data/../secrets/", "{}", "/secrets"},
      {"QuarantinePaths.Add", "secrets", errReply("quarantine_path_not_absolute", kErrQuarantineNotAbsolute.text), ""},
      {"QuarantinePaths.Move", "example.com", errReply("quarantine_path_not_absolute", kErrQuarantineNotAbsolute.text),
       ""},
      {"Trust.Move", "host:443", errReply("quarantine_path_not_absolute", kErrQuarantineNotAbsolute.text), ""},
  };
  for (const auto& c : kCases) {
    Rig rig;
    RecordingIssuer issuer;
    // Building the body as a JSON value escapes the control character. Sent raw, it would fail in
    // the parser and not reach the path check.
    nlohmann::json body = {{"method", c.method}, {"params", {{"path", c.path}}}};
    EXPECT_EQ(rig.svc.DispatchMutate(kCtx, &issuer, body.dump()), c.want_reply) << c.method << " " << c.path;
    auto asked = issuer.asked();
    if (c.want_detail.empty()) {
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(rig.Entries().empty());
      // A Rig starts with a default configuration, so equality means that nothing was stored.
      EXPECT_EQ(rig.Doc(), config::Config{});
      continue;
    }
    // Guards the index in the next check.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].detail, c.want_detail);
    auto entries = rig.Entries();
    ASSERT_EQ(entries.size(), 2u);  // the approval and the change
    for (const auto& e : entries) EXPECT_EQ(e.target, c.want_detail);
  }
}

// Changes to protection or trust outside the policy tables wait for the
// operator as well: a refusal runs nothing.
class CountingLevel : public EnforcementLevelManager {
 public:
  // A fixed answer; the test using this class looks at the counter alone.
  EnforcementLevelJSON GetLevel() override { return {"agents", false}; }
  base::Status SetLevel(const EnforcementLevelJSON&) override {
    ++sets;
    return base::Ok();
  }
  // The test keeps its own pointer to the object and reads this after the dispatch.
  int sets = 0;
};
class CountingDoctor : public HostDoctor {
 public:
  // An empty object is valid JSON, so the read test further down can expect it back as
  // {"data":{}}.
  base::Result<std::string> Doctor(const base::Context&) override { return std::string("{}"); }
  base::Status Fix(const base::Context&, std::string_view p) override {
    last = std::string(p);
    ++calls;
    return base::Ok();
  }
  base::Status Teardown(const base::Context&, std::string_view p) override {
    last = std::string(p);
    ++calls;
    return base::Ok();
  }
  // Fix and Teardown share one counter, so a test can add it to other counts without knowing which
  // of them ran.
  int calls = 0;
  std::string last;
};

// Sends each body twice, once refused and once approved. Four of the five have an audit kind of
// their own; the uninstall title has none and falls back to "admin.approved". In the batch rows
// "/a/./b" is cleaned to "/a/b", while entries such as "h.example" and "bad:22" pass through as
// hosts.
TEST(Mutate, ProtectionAndTrustChangesAreConfirmed) {
  struct Case {
    const char* body;
    const char* kind;
    const char* target;
    const char* reason;
  } kCases[] = {
      {R"({"method":"Machine.Fix","params":{"action":"reboot"}})", "machine.fix_action", "", "operator: fix: reboot"},
      {R"({"method":"Machine.Uninstall","params":{"mode":"full"}})", "admin.approved", "", "operator: uninstall: full"},
      {R"({"method":"EnforcementLevel.Set","params":{"level":"machine","sshBlocked":true}})",
       "machine.enforcement_changed", "machine", "operator: set enforcement level"},
      {R"({"method":"Policy.ApplyBatch","params":{"trust":["/a/./b","h.example"],"quarantine":["/q"]}})",
       "policy.change", "2 allow, 1 deny: /a/b, h.example, !/q", "operator: apply policy baseline"},
      {R"({"method":"Policy.SyncFleet","params":{"trust":["/f","fleet.example"],"quarantine":["bad:22"]}})",
       "policy.baseline_updated", "2 allow, 1 deny: /f, fleet.example, !bad:22",
       "operator: sync fleet policy baseline"},
  };
  for (const auto& c : kCases) {
    for (const char* word : {"deny", "approve"}) {
      Rig rig;
      auto level = std::make_shared<CountingLevel>();
      auto doctor = std::make_shared<CountingDoctor>();
      // Replaces these two components in the Rig with counters; the policy rows go on to change
      // its configuration.
      rig.svc.enforcement_level = level;
      rig.svc.doctor = doctor;
      RecordingIssuer issuer(word);
      std::string r = rig.svc.DispatchMutate(kCtx, &issuer, c.body);
      ASSERT_EQ(issuer.asked().size(), 1u) << c.body;
      bool approved = std::string(word) == "approve";
      EXPECT_EQ(r, approved ? "{}" : errReply("operator_denied", "operator declined approval"));
      // Adds up the places where a change can land: a level set, a doctor call, or a configuration
      // that differs from the default. A sum of one shows that the change ran, and that it did not
      // also touch another of them.
      int runs = level->sets + doctor->calls + (rig.Doc() == config::Config{} ? 0 : 1);
      EXPECT_EQ(runs, approved ? 1 : 0) << c.body;
      // Approved: the approval, then the change under its own kind (one
      // entry when that kind is the approval's).
      auto entries = rig.Entries();
      // An uninstall would otherwise be logged twice under the same kind, so it keeps just the
      // approval entry.
      const bool own_kind = std::string(c.kind) != "admin.approved";
      ASSERT_EQ(entries.size(), approved && own_kind ? 2u : 1u);
      EXPECT_EQ(entries[0].kind, approved ? "admin.approved" : "admin.denied");
      // The last entry is the change when there are two and the verdict when there is one, so this
      // check fits both cases.
      EXPECT_EQ(entries.back().kind, approved ? c.kind : "admin.denied");
      for (const auto& e : entries) {
        EXPECT_EQ(e.target, c.target);
        // The reason in the table has the wording for approved changes; a refusal words it
        // differently.
        if (approved) EXPECT_EQ(e.reason, c.reason);
      }
    }
  }
}

// One Rig serves the whole sequence, so the order of the calls matters: the duplicates fail
// because an earlier call stored the same value.
TEST(Mutate, ServiceFailuresCarryTheirCodes) {
  Rig rig;
  RecordingIssuer issuer;
  // Wraps one name and value as the params object, which is enough for the methods used here.
  auto send = [&](const std::string& method, const std::string& key, const std::string& v) {
    nlohmann::json body = {{"method", method}, {"params", {{key, v}}}};
    return rig.svc.DispatchMutate(kCtx, &issuer, body.dump());
  };
  EXPECT_EQ(send("Trust.Add", "path", "/x"), "{}");
  // The trailing slash is removed before the comparison, so this is the "/x" added just above.
  EXPECT_EQ(send("Trust.Add", "path", "/x/"), errReply("trust_path_present", kErrTrustPresent.text));
  EXPECT_EQ(send("Trust.Remove", "path", "/nope"), errReply("trust_path_not_found", kErrTrustAbsent.text));
  EXPECT_EQ(send("Profiles.Add", "name", "nope"), errReply("profile_unknown", kErrProfileUnknown.text));
  // A known profile after an unknown one: the failed call must not have left anything loaded that
  // would block it.
  EXPECT_EQ(send("Profiles.Add", "name", "claude-code"), "{}");
  EXPECT_EQ(send("Profiles.Add", "name", "claude-code"), errReply("profile_loaded", kErrProfileLoaded.text));
  EXPECT_EQ(send("Profiles.Remove", "name", "nope"), errReply("profile_not_loaded", kErrProfileNotLoaded.text));
  EXPECT_EQ(send("QuarantinePaths.Add", "path", "/q"), "{}");
  EXPECT_EQ(send("QuarantinePaths.Add", "path", "/q"), errReply("quarantine_path_present", kErrQuarantinePresent.text));
  EXPECT_EQ(send("QuarantinePaths.Remove", "path", "/none"),
            errReply("quarantine_path_not_found", kErrQuarantineAbsent.text));
  // Every confirmed change leaves its approval's entry before it runs;
  // each that then failed a second, as failed with its error, and each made
  // one under its own kind (those refused before the ask leave none).
  auto entries = rig.Entries();
  size_t approved = 0, failed = 0, made = 0;
  for (const auto& e : entries) {
    if (e.kind == "admin.approved") {
      ++approved;
    } else if (e.kind == "admin.failed") {
      ++failed;
      // The error text follows the title after a colon, so a failed entry tells why it failed.
      EXPECT_NE(e.reason.find(": "), std::string::npos) << e.reason;
    } else {
      ++made;
    }
  }
  EXPECT_EQ(approved, issuer.asked().size());
  // Three of the ten calls succeed. Of the prompts, the remaining ones must each have a failed
  // entry. Counting from the prompts leaves open how many calls were refused before the operator
  // was asked.
  EXPECT_EQ(failed, issuer.asked().size() - 3);
  EXPECT_EQ(made, 3u);
  // Without this the check above would also hold if exactly the three successful calls had
  // prompted, and no failure after an approval would have been tested.
  EXPECT_GT(failed, 0u);
}

// A change whose approval cannot be recorded is not made.
TEST(Mutate, AChangeWhoseApprovalCannotBeRecordedIsNotMade) {
  Rig rig;
  // A writer that fails is treated differently from one that is absent: the tests with an empty
  // Service go ahead without a log, but this one must stop the change.
  rig.svc.audit_writer = std::make_shared<testing::UnwritableAudit>();
  RecordingIssuer issuer("approve");
  std::string r = rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Trust.Add","params":{"path":"/srv/app"}})");
  EXPECT_EQ(r, errReply("internal_error", "audit log cannot be written; refusing changes unrecorded"));
  // The operator did approve. The refusal comes afterwards, when the approval entry cannot be
  // written.
  EXPECT_EQ(issuer.asked().size(), 1u);
  // The entry comes before the change, so nothing has to be undone.
  EXPECT_EQ(rig.Doc(), config::Config{});
}

// A config.yaml changed by hand into something that no longer loads
// refuses every edit of it before the operator is asked; other changes
// still reach the operator.
TEST(Mutate, EditsTheFileWouldRefuseNeverPrompt) {
  // One edit for each of several parts of the file: trust, quarantine, profiles, audit sinks, and
  // a batch. The values themselves are acceptable, so the broken file is the one reason to refuse
  // them.
  const char* kEdits[] = {
      R"({"method":"Trust.Add","params":{"path":"/srv/app"}})",
      R"({"method":"QuarantinePaths.Add","params":{"path":"/srv/keys"}})",
      R"({"method":"Profiles.Add","params":{"name":"claude-code"}})",
      R"({"method":"AuditSink.SetEnabled","params":{"which":"s3","enabled":true}})",
      R"({"method":"Policy.ApplyBatch","params":{"trust":["/a"],"quarantine":[]}})",
  };
  // The list is never closed, which makes the YAML unreadable.
  constexpr std::string_view kBroken = "trust: [/srv/app\n";
  for (const char* body : kEdits) {
    SCOPED_TRACE(body);
    Rig rig;
    // Written after the Rig has loaded its configuration, as a change made by hand under a running
    // daemon would be.
    ASSERT_TRUE(base::WriteFileAtomic(rig.config_path, kBroken));
    RecordingIssuer issuer;
    auto reply = nlohmann::json::parse(rig.svc.DispatchMutate(kCtx, &issuer, body));
    // The default keeps a reply without a code from throwing; it then fails as a plain mismatch.
    EXPECT_EQ(reply.value("code", ""), "internal_error") << reply.dump();
    // Compares the beginning alone, because the file path and the parser's own words follow.
    EXPECT_TRUE(reply.value("error", "").starts_with(
        "config.yaml changed on disk since the daemon read it and cannot be taken in (load config: parse "))
        << reply.dump();
    EXPECT_TRUE(issuer.asked().empty());
    // The broken text must stay as it was. Saving the configuration held in memory would destroy
    // the operator's unfinished edit.
    EXPECT_EQ(base::ReadFile(rig.config_path).value_or(""), kBroken);
  }
  Rig rig;
  ASSERT_TRUE(base::WriteFileAtomic(rig.config_path, kBroken));
  RecordingIssuer issuer;
  (void)rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Config.Reload"})");
  // Reloading is how a repaired file gets taken in, so the broken state must not block its prompt.
  // The reply is ignored, since the prompt is what counts here.
  EXPECT_EQ(issuer.asked().size(), 1u);
}

// Calls the helpers directly, without a request around them.
TEST(Codes, CodeForErrorKindsAndSummaries) {
  // No text and no sentinel counts as no error.
  EXPECT_EQ(CodeForError(base::Error()), "");
  EXPECT_EQ(CodeForError(base::Error("disk full")), "internal_error");
  // The added context changes the message but keeps the sentinel, so the specific code survives.
  EXPECT_EQ(CodeForError(base::Wrap(base::Error(kErrQuarantineAbsent), "move").error()), "quarantine_path_not_found");
  EXPECT_EQ(CodeForError(base::Error(std::string(kErrTrustPresent.text))),
            "internal_error");  // text alone is not identity

  struct K {
    const char* title;
    const char* kind;
  } kKinds[] = {
      {"add trust path", "trust.add"},       {"un-quarantine binary", "quarantine.remove"},
      {"fix: reboot", "machine.fix_action"}, {"fix:reboot", "admin.approved"},
      {"reload config", "admin.reload"},     {"configure OTLP audit sink", "audit.sink_added"},
      {"Add trust path", "admin.approved"},  {"sync fleet policy baseline", "policy.baseline_updated"},
  };
  // "fix:reboot" lacks the space of the prefix and "Add trust path" differs in case, so both fall
  // back to the general kind.
  for (const auto& k : kKinds) EXPECT_EQ(polKindForTitle(k.title), k.kind) << k.title;

  EXPECT_EQ(summarizePolicyBatch({"a", "b"}, {"c"}), "2 allow, 1 deny: a, b, !c");
  // The space after the colon stays when there is nothing to list. An empty fleet sync shows this
  // same text in its prompt.
  EXPECT_EQ(summarizePolicyBatch({}, {}), "0 allow, 0 deny: ");
  // Eight entries leave 8 - 6 = 2 for the tail.
  EXPECT_EQ(summarizePolicyBatch({"1", "2", "3", "4", "5", "6", "7", "8"}, {}),
            "8 allow, 0 deny: 1, 2, 3, 4, 5, 6, +2 more");
  // The denied entry is the seventh and is not shown by name; the count in front is what reveals
  // it.
  EXPECT_EQ(summarizePolicyBatch({"1", "2", "3", "4", "5", "6"}, {"7"}), "6 allow, 1 deny: 1, 2, 3, 4, 5, 6, +1 more");
}

// Plays any component that renders JSON by returning a preset result, text or failure, whenever it
// is called.
class FixedReader : public JSONReader {
 public:
  explicit FixedReader(base::Result<std::string> r) : r_(std::move(r)) {}
  base::Result<std::string> JSON(const base::Context&) override { return r_; }

 private:
  base::Result<std::string> r_;
};

// Follows four reader results to their replies: valid text, broken text, a failure, and text too
// long to deliver.
TEST(Read, ReaderRepliesAndFixedFailures) {
  Service svc;
  svc.block = std::make_shared<FixedReader>(std::string("[]"));
  // Cut off in mid-object. Placed into a reply as it is, it would break the whole, so ReplyData
  // answers with its fixed text.
  svc.pending = std::make_shared<FixedReader>(std::string("{\"total\":0,"));
  svc.sessions = std::make_shared<FixedReader>(base::Result<std::string>(base::Fail("catalog unreadable")));
  // White space before a value is legal, so this passes the JSON test and fails on length alone:
  // 70001 bytes plus 9 for the wrapper exceed the 64991 allowed.
  svc.config = std::make_shared<FixedReader>(std::string(70000, ' ') + "1");
  EXPECT_EQ(svc.DispatchGet(kCtx, R"({"method":"Block.List"})"), R"({"data":[]})");
  std::string fixed = svc.DispatchGet(kCtx, R"({"method":"Pending.List"})");
  EXPECT_EQ(fixed, R"({"code":"internal_error","error":"failed to encode response"})");
  // The fixed reply has code before error, the reverse of ReplyError, so errReply cannot build it.
  // The length is pinned along with the bytes.
  EXPECT_EQ(fixed.size(), 61u);
  EXPECT_EQ(svc.DispatchGet(kCtx, R"({"method":"Sessions.List"})"), errReply("internal_error", "catalog unreadable"));
  EXPECT_EQ(svc.DispatchGet(kCtx, R"({"method":"Config.Get"})"),
            R"({"error":"reply too large","code":"internal_error"})");
}

// Pins the full text of the policy reads, including member order, because clients receive exactly
// these bytes.
TEST(Read, PolicyReadsAnswerExactBytes) {
  // These paths act as command line flags. "/cli/tool" is given twice to show that a repeat lists
  // its source twice but counts as one path.
  Rig rig({"/cli/tool", "/cli/tool", "/srv/app"});
  RecordingIssuer issuer;
  // The reads below depend on these two changes, so a failure here ends the test. "/srv/app" then
  // has two sources, with the user's ahead of the flag.
  ASSERT_EQ(rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Trust.Add","params":{"path":"/srv/app"}})"), "{}");
  // This profile supplies the quarantine path in the expected lists, and its source names the
  // profile.
  ASSERT_EQ(rig.svc.DispatchMutate(kCtx, &issuer, R"({"method":"Profiles.Add","params":{"name":"secrets"}})"), "{}");
  struct Case {
    const char* body;
    const char* want;
  } kCases[] = {
      {R"({"method":"Trust.List"})",
       R"({"data":{"total":2,"paths":[{"path":"/cli/tool","sources":["cli-flag","cli-flag"]},{"path":"/srv/app","sources":["user-added","cli-flag"]}]}})"},
      {R"({"method":"QuarantinePaths.List"})",
       R"({"data":{"total":1,"paths":[{"path":"/root/.ssh","sources":["profile:secrets"]}]}})"},
      {R"({"method":"Profiles.List"})",
       R"({"data":{"loaded":["secrets"],"all":["both","both","claude-code","secrets"],"loaded_meta":[{"name":"secrets","kind":"quarantine"}],"all_meta":[{"name":"both","kind":"trust"},{"name":"both","kind":"quarantine"},{"name":"claude-code","kind":"trust"},{"name":"secrets","kind":"quarantine"}]}})"},
      {R"({"method":"Profile.Preview","params":{"name":"both"}})",
       R"({"data":{"name":"both","kind":"trust+quarantine","paths":["/opt/both-trust","/opt/both-q"]}})"},
      {R"({"method":"Profile.Preview"})", R"({"error":"missing name","code":"bad_request"})"},
      {R"({"method":"Profile.Preview","params":null})", R"({"error":"missing name","code":"bad_request"})"},
      {R"({"method":"Profile.Preview","params":{"name":"zz"}})",
       R"({"error":"no built-in profile named zz","code":"not_found"})"},
      {R"({"method":"AuditSink.Get"})", R"({"data":{"sinks":null,"has_s3_secret":false,"has_otlp_token":false}})"},
  };
  // The profile "both" exists as trust and as quarantine, so the lists carry it twice, while the
  // preview merges it into "trust+quarantine" with the trust path first. A preview without params
  // reports a missing name, not a decoding failure.
  for (const auto& c : kCases) EXPECT_EQ(rig.svc.DispatchGet(kCtx, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace quorvance::admin::core

namespace quorvance::admin::core {
namespace {

// Stand-ins for back ends that other parts of the daemon provide; each
// answers with its inputs so the reply shows what was passed on.
class EchoRunner : public AgentRunner {
 public:
  // The label differs from method to method, so a request routed to the wrong one shows in the
  // reply.
  base::Result<std::string> AgentInstalled(const base::Context&, std::string_view p) override {
    return echo("inst", p);
  }
  base::Result<std::string> InspectRemoteGGUF(const base::Context&, std::string_view p) override {
    return echo("gguf", p);
  }
  base::Result<std::string> OllamaBenchStatus(const base::Context&, std::string_view p) override {
    return echo("bench", p);
  }
  base::Result<std::string> OllamaHostInfo(const base::Context&, std::string_view p) override {
    return echo("host", p);
  }
  base::Result<std::string> OllamaPullStatus(const base::Context&, std::string_view p) override {
    return echo("pull", p);
  }
  // Fails on purpose, so that one read in the table shows how a back end's error becomes a reply.
  base::Result<std::string> OllamaShow(const base::Context&, std::string_view) override {
    return base::Fail("ollama: not running");
  }
  base::Status ProvisionAgent(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status PullOllamaModel(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status RemoveOllamaModel(const base::Context&, std::string_view) override { return base::Ok(); }
  // Returns a sentinel instead of plain text, to show that CodeForError is applied to back end
  // failures too.
  base::Status RunAgent(const base::Context&, std::string_view) override { return base::Fail(kErrProfileUnknown); }
  base::Status RunOllamaBench(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status UninstallOllama(const base::Context&, std::string_view) override { return base::Ok(); }

 private:
  // Makes {"inst":p} from its inputs. p is inserted without quotes, so it must be JSON already;
  // absent params arrive as empty text and are written as null, which keeps the result valid.
  static std::string echo(const char* what, std::string_view p) {
    return std::string(R"({")") + what + R"(":)" + (p.empty() ? "null" : std::string(p)) + "}";
  }
};

// Covers a lookup with an answer that depends on the name, and one that fails.
class EchoDiag : public Diagnostics {
 public:
  base::Result<std::vector<std::string>> Resolve(const base::Context&, const std::string& name) override {
    if (name == "fail") return base::Fail("lookup fail: no such host");
    // The last number is the length of the name, so "abc" gives 3 and the reply proves that the
    // name was passed on.
    return std::vector<std::string>{"10.0.0." + std::to_string(name.size())};
  }
};

class EchoQuery : public Querier {
 public:
  base::Result<QueryRunResult> Run(const base::Context&, const QueryRunParams& p) override {
    // The file decides the outcome. Without one the result is ok and the optional members stay
    // empty, and the reply leaves them out; with one, output and duckdbMissing appear.
    return QueryRunResult{
        .report = p.report, .ok = p.file.empty(), .output = p.file, .duckdb_missing = !p.file.empty()};
  }
};

class FakeStats : public HostStats {
 public:
  // Stores the request so that the test can see it after the dispatch.
  base::Status SetEnabled(bool on) override {
    enabled = on;
    return base::Ok();
  }
  base::Result<std::string> Stats() override { return std::string(R"({"cpu":1.5})"); }
  // Starts as true, so that switching it off is visible.
  bool enabled = true;
};

class Duzo : public DuzoData {
 public:
  // Differs from the reply of DataFor, so the table shows which of the two a given program value
  // leads to.
  base::Result<std::string> Data() override { return std::string(R"({"all":true})"); }
  // Puts the name in unescaped, which is enough for the plain names used here. Spaces around it
  // stay visible in the reply.
  base::Result<std::string> DataFor(const std::string& p) override { return R"({"program":")" + p + R"("})"; }
  base::Status SetWatch(const std::string& p, bool) override {
    // A refusal by the back end; the dispatcher reports it as bad_request, not as internal_error.
    if (p != "known") return base::Fail("duzo: unknown program " + p);
    return base::Ok();
  }
};

class Level : public EnforcementLevelManager {
 public:
  // Both members differ from their defaults, so a field lost on the way to JSON would be noticed.
  EnforcementLevelJSON GetLevel() override { return {"machine", true}; }
  base::Status SetLevel(const EnforcementLevelJSON&) override { return base::Ok(); }
};

class Deferrals : public DeferralManager {
 public:
  // The order is that of the struct: sync window 7, pending limit 90, the scopes, inherit false.
  DeferralConfigJSON GetDeferral() override { return {7, 90, {"exec", "net"}, false}; }
  base::Status SetDeferral(const DeferralConfigJSON&) override { return base::Ok(); }
};

// The counterpart to the not-wired test: with the components in place, replies are checked to the
// byte.
TEST(Read, EveryWiredMethodAnswersExactBytes) {
  Service svc;
  svc.agent_runner = std::make_shared<EchoRunner>();
  svc.diag = std::make_shared<EchoDiag>();
  svc.query = std::make_shared<EchoQuery>();
  // Kept in a variable because the test reads the flag again at the end.
  auto stats = std::make_shared<FakeStats>();
  svc.host_stats = stats;
  svc.duzo_data = std::make_shared<Duzo>();
  svc.enforcement_level = std::make_shared<Level>();
  svc.deferral = std::make_shared<Deferrals>();
  svc.doctor = std::make_shared<CountingDoctor>();
  // A default Audit has no entries to offer. A tail from offset -3 then starts at 0, while one
  // from 12 keeps its 12 although the total is 0.
  svc.audit = std::make_shared<Audit>();
  // A plain function, as the Service has no interface for this list.
  svc.ollama_models = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"llama3:8b"};
  };
  struct Case {
    const char* body;
    const char* want;
  } kCases[] = {
      {R"({"method":"Agent.Installed","params":{"agent":"pi"}})", R"({"data":{"inst":{"agent":"pi"}}})"},
      {R"({"method":"Duzo.Installed","params":{"agent":"pi"}})", R"({"data":{"inst":{"agent":"pi"}}})"},
      {R"({"method":"Ollama.Inspect"})", R"({"data":{"gguf":null}})"},
      {R"({"method":"Ollama.BenchStatus","params":[1]})", R"({"data":{"bench":[1]}})"},
      {R"({"method":"Ollama.HostInfo"})", R"({"data":{"host":null}})"},
      {R"({"method":"Ollama.PullStatus","params":"m"})", R"({"data":{"pull":"m"}})"},
      {R"({"method":"Ollama.Show"})", R"({"error":"ollama: not running","code":"internal_error"})"},
      {R"({"method":"Ollama.ListModels"})", R"({"data":{"models":["llama3:8b"]}})"},
      {R"({"method":"Diag.Resolve","params":{"name":"abc"}})", R"({"data":{"name":"abc","ips":["10.0.0.3"]}})"},
      {R"({"method":"Diag.Resolve","params":{"name":"fail"}})",
       R"({"error":"lookup fail: no such host","code":"internal_error"})"},
      {R"({"method":"Diag.Resolve"})",
       R"({"error":"decode params: unexpected end of JSON input","code":"bad_request"})"},
      {R"({"method":"Query.Run"})", R"({"data":{"report":"","ok":true}})"},
      {R"({"method":"Query.Run","params":{"report":"r","file":"f"}})",
       R"({"data":{"report":"r","ok":false,"output":"f","duckdbMissing":true}})"},
      {R"({"method":"Monitor.Stats"})", R"({"data":{"cpu":1.5}})"},
      {R"({"method":"Monitor.DuzoData","params":{"program":"  "}})", R"({"data":{"all":true}})"},
      {R"({"method":"Monitor.DuzoData","params":"not an object"})", R"({"data":{"all":true}})"},
      {R"({"method":"Monitor.DuzoData","params":{"program":" p "}})", R"({"data":{"program":" p "}})"},
      {R"({"method":"Machine.Doctor"})", R"({"data":{}})"},
      {R"({"method":"EnforcementLevel.Get"})", R"({"data":{"level":"machine","sshBlocked":true}})"},
      {R"({"method":"Deferral.Get"})",
       R"({"data":{"syncWindowSec":7,"maxPendingTtlSec":90,"deferScopes":["exec","net"],"inherit":false}})"},
      {R"({"method":"Audit.Read"})", R"({"data":{"total":0,"entries":[]}})"},
      {R"({"method":"Audit.Tail","params":{"offset":-3}})", R"({"data":{"entries":[],"next_offset":0,"total":0}})"},
      {R"({"method":"Audit.Tail","params":{"offset":12}})", R"({"data":{"entries":[],"next_offset":12,"total":0}})"},
  };
  // Some rows show how loosely params are read. A blank program or params that are no object give
  // the full duzo data, but " p " goes on untrimmed. Query.Run works without params, whereas
  // Diag.Resolve needs them.
  for (const auto& c : kCases) EXPECT_EQ(svc.DispatchGet(kCtx, c.body), c.want) << c.body;

  // The default issuer approves, so a prompt would not change these replies; the check at the end
  // is what shows that none was made.
  RecordingIssuer issuer;
  struct MCase {
    const char* body;
    std::string want;
  } kMutations[] = {
      {R"({"method":"Agent.Run","params":{}})", errReply("profile_unknown", kErrProfileUnknown.text)},
      {R"({"method":"Duzo.Provision"})", "{}"},
      {R"({"method":"Monitor.Enable","params":"junk"})", "{}"},
      {R"({"method":"Monitor.DuzoWatch","params":{"program":"x","enabled":true}})",
       errReply("bad_request", "duzo: unknown program x")},
      {R"({"method":"Monitor.DuzoWatch","params":{"program":"known"}})", "{}"},
  };
  // The parameters of DuzoWatch reach the back end, which knows one program. Leaving out enabled
  // is accepted.
  for (const auto& c : kMutations) EXPECT_EQ(svc.DispatchMutate(kCtx, &issuer, c.body), c.want) << c.body;
  EXPECT_FALSE(stats->enabled);  // undecodable parameters turn the sampler off
  EXPECT_TRUE(issuer.asked().empty());
}

}  // namespace
}  // namespace quorvance::admin::core
