// `quorvance run` beside the no-op enforcer, where its exec gate is the only
// gate: it judges the files an exec runs, whatever name reached them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "runner.h"

namespace quorvance::it_run_gate {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

// A no-op daemon with the given config.yaml, its standard error in a file.
class NoopDaemon {
 public:
  explicit NoopDaemon(const std::string& config_yaml) {
    port = testing::FreePort();
    (void)base::MakeDirs(dir.Join("state"), 0750);
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", addr(), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         dir.Join("stderr"));
  }
  ~NoopDaemon() { testing::Terminate(pid); }
  bool WaitHealthy() {
    return base::testing::Eventually(
        [&] { return testing::Call(port, testing::Request("GET", "/v0/health")).status == 200; }, 30s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  std::string Audit() const { return base::ReadFile(dir.Join("state/audit.log")).value_or(""); }
  // `quorvance run -- cmd` with the wrapper log in a file: the terminal
  // (standard error) shows only what the operator must see.
  base::RunResult Run(const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", addr(), "--log", dir.Join("run.log"), "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = base::RunProcess(base::RunOptions{
        .argv = argv, .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}}, .timeout = 120s});
    EXPECT_TRUE(r.has_value());
    return r.value_or(base::RunResult{});
  }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
};

bool mergedUsr() {
  char buf[16];
  ssize_t n = ::readlink("/bin", buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == "usr/bin";
}

TEST(RunGate, JudgesTheFilesAnExecRuns) {
  base::TempDir t;
  auto file = [&](const std::string& name, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(t.Join(name), content, 0755));
  };
  const std::string truebin = *base::ReadFile("/bin/true");
  file("evil.sh", "#!/bin/sh\necho EVIL-RAN\n");
  file("trusted.sh", "#!/bin/sh\necho hello from trusted\n");
  file("q.sh", "#!/bin/sh\necho Q-RAN\n");
  file("chain.sh", "#!" + t.Join("q.sh") + "\necho CHAIN-RAN\n");
  file("trusted-tool", truebin);
  file("linked.1", truebin);
  file("hard-a", truebin);
  ASSERT_EQ(::symlink("linked.1", t.Join("linked").c_str()), 0);
  ASSERT_EQ(::link(t.Join("hard-a").c_str(), t.Join("hard-b").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/9", t.Join("fdlink").c_str()), 0);
  NoopDaemon d("trust:\n  - " + t.Join("trusted.sh") + "\n  - " + t.Join("trusted-tool") + "\n  - " +
               t.Join("chain.sh") + "\nquarantine:\n  - /bin/curl\n  - " + t.Join("q.sh") + "\n  - " +
               t.Join("linked") + "\n  - " + t.Join("hard-a") +
               "\npolicy:\n  - name: no-evil\n    kind: exec\n    target_glob: " + t.Join("evil.sh") +
               "\n    action: deny\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  const std::string evil_denied = "==> DENIED: " + t.Join("evil.sh") + " (pid ";
  struct Case {
    std::string what;
    std::vector<std::string> cmd;  // under `run`
    std::string out;               // what it prints
    std::vector<std::string> err;  // on the terminal, in part
    bool needs_merged_usr = false;
  };
  auto sh = [](const std::string& script) {
    return std::vector<std::string>{"sh", "-c", script + "; echo status=$?"};
  };
  const Case cases[] = {
      {"a removed working directory",
       sh("mkdir " + t.Join("d") + " && cd " + t.Join("d") + " && rmdir ../d && ../evil.sh"),
       "status=137\n",
       {evil_denied, ") — policy.deny:no-evil"}},
      {"a link to a descriptor", sh(t.Join("fdlink") + " 9<" + t.Join("evil.sh")), "status=137\n", {evil_denied}},
      {"standard input", sh("/dev/stdin <" + t.Join("evil.sh")), "status=137\n", {evil_denied}},
      {"a link's target", sh(t.Join("linked.1")), "status=137\n",
       {"==> DENIED: " + t.Join("linked.1") + " (pid ", ") — quarantined"}},
      {"a hard link", sh(t.Join("hard-b")), "status=137\n",
       {"==> DENIED: " + t.Join("hard-b") + " (pid ", ") — quarantined"}},
      {"a merged /usr name", sh("/usr/bin/curl --version >/dev/null"), "status=137\n",
       {"==> DENIED: /usr/bin/curl (pid ", ") — quarantined"}, true},
      {"a trusted script whose interpreter is a quarantined script", sh(t.Join("chain.sh")), "status=137\n",
       {"==> DENIED: " + t.Join("q.sh") + " (pid ", ") — quarantined"}},
      {"the agent's own quarantined program", {"/usr/bin/curl", "--version"}, "",
       {"==> DENIED: /usr/bin/curl (pid ", ") — quarantined"}, true},
      {"a trusted program", sh(t.Join("trusted-tool")), "status=0\n", {}},
      {"a system program", sh("/bin/true"), "status=0\n", {}},
      {"a script by its own trusted path", sh(t.Join("trusted.sh")), "hello from trusted\nstatus=0\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_merged_usr && !mergedUsr()) continue;
    auto r = d.Run(c.cmd);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.exit_code, c.cmd[0] == "sh" ? 0 : 137) << r.err;
    for (const auto& want : c.err) EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    // Nothing here waits for a person: no wait is announced, no bell rung.
    EXPECT_EQ(r.err.find("waits for approval"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
  }
  // Each refusal is in the audit log: the gate's own as the broker's would be.
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"denied", t.Join("evil.sh"), "policy.deny:no-evil"},
      {"denied.once", t.Join("linked.1"), "quarantined"},
      {"denied.once", t.Join("hard-b"), "quarantined"},
      {"denied.once", t.Join("q.sh"), "quarantined"},
  };
  if (mergedUsr()) want.emplace_back("denied.once", "/usr/bin/curl", "quarantined");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& line : base::Split(d.Audit(), "\n")) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || e.value("scope", "") != "exec") continue;
    got.emplace_back(e.value("kind", ""), e.value("target", ""), e.value("reason", ""));
  }
  for (const auto& w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end())
        << std::get<0>(w) << " " << std::get<1>(w) << " " << std::get<2>(w) << "\n" << d.Audit();
  }
}

}  // namespace
}  // namespace quorvance::it_run_gate
