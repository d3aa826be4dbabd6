// `quorvance serve` through the real binary, with a temporary state directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "runner.h"

namespace quorvance::it_serve {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

bool healthy(int port) { return testing::Call(port, testing::Request("GET", "/v0/health")).status == 200; }

// A daemon started in the background with its standard error in a file.
class Daemon {
 public:
  // state_files: more files of the host-state directory, by name; prepare:
  // anything else done to that directory before the start.
  Daemon(const std::string& serve_yaml, std::vector<std::string> args, const std::string& config_yaml = "",
         const std::map<std::string, std::string>& state_files = {},
         const std::function<void(const std::string& state)>& prepare = {}) {
    port = testing::FreePort();
    if (!config_yaml.empty()) {
      (void)base::MakeDirs(dir.Join("state"), 0750);
      (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    }
    for (const auto& [name, content] : state_files) {
      (void)base::MakeDirs(dir.Join("state"), 0750);
      (void)base::WriteFileAtomic(dir.Join("state/" + name), content);
    }
    if (prepare) {
      (void)base::MakeDirs(dir.Join("state"), 0750);
      prepare(dir.Join("state"));
    }
    std::string cfg = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(cfg, testing::NoiseListenLine() + serve_yaml, 0644);
    args.insert(args.begin(), {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"});
    started = std::chrono::steady_clock::now();
    pid = testing::Spawn(args,
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", cfg}},
                         dir.Join("stderr"));
  }
  ~Daemon() {
    if (!reaped) testing::Kill(pid);
  }
  bool WaitHealthy(std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (healthy(port)) return true;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        status = st;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends SIGTERM and waits for the exit; the exit status, or -1.
  int Stop(std::chrono::milliseconds* took = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    int st = testing::Terminate(pid);
    reaped = true;
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  std::chrono::steady_clock::time_point started;
};

TEST(Serve, StartupFailuresExitWithTheirStatus) {
  struct Case {
    std::string yaml;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::map<std::string, std::string> state_files = {};
  } cases[] = {
      {"enforcer: [unclosed\n", {}, 2, "quorvance serve: "},
      {"enforcer: noop\n", {"--profile", "no-such-profile"}, 2,
       "quorvance serve: unknown profile \"no-such-profile\"\navailable profiles: [claude-code dev-quarantine duzo pi]\n"},
      {"enforcer: noop\n", {"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {"enforcer: Linux\n", {}, 2, "quorvance serve: unknown enforcer kind \"Linux\" (want auto, linux or noop)\n"},
      {"enforcer: noop\n", {"--enforcer", "bogus"}, 2, "unknown enforcer kind \"bogus\""},
      {"enforcer: noop\nlog_level: loud\n", {}, 2,
       "quorvance serve: log_level: unknown log level \"loud\" (want debug, info, warn or error)\n"},
      // A late step fails once the broker already serves: what was started
      // stops and the daemon exits.
      {"enforcer: noop\n", {}, 1, "noise listener failed to start", {{"transport-identity", "not an identity"}}},
  };
  for (const auto& c : cases) {
    Daemon d(c.yaml, c.args, "", c.state_files);
    int st = testing::WaitExit(d.pid);
    d.reaped = true;
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << d.Log();
    EXPECT_NE(d.Log().find(c.err), std::string::npos) << d.Log();
  }
}

// A config.yaml past its size bound is not read: the daemon does not
// start, and says why, naming the file's size and the bound.
TEST(Serve, OversizedConfigIsRefusedWithItsSize) {
  Daemon d("enforcer: noop\n", {}, "trust: [/x]\n#" + std::string(50 << 20, 'x') + "\n");
  int st = testing::WaitExit(d.pid);
  d.reaped = true;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
  EXPECT_NE(d.Log().find("config.yaml: yaml: document is 52428814 bytes, over the limit of 4194304 bytes"),
            std::string::npos)
      << d.Log().substr(0, 4000);
}

// A quarantine list the daemon cannot read stops it: running on would drop
// every quarantine it holds.
TEST(Serve, UnreadableQuarantineListStopsTheDaemon) {
  struct Case {
    std::string content;
    std::string err;
  } cases[] = {
      {"{\"version\": 2, \"entries\": []}",
       "quarantine file version 2 newer than this binary supports (1) — upgrade quorvance"},
      {"QVE1\x01\x00sealed", "quarantine.json is sealed but no passkey unsealed at startup"},
      {"\n\n", "quarantine.json is empty"},
  };
  for (const auto& c : cases) {
    Daemon d("enforcer: noop\n", {}, "", {{"quarantine.json", c.content}});
    int st = testing::WaitExit(d.pid);
    d.reaped = true;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << d.Log();
    EXPECT_NE(d.Log().find("msg=\"quarantine init failed\""), std::string::npos) << d.Log();
    EXPECT_NE(d.Log().find(c.err), std::string::npos) << d.Log();
  }
  // A list it can read is loaded, and written plain without a keychain.
  Daemon d("enforcer: noop\n", {}, "", {{"quarantine.json", "{\"entries\": [{\"binary\": \"/opt/a\", \"binary_hash\": \"h\"}]}"}});
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  EXPECT_NE(d.Log().find("quarantine list will be written PLAINTEXT"), std::string::npos) << d.Log();
  EXPECT_NE(d.Log().find("msg=\"quarantine loaded\" component=quarantine entries=1"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

TEST(Serve, EnforcerChoiceOnAHostWithoutTheBpfLsm) {
  struct Case {
    std::string kind;
    std::string want, not_want;
  } cases[] = {
      {"linux", "ENFORCER INIT FAILED — running DEGRADED (no enforcement)", "falling back to noop"},
      {"auto", "linux enforcer init failed; falling back to noop", "DEGRADED"},
  };
  for (const auto& c : cases) {
    Daemon d("enforcer: " + c.kind + "\n", {});
    ASSERT_TRUE(d.WaitHealthy()) << d.Log();
    EXPECT_NE(d.Log().find(c.want), std::string::npos) << d.Log();
    EXPECT_EQ(d.Log().find(c.not_want), std::string::npos) << d.Log();
    EXPECT_EQ(d.Stop(), 0);
  }
}

TEST(Serve, CleanShutdownOnSigterm) {
  Daemon d("enforcer: noop\n", {"--profile", "pi", "--profile", "pi"});
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  auto startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - d.started);
  std::chrono::milliseconds took;
  EXPECT_EQ(d.Stop(&took), 0) << d.Log();
  // Nothing is left to drain, so the stop waits on no bound of its own (the
  // 10 s final upload, a pairing window, a peer's handshake). The margin is
  // for a loaded machine, where a sanitised exit alone takes seconds: the
  // start-up, which waits on no bound either, shows how loaded it is.
  EXPECT_LT(took, std::max<std::chrono::milliseconds>(10s, startup)) << "start-up took " << startup.count() << " ms";
  std::string log = d.Log();
  EXPECT_NE(log.find("launch defaults from " + d.dir.Join("serve.yaml")), std::string::npos);
  EXPECT_NE(log.find("msg=\"quorvance serve listening\""), std::string::npos);
  EXPECT_NE(log.find("msg=shutdown"), std::string::npos);
  EXPECT_TRUE(base::FileExists(d.dir.Join("state/audit.log.pub")));
  std::cout << "start-up to health: " << startup.count() << " ms\n";
}

// The daemon logs at the level of its launch configuration, the level
// `config show` reports. A start with --sleepable off logs one debug line.
TEST(Serve, LogsAtTheConfiguredLevel) {
  const std::string kDebugLine = "level=DEBUG msg=\"kmod handshake skipped";
  struct Case {
    std::string yaml, shown;
    bool debug, info;
  } cases[] = {
      {"", "info", false, true},
      {"log_level: debug\n", "debug", true, true},
      {"log_level: warn\n", "warn", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Daemon d("enforcer: noop\n" + c.yaml, {});
    ASSERT_TRUE(d.WaitHealthy()) << d.Log();
    auto shown = base::RunProcess(base::RunOptions{.argv = {kBinary, "config", "show", "--scope", "serve"},
                                                   .extra_env = {{"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")}},
                                                   .timeout = 60s});
    ASSERT_TRUE(shown.has_value());
    EXPECT_NE(shown->out.find("\nlog_level: " + c.shown + "\n"), std::string::npos) << shown->out;
    EXPECT_EQ(d.Stop(), 0);
    const std::string log = d.Log();
    EXPECT_EQ(log.find(kDebugLine) != std::string::npos, c.debug) << log;
    EXPECT_EQ(log.find("level=DEBUG") != std::string::npos, c.debug) << log;
    EXPECT_EQ(log.find("level=INFO msg=shutdown") != std::string::npos, c.info) << log;
  }
}

TEST(Serve, BrokerAddressInUseKeepsTheDaemonRunning) {
  // A busy broker address is logged and the daemon runs on without its API,
  // also when the holder would share its port (SO_REUSEPORT): the daemon
  // never binds beside another listener.
  for (bool reuseport : {false, true}) {
    SCOPED_TRACE(reuseport ? "reuseport holder" : "plain holder");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    if (reuseport) ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int busy = ntohs(a.sin_port);
    Daemon d("enforcer: noop\n", {"--addr", "127.0.0.1:" + std::to_string(busy)});
    testing::Eventually([&] { return d.Log().find("http server failed") != std::string::npos; }, 30s, 20ms);
    EXPECT_NE(d.Log().find("level=ERROR msg=\"http server failed\""), std::string::npos) << d.Log();
    int st;
    EXPECT_EQ(waitpid(d.pid, &st, WNOHANG), 0);  // still running
    EXPECT_EQ(d.Stop(), 0);
    close(fd);
  }
}

// A second `serve` on a live state directory stops before it writes
// anything: the first daemon keeps its token and its ports.
TEST(Serve, SecondServeOnALiveStateDirectoryIsRefused) {
  Daemon first("enforcer: noop\n", {});
  ASSERT_TRUE(first.WaitHealthy()) << first.Log();
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(first.dir.Join("state/admin-token")); }, 30s, 20ms));
  const std::string token = base::ReadFile(first.dir.Join("state/admin-token")).value_or("");
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(first.port), "--sleepable", "off"},
      .extra_env = {{"QUORVANCE_STATE_DIR", first.dir.Join("state")},
                    {"HOME", first.dir.Join("home")},
                    {"QUORVANCE_SERVE_CONFIG", first.dir.Join("serve.yaml")}},
      .timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_NE(r->err.find("quorvance serve: already running (pid " + std::to_string(first.pid) + ")"), std::string::npos)
      << r->err;
  EXPECT_EQ(base::ReadFile(first.dir.Join("state/admin-token")).value_or(""), token);
  EXPECT_TRUE(healthy(first.port));
  EXPECT_EQ(first.Stop(), 0) << first.Log();
}

// What another process left in the state directory beforehand neither
// stops the start's writes nor keeps the lock file open to others.
TEST(Serve, NamesMadeBeforehandInTheStateDirectory) {
  Daemon d("enforcer: noop\n", {}, "", {}, [](const std::string& state) {
    ASSERT_EQ(::mkdir((state + "/admin-token.tmp").c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(state + "/serve.lock", "1\n", 0644));
  });
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  const std::string token = d.dir.Join("state/admin-token");
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(token); }, 30s, 20ms)) << d.Log();
  EXPECT_EQ(base::TrimSpace(base::ReadFile(token).value_or("")).size(), 64u);
  EXPECT_EQ(d.Log().find("admin token not written"), std::string::npos) << d.Log();
  for (const char* name : {"state/admin-token", "state/serve.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.dir.Join(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// The approval port moves on when its own is taken; the clients read where
// the daemon went instead of guessing.
TEST(Serve, ClientsFindABumpedApprovalPort) {
  int busy = 0;
  int fd = testing::ListenLoopback(&busy);
  ASSERT_GE(fd, 0);
  Daemon d("enforcer: noop\n", {"--auth-addr", "127.0.0.1:" + std::to_string(busy)});
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  ASSERT_TRUE(testing::Eventually([&] { return d.Log().find("msg=\"admin UI available\"") != std::string::npos; },
                                  30s, 20ms));
  std::string log = d.Log();
  EXPECT_NE(log.find("auth-addr in use, bumped to next free port"), std::string::npos) << log;
  auto at = log.find("url=http://", log.find("msg=\"admin UI available\""));
  ASSERT_NE(at, std::string::npos) << log;
  std::string url = log.substr(at + 4, log.find_first_of(" \n", at) - at - 4);
  EXPECT_EQ(url.find(":" + std::to_string(busy) + "/"), std::string::npos) << url;
  auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, "admin", "--no-open"},
                                             .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}},
                                             .timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out.substr(0, r->out.find('\n')), "admin UI: " + url) << r->out;
  EXPECT_EQ(d.Stop(), 0);
  // A stopped daemon leaves no address behind to mislead the next client.
  EXPECT_FALSE(base::FileExists(d.dir.Join("state/addresses.json")));
  close(fd);
}

// A daemon on a port of its own (serve --addr) is found by the clients
// through the address it recorded, without flags.
TEST(Serve, ClientsFindTheBrokerAtItsRecordedAddress) {
  Daemon d("enforcer: noop\n", {});
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(d.dir.Join("state/addresses.json")); }, 30s, 20ms));
  const std::map<std::string, std::string> env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                                  {"HOME", d.dir.Join("home")},
                                                  {"QUORVANCE_SERVE_CONFIG", d.dir.Join("none.yaml")}};
  auto status = base::RunProcess(base::RunOptions{.argv = {kBinary, "status"}, .extra_env = env, .timeout = 60s});
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->out.find("daemon running"), std::string::npos) << status->out << status->err;
  auto run = base::RunProcess(
      base::RunOptions{.argv = {kBinary, "run", "--log", "-", "--", "true"}, .extra_env = env, .timeout = 60s});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->err.find("cannot register with the broker"), std::string::npos) << run->err;
  EXPECT_EQ(d.Stop(), 0);
}

// A fresh install has no approver: the daemon says so at start, and `run`
// shows on the terminal (its wrapper log being a file) what is not enforced,
// that no prompt waits, why it was refused and what to do about it. A rule
// of tier low is asked on the daemon's own terminal, and `run` says so.
TEST(Serve, RunWithoutAnApproverTellsTheTerminalWhy) {
  base::TempDir tools;
  std::string tool = tools.Join("some-tool"), low = tools.Join("low-tool");
  for (const auto& t : {tool, low}) ASSERT_TRUE(base::WriteFileAtomic(t, *base::ReadFile("/bin/true"), 0755));
  Daemon d("enforcer: noop\n", {}, "policy:\n  - name: low-tools\n    kind: exec\n    target_glob: " + low +
                                      "\n    action: require-auth\n    tier: low\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  EXPECT_NE(d.Log().find("no approver available: every prompt of tier medium or high (the default) will be refused "
                         "until `quorvance register` adds a passkey or `quorvance pair` pairs a console"),
            std::string::npos)
      << d.Log();
  const std::string hint =
      "— no-authenticator-for-tier:medium\n    no one can approve on this host: add an approver with `quorvance "
      "register` (a passkey) or `quorvance pair` (a console), or let the program run unasked: list it under "
      "`trust:` in the daemon's config.yaml, or allow it with an exec rule\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int exit;
    std::vector<std::string> want, never;
  } cases[] = {
      // The agent's own program, untrusted: nobody can be asked.
      {"first program", {tool}, 137, {"==> DENIED: " + tool + " (pid ", hint}, {"waits for approval"}},
      {"a child",
       {"sh", "-c", low + "; " + tool + "; echo status=$?"},
       0,
       {"quorvance run: exec " + low +
            " (pid ",
        ") is not trusted and waits for approval — answer at the daemon's terminal (where `quorvance serve` runs)\n"
        "    to let it run unasked, list it under `trust:` in the daemon's config.yaml, or allow it with an exec "
        "rule\n",
        "==> DENIED: " + tool + " (pid ", hint},
       {"inbox", "paired console"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port),
                                     "--log", d.dir.Join("run.log"), "--"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    auto r = base::RunProcess(base::RunOptions{
        .argv = argv, .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}}, .timeout = 120s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, c.exit) << r->out << r->err;
    std::vector<std::string> want = c.want;
    for (const char* w : {"quorvance run: no kernel enforcement: the daemon runs the no-op enforcer.",
                          "quarantined programs are refused when run", "A file an interpreter reads"}) {
      want.push_back(w);
    }
    for (const std::string& w : want) EXPECT_NE(r->err.find(w), std::string::npos) << w << "\n" << r->err;
    for (const std::string& n : c.never) EXPECT_EQ(r->err.find(n), std::string::npos) << n << "\n" << r->err;
    EXPECT_EQ(r->err.find("kernel gate engaged"), std::string::npos) << r->err;
  }
  // Refused this once on this road too, as on the kernel's.
  std::string audit = base::ReadFile(d.dir.Join("state/audit.log")).value_or("");
  size_t at = audit.find("no-authenticator-for-tier:medium");
  ASSERT_NE(at, std::string::npos) << audit;
  size_t from = audit.rfind('\n', at);
  std::string entry = audit.substr(from == std::string::npos ? 0 : from, audit.find('\n', at) - from);
  EXPECT_NE(entry.find("\"kind\":\"denied.once\""), std::string::npos) << entry;
  EXPECT_EQ(d.Stop(), 0);
}

TEST(Serve, RunAgainstTheDaemonKillsAnExecThatARuleDenies) {
  base::TempDir tools;
  std::string denied = tools.Join("denied-tool");
  ASSERT_TRUE(base::WriteFileAtomic(denied, *base::ReadFile("/bin/true"), 0755));
  Daemon d("enforcer: noop\n", {},
               "policy:\n  - name: no-tools\n    kind: exec\n    target_glob: " + denied + "\n    action: deny\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log", "-", "--", "sh",
               "-c", denied + "; echo status=$?; /bin/true && echo system-ok"},
      .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}},
      .timeout = 120s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("status=137"), std::string::npos) << r->out << r->err;
  EXPECT_NE(r->out.find("system-ok"), std::string::npos);
  // The rule refuses it: no prompt opens, and no line says one does.
  EXPECT_EQ(r->err.find("==> exec " + denied + " (pid "), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("NOT in trust list — prompting..."), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("==> DENIED: " + denied), std::string::npos) << r->err;
  EXPECT_EQ(d.Stop(), 0);
}


// Without the kernel, `run`'s exec gate is the only gate: a script is judged
// by its own path (its interpreter is a system program), and a quarantined
// program is refused even when it is a system program.
TEST(Serve, RunJudgesScriptsAndQuarantineWithoutTheKernel) {
  base::TempDir tools;
  for (std::string name : {"denied", "untrusted", "trusted"}) {
    ASSERT_TRUE(base::WriteFileAtomic(tools.Join(name + ".sh"), "#!/bin/sh\necho hello from " + name + "\n", 0755));
  }
  Daemon d("enforcer: noop\n", {},
           "trust:\n  - " + tools.Join("trusted.sh") + "\nquarantine:\n  - /usr/bin/curl\npolicy:\n"
           "  - name: no-denied\n    kind: exec\n    target_glob: " + tools.Join("denied.sh") +
               "\n    action: deny\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  struct Case {
    std::string command;
    std::string out;                // what the run's command prints
    std::vector<std::string> err;   // lines of the run's terminal, in part
  } cases[] = {
      {tools.Join("denied.sh"), "status=137",
       {"==> DENIED: " + tools.Join("denied.sh") + " (pid ", ") — policy.deny:no-denied"}},
      // Named relative to the working directory, the script is still itself.
      {"cd " + tools.path() + " && ./denied.sh", "status=137", {"==> DENIED: " + tools.Join("denied.sh") + " (pid "}},
      {tools.Join("untrusted.sh"), "status=137",
       {"==> DENIED: " + tools.Join("untrusted.sh") + " (pid ", ") — no-authenticator-for-tier:medium"}},
      {tools.Join("trusted.sh"), "hello from trusted\nstatus=0", {}},
      {"/usr/bin/curl --version", "status=137", {"==> DENIED: /usr/bin/curl (pid ", ") — quarantined"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log",
                 d.dir.Join("run.log"), "--", "sh", "-c", c.command + "; echo status=$?"},
        .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}},
        .timeout = 120s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, c.out + "\n") << r->err;
    for (const auto& want : c.err) EXPECT_NE(r->err.find(want), std::string::npos) << want << "\n" << r->err;
  }
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace quorvance::it_serve
