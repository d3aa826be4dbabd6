// The host deployments of a real `quorvance serve` driven by a paired
// console: the organisation's vault and the fleet's log collector. The
// daemon runs in a mount namespace of its own, a tmpfs over /var/lib (so the
// fixed bundle paths are private) and a fixture over /proc/meminfo; a fake
// docker serves TLS on the bundle's port as the web server would.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "console.h"
#include "org_daemon.h"
#include "runner.h"
#include "transport/peers/peers.h"

namespace quorvance::it_vault_host {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Ask;
using transport::mux::Op;

// QV_SOURCE_DIR is a macro that must expand to a string literal. The daemon's PATH starts with
// directories under this one, so the fakes there are found before any tool of the same name in
// /usr/bin or /bin.
const std::string kFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";

// Each test gets a daemon and state directory of its own, so no deploy leaks from one test into
// the next. Requests go through ask(); a deploy answers before it is finished, so its outcome is
// read with settled().
class VaultHostDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before the spawn because the daemon receives it in its environment. The vault test
    // later deploys to this port and relies on that deploy still waiting when the teardown
    // arrives.
    silent_port_ = testing::FreePort();
    state_ = dir_.Join("state");
    ASSERT_TRUE(base::MakeDirs(state_, 0750));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("fake"), 0700));
    testing::Pin(state_, console_, "ops");
    meminfo_ = dir_.Join("meminfo");
    // 8388608 kB / 1024 = 8192, the memMB that the probes below expect.
    ASSERT_TRUE(base::WriteFileAtomic(meminfo_, "MemTotal:        8388608 kB\nMemFree:         1024 kB\n", 0644));
    std::string noise = "127.0.0.1:" + std::to_string(testing::FreePort());
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("serve.yaml"), "enforcer: noop\nnoise_listen: " + noise + "\n", 0644));
    const std::string meminfo = meminfo_;
    pid_ = testing::Spawn(
        {testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()), "--sleepable", "off"},
        {{"QUORVANCE_STATE_DIR", state_},
         {"HOME", dir_.Join("home")},
         {"QUORVANCE_SERVE_CONFIG", dir_.Join("serve.yaml")},
         {"PATH", kFakes + "/serving:" + kFakes + ":/usr/bin:/bin"},
         {"QV_FAKE_LOG", dir_.Join("calls")},
         {"QV_FAKE_STATE", dir_.Join("fake")},
         {"QV_FAKE_SILENT_PORT", std::to_string(silent_port_)}},
        dir_.Join("stderr"), {.before_exec = [meminfo] {
          // The fixed paths under /var/lib, and the memory the daemon
          // reports, are this daemon's alone.
          if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
          // A new mount namespace can still share mount propagation with its parent. Without
          // making the whole tree private first, the mounts below could appear on the host.
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
          if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
          // Must follow the tmpfs mount: made earlier, the directory would land in the host's
          // /var/lib and then be hidden from the daemon.
          if (::mkdir("/var/lib/quorvance", 0750) != 0) ::_exit(124);
          if (::mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
        }});
    ASSERT_TRUE(testing::Eventually([&] { return log().find("noise listener up") != std::string::npos; }, 120s))
        << log();
    ASSERT_TRUE(console_.Dial(noise, testing::DaemonKey(state_))) << log();
  }
  // gtest calls this even when SetUp failed on an ASSERT, so pid_ may still be -1 and the pid file
  // may not exist.
  void TearDown() override {
    if (pid_ > 0) testing::Terminate(pid_);
    if (auto pid = base::ReadFile(dir_.Join("fake/s_server.pid"))) ::kill(std::atoi(pid->c_str()), SIGKILL);
  }
  // A missing file reads as empty, so SetUp can poll the log before the daemon has written it.
  std::string log() const { return base::ReadFile(dir_.Join("stderr")).value_or(""); }
  // A path as the daemon sees it, inside its mount namespace.
  std::string inside(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  json ask(Op op, std::string_view payload = "{}") { return Ask(console_, op, payload); }
  // Polls probe until its state leaves "deploying".
  json settled(Op probe) {
    json p;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. On a
    // timeout the last answer is returned and the caller's own check of the state fails too.
    EXPECT_TRUE(testing::Eventually(
        [&] {
          p = ask(probe);
          // An answer that is not an object keeps the poll going; an object without a state counts
          // as "" and ends it.
          return p.is_object() && p.value("state", "") != "deploying";
        },
        300s, 50ms))
        << p.dump() << log();
    return p;
  }
  std::string auditText() const { return base::ReadFile(state_ + "/audit.log").value_or(""); }

  base::TempDir dir_;
  std::string state_, meminfo_;
  int silent_port_ = 0;
  pid_t pid_ = -1;
  testing::Console console_;
};

// The steps build on each other: refused requests must leave no trace, the deploy supplies the
// token and URL that recover returns, and the final probe must equal the first.
TEST_F(VaultHostDaemon, VaultEnableRecoverAndTeardown) {
  EXPECT_EQ(ask(Op::kVaultProbe), json::parse(R"({"dockerInstalled":true,"state":"","steps":null,"memMB":8192})"));
  // Hostile text reaches no file root runs; a push is not handled at all.
  EXPECT_EQ(ask(Op::kVaultEnable, R"({"port":8443,"domain":"v.example {\n\timport /etc","adminToken":"t"})"),
            json({{"error", "invalid domain"}}));
  // Once the JSON is decoded, this token would close its quoted YAML value and start a privileged
  // key on the next line.
  EXPECT_EQ(ask(Op::kVaultEnable, R"({"port":8443,"adminToken":"t\"\n    privileged: true"})"),
            json({{"error", "invalid admin token"}}));
  EXPECT_EQ(ask(Op::kVaultEnable, R"({"port":70000})"), json({{"error", "invalid port"}}));
  ASSERT_TRUE(console_.router().Push(Op::kVaultEnable, R"({"port":8443,"adminToken":"t"})"));
  EXPECT_EQ(ask(Op::kVaultProbe)["state"], "");
  // Looked up through the daemon's root: the test's own /var/lib is a different directory, where
  // the check would prove nothing.
  EXPECT_FALSE(base::FileExists(inside("/var/lib/quorvance/vault")));

  int port = testing::FreePort();
  // The $ is there to exercise the escaping in the compose file, checked below.
  const std::string token = "vw-admin.Token$9";
  EXPECT_EQ(ask(Op::kVaultEnable, json{{"port", port}, {"domain", "vault.example.test"}, {"adminToken", token}}.dump()),
            json({{"started", true}}));
  json p = settled(Op::kVaultProbe);
  std::string url = "https://vault.example.test:" + std::to_string(port);
  ASSERT_EQ(p["state"], "healthy") << p.dump() << log();
  EXPECT_EQ(p["url"], url);
  EXPECT_EQ(p["memMB"], 8192);

  std::string dir = inside("/var/lib/quorvance/vault");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/docker-compose.yml", "/Caddyfile"}) {
    ASSERT_EQ(::stat((dir + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A client that connects by IP address sends no server name; default_sni makes Caddy choose the
  // localhost certificate for it.
  EXPECT_EQ(base::ReadFile(dir + "/Caddyfile").value_or(""),
            "{\n\tdefault_sni localhost\n}\nlocalhost, 127.0.0.1, vault.example.test {\n\ttls internal\n"
            "\treverse_proxy vaultwarden:80\n}\n");
  // Caddy itself parses the file here, without serving it, which shows that the text compared
  // above is valid and yields the intended host list.
  auto adapt = base::RunProcess(
      base::RunOptions{.argv = {"caddy", "adapt", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"},
                       .timeout = 60s});
  ASSERT_TRUE(adapt && adapt->ok()) << (adapt ? adapt->err : adapt.error().message());
  EXPECT_EQ(json::parse(adapt->out)["apps"]["http"]["servers"]["srv0"]["routes"][0]["match"][0]["host"],
            json({"localhost", "127.0.0.1", "vault.example.test"}));
  // Compose treats $ as the start of a variable, so $9 has to be written $$9 to reach the
  // container as $9.
  EXPECT_NE(base::ReadFile(dir + "/docker-compose.yml").value_or("").find("ADMIN_TOKEN: \"vw-admin.Token$$9\""),
            std::string::npos);

  // Recover hands the token out, on record under the console's name only.
  EXPECT_EQ(ask(Op::kVaultRecover), json({{"adminToken", token}, {"url", url}}));
  std::string audit = auditText();
  EXPECT_NE(audit.find("\"vault.recover\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("console:" + transport::peers::ShortFingerprint(console_.key())), std::string::npos);
  // Searching for the part before the $ catches the token in both its plain and its escaped form.
  EXPECT_EQ(audit.find("vw-admin.Token"), std::string::npos);

  // A teardown during a deploy ends it first: nothing reports healthy after.
  ASSERT_EQ(ask(Op::kVaultEnable, json{{"port", silent_port_}, {"adminToken", token}}.dump()),
            json({{"started", true}}));
  // Makes sure the teardown lands in the middle of the deploy. While steps is still null it dumps
  // as "null", which does not match, so polling continues.
  ASSERT_TRUE(testing::Eventually(
      [&] { return ask(Op::kVaultProbe)["steps"].dump().find("waiting for Vault") != std::string::npos; }, 120s));
  EXPECT_EQ(ask(Op::kVaultTeardown, R"({"full":true})"), json({{"ok", true}}));
  EXPECT_EQ(ask(Op::kVaultProbe), json::parse(R"({"dockerInstalled":true,"state":"","steps":null,"memMB":8192})"));
  EXPECT_FALSE(base::FileExists(dir));
  EXPECT_EQ(ask(Op::kVaultRecover), json({{"error", "this machine hosts no vault (no deploy bundle)"}}));
  std::string calls = base::ReadFile(dir_.Join("calls")).value_or("");
  // The path is the daemon's own view, without the /proc prefix. A full teardown also removes
  // volumes (-v) and images (--rmi all).
  EXPECT_NE(calls.find("docker compose -f /var/lib/quorvance/vault/docker-compose.yml down -v --rmi all"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("systemctl"), std::string::npos);  // the runtime was not the daemon's
}

// No domain is sent here, so the URL falls back to localhost, unlike the vault's.
TEST_F(VaultHostDaemon, CollectorHostThroughTheSameBinary) {
  EXPECT_EQ(ask(Op::kOtelProbe)["state"], "");
  int port = testing::FreePort();
  const std::string token = "tok_0123456789abcdefXYZ";
  EXPECT_EQ(ask(Op::kOtelEnable, json{{"port", port}, {"authToken", token}}.dump()), json({{"started", true}}));
  json p = settled(Op::kOtelProbe);
  ASSERT_EQ(p["state"], "healthy") << p.dump() << log();
  EXPECT_EQ(p["url"], "https://localhost:" + std::to_string(port));
  EXPECT_EQ(p["memMB"], 8192);
  EXPECT_EQ(ask(Op::kOtelRecover), json({{"authToken", token}, {"url", "https://localhost:" + std::to_string(port)}}));
  EXPECT_TRUE(base::IsDir(inside("/var/lib/quorvance/otel")));
}

}  // namespace
}  // namespace quorvance::it_vault_host
