// `quorvance k8s` through the binary: classification lines, and apply and
// revoke with Debian's real kubectl against a stand-in API server that logs
// every request it receives.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include "base/jsonlib.h"

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner.h"

namespace quorvance::it_k8s {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the k8s subcommands and compares what they print with what they did. Classification and
// usage tests need only the binary and manifest files; the cluster tests add a fixture that brings
// up a server process, a kubeconfig and a kubectl. Such a test runs a verb, then looks at up to
// three results: the command's output, the requests the server logged and the audit records in the
// runner's state directory. Both logs grow during a test, so checks depend on the number and
// position of entries.
const std::string kSrc = QV_SOURCE_DIR;
const std::string kTestdata = kSrc + "/src/k8s/testdata/";
const std::string kFakes = kSrc + "/tests/fakes/k8s/";

// Reason texts are compared word for word, this one in classify's output and the next one in the
// audit record of a refusal.
const std::string kCnpReason =
    "CiliumNetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction";
const std::string kNpReason =
    "NetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction";
// Written for the apply verb; the refusal test swaps the first word when it checks revoke.
const std::string kRefused =
    "apply refused (fail-closed): no hardware tap available: mutate-class action refused (fail-closed)\n"
    "recorded: kind=k8s.refuse outcome=refused (nothing was changed on the cluster)\n";

// One JSON value per line. A file that does not exist counts as nothing logged, which the refusal
// test relies on. Empty pieces, such as the one after the last newline, are skipped, while a
// malformed line throws and fails the test.
std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  for (const auto& l : base::Split(*text, "\n")) {
    if (!l.empty()) out.push_back(json::parse(l));
  }
  return out;
}

TEST(K8sClassifyTest, PrintsThePartsLines) {
  testing::Runner run;
  struct Case {
    std::string file;
    // Arguments after "classify", where "@" is replaced by the manifest's path. When empty, the
    // path alone is passed.
    std::vector<std::string> extra;
    std::string out;
  };
  // One object in the mutate class decides for the whole manifest: the Deployment comes first and
  // has no policy, yet the decision is to hold, and the note names the object responsible.
  const std::string cnpText =
      "  Deployment                       web                      n/a (not an eBPF-policy object)\n"
      "  CiliumNetworkPolicy              deny-egress              mutate\n"
      "      - " + kCnpReason + "\n"
      "\ndecision: hold-for-tap (CiliumNetworkPolicy/deny-egress is mutate-class: held for a hardware tap)\n";
  // The JSON form differs from the text form. The Deployment shown there as "n/a" has class
  // "observe" with policy false here, and the reasons are left out.
  const std::string cnpJSON =
      "{\"decision\":\"hold-for-tap\",\"note\":\"CiliumNetworkPolicy/deny-egress is mutate-class: held for a hardware "
      "tap\",\"objects\":[{\"kind\":\"Deployment\",\"name\":\"web\",\"class\":\"observe\",\"policy\":false},"
      "{\"kind\":\"CiliumNetworkPolicy\",\"name\":\"deny-egress\",\"class\":\"mutate\",\"policy\":true}]}\n";
  // The --json flag must work on either side of the path. The tracing rows cover a policy without
  // an enforcing action, which is allowed, and one with two such actions, each of which gets its
  // own reason line.
  const std::vector<Case> cases = {
      {"deployment_then_cnp.yaml", {}, cnpText},
      {"deployment_then_cnp.yaml", {"--json", "@"}, cnpJSON},
      {"deployment_then_cnp.yaml", {"@", "--json"}, cnpJSON},
      {"tracing_sigkill.yaml",
       {},
       "  TracingPolicy                    kill-cat                 mutate\n"
       "      - matchAction \"Sigkill\" kills the process (SIGKILL) — the cluster analogue of bpf_send_signal\n"
       "\ndecision: hold-for-tap (TracingPolicy/kill-cat is mutate-class: held for a hardware tap)\n"},
      {"tracing_post.yaml",
       {},
       "  TracingPolicy                    watch-open               observe\n"
       "\ndecision: allow (all objects are observe-class)\n"},
      {"tracing_post.yaml",
       {"--json", "@"},
       "{\"decision\":\"allow\",\"note\":\"all objects are observe-class\",\"objects\":[{\"kind\":\"TracingPolicy\","
       "\"name\":\"watch-open\",\"class\":\"observe\",\"policy\":true}]}\n"},
      {"tracing_key_case.yaml",
       {},
       "  TracingPolicyNamespaced          keys                     mutate\n"
       "      - matchAction \"Override\" overrides the syscall return value — analogue of bpf_override_return\n"
       "      - matchAction \"signal\" sends a signal to the process\n"
       "\ndecision: hold-for-tap (TracingPolicyNamespaced/keys is mutate-class: held for a hardware tap)\n"},
      {"configmap.yaml",
       {},
       "  ConfigMap                        settings                 n/a (not an eBPF-policy object)\n"
       "\ndecision: allow (all objects are observe-class)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"k8s", "classify"};
    if (c.extra.empty()) args.push_back(kTestdata + c.file);
    for (const auto& e : c.extra) args.push_back(e == "@" ? kTestdata + c.file : e);
    auto r = run(args);
    // Classify only reports, so a hold decision exits with 0 just like an allow.
    EXPECT_EQ(r.exit_code, 0) << c.file << r.err;
    EXPECT_EQ(r.out, c.out) << c.file;
    EXPECT_EQ(r.err, "") << c.file;
  }

  // A file that parses but holds no object is an error with exit code 1, not an empty success.
  auto comments = run({"k8s", "classify", kTestdata + "comments_only.yaml"});
  EXPECT_EQ(comments.exit_code, 1);
  EXPECT_EQ(comments.err, "no Kubernetes objects found in " + kTestdata + "comments_only.yaml\n");

  // The first document is used; the note says where reading stopped.
  auto broken = run({"k8s", "classify", kTestdata + "broken_second.yaml"});
  // Classify accepts the part it could read and warns on standard error. Apply is stricter: the
  // refusal test below expects code 1 for a manifest with a broken second document.
  EXPECT_EQ(broken.exit_code, 0);
  EXPECT_TRUE(broken.out.starts_with("  ConfigMap                        first "));
  EXPECT_NE(broken.err.find("classified the first 1 document(s); document 2 does not decode"), std::string::npos)
      << broken.err;

  // A name full of terminal escapes is shown escaped, and stays valid JSON.
  auto evil = run({"k8s", "classify", kTestdata + "escape_name.yaml"});
  EXPECT_EQ(evil.exit_code, 0);
  EXPECT_EQ(evil.out.find('\x1b'), std::string::npos);
  EXPECT_NE(evil.out.find("evil\\x1b[31mred\\u009b\\x07"), std::string::npos) << evil.out;
  auto evilJSON = run({"k8s", "classify", "--json", kTestdata + "escape_name.yaml"});
  // Parsing throws if a control character was left raw in the JSON. The decoded name must equal
  // the original, so JSON readers get the real characters and not the spelled-out form.
  auto j = json::parse(evilJSON.out);
  EXPECT_EQ(j["objects"][0]["name"], "evil\x1b[31mred\u009b\x07");

  // Files that yield no object must end in the ordinary message and exit code 1, rather than in a
  // crash or a hang.
  for (const auto& hostile : {"alias_bomb.yaml", "deep.yaml", "binary.bin", "cycle.yaml", "empty.yaml"}) {
    auto h = run({"k8s", "classify", kTestdata + hostile});
    EXPECT_EQ(h.exit_code, 1) << hostile;
    EXPECT_NE(h.err.find("no Kubernetes objects found in"), std::string::npos) << hostile << h.err;
  }
}

TEST(K8sClassifyTest, UsageAndPaths) {
  testing::Runner run;
  base::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // command that opened it without regard to its type would hang instead of printing "not a
  // regular file".
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const std::string usage =
      "usage:\n"
      "  quorvance k8s classify <manifest.yaml> [--json]\n"
      "  quorvance k8s apply    <manifest.yaml>\n"
      "  quorvance k8s revoke   <manifest.yaml>\n"
      "\n"
      "classify reports, per object, whether applying it only OBSERVES the cluster\n"
      "(Hubble/observe-only TracingPolicy = free) or MUTATES it (a Tetragon\n"
      "enforcement action, or any CiliumNetworkPolicy drop / L7-DNS block = a tap).\n"
      "apply/revoke run that gate: observe-class flows through to kubectl; mutate-class\n"
      "is held for a hardware tap and refuses fail-closed without one. Every\n"
      "apply/refuse/revoke is recorded.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // whole standard error, or its start when it ends in "..."
  };
  const std::string notReadable = ": not a readable manifest file (revoke-by-id is not wired yet; pass the manifest)\n";
  // Code 2 covers wrong arguments, and for apply and revoke also a path that is no file. Code 1
  // means that something is there but cannot be read as a manifest, such as a directory or a FIFO.
  // Classify differs in giving 1 for an absent file too. The "-" row is treated as a path, not as
  // standard input.
  const std::vector<Case> cases = {
      {{"k8s"}, 2, usage},
      {{"k8s", "frobnicate"}, 2, "unknown k8s subcommand: frobnicate\n" + usage},
      {{"k8s", "classify"}, 2, "usage: quorvance k8s classify <manifest.yaml> [--json]\n"},
      {{"k8s", "classify", "--json"}, 2, "usage: quorvance k8s classify <manifest.yaml> [--json]\n"},
      {{"k8s", "apply"}, 2, "usage: quorvance k8s apply <manifest.yaml>\n"},
      {{"k8s", "revoke"}, 2, "usage: quorvance k8s revoke <manifest.yaml>\n"},
      {{"k8s", "apply", dir.Join("missing.yaml")}, 2, dir.Join("missing.yaml") + notReadable},
      {{"k8s", "revoke", "-"}, 2, "-" + notReadable},
      {{"k8s", "apply", dir.path()}, 1, "read " + dir.path() + ": Is a directory\n"},
      {{"k8s", "apply", dir.Join("fifo")}, 1, "read " + dir.Join("fifo") + ": not a regular file\n"},
      {{"k8s", "classify", dir.Join("fifo")}, 1, "read " + dir.Join("fifo") + ": not a regular file\n"},
      {{"k8s", "classify", dir.Join("missing.yaml")}, 1, "read " + dir.Join("missing.yaml") + ": ..."},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << base::Join(c.args, " ") << "\n" << r.err;
    // Drops the three dots and compares the rest as a prefix, so the system's wording for an
    // absent file is not pinned.
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    }
    // Errors leave standard output empty, so a caller that captures it never takes a message for a
    // result.
    EXPECT_EQ(r.out, "") << base::Join(c.args, " ");
  }
}

// The stand-in API server, a kubeconfig whose current context is
// "test-ctx", and Debian's kubectl first on the search path.
class K8sClusterTest : public ::testing::Test {
 protected:
  // Order matters: the server reports its port through a file, so the kubeconfig can be written
  // only once that file has appeared. A failed assertion here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    auto fetched = base::RunProcess(base::RunOptions{.argv = {kFakes + "fetch-kubectl"}, .timeout = 600s});
    // Covers both ways to fail, a helper that did not start and one that exited with an error, and
    // prints the message that fits.
    ASSERT_TRUE(fetched && fetched->ok()) << (fetched ? fetched->err : fetched.error().message());
    // The helper prints the directory holding kubectl; the trailing newline must go before it is
    // used in PATH.
    kubectl_dir_ = std::string(base::TrimSpace(fetched->out));
    server_ = testing::Spawn({"/usr/bin/python3", kFakes + "apiserver.py", dir_.Join("port"), dir_.Join("requests")},
                             {}, dir_.Join("server.err"));
    ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(dir_.Join("port")); }, 60s, 20ms))
        << base::ReadFile(dir_.Join("server.err")).value_or("");
    WriteKubeconfig(std::stoi(base::ReadFile(dir_.Join("port")).value_or("0")));
  }
  void TearDown() override {
    // SetUp can stop before the server is spawned, and server_ is then still -1.
    if (server_ > 0) testing::Terminate(server_);
  }

  // Takes the port as a parameter so that a test can later point kubectl somewhere else. Braces
  // are doubled because fmt reads single ones as placeholders.
  void WriteKubeconfig(int port) {
    std::string text = fmt::format(
        "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster: {{server: \"http://127.0.0.1:{}\"}}\n"
        "contexts:\n- name: test-ctx\n  context: {{cluster: fake, user: u, namespace: default}}\n"
        "current-context: test-ctx\nusers:\n- name: u\n  user: {{token: t}}\n",
        port);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("kubeconfig"), text));
  }

  // A given path_first replaces the kubectl directory and is not put in front of it. A wrapper
  // found there must therefore call the real kubectl by its full path.
  std::map<std::string, std::string> env(const std::string& path_first = "") const {
    return {{"PATH", (path_first.empty() ? kubectl_dir_ : path_first) + ":/usr/bin:/bin"},
            {"KUBECONFIG", dir_.Join("kubeconfig")}};
  }
  base::RunResult k8s(const std::string& verb, const std::string& path, const std::string& path_first = "") {
    return run_({"k8s", verb, path}, env(path_first));
  }
  // What reached the "cluster": every request but discovery reads.
  std::vector<json> Changes() const {
    std::vector<json> out;
    // Reads are dropped, so applying one new ConfigMap counts as exactly one change. A test that
    // must show complete silence reads the request log directly.
    for (auto& r : jsonLines(dir_.Join("requests"))) {
      if (r["method"] != "GET") out.push_back(r);
    }
    return out;
  }
  // The state directory belongs to run_, so the records of successive commands in one test pile up
  // in the same file.
  std::vector<json> Audit() const { return jsonLines(run_.state.Join("k8s-audit.jsonl")); }
  // Writes the text under the given name and returns its path. A write failure is recorded without
  // stopping, since a function that returns a value cannot use ASSERT.
  std::string Manifest(const std::string& name, const std::string& text) const {
    std::string p = dir_.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return p;
  }
  // Computed by a separate program, so that the hash in the audit record is not checked against
  // the binary's own code. The output starts with 64 hex digits followed by the file name, and
  // only the digits are kept.
  std::string Sha256sum(const std::string& path) const {
    auto r = base::RunProcess(base::RunOptions{.argv = {"sha256sum", path}});
    return r ? r->out.substr(0, 64) : "";
  }

  testing::Runner run_;
  base::TempDir dir_;
  std::string kubectl_dir_;
  pid_t server_ = -1;
};

TEST_F(K8sClusterTest, AppliesAndRevokesObserveOnlyManifests) {
  std::string path = kTestdata + "configmap.yaml";
  auto applied = k8s("apply", path);
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  // The decision, the record's kind and then kubectl's own line, in that order.
  EXPECT_EQ(applied.out, "ALLOW: all objects are observe-class\nAPPLIED: k8s.apply.observe\nconfigmap/settings created\n");
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "/api/v1/namespaces/default/configmaps");
  json body = changes[0]["body"];
  // kubectl apply adds an annotation holding the last applied configuration. It is removed from
  // this copy so that the rest can be compared whole.
  body["metadata"].erase("annotations");
  EXPECT_EQ(body, json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"settings","namespace":"default"},"data":{"level":"debug"}})"));

  // Revoke takes the same manifest, and the gate classifies it again before kubectl deletes
  // anything.
  auto revoked = k8s("revoke", path);
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "ALLOW: all objects are observe-class\nREVOKED: k8s.revoke\nconfigmap \"settings\" deleted\n");
  changes = Changes();
  // The log still holds the apply, so the deletion is the second entry.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]["method"], "DELETE");
  EXPECT_EQ(changes[1]["path"], "/api/v1/namespaces/default/configmaps/settings");

  auto audit = Audit();
  ASSERT_EQ(audit.size(), 2u);
  // Read as raw text because parsing sorts the keys, and the order of the fields in the line is
  // part of what is checked.
  std::string text = base::ReadFile(run_.state.Join("k8s-audit.jsonl")).value_or("");
  EXPECT_TRUE(text.starts_with("{\"at\":\"")) << text;
  EXPECT_NE(text.find("\",\"kind\":\"k8s.apply.observe\",\"action\":\"apply\",\"outcome\":\"applied\",\"manifest_path\":"),
            std::string::npos);
  for (size_t i = 0; i < 2; i++) {
    const auto& a = audit[i];
    EXPECT_EQ(a["kind"], i == 0 ? "k8s.apply.observe" : "k8s.revoke");
    EXPECT_EQ(a["action"], i == 0 ? "apply" : "delete");
    EXPECT_EQ(a["outcome"], i == 0 ? "applied" : "revoked");
    EXPECT_EQ(a["manifest_path"], path);
    EXPECT_EQ(a["manifest_hash"], Sha256sum(path));
    EXPECT_EQ(a["cluster"], "test-ctx");
    EXPECT_EQ(a["mutate"], false);
    EXPECT_EQ(a["objects"], json::parse(R"(["ConfigMap/settings"])"));
    // For an observe-class manifest these fields are left out altogether, not written as null or
    // as an empty list.
    EXPECT_FALSE(a.contains("reasons"));
    EXPECT_FALSE(a.contains("auth_kind"));
    // The detail is kubectl's output without its final newline.
    EXPECT_EQ(a["detail"], i == 0 ? "configmap/settings created" : "configmap \"settings\" deleted");
  }
  struct stat st {};
  ASSERT_EQ(stat(run_.state.Join("k8s-audit.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits. The audit file must be readable and writable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(K8sClusterTest, RefusesMutateClassManifestsWithoutReachingTheCluster) {
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm}\n";
  const std::string np =
      "apiVersion: networking.k8s.io/v1\nkind: NetworkPolicy\nmetadata: {name: np}\nspec: {podSelector: {}}\n";
  std::string list = "apiVersion: v1\nkind: List\nitems:\n- apiVersion: v1\n  kind: ConfigMap\n  metadata: {name: cm}\n"
                     "- apiVersion: networking.k8s.io/v1\n  kind: NetworkPolicy\n  metadata: {name: np}\n"
                     "  spec: {podSelector: {}}\n";
  struct Case {
    std::string name, text, verb;
    int code;
  };
  // A policy must be found wherever it stands: alone, behind a harmless document or inside a List.
  // The last row puts it behind a document that does not parse, where the command gives up with
  // code 1 before reaching a decision. Code 3 is a refusal.
  const std::vector<Case> cases = {
      {"alone.yaml", np, "apply", 3},
      {"after-configmap.yaml", cm + "---\n" + np, "apply", 3},
      {"in-list.yaml", list, "apply", 3},
      {"revoke.yaml", np, "revoke", 3},
      {"after-broken.yaml", cm + "---\nkind: [unclosed\n---\n" + np, "apply", 1},
  };
  // Number of audit records expected so far. The four refusals raise it from 0 to 4, and the
  // broken manifest must leave it at 4.
  size_t records = 0;
  for (const auto& c : cases) {
    auto r = k8s(c.verb, Manifest(c.name, c.text));
    EXPECT_EQ(r.exit_code, c.code) << c.name << r.err;
    if (c.code == 1) {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find("document 2: "), std::string::npos) << r.err;
      EXPECT_EQ(Audit().size(), records) << c.name;
      continue;
    }
    // The hold notice goes to standard output and the refusal to standard error.
    EXPECT_EQ(r.out, "HOLD FOR TAP: NetworkPolicy/np is mutate-class: held for a hardware tap\n"
                     "mutate-class manifest — " + c.verb + " requires a hardware tap.\n")
        << c.name;
    std::string refused = kRefused;
    // Replaces the five letters of "apply", so the text starts with "revoke refused
    // (fail-closed)"; the rest is the same for both verbs.
    if (c.verb == "revoke") refused.replace(0, 5, "revoke");
    EXPECT_EQ(r.err, refused) << c.name;
    auto audit = Audit();
    ASSERT_EQ(audit.size(), ++records) << c.name;
    const auto& a = audit.back();
    EXPECT_EQ(a["kind"], "k8s.refuse");
    EXPECT_EQ(a["outcome"], "refused");
    EXPECT_EQ(a["mutate"], true);
    // The context name is recorded even though the server is never contacted.
    EXPECT_EQ(a["cluster"], "test-ctx");
    // Only the policy contributes a reason. The ConfigMap beside it adds none, so the list has one
    // entry in each refused row.
    EXPECT_EQ(a["reasons"], json::array({kNpReason}));
    EXPECT_EQ(a["detail"], "no hardware tap available: mutate-class action refused (fail-closed)");
    EXPECT_EQ(a["manifest_hash"], Sha256sum(dir_.Join(c.name)));
  }
  // Looks at the whole log and not at Changes(), so even a single read request would fail the
  // test.
  EXPECT_TRUE(jsonLines(dir_.Join("requests")).empty()) << "the server was asked something";
}

TEST_F(K8sClusterTest, KubectlFailuresAreRecordedAsPossiblyPartial) {
  // A closed port: kubectl's own refusal.
  WriteKubeconfig(testing::FreePort());
  auto closed = k8s("apply", kTestdata + "configmap.yaml");
  // The same exit code as a refusal; the record's kind, k8s.error instead of k8s.refuse, tells the
  // two apart.
  EXPECT_EQ(closed.exit_code, 3);
  EXPECT_NE(closed.err.find("The connection to the server"), std::string::npos) << closed.err;
  EXPECT_NE(closed.err.find("refused"), std::string::npos) << closed.err;
  EXPECT_TRUE(closed.err.ends_with(
      "recorded: kind=k8s.error outcome=error (kubectl failed; the cluster may be partly changed)\n"))
      << closed.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "k8s.error");
  EXPECT_EQ(audit[0]["outcome"], "error");
  EXPECT_NE(audit[0]["detail"].get<std::string>().find("The connection to the server"), std::string::npos);

  // No kubectl at all: the start failure is the detail, and no cluster is
  // known.
  base::TempDir empty;
  // PATH holds nothing but an empty directory. The env() helper would not do, since it adds
  // /usr/bin and /bin, where a kubectl might be installed.
  auto missing = run_({"k8s", "apply", kTestdata + "configmap.yaml"},
                      {{"PATH", empty.path()}, {"KUBECONFIG", dir_.Join("kubeconfig")}});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_TRUE(missing.err.starts_with("kubectl apply: exec: \"kubectl\": executable file not found in $PATH: \n"))
      << missing.err;
  audit = Audit();
  // The failed start is recorded as well, behind the record of the closed port.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_FALSE(audit[1].contains("cluster"));
  EXPECT_EQ(audit[1]["detail"], "kubectl apply: exec: \"kubectl\": executable file not found in $PATH: ");
}

// The manifest is swapped for a network policy the moment kubectl starts:
// kubectl still receives only the bytes that were classified.
TEST_F(K8sClusterTest, ASwappedFileNeverReachesTheCluster) {
  std::string path = Manifest("swap.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: innocent}\n");
  // Taken before the command runs, because the file has other contents afterwards.
  std::string hash = Sha256sum(path);
  base::TempDir wrap;
  // Calls whose first word is "config" pass straight through; any other call overwrites the
  // manifest before the real kubectl starts. The exec keeps arguments and standard input as they
  // were. Doubled braces are for fmt, and "\\n" reaches the shell as \n for printf to expand.
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "if [ \"$1\" != config ]; then\n"
      "  printf 'apiVersion: networking.k8s.io/v1\\nkind: NetworkPolicy\\nmetadata: {{name: swapped}}\\n"
      "spec: {{podSelector: {{}}}}\\n' >'{}'\n"
      "fi\n"
      "exec '{}/kubectl' \"$@\"\n",
      path, kubectl_dir_);
  ASSERT_TRUE(base::WriteFileAtomic(wrap.Join("kubectl"), script, 0755));
  // The wrapper's directory takes the place of the kubectl directory in PATH, so the command finds
  // the wrapper.
  auto r = k8s("apply", path, wrap.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without this check the test would also pass if the wrapper had never replaced the file.
  EXPECT_NE(base::ReadFile(path).value_or("").find("swapped"), std::string::npos) << "the wrapper did not swap";
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "/api/v1/namespaces/default/configmaps");
  EXPECT_EQ(changes[0]["body"]["metadata"]["name"], "innocent");
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  // The record describes the bytes that were classified and sent, not what the path holds now.
  EXPECT_EQ(audit[0]["manifest_hash"], hash);
}

// A file named "-" is that file, never the command's standard input.
TEST_F(K8sClusterTest, AFileNamedDashIsReadAsAFile) {
  base::TempDir cwd;
  ASSERT_TRUE(base::WriteFileAtomic(cwd.Join("-"), "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: dash}\n"));
  auto vars = run_.env();
  // The cluster's PATH and KUBECONFIG override the runner's own values, while its other variables
  // stay in place.
  for (auto& [k, v] : env()) vars[k] = v;
  // Started directly because the case needs its own working directory and standard input. The
  // input is a NetworkPolicy: had it been classified, the command would have refused with code 3,
  // and had kubectl read it, the change below would not be named "dash".
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "k8s", "apply", "-"},
      .env = vars,
      .dir = cwd.path(),
      .stdin_data = "apiVersion: networking.k8s.io/v1\nkind: NetworkPolicy\nmetadata: {name: np}\n",
      .timeout = 60s});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["body"]["metadata"]["name"], "dash");
}

// A state directory that cannot be made leaves the command working without
// its record.
TEST_F(K8sClusterTest, UnwritableStateDirectoryStillApplies) {
  // A directory cannot be created beneath a regular file, whoever runs the test. Permission bits
  // would not serve here, as root ignores them.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("plainfile"), "x"));
  auto vars = env();
  vars["QUORVANCE_STATE_DIR"] = dir_.Join("plainfile/state");
  auto r = run_({"k8s", "apply", kTestdata + "configmap.yaml"}, vars);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("APPLIED: k8s.apply.observe"), std::string::npos);
  // The change must really have reached the server, not just been announced in the output.
  EXPECT_EQ(Changes().size(), 1u);
}

}  // namespace
}  // namespace quorvance::it_k8s
