/*
 * Runs the vault manager end to end, from request text to reply text, with fake commands found
 * through PATH in place of docker, ufw, iptables and apt-get. The fixture points the manager at a
 * temporary host directory and an in-memory audit log; the fakes append their calls to a log that
 * the tests compare with the expected commands. Deploys and teardowns run on the manager's own
 * threads, so the tests poll the probe or wait on a promise before they look at files. PATH and
 * the QV_FAKE_ variables belong to the whole process: they are set before the work that reads them
 * starts, and put back after each fixture test.
 */
#include "vaulthost/vaulthost.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/mount_testing.h"
#include "base/testing.h"
#include "transport/peers/peers.h"

namespace quorvance::vaulthost {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";
const std::string kPeer(32, '\x07');

// Keeps entries in memory, or refuses them while fail is set. A refused entry is not stored, so a
// test can tell a failed append from a recorded one.
class RecordingAudit : public audit::Appender {
 public:
  // Recover calls this on its caller's thread, so a test may read entries without the lock once
  // Recover has returned.
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail("disk full");
    entries.push_back(std::move(e));
    return {};
  }
  std::mutex mu;
  std::vector<audit::Entry> entries;
  bool fail = false;
};

// Permission bits only. st starts zeroed, so a path that cannot be read gives 0, which matches
// neither 0700 nor 0600.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Fakes first on PATH: docker (serving the bundle's port when serving),
// ufw and iptables record every call.
class VaultHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before usePath overwrites it; an unset PATH is kept as an empty string.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    usePath(true);
    ::setenv("QV_FAKE_LOG", dir_.Join("calls").c_str(), 1);
    ::setenv("QV_FAKE_STATE", dir_.path().c_str(), 1);
    ::unsetenv("QV_FAKE_FAIL");
    ::unsetenv("QV_FAKE_CONTAINERS");
    // Named but not created: a test can tell from its absence that a refused request wrote
    // nothing.
    opts_.host_dir = dir_.Join("host");
    // Shortens the pause between health polls; the limit keeps its default of five minutes.
    opts_.health_pause = 50ms;
    // Managers get a copy of opts_, but the pointer in it is shared, so what they append shows up
    // in audit_.
    opts_.audit = audit_;
  }
  void TearDown() override {
    // The TLS server of the serving fake outlives the docker call that started it, so it is killed
    // by the pid left in the state directory. Without a pid file there is nothing to kill.
    if (auto pid = base::ReadFile(dir_.Join("s_server.pid"))) ::kill(std::atoi(pid->c_str()), SIGKILL);
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : {"QV_FAKE_LOG", "QV_FAKE_STATE", "QV_FAKE_FAIL", "QV_FAKE_CONTAINERS"}) ::unsetenv(v);
  }
  // serving: the fake docker that starts a TLS server on compose up;
  // otherwise the one that only records, so the health wait goes on.
  void usePath(bool serving) {
    // The first match on PATH wins: the docker in "serving" hides the one in kFakes, while ufw and
    // iptables still come from kFakes. The system directories stay last for the ordinary tools.
    std::string p = (serving ? kFakes + "/serving:" : "") + kFakes + ":/usr/bin:/bin";
    ::setenv("PATH", p.c_str(), 1);
  }
  json probe(Manager& m) { return json::parse(m.Probe()); }
  // One element per logged line. A log that does not exist reads as no calls, and the empty piece
  // after the last newline is dropped.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : base::Split(base::ReadFile(dir_.Join("calls")).value_or(""), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Turns the asynchronous teardown into a blocking call. The reply comes either at once, when
  // nothing was started, or through done on the teardown thread.
  std::string teardown(Manager& m, std::string request) {
    std::promise<std::string> got;
    auto now = m.StartTeardown(request, [&](std::string r) { got.set_value(std::move(r)); });
    if (now) return *now;
    // done may already have run by now; the promise's shared state keeps the reply until it is
    // fetched.
    auto f = got.get_future();
    // A timeout marks the test as failed but does not leave the function: get() below goes on
    // waiting, which keeps the promise that done refers to alive.
    EXPECT_EQ(f.wait_for(300s), std::future_status::ready);
    return f.get();
  }
  std::string bundle() const { return opts_.host_dir + "/vault"; }

  base::TempDir dir_;
  Options opts_;
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  std::string old_path_;
};

TEST_F(VaultHostTest, HostileOrMalformedRequestsWriteNothing) {
  Manager m(base::Context::Background(), base::Logger(), opts_);
  // Takes json values rather than typed ones, so that a case can send a port as text or a domain
  // as a number.
  auto req = [](json port, json domain, json token) {
    return json{{"port", port}, {"domain", domain}, {"adminToken", token}}.dump();
  };
  // Enable checks port, then domain, then token, and the first failure names the reply. A member
  // of the wrong type voids all three, so a numeric domain beside port 8443 still gives "invalid
  // port". The lengths 254 and 513 are one above the limits of 253 and 512.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"not json", R"({"error":"invalid port"})"},
      {"[8443]", R"({"error":"invalid port"})"},
      {req(0, "", "t"), R"({"error":"invalid port"})"},
      {req(70000, "", "t"), R"({"error":"invalid port"})"},
      {req("8443", "", "t"), R"({"error":"invalid port"})"},
      {req(8443.5, "", "t"), R"({"error":"invalid port"})"},
      {req(8443, 7, "t"), R"({"error":"invalid port"})"},
      {req(8443, "a.example {\n\treverse_proxy evil:1", "t"), R"({"error":"invalid domain"})"},
      {req(8443, "a.example\nimport /etc/shadow", "t"), R"({"error":"invalid domain"})"},
      {req(8443, "a example", "t"), R"({"error":"invalid domain"})"},
      {req(8443, "a.example}", "t"), R"({"error":"invalid domain"})"},
      {req(8443, "[::1", "t"), R"({"error":"invalid domain"})"},
      {req(8443, "::zz", "t"), R"({"error":"invalid domain"})"},
      {req(8443, std::string(254, 'a'), "t"), R"({"error":"invalid domain"})"},
      {req(8443, "vault.example", "x\"\n    privileged: true"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", "x\n    volumes: [\"/:/host\"]"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", "a'b"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", "a b"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", "a\\"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", "é"), R"({"error":"invalid admin token"})"},
      {req(8443, "vault.example", std::string(513, 'a')), R"({"error":"invalid admin token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(m.Enable(c.request), c.reply);
  }
  // Enable refuses before it starts the deploy thread, so neither the host directory nor a command
  // call can exist.
  EXPECT_FALSE(base::FileExists(opts_.host_dir));
  EXPECT_TRUE(calls().empty());
  // Compared as raw text to pin the order of the members and that steps is null, not an empty
  // list. The memory size depends on the machine, so it is taken from a second probe.
  EXPECT_EQ(m.Probe(), R"({"dockerInstalled":true,"state":"","steps":null,"memMB":)" +
                          json::parse(m.Probe())["memMB"].dump() + "}");
  EXPECT_EQ(m.Recover(kPeer), R"x({"error":"this machine hosts no vault (no deploy bundle)"})x");
  // Recover stops at the absent compose file, before it reaches the audit log.
  EXPECT_TRUE(audit_->entries.empty());
}

TEST_F(VaultHostTest, DeploysToHealthyRecoversAudited) {
  int port = base::testing::FreePort();
  // Holds all the punctuation checkToken accepts. The "$" matters most: it is doubled in the
  // compose file and must come back single.
  const std::string token = "Tok.en_~+/=,$-9";
  Manager m(base::Context::Background(), base::Logger(), opts_);
  // The blanks around the domain are trimmed by Enable; the URL and the Caddyfile below must show
  // it without them.
  ASSERT_EQ(m.Enable(json{{"port", port}, {"domain", "  vault.example.test "}, {"adminToken", token}}.dump()),
            R"({"started":true})");
  // Another enable while it runs changes nothing.
  EXPECT_EQ(m.Enable(json{{"port", 9}, {"domain", ""}, {"adminToken", ""}}.dump()), R"({"started":true})");
  ASSERT_TRUE(base::testing::Eventually([&] { return probe(m)["state"] != "deploying"; }, 240s)) << probe(m).dump();

  json p = probe(m);
  ASSERT_EQ(p["state"], "healthy") << p.dump();
  std::string url = "https://vault.example.test:" + std::to_string(port);
  EXPECT_EQ(p["url"], url);
  EXPECT_FALSE(p.contains("error"));
  std::string ps = std::to_string(port);
  // The whole list can be compared as soon as the state is "healthy", because deploy adds its last
  // step before it sets that state.
  EXPECT_EQ(p["steps"], json({"Docker ready", "opening firewall for port " + ps + "…",
                              "$ iptables -I INPUT -p tcp --dport " + ps + " -j ACCEPT",
                              "writing Vault bundle (Caddy + Vaultwarden)…", "pulling images for Vaultwarden + Caddy…",
                              "$ docker compose up -d", "waiting for Vault to be healthy…", "Vault healthy ✓"}));
  std::string compose = bundle() + "/docker-compose.yml";
  // The step line shows the -I command, but the log holds only the -C check. The health polls
  // leave no trace here, as they run no command.
  EXPECT_EQ(calls(), std::vector<std::string>({"ufw status",
                                               "iptables -C INPUT -p tcp --dport " + ps + " -j ACCEPT",
                                               "docker compose -f " + compose + " up -d",
                                               "docker compose -f " + compose + " restart caddy"}));
  EXPECT_EQ(modeOf(bundle()), 0700u);
  EXPECT_EQ(modeOf(compose), 0600u);
  EXPECT_EQ(modeOf(bundle() + "/Caddyfile"), 0600u);
  EXPECT_FALSE(base::FileExists(opts_.host_dir + "/.vault-installed-docker"));  // docker was there
  EXPECT_EQ(*base::ReadFile(bundle() + "/Caddyfile"),
            "{\n\tdefault_sni localhost\n}\nlocalhost, 127.0.0.1, vault.example.test {\n\ttls internal\n"
            "\treverse_proxy vaultwarden:80\n}\n");
  EXPECT_EQ(*base::ReadFile(compose), ComposeFile(port, token));
  // "$-" in the token is written as "$$-", so that Compose does not read it as a variable.
  EXPECT_NE(base::ReadFile(compose)->find("      ADMIN_TOKEN: \"Tok.en_~+/=,$$-9\"\n"), std::string::npos);

  // Recover: the token as given, its handing out on record without it.
  EXPECT_EQ(m.Recover(kPeer), json({{"adminToken", token}, {"url", url}}).dump());
  ASSERT_EQ(audit_->entries.size(), 1u);
  const audit::Entry& e = audit_->entries[0];
  EXPECT_EQ(e.kind, "vault.recover");
  EXPECT_EQ(e.target, url);
  EXPECT_EQ(e.actor, "console:" + transport::peers::ShortFingerprint(kPeer));
  // Looks for the start of the token in the entry's text fields: the record says who got the
  // token, never what it is.
  for (const auto& f : {e.kind, e.scope, e.target, e.reason, e.actor}) EXPECT_EQ(f.find("Tok.en"), std::string::npos);
  audit_->fail = true;
  // With the append refused, the reply carries the error alone and the token is withheld.
  EXPECT_EQ(m.Recover(kPeer), R"({"error":"vault recover: audit failed"})");
  audit_->fail = false;

  // Teardown: the containers down, the firewall rule closed, the bundle gone.
  EXPECT_EQ(teardown(m, R"({"full":true})"), R"({"ok":true})");
  auto c = calls();
  // The first four calls belong to the deploy, so the comparison starts after them. The teardown
  // was a full one, yet no "docker ps" follows: without the marker file the runtime is not
  // considered for removal.
  EXPECT_EQ(std::vector<std::string>(c.begin() + 4, c.end()),
            std::vector<std::string>({"docker compose -f " + compose + " down -v --rmi all --remove-orphans",
                                      "ufw status", "iptables -C INPUT -p tcp --dport " + ps + " -j ACCEPT",
                                      "iptables -D INPUT -p tcp --dport " + ps + " -j ACCEPT"}));
  EXPECT_FALSE(base::FileExists(bundle()));
  // A finished teardown brings the probe back to what a new manager reports: empty state, null
  // steps, no url.
  EXPECT_EQ(probe(m)["state"], "");
  EXPECT_TRUE(probe(m)["steps"].is_null());
  EXPECT_FALSE(probe(m).contains("url"));
}

TEST_F(VaultHostTest, InstallsAMissingRuntimeAndMarksItAsItsOwn) {
  // No docker on PATH; apt-get records and succeeds (or refuses).
  base::TempDir bin;
  // PATH will hold this directory alone, so apt-get is found and docker is not.
  ASSERT_EQ(::symlink((kFakes + "/host/recorder").c_str(), bin.Join("apt-get").c_str()), 0);
  ::setenv("PATH", bin.path().c_str(), 1);
  const std::string marker = opts_.host_dir + "/.vault-installed-docker";
  const std::string install = "$ apt-get install -y --no-install-recommends docker.io docker-compose";
  {
    ::setenv("QV_FAKE_FAIL", "apt-get install", 1);
    Manager m(base::Context::Background(), base::Logger(), opts_);
    // Domain and token are left out: both count as empty, and empty passes their checks.
    ASSERT_EQ(m.Enable(R"({"port":8443})"), R"({"started":true})");
    ASSERT_TRUE(base::testing::Eventually([&] { return probe(m)["state"] == "failed"; }, 120s));
    EXPECT_EQ(probe(m)["error"], "install docker: exit status 1: fake apt-get: refusing install -y "
                                 "--no-install-recommends docker.io docker-compose");
    EXPECT_EQ(probe(m)["steps"], json({"installing Docker…", install}));
    EXPECT_EQ(probe(m)["dockerInstalled"], false);
    // The marker is written only after a successful install; otherwise a later full teardown could
    // remove a runtime that the manager never installed.
    EXPECT_FALSE(base::FileExists(marker));
    ::unsetenv("QV_FAKE_FAIL");
  }
  // The same request with apt-get now succeeding: the deploy gets past the install and writes the
  // bundle before it fails.
  Manager m(base::Context::Background(), base::Logger(), opts_);
  ASSERT_EQ(m.Enable(R"({"port":8443})"), R"({"started":true})");
  ASSERT_TRUE(base::testing::Eventually([&] { return probe(m)["state"] == "failed"; }, 120s));
  // The fake installed nothing, so compose is still missing.
  EXPECT_EQ(probe(m)["error"], "compose up: exec: \"docker\": executable file not found in $PATH: ");
  EXPECT_EQ(probe(m)["steps"][1], install);
  // The marker is there although the deploy failed, because it is written right after the install.
  // A full teardown can then still remove the runtime.
  EXPECT_EQ(base::ReadFile(marker).value_or(""), "quorvance installed docker for the org Vault\n");
  EXPECT_EQ(modeOf(marker), 0600u);
}

TEST_F(VaultHostTest, BundleFilesPassTheRealParsers) {
  struct Case {
    std::string domain;
    std::vector<std::string> hosts;
    std::string url_host;
  } cases[] = {
      {"vault.example.test", {"localhost", "127.0.0.1", "vault.example.test"}, "vault.example.test"},
      {"", {"localhost", "127.0.0.1"}, "localhost"},
      {"127.0.0.1", {"localhost", "127.0.0.1"}, "localhost"},
      {"10.1.2.3", {"localhost", "127.0.0.1", "10.1.2.3"}, "10.1.2.3"},
      {"fd00::5", {"localhost", "127.0.0.1", "fd00::5"}, "[fd00::5]"},
  };
  // 403 characters, within the limit of 512, with the "$" in the middle of a word.
  const std::string token = "a$b" + std::string(400, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    base::TempDir d;
    // WriteVaultBundle takes the domain as Enable would pass it on, so the brackets that
    // checkDomain adds to an IPv6 address are added here.
    std::string domain = c.domain.find(':') != std::string::npos ? "[" + c.domain + "]" : c.domain;
    ASSERT_TRUE(WriteVaultBundle(d.Join("vault"), 8443, domain, token));
    // "caddy adapt" only translates the Caddyfile to JSON and starts no server, which makes the
    // parsed host list available for comparison.
    auto adapt = base::RunProcess(base::RunOptions{
        .argv = {"caddy", "adapt", "--config", d.Join("vault/Caddyfile"), "--adapter", "caddyfile"},
        .timeout = 60s});
    ASSERT_TRUE(adapt && adapt->ok()) << (adapt ? adapt->err : adapt.error().message());
    json conf = json::parse(adapt->out);
    // The hosts come back without brackets: "[fd00::5]" in the file is matched as "fd00::5".
    json hosts = conf["apps"]["http"]["servers"]["srv0"]["routes"][0]["match"][0]["host"];
    EXPECT_EQ(hosts, json(c.hosts));
    auto yaml = base::RunProcess(base::RunOptions{
        .argv = {"/usr/bin/python3", "-c",
                 "import sys, yaml, json; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))",
                 d.Join("vault/docker-compose.yml")},
        .timeout = 60s});
    ASSERT_TRUE(yaml && yaml->ok()) << (yaml ? yaml->err : yaml.error().message());
    json compose = json::parse(yaml->out);
    // YAML leaves "$$" as it is, since undoubling is Compose's work: "a$b" is expected as "a$$b",
    // and substr(3) supplies the rest of the token.
    EXPECT_EQ(compose["services"]["vaultwarden"]["environment"],
              json({{"SIGNUPS_ALLOWED", "false"}, {"WEB_VAULT_ENABLED", "true"}, {"ADMIN_TOKEN", "a$$b" + token.substr(3)}}));
    EXPECT_EQ(compose["services"]["caddy"]["ports"], json({"8443:443"}));
    EXPECT_EQ(compose["services"].size(), 2u);
    // The five keys are image, restart, volumes, environment and expose. Together with the service
    // count above, this shows that the token added no key or service of its own.
    EXPECT_EQ(compose["services"]["vaultwarden"].size(), 5u);

    // Recovery reads the same address back.
    Options o = opts_;
    // The bundle was written to "vault" below d, which is where a manager with this host directory
    // looks.
    o.host_dir = d.path();
    Manager m(base::Context::Background(), base::Logger(), o);
    EXPECT_EQ(m.Recover(kPeer), json({{"adminToken", token}, {"url", "https://" + c.url_host + ":8443"}}).dump());
  }
}

TEST_F(VaultHostTest, TeardownDuringADeployLeavesNothingHealthy) {
  usePath(false);  // nothing answers: the deploy waits for health
  int port = base::testing::FreePort();
  Manager m(base::Context::Background(), base::Logger(), opts_);
  ASSERT_EQ(m.Enable(json{{"port", port}, {"domain", ""}, {"adminToken", "t"}}.dump()), R"({"started":true})");
  // Waits until the deploy is about to poll for health, so that the teardown has to interrupt a
  // running deploy instead of finding a finished one.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return probe(m)["steps"].dump().find("waiting for Vault") != std::string::npos; }, 120s));
  // "{}" has no "full" member, which means a teardown that keeps the runtime.
  EXPECT_EQ(teardown(m, "{}"), R"({"ok":true})");
  // The cancelled deploy first reports "failed"; the teardown waits for it to end and clears the
  // state afterwards, so that outcome does not remain.
  EXPECT_EQ(probe(m)["state"], "");
  EXPECT_FALSE(base::FileExists(bundle()));
  // The deploy ended before the teardown went on: nothing of it remains,
  // and a new deploy may start.
  EXPECT_TRUE(probe(m)["steps"].is_null());
  EXPECT_EQ(m.Enable(json{{"port", port}, {"adminToken", "t"}}.dump()), R"({"started":true})");
  // This second deploy is still running when the test ends; the manager's destructor cancels and
  // joins it.
  EXPECT_EQ(probe(m)["state"], "deploying");
}

TEST_F(VaultHostTest, FailuresAreReportedBounded) {
  std::string compose = bundle() + "/docker-compose.yml";
  Manager m(base::Context::Background(), base::Logger(), opts_);
  // compose up fails with 100 KiB of output: the error keeps its label and
  // its last words, and the probe still fits one frame.
  base::TempDir bin;
  std::string noisy = bin.Join("docker");
  ASSERT_TRUE(base::WriteFileAtomic(
      noisy, "#!/bin/sh\nhead -c 102400 /dev/urandom | base64 -w 0\necho\necho 'pull access denied'\nexit 1\n", 0755));
  ::setenv("PATH", (bin.path() + ":" + kFakes + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_EQ(m.Enable(json{{"port", 8443}, {"adminToken", "t"}}.dump()), R"({"started":true})");
  ASSERT_TRUE(base::testing::Eventually([&] { return probe(m)["state"] == "failed"; }, 120s));
  std::string err = probe(m)["error"];
  EXPECT_EQ(err.substr(0, 26), "compose up: exit status 1:");
  // capEnds cuts the middle out. Of 4096 bytes, 3 go to the "…", up to 2046 to the head and 2047
  // to the tail, so both the label and the closing cause remain.
  EXPECT_TRUE(err.ends_with("pull access denied"));
  EXPECT_LE(err.size(), Manager::kMaxErrorBytes);
  for (int i = 0; i < 75; i++) m.Step(std::string(2000, '\x01'));
  std::string reply = m.Probe();
  EXPECT_LE(reply.size(), 64991u);
  json p = json::parse(reply);
  ASSERT_FALSE(p["steps"].empty());
  EXPECT_LE(p["steps"].size(), Manager::kMaxSteps);
  // Parsing undoes the escapes, so the length is that of the stored line: dropping whole lines
  // leaves the newest one uncut.
  EXPECT_EQ(p["steps"].back().get<std::string>().size(), Manager::kMaxStepBytes);
  EXPECT_EQ(p["memMB"].get<int64_t>() > 0, true);

  // Both downs fail: the state is emptied all the same and the reply says what failed.
  usePath(true);
  ::setenv("QV_FAKE_FAIL", ("docker compose -f " + compose + " down").c_str(), 1);
  // The text set in QV_FAKE_FAIL begins both forms of the down command, so the retry without
  // "--rmi" fails too. Only the retry's error is in the reply; the first one is just logged. A
  // request that does not parse counts as not full.
  EXPECT_EQ(teardown(m, "not json"),
            json({{"error", "vault teardown incomplete: compose down: exit status 1: fake docker: refusing compose -f " +
                                compose + " down -v --remove-orphans"}})
                .dump());
  EXPECT_EQ(probe(m)["state"], "");
  EXPECT_FALSE(probe(m).contains("error"));
  // The bundle is removed even though the containers could not be taken down.
  EXPECT_FALSE(base::FileExists(bundle()));
  ::unsetenv("QV_FAKE_FAIL");

  // Without a bundle no compose command runs.
  ::unlink(dir_.Join("calls").c_str());
  EXPECT_EQ(teardown(m, R"({"full":false})"), R"({"ok":true})");
  // The firewall is left alone as well, since the port to close is read from the compose file.
  EXPECT_TRUE(calls().empty());
}

TEST_F(VaultHostTest, FullTeardownKeepsARuntimeOthersUse) {
  // The marker says the runtime is the daemon's, but another container is
  // on the host: the runtime stays, and the reply says so.
  ASSERT_TRUE(base::MakeDirs(opts_.host_dir, 0700));
  // Only the marker's existence counts, so its content can be anything.
  ASSERT_TRUE(base::WriteFileAtomic(opts_.host_dir + "/.vault-installed-docker", "x", 0600));
  ::setenv("QV_FAKE_CONTAINERS", "4f2a9c1b7d3e", 1);
  Manager m(base::Context::Background(), base::Logger(), opts_);
  EXPECT_EQ(teardown(m, R"({"full":true})"),
            R"({"error":"vault teardown incomplete: remove docker: 1 other containers on this host; runtime kept"})");
  // The marker stays with the runtime, so a later full teardown can try again once the other
  // container is gone.
  EXPECT_TRUE(base::FileExists(opts_.host_dir + "/.vault-installed-docker"));
  // No "compose down" comes first, because there is no bundle. With "-a" the listing includes
  // stopped containers, which would lose their data too.
  EXPECT_EQ(calls(), std::vector<std::string>{"docker ps -a -q"});
}

// The runtime's removal runs only in a mount namespace with a tmpfs over
// /var/lib and recording systemctl and apt-get.
TEST_F(VaultHostTest, FullTeardownRemovesTheRuntimeItInstalled) {
  // Returns early unless the helper reports that this process is the one with its own mounts.
  if (!base::testing::RerunInOwnMounts("QV_VAULTHOST_INSIDE")) return;
  // Covers the host's real /var/lib before anything below can delete from it. If the mount fails,
  // the assertion ends the test before a teardown starts.
  ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
  base::TempDir bin;
  // Recorders stand first on PATH for both names, so the host's own services and packages are not
  // touched.
  for (const char* n : {"systemctl", "apt-get"}) {
    ASSERT_EQ(::symlink((kFakes + "/host/recorder").c_str(), bin.Join(n).c_str()), 0);
  }
  ::setenv("PATH", (bin.path() + ":" + kFakes + "/serving:" + kFakes + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("QV_FAKE_LOG", bin.Join("calls").c_str(), 1);
  // Created so that their absence after the teardown shows that they were removed.
  ASSERT_TRUE(base::MakeDirs("/var/lib/docker/containers", 0700));
  ASSERT_TRUE(base::MakeDirs("/var/lib/containerd", 0700));
  ASSERT_TRUE(base::MakeDirs(opts_.host_dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(opts_.host_dir + "/.vault-installed-docker", "x", 0600));
  Manager m(base::Context::Background(), base::Logger(), opts_);
  EXPECT_EQ(teardown(m, R"({"full":true})"), R"({"ok":true})");
  EXPECT_FALSE(base::FileExists("/var/lib/docker"));
  EXPECT_FALSE(base::FileExists("/var/lib/containerd"));
  // The marker goes with the runtime; left behind, it would claim a runtime installed later by
  // someone else.
  EXPECT_FALSE(base::FileExists(opts_.host_dir + "/.vault-installed-docker"));
  std::string calls = base::ReadFile(bin.Join("calls")).value_or("");
  EXPECT_NE(calls.find("docker ps -a -q"), std::string::npos);
  // The recorder logs the number of arguments, then each one after its length: "apt-get 4" is
  // followed by "5:purge", "2:-y" and the two package names.
  EXPECT_NE(calls.find("apt-get 4\n5:purge\n2:-y\n9:docker.io\n14:docker-compose\n"), std::string::npos) << calls;
}

TEST(VaultOps, WithoutAManagerEveryOpSaysSo) {
  transport::listener::OpTable t;
  RegisterOps(t, nullptr);
  for (auto op : {transport::mux::Op::kVaultProbe, transport::mux::Op::kVaultEnable, transport::mux::Op::kVaultRecover,
                  transport::mux::Op::kVaultTeardown}) {
    const auto* h = t.Find(op);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> replies;
    transport::listener::Request r;
    // Collects the payloads in place of a connection.
    r.link.reply = [&](uint32_t, transport::mux::Op, std::string_view p) {
      replies.emplace_back(p);
      return base::Status{};
    };
    r.frame.op = op;
    r.frame.stream_id = 0;  // a push: not handled
    (*h)(r);
    // A stream id other than 0 makes it a request that expects an answer.
    r.frame.stream_id = 3;
    (*h)(r);
    // The handler ran twice, so exactly one reply shows that the push got none. Teardown answers
    // at once here too, as it starts no thread without a manager.
    EXPECT_EQ(replies, std::vector<std::string>{R"({"error":"vault manager unavailable"})"});
  }
}

}  // namespace
}  // namespace quorvance::vaulthost
