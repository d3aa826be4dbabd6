/*
 * Tests how the broker's Server decides on kernel events through HandleKernelEvent and on callers'
 * questions through decidePermission. A Rig builds a Server over a recording audit log, an
 * in-memory log and a no-op or failing enforcer, and apply() puts a Scenario's approver, hooks and
 * failures into it. The table-driven tests run each case on a fresh Rig and compare the records
 * one decision leaves: audit entries, the verdict or reply, and the pre-authorisations the
 * enforcer got. An approver on hold blocks the deciding call, so tests of open prompts make that
 * call on a second thread, wait with WaitPrompts, act, and then let the prompt end. The last tests
 * put in the real audit log, intent server and correlation engine.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "audit/log.h"
#include "base/fs.h"
#include "broker/server.h"
#include "correlate/correlate.h"
#include "broker/testing.h"
#include "crypto/crypto.h"
#include "proc/lineage.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;
using enforcer::EventKind;
using policy::Action;
using testing::RecordingAudit;
using testing::ScriptedApprover;

// Pids far above any live process: no /proc entry, no session by ancestry.
constexpr int64_t kPid = 3999001;
// Gives the tests a second process, to show that prompts and their withdrawal are kept apart by
// pid.
constexpr int64_t kPid2 = 3999002;

// The cases below lean on how these rules match. EventKind{} stands for no particular kind:
// etc-deny refuses an open and an exec of /etc/shadow alike. The /tmp rule names kFileOpen but
// also allows a kFileWrite on /tmp/a. A path under none of the patterns, such as /usr/bin/x, comes
// out as medium tier and goes to a person, so changing a pattern here can change the expected tier
// and reason of many rows.
std::vector<policy::Rule> rules() {
  std::vector<policy::Rule> r = {
      {"tmp-auto-allow", EventKind::kFileOpen, "/tmp/**", Action::kAutoAllow, "low"},
      {"etc-deny", EventKind{}, "/etc/shadow", Action::kDeny, "high"},
      {"low-ask", EventKind{}, "/work/low/**", Action::kRequireAuth, "low"},
  };
  // As an operator writes it in the configuration.
  r.push_back(*policy::PolicyRuleFromConfig("no-secrets", "file.write", "/secrets/**", "deny", ""));
  return r;
}

// One broker with everything it reports to within reach of the test. The audit and log sinks are
// shared with the Server, so a test reads the very objects the Server writes to. Sessions,
// correlator, block list and hooks are left unset; a test that needs one sets it on s before
// sending events.
struct Rig {
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();
  std::shared_ptr<enforcer::noop::Enforcer> enf;  // null with a failing enforcer
  Server s;

  // share_full wins over failing_preauth, and either one leaves enf null, which makes preAuths()
  // return an empty list. The Server has no approver yet; apply() or the test itself must fill
  // s.auth.
  explicit Rig(bool failing_preauth = false, bool share_full = false) {
    if (share_full) {
      // The error code, not the text, is what separates this from an ordinary failure: the cases
      // expect the reason preauth-failed:share:preauth here and plain preauth-failed otherwise.
      s.enforcer = std::make_shared<testing::FailingPreAuth>(base::Error("share used up", enforcer::kErrPreauthShare));
    } else if (failing_preauth) {
      s.enforcer = std::make_shared<testing::FailingPreAuth>();
    } else {
      enf = std::make_shared<enforcer::noop::Enforcer>();
      s.enforcer = enf;
    }
    s.policy = policy::NewEngine(rules());
    s.audit = audit;
    // At debug level the sink also keeps low-level lines, so a test can look for any text the
    // broker logs.
    s.log = base::Logger(logs, base::Level::kDebug);
    // Long enough that a held prompt stays open while a test works on it; tests of the time-out
    // itself put in a shorter bound.
    s.prompt_timeout = 60s;
    // This lifetime shows up twice in what the tests expect: as "for 60 s" in the prompt's detail
    // and as the 60 s between the decision and expires_at.
    s.default_ttl = 60s;
  }
  // Hands the Server one event and returns when it has been dealt with, so the caller can read
  // audit entries and verdicts straight afterwards. While an approver is on hold the call blocks,
  // and must then be made on another thread. The exception is a repeat of an event whose prompt is
  // already open, which returns without waiting for the answer.
  void kernel(EventKind kind, int64_t pid, const std::string& target,
              enforcer::FileAccess access = enforcer::FileAccess::kNone, uint64_t start_ticks = 0,
              std::optional<enforcer::FileId> file = std::nullopt) {
    auto ev = std::make_shared<enforcer::Event>();
    ev->kind = kind;
    ev->pid = pid;
    ev->target = target;
    ev->access = access;
    ev->start_ticks = start_ticks;
    ev->file = file;
    s.HandleKernelEvent(base::Context::Background(), ev);
  }
  std::vector<enforcer::PreAuth> preAuths() const { return enf ? enf->PreAuths() : std::vector<enforcer::PreAuth>{}; }
  // Takes the verdict the broker kept for pid because no one was waiting for it. Asking registers
  // a waiter when there is none to take, so that waiter is removed again before returning nullopt;
  // left in place, it would be the oldest waiter and receive the next verdict for the pid.
  std::optional<VerdictMsg> keptVerdict(int64_t pid) {
    auto got = s.verdicts().registerOrTakeVerdict(pid);
    if (auto* m = std::get_if<VerdictMsg>(&got)) return *m;
    s.verdicts().unregisterVerdictWaiter(pid, std::get<std::shared_ptr<VerdictQueue>>(got));
    return std::nullopt;
  }
};

// One row's set-up. The tables fill it with designated initialisers, which C++ accepts only in the
// order the fields are declared, so moving a field breaks rows such as {.word = "trust",
// .trust_hook = true, .hooks_fail = true}. The defaults describe an approver that answers with an
// empty word, which counts as allow-once, and no hooks at all.
struct Scenario {
  // "hybrid" is accepted for the medium tier; "devconfirm" only for the low one, so on /usr/bin/x
  // it gives no-authenticator-for-tier:medium.
  std::string approver_kind = "hybrid";
  // The answer given along with an approval, which can still turn it into a refusal: "deny" and
  // "block" refuse, and so does the misspelt "Deny".
  std::string word;
  // When not empty, the approver fails with this text, and the reason becomes
  // "authenticator-error: " followed by it.
  std::string fail;
  // Without its flag a hook stays unset, and the expected reason says "unconfigured"; that is a
  // different case from a hook that is set and fails.
  bool trust_hook = false;
  bool trust_dir_hook = false;
  bool quarantine_hook = false;
  // Matters only along with one of the hook flags above, since it changes what an installed hook
  // returns.
  bool hooks_fail = false;
  bool failing_preauth = false;
  bool share_full = false;  // with failing_preauth: the tree's share is used up
  bool blocked = false;
  bool unanswered = false;  // the approver never answers; the bound is 1 s
  bool refuses = false;     // the operator answers no (the terminal confirmer's "n")
  bool audit_full = false;  // no audit entry can be written
};

// Must run after the Rig is built and before the first event. It replaces the whole approver list
// with one scripted approver, and expectTold() relies on finding that approver at index 0.
void apply(Rig& rig, const Scenario& c, std::vector<std::string>* hook_calls) {
  rig.audit->full = c.audit_full;
  auto a = std::make_shared<ScriptedApprover>(c.approver_kind, c.word);
  a->fail = c.fail;
  a->refuses = c.refuses;
  a->hold = c.unanswered;
  // The bound appears in the expected reason, "no answer within 1 s", so the two have to change
  // together.
  if (c.unanswered) rig.s.prompt_timeout = std::chrono::seconds(1);
  rig.s.auth = {a};
  // The scenario is copied into the hook because a caller may pass a temporary that is gone before
  // the hook runs. hook_calls is held by pointer, so the caller's vector has to live as long as
  // the rig handles events.
  auto hook = [c, hook_calls](std::string what) -> base::Status {
    // The call is noted before the failure is returned, so a row with hooks_fail still lists the
    // call, for example "trust /usr/bin/x".
    hook_calls->push_back(std::move(what));
    if (c.hooks_fail) return base::Fail("disk full");
    return base::Ok();
  };
  if (c.trust_hook) rig.s.on_always_trust = [hook](const std::string& p) { return hook("trust " + p); };
  if (c.trust_dir_hook) rig.s.on_trust_dir = [hook](const std::string& d) { return hook("trust-dir " + d); };
  if (c.quarantine_hook) {
    rig.s.on_quarantine = [hook](int64_t pid, const std::string& t) {
      return hook("quarantine " + std::to_string(pid) + " " + t);
    };
  }
  if (c.blocked) {
    BlockHooks bh;
    // Keeps the block list from sending a real signal to whatever process might hold the pid.
    bh.sigkill = [](pid_t, int) { return 0; };
    // The test pids have no /proc entry to resolve, so each pid is given the same binary, and
    // adding that binary below blocks them all.
    bh.resolve_binary = [](int64_t) { return std::string("/usr/bin/agent"); };
    rig.s.block = std::make_shared<Block>(nullptr, rig.s.log, bh);
    rig.s.block->AddBinary("/usr/bin/agent");
  }
}

// An approver whose approval was acted on is told the decision it came to
// (once), by its final record: an approval the log or the pre-authorisation
// then refuses is told as refused.
void expectTold(Rig& rig, const Scenario& c, bool allowed, const std::string& audit_kind, const std::string& reason) {
  auto a = std::dynamic_pointer_cast<ScriptedApprover>(rig.s.auth.at(0));
  ASSERT_TRUE(a);
  // A refusing word still counts as an answer: with word "deny" the approver is told "REFUSED". An
  // approver that said no itself, failed, or was never asked or never answered has no approval to
  // follow up, so it must have been told nothing.
  const bool answered = !a->Requests().empty() && c.fail.empty() && !c.refuses && !c.unanswered;
  EXPECT_EQ(a->Told(), answered ? std::vector<std::string>{DecidedEnd(allowed, audit_kind, reason)}
                                : std::vector<std::string>{});
}

// Pins the line an approver is shown for each kind of outcome. An approved.once reads the same
// whatever the reason, so a failed trust hook is not mentioned; trust.add tells a folder from a
// single path by the "trust-dir:" start of the reason. A refusal is bare for deny-once and
// quarantined for quarantine.add, and otherwise carries its reason.
TEST(Decision, EndLinesOfDecidedApprovals) {
  struct Case {
    bool allowed;
    std::string kind, reason, end;
  } cases[] = {
      {true, "approved.once", "allow-once", "approved once"},
      {true, "approved.once", "allow-once (trust hook failed: disk full)", "approved once"},
      {true, "trust.add", "trust.add", "approved: trusted from now on"},
      {true, "trust.add", "trust-dir:/work/a", "approved: folder trusted from now on"},
      {true, "approved", "user-approved", "approved once"},
      {false, "denied.once", "deny-once", "REFUSED"},
      {false, "quarantine.add", "quarantine.add", "REFUSED: quarantined"},
      {false, "quarantine.add", "deny-once (quarantine hook unconfigured)",
       "REFUSED: deny-once (quarantine hook unconfigured)"},
      {false, "", std::string(kReasonAuditUnwritable),
       "REFUSED: audit log cannot be written; refusing to approve unrecorded"},
      {false, "denied.once", "preauth-failed", "REFUSED: preauth-failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecidedEnd(c.allowed, c.kind, c.reason), c.end) << c.reason;
}

// Follows one kernel event through each way it can be decided. The audit entry and the verdict
// must carry the same reason; a pre-authorisation must exist just for what was allowed, and hooks
// must have run just where the row lists them.
TEST(KernelDecision, OutcomesAuditVerdictAndPreAuth) {
  // An example of how a row is derived: "trust-dir" on a write to /work/a//b/c cleans the path and
  // takes its parent, so the hook gets "trust-dir /work/a/b" and the reason is
  // trust-dir:/work/a/b. For /top the parent is the root, which is not trusted as a folder; the
  // hook stays uncalled and the event is allowed once.
  struct Case {
    const char* name;
    Scenario setup;
    EventKind kind;
    std::string target;
    // These describe the last audit entry. With an unwritable log there is no entry, so audit_kind
    // is empty, but the reason is still compared with the verdict's.
    std::string audit_kind, reason;
    bool allowed;
    std::string preauth;  // empty: none expected
    // The expected calls in order, in the form the hook in apply() writes them; leaving it out
    // means no hook may run.
    std::vector<std::string> hooks;
  } cases[] = {
      {"blocked binary", {.blocked = true}, EventKind::kFileOpen, "/tmp/a", "denied.once", "blocked", false, ""},
      {"rule allows a write", {}, EventKind::kFileWrite, "/tmp/a", "approved.once", "policy.auto-allow:tmp-auto-allow",
       true, "kernel-event-policy-auto-allow:tmp-auto-allow"},
      {"rule denies", {}, EventKind::kFileOpen, "/etc/shadow", "denied", "policy.deny:etc-deny", false, ""},
      {"configured write rule on a write", {}, EventKind::kFileWrite, "/secrets/k", "denied",
       "policy.deny:no-secrets", false, ""},
      {"configured write rule on a delete", {}, EventKind::kFileDelete, "/secrets/k", "denied",
       "policy.deny:no-secrets", false, ""},
      {"medium tier, terminal confirmer only", {.approver_kind = "devconfirm"}, EventKind::kExec, "/usr/bin/x",
       "denied.once", "no-authenticator-for-tier:medium", false, ""},
      {"low tier, terminal confirmer", {.approver_kind = "devconfirm", .word = "once"}, EventKind::kExec,
       "/work/low/x", "approved.once", "allow-once", true, "kernel-event-allow-once"},
      {"empty word", {}, EventKind::kExec, "/usr/bin/x", "approved.once", "allow-once", true,
       "kernel-event-allow-once"},
      {"approve", {.word = "approve"}, EventKind::kPtrace, "1234", "approved.once", "allow-once", true,
       "kernel-event-allow-once"},
      {"garbled word refuses", {.word = "Deny"}, EventKind::kExec, "/usr/bin/x", "denied.once", "deny-once", false,
       ""},
      {"deny", {.word = "deny"}, EventKind::kExec, "/usr/bin/x", "denied.once", "deny-once", false, ""},
      {"trust", {.word = "always", .trust_hook = true}, EventKind::kExec, "/usr/bin/x", "trust.add", "trust.add",
       true, "kernel-event-trust", {"trust /usr/bin/x"}},
      {"trust without hook", {.word = "trust"}, EventKind::kExec, "/usr/bin/x", "approved.once",
       "allow-once (trust hook unconfigured)", true, "kernel-event-trust"},
      {"trust hook fails", {.word = "trust", .trust_hook = true, .hooks_fail = true}, EventKind::kExec, "/usr/bin/x",
       "approved.once", "allow-once (trust hook failed: disk full)", true, "kernel-event-trust", {"trust /usr/bin/x"}},
      {"trust-dir", {.word = "trust-dir", .trust_dir_hook = true}, EventKind::kFileWrite, "/work/a//b/c",
       "trust.add", "trust-dir:/work/a/b", true, "kernel-event-trust-dir", {"trust-dir /work/a/b"}},
      {"trust-dir under /", {.word = "trust-dir", .trust_dir_hook = true}, EventKind::kFileOpen, "/top",
       "approved.once", "allow-once (folder-trust unavailable)", true, "kernel-event-trust-dir"},
      {"trust-dir hook fails", {.word = "trust-dir", .trust_dir_hook = true, .hooks_fail = true},
       EventKind::kFileOpen, "/work/a/b", "approved.once", "allow-once (trust-dir hook failed: disk full)", true,
       "kernel-event-trust-dir", {"trust-dir /work/a"}},
      {"block quarantines", {.word = "block", .quarantine_hook = true}, EventKind::kExec, "/usr/bin/x",
       "quarantine.add", "quarantine.add", false, "", {"quarantine 3999001 /usr/bin/x"}},
      {"quarantine without hook", {.word = "quarantine"}, EventKind::kExec, "/usr/bin/x", "quarantine.add",
       "deny-once (quarantine hook unconfigured)", false, ""},
      {"quarantine hook fails", {.word = "quarantine", .quarantine_hook = true, .hooks_fail = true},
       EventKind::kExec, "/usr/bin/x", "quarantine.add", "quarantine.add (action failed: disk full)", false, "",
       {"quarantine 3999001 /usr/bin/x"}},
      {"approver error", {.fail = "user denied"}, EventKind::kExec, "/usr/bin/x", "denied.once",
       "authenticator-error: user denied", false, ""},
      {"operator answers no", {.refuses = true}, EventKind::kExec, "/usr/bin/x", "denied.once", "deny-once", false,
       ""},
      {"failed pre-authorisation refuses", {.failing_preauth = true}, EventKind::kExec, "/usr/bin/x", "denied.once",
       "preauth-failed", false, ""},
      {"failed pre-authorisation of a rule allow", {.failing_preauth = true}, EventKind::kFileOpen, "/tmp/a",
       "denied.once", "preauth-failed", false, ""},
      {"rule allow past the tree's share", {.failing_preauth = true, .share_full = true}, EventKind::kFileOpen,
       "/tmp/a", "denied.once", "preauth-failed:share:preauth", false, ""},
      {"approval past the tree's share", {.failing_preauth = true, .share_full = true}, EventKind::kExec,
       "/usr/bin/x", "denied.once", "preauth-failed:share:preauth", false, ""},
      // Without its record no approval is given; refusals still refuse.
      {"rule allow, log unwritable", {.audit_full = true}, EventKind::kFileWrite, "/tmp/a", "",
       std::string(kReasonAuditUnwritable), false, ""},
      {"person's approval, log unwritable", {.audit_full = true}, EventKind::kExec, "/usr/bin/x", "",
       std::string(kReasonAuditUnwritable), false, ""},
      {"rule denies, log unwritable", {.audit_full = true}, EventKind::kFileOpen, "/etc/shadow", "",
       "policy.deny:etc-deny", false, ""},
      // Nor is anything trusted from then on.
      {"trust, log unwritable", {.word = "trust", .trust_hook = true, .audit_full = true}, EventKind::kExec,
       "/usr/bin/x", "", std::string(kReasonAuditUnwritable), false, ""},
      {"trust-dir, log unwritable", {.word = "trust-dir", .trust_dir_hook = true, .audit_full = true},
       EventKind::kFileWrite, "/work/a/b/c", "", std::string(kReasonAuditUnwritable), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, since all cases use the same pid and would otherwise find each
    // other's verdicts, entries and pre-authorisations.
    Rig rig(c.setup.failing_preauth, c.setup.share_full);
    std::vector<std::string> hooks;
    apply(rig, c.setup, &hooks);
    // The broker reads the clock somewhere between these two readings, so expires_at must lie
    // between before + 60 s and after + 60 s. That avoids a guessed tolerance on a slow machine.
    base::Time before = base::Now();
    rig.kernel(c.kind, kPid, c.target);
    base::Time after = base::Now();

    auto entries = rig.audit->Entries();
    // An approval is recorded before it takes effect: one whose
    // pre-authorisation then fails is recorded again, refused, and one whose
    // trust-list write fails again, allowed once.
    const bool trust_failed = c.setup.hooks_fail && c.audit_kind == "approved.once";
    // Two entries for "trust hook fails": trust.add, then approved.once. "quarantine hook fails"
    // also sets hooks_fail, but its kind is quarantine.add, so trust_failed is false and one entry
    // is expected; the failure is part of that entry's reason.
    ASSERT_EQ(entries.size(), c.setup.audit_full ? 0u : c.setup.failing_preauth || trust_failed ? 2u : 1u);
    if (c.setup.failing_preauth) EXPECT_TRUE(entries[0].kind.starts_with("approved")) << entries[0].kind;
    if (trust_failed) EXPECT_EQ(entries[0].kind, "trust.add");
    for (const auto& e : entries) {
      EXPECT_EQ(e.pid, kPid);
      EXPECT_EQ(e.target, c.target);
      // File events are recorded under the scope file.open whatever their kind, writes and deletes
      // included; only exec and ptrace keep a scope of their own. The permission road differs: it
      // records the scope the caller named.
      EXPECT_EQ(e.scope, enforcer::String(c.kind) == "exec"    ? "exec"
                         : enforcer::String(c.kind) == "ptrace" ? "ptrace"
                                                                : "file.open");
    }
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().kind, c.audit_kind);
      EXPECT_EQ(entries.back().reason, c.reason);
      // A person's approval records the approver that gave it.
      const bool by_person = c.allowed && !c.preauth.starts_with("kernel-event-policy");
      // Approvals by a rule and refusals of every sort leave auth_kind empty, even when a person
      // gave the refusing word.
      EXPECT_EQ(entries.back().auth_kind, by_person ? c.setup.approver_kind : "");
    }
    // No one waits on this pid, so the verdict must have been kept for a later caller to take.
    auto v = rig.keptVerdict(kPid);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->allowed, c.allowed);
    EXPECT_EQ(v->reason, c.reason);
    // With an unwritable log the trust rows expect an empty list although the hook is installed:
    // the record has to succeed before anything is added to the trust list.
    EXPECT_EQ(hooks, c.hooks);
    expectTold(rig, c.setup, c.allowed, c.audit_kind, c.reason);

    auto pre = rig.preAuths();
    if (c.preauth.empty() || c.setup.failing_preauth) {
      EXPECT_TRUE(pre.empty());
    } else {
      ASSERT_EQ(pre.size(), 1u);
      // The reason follows the word that was given, not how it turned out: a "trust" whose hook
      // failed is audited as approved.once but still pre-authorised as kernel-event-trust.
      EXPECT_EQ(pre[0].reason, c.preauth);
      EXPECT_EQ(pre[0].pid, kPid);
      EXPECT_EQ(pre[0].kind, c.kind);  // the event's own kind
      EXPECT_EQ(pre[0].target, c.target);
      EXPECT_GE(pre[0].expires_at, before + 60s);
      EXPECT_LE(pre[0].expires_at, after + 60s);
    }
    // A tree past its share is reported by the enforcer, once a minute, not
    // by a line for each refusal.
    if (c.setup.share_full) {
      EXPECT_FALSE(rig.logs->Contains("pre-authorisation failed"));
    } else if (c.setup.failing_preauth) {
      // Any other failure does leave a line in the log, with its cause.
      EXPECT_TRUE(rig.logs->Contains("map full"));
    }
  }
}

// A refusal the kernel made for good (a watched process's datagram to port
// 443, dropped on its way out) is recorded for its process, and no one is
// asked: no answer could undo it.
TEST(KernelDecision, RefusalsTheKernelMadeForGoodAreRecordedNotAsked) {
  Rig rig;
  std::vector<std::string> hooks;
  // The approver is reachable and would approve, so an empty request list below means the broker
  // chose not to ask, not that it had no one to ask.
  apply(rig, {.word = "once"}, &hooks);
  auto approver = std::dynamic_pointer_cast<ScriptedApprover>(rig.s.auth[0]);
  auto ev = std::make_shared<enforcer::Event>();
  ev->kind = EventKind::kNetConnect;
  ev->pid = kPid;
  ev->target = "10.0.0.9:443";
  // This field makes the event final. A kNetConnect without it is not decided or recorded at all,
  // as UndecidedEventsLeaveNoTrace shows. Its text becomes the audit reason unchanged. The event
  // is built by hand because Rig::kernel() has no parameter for it.
  ev->refused = "quic.udp-443-dropped";
  rig.s.HandleKernelEvent(base::Context::Background(), ev);
  auto entries = rig.audit->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "denied.once");
  EXPECT_EQ(entries[0].reason, "quic.udp-443-dropped");
  EXPECT_EQ(entries[0].pid, kPid);
  EXPECT_EQ(entries[0].target, "10.0.0.9:443");
  EXPECT_TRUE(approver->Requests().empty());
  EXPECT_TRUE(rig.preAuths().empty());
}

// An approver the tier does not accept is never asked whether it is
// reachable (a question that may cost a helper round trip on every refusal);
// the one the tier accepts is asked once and decides.
TEST(KernelDecision, OnlyApproversTheTierAcceptsAreAskedIfAvailable) {
  // The confirmer is first in the list and the hybrid second. For a medium target the broker has
  // to step over the first without a question; for a low one the first is accepted and the second
  // is not reached. The two counts tell these paths apart even where the reason is the same.
  struct Case {
    const char* name;
    std::string target;  // "/work/low/**" is low tier, the rest medium
    bool hybrid_available;
    int confirmer_asked, hybrid_asked;
    std::string reason;
  } cases[] = {
      {"medium, confirmer passed over, hybrid decides", "/usr/bin/x", true, 0, 1, "allow-once"},
      {"medium, hybrid unreachable", "/usr/bin/x", false, 0, 1, "no-authenticator-for-tier:medium"},
      {"low, confirmer first in line decides", "/work/low/x", true, 1, 0, "allow-once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto confirmer = std::make_shared<ScriptedApprover>("devconfirm", "once");
    auto hybrid = std::make_shared<ScriptedApprover>("hybrid", "once");
    hybrid->available = c.hybrid_available;
    // The order is part of the test: with the hybrid first, the confirmer would not be reached and
    // its count of 0 would prove nothing.
    rig.s.auth = {confirmer, hybrid};
    rig.kernel(EventKind::kExec, kPid, c.target);
    EXPECT_EQ(confirmer->availability_asked.load(), c.confirmer_asked);
    EXPECT_EQ(hybrid->availability_asked.load(), c.hybrid_asked);
    auto v = rig.keptVerdict(kPid);
    ASSERT_TRUE(v.has_value());
    // An approver that fits the tier but cannot be reached gives the same reason as having none
    // for the tier.
    EXPECT_EQ(v->reason, c.reason);
  }
}

// Some events are not the broker's to decide: a plain connect, a bpf event, an exec without a
// target, and a null pointer. They must pass without an audit entry or a verdict, since a stray
// verdict would be handed to the next caller that waits on the pid.
TEST(KernelDecision, UndecidedEventsLeaveNoTrace) {
  Rig rig;
  // An empty word approves, so a prompt raised by mistake would show up as an approval in the
  // audit log.
  rig.s.auth = {std::make_shared<ScriptedApprover>("hybrid", "")};
  rig.kernel(EventKind::kNetConnect, kPid, "1.2.3.4:443");
  rig.kernel(EventKind::kBpf, kPid, "prog");
  rig.kernel(EventKind::kExec, kPid, "");
  rig.s.HandleKernelEvent(base::Context::Background(), nullptr);
  EXPECT_TRUE(rig.audit->Entries().empty());
  EXPECT_FALSE(rig.keptVerdict(kPid).has_value());
}

TEST(KernelDecision, RepeatsCoalesceIntoTheOpenPrompt) {
  Rig rig;
  auto a = std::make_shared<ScriptedApprover>("hybrid", "once");
  // Prompts stay open until Release(), which gives the repeats below an open prompt to join.
  a->hold = true;
  rig.s.auth = {a};
  using enforcer::FileAccess;
  // Runs on its own thread because the call blocks on the held prompt. A std::jthread joins when
  // destroyed, so a failed assertion that leaves the test early does not end the process.
  std::jthread first([&] { rig.kernel(EventKind::kFileOpen, kPid, "/work/f", FileAccess::kWrite); });
  // The prompt must be open before the repeats are sent; sent earlier, a repeat could become the
  // first event and open a prompt itself.
  ASSERT_TRUE(a->WaitPrompts(1));
  // Same pid, same access, same target.
  rig.kernel(EventKind::kFileOpen, kPid, "/work/f", FileAccess::kWrite);
  // A kFileWrite with no access set joins the prompt of an open for writing: the two count as the
  // same access, so kind alone does not make a new prompt.
  rig.kernel(EventKind::kFileWrite, kPid, "/work/f");
  EXPECT_TRUE(rig.audit->Entries().empty());
  // Another pid prompts on its own, and so does another access to the file:
  // each approval grants only what its prompt showed.
  std::jthread second([&] { rig.kernel(EventKind::kFileOpen, kPid2, "/work/f", FileAccess::kWrite); });
  // Waiting for each prompt before starting the next thread fixes the order of the requests, which
  // the checks on reqs[0] and reqs[2] depend on.
  ASSERT_TRUE(a->WaitPrompts(2));
  std::jthread third([&] { rig.kernel(EventKind::kFileOpen, kPid, "/work/f", FileAccess::kRead); });
  ASSERT_TRUE(a->WaitPrompts(3));
  a->Release();
  first.join();
  second.join();
  third.join();
  auto entries = rig.audit->Entries();
  // Five events came in, but two joined the first prompt, so three decisions are recorded and the
  // log counts coalesced_retries=2.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(rig.logs->Contains("coalesced_retries=2"));
  auto reqs = a->Requests();
  EXPECT_EQ(reqs[0].title, "quorvance: approve kernel-denied file.write");
  EXPECT_EQ(reqs[0].detail,
            "file.write /work/f (pid 3999001) — kernel blocked; approving lets this process alone write it (not "
            "delete, rename or change its attributes) for 60 s, not its children");
  EXPECT_EQ(reqs[2].title, "quorvance: approve kernel-denied file.read");
  EXPECT_EQ(reqs[2].detail,
            "file.read /work/f (pid 3999001) — kernel blocked; approving lets this process alone read it for 60 s, "
            "not its children");
  // Each approval pre-authorises its own access alone.
  std::map<std::pair<int64_t, FileAccess>, int> got;
  // Counted by pid and access because the order in which the three threads finish is not fixed.
  for (const auto& p : rig.preAuths()) got[{p.pid, p.access}]++;
  const std::map<std::pair<int64_t, FileAccess>, int> want = {
      {{kPid, FileAccess::kWrite}, 1}, {{kPid2, FileAccess::kWrite}, 1}, {{kPid, FileAccess::kRead}, 1}};
  EXPECT_EQ(got, want);
  // The key is released: the retry prompts again.
  rig.kernel(EventKind::kFileOpen, kPid, "/work/f", FileAccess::kWrite);
  // Were the key still held, this call would be swallowed as a repeat and the count would stay at
  // 3.
  EXPECT_EQ(a->Requests().size(), 4u);
}

// An approval is bound to what its prompt showed: the process (by its
// start) and, for an exec, the program as it was when refused or asked
// about; one put in its place while the prompt is open is not approved.
TEST(KernelDecision, ApprovalsKeepTheProcessAndTheProgramTheyShowed) {
  Rig rig;
  auto a = std::make_shared<ScriptedApprover>("hybrid", "once");
  rig.s.auth = {a};
  // The event carries this identity itself, and it has to reach the pre-authorisation unchanged
  // rather than be looked up again from the path.
  const enforcer::FileId refused{8 << 20 | 1, 4242, 17};
  rig.kernel(EventKind::kExec, kPid, "/work/tool", enforcer::FileAccess::kNone, 5150, refused);
  ASSERT_EQ(rig.preAuths().size(), 1u);
  EXPECT_EQ(rig.preAuths()[0].start_ticks, 5150u);
  EXPECT_EQ(rig.preAuths()[0].file, refused);
  ASSERT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(a->Requests()[0].detail,
            "exec /work/tool (pid 3999001) — kernel blocked; approving lets this process alone run this very file (a "
            "changed or replaced one is asked again) for 60 s, not its children");

  // Real files are needed here: decidePermission() is given only a pid, a scope and a path, so the
  // broker has to read the program's identity from disk.
  char dir_tmpl[] = "/tmp/qv-decide-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl, prog = dir + "/prog", other = dir + "/other";
  ASSERT_TRUE(base::WriteFileAtomic(prog, "one", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(other, "two", 0755));
  // Taken before the question is asked, as the value the pre-authorisation must hold after the
  // swap.
  const auto asked = enforcer::FileIdOf(prog);
  ASSERT_TRUE(asked);
  // Only now put on hold, so that the first approval above went straight through and this second
  // prompt stays open during the swap.
  a->hold = true;
  PermissionResult r;
  // The test's own pid, because the broker reads the start time of a live process here, and the
  // last check compares it with proc::processStartTime().
  const int64_t me = getpid();
  // The thread writes r, so it may be read only after the join below.
  std::jthread ask([&] { r = rig.s.decidePermission(base::Context::Background(), me, "exec", prog); });
  ASSERT_TRUE(a->WaitPrompts(2));
  // Renaming over the program keeps its path but puts a different file behind it, which is the
  // change the approval must not follow.
  ASSERT_EQ(::rename(other.c_str(), prog.c_str()), 0);
  a->Release();
  ask.join();
  EXPECT_TRUE(r.approved);
  ASSERT_EQ(rig.preAuths().size(), 2u);
  EXPECT_EQ(rig.preAuths()[1].file, asked) << "the approval follows the program put in its place";
  // Shows that the swap did change the identity; without it the check above could pass on an
  // unchanged file.
  EXPECT_NE(enforcer::FileIdOf(prog), asked);
  EXPECT_EQ(rig.preAuths()[1].start_ticks, proc::processStartTime(me));
  std::filesystem::remove_all(dir);
}

// Two callers wait on one pid and two verdicts arrive. Each verdict must go to one waiter, the one
// that registered first, and must not be given to both.
TEST(KernelDecision, VerdictGoesToTheOldestWaiter) {
  Rig rig;
  // Starts a waiter on a thread that writes its result through out, so the result must outlive the
  // thread; it may be read once the thread has been joined.
  auto wait = [&](VerdictWaiters::WaitResult* out) {
    return std::jthread([&rig, out] { *out = rig.s.verdicts().WaitVerdict(base::Context::Background(), kPid, 60s); });
  };
  // Polls until the broker has n waiters for the pid. The 30 s limit is shorter than the waiters'
  // own 60 s, so a count that never comes true fails the assertion before the waiters run out.
  auto waitCount = [&](size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (rig.s.verdicts().waiterCount(kPid) == n) return true;
      std::this_thread::yield();
    }
    return false;
  };
  VerdictWaiters::WaitResult r1{}, r2{};
  auto w1 = wait(&r1);
  // The first waiter must be registered before the second thread starts, or which of them is older
  // would be left to the scheduler.
  ASSERT_TRUE(waitCount(1));
  auto w2 = wait(&r2);
  ASSERT_TRUE(waitCount(2));
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/a");
  w1.join();
  EXPECT_EQ(r1.outcome, VerdictWaiters::WaitOutcome::kVerdict);
  EXPECT_TRUE(r1.msg.allowed);
  EXPECT_EQ(r1.msg.reason, "policy.auto-allow:tmp-auto-allow");
  // Delivery takes the served waiter off the list, so one is left and the next verdict can only go
  // to the second.
  ASSERT_TRUE(waitCount(1));
  rig.kernel(EventKind::kFileOpen, kPid, "/etc/shadow");
  w2.join();
  EXPECT_FALSE(r2.msg.allowed);
  EXPECT_EQ(r2.msg.reason, "policy.deny:etc-deny");
}

// Gives the same assessment for every event. The test keeps a pointer and changes the assessment
// between events, which is enough to switch from divergent to silent.
struct FakeCorrelator : Correlator {
  Assessment a;
  base::Result<Assessment> Evaluate(const base::Context&, const std::string&, const enforcer::Event&) override {
    return a;
  }
};

// Walks one session through its life on a single rig, so the steps depend on each other: the
// request indexes and the later WaitPrompts(2) count prompts from the earlier steps.
TEST(KernelDecision, SessionsPreApprovalsEscalationAndSessionEnd) {
  Rig rig;
  rig.s.sessions = std::make_shared<SessionStore>();
  rig.s.sessions->Register(kPid, "s1", "refactor");
  // Turns the session id into the actor that is recorded, so session s1 is audited as member:s1.
  rig.s.resolve_actor = [](const std::string& id) { return "member:" + id; };
  auto a = std::make_shared<ScriptedApprover>("hybrid", "once");
  rig.s.auth = {a};

  // A pre-approval allows the follow-up once, without a prompt.
  rig.s.preApprovals().add("s1", "/work/report.md");
  rig.kernel(EventKind::kFileWrite, kPid, "/work/report.md");
  auto e = rig.audit->Entries().back();
  EXPECT_EQ(e.reason, "intent.pre-approved");
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.session_label, "refactor");
  EXPECT_EQ(e.actor, "member:s1");
  // A pre-approval uses the same reason in the pre-authorisation as in the audit entry, with no
  // kernel-event prefix.
  EXPECT_EQ(rig.preAuths().back().reason, "intent.pre-approved");
  // The session's processes share one share of the kernel's room.
  EXPECT_EQ(rig.preAuths().back().session_id, "s1");
  EXPECT_TRUE(a->Requests().empty());

  // A divergent assessment turns an auto-allow into a prompt.
  auto corr = std::make_shared<FakeCorrelator>();
  // The first text ends up in the prompt's title and the last in its detail after "intent-plane:".
  // The recommendation is deny_once, yet the event is not refused outright: a person is asked, and
  // the answer "once" allows it.
  corr->a = {"write outside the declared files", false, "deny_once", "no intent covers /tmp"};
  rig.s.correlator = corr;
  // The auto-allow rule for /tmp covers this target, so any prompt comes from the correlator
  // alone.
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/x");
  ASSERT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(a->Requests()[0].title, "quorvance: intent divergence — write outside the declared files");
  EXPECT_EQ(a->Requests()[0].detail,
            "file.read /tmp/x (pid 3999001) — kernel blocked; approving lets this process alone read it for 60 s, not "
            "its children\nintent-plane: no intent covers /tmp");
  EXPECT_EQ(a->Requests()[0].session_id, "s1");
  EXPECT_EQ(rig.audit->Entries().back().reason, "allow-once");
  EXPECT_EQ(rig.preAuths().back().session_id, "s1");
  // A silent assessment leaves the auto-allow alone.
  corr->a.silent = true;
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/y");
  EXPECT_EQ(rig.audit->Entries().back().reason, "policy.auto-allow:tmp-auto-allow");
  EXPECT_EQ(rig.preAuths().back().target, "/tmp/y");
  EXPECT_EQ(rig.preAuths().back().session_id, "s1");
  rig.kernel(EventKind::kFileOpen, 4242, "/tmp/z");
  EXPECT_EQ(rig.preAuths().back().target, "/tmp/z");
  EXPECT_EQ(rig.preAuths().back().session_id, "") << "a process of no session";
  // Taken out so that the next prompt is an ordinary one and the session's end is the only thing
  // that can finish it.
  rig.s.correlator = nullptr;

  // The session ending while its prompt is open ends the prompt at once.
  a->hold = true;
  std::jthread t([&] { rig.kernel(EventKind::kExec, kPid, "/usr/bin/make"); });
  // The second prompt, since the divergence above raised the first. The session must not end
  // before this prompt is open, or there would be nothing to cut short.
  ASSERT_TRUE(a->WaitPrompts(2));
  EXPECT_TRUE(rig.s.EndSession("s1"));
  t.join();
  EXPECT_EQ(rig.audit->Entries().back().reason, "session.ended");
  // Earlier events for this pid left verdicts that no one took; the one found here is the latest,
  // so a newer verdict replaces an older one.
  EXPECT_EQ(rig.keptVerdict(kPid)->reason, "session.ended");
}

TEST(KernelDecision, DeferrableScopesWaitThePendingLifetime) {
  Rig rig;
  auto a = std::make_shared<ScriptedApprover>("hybrid", "once");
  a->hold = true;  // never answers: the prompt ends with its time-out
  rig.s.auth = {a};
  // Exec is marked as deferrable with a lifetime of 1 ms. The reason "no answer within 1ms" proves
  // that this bound was used and not the rig's prompt_timeout of 60 s, which is also why the call
  // can run on the test's own thread.
  rig.s.SetDeferral(DeferralConfig{0s, 1ms, std::map<std::string, bool>{{"exec", true}}});
  rig.kernel(EventKind::kExec, kPid, "/usr/bin/x");
  EXPECT_EQ(rig.audit->Entries().back().reason, "no answer within 1ms");
  EXPECT_TRUE(rig.logs->Contains("kernel decision deferred"));
}

// The same decisions asked for by a caller, where the answer comes back as a reply. This road has
// its own rules: approvals by a rule or a trusted path are audited as approved and pre-authorise
// nothing, while a person's approval is pre-authorised as v0-permission. The word trust-dir only
// approves once. An approver's error, plain no or missing answer is audited as denied, and a
// refusing word as denied.once.
TEST(PermissionDecision, OutcomesAndReplies) {
  struct Case {
    const char* name;
    Scenario setup;
    int64_t pid;
    std::string scope, target;
    // 400 means the question was incomplete, 403 that it was refused, and 200 that it was
    // approved.
    int status;
    // tier and rule stay empty when the decision falls before the policy is consulted, as for a
    // blocked binary or a trusted path. A rule's refusal still reports a tier: no-secrets,
    // configured with an empty one, gives medium.
    std::string reason, tier, rule, audit_kind, preauth;
    std::string error = {};
  } cases[] = {
      {"pid 0", {}, 0, "exec", "/x", 400, "", "", "", "", "", "pid, scope, and target are required"},
      {"negative pid", {}, -4, "exec", "/x", 400, "", "", "", "", "", "pid, scope, and target are required"},
      {"no scope", {}, kPid, "", "/x", 400, "", "", "", "", "", "pid, scope, and target are required"},
      {"no target", {}, kPid, "exec", "", 400, "", "", "", "", "", "pid, scope, and target are required"},
      {"blocked", {.blocked = true}, kPid, "exec", "/x", 403, "blocked", "", "", "denied.once", ""},
      {"trusted path", {}, kPid, "exec", "/opt/trusted/tool", 200, "policy.trusted", "", "", "approved", ""},
      {"trusted path read", {}, kPid, "file.read", "/opt/trusted/tool", 200, "policy.trusted", "", "", "approved", ""},
      {"trusted path write is asked", {}, kPid, "file.write", "/opt/trusted/tool", 200, "allow-once", "medium", "",
       "approved.once", "v0-permission"},
      {"trusted path delete is asked", {.word = "deny"}, kPid, "file.unlink", "/opt/trusted/tool", 403, "deny-once",
       "medium", "", "denied.once", ""},
      {"trusted path open is asked", {}, kPid, "file.open", "/opt/trusted/tool", 200, "allow-once", "medium", "",
       "approved.once", "v0-permission"},
      {"rule allows a read", {}, kPid, "file.read", "/tmp/a", 200, "policy.auto-allow:tmp-auto-allow", "low",
       "tmp-auto-allow", "approved", ""},
      {"configured write rule", {}, kPid, "file.write", "/secrets/k", 403, "policy.deny:no-secrets", "medium",
       "no-secrets", "denied", ""},
      {"configured write rule on unlink", {}, kPid, "file.unlink", "/secrets/k", 403, "policy.deny:no-secrets",
       "medium", "no-secrets", "denied", ""},
      {"no approver", {.approver_kind = "devconfirm"}, kPid, "exec", "/usr/bin/x", 403,
       "no-authenticator-for-tier:medium", "medium", "", "denied.once", ""},
      {"allow once", {}, kPid, "file.create", "/work/n", 200, "allow-once", "medium", "", "approved.once",
       "v0-permission"},
      {"trust-dir approves once", {.word = "trust-dir", .trust_dir_hook = true}, kPid, "exec", "/work/a/b", 200,
       "allow-once", "medium", "", "approved.once", "v0-permission"},
      {"trust without hook", {.word = "trust"}, kPid, "exec", "/usr/bin/x", 200, "trust.add", "medium", "",
       "approved.once", "v0-permission"},
      {"trust", {.word = "trust", .trust_hook = true}, kPid, "exec", "/usr/bin/x", 200, "trust.add", "medium", "",
       "trust.add", "v0-permission"},
      {"block", {.word = "block", .quarantine_hook = true}, kPid, "exec", "/usr/bin/x", 403, "quarantine.add",
       "medium", "", "quarantine.add", ""},
      {"deny", {.word = "deny"}, kPid, "exec", "/usr/bin/x", 403, "deny-once", "medium", "", "denied.once", ""},
      {"prompt error", {.fail = "user denied"}, kPid, "exec", "/usr/bin/x", 403, "authenticator-error: user denied",
       "medium", "", "denied", ""},
      {"operator answers no", {.refuses = true}, kPid, "exec", "/usr/bin/x", 403, "deny-once", "medium", "",
       "denied", ""},
      {"unanswered", {.unanswered = true}, kPid, "exec", "/usr/bin/x", 403, "no answer within 1 s", "medium", "",
       "denied", ""},
      {"failed pre-authorisation", {.failing_preauth = true}, kPid, "exec", "/usr/bin/x", 403, "preauth-failed",
       "medium", "", "denied.once", ""},
      {"pre-authorisation past the tree's share", {.failing_preauth = true, .share_full = true}, kPid, "exec",
       "/usr/bin/x", 403, "preauth-failed:share:preauth", "medium", "", "denied.once", ""},
      // Without its record no approval is given; refusals still refuse.
      {"rule allow, log unwritable", {.audit_full = true}, kPid, "file.read", "/tmp/a", 403,
       std::string(kReasonAuditUnwritable), "low", "tmp-auto-allow", "", ""},
      {"allow once, log unwritable", {.audit_full = true}, kPid, "file.create", "/work/n", 403,
       std::string(kReasonAuditUnwritable), "medium", "", "", ""},
      {"rule denies, log unwritable", {.audit_full = true}, kPid, "file.write", "/secrets/k", 403,
       "policy.deny:no-secrets", "medium", "no-secrets", "", ""},
      {"trust, log unwritable", {.word = "trust", .trust_hook = true, .audit_full = true}, kPid, "exec",
       "/usr/bin/x", 403, std::string(kReasonAuditUnwritable), "medium", "", "", ""},
      {"trust hook fails", {.word = "trust", .trust_hook = true, .hooks_fail = true}, kPid, "exec", "/usr/bin/x",
       200, "allow-once (trust hook failed: disk full)", "medium", "", "approved.once", "v0-permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.setup.failing_preauth, c.setup.share_full);
    std::vector<std::string> hooks;
    apply(rig, c.setup, &hooks);
    // Set for every case, so the rows under /opt/trusted/ show that the scope matters too: exec
    // and file.read pass as policy.trusted, while write, unlink and open of the same path still go
    // to a person.
    rig.s.is_trusted = [](const std::string& p) { return p.starts_with("/opt/trusted/"); };
    PermissionResult r = rig.s.decidePermission(base::Context::Background(), c.pid, c.scope, c.target);
    EXPECT_EQ(r.status, c.status);
    // An incomplete question is turned away before anything is decided, so there must be no audit
    // entry and the checks below do not apply.
    if (c.status == 400) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(rig.audit->Entries().empty());
      continue;
    }
    EXPECT_EQ(r.approved, c.status == 200);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.tier, c.tier);
    EXPECT_EQ(r.rule, c.rule);
    auto entries = rig.audit->Entries();
    // Nothing is trusted without its record; a trust whose write fails is
    // recorded again as allowed once.
    if (c.setup.audit_full) EXPECT_TRUE(hooks.empty());
    const bool trust_failed = c.setup.hooks_fail && c.audit_kind == "approved.once";
    ASSERT_EQ(entries.size(), c.setup.audit_full ? 0u : c.setup.failing_preauth || trust_failed ? 2u : 1u);
    // Both rows with a failing pre-authorisation are approved by a person, so the first entry is
    // exactly approved.once; the refusal that follows it is the last entry.
    if (c.setup.failing_preauth) EXPECT_EQ(entries[0].kind, "approved.once");
    if (trust_failed) EXPECT_EQ(entries[0].kind, "trust.add");
    for (const auto& e : entries) EXPECT_EQ(e.scope, c.scope);
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().kind, c.audit_kind);
      // Pre-authorisation as v0-permission marks the rows a person approved, and only those name
      // the approver's kind.
      EXPECT_EQ(entries.back().auth_kind, c.preauth == "v0-permission" && !c.setup.failing_preauth
                                              ? c.setup.approver_kind
                                              : "");
    }
    auto pre = rig.preAuths();
    if (c.preauth.empty() || c.setup.failing_preauth) {
      EXPECT_TRUE(pre.empty());
    } else {
      ASSERT_EQ(pre.size(), 1u);
      EXPECT_EQ(pre[0].reason, c.preauth);
      EXPECT_EQ(pre[0].kind, scopeToKind(c.scope));
      // The access the scope named ("file.open" reads), nothing wider.
      EXPECT_EQ(pre[0].access, enforcer::AccessOfScope(c.scope));
    }
    // This road never hands its verdict to the waiters.
    EXPECT_FALSE(rig.keptVerdict(c.pid).has_value());
    expectTold(rig, c.setup, c.status == 200, c.audit_kind, c.reason);
  }
  PermissionResult reply{200, true, "allow-once", "medium", "", ""};
  // The status travels outside the JSON, and the empty rule and error are left out of it.
  EXPECT_EQ(reply.ToJSON(), R"({"approved":true,"reason":"allow-once","tier":"medium"})");
}

// The caller of a prompt about one of its processes withdraws it (before it
// hangs up); prompts about other processes stay open.
TEST(PermissionDecision, ACallerWithdrawsThePromptsAboutItsProcess) {
  Rig rig;
  auto a = std::make_shared<ScriptedApprover>("hybrid", "");
  a->hold = true;
  rig.s.auth = {a};
  // std::launch::async forces a thread of its own; a deferred call would not start until get(),
  // and the prompt waited for below would never open.
  auto asked = std::async(std::launch::async, [&] {
    return rig.s.decidePermission(base::Context::Background(), kPid, "exec", "/usr/bin/x");
  });
  ASSERT_TRUE(a->WaitPrompts(1));
  EXPECT_EQ(rig.s.withdrawProcessPrompts(kPid2), 0u);
  // Withdrawing another process's prompts must leave this one undecided. A wait of zero only looks
  // at the state and does not block.
  EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(rig.s.withdrawProcessPrompts(kPid), 1u);
  // Returns because the withdrawal ended the prompt; the approver is still on hold and gives no
  // answer.
  PermissionResult r = asked.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.approved);
  EXPECT_EQ(rig.s.withdrawProcessPrompts(kPid), 0u);  // nothing left open
}

// Asked without a prompt, the broker decides what needs no person as usual
// and otherwise only says a person would be asked: nobody is, nothing is
// audited.
TEST(PermissionDecision, WithoutPromptOnlySaysAPersonWouldBeAsked) {
  struct Case {
    const char* name;
    std::string approver_kind, target;
    int status;
    std::string reason, audit_kind;  // audit_kind empty: no entry
  } cases[] = {
      {"rule denies", "hybrid", "/etc/shadow", 403, "policy.deny:etc-deny", "denied"},
      {"no approver", "devconfirm", "/usr/bin/x", 403, "no-authenticator-for-tier:medium", "denied.once"},
      {"a person decides", "hybrid", "/usr/bin/x", 202, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Would approve if it were asked, so a prompt raised by mistake would turn the refusal checked
    // below into an approval.
    auto a = std::make_shared<ScriptedApprover>(c.approver_kind, "once");
    rig.s.auth = {a};
    // The last argument forbids a prompt. Where a person would be needed, the reply is status 202
    // with prompt_needed set and no reason.
    PermissionResult r = rig.s.decidePermission(base::Context::Background(), kPid, "exec", c.target, false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.approved);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.prompt_needed, c.status == 202);
    EXPECT_TRUE(a->Requests().empty());
    auto entries = rig.audit->Entries();
    if (c.audit_kind.empty()) {
      EXPECT_TRUE(entries.empty());
      // The reply names where the prompt would appear, passkey-page, and not the approver's kind,
      // hybrid.
      EXPECT_EQ(r.ToJSON(), R"({"approved":false,"tier":"medium","prompt":true,"approver":"passkey-page"})");
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].kind, c.audit_kind);
    }
  }
}

// The place a supervisor names for a prompt, by the approver it goes to.
TEST(PermissionDecision, PromptPlaceOfEachApprover) {
  Rig rig;
  // Has the same kind as the next approver in the table. The broker must recognise the console by
  // being the very object set as s.console: the one gives paired-console, the other security-key.
  auto console = std::make_shared<ScriptedApprover>("hardware-key", "once");
  rig.s.console = console;
  struct Case {
    std::shared_ptr<auth::Authenticator> approver;
    const char* place;
  } cases[] = {
      {console, "paired-console"},
      {std::make_shared<ScriptedApprover>("hardware-key", "once"), "security-key"},
      {std::make_shared<ScriptedApprover>("hybrid", "once"), "passkey-page"},
      {std::make_shared<ScriptedApprover>("devconfirm", "once"), "daemon-terminal"},
      {std::make_shared<ScriptedApprover>("unknown", "once"), ""},
      {nullptr, ""},
  };
  // An unknown kind and a null approver both give an empty place.
  for (const auto& c : cases) EXPECT_EQ(rig.s.PromptPlace(c.approver), c.place) << c.place;
}

}  // namespace
}  // namespace quorvance::broker

namespace quorvance::broker {
namespace {

// The whole road into the real, signed audit log.
TEST(KernelDecision, EndToEndIntoTheAuditLog) {
  base::TempDir dir;
  std::string path = dir.Join("audit.log");
  // Opened with a freshly generated signing key, so the run depends on no key from outside.
  auto log = audit::Log::Open(path, crypto::Ed25519Generate().private_key);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  // Ownership moves into a shared pointer because both the Server and the test use the log: the
  // test has to close it once the events are through.
  std::shared_ptr<audit::Log> alog = std::move(*log);
  Rig rig;
  // Replaces the recording audit, so rig.audit stays empty in this test and the entries are read
  // back from the file.
  rig.s.audit = alog;
  rig.s.sessions = std::make_shared<SessionStore>();
  rig.s.sessions->Register(kPid, "s9", "e2e");
  auto hw = std::make_shared<ScriptedApprover>("hardware-key", "allow-once");
  // Would refuse if it were asked, so the approval of the first event also shows that it was
  // passed over.
  auto term = std::make_shared<ScriptedApprover>("devconfirm", "deny");
  rig.s.auth = {term, hw};  // tier "medium": the terminal confirmer is passed over

  // One event for each way to a decision: a person approves, a rule allows, a rule refuses. Only
  // the first may reach an approver.
  rig.kernel(EventKind::kExec, kPid, "/usr/bin/curl");
  rig.kernel(EventKind::kFileWrite, kPid, "/tmp/out");
  rig.kernel(EventKind::kFileOpen, kPid, "/etc/shadow");
  // The log must be closed without an error before Verify and Read go over the file.
  ASSERT_TRUE(alog->Close());

  EXPECT_TRUE(term->Requests().empty());
  ASSERT_EQ(hw->Requests().size(), 1u);
  auto v = audit::Verify(path);
  EXPECT_TRUE(v.status) << v.status.error().message();
  auto read = audit::Read(path, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_TRUE(read.status);
  struct Want {
    std::string kind, scope, target, reason, auth_kind;
  } want[] = {
      {"approved.once", "exec", "/usr/bin/curl", "allow-once", "hardware-key"},
      {"approved.once", "file.open", "/tmp/out", "policy.auto-allow:tmp-auto-allow", ""},
      {"denied", "file.open", "/etc/shadow", "policy.deny:etc-deny", ""},
  };
  ASSERT_EQ(read.entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& e = read.entries[i];
    // Sequence numbers start at 1 and rise by one with each entry, so the entry at index 0 has seq
    // 1.
    EXPECT_EQ(e.seq, i + 1);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.scope, want[i].scope);
    EXPECT_EQ(e.target, want[i].target);
    EXPECT_EQ(e.reason, want[i].reason);
    EXPECT_EQ(e.auth_kind, want[i].auth_kind);
    EXPECT_EQ(e.pid, kPid);
    EXPECT_EQ(e.session_id, "s9");
    EXPECT_EQ(e.session_label, "e2e");
  }
  auto pre = rig.preAuths();
  // The refused open of /etc/shadow adds nothing here, so three events leave two
  // pre-authorisations.
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].reason, "kernel-event-allow-once");
  EXPECT_EQ(pre[0].kind, EventKind::kExec);
  // The pre-authorisation keeps the write kind, although the audit entry for the same event has
  // the scope file.open.
  EXPECT_EQ(pre[1].kind, EventKind::kFileWrite);
}

// Routes an agent's plan request to the broker, as the daemon's adapter does.
struct BrokerApprover : intent::Approver {
  // Holds a plain pointer and does not own the Server, which must outlive every plan request sent
  // through this approver.
  explicit BrokerApprover(Server* s) : s(s) {}
  base::Result<intent::ApprovalResult> Approve(const base::Context& ctx, const intent::ApprovalRequest& req) override {
    return s->ApproveIntent(ctx, req);
  }
  Server* s;
};

// The correlation engine behind the broker's question.
struct EngineCorrelator : Correlator {
  // Shares the intent log with whoever declares intents: a declaration made through an
  // intent::Server on the same log is seen at the next evaluation.
  explicit EngineCorrelator(std::shared_ptr<intent::Log> log) : engine(std::move(log)) {}
  base::Result<Assessment> Evaluate(const base::Context& ctx, const std::string& session_id,
                                    const enforcer::Event& ev) override {
    auto a = engine.Evaluate(ctx, correlate::FromEvent(session_id, ev));
    // Filled by position, so the order has to stay divergence, silent, recommend, reason as the
    // broker's Assessment declares them.
    return Assessment{a.divergence, a.silent, a.recommend, a.reason};
  }
  correlate::Engine engine;
};

// Follows a plan from the request to the writes it covers. The operator's answer grants one file
// once and denies the other; the grant becomes a pre-approval in the broker, which the next write
// to that file uses up.
TEST(KernelDecision, PlanGrantsPassTheirFollowUpOnce) {
  Rig rig;
  rig.s.sessions = std::make_shared<SessionStore>();
  rig.s.sessions->Register(kPid, "s1", "refactor");
  auto a = std::make_shared<ScriptedApprover>(
      "hybrid", R"(grants:[{"r":"/work/a","p":"once"},{"r":"/work/b","p":"deny"}])");
  rig.s.auth = {a};
  base::Time now = base::Now();
  // The pre-approvals read the test's own clock by reference, so moving now forward ages a grant
  // without waiting.
  rig.s.preApprovals().setClock([&] { return now; });
  intent::Server plane;
  plane.log = std::make_shared<intent::Log>();
  // Points at rig.s, which is declared earlier than the plane and so outlives it.
  plane.approver = std::make_shared<BrokerApprover>(&rig.s);
  intent::RequestApprovalInput in{.summary = "refactor", .action = "write", .plan = "edit a and b"};
  in.scopes = {{"/work/a", "", "edit"}, {"/work/b", "", "edit"}};
  auto r = plane.RequestApproval(base::Context::Background(), "s1", in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AgentMessage(),
            "operator approved a SUBSET. GRANTED (attempt only these): [/work/a]. DENIED (do NOT attempt; report as "
            "denied by the operator, not as failures): [/work/b]");
  // One prompt covers the whole plan, whatever the number of files; the counts below go up from
  // here.
  ASSERT_EQ(a->Requests().size(), 1u);

  // The granted file's next write passes without a prompt; the denied one asks.
  rig.kernel(EventKind::kFileWrite, kPid, "/work/a");
  EXPECT_EQ(rig.audit->Entries().back().reason, "intent.pre-approved");
  EXPECT_EQ(a->Requests().size(), 1u);
  rig.kernel(EventKind::kFileWrite, kPid, "/work/b");
  // The denial in the plan leaves no standing refusal. It only means that no pre-approval exists,
  // so the write is put to a person like any other.
  EXPECT_EQ(a->Requests().size(), 2u);
  // Once: past the grace after its use, the same write asks again.
  now += kPreApprovalGrace + 1s;
  rig.kernel(EventKind::kFileWrite, kPid, "/work/a");
  // The clock now stands one second beyond the grace that follows a grant's first use, so the
  // write to /work/a no longer passes on it.
  EXPECT_EQ(a->Requests().size(), 3u);
}

// Sends the same open three times: undeclared, it is put to a person; declared, it passes under
// the auto-allow rule; and once that declaration has been used, it is put to a person again.
TEST(KernelDecision, UndeclaredSensitiveWriteIsEscalatedUntilDeclared) {
  Rig rig;
  rig.s.sessions = std::make_shared<SessionStore>();
  rig.s.sessions->Register(kPid, "s1", "refactor");
  // One log serves both the correlation engine and the intent server below; with two, the
  // declaration would not reach the engine.
  auto log = std::make_shared<intent::Log>();
  rig.s.correlator = std::make_shared<EngineCorrelator>(log);
  // Refuses whatever it is asked, so the later auto-allow cannot have come from this approver.
  auto a = std::make_shared<ScriptedApprover>("hybrid", "deny");
  rig.s.auth = {a};
  // Under the auto-allow rule for /tmp; a write-mode open of a secret file.
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/app/.env");
  ASSERT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(a->Requests()[0].title, "quorvance: intent divergence — undeclared");
  // Searched for within the detail, since the intent-plane line comes after the usual description
  // of the request.
  EXPECT_NE(a->Requests()[0].detail.find("intent-plane: undeclared sensitive write on \"/tmp/app/.env\""),
            std::string::npos);

  // Declared on the user's instruction, the same write matches: the match
  // recommends allow_once, which leaves the rule's auto-allow in place, so
  // it passes without a prompt, once.
  intent::Server plane;
  plane.log = log;
  ASSERT_TRUE(plane.DeclareIntent(base::Context::Background(), "s1",
                                  {"write", {"/tmp/app/.env"}, false, "edit env", "", "UserInstruction", 0}));
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/app/.env");
  EXPECT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(rig.audit->Entries().back().reason, "policy.auto-allow:tmp-auto-allow");
  rig.kernel(EventKind::kFileOpen, kPid, "/tmp/app/.env");
  // The declaration was used by the event before, so this one counts as undeclared and raises the
  // second prompt.
  EXPECT_EQ(a->Requests().size(), 2u);
}

}  // namespace
}  // namespace quorvance::broker
