/*
 * Checks how Kubernetes manifest text is split into documents, classified as observe or mutate,
 * gated and printed. The classification tests are tables: a row pairs an input with the reports or
 * error text expected from ParseManifest, and a loop runs the row in both load modes. Reports then
 * go to Gate, which turns them into a decision and a note. Inputs that are awkward to write inline
 * come from testdata below QV_SOURCE_DIR, so the source tree must be present at run time. File
 * reading is tested apart, in a temporary directory.
 */
#include "k8s/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace quorvance::k8s {
namespace {

// A fixture that cannot be read fails the test but does not stop it: the empty string is parsed
// instead, so the failure naming the fixture is the one to look at first.
std::string fixture(const std::string& name) {
  auto r = base::ReadFile(std::string(QV_SOURCE_DIR) + "/src/k8s/testdata/" + name);
  EXPECT_TRUE(r.has_value()) << name;
  return r.value_or("");
}

// Reasons are compared whole, so a change of wording in the classifier, down to the dash, has to
// be repeated here.
const std::string kSigkillReason =
    "matchAction \"Sigkill\" kills the process (SIGKILL) — the cluster analogue of bpf_send_signal";
const std::string kCnpReason =
    "CiliumNetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction";

// The reason expected when a kind is held because of its API group, not by a rule for the kind
// itself: ("Ingress", "networking.k8s.io") starts "Ingress (networking.k8s.io) is not known to be
// observe-only".
std::string groupReason(const std::string& kind, const std::string& group) {
  return kind + " (" + group +
         ") is not known to be observe-only: a policy/networking kind can redirect, block or rewrite traffic — "
         "mutate by construction";
}

// One expected report. The policy flag is independent of the class: "watch-open" is a policy and
// still observe, so neither can be derived from the other.
struct Want {
  std::string kind, name, ns, cls;
  std::vector<std::string> reasons;
  bool policy;
};

// These fixtures are well formed, so both load modes must give the same reports in the same order.
TEST(ManifestTest, ClassifiesFixtures) {
  struct Case {
    std::string file;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"deployment_then_cnp.yaml",
       {{"Deployment", "web", "shop", "observe", {}, false},
        {"CiliumNetworkPolicy", "deny-egress", "shop", "mutate", {kCnpReason}, true}}},
      {"tracing_sigkill.yaml", {{"TracingPolicy", "kill-cat", "", "mutate", {kSigkillReason}, true}}},
      {"tracing_post.yaml", {{"TracingPolicy", "watch-open", "", "observe", {}, true}}},
      // Action and ACTION count; a number or a list as the value does not.
      {"tracing_key_case.yaml",
       {{"TracingPolicyNamespaced",
         "keys",
         "ops",
         "mutate",
         {"matchAction \"Override\" overrides the syscall return value — analogue of bpf_override_return",
          "matchAction \"signal\" sends a signal to the process"},
         true}}},
      {"configmap.yaml", {{"ConfigMap", "settings", "", "observe", {}, false}}},
      // A list's items at any depth, never the list itself.
      {"list_networkpolicy.yaml",
       {{"ConfigMap", "harmless", "", "observe", {}, false},
        {"NetworkPolicy",
         "deny-all",
         "shop",
         "mutate",
         {"NetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction"},
         true}}},
      // Only kinds known to be observe-only pass in a policy or networking
      // group; anything else there, present or future, is held.
      {"redirect_kinds.yaml",
       {{"CiliumLocalRedirectPolicy", "to-local-dns", "kube-system", "mutate",
         {groupReason("CiliumLocalRedirectPolicy", "cilium.io")}, true},
        {"CiliumEgressGatewayPolicy", "via-gateway", "", "mutate",
         {groupReason("CiliumEgressGatewayPolicy", "cilium.io")}, true},
        {"CiliumClusterwideEnvoyConfig", "intercept", "", "mutate",
         {groupReason("CiliumClusterwideEnvoyConfig", "cilium.io")}, true},
        {"AdminNetworkPolicy", "cluster-deny", "", "mutate",
         {groupReason("AdminNetworkPolicy", "policy.networking.k8s.io")}, true},
        {"HTTPRoute", "steal", "shop", "mutate", {groupReason("HTTPRoute", "gateway.networking.k8s.io")}, true},
        {"Ingress", "front", "shop", "mutate", {groupReason("Ingress", "networking.k8s.io")}, true},
        {"CiliumLocalRedirectPolicy", "upper-group", "", "mutate",
         {groupReason("CiliumLocalRedirectPolicy", "cilium.io")}, true},
        {"TracingPolicy", "misplaced", "", "mutate", {groupReason("TracingPolicy", "networking.k8s.io")}, true},
        {"TracingPolicy", "watch-only", "", "observe", {}, true},
        {"ConfigMap", "plain", "", "observe", {}, false}}},
      // A merge key brings the kind in, as kubectl's decoder would.
      {"merge_key.yaml",
       {{"NetworkPolicy",
         "merged",
         "",
         "mutate",
         {"NetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction"},
         true}}},
  };
  for (const auto& c : cases) {
    for (auto mode : {LoadMode::kLenient, LoadMode::kStrict}) {
      auto m = ParseManifest(c.file, fixture(c.file), mode);
      // The streamed error is evaluated only when the assertion fails, which is when m holds an
      // error and no value.
      ASSERT_TRUE(m.has_value()) << c.file << ": " << m.error().message();
      // This must be an ASSERT: the loop below indexes reports up to the size of want, and a
      // shorter result would be read past its end.
      ASSERT_EQ(m->reports.size(), c.want.size()) << c.file;
      for (size_t i = 0; i < c.want.size(); i++) {
        const auto& r = m->reports[i];
        const auto& w = c.want[i];
        EXPECT_EQ(r.Kind, w.kind) << c.file;
        EXPECT_EQ(r.Name, w.name) << c.file;
        EXPECT_EQ(r.Namespace, w.ns) << c.file;
        EXPECT_EQ(r.Class, w.cls) << c.file;
        // Order and number of reasons count too: in tracing_key_case.yaml the Override reason must
        // come before the signal one.
        EXPECT_EQ(r.Reasons, w.reasons) << c.file;
        EXPECT_EQ(r.Policy, w.policy) << c.file;
      }
    }
  }
}

// Every row must fail in strict mode, while lenient mode may keep what it read before or around
// the fault. Errors are matched by fragment, and an empty fragment matches any message, so a row
// with 0 reports and an empty lenient_error checks only that lenient mode fails.
TEST(ManifestTest, ReadsLenientlyButRefusesStrictly) {
  struct Case {
    std::string name;
    std::string text;
    std::string strict_error;   // part of the error in strict mode
    size_t lenient_reports;     // 0: lenient fails too
    std::string lenient_error;  // part of that failure
  };
  const std::string policy = "kind: NetworkPolicy\nmetadata: {name: np}\n";
  const std::vector<Case> cases = {
      {"broken second", fixture("broken_second.yaml"), "document 2: line 7, column 1: end of sequence flow", 1, ""},
      {"comments only", fixture("comments_only.yaml"), "no Kubernetes objects found in comments only", 0,
       "no Kubernetes objects found in comments only"},
      {"empty", "", "no Kubernetes objects found", 0, "no Kubernetes objects found"},
      {"binary", fixture("binary.bin"), "document 1: ", 0, "does not decode"},
      {"duplicate keys", fixture("duplicate_keys.yaml"), "mapping key \"kind\" already defined", 0,
       "already defined"},
      {"kind in two spellings", fixture("kind_spelling.yaml"), "spelled ambiguously", 0, "spelled ambiguously"},
      {"Kelvin sign kind", "kind: ConfigMap\n\u212Aind: NetworkPolicy\n", "spelled ambiguously", 0, ""},
      // kubectl could map the object by a group the classifier never read.
      {"apiVersion in two spellings", "apiVersion: v1\napiversion: cilium.io/v2\nkind: CiliumEgressGatewayPolicy\n",
       "spelled ambiguously", 0, ""},
      {"binary tag", fixture("binary_tag.yaml"), "unsupported tag", 0, "unsupported tag"},
      {"merge collision", "kind: ConfigMap\n<<: {kind: NetworkPolicy}\n", "collides", 0, "collides"},
      {"tabs", fixture("tabs.yaml"), "document 1: ", 0, "does not decode"},
      {"top-level list", fixture("top_level_list.yaml"), "not a mapping", 0, "not a mapping"},
      {"kind not a string", fixture("kind_not_string.yaml"), "object without a kind", 0, ""},
      {"alias bomb", fixture("alias_bomb.yaml"), "expands to more than", 0, "expands to more than"},
      {"alias cycle", fixture("cycle.yaml"), "document 1: ", 0, "does not decode"},
      {"flow nesting", fixture("deep.yaml"), "document 1: ", 0, "does not decode"},
      {"block nesting", "kind: TracingPolicy\nspec:\n" + [] {
         // Each "- " opens one more block sequence on the same line, so 20,002 bytes of text ask
         // for 10,000 levels of nesting. The depth limit has to catch this, as the text itself is
         // small.
         std::string s;
         for (int i = 0; i < 10000; i++) s += "- ";
         return s + "x\n";
       }(), "nesting deeper than", 0, "nesting deeper than"},
      // Whatever follows a broken document, kubectl would still apply: a
      // policy after it is refused in strict mode.
      {"policy after an object without kind", "metadata: {name: nokind}\n---\n" + policy, "object without a kind", 1,
       ""},
      {"list items not a list", "kind: List\nitems: {a: b}\n", "is not a list", 0, ""},
      {"list item not a mapping", "kind: List\nitems: [x]\n", "not a mapping", 0, ""},
  };
  for (const auto& c : cases) {
    // Strict mode gives no partial result: one bad document refuses the whole text, even where
    // lenient mode returns a report for it.
    auto strict = ParseManifest(c.name, c.text, LoadMode::kStrict);
    ASSERT_FALSE(strict.has_value()) << c.name;
    EXPECT_NE(strict.error().message().find(c.strict_error), std::string::npos)
        << c.name << ": " << strict.error().message();
    auto lenient = ParseManifest(c.name, c.text, LoadMode::kLenient);
    // Zero stands for a failure and not for an empty success: text without any object is an error
    // in both modes, as the "empty" row shows.
    if (c.lenient_reports == 0) {
      ASSERT_FALSE(lenient.has_value()) << c.name;
      EXPECT_NE(lenient.error().message().find(c.lenient_error), std::string::npos)
          << c.name << ": " << lenient.error().message();
    } else {
      ASSERT_TRUE(lenient.has_value()) << c.name << ": " << lenient.error().message();
      EXPECT_EQ(lenient->reports.size(), c.lenient_reports) << c.name;
    }
  }
  // The first row's fixture again, now for the counters. One document was used, and stopped_at
  // counts from 1, so it is 2, the same number the strict error gives as "document 2".
  auto broken = ParseManifest("b", fixture("broken_second.yaml"), LoadMode::kLenient);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->documents_used, 1);
  EXPECT_EQ(broken->stopped_at, 2);
}

// A separator line splits where kubectl splits, whatever white space
// follows it; a "---" with text after it does not.
TEST(ManifestTest, SplitsDocumentsAsKubectlDoes) {
  // Both objects end in a newline, so the separator under test starts at the beginning of a line.
  const std::string cm = "kind: ConfigMap\nmetadata: {name: a}\n";
  const std::string np = "kind: NetworkPolicy\nmetadata: {name: b}\n";
  // The last two separators end in white space outside ASCII, the ideographic space and the
  // no-break space. Trimming only ASCII blanks would miss them.
  for (std::string sep : {"---\n", "---  \t\n", "---\r\n", "---\u3000\n", "--- \u00a0\n"}) {
    auto m = ParseManifest("m", cm + sep + np, LoadMode::kStrict);
    ASSERT_TRUE(m.has_value()) << base::Quote(sep) << ": " << m.error().message();
    // Two reports prove the split. Without it the policy would not be an object of its own, and
    // the gate could not hold it.
    ASSERT_EQ(m->reports.size(), 2u) << base::Quote(sep);
    EXPECT_EQ(m->reports[1].Kind, "NetworkPolicy");
  }
}

// The only mutate object comes last of 10,001, so a cap on objects, an early stop or a change of
// order would show up here as a missing or misplaced report.
TEST(ManifestTest, ManyObjectsClassifyInOrder) {
  std::string text;
  // The text opens with a separator, and the empty stretch before it must not count as an object:
  // 10,000 ConfigMaps and one policy give exactly 10,001 reports.
  for (int i = 0; i < 10000; i++) {
    text += "---\nkind: ConfigMap\nmetadata:\n  name: cm" + std::to_string(i) + "\n";
  }
  text += "---\nkind: NetworkPolicy\nmetadata: {name: last}\n";
  auto m = ParseManifest("many", text, LoadMode::kStrict);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->reports.size(), 10001u);
  // Names count from cm0, so index 9999 is the last ConfigMap and the policy sits at 10000.
  EXPECT_EQ(m->reports[9999].Name, "cm9999");
  auto g = Gate(m->reports);
  EXPECT_EQ(g.decision, "hold-for-tap");
  EXPECT_EQ(g.note, "NetworkPolicy/last is mutate-class: held for a hardware tap");
}

// Runs Gate on reports built by hand. Two are mutate-class, and the note must name the earlier
// one.
TEST(ManifestTest, GateNamesTheFirstMutateObject) {
  std::vector<ObjReport> rs(3);
  rs[0].Kind = "ConfigMap";
  rs[1].Kind = "TracingPolicy";
  rs[1].Name = "t1";
  rs[1].Class = "mutate";
  rs[2].Kind = "NetworkPolicy";
  rs[2].Class = "mutate";
  EXPECT_EQ(Gate(rs).note, "TracingPolicy/t1 is mutate-class: held for a hardware tap");
  // Only rs[0] is left. Its Class was never set, so this also relies on a report made by default
  // counting as observe-class.
  rs.resize(1);
  EXPECT_EQ(Gate(rs).decision, "allow");
  EXPECT_EQ(Gate(rs).note, "all objects are observe-class");
}

TEST(ManifestTest, EscapesNamesForTheTerminalAndJSON) {
  struct Case {
    std::string in, terminal, json;
  };
  const std::vector<Case> cases = {
      {"plain-name", "plain-name", "\"plain-name\""},
      {"a\x1b[31mb", "a\\x1b[31mb", "\"a\\u001b[31mb\""},
      {"q\"\\", "q\"\\", "\"q\\\"\\\\\""},
      {"c1\u009bx", "c1\\u009bx", "\"c1\\u009bx\""},
      {"bad\xff", "bad\\xff", "\"bad\\ufffd\""},
      {"line\nfeed\x7f", "line\\x0afeed\\x7f", "\"line\\nfeed\\u007f\""},
      {"ünï", "ünï", "\"ünï\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForTerminal(c.in), c.terminal) << base::Quote(c.in);
    EXPECT_EQ(QuoteJSON(c.in), c.json) << base::Quote(c.in);
  }
  // The variant for text of several lines keeps the newline, which EscapeForTerminal would turn
  // into \x0a, and still escapes the ESC byte.
  EXPECT_EQ(EscapeLinesForTerminal("a\nb\x1b"), "a\nb\\x1b");
}

TEST(ManifestTest, ReadsOnlyBoundedRegularFiles) {
  base::TempDir dir;
  // One byte over the limit is the smallest size that must be refused.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("big.yaml"), std::string(kMaxManifestBytes + 1, '#')));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A reader
  // that waited would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {dir.Join("missing.yaml"), "read " + dir.Join("missing.yaml") + ": "},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
      {dir.Join("fifo"), "read " + dir.Join("fifo") + ": not a regular file"},
      {dir.Join("big.yaml"), "larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    auto r = ReadManifestFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Root is not bound by permission bits and could open the mode 0 file, so the check means
  // something only for other users.
  if (geteuid() != 0) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("locked.yaml"), "kind: ConfigMap\n", 0));
    auto r = ReadManifestFile(dir.Join("locked.yaml"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace quorvance::k8s
