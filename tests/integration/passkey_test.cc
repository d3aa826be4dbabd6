// The passkey commands and the start-up unseal through the real binaries:
// `register` and the daemon's approval pages driven in headless Chromium
// with a virtual security key, the hardware-key helper's path with the fake
// helper and the PIN on standard input, the refusals of a start that cannot
// unseal, and `unlock` against a listener of the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/syncfile.h"
#include "browser_driver.h"
#include "runner.h"
#include "sealbridge/testing.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;
using Json = nlohmann::json;

// The Chromium driver of passkey_browser.js, one JSON line each way.
class Browser : public testing::BrowserDriver {
 public:
  Browser() : BrowserDriver("passkey_browser.js") {}
  // Clicks the button on the page at url; the driver bounds every wait.
  Json Click(const std::string& url, const std::string& button) {
    return Do({{"op", "click"}, {"url", url}, {"button", button}});
  }
};

// One host: a state directory and a home, shared by the daemons and
// commands that a test runs one after the other.
struct Host {
  base::TempDir dir;
  std::string state = dir.Join("state"), home = dir.Join("home");
  // Each host's daemons take their own peer port, so tests run side by side.
  std::string serve_yaml = [this] {
    std::string p = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(p, testing::NoiseListenLine(), 0644);
    return p;
  }();
  std::map<std::string, std::string> env() const {
    return {{"QUORVANCE_STATE_DIR", state},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"QUORVANCE_SERVE_CONFIG", serve_yaml}};
  }
  std::string credentials() const { return home + "/.config/quorvance/credentials.json"; }
};

// A background process of the binary; standard output and error in files,
// standard input from a file when given.
struct Proc {
  pid_t pid = -1;
  std::string out, err;
  int status = -1;
  int ended = -1;  // the wait status once alive() has reaped the process
  Proc(const Host& h, const std::string& name, std::vector<std::string> args, const std::string& stdin_text = "") {
    out = h.dir.Join(name + ".out");
    err = h.dir.Join(name + ".err");
    std::string in = h.dir.Join(name + ".in");
    (void)base::WriteFileAtomic(in, stdin_text);
    args.insert(args.begin(), kBinary);
    pid = testing::Spawn(args, h.env(), err, [out = out, in, stdin_text] {
      if (!freopen(out.c_str(), "w", stdout)) _exit(125);
      if (!stdin_text.empty() && !freopen(in.c_str(), "r", stdin)) _exit(125);
    });
  }
  ~Proc() {
    if (ended < 0) testing::Kill(pid);
  }
  std::string Out() const { return base::ReadFile(out).value_or(""); }
  std::string Err() const { return base::ReadFile(err).value_or(""); }
  // Waits for the exit; its status, or -1.
  int Wait() {
    int st = ended >= 0 ? ended : testing::WaitExit(pid);
    pid = -1;
    return status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int Stop() {
    if (ended < 0 && pid > 0) ended = testing::Terminate(pid);
    return Wait();
  }
  // The n-th (from 1) approval address printed to where, once printed.
  std::string URL(bool on_stdout, const char* word, int n = 1) {
    std::string url;
    EXPECT_TRUE(testing::Eventually([&] {
      std::string text = on_stdout ? Out() : Err();
      size_t at = 0;
      for (int k = 0; k < n; k++) {
        at = text.find(std::string("→ ") + word + " at: ", at);
        if (at == std::string::npos) return false;
        at += 1;
      }
      size_t start = text.find("http://", at), end = text.find('\n', start);
      if (end == std::string::npos) return false;
      url = text.substr(start, end - start);
      return true;
    })) << (on_stdout ? Out() : Err());
    return url;
  }
  bool Logged(const std::string& what) {
    return testing::Eventually([&] { return Err().find(what) != std::string::npos || !alive(); }) &&
           Err().find(what) != std::string::npos;
  }
  bool alive() {
    int st;
    if (pid > 0 && ended < 0 && waitpid(pid, &st, WNOHANG) == pid) ended = st;
    return pid > 0 && ended < 0;
  }
};

std::vector<std::string> serveArgs(int broker, int auth, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"serve",      "--enforcer", "noop", "--sleepable", "off", "--addr",
                                "127.0.0.1:" + std::to_string(broker), "--auth-addr",
                                "localhost:" + std::to_string(auth)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Asks the broker about a file of a process of ours (a path no rule decides,
// so an approver is asked); the answer once given.
std::future<Json> askPermission(int broker, pid_t pid) {
  return std::async(std::launch::async, [broker, pid] {
    std::string body = R"({"pid":)" + std::to_string(pid) + R"(,"scope":"file.open","target":"/srv/qv-passkey/data"})";
    auto r = testing::Call(broker, testing::Request("POST", "/v0/permission", body));
    return Json::parse(r.body, nullptr, false);
  });
}

TEST(Passkey, RegisterSealsTheConfigAndTapsReachTheBroker) {
  Browser browser;
  ASSERT_TRUE(browser.ready()) << "headless Chromium did not start";
  Host h;

  // Enrol a passkey.
  int reg_port = testing::FreePort();
  Proc reg(h, "register", {"register", "--addr", "localhost:" + std::to_string(reg_port)});
  Json r = browser.Click(reg.URL(true, "Register"), "Register passkey");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  ASSERT_EQ(reg.Wait(), 0) << reg.Err();
  EXPECT_NE(reg.Err().find("passkey registered"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(h.credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json creds = Json::parse(*base::ReadFile(h.credentials()));
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_TRUE(creds[0]["publicKey"].is_string());
  EXPECT_GE(creds[0]["authenticator"].value("signCount", 0), 1);
  EXPECT_TRUE(creds[0]["flags"]["userPresent"].get<bool>());

  // The first start seals the configuration through the passkey page.
  int broker = testing::FreePort(), auth = testing::FreePort();
  std::string sealed = h.state + "/config.yaml.sealed";
  {
    Proc d(h, "serve1", serveArgs(broker, auth));
    r = browser.Click(d.URL(false, "Approve"), "Approve once");
    ASSERT_EQ(r.value("class", ""), "ok") << r.dump() << d.Err();
    ASSERT_TRUE(d.Logged("config unsealed (hardware-rooted via YubiKey hmac-secret)")) << d.Err();
    EXPECT_TRUE(d.Logged("hmac_source=prf")) << d.Err();
    EXPECT_TRUE(base::FileExists(sealed));
    ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));

    // Deny and quarantine taps reach the broker as such.
    int n = 1;
    auto tap = [&](const char* button, const char* reason, const char* shown) {
      testing::Sleeper agent;
      auto answer = askPermission(broker, agent.pid);
      Json r = browser.Click(d.URL(false, "Approve", ++n), button);
      EXPECT_EQ(r.value("class", ""), "ok") << button << ": " << r.dump();
      EXPECT_EQ(r.value("status", "").rfind(shown, 0), 0u) << r.dump();
      Json got = answer.get();
      EXPECT_EQ(got.value("approved", true), false) << got.dump();
      EXPECT_EQ(got.value("reason", ""), reason) << got.dump();
      return Json::parse(r.value("finish", "{}"), nullptr, false);
    };
    Json replay = tap("Deny", "deny-once", "Denied.");

    // A body the browser sent for one prompt, replayed into the next, is
    // refused and denies that prompt.
    testing::Sleeper agent;
    auto answer = askPermission(broker, agent.pid);
    std::string url = d.URL(false, "Approve", ++n);
    ASSERT_NE(url.find("/auth/"), std::string::npos) << d.Err();
    std::string path = url.substr(url.find("/auth/"));
    ASSERT_EQ(testing::Call(auth, testing::Request("POST", path + "/begin")).status, 404)
        << "a request under the loopback address is not the page's host";
    auto raw = [&](const std::string& p, const std::string& body) {
      std::string req = "POST " + p + " HTTP/1.1\r\nHost: localhost:" + std::to_string(auth) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      return testing::Call(auth, req);
    };
    ASSERT_EQ(raw(path + "/begin", "").status, 200);
    auto refused = raw(path + "/finish", replay.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("challenge"), std::string::npos) << refused.body;
    Json got = answer.get();
    EXPECT_EQ(got.value("approved", true), false);
    EXPECT_EQ(got.value("reason", "").rfind("authenticator-error: ", 0), 0u) << got.dump();
    // Last: quarantine puts this test's own program on the daemon's list.
    (void)tap("Quarantine agent", "quarantine.add", "Quarantined.");
    EXPECT_EQ(d.Stop(), 0) << d.Err();
  }

  // A restart opens the bundle again with the same key.
  std::string before = *base::ReadFile(sealed);
  Proc d(h, "serve2", serveArgs(broker, auth));
  r = browser.Click(d.URL(false, "Approve"), "Approve once");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  ASSERT_TRUE(d.Logged("config unsealed (hardware-rooted via YubiKey hmac-secret)")) << d.Err();
  ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));
  // The keychain signs the audit log and seals the quarantine list.
  EXPECT_EQ(d.Err().find("audit log signs with this host's own key"), std::string::npos) << d.Err();
  EXPECT_EQ(d.Err().find("quarantine list will be written PLAINTEXT"), std::string::npos) << d.Err();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_FALSE(base::FileExists(h.state + "/config.yaml"));
}

std::string sealCredJSON(const std::string& id) {
  return Json{{"credential_id", id}, {"rp_id", "quorvance-test.local"}, {"user_name", "op"},
              {"created_at", "2026-12-14T10:00:00Z"}}
      .dump();
}

TEST(Passkey, HelperUnsealAndTheStartsThatRefuse) {
  Host h;
  ASSERT_TRUE(base::MakeDirs(h.home + "/.config/quorvance", 0700));
  sealbridge::testing::FakeBridge bridge(h.dir, "unix:" + h.dir.Join("bridge.sock"));
  ASSERT_TRUE(bridge.ok());
  std::string cred = h.home + "/.config/quorvance/seal-cred.json";
  ASSERT_TRUE(base::WriteFileAtomic(cred, sealCredJSON("Y3JlZGVudGlhbC1pZC0wMDAx")));
  int broker = testing::FreePort(), auth = testing::FreePort();
  std::string sealed = h.state + "/config.yaml.sealed";

  // Path B: the PIN on standard input, the configuration sealed, and the
  // first hardware-key prompt approved with the cached PIN (standard input
  // has no second line).
  for (int start = 0; start < 2; start++) {
    Proc d(h, "helper" + std::to_string(start), serveArgs(broker, auth, {"--bridge", bridge.addr()}), "1234\n");
    ASSERT_TRUE(d.Logged("config unsealed (hardware-rooted via quorvance-fido-bridge)")) << d.Err();
    EXPECT_NE(d.Err().find(">>> TOUCH your YubiKey to unseal the daemon config"), std::string::npos);
    EXPECT_EQ(d.Err().find("1234"), std::string::npos) << "the PIN must not be logged";
    ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));
    EXPECT_TRUE(base::FileExists(sealed));
    testing::Sleeper agent;
    Json got = askPermission(broker, agent.pid).get();
    EXPECT_EQ(got.value("approved", false), true) << got.dump() << d.Err();
    EXPECT_EQ(d.Stop(), 0);
  }
  std::string bundle = *base::ReadFile(sealed);

  struct Case {
    const char* name;
    bool cred;
    std::string bridge;
    std::vector<std::string> more;
    int exit;  // -1: runs
    std::vector<std::string> logged;  // in this order
  } kCases[] = {
      {"path D: helper down", true, "unix:" + h.dir.Join("nobody.sock"), {}, 1,
       {"seal credential present but quorvance-fido-bridge unreachable; cannot unseal", "bridge_addr=", "why=",
        "fix_1=", "fix_2=", "fix_3=", "or="}},
      {"path C: sealed bundle without a passkey", false, bridge.addr(), {}, 1,
       {"no registered passkey", "sealed config exists but no passkey registered — cannot unseal. Register a passkey "
                                 "first: `quorvance register`"}},
      {"--no-seal ignores the bundle", true, bridge.addr(), {"--no-seal"}, -1,
       {"unseal ceremony skipped (--no-seal); config in PLAINTEXT mode"}},
  };
  for (auto& c : kCases) {
    if (!c.cred) (void)base::RemoveIfExists(cred);
    auto args = serveArgs(broker, auth, {"--bridge", c.bridge});
    args.insert(args.end(), c.more.begin(), c.more.end());
    // The peer identity was sealed under the keychain of the runs above; a
    // daemon without that keychain cannot read it and would stop.
    if (!c.more.empty()) (void)base::RemoveIfExists(h.state + "/transport-identity");
    Proc d(h, "refuse", args);
    if (c.exit >= 0) {
      EXPECT_EQ(d.Wait(), c.exit) << c.name << "\n" << d.Err();
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; })) << c.name;
      EXPECT_EQ(d.Stop(), 0) << c.name << "\n" << d.Err();
    }
    std::string err = d.Err();
    size_t at = 0;
    for (auto& want : c.logged) {
      at = err.find(want, at);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << want << "\n" << err;
    }
    EXPECT_EQ(*base::ReadFile(sealed), bundle) << c.name;
    if (!c.cred) {
      ASSERT_TRUE(base::WriteFileAtomic(cred, sealCredJSON("Y3JlZGVudGlhbC1pZC0wMDAx")));
    }
  }
}

// A listener that answers one request with status and body.
struct OneReply {
  int fd = -1, port = 0;
  std::thread t;
  OneReply(int status, std::string body) {
    fd = testing::ListenLoopback(&port);
    t = std::thread([this, status, body] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)testing::SendAll(c, resp);
      close(c);
    });
  }
  ~OneReply() {
    shutdown(fd, SHUT_RDWR);
    t.join();
    close(fd);
  }
};

TEST(Unlock, ReportsWhatTheDaemonAnswers) {
  testing::Runner run;
  {
    OneReply ok(200, "{}");
    auto r = run({"unlock", "--admin-addr", "127.0.0.1:" + std::to_string(ok.port)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Unlocked. You have a few minutes to stop or restart the daemon before it re-locks.\n");
    EXPECT_NE(r.err.find("Requesting unlock — approve the passkey prompt the daemon opens…"), std::string::npos);
  }
  {
    std::string body = std::string(8192, 'a') + std::string(20 * 1024 - 8192, 'b');
    OneReply refused(403, body);
    auto r = run({"unlock", "--admin-addr", "127.0.0.1:" + std::to_string(refused.port)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("unlock refused (403): " + std::string(8192, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find('b'), std::string::npos);
  }
  {
    int port = testing::FreePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto r = run({"unlock", "--admin-addr", addr});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("unlock: contacting daemon at " + addr + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is the daemon running with --auth-addr " + addr + "?"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvance
