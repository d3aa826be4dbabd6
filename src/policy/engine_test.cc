/*
 * Pins the policy engine from the bottom up: how a glob matches a text, how a rule combines kind
 * and glob, how an engine picks among rules, and how words from a config become a rule. Most tests
 * walk a table of cases and stream the inputs into the failure message, so a broken row can be
 * found by its text. The last test covers a separate question, whether a rule can ever take effect
 * given the folders that are settled elsewhere. The engine test keeps one engine throughout, and
 * its later checks depend on the rules appended before them.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

namespace quorvance::policy {
namespace {

using enforcer::Event;
using enforcer::EventKind;

// Sets just the kind and the target, which is what the rules here compare; a test that depends on
// another field of Event has to set it itself.
Event ev(EventKind k, std::string target) {
  Event e;
  e.kind = k;
  e.target = std::move(target);
  return e;
}

TEST(GlobMatch, ThreeFormsOnly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"/tmp/**", "/tmp/a", true},
      {"/tmp/**", "/tmp/a/b/c", true},
      {"/tmp/**", "/tmp/", true},
      {"/tmp/**", "/tmp", false},
      {"/tmp/**", "/tmpfile", false},
      {"/**", "/etc/passwd", true},
      {"/**", "relative", false},
      {"/tmp*", "/tmp", true},
      {"/tmp*", "/tmp2", true},
      {"/tmp*", "/tmp/a", true},
      {"/tmp*", "/tm", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "x", false},  // too short for the directory form: the prefix "*"
      {"**", "*x", true},
      {"/a/*/c", "/a/b/c", false},  // stars inside are ordinary characters
      {"/a/*/c", "/a/*/c", true},
      {"/a?c", "/abc", false},
      {"/Tmp/**", "/tmp/a", false},  // case-sensitive
      {"//tmp/**", "/tmp/a", false},  // no path cleaning
      {"/etc/hosts", "/etc/hosts", true},
      {"/etc/hosts", "/etc/hosts2", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(RuleMatches, KindZeroAndEmptyGlobCoverEverything) {
  struct Case {
    Rule rule;
    Event event;
    bool want;
  } cases[] = {
      {{.kind = EventKind{}, .target_glob = ""}, ev(EventKind::kPtrace, "ptrace:pid=3"), true},
      {{.kind = EventKind::kExec}, ev(EventKind::kExec, "/bin/sh"), true},
      {{.kind = EventKind::kExec}, ev(EventKind::kFileOpen, "/bin/sh"), false},
      // The engine sees the event's own kind: a write is not an open.
      {{.kind = EventKind::kFileOpen, .target_glob = "/w/**"}, ev(EventKind::kFileWrite, "/w/a"), false},
      {{.kind = EventKind::kFileOpen, .target_glob = "/w/**"}, ev(EventKind::kFileOpen, "/w/a"), true},
      {{.kind = EventKind{}, .target_glob = "/w/**"}, ev(EventKind::kFileDelete, "/x/a"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.Matches(c.event), c.want) << c.rule.target_glob << " " << c.event.target;
  }
}

TEST(Engine, FirstMatchWinsElseFallback) {
  // List order is the priority. "/tmp/secret.txt" fits the first two rules and gets the first
  // one's auto-allow, although the second is stricter. No fallback is passed here, so the rows
  // without a matching rule also pin the default: require-auth at tier "medium".
  auto eng = NewEngine({
      {"tmp-auto-allow", EventKind::kFileOpen, "/tmp/**", Action::kAutoAllow, "low"},
      {"secrets-deny", EventKind::kFileOpen, "/tmp/secret*", Action::kDeny, "high"},  // shadowed
      {"ssh-require-high", EventKind{}, "/home/u/.ssh/**", Action::kRequireAuth, "high"},
      {"odd-tier", EventKind::kExec, "/opt/tool", Action::kRequireAuth, "LOW"},
  });
  // The "LOW" row shows that Evaluate hands back a rule's tier exactly as stored; checking tier
  // words belongs to PolicyRuleFromConfig.
  struct Case {
    Event event;
    Action action;
    std::string_view tier;
    std::string_view rule;
  } cases[] = {
      {ev(EventKind::kFileOpen, "/tmp/secret.txt"), Action::kAutoAllow, "low", "tmp-auto-allow"},
      {ev(EventKind::kExec, "/home/u/.ssh/id"), Action::kRequireAuth, "high", "ssh-require-high"},
      {ev(EventKind::kExec, "/opt/tool"), Action::kRequireAuth, "LOW", "odd-tier"},
      {ev(EventKind::kFileOpen, "/tmp"), Action::kRequireAuth, "medium", ""},
      {ev(EventKind::kPtrace, "ptrace:pid=9"), Action::kRequireAuth, "medium", ""},
  };
  for (const auto& c : cases) {
    Decision d = eng->Evaluate(c.event);
    EXPECT_EQ(d.action, c.action) << c.event.target;
    EXPECT_EQ(d.tier, c.tier) << c.event.target;
    EXPECT_EQ(d.RuleName(), c.rule) << c.event.target;
  }
  // A fallback decision has a null rule pointer, so callers must test it before use or go through
  // RuleName, which gives an empty string then.
  EXPECT_EQ(eng->Evaluate(ev(EventKind::kExec, "/x")).rule, nullptr);

  // An appended rule decides only what nothing earlier matched, and earlier
  // decisions keep pointing at their rules while the list grows.
  Decision held = eng->Evaluate(ev(EventKind::kFileOpen, "/tmp/a"));
  // A Decision points at its rule instead of owning a copy. Two hundred additions to a list of
  // four would make a plain vector move its elements, so this fails if the rules are stored where
  // growth relocates them.
  for (int i = 0; i < 200; ++i) {
    eng->AddRule({"trust-folder", EventKind::kFileOpen, "/w" + std::to_string(i) + "/**", Action::kAutoAllow,
                  "low"});
  }
  // Has the same kind and glob as the very first rule but the opposite action; being appended
  // last, it must not change the outcome for "/tmp/a".
  eng->AddRule({"late-deny", EventKind::kFileOpen, "/tmp/**", Action::kDeny, "high"});
  EXPECT_EQ(held.RuleName(), "tmp-auto-allow");
  EXPECT_EQ(eng->Evaluate(ev(EventKind::kFileOpen, "/tmp/a")).RuleName(), "tmp-auto-allow");
  Decision d = eng->Evaluate(ev(EventKind::kFileOpen, "/w7/x"));
  EXPECT_EQ(d.action, Action::kAutoAllow);
  EXPECT_EQ(d.RuleName(), "trust-folder");

  Engine empty({}, Action::kRequireAuth, "medium");
  EXPECT_EQ(empty.Evaluate(ev(EventKind::kExec, "/bin/ls")).RuleName(), "");
}

// Values outside the three actions, zero included, still give a printable word.
TEST(Action, Names) {
  EXPECT_EQ(String(Action::kAutoAllow), "auto-allow");
  EXPECT_EQ(String(Action::kRequireAuth), "require-auth");
  EXPECT_EQ(String(Action::kDeny), "deny");
  EXPECT_EQ(String(Action{0}), "unknown");
  EXPECT_EQ(String(Action{9}), "unknown");
}

// Unknown kind or action words reject the rule, and matching is case-sensitive, so "Exec" fails.
// An empty action becomes require-auth, while a tier that is empty, unknown or in the wrong case
// becomes "medium" instead of an error. The file words shown all map to kFileOpen.
TEST(PolicyRuleFromConfig, KindActionAndTierWords) {
  struct Case {
    const char* kind;
    const char* action;
    const char* tier;
    bool ok;
    EventKind want_kind;
    Action want_action;
    const char* want_tier;
  } cases[] = {
      {"exec", "deny", "high", true, EventKind::kExec, Action::kDeny, "high"},
      {"file.read", "auto-allow", "low", true, EventKind::kFileOpen, Action::kAutoAllow, "low"},
      {"file.write", "", "", true, EventKind::kFileOpen, Action::kRequireAuth, "medium"},
      {"file.delete", "require-auth", "headless", true, EventKind::kFileOpen, Action::kRequireAuth, "medium"},
      {"socket.connect", "deny", "HIGH", true, EventKind::kNetConnect, Action::kDeny, "medium"},
      {"connect", "deny", "low", true, EventKind::kNetConnect, Action::kDeny, "low"},
      {"ptrace", "deny", "low", false, {}, {}, ""},
      {"exec", "allow", "low", false, {}, {}, ""},
      {"Exec", "deny", "low", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = PolicyRuleFromConfig("n", c.kind, "/g/**", c.action, c.tier);
    // A mismatch ends the whole test here, so later rows are not run; the check after it keeps
    // rows that are meant to be rejected from dereferencing an empty result.
    ASSERT_EQ(r.has_value(), c.ok) << c.kind << " " << c.action;
    if (!r) continue;
    EXPECT_EQ(r->kind, c.want_kind) << c.kind;
    EXPECT_EQ(r->action, c.want_action) << c.action;
    EXPECT_EQ(r->tier, c.want_tier) << c.tier;
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->target_glob, "/g/**");
  }
}

}  // namespace
}  // namespace quorvance::policy

namespace quorvance::policy {
namespace {

TEST(RuleNeverFires, ExecRulesInSystemFoldersAndFileRulesInOpenFolders) {
  struct Case {
    const char* kind;
    const char* glob;
    bool never;
    // Rows that leave this out expect the system folder wording; it is compared only when a reason
    // is returned.
    const char* why = "quarantine list";
  } cases[] = {
      {"exec", "/usr/bin/curl", true},
      {"exec", "/usr/bin/*", true},
      {"exec", "/bin/**", true},
      {"exec", "/usr/lib/x/helper", true},
      {"exec", "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", false},  // the loader is decided like any program
      {"exec", "/usr/local/bin/curl", false},
      {"exec", "/usr/*", false},  // also matches /usr/local/bin
      {"exec", "*", false},
      {"exec", "/opt/tools/curl", false},
      {"file.open", "/usr/bin/curl", false},
      // The kernel lets agents at any file under its open folders.
      {"file.write", "/var/tmp/build/**", true, "files under /var/tmp/ are open to watched agents"},
      {"file.open", "/tmp/secret", true, "files under /tmp/ are open"},
      {"file.read", "/tmp/a*", true, "files under /tmp/ are open"},
      {"file.delete", "/var/lib/quorvance/run/x", false},  // run's wrapper logs are decided like the rest of the state directory
      {"file.write", "/tmp*", false},  // also matches /tmpfile
      {"file.write", "/var/tmpx/a", false},
      {"file.write", "/home/u/tmp/a", false},
      {"exec", "/tmp/tool", false},  // programs there are decided like any other
      {"connect", "/tmp/x", false},
  };
  for (const auto& c : cases) {
    auto why = RuleNeverFires(c.kind, c.glob);
    EXPECT_EQ(why.has_value(), c.never) << c.kind << " " << c.glob;
    if (why) EXPECT_NE(why->find(c.why), std::string::npos) << *why;
  }
}

}  // namespace
}  // namespace quorvance::policy
