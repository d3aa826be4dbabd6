// `status` names the enforcer the running daemon uses, from the record the
// daemon leaves, on a fixture machine whose kernel offers LSM-BPF.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/subprocess.h"
#include "base/time.h"
#include "cmd/quorvance/cmd_host.h"
#include "daemon/unseal.h"
#include "posture/running_enforcer.h"
#include "posture/testing.h"

namespace quorvance::cmd {
namespace {

using posture::RunningEnforcer;
using posture::testing::FixtureRoot;

// A kernel with the BPF LSM enabled and BTF to load against.
void bpfLsmHost(FixtureRoot& f) {
  f.File("/proc/sys/kernel/osrelease", "6.12.4\n")
      .File("/sys/kernel/security/lsm", "lockdown,capability,bpf\n")
      .File("/sys/kernel/btf/vmlinux", std::string(2048, 'b'));
}

std::string statusOf(const std::optional<std::string>& record, bool daemon_running) {
  FixtureRoot f;
  bpfLsmHost(f);
  base::TempDir state;
  StatusFiles files{.credentials = state.Join("credentials.json"),
                    .bridge_identity = base::Fail("x"),
                    .bridge_peers = base::Fail("x"),
                    .running_enforcer = state.Join("enforcer.json")};
  (void)base::WriteFileAtomic(files.credentials, R"([{"id":"AAEC","publicKey":"pQECAyYgASFYIA=="}])");
  if (record) EXPECT_TRUE(base::WriteFileAtomic(files.running_enforcer, *record));
  std::ostringstream out;
  EXPECT_EQ(StatusBody(f.host(), {}, files, out, false, base::Now(), [&] { return daemon_running; }), 0);
  return out.str();
}

std::string record(std::string kind, bool degraded, std::string reason, pid_t pid = ::getpid()) {
  return RunningEnforcer{std::move(kind), degraded, std::move(reason), pid}.ToJSON();
}

// A pid no process has: a child that has been reaped.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(StatusEnforcer, NamesTheRunningDaemonsEnforcerAndItsPosture) {
  const std::string kProbed = "linux LSM-BPF (available, daemon running)";
  const std::string kStandard = "STANDARD — LSM-BPF + passkey (no TPM/Secure Enclave for binary integrity)";
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool running;
    std::string enforcer, posture;
  } cases[] = {
      {"degraded", record("noop", true, "load lsm object: permission denied\nverifier log"), true,
       "noop (DEGRADED: load lsm object: permission denied verifier log, daemon running)",
       "LIMITED — daemon running DEGRADED on the noop enforcer: load lsm object: permission denied verifier log"},
      {"auto fell back", record("noop", false, "bpf not in the LSM list"), true,
       "noop (linux enforcer unavailable: bpf not in the LSM list, daemon running)",
       "LIMITED — daemon runs the noop enforcer (linux enforcer unavailable: bpf not in the LSM list)"},
      {"noop chosen", record("noop", false, ""), true, "noop (no kernel enforcement, daemon running)",
       "LIMITED — daemon runs the noop enforcer; no kernel enforcement"},
      {"linux in use", record("linux", false, ""), true, "linux LSM-BPF (in use, daemon running)", kStandard},
      // Only a record of a daemon that runs now is believed.
      {"daemon not running", record("noop", true, "x"), false, "linux LSM-BPF (available, daemon not running)",
       kStandard},
      {"record of an ended daemon", record("noop", true, "x", deadPid()), true, kProbed, kStandard},
      {"no record", std::nullopt, true, kProbed, kStandard},
      {"malformed record", std::string("{\"kind\":\"noop\""), true, kProbed, kStandard},
      {"unknown kind", record("bpf", false, ""), true, kProbed, kStandard},
      {"oversized record", record("noop", true, std::string(5000, 'r')), true, kProbed, kStandard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = statusOf(c.record, c.running);
    EXPECT_NE(s.find("\n  enforcer:        " + c.enforcer + "\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" " + c.posture + "\n"), std::string::npos) << s;
  }
}

// A start held by the passkey unseal is reported as such, from the file the
// daemon keeps while it waits; a file of a daemon that ended, or whose wait
// ran out, is not believed.
TEST(StatusUnseal, AStartThatWaitsIsNoAbsentDaemon) {
  const base::Time now = base::Now();
  auto wait = [&](int64_t pid, base::Time until, std::string url = "http://localhost:7425/admin") {
    return nlohmann::json{{"pid", pid}, {"url", url}, {"until", base::FormatRFC3339(until)}}.dump();
  };
  const std::string kWaiting = "linux LSM-BPF (available, daemon starting, waiting for passkey unseal)";
  const std::string kAbsent = "linux LSM-BPF (available, daemon not running)";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string enforcer;
    std::string line;  // the wait's own line, or "" for none
  } cases[] = {
      {"waiting", wait(::getpid(), now + std::chrono::seconds(200)), kWaiting,
       "  → daemon starting: waiting for passkey unseal at http://localhost:7425/admin (until "},
      {"control characters shown as such", wait(::getpid(), now + std::chrono::seconds(200), "http://x\x1b[2J/admin"),
       kWaiting, "waiting for passkey unseal at http://x?[2J/admin (until "},
      {"daemon gone", wait(deadPid(), now + std::chrono::seconds(200)), kAbsent, ""},
      {"wait ran out", wait(::getpid(), now - std::chrono::seconds(1)), kAbsent, ""},
      {"malformed", std::string("{\"pid\":\"1\"}"), kAbsent, ""},
      {"no file", std::nullopt, kAbsent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot f;
    bpfLsmHost(f);
    base::TempDir state;
    StatusFiles files{.credentials = state.Join("credentials.json"),
                      .bridge_identity = base::Fail("x"),
                      .bridge_peers = base::Fail("x"),
                      .running_enforcer = state.Join("enforcer.json"),
                      .unseal_wait = state.Join("unseal-wait.json")};
    if (c.file) {
      ASSERT_TRUE(base::WriteFileAtomic(files.unseal_wait, *c.file));
    }
    std::ostringstream out;
    ASSERT_EQ(StatusBody(f.host(), {}, files, out, false, now, [] { return false; }), 0);
    const std::string s = out.str();
    EXPECT_NE(s.find("\n  enforcer:        " + c.enforcer + "\n"), std::string::npos) << s;
    if (c.line.empty()) {
      EXPECT_EQ(s.find("waiting for passkey unseal"), std::string::npos) << s;
    } else {
      EXPECT_NE(s.find(c.line), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace quorvance::cmd

namespace quorvance::cmd {
namespace {

// Run by a user other than the daemon's, `status` says what it cannot see
// rather than "not configured", takes the daemon's enforcer from its broker,
// and a start seen waiting only from the launch file is no absent daemon.
TEST(StatusOtherUser, SaysWhatItCannotSee) {
  const uid_t daemon_user = ::geteuid() + 1;
  struct Case {
    const char* name;
    std::string enforcer;         // the broker's word
    std::string unseal_wait_addr;
    bool running;
    std::vector<std::string> want, never;
  } cases[] = {
      {"paired elsewhere",
       "",
       "",
       true,
       {"  noise (daemon):  not visible to this user: the daemon runs as "},
       {"not configured (run `quorvance pair`)"}},
      {"the daemon's enforcer", "noop", "", true, {"noop (no kernel enforcement, daemon running)", "LIMITED"}, {}},
      {"waiting for the unseal",
       "",
       "http://localhost:7430/admin",
       false,
       {"(available, daemon starting, waiting for passkey unseal)",
        "  → daemon starting: waiting for passkey unseal at http://localhost:7430/admin (as its approval page "
        "says: its record of the wait is not readable by this user)\n",
        "  → the Unseal prompt is in that page's inbox: open the address `sudo quorvance admin` prints (it carries "
        "the admin token)\n"},
       {"daemon not running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot f;
    bpfLsmHost(f);
    base::TempDir state;
    StatusFiles files{.credentials = state.Join("credentials.json"),
                      .daemon_identity = state.Join("transport-identity"),
                      .daemon_peers = state.Join("peers.yaml"),
                      .bridge_identity = base::Fail("x"),
                      .bridge_peers = base::Fail("x"),
                      .running_enforcer = state.Join("enforcer.json"),
                      .daemon_uid = daemon_user,
                      .unseal_wait_addr = c.unseal_wait_addr,
                      .daemon_enforcer = c.enforcer};
    std::ostringstream out;
    ASSERT_EQ(StatusBody(f.host(), {}, files, out, false, base::Now(), [&] { return c.running; }), 0);
    const std::string s = out.str();
    for (const auto& w : c.want) EXPECT_NE(s.find(w), std::string::npos) << w << "\n" << s;
    for (const auto& n : c.never) EXPECT_EQ(s.find(n), std::string::npos) << n << "\n" << s;
  }
}

}  // namespace
}  // namespace quorvance::cmd

namespace quorvance::cmd {
namespace {

using namespace std::chrono_literals;

// Another user, who cannot read the daemon's record of the unseal wait,
// gets it from the daemon's approval address: root's listener there serves
// it, and `status` takes that answer however long a loaded daemon takes to
// give it (here longer than a quick check would wait), whatever folders
// exist on the host.
TEST(StatusOtherUser, TakesTheUnsealWaitTheDaemonServesHoweverSlowItAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs `status` as another user";
  httplib::Server daemon_page;
  const int port = daemon_page.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string url = "http://localhost:" + std::to_string(port) + "/admin";
  const base::Time until = base::Now() + 5min;
  const std::string record = daemon::UnsealWaitJSON({.pid = 1, .url = url, .until = until});
  // Every answer comes late, as from a daemon slowed by the host's load
  // (a delay of the fake, not a synchronisation); its page answers too.
  daemon_page.Get(std::string(daemon::kUnsealWaitRoute), [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content(record, "application/json");
  });
  daemon_page.Get("/admin", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("<!doctype html>", "text/html");
  });
  std::jthread serving([&] { daemon_page.listen_after_bind(); });

  base::TempDir other;
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  const std::string home = other.Join("home");
  ASSERT_TRUE(base::MakeDirs(home, 0700));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(base::WriteFileAtomic(other.Join("serve.yaml"),
                                    "auth_addr: localhost:" + std::to_string(port) + "\nbroker_addr: 127.0.0.1:1\n",
                                    0644));
  auto r = base::RunProcess(base::RunOptions{
      .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               std::string(QV_BINARY_DIR) + "/quorvance", "status", "--no-color"},
      .env = std::map<std::string, std::string>{{"HOME", home},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"QUORVANCE_SERVE_CONFIG", other.Join("serve.yaml")}},
      .timeout = 60s});
  daemon_page.stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->out.find("daemon starting, waiting for passkey unseal"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("  → daemon starting: waiting for passkey unseal at " + url + " (until " +
                        base::FormatRFC3339(until) + ", as its approval page says"),
            std::string::npos)
      << r->out;
  EXPECT_EQ(r->out.find("daemon not running"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace quorvance::cmd
