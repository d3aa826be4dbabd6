/*
 * Drives the server's permission, poll and cancel callbacks against an in-memory audit log, a
 * recording enforcer and a scripted approver, and compares the outcome with the traces it left in
 * them. Cases that reach the server build a new Rig, so no entry, prompt or pending id carries
 * over. SetDeferral steers the path: a scope map without the request's scope keeps the answer on
 * the call, while a 1 ms window with a held approver defers it. Deferred cases wait until
 * openAgentPrompts is 0 before they judge the result.
 */
#include "broker/agent_permission.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "broker/server.h"
#include "broker/testing.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;
using aauth::server::PendingContext;
using aauth::server::PermissionContext;
using base::testing::Eventually;
using enforcer::EventKind;
using policy::Action;
using testing::RecordingAudit;
using testing::ScriptedApprover;

// The caller that is not root. It owns user_proc but not root_proc, so the pid check can be tried
// both ways.
constexpr uid_t kNobody = 65534;

// The key pair comes from 32 copies of seed, so the same seed gives the same key and thumbprint on
// each call. Poll and cancel depend on this: claims(1) built afresh counts as the agent that
// asked, while claims(2) has the same sub but another key and does not.
aauth::AgentClaims claims(char seed, std::string sub = "demo@host", std::string parent = "") {
  auto kp = *crypto::Ed25519FromSeed(std::string(32, seed));
  aauth::AgentClaims c;
  // Assignment runs from right to left: sub is moved into iss, and c.sub then copies iss, so both
  // hold the text.
  c.sub = c.iss = std::move(sub);
  c.parent_agent = std::move(parent);
  c.public_key = kp.public_key;
  c.thumbprint = aauth::Thumbprint(kp.public_key);
  return c;
}

// The server and the Rig share the doubles, so a test can script the approver or read the audit
// log after handing them over. A test that replaces s.enforcer leaves enf unused and its list
// empty; one that replaces approver must set s.auth again.
struct Rig {
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<enforcer::noop::Enforcer> enf = std::make_shared<enforcer::noop::Enforcer>();
  std::shared_ptr<ScriptedApprover> approver = std::make_shared<ScriptedApprover>("hybrid", "");
  aauth::server::Request raw;  // the caller: root unless a case says otherwise
  Server s;

  Rig() {
    // One rule for each way a request can go: true-ok allows without a prompt, etc-deny and
    // no-secrets refuse, ask-low leads to the scripted approver, and ask-odd names a tier that
    // approver does not serve. The rules with EventKind{} are not tied to one kind: ask-low is hit
    // by exec, file.write and even an unknown scope below.
    s.policy = policy::NewEngine({
        {"true-ok", EventKind::kExec, "/usr/bin/true", Action::kAutoAllow, "low"},
        {"etc-deny", EventKind{}, "/etc/**", Action::kDeny, "high"},
        *policy::PolicyRuleFromConfig("no-secrets", "file.write", "/secrets/**", "deny", ""),
        {"ask-low", EventKind{}, "/work/**", Action::kRequireAuth, "low"},
        {"ask-odd", EventKind{}, "/odd/**", Action::kRequireAuth, "nobody-tier"},
    });
    s.audit = audit;
    s.enforcer = enf;
    s.auth = {approver};
    s.prompt_timeout = 60s;
    // The cases expect 60s as the ttl of an approval, so change this together with those checks.
    s.default_ttl = 60s;
    s.log = base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug);
    raw.caller_uid = 0;
  }
  // The context points to this Rig's raw, so it must not outlive the Rig. A pid of 0 means that
  // the request names no process.
  PermissionContext pc(std::string scope, std::string target, int64_t pid = 0, char seed = 1) {
    PermissionContext p;
    p.agent = claims(seed);
    p.scope = std::move(scope);
    p.target = std::move(target);
    p.pid = pid;
    p.raw = &raw;
    return p;
  }
  // Asks as a freshly built agent. The default seed is the one pc uses, so a poll without a seed
  // comes from the agent that made the request.
  aauth::server::PendingDecision poll(const std::string& id, char seed = 1) {
    return s.onPending(base::Context::Background(), PendingContext{claims(seed), id, nullptr});
  }
  // A short sync window: with a held approver the request always defers.
  void deferEverything(base::Duration pending_ttl = 300s) {
    DeferralConfig d;
    d.sync_window = 1ms;
    // The expiry test passes 2s; the default of 300s leaves the other cases ample time to settle
    // first.
    d.max_pending_ttl = pending_ttl;
    s.SetDeferral(d);
  }
  std::vector<audit::Entry> entries() const { return audit->Entries(); }
};

// Each row settles one request on the call itself and checks the outcome, what the approver was
// told, the pre-authorisations and the audit entries. An allowed row with a pid must give exactly
// one pre-authorisation; an allowed row without a pid and a refused row give none.
TEST(AgentPermission, SynchronousOutcomes) {
  // Both processes must run through all rows, since the table copies their pids.
  base::testing::Sleeper root_proc, user_proc(kNobody);
  struct Case {
    const char* name;
    std::string scope, target;
    int64_t pid = 0;
    int64_t caller_uid = 0;
    // When not empty, the approver refuses with this text, which comes back after "user-denied:".
    std::string approver_fail;
    // Puts in an enforcer whose pre-authorisation fails, which must turn an approval into a
    // refusal.
    bool failing_preauth = false;
    bool allow = false;
    std::string reason;
    // Expected only where the approver's yes stood; decisions by rule and refusals leave it empty.
    std::string auth_kind;
    bool preauth = false;
    bool audit_full = false;  // no audit entry can be written
    bool share_full = false;  // with failing_preauth: the tree's share is used up
  } cases[] = {
      {"auto-allow", "exec", "/usr/bin/true", root_proc.pid, 0, "", false, true, "policy.auto-allow:true-ok", "", true},
      {"auto-allow without a pid pre-authorises nothing", "exec", "/usr/bin/true", 0, 0, "", false, true,
       "policy.auto-allow:true-ok"},
      {"deny rule", "file.write", "/etc/passwd", 0, 0, "", false, false, "policy.deny:etc-deny"},
      {"file.write rules apply to file.write", "file.write", "/secrets/k", 0, 0, "", false, false,
       "policy.deny:no-secrets"},
      {"no approver for the tier", "exec", "/odd/x", 0, 0, "", false, false, "no-authenticator-for-tier:nobody-tier"},
      {"approver yes", "exec", "/work/x", user_proc.pid, kNobody, "", false, true, "user-approved", "hybrid", true},
      {"approver no", "exec", "/work/x", 0, 0, "user denied", false, false, "user-denied:user denied"},
      {"failed pre-authorisation refuses", "exec", "/usr/bin/true", root_proc.pid, 0, "", true, false,
       "preauth-failed"},
      {"pre-authorisation past the tree's share", "exec", "/usr/bin/true", root_proc.pid, 0, "", true, false,
       "preauth-failed:share:preauth", "", false, false, true},
      {"another user's pid", "exec", "/usr/bin/true", root_proc.pid, kNobody, "", false, false,
       "pid " + std::to_string(root_proc.pid) + " is not owned by the caller"},
      {"init", "exec", "/usr/bin/true", 1, 0, "", false, false, "pid 1 is the host's init process"},
      {"the broker", "exec", "/usr/bin/true", getpid(), 0, "", false, false,
       "pid " + std::to_string(getpid()) + " is the broker itself"},
      {"unknown caller", "exec", "/usr/bin/true", root_proc.pid, -1, "", false, false,
       "cannot identify the calling process"},
      // Without its record no approval is given; refusals still refuse.
      {"auto-allow, log unwritable", "exec", "/usr/bin/true", root_proc.pid, 0, "", false, false,
       std::string(kReasonAuditUnwritable), "", false, true},
      {"approver yes, log unwritable", "exec", "/work/x", user_proc.pid, kNobody, "", false, false,
       std::string(kReasonAuditUnwritable), "", false, true},
      {"deny rule, log unwritable", "file.write", "/etc/passwd", 0, 0, "", false, false, "policy.deny:etc-deny", "",
       false, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Not deferrable: the prompt answers on the request.
    DeferralConfig d;
    // The map lists only file.open, a scope that no row uses, so exec and file.write are answered
    // before onPermission returns.
    d.defer_scopes = std::map<std::string, bool>{{"file.open", true}};
    rig.s.SetDeferral(d);
    rig.approver->fail = c.approver_fail;
    rig.audit->full = c.audit_full;
    // Rows with share_full set failing_preauth too, so this test has to come first. The error
    // kErrPreauthShare is what adds ":share:preauth" to the reason; the plain failure gives just
    // "preauth-failed".
    if (c.share_full) {
      rig.s.enforcer =
          std::make_shared<testing::FailingPreAuth>(base::Error("share used up", enforcer::kErrPreauthShare));
    } else if (c.failing_preauth) {
      rig.s.enforcer = std::make_shared<testing::FailingPreAuth>();
    }
    rig.raw.caller_uid = c.caller_uid;
    auto pc = rig.pc(c.scope, c.target, c.pid);
    auto out = rig.s.onPermission(base::Context::Background(), pc);
    EXPECT_EQ(out.allow, c.allow) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_FALSE(out.deferred) << c.name;
    if (c.allow) EXPECT_EQ(out.ttl, 60s) << c.name;
    // The approver that was answered hears the decision, not its own answer.
    const bool answered = !rig.approver->Requests().empty() && c.approver_fail.empty();
    // An approver that was never asked, or that refused by itself, is told nothing. One that said
    // yes may still hear a refusal: with the log unwritable it is told "REFUSED: " and the reason.
    EXPECT_EQ(rig.approver->Told(), answered ? std::vector<std::string>{c.allow ? "approved once" : "REFUSED: " + c.reason}
                                             : std::vector<std::string>{})
        << c.name;
    // Where a failing enforcer was put in, rig.enf is out of use and its list stays empty, as
    // those rows expect.
    auto pre = rig.enf->PreAuths();
    ASSERT_EQ(pre.size(), c.preauth ? 1u : 0u) << c.name;
    if (c.preauth) {
      EXPECT_EQ(pre[0].pid, c.pid) << c.name;
      EXPECT_EQ(pre[0].kind, EventKind::kExec) << c.name;
      EXPECT_EQ(pre[0].target, c.target) << c.name;
    }
    auto e = rig.entries();
    // An approval is recorded before it takes effect: one whose
    // pre-authorisation then fails is recorded again, refused.
    if (c.audit_full) {
      EXPECT_TRUE(e.empty()) << c.name;
      // No entry could be written, neither for the lost approval nor for the refusal by rule, so
      // the entry checks below have nothing to look at.
      continue;
    }
    if (c.failing_preauth) {
      ASSERT_EQ(e.size(), 2u) << c.name;
      EXPECT_EQ(e[0].kind, "approved") << c.name;
      // Drops the "approved" entry, so that the checks below find the final refusal as entry 0.
      e.erase(e.begin());
    }
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(e[0].kind, c.allow ? "approved" : "denied") << c.name;
    EXPECT_EQ(e[0].agent_id, "demo@host") << c.name;
    EXPECT_EQ(e[0].scope, c.scope) << c.name;
    EXPECT_EQ(e[0].target, c.target) << c.name;
    EXPECT_EQ(e[0].reason, c.reason) << c.name;
    EXPECT_EQ(e[0].auth_kind, c.auth_kind) << c.name;
    EXPECT_EQ(e[0].actor, "demo@host") << c.name;
    // The entry's pid stays 0 even in rows whose request names a process.
    EXPECT_EQ(e[0].pid, 0u) << c.name;
  }
}

// The operator's word decides, on the request and later from the inbox: a
// refusal on the page refuses, and a quarantine acts on the agent's process.
TEST(AgentPermission, TheOperatorsWordDecides) {
  // The process the agent names. The Rig's caller is root, so the pid check lets it through, and a
  // quarantine must hand this pid to the hook.
  base::testing::Sleeper proc;
  struct Case {
    // What the operator answered. An empty or approving word allows, and "garbled" shows that an
    // unknown word counts as "deny-once".
    std::string word;
    bool hook_fails = false;
    bool allow = false;
    std::string reason;  // for a refusal
    // True when the hook must have been called, also in the row where it fails. There the request
    // stays refused and the failure's text is added to the reason.
    bool quarantined = false;
  } cases[] = {
      {"", false, true},
      {"allow-once", false, true},
      {"approve", false, true},
      {"trust", false, true},
      {"trust-dir", false, true},
      {"deny", false, false, "user-denied:deny-once"},
      {"deny-once", false, false, "user-denied:deny-once"},
      {"garbled", false, false, "user-denied:deny-once"},
      {"block", false, false, "user-denied:quarantine.add", true},
      {"quarantine", false, false, "user-denied:quarantine.add", true},
      {"quarantine", true, false, "user-denied:quarantine.add (action failed: no binary)", true},
  };
  // Both paths run the same table, so a word must have the same effect on the call and after a
  // deferral.
  for (bool deferred : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = (deferred ? "deferred " : "") + std::string("\"") + c.word + "\"";
      Rig rig;
      // The word is fixed when the approver is built, so a new one is needed. s.auth still holds
      // the approver from Rig() and has to be replaced as well.
      rig.approver = std::make_shared<ScriptedApprover>("hybrid", c.word);
      rig.s.auth = {rig.approver};
      std::vector<std::pair<int64_t, std::string>> hooked;
      rig.s.on_quarantine = [&](int64_t pid, const std::string& target) -> base::Status {
        // Noted before the hook may fail, so a failed action still counts as a call.
        hooked.emplace_back(pid, target);
        if (c.hook_fails) return base::Fail("no binary");
        return {};
      };
      std::string reason;
      bool allow = false;
      if (deferred) {
        rig.deferEverything();
        // Has to be set before the request; otherwise the approver could answer within the 1 ms
        // window and nothing would be deferred.
        rig.approver->hold = true;
        auto out = rig.s.onPermission(base::Context::Background(), rig.pc("exec", "/work/x", proc.pid));
        ASSERT_TRUE(out.deferred) << name;
        rig.approver->Release();
        // The answer is still being worked through when Release returns. A poll made before the
        // prompt has closed could find the request "pending".
        ASSERT_TRUE(Eventually([&] { return rig.s.openAgentPrompts() == 0; })) << name;
        auto st = rig.poll(out.pending_id);
        allow = st.status == "approved";
        reason = st.reason;
        if (!allow) EXPECT_EQ(st.status, "denied") << name;
      } else {
        DeferralConfig d;
        d.defer_scopes = std::map<std::string, bool>{{"file.open", true}};
        rig.s.SetDeferral(d);
        auto out = rig.s.onPermission(base::Context::Background(), rig.pc("exec", "/work/x", proc.pid));
        allow = out.allow;
        reason = out.reason;
      }
      EXPECT_EQ(allow, c.allow) << name;
      if (!c.allow) EXPECT_EQ(reason, c.reason) << name;
      EXPECT_EQ(rig.enf->PreAuths().size(), c.allow ? 1u : 0u) << name << ": pre-authorised";
      auto e = rig.entries();
      // One entry for each request, even when the hook fails: the failure goes into the reason and
      // not into an entry of its own.
      ASSERT_EQ(e.size(), 1u) << name;
      EXPECT_EQ(e[0].kind, c.allow ? "approved" : "denied") << name;
      if (!c.allow) EXPECT_EQ(e[0].reason, c.reason) << name;
      ASSERT_EQ(hooked.size(), c.quarantined ? 1u : 0u) << name;
      // The cast makes make_pair build the same pair type as the elements of hooked.
      if (c.quarantined) EXPECT_EQ(hooked[0], std::make_pair(static_cast<int64_t>(proc.pid), std::string("/work/x")));
    }
  }
}

// The reverse of deferEverything: the result comes back on the call, and deferrals() stays empty
// because there is nothing to poll for.
TEST(AgentPermission, AnswerWithinTheSyncWindowCreatesNoPendingEntry) {
  Rig rig;
  DeferralConfig d;
  d.sync_window = 300s;  // the approver answers at once, long before
  rig.s.SetDeferral(d);
  auto out = rig.s.onPermission(base::Context::Background(), rig.pc("exec", "/work/x"));
  EXPECT_TRUE(out.allow);
  EXPECT_EQ(out.reason, "user-approved");
  EXPECT_EQ(rig.s.deferrals().size(), 0u);
}

// Follows a request from its deferral to its final state. It is pending for the agent that asked
// and not found for another key, and it settles once the approver is released. Entries and
// pre-authorisations come only from the settling, so a cancelled request leaves neither.
TEST(AgentPermission, DeferredRequestsSettleLater) {
  base::testing::Sleeper proc;
  struct Case {
    const char* name;
    bool cancel = false;
    std::string fail;
    bool failing_preauth = false;
    std::string status;
    std::string reason;
    // In the order of writing; an empty list means that the approver's answer left no record.
    std::vector<std::string> audit_kinds;
    size_t preauths = 0;
  } cases[] = {
      {"approved later", false, "", false, "approved", "", {"approved"}, 1},
      {"refused later", false, "user denied", false, "denied", "user-denied:user denied", {"denied"}, 0},
      {"pre-authorisation fails later", false, "", true, "denied", "preauth-failed", {"approved", "denied"}, 0},
      {"cancelled first: the answer changes nothing", true, "", false, "denied", "pending-cancelled", {}, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.deferEverything();
    rig.approver->hold = true;
    rig.approver->fail = c.fail;
    if (c.failing_preauth) rig.s.enforcer = std::make_shared<testing::FailingPreAuth>();
    auto out = rig.s.onPermission(base::Context::Background(), rig.pc("exec", "/work/x", proc.pid));
    ASSERT_TRUE(out.deferred) << c.name;
    EXPECT_FALSE(out.allow) << c.name;
    EXPECT_EQ(rig.poll(out.pending_id).status, "pending") << c.name;
    // Seed 2 gives the same sub with a different key, so it is the key and not the name that
    // decides who may see the request.
    EXPECT_EQ(rig.poll(out.pending_id, 2).status, "notfound") << c.name << ": another key";
    // A cancel with the wrong key must also have no effect: the rows without a cancel of their own
    // still settle by the approver's answer.
    EXPECT_FALSE(rig.s.onPendingCancel(base::Context::Background(), PendingContext{claims(2), out.pending_id, nullptr}))
        << c.name;
    if (c.cancel) {
      // Comes before Release, so the approver's yes meets a request that is already settled.
      // Status and reason must stay those of the cancel.
      EXPECT_TRUE(rig.s.onPendingCancel(base::Context::Background(), PendingContext{claims(1), out.pending_id, nullptr}));
    }
    rig.approver->Release();
    ASSERT_TRUE(Eventually([&] { return rig.s.openAgentPrompts() == 0; })) << c.name;
    auto st = rig.poll(out.pending_id);
    EXPECT_EQ(st.status, c.status) << c.name;
    EXPECT_EQ(st.reason, c.reason) << c.name;
    // The deferring call granted nothing, so the poll has to carry the scope, target and ttl of
    // the approval.
    if (c.status == "approved") {
      EXPECT_EQ(st.scope, "exec");
      EXPECT_EQ(st.target, "/work/x");
      EXPECT_EQ(st.ttl, 60s);
    }
    std::vector<std::string> kinds;
    for (const auto& e : rig.entries()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.audit_kinds) << c.name;
    EXPECT_EQ(rig.enf->PreAuths().size(), c.preauths) << c.name;
  }
}

// With a lifetime of 2 s the held prompt closes without an answer. The Release that follows must
// not bring the request back: no entry, no pre-authorisation, and the status is "denied".
TEST(AgentPermission, AnswerAfterThePendingLifetimeChangesNothing) {
  Rig rig;
  // The prompt's lifetime starts with the request; the held approver only
  // ends when that lifetime does.
  rig.deferEverything(2s);
  rig.approver->hold = true;
  auto out = rig.s.onPermission(base::Context::Background(), rig.pc("exec", "/work/x"));
  ASSERT_TRUE(out.deferred);
  ASSERT_TRUE(Eventually([&] { return rig.s.openAgentPrompts() == 0; }));
  // Must follow the wait above; released earlier, the approver's yes could arrive within the
  // lifetime and count as an approval.
  rig.approver->Release();
  EXPECT_TRUE(rig.entries().empty());
  EXPECT_TRUE(rig.enf->PreAuths().empty());
  // Awaited separately, because a closed prompt need not mean that the pending entry has already
  // expired.
  ASSERT_TRUE(Eventually([&] { return rig.poll(out.pending_id).status == "denied"; }));
  EXPECT_EQ(rig.poll(out.pending_id).reason, "pending-expired");
}

// Cleaning applies to the prompt alone, while the audit entry keeps the subject unchanged. An
// escape sequence loses just its control character, so "\x1b[2J" leaves "[2J" as plain text. A
// subject of 200 characters is cut to kPromptNameChars, 128, before the mark, and an unknown scope
// is shown as "unknown" instead of the agent's own word.
TEST(AgentPermission, PromptTitleNamesTheAgentAsUnverifiedAndCleaned) {
  struct Case {
    const char* name;
    std::string sub, parent, scope, target;
    std::string want_title;
  } cases[] = {
      {"plain", "demo@host", "", "exec", "/work/x", "Agent demo@host (unverified) wants exec on /work/x"},
      {"sub-agent", "kid@host", "boss@host", "file.write", "/work/y",
       "Agent kid@host (sub-agent of boss@host) (unverified) wants file.write on /work/y"},
      {"unknown scope", "demo@host", "", "teleport", "/work/z", "Agent demo@host (unverified) wants unknown on /work/z"},
      {"control characters and direction overrides", "evil\n\x1b[2Japproved\u202e@host", "", "exec", "/work/\r\nx",
       "Agent evil[2Japproved@host (unverified) wants exec on /work/x"},
      {"long subject", std::string(200, 'a'), "", "exec", "/work/x",
       "Agent " + std::string(128, 'a') + "… (unverified) wants exec on /work/x"},
  };
  for (const auto& c : cases) {
    Rig rig;
    DeferralConfig d;
    // With an empty map no scope is deferred, so the approver's list of requests is complete when
    // onPermission returns.
    d.defer_scopes = std::map<std::string, bool>{};
    rig.s.SetDeferral(d);
    auto pc = rig.pc(c.scope, c.target);
    pc.agent = claims(1, c.sub, c.parent);
    // The bell and the tab are dropped with nothing in their place, which gives "because Isay".
    // The check below compares its first 11 characters, "because Isa", and leaves the rest of the
    // detail open.
    pc.justification = "because\x07 I\tsay";
    (void)rig.s.onPermission(base::Context::Background(), pc);
    auto reqs = rig.approver->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].title, c.want_title) << c.name;
    EXPECT_EQ(reqs[0].detail.substr(0, 11), "because Isa") << c.name;
    EXPECT_EQ(rig.entries().at(0).agent_id, c.sub) << c.name << ": the record keeps the agent's word as sent";
  }
}

// The limit counts characters and not bytes: "héllo wörld" cut at 5 keeps "héllo", which is 6
// bytes, and the mark comes on top of the 5. "exact" has just 5 characters and gets no mark.
// Dropped characters, among them U+0085 and the zero-width space, leave no gap, while an invalid
// byte becomes U+FFFD.
TEST(AgentPermission, PromptText) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", 128, "plain"},
      {"tab\tand\nnewline", 128, "tabandnewline"},
      {"\xc2\x85next line and \xe2\x80\x8bzero width", 128, "next line and zero width"},
      {"bad \xff byte", 128, "bad \xef\xbf\xbd byte"},
      {"h\xc3\xa9llo w\xc3\xb6rld", 5, "h\xc3\xa9llo…"},
      {"exact", 5, "exact"},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptText(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace quorvance::broker
