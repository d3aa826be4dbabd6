#include "k8s/gate.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include "base/jsonlib.h"

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::k8s {
namespace {

const std::string kBytes = "kind: ConfigMap\nmetadata: {name: a}\n";

// Gives each plan the same bytes, so tests can compare the hash, the nonce and the runner's input
// with kBytes.
Plan plan(std::vector<Object> objects) {
  return Plan{.path = "/tmp/m.yaml", .bytes = kBytes, .objects = std::move(objects)};
}

Object observe(std::string kind, std::string name, std::string ns = "") {
  return Object{std::move(kind), std::move(name), std::move(ns), false, {}};
}
Object mutate(std::string kind, std::string name, std::vector<std::string> reasons) {
  return Object{std::move(kind), std::move(name), "", true, std::move(reasons)};
}

struct MemorySink : Sink {
  std::vector<Record> records;
  base::Status Put(const Record& r) override {
    records.push_back(r);
    return base::Ok();
  }
};

// Stands in for kubectl: it notes each call and returns `answer`. The number of actions is
// therefore the number of times kubectl would have run.
struct Calls {
  std::vector<std::string> actions;
  std::vector<std::string> bytes;
  RunOutput answer{"configmap/a created\n", base::Ok()};
  Runner runner() {
    // The lambda keeps a pointer to this object, so the Calls must outlive the runner and must not
    // be moved while it is in use.
    return [this](const base::Context&, const std::string& action, const std::string&, const std::string& b) {
      actions.push_back(action);
      bytes.push_back(b);
      return answer;
    };
  }
};

ContextReader fixedCluster(std::string name) {
  return [name](const base::Context&) { return name; };
}

struct Approving : auth::Authenticator {
  std::vector<auth::PromptRequest> asked;
  bool Available() override { return true; }
  std::string Kind() const override { return "hardware-key"; }
  base::Result<auth::Assertion> Prompt(const base::Context&, const auth::PromptRequest& req) override {
    asked.push_back(req);
    return auth::Assertion{.authenticator_kind = "hardware-key"};
  }
};

std::string hexOf(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(GateTest, OutcomesAndRecords) {
  const std::string r1 = "NetworkPolicy enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction";
  // `approve` chooses between the agreeing approver and a null one, which Execute replaces with
  // DenyTap. The refused rows leave `answer` as {} because the runner is not reached, and an empty
  // `error` means success is expected.
  struct Case {
    std::string name;
    std::vector<Object> objects;
    std::string action;
    bool approve;
    RunOutput answer;
    std::string kind, outcome, error;
    size_t kubectl_runs;
  };
  const std::vector<Case> cases = {
      {"observe apply", {observe("ConfigMap", "a")}, "apply", false, {"configmap/a created\n", base::Ok()},
       "k8s.apply.observe", "applied", "", 1},
      {"observe delete", {observe("ConfigMap", "a")}, "delete", false, {"configmap \"a\" deleted\n", base::Ok()},
       "k8s.revoke", "revoked", "", 1},
      {"mutate refused", {observe("ConfigMap", "a"), mutate("NetworkPolicy", "np", {r1})}, "apply", false, {},
       "k8s.refuse", "refused",
       "apply refused (fail-closed): no hardware tap available: mutate-class action refused (fail-closed)", 0},
      {"mutate revoke refused", {mutate("NetworkPolicy", "np", {r1})}, "delete", false, {}, "k8s.refuse", "refused",
       "revoke refused (fail-closed): no hardware tap available: mutate-class action refused (fail-closed)", 0},
      {"mutate approved", {mutate("NetworkPolicy", "np", {r1})}, "apply", true, {"ok", base::Ok()},
       "k8s.apply.mutate", "applied", "", 1},
      {"kubectl fails", {observe("ConfigMap", "a")}, "apply", false,
       {"boom\n", base::Fail("kubectl apply: exit status 1: boom")}, "k8s.error", "error",
       "kubectl apply: exit status 1: boom", 1},
  };
  for (const auto& c : cases) {
    Calls calls;
    calls.answer = c.answer;
    MemorySink sink;
    Approving yes;
    auto res = Execute(base::Context::Background(), plan(c.objects), c.action, c.approve ? &yes : nullptr,
                       calls.runner(), &sink, fixedCluster("test-ctx"));
    EXPECT_EQ(res.status.has_value(), c.error.empty()) << c.name;
    // The second condition keeps error() from being called on a success, which is undefined
    // behaviour; the check above has already reported the mismatch.
    if (!c.error.empty() && !res.status) {
      EXPECT_EQ(res.status.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(calls.actions.size(), c.kubectl_runs) << c.name;
    for (const auto& b : calls.bytes) EXPECT_EQ(b, kBytes) << c.name;
    // An assertion, because the next line indexes the first record. It also holds the gate to one
    // record per attempt, refusals and failures included.
    ASSERT_EQ(sink.records.size(), 1u) << c.name;
    const Record& r = sink.records[0];
    EXPECT_EQ(r.Kind, c.kind) << c.name;
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Action, c.action) << c.name;
    EXPECT_EQ(r.Cluster, "test-ctx") << c.name;
    EXPECT_EQ(r.ManifestHash, crypto::Sha256Hex(kBytes)) << c.name;
    EXPECT_EQ(r.AuthKind, c.approve ? "hardware-key" : "") << c.name;
    if (c.kind == "k8s.refuse") {
      EXPECT_EQ(r.Detail, kDenyTapError) << c.name;
      EXPECT_TRUE(r.Mutate);
      // In the row with two objects the ConfigMap adds no reason, so the list still holds just r1.
      EXPECT_EQ(r.Reasons, std::vector<std::string>{r1});
    } else if (c.kind == "k8s.error") {
      EXPECT_EQ(r.Detail, c.error);
    } else {
      EXPECT_EQ(r.Detail, std::string(base::TrimSpace(c.answer.output))) << c.name;
    }
  }
}

TEST(GateTest, PromptCarriesTheManifest) {
  Approving yes;
  Calls calls;
  // The reasons arrive as b, a, a across two objects, which tests both the sorting and the removal
  // of repeats in the expected detail.
  auto p = plan({mutate("TracingPolicy", "t", {"b reason", "a reason"}), mutate("NetworkPolicy", "n", {"a reason"})});
  (void)Execute(base::Context::Background(), p, "delete", &yes, calls.runner(), nullptr, fixedCluster(""));
  ASSERT_EQ(yes.asked.size(), 1u);
  const auto& req = yes.asked[0];
  EXPECT_EQ(req.title, "quorvance k8s revoke: mutate-class cluster policy");
  EXPECT_EQ(req.scope, "k8s:delete");
  EXPECT_EQ(hexOf(req.nonce), crypto::Sha256Hex(kBytes));
  // The shared reason appears once.
  EXPECT_EQ(req.detail,
            "revoke of /tmp/m.yaml steers the kernel on every node it selects:\n"
            "  - a reason\n"
            "  - b reason\n"
            "approve only if you intend this cluster-wide enforcement change.");
}

TEST(GateTest, RecordJSONKeepsOrderAndLeavesOutEmpties) {
  Record r;
  r.At = base::Time(std::chrono::seconds(1765000000)) + std::chrono::nanoseconds(120000000);
  r.Kind = "k8s.apply.observe";
  r.Action = "apply";
  r.Outcome = "applied";
  r.ManifestPath = "m<&>.yaml";
  EXPECT_EQ(r.ToJSON(),
            "{\"at\":\"2025-12-06T05:46:40.12Z\",\"kind\":\"k8s.apply.observe\",\"action\":\"apply\","
            "\"outcome\":\"applied\",\"manifest_path\":\"m\\u003c\\u0026\\u003e.yaml\",\"manifest_hash\":\"\","
            "\"mutate\":false}");
  auto p = plan({observe("ConfigMap", "a"), observe("Role", "r", "ns")});
  EXPECT_EQ(p.ObjectRefs(), (std::vector<std::string>{"ConfigMap/a", "Role/ns/r"}));
  r.Cluster = "c";
  r.Mutate = true;
  r.Objects = p.ObjectRefs();
  r.Reasons = {"why"};
  r.AuthKind = "hardware-key";
  // A lone 0xff byte is not valid UTF-8 and the parser throws on such input, so the parse below
  // succeeds only if the writer has replaced or escaped it.
  r.Detail = "d\xff";
  auto j = nlohmann::json::parse(r.ToJSON());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the order is checked on the text instead.
  std::string text = r.ToJSON();
  size_t last = 0;
  for (std::string k : {"at", "kind", "action", "outcome", "manifest_path", "manifest_hash", "cluster", "mutate",
                        "objects", "reasons", "auth_kind", "detail"}) {
    // The opening quote is part of the search, so looking for "kind" does not match inside
    // "auth_kind". The first key sits at index 1, after the brace, which is why starting `last` at
    // 0 works.
    size_t at = text.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  // With the optional fields filled in, the twelve members are present and none beyond those
  // listed above.
  EXPECT_EQ(keys.size(), 12u);
}

TEST(GateTest, UnreadManifestIsNeverRun) {
  Calls calls;
  MemorySink sink;
  // Leaves `bytes` unset, which differs from an empty manifest: that one would be hashed and sent.
  // The object only observes, so no prompt is involved and the missing bytes alone must stop the
  // run.
  Plan p{.path = "/gone", .objects = {observe("ConfigMap", "a")}};
  auto res = Execute(base::Context::Background(), p, "apply", nullptr, calls.runner(), &sink, fixedCluster(""));
  EXPECT_FALSE(res.status.has_value());
  EXPECT_TRUE(calls.actions.empty());
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].ManifestHash, "");
  EXPECT_EQ(sink.records[0].Kind, "k8s.error");
}

TEST(GateTest, FileSinkCreatesPrivateFilesAndAppendsWholeLines) {
  base::TempDir dir;
  // Two directory levels are missing here, so New has to create both.
  std::string path = dir.Join("state/deeper/k8s-audit.jsonl");
  auto sink = FileSink::New(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  struct stat st {};
  ASSERT_EQ(stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Several processes append at once; every line stays whole.
  constexpr int kProcs = 4, kEach = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent. It leaves with _exit so that it neither runs the parent's destructors nor
    // carries on with the remaining tests.
    if (pid == 0) {
      auto s = FileSink::New(path);
      for (int i = 0; i < kEach; i++) {
        Record r;
        r.Kind = "k8s.apply.observe";
        // Each process fills its lines with its own letter, for example c for p = 2. At 20000
        // characters a line, the 200 lines make about 4 MB, enough for torn appends to show.
        r.Detail = std::string(20000, static_cast<char>('a' + p));
        if (!s || !(*s)->Put(r)) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  auto lines = base::Split(base::TrimSpace(*text), "\n");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kEach));
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l.substr(0, 80);
    // A line mixed with another, or cut short, would fail to parse or have the wrong length.
    EXPECT_EQ(j["detail"].get<std::string>().size(), 20000u);
  }

  // A symbolic link in place of the file is refused.
  std::string link = dir.Join("state/link.jsonl");
  // The link points to a file that exists and can be written, so the failure must come from the
  // link itself. New succeeds because it touches just the directory; Put is what refuses.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  auto ls = FileSink::New(link);
  ASSERT_TRUE(ls.has_value());
  EXPECT_FALSE((*ls)->Put(Record{}).has_value());
}

// The real runner over stand-in kubectl programs: what it is given, what its
// failures read, and that a flood of output is cut in the record.
TEST(GateTest, KubectlRunnerRunsKubectlOnStandardInput) {
  base::TempDir bin;
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // PATH now holds just the empty directory, so a kubectl installed on the machine cannot be found
  // and the first call must fail to start.
  setenv("PATH", bin.path().c_str(), 1);
  struct Restore {
    std::string v;
    // A destructor restores PATH even when a failed ASSERT leaves the test early.
    ~Restore() { setenv("PATH", v.c_str(), 1); }
  } restore{saved};

  auto ctx = base::Context::Background();
  auto missing = KubectlRunner(ctx, "apply", "m.yaml", kBytes);
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().message(),
            "kubectl apply: exec: \"kubectl\": executable file not found in $PATH: ");
  EXPECT_EQ(KubectlCurrentContext(ctx), "");

  auto script = [&](const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(bin.Join("kubectl"), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, 0755));
  };
  // One script serves both callers: `config` prints a padded name to test the trimming, and other
  // calls echo their arguments, then standard input, then a line on stderr.
  script("if [ \"$1\" = config ]; then echo '  ctx-1  '; exit 0; fi\necho \"args: $*\"; cat; echo err >&2\n");
  auto ok = KubectlRunner(ctx, "delete", "m.yaml", kBytes);
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  // The "err" line shows that stderr is merged into the output, and the middle part shows that the
  // manifest arrived on standard input unchanged.
  EXPECT_EQ(ok.output, "args: delete -f -\n" + kBytes + "err\n");
  EXPECT_EQ(KubectlCurrentContext(ctx), "ctx-1");

  script("echo 'The connection to the server was refused'; exit 1\n");
  auto bad = KubectlRunner(ctx, "apply", "m.yaml", kBytes);
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error().message(), "kubectl apply: exit status 1: The connection to the server was refused");

  // 3000000 bytes exceed both the runner's 1 MiB limit and the record's 64 KiB. The script exits
  // with 0, so the flood must shorten the record without turning the apply into a failure.
  script("head -c 3000000 /dev/zero | tr '\\0' x\n");
  MemorySink sink;
  auto res = Execute(ctx, plan({observe("ConfigMap", "a")}), "apply", nullptr, KubectlRunner, &sink,
                     KubectlCurrentContext);
  ASSERT_TRUE(res.status.has_value());
  ASSERT_EQ(sink.records.size(), 1u);
  // The extra 100 bytes leave room for the note that capDetail adds after the cut.
  EXPECT_LT(sink.records[0].Detail.size(), kMaxDetailBytes + 100);
  EXPECT_TRUE(sink.records[0].Detail.starts_with("xxxx"));
}

}  // namespace
}  // namespace quorvance::k8s
