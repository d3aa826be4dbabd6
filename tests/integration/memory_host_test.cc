// A real `quorvance serve` made a memory cluster node by a paired console.
// The daemon runs in a mount namespace of its own, with a tmpfs over
// /var/lib (the node directory is a fixed path) and one over
// /etc/systemd/system (the unit's), and a fixture over /proc/meminfo. Its
// systemctl runs the unit's command, which starts the fake node program
// over real SQLite with the real vector extension; an agent's memory command
// then uses the node with the credentials and certificate the console read
// back, and a fake embedding endpoint.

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

namespace quorvance::it_memory_host {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Ask;
using transport::mux::Op;

// Takes one memory node through its whole life by console commands: refused requests, deployment,
// use by an agent's command, teardown, and an enable that can no longer succeed. The fixture
// prepares the state, fake tools and config, starts the daemon with its mounts in place, waits for
// its listener and dials it. The test then compares three views after the main steps: the
// console's replies, the files as the daemon sees them, and the audit log. The fakes share the
// temporary directory, where they leave their logs, pids and port.
const std::string kMemFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";
const std::string kFakeNodeProgram = std::string(QV_BINARY_DIR) + "/tests/fakes/rqlited/rqlited";
const std::string kVecLibrary = std::string(QV_SOURCE_DIR) + "/tests/node_modules/sqlite-vec-linux-x64/vec0.so";
// This path and the unit path below are the daemon's view. Opened directly from the test they
// would mean the machine's own files, so checks go through inside().
const std::string kNode = "/var/lib/quorvance/memory-host";
const std::string kUnit = "/etc/systemd/system/quorvance-rqlite.service";

class MemoryHostDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::FileExists(kVecLibrary)) GTEST_SKIP() << "sqlite-vec not installed under tests/node_modules";
    // Without it the daemon sees no node program and the case fails far
    // from the reason.
    ASSERT_TRUE(base::FileExists(kFakeNodeProgram)) << kFakeNodeProgram << " not built";
    state_ = dir_.Join("state");
    ASSERT_TRUE(base::MakeDirs(state_, 0750));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("fake"), 0700));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("bin"), 0700));
    // The bin directory comes first in the daemon's PATH, so the daemon finds this link before the
    // real systemctl.
    ASSERT_EQ(::symlink((kMemFakes + "/host/recorder").c_str(), dir_.Join("bin/systemctl").c_str()), 0);
    for (const char* n : {"ufw", "iptables"}) {
      ASSERT_EQ(::symlink((kMemFakes + "/fake-tool").c_str(), dir_.Join(std::string("bin/") + n).c_str()), 0);
    }
    // The extension archive as the release ships it.
    auto tar = base::RunProcess(base::RunOptions{
        .argv = {"tar", "-czf", dir_.Join("sqlite-vec.tar.gz"), "-C", base::DirName(kVecLibrary), "vec0.so"},
        .timeout = 60s});
    ASSERT_TRUE(tar && tar->ok());
    // The console is paired before the daemon starts, so it can connect as soon as the listener is
    // up.
    testing::Pin(state_, console_, "ops");
    const std::string meminfo = dir_.Join("meminfo");
    // 8388608 kB divided by 1024 is 8192, the memMB value the probes below expect.
    ASSERT_TRUE(base::WriteFileAtomic(meminfo, "MemTotal:        8388608 kB\n", 0644));
    std::string noise = "127.0.0.1:" + std::to_string(testing::FreePort());
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("serve.yaml"), "enforcer: noop\nnoise_listen: " + noise + "\n", 0644));
    const std::string vec = dir_.Join("sqlite-vec.tar.gz");
    // The QV_FAKE variables are meant for the fake tools, which inherit them from the daemon that
    // runs them.
    pid_ = testing::Spawn(
        {testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()), "--sleepable", "off"},
        {{"QUORVANCE_STATE_DIR", state_},
         {"HOME", dir_.Join("home")},
         {"QUORVANCE_SERVE_CONFIG", dir_.Join("serve.yaml")},
         {"PATH", dir_.Join("bin") + ":/usr/bin:/bin"},
         {"QV_FAKE_LOG", dir_.Join("calls")},
         {"QV_FAKE_STATE", dir_.Join("fake")},
         {"QV_FAKE_SYSTEMD", "/etc/systemd/system"}},
        dir_.Join("stderr"),
        {.before_exec = [meminfo, vec, node_link = kNode + "/rqlited", vec_link = kNode + "/sqlite-vec.tar.gz"] {
          // The fixed paths are this daemon's alone; the node program (and
          // the extension archive) are in place, as an earlier install
          // leaves them.
          if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
          // A new mount namespace can still share mount events with the old one. Making the tree
          // private first keeps the mounts below from appearing on the machine itself.
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
          // The tmpfs must be in place before the directories are made, or they would be created
          // in the real /var/lib. A failed step exits the child at once, so the daemon never
          // starts over the real paths.
          if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
          if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
          // The fresh tmpfs is empty and mkdir makes one level at a time, so the parent comes
          // first.
          if (::mkdir("/var/lib/quorvance", 0750) != 0) ::_exit(124);
          if (::mkdir(kNode.c_str(), 0700) != 0) ::_exit(124);
          if (::symlink(kFakeNodeProgram.c_str(), node_link.c_str()) != 0) ::_exit(124);
          if (::symlink(vec.c_str(), vec_link.c_str()) != 0) ::_exit(124);
          if (::mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
        }});
    // Dialling has to wait for this log line, because until then nothing accepts connections on
    // the noise port.
    ASSERT_TRUE(testing::Eventually([&] { return log().find("noise listener up") != std::string::npos; }, 120s))
        << log();
    ASSERT_TRUE(console_.Dial(noise, testing::DaemonKey(state_))) << log();
  }
  // Also runs when SetUp failed or skipped, hence the test on pid_. The node and the embedding
  // server are separate processes that outlive a test that stops midway, so they are killed
  // through the pid files they are known by.
  void TearDown() override {
    if (pid_ > 0) testing::Terminate(pid_);
    for (const char* f : {"fake/quorvance-rqlite.service.pid", "embed/pid"}) {
      if (auto pid = base::ReadFile(dir_.Join(f))) ::kill(std::atoi(pid->c_str()), SIGKILL);
    }
  }
  std::string log() const { return base::ReadFile(dir_.Join("stderr")).value_or(""); }
  // Goes through the daemon's root in /proc, which resolves the path in its mount namespace; this
  // works only while the daemon is alive.
  std::string inside(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  json ask(Op op, std::string_view payload = "{}") { return Ask(console_, op, payload); }
  // Counts audit entries that match both kind and target. Lines that do not parse as an object,
  // such as the empty piece after the last newline, are passed over.
  size_t audited(const std::string& kind, const std::string& target) const {
    size_t n = 0;
    for (auto line : base::Split(base::ReadFile(state_ + "/audit.log").value_or(""), "\n")) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("kind", "") == kind && e.value("target", "") == target) ++n;
    }
    return n;
  }
  // Counts each string in the log that begins with "memory.", whatever the rest of it, so an
  // unexpected kind shows up too. Splitting at two matches gives three pieces, hence the minus
  // one.
  size_t auditedMemory() const {
    return base::Split(base::ReadFile(state_ + "/audit.log").value_or(""), "\"memory.").size() - 1;
  }

  base::TempDir dir_;
  std::string state_;
  // Stays -1 until the daemon is spawned; passing -1 to kill would signal every process the caller
  // may reach.
  pid_t pid_ = -1;
  testing::Console console_;
};

TEST_F(MemoryHostDaemon, ConsoleMakesANodeAnAgentUsesItTeardownRemovesIt) {
  // The node program is already linked into place, so it counts as installed although no node has
  // been set up. Steps is null here, not an empty list.
  const json idle = {{"error", ""}, {"installed", true}, {"memMB", 8192}, {"state", ""}, {"steps", nullptr},
                     {"url", ""}};
  EXPECT_EQ(ask(Op::kMemoryHostProbe), idle);
  // Hostile text reaches no unit; a push is not handled at all.
  struct Refusal {
    // Port 65535 is refused because the raft port is the one after it, and 65536 does not exist.
    // In the other cases a space would add arguments to the unit's command, and a newline would
    // add a directive to the unit.
    json request;
    std::string error;
  } refusals[] = {
      {{{"port", 65535}, {"user", "u"}, {"pass", "p"}}, "invalid port"},
      {{{"port", 4001}, {"pass", "p"}}, "basic-auth user + pass required"},
      {{{"port", 4001}, {"user", "u"}, {"pass", "p"}, {"domain", "x -auth /tmp/u.json"}}, "invalid domain"},
      {{{"port", 4001}, {"user", "u\nExecStartPre=/bin/sh"}, {"pass", "p"}}, "invalid user"},
      {{{"port", 4001}, {"user", "u"}, {"pass", "p"}, {"join", "https://n1 -auth /x"}}, "invalid join address"},
  };
  for (const auto& r : refusals) EXPECT_EQ(ask(Op::kMemoryHostEnable, r.request.dump()), json({{"error", r.error}}));
  // Push reports only that the frame was sent. The probe after it is a round trip on the same
  // connection, and its idle answer shows that the otherwise valid request had no effect.
  ASSERT_TRUE(console_.router().Push(Op::kMemoryHostEnable, R"({"port":4001,"user":"u","pass":"p"})"));
  EXPECT_EQ(ask(Op::kMemoryHostProbe), idle);
  EXPECT_FALSE(base::FileExists(inside(kUnit)));
  EXPECT_FALSE(base::FileExists(inside(kNode + "/data")));
  EXPECT_EQ(auditedMemory(), 0u);

  const int port = testing::FreePort();
  // The node takes two neighbouring ports: with 4001 for HTTP, raft would use 4002.
  const std::string p = std::to_string(port), raft = std::to_string(port + 1);
  ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"domain", "localhost"}, {"user", "admin"}, {"pass", "pw"}}
                                          .dump()),
            json({{"started", true}}));
  json pr;
  // Enable answers before the deployment is done, so the probe is polled. Any state other than
  // "deploying" ends the wait, so a failed deployment is reported by the next check without using
  // up the timeout.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        pr = ask(Op::kMemoryHostProbe);
        return pr.is_object() && pr.value("state", "") != "deploying";
      },
      300s, 50ms));
  ASSERT_EQ(pr["state"], "healthy") << pr.dump() << log()
                                    << base::ReadFile(dir_.Join("fake/quorvance-rqlite.service.log")).value_or("");
  EXPECT_EQ(pr["url"], "https://localhost:" + p);
  EXPECT_EQ(pr["steps"].back(), "rqlite healthy ✓");
  EXPECT_EQ(audited("memory.host.elect", "localhost"), 1u);

  // The unit as root reads it: the node named after the machine.
  char host[256] = {};
  // One byte less than the buffer is offered, so the last one stays zero even if a long name is
  // cut without a terminator.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The whole unit is compared, so one extra flag or line fails the test. The node listens on all
  // addresses but advertises the domain, and the data directory comes last, as the argument
  // without a flag.
  EXPECT_EQ(base::ReadFile(inside(kUnit)).value_or(""),
            "[Unit]\nDescription=quorvance durable-agent memory cluster (rqlite)\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nExecStart=" + kNode + "/rqlited -http-addr 0.0.0.0:" + p +
                " -http-adv-addr localhost:" + p + " -raft-addr 0.0.0.0:" + raft + " -raft-adv-addr localhost:" +
                raft + " -http-cert " + kNode + "/cert.pem -http-key " + kNode + "/key.pem -auth " + kNode +
                "/users.json -node-id " + std::string(host) + " -extensions-path " + kNode +
                "/sqlite-vec.tar.gz " + kNode +
                "/data\nRestart=on-failure\nRestartSec=3\nLimitNOFILE=65536\n\n[Install]\n"
                "WantedBy=multi-user.target\n");
  struct stat st{};
  ASSERT_EQ(::stat(inside(kNode).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The credentials and the private key are among these files, so only their owner may read them;
  // the mask drops the file type bits that stat returns with the mode.
  for (const char* f : {"/users.json", "/cert.pem", "/key.pem"}) {
    ASSERT_EQ(::stat(inside(kNode + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // An agent run uses the node with what the console read back, and the
  // embedding endpoint the run is given.
  json cred = ask(Op::kMemoryHostCred);
  ASSERT_EQ(cred["user"], "admin") << cred.dump();
  // The fallback "-" cannot equal a certificate, so an unreadable file fails here instead of
  // matching an empty value.
  ASSERT_EQ(cred["caCert"], base::ReadFile(inside(kNode + "/cert.pem")).value_or("-"));
  ASSERT_TRUE(base::MakeDirs(dir_.Join("embed"), 0700));
  pid_t embed = testing::Spawn({kMemFakes + "/embeddings/embeddings.py", dir_.Join("embed")}, {},
                               dir_.Join("embed.err"));
  // TearDown finds the embedding server through this file, since its pid is not kept in the
  // fixture.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("embed/pid"), std::to_string(embed)));
  // The endpoint reports its port in a file, and the environment built below reads that file
  // without checking that it exists.
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(dir_.Join("embed/port")); }, 60s));
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"QUORVANCE_BROKER", "http://127.0.0.1:1"},
      {"QUORVANCE_AGENT", "a1"},
      {"QUORVANCE_MEMORY_KEYS", std::string(64, 'c')},
      {"QUORVANCE_MEMORY_RQLITE_URL", pr["url"]},
      {"QUORVANCE_MEMORY_RQLITE_USER", cred["user"]},
      {"QUORVANCE_MEMORY_RQLITE_PASS", cred["pass"]},
      {"QUORVANCE_MEMORY_RQLITE_CA", cred["caCert"]},
      {"QUORVANCE_MEMORY_EMBED_URL", "http://127.0.0.1:" + *base::ReadFile(dir_.Join("embed/port")) + "/v1"},
      {"QUORVANCE_MEMORY_EMBED_MODEL", "embed-small"},
      {"QUORVANCE_MEMORY_EMBED_KEY", "sk-test-1"}};
  // Runs the binary's memory command as a new process on each call, so what recall prints cannot
  // come from memory left over from save.
  auto memory = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {testing::kBinary, "memory"});
    auto r = base::RunProcess(base::RunOptions{.argv = args, .env = env, .timeout = 120s});
    EXPECT_TRUE(r.has_value());
    return r.value_or(base::RunResult{});
  };
  auto saved = memory({"save", "the deploy keys live in the vault"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out.rfind("remembered ", 0), 0u) << saved.out;
  auto recalled = memory({"recall", "--json", "deploy keys"});
  ASSERT_EQ(recalled.exit_code, 0) << recalled.err;
  EXPECT_NE(recalled.out.find("the deploy keys live in the vault"), std::string::npos) << recalled.out;
  auto headers = base::ReadFile(dir_.Join("embed/headers.jsonl")).value_or("");
  // The key from the environment must arrive as a bearer token, and the path must be the given /v1
  // base with /embeddings added.
  EXPECT_NE(headers.find(R"("Authorization": "Bearer sk-test-1")"), std::string::npos) << headers;
  EXPECT_NE(headers.find(R"("path": "/v1/embeddings")"), std::string::npos) << headers;
  // The node holds the entry sealed, and in its vector index.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("ca.pem"), cred["caCert"].get<std::string>()));
  // Asks the node directly, past the agent's command. The nested arrays are spelled out to send a
  // list of statements, each a list that starts with its SQL. Curl checks the node's certificate
  // against the one the console read back.
  auto nodeQuery = [&](const std::string& sql) {
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"curl", "-sS", "--cacert", dir_.Join("ca.pem"), "-u", "admin:pw", "-H",
                 "Content-Type: application/json", "--data-binary", json::array({json::array({sql})}).dump(),
                 "https://localhost:" + p + "/db/query"},
        .timeout = 60s});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return json::parse(r ? r->out : "null", nullptr, false);
  };
  EXPECT_EQ(nodeQuery("SELECT count(*) FROM memory_vec")["results"][0]["values"], json::parse("[[1]]"));
  json rows = nodeQuery("SELECT * FROM memory");
  ASSERT_EQ(rows["results"][0]["values"].size(), 1u) << rows.dump();
  // The row exists but its plain text appears nowhere in the reply, so the node never returns the
  // entry readable.
  EXPECT_EQ(rows.dump().find("live in the vault"), std::string::npos);
  struct EmbedCase {
    std::string mode, err;
  } embed_cases[] = {
      {"401", "quorvance memory save: memory: embed: memory embed: endpoint returned 401 Unauthorized\n"},
      {"empty", "quorvance memory save: memory: embed: memory embed: endpoint returned no vector\n"},
  };
  for (const auto& c : embed_cases) {
    // The mode file changes how the running endpoint answers, so one server covers both failures
    // without a restart.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("embed/mode"), c.mode));
    auto r = memory({"save", "not kept"});
    EXPECT_EQ(r.exit_code, 1) << c.mode;
    EXPECT_EQ(r.err, c.err);
  }

  // Teardown: the service ends and the node goes with its files.
  const std::string node_pid = base::ReadFile(dir_.Join("fake/quorvance-rqlite.service.pid")).value_or("");
  ASSERT_FALSE(node_pid.empty());
  // The reply arrives once the work is done, so the checks that follow need no polling.
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), json({{"ok", true}}));
  EXPECT_FALSE(base::FileExists(inside(kNode)));
  EXPECT_FALSE(base::FileExists(inside(kUnit)));
  auto status = base::ReadFile("/proc/" + node_pid + "/status");
  // A killed process that its parent has not yet reaped keeps its /proc entry in state Z, which
  // counts as ended just as a missing entry does.
  EXPECT_TRUE(!status || status->find("State:\tZ") != std::string::npos);
  EXPECT_EQ(ask(Op::kMemoryHostProbe),
            json({{"error", ""}, {"installed", false}, {"memMB", 8192}, {"state", ""}, {"steps", nullptr},
                  {"url", ""}}));
  EXPECT_EQ(audited("memory.node.remove", ""), 1u);
  // The election and the removal make two; the probes, the credential read and the agent's calls
  // added no entry of this family.
  EXPECT_EQ(auditedMemory(), 2u);
  std::string calls = base::ReadFile(dir_.Join("calls")).value_or("");
  // The log gives the tool's name and argument count, then each argument after its length:
  // "disable" has 7 characters and the unit's name 24.
  EXPECT_NE(calls.find("systemctl 3\n7:disable\n5:--now\n24:quorvance-rqlite.service\n"), std::string::npos) << calls;

  // The node program went with the node, and this build pins no digest to
  // fetch it again: an enable is refused at once, naming the setting, and
  // nothing starts or is recorded.
  const json gone = {{"error", ""}, {"installed", false}, {"memMB", 8192}, {"state", ""}, {"steps", nullptr},
                     {"url", ""}};
  EXPECT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "admin"}, {"pass", "pw"}}.dump()),
            json({{"error", "download rqlite: this build pins no SHA-256 digest for rqlite-v8.36.3-linux-amd64.tar.gz "
                            "(build setting QV_RQLITE_SHA256)"}}));
  EXPECT_EQ(ask(Op::kMemoryHostProbe), gone);
  EXPECT_FALSE(base::FileExists(inside(kNode)));
  EXPECT_EQ(auditedMemory(), 2u);
  // The log is the same as after the teardown, so the refused enable ran none of the recorded
  // tools.
  EXPECT_EQ(base::ReadFile(dir_.Join("calls")).value_or(""), calls);
}

}  // namespace
}  // namespace quorvance::it_memory_host
