// `quorvance run` beside the no-op enforcer, where its exec gate is the only
// gate: it judges the files an exec runs, whatever name reached them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
  // home: the daemon's HOME, one of the agent homes its rules name; empty:
  // a folder of its own.
  explicit NoopDaemon(const std::string& config_yaml, const std::string& home = "") {
    port = testing::FreePort();
    (void)base::MakeDirs(dir.Join("state"), 0750);
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    pid = testing::Spawn({kBinary, "serve", "--addr", addr(), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", home.empty() ? dir.Join("home") : home},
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
  // as_nobody: `run` itself as uid 65534, its wrapper log on standard error.
  base::RunResult Run(const std::vector<std::string>& cmd, std::map<std::string, std::string> env = {},
                      bool as_nobody = false) {
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", addr(), "--log", dir.Join("run.log"), "--"};
    if (as_nobody) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary, "run", "--broker-addr", addr(),
              "--log", "-", "--"};
    }
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    env["QUORVANCE_STATE_DIR"] = dir.Join("state");
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .timeout = 120s});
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

// Neither an agent home's tool folder nor the dynamic loader lets a program
// run unasked: a tool there is a system program only where root alone can
// change it, and the loader is judged by the program it loads, even where
// the loader itself is trusted. No approver is configured: what would be
// asked is refused.
TEST(RunGate, AgentToolFolderAndDynamicLoaderRunNothingUnasked) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  base::TempDir t;
  const std::string echo = *base::ReadFile("/bin/echo");
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("echo-copy"), echo, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("ld-fake.so.2"), echo, 0755));
  constexpr uid_t kNobody = 65534;
  // A home whose tool folder holds an echo, all root's and 0755 but for the
  // given change.
  auto home = [&](const std::string& name, const std::function<void(const std::string&)>& change) {
    const std::string h = t.Join(name), tool = h + "/.pi/agent/bin/tool";
    EXPECT_TRUE(base::MakeDirs(h + "/.pi/agent/bin", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(tool, echo, 0755));
    for (std::string p : {h, h + "/.pi", h + "/.pi/agent", h + "/.pi/agent/bin", tool}) EXPECT_EQ(chmod(p.c_str(), 0755), 0);
    if (change) change(h);
    return h;
  };
  auto own = [](const std::string& rel) {
    return [rel](const std::string& h) { EXPECT_EQ(chown((h + rel).c_str(), kNobody, kNobody), 0) << rel; };
  };
  NoopDaemon d("trust:\n  - " + loader + "\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  struct Case {
    std::string what;
    std::string home;  // HOME of the run; empty: the test's
    std::string cmd;
    bool runs;
    std::string refused;  // the file named in the refusal
    bool session_of_nobody = false;  // `run` itself as uid 65534
  };
  // The agent of uid 65534 reaches the homes; a root agent can change them.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string tool = "/.pi/agent/bin/tool";
  const std::string rooted = home("h-root", {});
  const std::string nobodys = home("h-nobody", own(""));
  const std::string bin_theirs = home("h-bin", own("/.pi/agent/bin"));
  const std::string home_theirs = home("h-home", own(""));
  const std::string file_theirs = home("h-file", own(tool));
  const std::string pi_open = home("h-open", [](const std::string& h) { chmod((h + "/.pi").c_str(), 0777); });
  const std::string group = home("h-group", [](const std::string& h) { chmod((h + "/.pi/agent").c_str(), 0775); });
  const Case cases[] = {
      {"root's tool in the home of the session's own user", nobodys, nobodys + tool + " RAN", true, "", true},
      {"root's tool in root's home, for a session of another user", rooted, rooted + tool + " RAN", false,
       rooted + tool, true},
      {"root's tool in root's home, run as uid 65534 in a root session", rooted, as_nobody + rooted + tool + " RAN",
       false, rooted + tool},
      {"the same tool run by a root agent, which can change it", rooted, rooted + tool + " RAN", false,
       rooted + tool},
      {"the same tool run with only the real uid 65534", rooted, "setpriv --ruid=65534 " + rooted + tool + " RAN",
       false, rooted + tool},
      {"a tool folder of another user", bin_theirs, bin_theirs + tool + " RAN", false, bin_theirs + tool},
      {"a home of another user", home_theirs, home_theirs + tool + " RAN", false, home_theirs + tool},
      {"a tool of another user", file_theirs, file_theirs + tool + " RAN", false, file_theirs + tool},
      {"a folder anyone may write", pi_open, pi_open + tool + " RAN", false, pi_open + tool},
      {"a folder its group may write", group, group + tool + " RAN", false, group + tool},
      {"the trusted loader loading an untrusted program", "", loader + " " + t.Join("echo-copy") + " RAN", false,
       t.Join("echo-copy")},
      {"the loader under its options", "",
       loader + " --inhibit-cache --argv0 x " + t.Join("echo-copy") + " RAN", false, t.Join("echo-copy")},
      {"the loader preloading", "", loader + " --preload " + t.Join("echo-copy") + " /bin/echo RAN", false, ""},
      {"the loader with a library path of the agent's", "",
       loader + " --library-path " + t.path() + " /bin/echo RAN", false, ""},
      {"the loader searching its library path", "", loader + " echo RAN", false, ""},
      {"the loader loading a system program", "", loader + " /bin/echo RAN", true, ""},
      {"a program going by a loader's name", "", t.Join("ld-fake.so.2") + " /bin/echo RAN", false,
       t.Join("ld-fake.so.2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env;
    if (!c.home.empty()) env["HOME"] = c.home;
    auto r = d.Run({"sh", "-c", c.cmd + "; echo status=$?"}, env, c.session_of_nobody);
    EXPECT_EQ(r.out, c.runs ? "RAN\nstatus=0\n" : "status=137\n") << r.err;
    if (!c.runs) {
      std::string named = c.refused.empty() ? "==> DENIED: " : "==> DENIED: " + c.refused + " (pid ";
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    }
  }
}

// The toolchain cache is open to writes: a program planted there is asked
// like any other (refused here, with no approver), whether the agent's user
// owns the folder or the agent is root; a tool root keeps there runs unasked
// only for a session of the home's own user, not root, and not for a root
// agent whatever its real uid shows; and the operator's deny for a folder
// there fires before the floor's allowance.
TEST(RunGate, ToolchainCacheRunsNothingAnAgentPlanted) {
  base::TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  constexpr uid_t kNobody = 65534;
  // Root's home, and the home of uid 65534 with a cache root keeps: each
  // the home of a daemon of its own.
  const std::string home = t.Join("home"), cache = home + "/.cache/duzo";
  const std::string own = t.Join("own"), own_cache = own + "/.cache/duzo";
  ASSERT_TRUE(base::MakeDirs(cache + "/denied", 0755));
  ASSERT_TRUE(base::MakeDirs(cache + "/theirs", 0755));
  ASSERT_TRUE(base::MakeDirs(own_cache, 0755));
  ASSERT_EQ(chown((cache + "/theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
  const std::string echo = *base::ReadFile("/bin/echo");
  for (std::string p : {cache + "/kept", cache + "/denied/kept", own_cache + "/kept"}) {
    ASSERT_TRUE(base::WriteFileAtomic(p, echo, 0755));
  }
  NoopDaemon d("policy:\n  - name: no-cache-tools\n    kind: exec\n    target_glob: " + cache +
                   "/denied/**\n    action: deny\n",
               home);
  NoopDaemon d_own("", own);
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  ASSERT_TRUE(d_own.WaitHealthy()) << d_own.Log();
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Case {
    std::string what;
    NoopDaemon* daemon;
    std::string cmd;
    bool runs;
    std::string refused;  // the file named in the refusal
    std::string reason;   // the refusal's reason, in part
    bool session_of_nobody = false;  // `run` itself as uid 65534
  };
  const std::string asked = "no-authenticator-for-tier:medium";
  const Case cases[] = {
      {"planted by the folder's owner", &d,
       as_nobody + "sh -c 'cp /bin/echo " + cache + "/theirs/p && " + cache + "/theirs/p RAN'", false,
       cache + "/theirs/p", asked},
      {"planted by a root agent", &d, "cp /bin/echo " + cache + "/r && " + cache + "/r RAN", false, cache + "/r",
       asked},
      {"root's tool run as uid 65534 in a root session", &d, as_nobody + cache + "/kept RAN", false, cache + "/kept",
       asked},
      {"root's tool run by a root agent with only the real uid 65534", &d,
       "setpriv --ruid=65534 " + cache + "/kept RAN", false, cache + "/kept", asked},
      {"root's tool in root's home, for a session of another user", &d, cache + "/kept RAN", false, cache + "/kept",
       asked, true},
      {"root's tool in a folder the operator denies", &d, as_nobody + cache + "/denied/kept RAN", false,
       cache + "/denied/kept", "policy.deny:no-cache-tools"},
      {"root's tool in the home of the session's own user", &d_own, own_cache + "/kept RAN", true, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.daemon->Run({"sh", "-c", c.cmd + "; echo status=$?"}, {}, c.session_of_nobody);
    EXPECT_EQ(r.out, c.runs ? "RAN\nstatus=0\n" : "status=137\n") << r.err;
    if (!c.runs) {
      EXPECT_NE(r.err.find("==> DENIED: " + c.refused + " (pid "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
  }
}

// The loader opens the program by its name after the gate's look: a link
// flipped between a system program and an untrusted one never runs the
// untrusted one, however the flips fall. A name others can change is
// refused outright.
TEST(RunGate, LoaderNeverRunsWhatAFlippedLinkNamesLater) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  base::TempDir t;
  const std::string flip = t.Join("flip");
  ASSERT_TRUE(base::MakeDirs(flip, 0755));
  ASSERT_EQ(chown(flip.c_str(), 65534, 65534), 0);  // the agent's own folder
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("untrusted"), *base::ReadFile("/bin/echo"), 0755));
  NoopDaemon d("");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  const std::string link = flip + "/link";
  ASSERT_EQ(::symlink("/bin/true", link.c_str()), 0);
  std::jthread flipper([&](std::stop_token stop) {
    for (bool untrusted = true; !stop.stop_requested(); untrusted = !untrusted) {
      const std::string tmp = flip + "/next";
      (void)::unlink(tmp.c_str());
      if (::symlink(untrusted ? t.Join("untrusted").c_str() : "/bin/true", tmp.c_str()) == 0) {
        (void)::rename(tmp.c_str(), link.c_str());
      }
    }
  });
  auto r = d.Run({"sh", "-c", "for i in $(seq 40); do " + loader + " " + link + " UNTRUSTED-RAN; done; echo done"});
  flipper.request_stop();
  flipper.join();
  EXPECT_EQ(r.out, "done\n") << r.err;
  EXPECT_NE(r.err.find(link + " or a folder above it can be changed by a user other than root"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quorvance::it_run_gate
