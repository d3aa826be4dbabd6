#include "memory/host/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include "base/jsonlib.h"
#include <regex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "memory/clientcfg.h"
#include "memory/memory.h"
#include "org/roster.h"
#include "org/testing.h"
#include "hostdeploy/hostdeploy.h"
#include "paths/paths.h"
#include "transport/peers/peers.h"

namespace quorvance::memory::host {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using transport::mux::Op;

const std::string kFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";
const std::string kFakeNode = std::string(QV_BINARY_DIR) + "/tests/fakes/rqlited/rqlited";
const std::string kVec0 = std::string(QV_SOURCE_DIR) + "/tests/node_modules/sqlite-vec-linux-x64/vec0.so";
const std::string kPeer(32, 'P');
const std::string kOwn(32, 'O');

// The host-state directory is resolved once per process.
const std::string& hostStateDir() {
  static base::TempDir* d = [] {
    auto* t = new base::TempDir();
    ::setenv("QUORVANCE_STATE_DIR", t->path().c_str(), 1);
    return t;
  }();
  return d->path();
}

class RecordingAudit : public audit::Appender {
 public:
  base::Status Append(audit::Entry e) override {
    if (full) return base::Fail("write audit log: No space left on device");
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    return {};
  }
  std::vector<audit::Entry> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::atomic<bool> full{false};  // every append fails while set
  std::mutex mu;
  std::vector<audit::Entry> entries;
};

// The process has ended (a zombie nobody reaped yet counts as ended).
bool ended(const std::string& pid) {
  auto status = base::ReadFile("/proc/" + pid + "/status");
  return !status || status->find("State:\tZ") != std::string::npos;
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// systemctl runs units from a unit directory; ufw and iptables only record.
class MemoryHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostStateDir();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_EQ(::symlink((kFakes + "/host/recorder").c_str(), bin_.Join("systemctl").c_str()), 0);
    for (const char* n : {"ufw", "iptables"}) {
      ASSERT_EQ(::symlink((kFakes + "/fake-tool").c_str(), bin_.Join(n).c_str()), 0);
    }
    ::setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
    ASSERT_TRUE(base::MakeDirs(dir_.Join("fake"), 0700));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("units"), 0755));
    ::setenv("QV_FAKE_LOG", dir_.Join("calls").c_str(), 1);
    ::setenv("QV_FAKE_STATE", dir_.Join("fake").c_str(), 1);
    ::setenv("QV_FAKE_SYSTEMD", dir_.Join("units").c_str(), 1);
    ::unsetenv("QV_FAKE_FAIL");
    opts_.node_dir = dir_.Join("node");
    opts_.unit_path = dir_.Join("units/quorvance-rqlite.service");
    opts_.health_pause = 50ms;
    opts_.health_limit = 120s;
    opts_.downloads = {};
  }
  void TearDown() override {
    if (auto pid = base::ReadFile(dir_.Join("fake/quorvance-rqlite.service.pid"))) {
      ::kill(std::atoi(pid->c_str()), SIGKILL);
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : {"QV_FAKE_LOG", "QV_FAKE_STATE", "QV_FAKE_SYSTEMD", "QV_FAKE_FAIL", "CURL_CA_BUNDLE"}) {
      ::unsetenv(v);
    }
  }

  // The node program in place, as an earlier install leaves it.
  void install(const std::string& program = kFakeNode) {
    ASSERT_TRUE(base::MakeDirs(opts_.node_dir, 0700));
    ASSERT_EQ(::symlink(program.c_str(), (opts_.node_dir + "/rqlited").c_str()), 0);
  }
  void start(std::shared_ptr<org::store::RosterStore> roster = nullptr) {
    manager_ = std::make_shared<Manager>(base::Context::Background(), base::Logger(), opts_);
    holder_ = RegisterOps(ops_, {.ctx = base::Context::Background(),
                                 .manager = manager_,
                                 .opts = opts_,
                                 .audit = audit_,
                                 .roster = std::move(roster)});
  }
  // One request through the op table; its reply (teardowns answer later).
  std::string ask(Op op, std::string_view payload = "{}") {
    auto got = std::make_shared<std::promise<std::string>>();
    transport::listener::Request r;
    r.peer.key = kPeer;
    r.peer.admin = true;
    r.own_key = kOwn;
    r.frame.op = op;
    r.frame.stream_id = 9;
    r.frame.payload = std::string(payload);
    r.link.reply = [got](uint32_t, Op, std::string_view p) {
      got->set_value(std::string(p));
      return base::Status{};
    };
    const auto* h = ops_.Find(op);
    if (!h) return "no handler";
    (*h)(r);
    auto f = got->get_future();
    if (f.wait_for(300s) != std::future_status::ready) return "no reply";
    return f.get();
  }
  json probe() { return json::parse(ask(Op::kMemoryHostProbe)); }
  json settled() {
    json p;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          p = probe();
          return p["state"] != "deploying";
        },
        240s))
        << p.dump();
    return p;
  }
  // The recorder's records ("systemctl <argc>" and one "<len>:<arg>" line
  // each) and fake-tool's lines, as "<name> <args>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto lines = base::Split(base::ReadFile(dir_.Join("calls")).value_or(""), "\n");
    static const std::regex kRecord(R"(^systemctl (\d+)$)");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (lines[i].empty()) continue;
      if (!std::regex_match(lines[i], m, kRecord)) {
        out.push_back(lines[i]);
        continue;
      }
      std::string call = "systemctl";
      for (int n = std::stoi(m[1].str()); n > 0 && i + 1 < lines.size(); --n) {
        const std::string& a = lines[++i];
        call += " " + a.substr(a.find(':') + 1);
      }
      out.push_back(call);
    }
    return out;
  }
  std::string unitPid() { return base::ReadFile(dir_.Join("fake/quorvance-rqlite.service.pid")).value_or(""); }

  base::TempDir dir_, bin_;
  Options opts_;
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  transport::listener::OpTable ops_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<void> holder_;
  std::string old_path_;
};

TEST_F(MemoryHostTest, RefusedEnablesWriteNothing) {
  start();
  auto req = [](json extra) {
    json j{{"port", 4001}, {"user", "admin"}, {"pass", "pw"}};
    j.update(extra);
    return j.dump();
  };
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"not json", R"({"error":"invalid port"})"},
      {"[4001]", R"({"error":"invalid port"})"},
      {req({{"port", 0}}), R"({"error":"invalid port"})"},
      {req({{"port", 65536}}), R"({"error":"invalid port"})"},
      {req({{"port", "4001"}}), R"({"error":"invalid port"})"},
      // A member of the wrong type leaves them all zero.
      {req({{"domain", 5}}), R"({"error":"invalid port"})"},
      // The port after 65535 is none.
      {req({{"port", 65535}}), R"({"error":"invalid port"})"},
      {req({{"port", 65535}, {"raftPort", 70000}}), R"({"error":"invalid port"})"},
      {req({{"user", ""}}), R"({"error":"basic-auth user + pass required"})"},
      {req({{"pass", nullptr}}), R"({"error":"basic-auth user + pass required"})"},
      {req({{"domain", "a.example -auth /tmp/users.json"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "a.example\nExecStartPre=/bin/sh -c id"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "-http-addr"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "a..example"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "a_b.example"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "%h.example"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", "[::zz]"}}), R"({"error":"invalid domain"})"},
      {req({{"domain", std::string(254, 'a')}}), R"({"error":"invalid domain"})"},
      {req({{"user", "admin -join https://evil"}}), R"({"error":"invalid user"})"},
      {req({{"user", "admin\n"}}), R"({"error":"invalid user"})"},
      {req({{"user", "$USER"}}), R"({"error":"invalid user"})"},
      {req({{"user", "é"}}), R"({"error":"invalid user"})"},
      {req({{"user", std::string(65, 'u')}}), R"({"error":"invalid user"})"},
      {req({{"join", "n1.example:4002"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "ftp://n1.example"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://n1 -auth /etc/x"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://n1\"x"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://n1'x"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://n1\nExecStartPre=/bin/sh"}}), R"({"error":"invalid join address"})"},
      {req({{"join", "https://n1\x7f"}}), R"({"error":"invalid join address"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(Op::kMemoryHostEnable, c.request), c.reply);
  }
  // A request sent as a push is not handled at all.
  transport::listener::Request push;
  push.frame.op = Op::kMemoryHostEnable;
  push.frame.payload = req(json::object());
  push.link.reply = [](uint32_t, Op, std::string_view) { return base::Status{}; };
  (*ops_.Find(Op::kMemoryHostEnable))(push);

  EXPECT_FALSE(base::FileExists(opts_.node_dir));
  EXPECT_FALSE(base::FileExists(opts_.unit_path));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(audit_->Entries().empty());
  json p = probe();
  EXPECT_EQ(p, json({{"error", ""},
                     {"installed", false},
                     {"memMB", hostdeploy::TotalMemMB()},
                     {"state", ""},
                     {"steps", nullptr},
                     {"url", ""}}));
  EXPECT_EQ(ask(Op::kMemoryHostProbe).rfind(R"({"error":"","installed":false,"memMB":)", 0), 0u);
}

TEST(MemoryHostUnit, ByteExactForDomainsAndJoins) {
  const std::string dir(kNodeDir);
  EXPECT_EQ(RqliteUnit(dir, 4001, 4002, "", "admin", "", "", "box7"),
            "[Unit]\n"
            "Description=quorvance durable-agent memory cluster (rqlite)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/var/lib/quorvance/memory-host/rqlited -http-addr 0.0.0.0:4001 -http-adv-addr localhost:4001 "
            "-raft-addr 0.0.0.0:4002 -raft-adv-addr localhost:4002 -http-cert /var/lib/quorvance/memory-host/cert.pem "
            "-http-key /var/lib/quorvance/memory-host/key.pem -auth /var/lib/quorvance/memory-host/users.json "
            "-node-id box7 /var/lib/quorvance/memory-host/data\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  const std::string head = "ExecStart=/var/lib/quorvance/memory-host/rqlited -http-addr 0.0.0.0:";
  const std::string tls = " -http-cert /var/lib/quorvance/memory-host/cert.pem -http-key "
                          "/var/lib/quorvance/memory-host/key.pem -auth /var/lib/quorvance/memory-host/users.json";
  const std::string data = " /var/lib/quorvance/memory-host/data";
  const std::string ext = "/var/lib/quorvance/memory-host/sqlite-vec.tar.gz";
  struct Case {
    std::string domain, join, ext, hostname, exec;
  } cases[] = {
      {"localhost", "", "", "", head + "4001 -http-adv-addr localhost:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr "
                                       "localhost:4002" + tls + " -node-id node1" + data},
      {"0.0.0.0", "", "", "box7", head + "4001 -http-adv-addr localhost:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr "
                                         "localhost:4002" + tls + " -node-id 0.0.0.0" + data},
      {"mem.example.org", "", ext, "box7",
       head + "4001 -http-adv-addr mem.example.org:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr mem.example.org:4002" +
           tls + " -node-id mem.example.org -extensions-path " + ext + data},
      {"10.0.0.7", "https://10.0.0.5:4001", ext, "box7",
       head + "4001 -http-adv-addr 10.0.0.7:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr 10.0.0.7:4002" + tls +
           " -node-id 10.0.0.7 -join https://10.0.0.5:4001 -join-as admin -node-no-verify -extensions-path " + ext +
           data},
      {"[fd00::7]", "http://[fd00::5]:4001", "", "box7",
       head + "4001 -http-adv-addr [fd00::7]:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr [fd00::7]:4002" + tls +
           " -node-id [fd00::7] -join http://[fd00::5]:4001 -join-as admin -node-no-verify" + data},
      // systemd's specifier, variable and escape characters reach the node
      // program as themselves.
      {"", "https://n1.example:4001/a%20b?x=$y\\z", "", "box7",
       head + "4001 -http-adv-addr localhost:4001 -raft-addr 0.0.0.0:4002 -raft-adv-addr localhost:4002" + tls +
           " -node-id box7 -join https://n1.example:4001/a%%20b?x=$$y\\\\z -join-as admin -node-no-verify" + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.join);
    std::string unit = RqliteUnit(dir, 4001, 4002, c.domain, "admin", c.join, c.ext, c.hostname);
    auto lines = base::Split(unit, "\n");
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[6], c.exec);
  }
  // The enable request's checks give the unit its domain and join.
  auto r = ParseEnable(R"({"port":4001,"domain":" fd00::7 ","user":"admin","pass":"p","join":" https://n1:4001 "})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->domain, "[fd00::7]");
  EXPECT_EQ(r->join, "https://n1:4001");
  EXPECT_EQ(r->raft_port, 4002);
}

TEST(MemoryHostBundle, CertificateNamesAndCredentials) {
  struct Case {
    std::string domain, names;
  } cases[] = {
      {"", "DNS:localhost, IP Address:127.0.0.1"},
      {"localhost", "DNS:localhost, IP Address:127.0.0.1"},
      {"127.0.0.1", "DNS:localhost, IP Address:127.0.0.1"},
      {"mem.example.org", "DNS:localhost, IP Address:127.0.0.1, DNS:mem.example.org"},
      {"10.0.0.7", "DNS:localhost, IP Address:127.0.0.1, IP Address:10.0.0.7"},
      {"[fd00::7]", "DNS:localhost, IP Address:127.0.0.1, IP Address:FD00:0:0:0:0:0:0:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    base::TempDir d;
    std::string node = d.Join("node");
    ASSERT_TRUE(WriteMemoryHostBundle(node, c.domain, "admin", "pw", false));
    EXPECT_EQ(modeOf(node), 0700u);
    for (const char* f : {"/users.json", "/cert.pem", "/key.pem"}) EXPECT_EQ(modeOf(node + f), 0600u) << f;
    EXPECT_EQ(base::ReadFile(node + "/key.pem")->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    auto text = base::RunProcess(base::RunOptions{
        .argv = {"openssl", "x509", "-in", node + "/cert.pem", "-noout", "-subject", "-issuer", "-ext",
                 "subjectAltName,keyUsage,extendedKeyUsage,basicConstraints"},
        .timeout = 60s});
    ASSERT_TRUE(text && text->ok());
    EXPECT_EQ(text->out, "subject=CN = quorvance-memory-host\nissuer=CN = quorvance-memory-host\n"
                         "X509v3 Basic Constraints: critical\n    CA:FALSE\n"
                         "X509v3 Key Usage: critical\n    Digital Signature, Key Encipherment\n"
                         "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"
                         "X509v3 Subject Alternative Name: \n    " + c.names + "\n");
    // The key signs for the certificate, which verifies as its own anchor.
    auto verify = base::RunProcess(base::RunOptions{
        .argv = {"openssl", "verify", "-CAfile", node + "/cert.pem", node + "/cert.pem"}, .timeout = 60s});
    EXPECT_TRUE(verify && verify->ok()) << (verify ? verify->out + verify->err : "");
  }

  // A node keeps its credentials and certificate when it re-enables on its
  // own; a joining one takes the cluster's credentials.
  base::TempDir d;
  std::string node = d.Join("node");
  ASSERT_TRUE(WriteMemoryHostBundle(node, "", "admin", "p\"w", false));
  EXPECT_EQ(*base::ReadFile(node + "/users.json"), R"([{"username":"admin","password":"p\"w","perms":["all"]}])");
  std::string cert = *base::ReadFile(node + "/cert.pem");
  ASSERT_TRUE(WriteMemoryHostBundle(node, "other.example", "other", "x", false));
  EXPECT_EQ(*base::ReadFile(node + "/users.json"), R"([{"username":"admin","password":"p\"w","perms":["all"]}])");
  EXPECT_EQ(*base::ReadFile(node + "/cert.pem"), cert);
  ASSERT_TRUE(WriteMemoryHostBundle(node, "", "cluster", "secret", true));
  EXPECT_EQ(*base::ReadFile(node + "/users.json"), R"([{"username":"cluster","password":"secret","perms":["all"]}])");
  auto cred = ReadMemoryHostCred(node);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->user, "cluster");
  EXPECT_EQ(cred->pass, "secret");
  for (const char* bad : {"[]", "{}", "nope"}) {
    ASSERT_TRUE(base::WriteFileAtomic(node + "/users.json", bad));
    EXPECT_EQ(ReadMemoryHostCred(node).error().message(), "memory-host: no credential") << bad;
  }
}

TEST_F(MemoryHostTest, DeploysANodeReenablesJoinsAndTearsDown) {
  if (!base::FileExists(kVec0)) GTEST_SKIP() << "sqlite-vec not installed under tests/node_modules";
  install();
  auto tar = base::RunProcess(base::RunOptions{
      .argv = {"tar", "-czf", opts_.node_dir + "/sqlite-vec.tar.gz", "-C", base::DirName(kVec0), "vec0.so"},
      .timeout = 60s});
  ASSERT_TRUE(tar && tar->ok());
  ::setenv("QV_FAKE_FAIL", "iptables -C", 1);  // no rule yet: both are inserted
  start();
  const int port = base::testing::FreePort();
  const std::string p = std::to_string(port), raft = std::to_string(port + 1);
  ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "admin"}, {"pass", "s3cret pass"}}.dump()),
            R"({"started":true})");
  json pr = settled();
  ASSERT_EQ(pr["state"], "healthy") << pr.dump() << base::ReadFile(dir_.Join("fake/quorvance-rqlite.service.log")).value_or("");
  EXPECT_EQ(pr, json({{"error", ""},
                      {"installed", true},
                      {"memMB", hostdeploy::TotalMemMB()},
                      {"state", "healthy"},
                      {"steps",
                       {"rqlite binary ready", "generating TLS certificate…",
                        "opening firewall for ports " + p + " + " + raft + "…", "installing service…",
                        "starting rqlite…", "waiting for rqlite to answer…", "rqlite healthy ✓"}},
                      {"url", "https://localhost:" + p}}));
  EXPECT_EQ(calls(), std::vector<std::string>({"ufw status", "iptables -C INPUT -p tcp --dport " + p + " -j ACCEPT",
                                               "iptables -I INPUT -p tcp --dport " + p + " -j ACCEPT", "ufw status",
                                               "iptables -C INPUT -p tcp --dport " + raft + " -j ACCEPT",
                                               "iptables -I INPUT -p tcp --dport " + raft + " -j ACCEPT",
                                               "systemctl daemon-reload",
                                               "systemctl enable --now quorvance-rqlite.service",
                                               "systemctl restart quorvance-rqlite.service"}));
  ::unsetenv("QV_FAKE_FAIL");
  const std::string node = opts_.node_dir;
  EXPECT_EQ(*base::ReadFile(opts_.unit_path),
            RqliteUnit(node, port, port + 1, "", "admin", "", node + "/sqlite-vec.tar.gz", HostName()));
  EXPECT_EQ(modeOf(opts_.unit_path), 0644u);
  EXPECT_EQ(modeOf(node), 0700u);
  EXPECT_EQ(modeOf(node + "/data"), 0700u);
  EXPECT_EQ(*base::ReadFile(node + "/users.json"),
            R"([{"username":"admin","password":"s3cret pass","perms":["all"]}])");
  auto audit = audit_->Entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].kind, "memory.host.elect");
  EXPECT_EQ(audit[0].target, "");
  EXPECT_EQ(audit[0].auth_kind, "admin");
  EXPECT_EQ(audit[0].actor, "");

  // The credentials and the node's certificate let a client in over TLS;
  // the node took the vector extension.
  json cred = json::parse(ask(Op::kMemoryHostCred));
  EXPECT_EQ(cred["user"], "admin");
  EXPECT_EQ(cred["pass"], "s3cret pass");
  EXPECT_EQ(cred["caCert"], *base::ReadFile(node + "/cert.pem"));
  {
    auto store = OpenRqlite("https://localhost:" + p, cred["user"], cred["pass"], {}, cred["caCert"]);
    ASSERT_TRUE(store) << store.error().message();
    auto svc = Service::New(std::move(*store), std::make_unique<HashEmbedder>(16), {std::string(32, 'k')});
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->Remember(base::testing::Bounded(), "a1", "", "fact", "the node answers").has_value());
    auto got = (*svc)->Recall(base::testing::Bounded(), "a1", "", "node", 5, true);
    ASSERT_TRUE(got && got->size() == 1u);
    EXPECT_EQ((*got)[0].text, "the node answers");
  }
  auto tables = base::RunProcess(
      base::RunOptions{.argv = {"sqlite3", node + "/data/db.sqlite", ".tables"}, .timeout = 60s});
  ASSERT_TRUE(tables && tables->ok());
  EXPECT_NE(tables->out.find("memory_vec"), std::string::npos) << tables->out;

  // Enabled again on its own, with a unit in place: its data and
  // credentials stay.
  ASSERT_TRUE(base::WriteFileAtomic(node + "/data/keep", "x"));
  std::string pid = unitPid();
  ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "other"}, {"pass", "x"}}.dump()),
            R"({"started":true})");
  ASSERT_EQ(settled()["state"], "healthy");
  EXPECT_TRUE(base::FileExists(node + "/data/keep"));
  EXPECT_NE(unitPid(), pid);  // restarted on the new unit
  EXPECT_EQ(ReadMemoryHostCred(node)->user, "admin");

  // Joining: the data stays, the cluster's credentials replace the node's,
  // and the unit names the cluster.
  ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port},
                                           {"domain", " localhost "},
                                           {"user", "cluster"},
                                           {"pass", "c-pass"},
                                           {"join", " https://n1.example:4001 "}}
                                           .dump()),
            R"({"started":true})");
  pr = settled();
  ASSERT_EQ(pr["state"], "healthy") << pr.dump();
  EXPECT_EQ(pr["steps"][3], "joining existing cluster…");
  EXPECT_TRUE(base::FileExists(node + "/data/keep"));
  EXPECT_EQ(ReadMemoryHostCred(node)->user, "cluster");
  EXPECT_NE(base::ReadFile(opts_.unit_path)->find(" -join https://n1.example:4001 -join-as cluster -node-no-verify "),
            std::string::npos);
  audit = audit_->Entries();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[1].kind, "memory.host.elect");
  EXPECT_EQ(audit[2].kind, "memory.node.add");
  EXPECT_EQ(audit[2].target, " localhost ");

  // Teardown: the service ends, its unit and the node's files go, and so
  // does the cluster client configuration.
  ASSERT_EQ(HandleMemoryConfig(R"({"rqliteUrl":"https://localhost:)" + p + R"(","user":"cluster","pass":"c-pass"})"),
            R"({"ok":true})");
  ::unlink(dir_.Join("calls").c_str());
  const std::string last = unitPid();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), R"({"ok":true})");
  EXPECT_EQ(calls(), std::vector<std::string>({"systemctl disable --now quorvance-rqlite.service",
                                               "systemctl daemon-reload",
                                               "systemctl reset-failed quorvance-rqlite.service"}));
  EXPECT_FALSE(base::FileExists(node));
  EXPECT_FALSE(base::FileExists(opts_.unit_path));
  EXPECT_EQ(unitPid(), "");
  EXPECT_TRUE(ended(last));
  EXPECT_EQ(hostdeploy::LocalHTTPSStatus(base::testing::Bounded(), port, "/status"), 0);
  EXPECT_FALSE(base::FileExists(paths::File("memory-client.json")));
  EXPECT_FALSE(CurrentClientConfig().has_value());
  EXPECT_EQ(probe(), json({{"error", ""},
                           {"installed", false},
                           {"memMB", hostdeploy::TotalMemMB()},
                           {"state", ""},
                           {"steps", nullptr},
                           {"url", ""}}));
  audit = audit_->Entries();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[3].kind, "memory.node.remove");
  EXPECT_EQ(audit[3].target, "");
  EXPECT_TRUE(json::parse(ask(Op::kMemoryHostCred)).contains("error"));
}

TEST_F(MemoryHostTest, FailuresAreLabelledAndAFreshNodeStartsEmpty) {
  // A node program that exits at once: nothing ever answers.
  std::string quits = bin_.Join("quits");
  ASSERT_TRUE(base::WriteFileAtomic(quits, "#!/bin/sh\nexit 0\n", 0755));
  opts_.health_limit = 1s;
  start();
  const int port = base::testing::FreePort();
  struct Case {
    bool installed;
    std::string fail;  // QV_FAKE_FAIL
    std::string error;
    size_t steps;
  } cases[] = {
      {true, "systemctl daemon-reload", "daemon-reload: exit status 1: fake systemctl: refusing daemon-reload", 5},
      {true, "systemctl enable",
       "start service: exit status 1: fake systemctl: refusing enable --now quorvance-rqlite.service", 6},
      {true, "", "health check: rqlite not answering on :" + std::to_string(port), 7},
  };
  // Without the node program and without a digest to fetch it by, the
  // enable is refused at once, naming the build setting, and starts nothing.
  ASSERT_TRUE(base::MakeDirs(opts_.node_dir + "/data", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(opts_.node_dir + "/data/stale", "x"));
  EXPECT_EQ(json::parse(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "u"}, {"pass", "p"}}.dump())),
            json({{"error", "download rqlite: this build pins no SHA-256 digest for rqlite-v8.36.3-linux-amd64.tar.gz "
                            "(build setting QV_RQLITE_SHA256)"}}));
  EXPECT_EQ(json::parse(manager_->Probe())["state"], "");
  EXPECT_TRUE(base::FileExists(opts_.node_dir + "/data/stale"));
  EXPECT_TRUE(audit_->Entries().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove_all(opts_.node_dir);
    ::unlink(opts_.unit_path.c_str());
    if (c.installed) install(quits);
    // Stale data of an earlier node without a unit is cleared.
    ASSERT_TRUE(base::MakeDirs(opts_.node_dir + "/data", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(opts_.node_dir + "/data/stale", "x"));
    if (c.fail.empty()) {
      ::unsetenv("QV_FAKE_FAIL");
    } else {
      ::setenv("QV_FAKE_FAIL", c.fail.c_str(), 1);
    }
    ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "u"}, {"pass", "p"}}.dump()),
              R"({"started":true})");
    json p = settled();
    EXPECT_EQ(p["state"], "failed");
    EXPECT_EQ(p["error"], c.error);
    EXPECT_EQ(p["steps"].size(), c.steps) << p.dump();
    EXPECT_EQ(p["url"], "");
    EXPECT_FALSE(base::FileExists(opts_.node_dir + "/data/stale"));
    EXPECT_TRUE(base::IsDir(opts_.node_dir + "/data"));
  }
  // Every enable that started a deploy is on record, failed or not.
  EXPECT_EQ(audit_->Entries().size(), 3u);
}

TEST_F(MemoryHostTest, RepeatEnableWhileDeployingAndTeardownMidway) {
  // A node program that never answers: the deploy waits for health.
  std::string silent = bin_.Join("silent");
  ASSERT_TRUE(base::WriteFileAtomic(silent, "#!/bin/sh\nexec sleep 600\n", 0755));
  install(silent);
  opts_.health_limit = 300s;
  start();
  const int port = base::testing::FreePort();
  ASSERT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "u"}, {"pass", "p"}}.dump()),
            R"({"started":true})");
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return probe()["steps"].dump().find("waiting for rqlite") != std::string::npos; }, 120s));
  // A repeat starts nothing and is not on record as another election.
  EXPECT_EQ(ask(Op::kMemoryHostEnable, json{{"port", 9}, {"user", "x"}, {"pass", "y"}, {"join", "https://n1"}}.dump()),
            R"({"started":true})");
  EXPECT_EQ(audit_->Entries().size(), 1u);
  EXPECT_EQ(probe()["state"], "deploying");
  std::string pid = unitPid();
  ASSERT_FALSE(pid.empty());

  // A teardown ends the deploy first: nothing reports healthy afterwards.
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), R"({"ok":true})");
  EXPECT_EQ(probe()["state"], "");
  EXPECT_TRUE(probe()["steps"].is_null());
  EXPECT_FALSE(base::FileExists(opts_.node_dir));
  EXPECT_TRUE(ended(pid));
  ASSERT_EQ(audit_->Entries().size(), 2u);
  EXPECT_EQ(audit_->Entries()[1].kind, "memory.node.remove");

  // Two teardowns at once: one after the other, both answered.
  auto first = std::async(std::launch::async, [&] { return ask(Op::kMemoryHostTeardown); });
  auto second = std::async(std::launch::async, [&] { return ask(Op::kMemoryHostTeardown); });
  EXPECT_EQ(first.get(), R"({"ok":true})");
  EXPECT_EQ(second.get(), R"({"ok":true})");
}

// With the audit log unwritable no node is elected, added or removed.
TEST_F(MemoryHostTest, NothingChangesUnrecorded) {
  install();
  start();
  audit_->full = true;
  const std::string refused = json({{"error", kMemoryAuditUnwritable}}).dump();
  const int port = base::testing::FreePort();
  for (const auto& join : {"", "https://n1.example:4001"}) {
    SCOPED_TRACE(join);
    EXPECT_EQ(ask(Op::kMemoryHostEnable, json{{"port", port}, {"user", "u"}, {"pass", "p"}, {"join", join}}.dump()),
              refused);
    EXPECT_EQ(probe()["state"], "");
  }
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), refused);
  EXPECT_TRUE(base::FileExists(opts_.node_dir + "/rqlited"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(MemoryHostTest, AuditNamesTheMemberOrTheAdmin) {
  org::testing::OrgFixture f;
  auto alice = org::testing::KeyFromSeed(1);
  f.roster.members->push_back(f.MakeMember("alice", alice, kPeer));
  f.roster.members->push_back(f.MakeMember("", org::testing::KeyFromSeed(2), std::string(32, 'Q')));
  f.roster.machines->push_back(f.MakeMachine("box1", kOwn, f.admin));
  ASSERT_TRUE(org::MergeSave(dir_.Join("roster.cbor"), f.roster));
  auto roster = std::make_shared<org::store::RosterStore>(dir_.Join("roster.cbor"));
  struct Case {
    std::string action, peer, kind, auth, actor;
  } cases[] = {
      {"elect", kPeer, "memory.host.elect", "member", "alice"},
      {"add", std::string(32, 'Z'), "memory.node.add", "admin", ""},
      {"remove", std::string(32, 'Q'), "memory.node.remove", "member",
       transport::peers::ShortFingerprint(std::string(32, 'Q'))},
  };
  for (const auto& c : cases) {
    RecordingAudit a;
    (void)EmitMemoryClusterAudit(&a, c.action, "mem.example", roster.get(), c.peer);
    ASSERT_EQ(a.entries.size(), 1u) << c.action;
    EXPECT_EQ(a.entries[0].kind, c.kind);
    EXPECT_EQ(a.entries[0].target, "mem.example");
    EXPECT_EQ(a.entries[0].auth_kind, c.auth);
    EXPECT_EQ(a.entries[0].actor, c.actor);
  }
  RecordingAudit a;
  (void)EmitMemoryClusterAudit(&a, "promote", "x", roster.get(), kPeer);
  (void)EmitMemoryClusterAudit(&a, "elect", "x", nullptr, kPeer);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].auth_kind, "admin");
  EmitMemoryClusterAudit(nullptr, "elect", "x", roster.get(), kPeer);

  // A teardown names this machine by its own roster label.
  start(roster);
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), R"({"ok":true})");
  ASSERT_EQ(audit_->Entries().size(), 1u);
  EXPECT_EQ(audit_->Entries()[0].target, "box1");
  EXPECT_EQ(audit_->Entries()[0].actor, "alice");
}

TEST_F(MemoryHostTest, WithoutAManagerOnlyProbeAndEnableAreUnavailable) {
  holder_ = RegisterOps(ops_, {.ctx = base::Context::Background(), .opts = opts_, .audit = audit_});
  const std::string unavailable = R"({"error":"memory-host manager unavailable"})";
  EXPECT_EQ(ask(Op::kMemoryHostProbe), unavailable);
  EXPECT_EQ(ask(Op::kMemoryHostEnable, R"({"port":4001,"user":"u","pass":"p"})"), unavailable);
  // Not a node: the failed read of its credentials file.
  std::string err = json::parse(ask(Op::kMemoryHostCred))["error"];
  EXPECT_EQ(err.rfind("open " + opts_.node_dir + "/users.json", 0), 0u) << err;
  ASSERT_TRUE(WriteMemoryHostBundle(opts_.node_dir, "", "u", "p", false));
  json cred = json::parse(ask(Op::kMemoryHostCred));
  EXPECT_EQ(cred["user"], "u");
  EXPECT_EQ(cred["caCert"].get<std::string>().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(ask(Op::kMemoryHostTeardown), R"({"ok":true})");
  EXPECT_FALSE(base::FileExists(opts_.node_dir));
}

// The release archives come over HTTPS (here from a loopback server whose
// certificate curl is told to trust) and are kept only with the pinned digest.
TEST_F(MemoryHostTest, DownloadsAreKeptOnlyWithTheirPinnedDigest) {
  base::TempDir srv;
  const std::string release = "rqlite-v8.36.3-linux-amd64";
  ASSERT_TRUE(base::MakeDirs(srv.Join(release), 0755));
  const std::string program = "#!/bin/sh\nexit 0\n";
  ASSERT_TRUE(base::WriteFileAtomic(srv.Join(release + "/rqlited"), program, 0755));
  auto tar = base::RunProcess(base::RunOptions{
      .argv = {"tar", "-czf", srv.Join(release + ".tar.gz"), "-C", srv.path(), release}, .timeout = 60s});
  ASSERT_TRUE(tar && tar->ok());
  std::filesystem::remove_all(srv.Join(release));
  ASSERT_TRUE(base::WriteFileAtomic(srv.Join("vec.tar.gz"), "not the pinned archive"));
  auto made = GenSelfSignedCert({"127.0.0.1"});
  ASSERT_TRUE(made);
  base::TempDir tls;
  ASSERT_TRUE(base::WriteFileAtomic(tls.Join("cert.pem"), made->first));
  ASSERT_TRUE(base::WriteFileAtomic(tls.Join("key.pem"), made->second));
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a failed assertion leaves no server behind
    const char* script =
        "import http.server, ssl, sys, os, functools\n"
        "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "open(sys.argv[4] + '.tmp', 'w').write(str(s.server_port))\n"
        "os.rename(sys.argv[4] + '.tmp', sys.argv[4])\n"
        "s.serve_forever()\n";
    std::string port_file = tls.Join("port");
    ::execl("/usr/bin/python3", "python3", "-c", script, srv.path().c_str(), tls.Join("cert.pem").c_str(),
            tls.Join("key.pem").c_str(), port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return base::FileExists(tls.Join("port")); }, 60s));
  const std::string base_url = "https://127.0.0.1:" + *base::ReadFile(tls.Join("port")) + "/";
  ::setenv("CURL_CA_BUNDLE", tls.Join("cert.pem").c_str(), 1);
  const std::string digest = crypto::Sha256Hex(*base::ReadFile(srv.Join(release + ".tar.gz")));
  const std::string wrong(64, '0');
  opts_.health_limit = 1s;
  opts_.downloads = {.rqlite_url = base_url + release + ".tar.gz",
                     .rqlite_sha256 = wrong,
                     .vec_url = base_url + "vec.tar.gz",
                     .vec_sha256 = wrong};
  start();
  const int port = base::testing::FreePort();
  const std::string request = json{{"port", port}, {"user", "u"}, {"pass", "p"}}.dump();
  ASSERT_EQ(ask(Op::kMemoryHostEnable, request), R"({"started":true})");
  json p = settled();
  EXPECT_EQ(p["error"], "download rqlite: exit status 1: " + release + ".tar.gz: SHA-256 " + digest + ", want " + wrong);
  EXPECT_FALSE(base::FileExists(opts_.node_dir + "/rqlited"));
  EXPECT_FALSE(base::FileExists(opts_.node_dir + "/rq.tgz"));

  // The right digest installs the program; the extension's wrong one leaves
  // the node without it.
  opts_.downloads.rqlite_sha256 = digest;
  start();
  ASSERT_EQ(ask(Op::kMemoryHostEnable, request), R"({"started":true})");
  p = settled();
  EXPECT_EQ(p["error"], "health check: rqlite not answering on :" + std::to_string(port));
  EXPECT_EQ(p["steps"][0], "downloading rqlite…");
  EXPECT_EQ(p["steps"][1], "rqlite binary ready");
  EXPECT_EQ(p["steps"][2], "downloading sqlite-vec (KNN)…");
  EXPECT_EQ(base::ReadFile(opts_.node_dir + "/rqlited").value_or(""), program);
  EXPECT_EQ(modeOf(opts_.node_dir + "/rqlited"), 0755u);
  for (const std::string& gone : {std::string("rq.tgz"), release, std::string("sqlite-vec.tar.gz")}) {
    EXPECT_FALSE(base::FileExists(opts_.node_dir + "/" + gone)) << gone;
  }
  EXPECT_EQ(base::ReadFile(opts_.unit_path)->find("-extensions-path"), std::string::npos);
  ::unsetenv("CURL_CA_BUNDLE");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace quorvance::memory::host
