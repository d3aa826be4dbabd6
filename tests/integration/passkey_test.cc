// The passkey commands and the start-up unseal through the real binaries:
// `register` and the daemon's approval pages driven in headless Chromium
// with a virtual security key, the hardware-key helper's path with the fake
// helper and the PIN on standard input, the refusals of a start that cannot
// unseal, and `unlock` against a listener of the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/jsonlib.h"

#include "base/strings.h"
#include "base/syncfile.h"
#include "browser_driver.h"
#include "runner.h"
#include "sealbridge/testing.h"

namespace quorvance::it_passkey {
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
  std::map<std::string, std::string> extra_env;
  // Put before the binary (an `env` that unsets variables), and run in the
  // child before its exec.
  std::vector<std::string> launcher;
  std::function<void()> enter;
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"QUORVANCE_STATE_DIR", state},
                                            {"HOME", home},
                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"QUORVANCE_SERVE_CONFIG", serve_yaml}};
    for (auto& [k, v] : extra_env) e[k] = v;
    return e;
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
    args.insert(args.begin(), h.launcher.begin(), h.launcher.end());
    pid = testing::Spawn(args, h.env(), err,
                         {.stdin_file = stdin_text.empty() ? "/dev/null" : in, .stdout_file = out, .before_exec = h.enter});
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

// A request to the approval address on auth under its own host name.
testing::Reply authCall(int auth, const std::string& method, const std::string& path, const std::string& headers = "",
                        const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(auth) +
                    "\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return testing::Call(auth, req + "\r\n" + body);
}

// The address of an open prompt of the daemon of h that is not in seen, as
// the admin page lists it (the daemon prints it only to a terminal).
std::string nextPrompt(const Host& h, int auth, std::set<std::string>& seen) {
  std::string url;
  EXPECT_TRUE(testing::Eventually([&] {
    std::string token(base::TrimSpace(base::ReadFile(h.state + "/admin-token").value_or("")));
    if (token.empty()) return false;
    Json j = Json::parse(authCall(auth, "GET", "/admin/api/pending", "Authorization: Bearer " + token + "\r\n").body,
                         nullptr, false);
    if (!j.is_object() || !j["prompts"].is_array()) return false;
    for (auto& p : j["prompts"]) {
      std::string u = p.value("url", "");
      if (!u.empty() && !seen.contains(u)) url = u;
    }
    return !url.empty();
  })) << "no new prompt";
  seen.insert(url);
  return url;
}

// The code `register` printed for the operator to compare.
std::string printedCode(const std::string& out) {
  const std::string lead = "The page shows the code ";
  size_t at = out.find(lead);
  return at == std::string::npos ? "" : out.substr(at + lead.size(), 7);
}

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

  // Enrol a passkey, on the launch file's approval address.
  int reg_port = testing::FreePort();
  ASSERT_TRUE(base::WriteFileAtomic(h.serve_yaml, *base::ReadFile(h.serve_yaml) + "auth_addr: localhost:" +
                                                      std::to_string(reg_port) + "\n",
                                    0644));
  Proc reg(h, "register", {"register"}, "y\n");
  const std::string reg_url = reg.URL(true, "Register");
  EXPECT_EQ(reg_url.rfind("http://localhost:" + std::to_string(reg_port) + "/", 0), 0u) << reg_url;
  Json r = browser.Click(reg_url, "Register passkey");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  ASSERT_EQ(reg.Wait(), 0) << reg.Err();
  EXPECT_NE(reg.Err().find("passkey registered"), std::string::npos);
  EXPECT_NE(reg.Out().find("Passkey registered. Start the daemon again (`quorvance serve`)"), std::string::npos)
      << reg.Out();
  // It knows this passkey can seal, and says so rather than "when".
  EXPECT_NE(reg.Out().find("This passkey can seal: that start seals the configuration if it is not sealed yet"),
            std::string::npos)
      << reg.Out();
  EXPECT_EQ(reg.Out().find("When the passkey can seal"), std::string::npos) << reg.Out();
  // The page and the terminal showed one code, and the terminal asked.
  std::string code = printedCode(reg.Out());
  ASSERT_EQ(code.size(), 7u) << reg.Out();
  EXPECT_NE(r.value("status", "").find("shows the code " + code + "."), std::string::npos) << r.dump();
  EXPECT_NE(reg.Out().find("must show the code " + code + ". Does it? Store this passkey? [y/N]: "), std::string::npos)
      << reg.Out();
  struct stat st {};
  ASSERT_EQ(stat(h.credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json creds = Json::parse(*base::ReadFile(h.credentials()));
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_TRUE(creds[0]["publicKey"].is_string());
  EXPECT_GE(creds[0]["authenticator"].value("signCount", 0), 1);
  EXPECT_TRUE(creds[0]["flags"]["userPresent"].get<bool>());
  // `status` finds the passkey before anything is sealed with it.
  Proc status(h, "status", {"status", "--no-color"});
  ASSERT_EQ(status.Wait(), 0) << status.Err();
  EXPECT_NE(status.Out().find("  passkey:         registered\n"), std::string::npos) << status.Out();
  EXPECT_NE(status.Out().find("  config:          plain (" + h.state + "/config.yaml)\n"), std::string::npos)
      << status.Out();

  // The passkey can seal: the browser said so when it was made.
  EXPECT_TRUE(creds[0].value("hmacSecret", false)) << creds.dump();

  // The first start seals the configuration through the passkey page.
  int broker = testing::FreePort(), auth = testing::FreePort();
  std::string sealed = h.state + "/config.yaml.sealed";
  {
    Proc d(h, "serve1", serveArgs(broker, auth));
    std::set<std::string> seen;
    // While it waits, the log says where, and `status` says the daemon is
    // starting rather than absent.
    const std::string admin = "http://localhost:" + std::to_string(auth) + "/admin";
    ASSERT_TRUE(d.Logged("waiting for passkey unseal (up to 300 s) at " + admin)) << d.Err();
    std::string prompt = nextPrompt(h, auth, seen);
    Proc status(h, "status-waiting", {"status", "--no-color"});
    ASSERT_EQ(status.Wait(), 0) << status.Err();
    EXPECT_NE(status.Out().find("daemon starting, waiting for passkey unseal"), std::string::npos) << status.Out();
    EXPECT_NE(status.Out().find("waiting for passkey unseal at " + admin), std::string::npos) << status.Out();
    EXPECT_EQ(status.Out().find("daemon not running"), std::string::npos) << status.Out();
    // `admin` says the same and prints the page with its token, whose inbox
    // lists the Unseal prompt: a daemon with no terminal is unsealed by
    // following its own words.
    const std::string says = "the daemon is starting and waits for the passkey unseal at " + admin + " (until ";
    Proc admin_cmd(h, "admin-waiting", {"admin", "--no-open"});
    EXPECT_EQ(admin_cmd.Wait(), 0) << admin_cmd.Out() << admin_cmd.Err();
    EXPECT_NE(admin_cmd.Out().find("The d" + says.substr(5)), std::string::npos) << admin_cmd.Out();
    const std::string lead = "admin UI with token: " + admin + "?token=";
    const std::string printed = admin_cmd.Out();
    EXPECT_NE(printed.find(lead), std::string::npos) << printed;
    if (printed.find(lead) != std::string::npos) {
      const size_t from = printed.find(lead) + lead.size() - admin.size() - 7;
      const std::string with_token = printed.substr(from, printed.find('\n', from) - from);
      Json inbox = browser.Do({{"op", "text"}, {"url", with_token}, {"until", "quorvance: unseal daemon config"}});
      EXPECT_NE(inbox.value("text", "").find("quorvance: unseal daemon config"), std::string::npos) << inbox.dump();
    }
    // `pair` and `policy list` name the wait too; `pair` makes nothing.
    Proc pair(h, "pair-waiting", {"pair"});
    EXPECT_EQ(pair.Wait(), 1) << pair.Out() << pair.Err();
    EXPECT_NE(pair.Err().find("quorvance pair: " + says), std::string::npos) << pair.Err();
    EXPECT_EQ(pair.Out(), "");
    EXPECT_FALSE(base::FileExists(h.state + "/transport-identity"));
    Proc policy(h, "policy-waiting", {"policy", "list", "--broker", "http://127.0.0.1:" + std::to_string(broker)});
    EXPECT_EQ(policy.Wait(), 1) << policy.Err();
    EXPECT_NE(policy.Err().find("quorvance policy list: " + says), std::string::npos) << policy.Err();
    EXPECT_EQ(policy.Err().find("is the daemon running"), std::string::npos) << policy.Err();
    Proc run(h, "run-waiting",
             {"run", "--broker-addr", "127.0.0.1:" + std::to_string(broker), "--log", "-", "--", "/bin/true"});
    EXPECT_EQ(run.Wait(), 1) << run.Err();
    EXPECT_NE(run.Err().find("cannot register with the broker at 127.0.0.1:" + std::to_string(broker) + ": " + says),
              std::string::npos)
        << run.Err();
    {
      // Another user cannot read the record: the launch file's approval
      // address, held by root while no broker answers, says the same.
      base::TempDir other;
      ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
      const std::string home = other.Join("home");
      ASSERT_TRUE(base::MakeDirs(home, 0700));
      ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
      ASSERT_TRUE(base::WriteFileAtomic(other.Join("serve.yaml"),
                                        "auth_addr: localhost:" + std::to_string(auth) + "\nbroker_addr: 127.0.0.1:" +
                                            std::to_string(broker) + "\n",
                                        0644));
      auto r = base::RunProcess(base::RunOptions{
          .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary, "status", "--no-color"},
          .env = std::map<std::string, std::string>{{"HOME", home},
                                                    {"PATH", "/usr/bin:/bin"},
                                                    {"QUORVANCE_SERVE_CONFIG", other.Join("serve.yaml")}},
          .timeout = 60s});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(r->out.find("daemon starting, waiting for passkey unseal"), std::string::npos) << r->out;
      EXPECT_NE(r->out.find("  → daemon starting: waiting for passkey unseal at " + admin + " (until "),
                std::string::npos)
          << r->out;
      EXPECT_NE(r->out.find("  → the Unseal prompt is in that page's inbox: open the address `sudo quorvance admin` "
                            "prints"),
                std::string::npos)
          << r->out;
      EXPECT_EQ(r->out.find("not registered"), std::string::npos) << r->out;
      EXPECT_EQ(r->out.find("not configured (run `quorvance pair`)"), std::string::npos) << r->out;
    }
    // The unseal page offers the unseal and nothing of an agent's prompt.
    r = browser.Click(prompt, "Unseal");
    ASSERT_EQ(r.value("class", ""), "ok") << r.dump() << d.Err();
    EXPECT_EQ(r.value("mode", ""), "unseal") << r.dump();
    EXPECT_EQ(r["buttons"], Json({"Unseal", "Cancel"})) << r.dump();
    EXPECT_EQ(r.value("status", ""), "Unsealed. You can close this tab.") << r.dump();
    ASSERT_TRUE(d.Logged("config unsealed (key derived by the passkey's hmac-secret or PRF)")) << d.Err();
    EXPECT_TRUE(d.Logged("hmac_source=prf")) << d.Err();
    EXPECT_TRUE(base::FileExists(sealed));
    ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));

    // The daemon's standard error is no terminal: no page address in it.
    EXPECT_EQ(d.Err().find("/auth/"), std::string::npos) << d.Err();
    EXPECT_NE(d.Err().find("→ Approve at: http://localhost:" + std::to_string(auth) +
                           "/admin (the prompt is in the admin page's inbox)"),
              std::string::npos)
        << d.Err();

    // Deny and quarantine taps reach the broker as such.
    auto tap = [&](const char* button, const char* reason, const char* shown) {
      testing::Sleeper agent;
      auto answer = askPermission(broker, agent.pid);
      Json r = browser.Click(nextPrompt(h, auth, seen), button);
      EXPECT_EQ(r.value("class", ""), "ok") << button << ": " << r.dump();
      EXPECT_EQ(r.value("status", "").rfind(shown, 0), 0u) << r.dump();
      Json got = answer.get();
      EXPECT_EQ(got.value("approved", true), false) << got.dump();
      EXPECT_EQ(got.value("reason", ""), reason) << got.dump();
      return Json::parse(r.value("finish", "{}"), nullptr, false);
    };
    Json replay = tap("Deny", "deny-once", "Denied.");
    // The daemon's terminal, which announced the prompt, says how it ended.
    EXPECT_TRUE(d.Logged("\n  → REFUSED\n")) << d.Err();

    // On a sealed host `run` names the admin page's Trust tab, not the
    // config.yaml the daemon no longer reads.
    {
      base::TempDir tools;
      const std::string tool = tools.Join("tool");
      ASSERT_TRUE(base::WriteFileAtomic(tool, *base::ReadFile("/bin/true"), 0755));
      Proc run(h, "run-sealed",
               {"run", "--broker-addr", "127.0.0.1:" + std::to_string(broker), "--log", "-", "--", tool});
      ASSERT_TRUE(run.Logged("is not trusted and waits for approval")) << run.Err();
      EXPECT_EQ(browser.Click(nextPrompt(h, auth, seen), "Deny").value("class", ""), "ok");
      EXPECT_EQ(run.Wait(), 137) << run.Err();
      EXPECT_NE(run.Err().find("\n    to let it run unasked, trust it in the admin page's Trust tab (`quorvance "
                               "admin`) or from a paired console (the daemon's configuration is sealed: config.yaml "
                               "is not read)\n"),
                std::string::npos)
          << run.Err();
      EXPECT_EQ(run.Err().find("`trust:` in the daemon's config.yaml"), std::string::npos) << run.Err();
    }

    // A body the browser sent for one prompt, replayed into the next, is
    // refused and denies that prompt.
    testing::Sleeper agent;
    auto answer = askPermission(broker, agent.pid);
    std::string url = nextPrompt(h, auth, seen);
    ASSERT_NE(url.find("/auth/"), std::string::npos) << d.Err();
    std::string path = url.substr(url.find("/auth/"));
    ASSERT_EQ(testing::Call(auth, testing::Request("POST", path + "/begin")).status, 404)
        << "a request under the loopback address is not the page's host";
    // Only the page's first load may run its ceremony.
    EXPECT_EQ(authCall(auth, "POST", path + "/begin").status, 403);
    auto page = authCall(auth, "GET", path);
    ASSERT_EQ(page.status, 200);
    size_t at = page.body.find("\"key\":\"");
    ASSERT_NE(at, std::string::npos);
    std::string key = "X-Quorvance-Page: " + page.body.substr(at + 7, 32) + "\r\n";
    EXPECT_EQ(authCall(auth, "GET", path).status, 409) << "a page opens once";
    EXPECT_NE(browser.Do({{"op", "text"}, {"url", url}}).value("text", "").find("opened already"), std::string::npos)
        << "a later load in the browser shows the refusal";
    EXPECT_EQ(authCall(auth, "POST", path + "/begin", "X-Quorvance-Page: " + std::string(32, '0') + "\r\n").status, 403);
    ASSERT_EQ(authCall(auth, "POST", path + "/begin", key).status, 200);
    auto refused = authCall(auth, "POST", path + "/finish", key, replay.dump());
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
  // A fresh approval port: the first daemon's closed connections may still
  // hold the old one, and the daemon would move to the next.
  auth = testing::FreePort();
  Proc d(h, "serve2", serveArgs(broker, auth));
  std::set<std::string> seen;
  r = browser.Click(nextPrompt(h, auth, seen), "Unseal");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump() << d.Err();
  ASSERT_TRUE(d.Logged("config unsealed (key derived by the passkey's hmac-secret or PRF)")) << d.Err();
  ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));
  // The wait is over: no record of it is left for `status`, which says
  // the configuration is sealed.
  EXPECT_FALSE(base::FileExists(h.state + "/unseal-wait.json"));
  Proc sealed_status(h, "status-sealed", {"status", "--no-color"});
  ASSERT_EQ(sealed_status.Wait(), 0) << sealed_status.Err();
  EXPECT_NE(sealed_status.Out().find("  config:          sealed (" + sealed +
                                     "); config.yaml is not read\n"),
            std::string::npos)
      << sealed_status.Out();
  // The keychain signs the audit log and seals the quarantine list.
  EXPECT_EQ(d.Err().find("audit log signs with this host's own key"), std::string::npos) << d.Err();
  EXPECT_EQ(d.Err().find("quarantine list will be written PLAINTEXT"), std::string::npos) << d.Err();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_FALSE(base::FileExists(h.state + "/config.yaml"));

  // No page changes a sealed host's rules: a new seal does, with the whole
  // configuration written to config.yaml and the bundle moved out.
  ASSERT_TRUE(base::WriteFileAtomic(h.state + "/config.yaml",
                                    "policy:\n  - name: qv-resealed\n    kind: file.open\n"
                                    "    target_glob: /srv/qv-resealed/**\n    action: deny\n",
                                    0600));
  const std::string aside = h.dir.Join("aside");
  ASSERT_TRUE(base::MakeDirs(aside, 0700));
  for (const char* f : {"config.yaml.sealed", "config.yaml.sealed.sig", "config.yaml.sealed.prev",
                        "config.yaml.sealed.sig.prev", "config.yaml.pub"}) {
    if (base::FileExists(h.state + "/" + f)) ASSERT_EQ(::rename((h.state + "/" + f).c_str(), (aside + "/" + f).c_str()), 0);
  }
  auth = testing::FreePort();
  Proc resealed(h, "serve3", serveArgs(broker, auth));
  std::set<std::string> seen3;
  r = browser.Click(nextPrompt(h, auth, seen3), "Unseal");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump() << resealed.Err();
  ASSERT_TRUE(resealed.Logged("config unsealed (key derived by the passkey's hmac-secret or PRF)")) << resealed.Err();
  ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));
  EXPECT_TRUE(base::FileExists(sealed));
  Proc rules(h, "policy-resealed", {"policy", "list", "files", "--broker", "http://127.0.0.1:" + std::to_string(broker)});
  EXPECT_EQ(rules.Wait(), 0) << rules.Err();
  EXPECT_NE(rules.Out().find("qv-resealed"), std::string::npos) << rules.Out();
  EXPECT_EQ(resealed.Stop(), 0) << resealed.Err();
}

// A service started without HOME (nor XDG_CONFIG_HOME) in some working
// directory finds the passkeys its user's `register` stored under the home
// the password database names, and writes nothing where it was started.
// With nothing sealed and a passkey that cannot derive a sealing key, the
// start does not wait for an unseal that could seal nothing.
TEST(Passkey, ServiceWithoutHomeFindsItsPasskeysAndDoesNotWaitForNothing) {
  Browser browser;
  ASSERT_TRUE(browser.ready()) << "headless Chromium did not start";
  ASSERT_FALSE(browser.Do({{"op", "newkey"}, {"prf", false}}).contains("error"));
  Host h;
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user_home = pw->pw_dir;
  // The user's real home is never written: a private mount namespace puts a
  // directory of the test over it for the commands of this test.
  const std::string fake_home = h.dir.Join("pwhome"), cwd = h.dir.Join("cwd");
  ASSERT_TRUE(base::MakeDirs(fake_home, 0700) && base::MakeDirs(cwd, 0755));
  h.enter = [fake_home, user_home] {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
    if (::mount(fake_home.c_str(), user_home.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
  };
  const std::string store = user_home + "/.config/quorvance/credentials.json";

  // `register` as the user runs it: HOME set, no XDG_CONFIG_HOME.
  h.launcher = {"env", "-u", "XDG_CONFIG_HOME"};
  h.extra_env = {{"HOME", user_home}};
  int reg_port = testing::FreePort();
  Proc reg(h, "register", {"register", "--addr", "localhost:" + std::to_string(reg_port)}, "y\n");
  Json r = browser.Click(reg.URL(true, "Register"), "Register passkey");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  ASSERT_EQ(reg.Wait(), 0) << reg.Err();
  EXPECT_NE(reg.Err().find("store=" + store), std::string::npos) << reg.Err();
  Json creds = Json::parse(base::ReadFile(fake_home + "/.config/quorvance/credentials.json").value_or("[]"));
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_FALSE(creds[0].value("hmacSecret", false)) << "this key has no PRF: " << creds.dump();
  EXPECT_NE(reg.Out().find("so this passkey cannot seal the configuration: the daemon asks it for approvals"),
            std::string::npos)
      << reg.Out();

  // The service: no HOME, no XDG_CONFIG_HOME, another working directory.
  h.launcher = {"env", "-C", cwd, "-u", "HOME", "-u", "XDG_CONFIG_HOME"};
  h.extra_env.clear();
  int broker = testing::FreePort(), auth = testing::FreePort();
  Proc d(h, "serve", serveArgs(broker, auth));
  ASSERT_TRUE(d.Logged("store=" + store + " loaded_credentials=1")) << d.Err();
  // No wait: the broker answers while nothing asks for a key.
  ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }))
      << d.Err();
  EXPECT_TRUE(d.Logged("unseal ceremony skipped: nothing is sealed and no registered passkey can derive a sealing key"))
      << d.Err();
  EXPECT_EQ(d.Err().find("waiting for passkey unseal"), std::string::npos) << d.Err();
  EXPECT_FALSE(base::FileExists(h.state + "/unseal-wait.json"));
  EXPECT_FALSE(base::FileExists(h.state + "/config.yaml.sealed"));
  // The passkey approves the daemon's prompts all the same.
  testing::Sleeper agent;
  auto answer = askPermission(broker, agent.pid);
  std::set<std::string> seen;
  r = browser.Click(nextPrompt(h, auth, seen), "Approve once");
  EXPECT_EQ(r.value("class", ""), "ok") << r.dump() << d.Err();
  Json got = answer.get();
  EXPECT_EQ(got.value("approved", false), true) << got.dump() << d.Err();
  EXPECT_EQ(d.Stop(), 0) << d.Err();
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "nothing is written where the service was started";
}

// Every command line of the host while a registration and an approval are
// open: the pages' ids are on none, nor in any environment. The opener gets
// a private file that forwards the browser to the page.
TEST(Passkey, CeremonyIdsStayOffCommandLines) {
  Browser browser;
  ASSERT_TRUE(browser.ready()) << "headless Chromium did not start";
  Host h;
  // A stand-in opener that lists the files it was given and stays running
  // (its command line in /proc) until the test ends.
  std::string bin = h.dir.Join("bin"), run = h.dir.Join("run"), stop = h.dir.Join("stop");
  ASSERT_TRUE(base::MakeDirs(bin, 0755) && base::MakeDirs(run, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/xdg-open",
                                    "#!/bin/sh\necho \"$1\" >> " + h.dir.Join("opened") +
                                        "\ni=0\nwhile [ ! -e " + stop + " ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n",
                                    0755));
  h.extra_env = {{"PATH", bin + ":/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", run}};
  struct Release {
    std::string stop;
    ~Release() { (void)base::WriteFileAtomic(stop, ""); }
  } release{stop};
  auto opened = [&](size_t n) {
    std::vector<std::string> files;
    EXPECT_TRUE(testing::Eventually([&] {
      files.clear();
      for (auto l : base::Split(base::ReadFile(h.dir.Join("opened")).value_or(""), "\n")) {
        if (!l.empty()) files.emplace_back(l);
      }
      return files.size() >= n;
    }));
    return files;
  };

  // The first passkey, through the forwarding file in the browser.
  Proc reg(h, "register", {"register", "--addr", "localhost:" + std::to_string(testing::FreePort())}, "y\n");
  auto files = opened(1);
  Json r = browser.Click("file://" + files[0], "Register passkey");
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump() << reg.Err();
  ASSERT_EQ(reg.Wait(), 0) << reg.Err() << reg.Out();

  int broker = testing::FreePort(), auth = testing::FreePort();
  Proc d(h, "serve", serveArgs(broker, auth, {"--no-seal"}));
  ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }))
      << d.Err();
  testing::Sleeper agent;
  auto answer = askPermission(broker, agent.pid);
  std::set<std::string> seen;
  std::string approval = nextPrompt(h, auth, seen);
  // A second registration, answered no on its terminal, asked for the
  // daemon's own port: it says the daemon holds it and which it uses.
  Proc reg2(h, "register2", {"register", "--addr", "localhost:" + std::to_string(auth)}, "n\n");
  std::string reg_url = reg2.URL(true, "Register");
  const std::string used = reg_url.substr(7, reg_url.find('/', 7) - 7);
  EXPECT_NE(used, "localhost:" + std::to_string(auth));
  EXPECT_NE(reg2.Out().find("localhost:" + std::to_string(auth) +
                            " is taken by the running daemon (its approval address), so this registration uses " +
                            used + " instead"),
            std::string::npos)
      << reg2.Out();
  files = opened(3);

  std::vector<std::string> ids;
  for (auto& u : {approval, reg_url}) ids.push_back(u.substr(u.rfind('/') + 1));
  for (auto& id : ids) ASSERT_EQ(id.size(), 32u);
  size_t scanned = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* what : {"/cmdline", "/environ"}) {
      auto text = base::ReadFile(e.path().string() + what);
      if (!text) continue;
      ++scanned;
      for (auto& id : ids) EXPECT_EQ(text->find(id), std::string::npos) << e.path() << what;
    }
  }
  EXPECT_GT(scanned, 3u);
  // Each open prompt's opener got a private file that forwards to its page.
  for (auto& f : std::vector<std::string>(files.begin() + 1, files.end())) {
    struct stat fst {}, dst {};
    ASSERT_EQ(stat(f.c_str(), &fst), 0) << f;
    ASSERT_EQ(stat(f.substr(0, f.rfind('/')).c_str(), &dst), 0) << f;
    EXPECT_EQ(fst.st_mode & 0777, 0600u) << f;
    EXPECT_EQ(dst.st_mode & 0777, 0700u) << f;
    EXPECT_TRUE(f.starts_with(run + "/")) << f;
  }

  // Both complete through their forwarding files.
  std::string approval_file, reg_file;
  for (auto& f : std::vector<std::string>(files.begin() + 1, files.end())) {
    std::string html = base::ReadFile(f).value_or("");
    if (html.find(ids[0]) != std::string::npos) approval_file = f;
    if (html.find(ids[1]) != std::string::npos) reg_file = f;
  }
  ASSERT_FALSE(approval_file.empty() || reg_file.empty());
  r = browser.Click("file://" + approval_file, "Deny");
  EXPECT_EQ(r.value("class", ""), "ok") << r.dump();
  Json got = answer.get();
  EXPECT_EQ(got.value("approved", true), false) << got.dump();
  // Another key: the first one holds the passkey this page would exclude.
  ASSERT_FALSE(browser.Do({{"op", "newkey"}}).contains("error"));
  r = browser.Click("file://" + reg_file, "Register passkey");
  EXPECT_EQ(r.value("class", ""), "ok") << r.dump();
  EXPECT_EQ(reg2.Wait(), 2) << reg2.Err();
  EXPECT_NE(reg2.Err().find("passkey not stored: the code was not confirmed on the terminal"), std::string::npos)
      << reg2.Err();
  EXPECT_EQ(Json::parse(*base::ReadFile(h.credentials())).size(), 1u) << "only the confirmed passkey is stored";
  // A prompt's file goes with it.
  EXPECT_TRUE(testing::Eventually([&] { return !base::FileExists(approval_file) && !base::FileExists(reg_file); }));
  EXPECT_EQ(d.Stop(), 0) << d.Err();
}

std::string sealCredJSON(const std::string& id) {
  return Json{{"credential_id", id}, {"rp_id", "quorvance-test.local"}, {"user_name", "op"},
              {"created_at", "2026-12-14T10:00:00Z"}}
      .dump();
}

// Every file and directory under dir with its mode and content, to show
// that a start touched nothing.
std::string tree(const std::string& dir) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string row = it->path().string() + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) row += " " + base::ReadFile(it->path()).value_or("<unreadable>");
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return base::Join(rows, "\n");
}

TEST(Passkey, HelperUnsealAndTheStartsThatRefuse) {
  Host h;
  ASSERT_TRUE(base::MakeDirs(h.home + "/.config/quorvance", 0700));
  const std::string pin = sealbridge::testing::kLogPin;
  sealbridge::testing::FakeBridge bridge(h.dir, "unix:" + h.dir.Join("bridge.sock"), {"--pin", pin});
  ASSERT_TRUE(bridge.ok());
  std::string cred = h.home + "/.config/quorvance/seal-cred.json";
  ASSERT_TRUE(base::WriteFileAtomic(cred, sealCredJSON("Y3JlZGVudGlhbC1pZC0wMDAx")));
  int broker = testing::FreePort(), auth = testing::FreePort();
  std::string sealed = h.state + "/config.yaml.sealed";

  // Path B: the PIN on standard input, the configuration sealed, and the
  // first hardware-key prompt approved with the cached PIN (standard input
  // has no second line).
  // Before the second start the operator writes a plain config.yaml, as for
  // a plain host: the sealed one stays in force and the file is set aside.
  const std::string plain = h.state + "/config.yaml", by_hand = "# by hand\ntrust:\n  - /srv/by-hand\n";
  for (int start = 0; start < 2; start++) {
    if (start == 1) ASSERT_TRUE(base::WriteFileAtomic(plain, by_hand, 0644));
    Proc d(h, "helper" + std::to_string(start), serveArgs(broker, auth, {"--bridge", bridge.addr()}), pin + "\n");
    ASSERT_TRUE(d.Logged("config unsealed (hardware-rooted via quorvance-fido-bridge)")) << d.Err();
    const std::string warned = "plain config.yaml set aside: the configuration is sealed, and a sealed configuration "
                               "is changed on the admin page or from a paired console";
    if (start == 1) {
      ASSERT_TRUE(d.Logged(warned)) << d.Err();
      std::string err = d.Err();
      size_t at = err.find("path=", err.find(warned));
      ASSERT_NE(at, std::string::npos) << err;
      std::string aside = err.substr(at + 5, err.find_first_of(" \n", at) - at - 5);
      EXPECT_TRUE(aside.starts_with(plain + ".unsealed-")) << aside;
      EXPECT_EQ(base::ReadFile(aside).value_or(""), by_hand);
      struct stat st{};
      EXPECT_EQ(::stat(aside.c_str(), &st) == 0 ? st.st_mode & 0777 : 0, 0600u);
      EXPECT_FALSE(base::FileExists(plain));
    } else {
      EXPECT_EQ(d.Err().find(warned), std::string::npos) << "nothing of the operator's to set aside";
    }
    EXPECT_NE(d.Err().find(">>> TOUCH your YubiKey to unseal the daemon config"), std::string::npos);
    EXPECT_EQ(d.Err().find(pin), std::string::npos) << "the PIN must not be logged";
    ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }));
    EXPECT_TRUE(base::FileExists(sealed));
    testing::Sleeper agent;
    Json got = askPermission(broker, agent.pid).get();
    EXPECT_EQ(got.value("approved", false), true) << got.dump() << d.Err();
    if (start == 1) {
      // "Reload from disk" on the sealed host treats a plain file written
      // since as the start did, and says so.
      const std::string later = "trust:\n  - /srv/after-start\n";
      ASSERT_TRUE(base::WriteFileAtomic(plain, later, 0644));
      std::string token(base::TrimSpace(base::ReadFile(h.state + "/admin-token").value_or("")));
      auto r = testing::Call(auth, "POST /admin/api/reload HTTP/1.1\r\nHost: localhost:" + std::to_string(auth) +
                                       "\r\nConnection: close\r\nAuthorization: Bearer " + token +
                                       "\r\nContent-Length: 0\r\n\r\n");
      ASSERT_EQ(r.status, 200) << r.body;
      Json j = Json::parse(r.body, nullptr, false);
      std::string aside = j.value("set_aside", "");
      EXPECT_TRUE(aside.starts_with(plain + ".unsealed-")) << r.body;
      EXPECT_NE(j.value("message", "").find("config.yaml was set aside as " + aside + ": it is not in force"),
                std::string::npos)
          << r.body;
      EXPECT_EQ(base::ReadFile(aside).value_or(""), later);
      EXPECT_FALSE(base::FileExists(plain));
      ASSERT_TRUE(testing::Eventually([&] {
        std::string err = d.Err();
        return err.find(warned, err.find(warned) + 1) != std::string::npos;
      })) << d.Err();
      EXPECT_NE(d.Err().find("path=" + aside), std::string::npos) << d.Err();
    }
    EXPECT_EQ(d.Stop(), 0) << d.Err();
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
        "fix_1=", "fix_2=", "fix_3="}},
      {"path C: sealed bundle without a passkey", false, bridge.addr(), {}, 1,
       {"no registered passkey", "sealed config exists but no passkey registered — cannot unseal. Register a passkey "
                                 "first: `quorvance register`"}},
      {"--no-seal on the sealed bundle", true, bridge.addr(), {"--no-seal"}, 1,
       {"quorvance serve: the configuration is sealed (" + sealed + ") and --no-seal would start without it. "
        "Start without --no-seal"}},
  };
  for (auto& c : kCases) {
    if (!c.cred) (void)base::RemoveIfExists(cred);
    auto args = serveArgs(broker, auth, {"--bridge", c.bridge});
    args.insert(args.end(), c.more.begin(), c.more.end());
    const std::string state_before = tree(h.state), home_before = tree(h.home);
    Proc d(h, "refuse", args);
    if (c.exit >= 0) {
      EXPECT_EQ(d.Wait(), c.exit) << c.name << "\n" << d.Err();
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; })) << c.name;
      EXPECT_EQ(d.Stop(), 0) << c.name << "\n" << d.Err();
    }
    if (!c.more.empty()) {
      // Refused before anything is written: no audit log moved, no file made.
      EXPECT_EQ(tree(h.state), state_before) << c.name;
      EXPECT_EQ(tree(h.home), home_before) << c.name;
    }
    std::string err = d.Err();
    // --no-seal refuses a sealed host, so no refusal offers it as a way out.
    if (c.more.empty()) EXPECT_EQ(err.find("--no-seal"), std::string::npos) << c.name << "\n" << err;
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
}  // namespace quorvance::it_passkey
