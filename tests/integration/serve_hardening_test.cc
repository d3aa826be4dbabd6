// The daemon's refusals and its audit log under a lost key, and `status`
// against a running daemon, through the real binary.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "audit/log.h"
#include "base/fs.h"
#include "base/mount_testing.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "runner.h"

namespace quorvance::it_serve_hardening {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;
using testing::Eventually;
using testing::Sleeper;

// Makes getrandom(2) fail with ENOSYS in this process and its children, as
// on a kernel or sandbox without it.
void denyGetrandom() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(126);
}

// One daemon on a free port with its own state directory, home and launch
// configuration; standard error goes to a file.
struct DaemonOptions {
  std::vector<std::string> args;
  std::string serve_yaml = "enforcer: noop\n";
  std::function<void(const std::string& state_dir)> prepare;  // in the test, before the start
  std::function<void()> before_exec;                          // in the child
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions o = {}) {
    port = testing::FreePort();
    (void)base::MakeDirs(state(), 0750);
    (void)base::WriteFileAtomic(config(), testing::NoiseListenLine() + o.serve_yaml + "broker_addr: 127.0.0.1:" + std::to_string(port) + "\n",
                                0644);
    if (o.prepare) o.prepare(state());
    std::vector<std::string> args = {kBinary, "serve", "--sleepable", "off"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    pid = testing::Spawn(args,
                         {{"QUORVANCE_STATE_DIR", state()}, {"HOME", dir.Join("home")}, {"QUORVANCE_SERVE_CONFIG", config()}},
                         dir.Join("stderr"), {.before_exec = o.before_exec});
  }
  ~Daemon() {
    if (!reaped) testing::Kill(pid);
  }
  std::string state() const { return dir.Join("state"); }
  std::string config() const { return dir.Join("serve.yaml"); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // Waits for the log to contain text; false once the daemon has ended
  // without it.
  bool WaitLog(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      if (reaped) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The exit status once the daemon ends, or -1 when a signal ended it.
  int Wait() {
    if (!reaped) status = testing::WaitExit(pid);
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Stop() {
    if (!reaped) kill(pid, SIGTERM);
    return Wait();
  }
  // Another command against this daemon's state and launch configuration.
  base::RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), kBinary);
    std::map<std::string, std::string> env = {{"QUORVANCE_STATE_DIR", state()},
                                              {"HOME", dir.Join("home")},
                                              {"QUORVANCE_SERVE_CONFIG", config()},
                                              {"PATH", "/usr/bin:/bin"}};
    auto r = base::RunProcess(base::RunOptions{.argv = args, .env = env, .timeout = 60s});
    EXPECT_TRUE(r.has_value());
    return r.value_or(base::RunResult{});
  }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

constexpr const char* kListening = "msg=\"quorvance serve listening\"";

// A history of n entries signed by some other key, with its public key.
void foreignHistory(const std::string& log, int n) {
  auto l = audit::Log::Open(log, crypto::Ed25519Generate().private_key);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  for (int i = 0; i < n; i++) {
    audit::Entry e;
    e.kind = "approved.once";
    ASSERT_TRUE((*l)->Append(e));
  }
}

// Stop protection is lifted only through the admin page's unlock route,
// which asks for a passkey; `unlock` reaches it with the admin token.
TEST(ServeHardening, StopProtectStartsAndUnlockReachesThePasskeyGate) {
  int auth = testing::FreePort();
  std::string addr = "localhost:" + std::to_string(auth);
  const DaemonOptions cases[] = {
      {.args = {"--stop-protect", "--enforcer", "noop", "--auth-addr", addr}},
      {.serve_yaml = "enforcer: noop\nstop_protect: true\nauth_addr: " + addr + "\n"},
  };
  for (const auto& c : cases) {
    Daemon d(c);
    ASSERT_TRUE(d.WaitLog("msg=\"admin UI available\" url=http://" + addr + "/admin")) << d.Log();
    ASSERT_TRUE(d.WaitLog("root-proof mode ON (--stop-protect)")) << d.Log();
    auto r = d.Run({"unlock", "--admin-addr", addr});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("unlock refused (401): {\"error\":\"passkey approval failed: no registered passkeys"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(d.Stop(), 0) << d.Log();
  }
}

TEST(ServeHardening, SigningKeyGenerationFailureExits1) {
  Daemon d({.prepare = [](const std::string& state) {
              // The host audit key exists: only the broker's key pair needs
              // fresh randomness.
              ASSERT_TRUE(base::WriteFileAtomic(state + "/audit.log.key", crypto::Ed25519Generate().private_key));
            },
            .before_exec = denyGetrandom});
  ASSERT_TRUE(d.WaitLog("signing key generation failed")) << d.Log();
  EXPECT_EQ(d.Wait(), 1) << d.Log();
  EXPECT_NE(d.Log().find("level=ERROR msg=\"signing key generation failed\" err=\"read random source: "),
            std::string::npos)
      << d.Log();
  EXPECT_EQ(d.Log().find(kListening), std::string::npos);
}

// A log the daemon's key did not sign is moved aside with its own public key
// and the daemon audits into a new chain instead of running without a log.
TEST(ServeHardening, AuditLogOfAnotherKeyMovesAsideAndANewChainStarts) {
  std::string old_pub;
  Daemon d({.prepare = [&](const std::string& state) {
    foreignHistory(state + "/audit.log", 3);
    old_pub = *base::ReadFile(state + "/audit.log.pub");
  }});
  ASSERT_TRUE(d.WaitLog(kListening)) << d.Log();
  EXPECT_EQ(d.Stop(), 0);
  const std::string log = d.Log();
  EXPECT_EQ(log.find("audit log unavailable"), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(level=ERROR msg="audit log cannot continue under this daemon's )"
                                                   R"(signing key; moved it aside and started a new chain" path=)" +
                                                   d.state() + R"(/audit.log moved_to=(\S+) )")))
      << log;
  const std::string moved = m[1];
  EXPECT_EQ(*base::ReadFile(moved + ".pub"), old_pub);
  auto old = d.Run({"audit", "verify", "--log", moved});
  EXPECT_EQ(old.out, "audit verify OK: 3 entries, hash chain intact, all signatures valid\n") << old.err;
  auto fresh = d.Run({"audit", "verify"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_NE(*base::ReadFile(d.state() + "/audit.log.pub"), old_pub);
  // Another user is told it cannot read the daemon's log, not sent to a log
  // of its own.
  auto other = base::RunProcess(base::RunOptions{
      .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary, "audit", "verify"},
      .env = std::map<std::string, std::string>{{"QUORVANCE_STATE_DIR", d.state()}, {"HOME", "/nonexistent"}},
      .timeout = 60s});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->exit_code, 1);
  EXPECT_EQ(other->err, "audit verify: cannot read the daemon's audit log " + d.state() +
                            "/audit.log: permission denied (run it as the daemon's user, root, or name a log with "
                            "--log)\n");
}

// The daemon never decides without its audit log: a link in the log's place
// stops it before it listens.
TEST(ServeHardening, AuditLogThroughASymbolicLinkStopsTheDaemon) {
  base::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, ""));
  Daemon d({.prepare = [&](const std::string& state) {
    ASSERT_EQ(::symlink(victim.c_str(), (state + "/audit.log").c_str()), 0);
  }});
  EXPECT_EQ(d.Wait(), 1) << d.Log();
  const std::string path = d.state() + "/audit.log";
  EXPECT_NE(d.Log().find("level=ERROR msg=\"audit log unavailable; refusing to decide unaudited\" path=" + path +
                         " err=\"open " + path + ": refusing a symbolic link\""),
            std::string::npos)
      << d.Log();
  EXPECT_EQ(d.Log().find(kListening), std::string::npos) << d.Log();
  EXPECT_EQ(*base::ReadFile(victim), "");
}

// A line in the middle that cannot be read: the damaged log is kept aside and
// the daemon runs on a new chain whose first entry says why.
TEST(ServeHardening, DamagedAuditLogMovesAsideAndTheNewChainSaysWhy) {
  std::string damaged;
  Daemon d({.prepare = [&](const std::string& state) {
    foreignHistory(state + "/audit.log", 3);
    auto text = *base::ReadFile(state + "/audit.log");
    text.insert(text.find('\n') + 1, "{\"seq\":2,\"at\":garbage}\n");
    ASSERT_TRUE(base::WriteFileAtomic(state + "/audit.log", text, 0600));
    damaged = text;
  }});
  ASSERT_TRUE(d.WaitLog(kListening)) << d.Log();
  EXPECT_EQ(d.Stop(), 0);
  const std::string log = d.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(level=ERROR msg="audit log is damaged; moved it aside and )"
                                                   R"(started a new chain" path=)" +
                                                   d.state() + R"(/audit.log moved_to=(\S+) )")))
      << log;
  const std::string moved = m[1];
  EXPECT_EQ(*base::ReadFile(moved), damaged);
  auto fresh = d.Run({"audit", "verify"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  auto entries = audit::Read(d.state() + "/audit.log", std::nullopt, std::nullopt, {}, 0);
  ASSERT_TRUE(entries.status) << entries.status.error().message();
  ASSERT_FALSE(entries.entries.empty());
  const auto& first = entries.entries[0];
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.kind, "audit.new_chain");
  EXPECT_EQ(first.target, moved);
  EXPECT_EQ(first.reason.rfind("scan existing audit log: entry after seq=1 cannot be read: ", 0), 0u) << first.reason;
}

// A first start and a restart keep one chain and never start a new one.
TEST(ServeHardening, FirstStartAndRestartKeepOneChain) {
  Daemon first;
  ASSERT_TRUE(first.WaitLog(kListening)) << first.Log();
  EXPECT_EQ(first.Stop(), 0) << first.Log();
  ASSERT_TRUE(base::FileExists(first.state() + "/audit.log"));
  // The restart finds the log, its public key and the host key as left.
  Daemon again({.prepare = [&](const std::string& s) {
    for (const char* f : {"/audit.log", "/audit.log.pub", "/audit.log.key"}) {
      ASSERT_TRUE(base::WriteFileAtomic(s + f, *base::ReadFile(first.state() + f), 0600)) << f;
    }
  }});
  ASSERT_TRUE(again.WaitLog(kListening)) << again.Log();
  EXPECT_EQ(again.Stop(), 0) << again.Log();
  for (const auto* d : {&first, &again}) {
    for (const char* bad : {"audit log unavailable", "moved it aside", "torn"}) {
      EXPECT_EQ(d->Log().find(bad), std::string::npos) << bad << "\n" << d->Log();
    }
  }
  auto v = again.Run({"audit", "verify"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  for (const auto& f : std::filesystem::directory_iterator(again.state())) {
    EXPECT_FALSE(std::regex_match(f.path().filename().string(), std::regex(R"(audit\.log\.[0-9].*)"))) << f.path();
  }
}

// With the state directory's file system full, no approval is given that
// the audit log does not hold: approvals are refused naming the log,
// refusals still refuse, the daemon logs the failure and reports it; once
// space returns the log says how many entries it missed and verifies.
TEST(ServeHardening, FullStateFileSystemGivesNoUnrecordedApproval) {
  if (!base::testing::RerunInOwnMounts("QV_IT_FULL_STATE")) return;
  Sleeper agent;
  Daemon d({.prepare = [](const std::string& state) {
    ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0750"), 0)
        << std::strerror(errno);
  }});
  ASSERT_TRUE(d.WaitLog(kListening)) << d.Log();
  auto permission = [&](const std::string& target) {
    return testing::Call(d.port, testing::Request("POST", "/v0/permission",
                                                  "{\"pid\":" + std::to_string(agent.pid) +
                                                      ",\"scope\":\"file.open\",\"target\":\"" + target + "\"}"));
  };
  const std::string filler = d.state() + "/filler";
  auto fill = [&] {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  };

  // Approvals go on while the file system fills and empties again.
  std::atomic<bool> stop{false};
  std::atomic<int> approved{0}, refused_for_audit{0};
  std::mutex mu;
  std::set<std::string> approved_targets;  // guarded by mu
  std::vector<std::string> odd;            // guarded by mu
  std::thread asker([&] {
    for (int i = 0; !stop; ++i) {
      std::string target = "/tmp/full-" + std::to_string(i);
      auto r = permission(target);
      std::lock_guard lock(mu);
      if (r.status == 200 && r.body.find("\"approved\":true") != std::string::npos) {
        approved_targets.insert(target);
        ++approved;
      } else if (r.status == 403 &&
                 r.body.find("audit log cannot be written; refusing to approve unrecorded") != std::string::npos) {
        ++refused_for_audit;
      } else {
        odd.push_back(std::to_string(r.status) + " " + r.body);
      }
    }
  });
  EXPECT_TRUE(Eventually([&] { return approved >= 5; }, 60s, 5ms));
  // An agent under `run`, registered while the log could be written, that
  // starts programs once it cannot: each is killed, and the agent's
  // terminal is told why once, naming the log and its file system. (The
  // log's last page may still take a few entries: 40 programs outrun it.)
  const std::string go = d.dir.Join("go"), run_err = d.dir.Join("run.err");
  pid_t run = testing::Spawn({kBinary, "run", "--log", d.dir.Join("run.log"), "--", "/bin/sh", "-c",
                              "while [ ! -e " + go + " ]; do :; done; i=0; while [ $i -lt 40 ]; do /bin/true; "
                              "i=$((i+1)); done; exit 0"},
                             {{"QUORVANCE_STATE_DIR", d.state()},
                              {"HOME", d.dir.Join("home")},
                              {"QUORVANCE_SERVE_CONFIG", d.config()},
                              {"PATH", "/usr/bin:/bin"}},
                             run_err);
  ASSERT_TRUE(Eventually([&] {
    return base::ReadFile(run_err).value_or("").find("quorvance run: no kernel enforcement") != std::string::npos;
  })) << base::ReadFile(run_err).value_or("");
  fill();
  EXPECT_TRUE(Eventually([&] { return refused_for_audit >= 5; }, 60s, 5ms)) << d.Log();
  ASSERT_TRUE(base::WriteFileAtomic(go, ""));
  EXPECT_EQ(testing::WaitExit(run), 0);
  {
    const std::string err = base::ReadFile(run_err).value_or("");
    const std::string notice = "quorvance run: the daemon's audit log is DEGRADED: it cannot be written (" +
                               d.state() + "/audit.log on the file system at " + d.state() + ": ";
    size_t said = 0;
    for (size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << err;
    EXPECT_NE(err.find("No space left on device); until it can, programs the agent starts are killed and approvals "
                       "are refused\n"),
              std::string::npos)
        << err;
  }
  // A standing refusal is still one; the failure is logged and reported.
  auto denied = permission("/etc/shadow");
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("policy.deny:etc-deny"), std::string::npos) << denied.body;
  EXPECT_TRUE(d.WaitLog("msg=\"audit append failed; entries go unrecorded until the log can be written\""));
  EXPECT_NE(d.Log().find("No space left on device"), std::string::npos);
  // Nor does a session start unrecorded.
  Sleeper second;
  auto watch = testing::Call(d.port, testing::Request("POST", "/v0/watch",
                                                      "{\"pid\":" + std::to_string(second.pid) +
                                                          ",\"session_id\":\"while-full\"}"));
  EXPECT_EQ(watch.status, 503);
  EXPECT_EQ(watch.body, "audit log cannot be written; refusing to watch unrecorded\n");
  auto health = testing::Call(d.port, testing::Request("GET", "/v0/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"degraded\":true"), std::string::npos) << health.body;
  auto status = d.Run({"status", "--no-color"});
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\n  audit log: +DEGRADED — [0-9]+ entries not recorded since "
                                                       "[^\n]*No space left on device[^\n]*; approvals are refused")))
      << status.out;
  // Which disk to free.
  EXPECT_NE(status.out.find(" (log " + d.state() + "/audit.log, on the file system at " + d.state() +
                            "); approvals are refused"),
            std::string::npos)
      << status.out;

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const int approved_while_full = approved;
  EXPECT_TRUE(Eventually([&] { return approved >= approved_while_full + 5; }, 60s, 5ms)) << d.Log();
  stop = true;
  asker.join();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(odd.empty()) << odd.front();
  }
  EXPECT_EQ(testing::Call(d.port, testing::Request("GET", "/v0/health")).body, "");
  EXPECT_EQ(d.Stop(), 0);

  // Every approval answered has its entry, the gap is named, the chain holds.
  auto read = audit::Read(d.state() + "/audit.log", std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_TRUE(read.status) << read.status.error().message();
  std::set<std::string> recorded;
  int gaps = 0;
  for (const auto& e : read.entries) {
    if (e.kind == "approved") recorded.insert(e.target);
    if (e.kind == "audit.gap") {
      ++gaps;
      EXPECT_TRUE(std::regex_search(e.reason, std::regex("^[1-9][0-9]* entries not recorded since .*: .*No space")))
          << e.reason;
    }
  }
  EXPECT_GE(gaps, 1);
  for (const auto& t : approved_targets) EXPECT_TRUE(recorded.contains(t)) << t << " approved unrecorded";
  auto verify = d.Run({"audit", "verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

// The Linux enforcer asked for on a host whose kernel refuses it leaves the
// daemon DEGRADED on noop; `status` says so rather than what the kernel
// could offer.
TEST(StatusCommand, NamesTheDegradedEnforcerOfTheRunningDaemon) {
  Daemon d({.args = {"--enforcer", "linux"}});
  ASSERT_TRUE(d.WaitLog(kListening)) << d.Log();
  ASSERT_NE(d.Log().find("ENFORCER INIT FAILED — running DEGRADED"), std::string::npos) << d.Log();
  auto r = d.Run({"status", "--no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  enforcer:        noop \\(DEGRADED: [^\n]+, daemon running\\)\n")))
      << r.out;
  EXPECT_NE(r.out.find(" LIMITED — daemon running DEGRADED on the noop enforcer: "), std::string::npos) << r.out;
  EXPECT_EQ(d.Stop(), 0);
  auto stopped = d.Run({"status", "--no-color"});
  EXPECT_EQ(stopped.out.find("DEGRADED"), std::string::npos) << stopped.out;
}

TEST(StatusCommand, ReportsWhetherTheDaemonRuns) {
  Daemon d;
  ASSERT_TRUE(d.WaitLog(kListening)) << d.Log();
  auto running = d.Run({"status"});
  EXPECT_EQ(running.exit_code, 0);
  EXPECT_TRUE(std::regex_search(running.out, std::regex("\n  enforcer: +[^\n]*\\(.*, daemon running\\)\n")))
      << running.out;
  EXPECT_EQ(d.Stop(), 0);
  auto stopped = d.Run({"status"});
  EXPECT_TRUE(std::regex_search(stopped.out, std::regex("\n  enforcer: +[^\n]*\\(.*, daemon not running\\)\n")))
      << stopped.out;
}

}  // namespace
}  // namespace quorvance::it_serve_hardening
