// The admin page through the real binary: a passkey registered by
// `register`, a daemon whose changes that passkey confirms on the approval
// page, and the page itself in headless Chromium (DOM, the event stream, the
// Network domain, dialogs, screenshots in both colour schemes).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <poll.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/jsonlib.h"

#include "audit/log.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "browser_driver.h"
#include "runner.h"

namespace quorvance::it_admin_page {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;
using Json = nlohmann::json;

// admin_browser.js, one JSON line each way.
class Driver : public testing::BrowserDriver {
 public:
  Driver() : BrowserDriver("admin_browser.js") {}
  Json Eval(const std::string& expr) { return Do({{"op", "eval"}, {"expr", expr}}).value("value", Json()); }
  // Polls a boolean expression until it holds.
  bool Until(const std::string& expr) {
    return testing::Eventually([&] { return Eval(expr) == Json(true); }, 60s, 50ms);
  }
};

// Run by hand (no profile named), each driver quits cleanly and leaves no
// browser profile behind.
TEST(BrowserDrivers, QuitLeavesNoProfile) {
  for (const char* script : {"admin_browser.js", "passkey_browser.js"}) {
    SCOPED_TRACE(script);
    base::TempDir tmp;
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"node", std::string(QV_SOURCE_DIR) + "/tests/integration/" + script},
        .extra_env = {{"NODE_PATH", std::string(QV_SOURCE_DIR) + "/tests/node_modules"}, {"TMPDIR", tmp.path()}},
        .stdin_data = "{\"op\":\"quit\"}\n",
        .timeout = 120s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_EQ(r->out, "{\"ready\":true}\n") << r->err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "left in " << tmp.path();
  }
}

struct Host {
  base::TempDir dir;
  std::string state = dir.Join("state"), home = dir.Join("home");
  std::string serve_yaml = [this] {
    std::string p = dir.Join("serve.yaml");
    (void)base::WriteFileAtomic(p, testing::NoiseListenLine(), 0644);
    return p;
  }();
  std::map<std::string, std::string> env() const {
    return {{"QUORVANCE_STATE_DIR", state}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
            {"QUORVANCE_SERVE_CONFIG", serve_yaml}};
  }
};

struct Proc {
  pid_t pid = -1;
  std::string out, err;
  // stdin_text: what the process reads on standard input ("": nothing).
  Proc(const Host& h, const std::string& name, std::vector<std::string> args, const std::string& stdin_text = "") {
    out = h.dir.Join(name + ".out");
    err = h.dir.Join(name + ".err");
    std::string in = h.dir.Join(name + ".in");
    (void)base::WriteFileAtomic(in, stdin_text);
    args.insert(args.begin(), kBinary);
    pid = testing::Spawn(args, h.env(), err, {.stdin_file = in, .stdout_file = out});
  }
  ~Proc() { testing::Kill(pid); }
  std::string Out() const { return base::ReadFile(out).value_or(""); }
  std::string Err() const { return base::ReadFile(err).value_or(""); }
  int Wait() { return exitCode(testing::WaitExit(pid)); }
  int Stop() { return exitCode(testing::Terminate(pid)); }
  int exitCode(int st) {
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool Logged(const std::string& what) {
    return testing::Eventually([&] { return Err().find(what) != std::string::npos; });
  }
};

// One admin request with the token; the reply once given.
testing::Reply adminCall(int port, const std::string& token, const std::string& method, const std::string& path,
                         const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                  "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return testing::Call(port, r + "\r\n" + body);
}

std::future<testing::Reply> change(int port, const std::string& token, const std::string& method,
                                   const std::string& path, const std::string& body) {
  return std::async(std::launch::async, [=] { return adminCall(port, token, method, path, body); });
}

// The approval address of the one open prompt whose detail holds needle.
std::string promptURL(int port, const std::string& token, const std::string& needle) {
  std::string url;
  EXPECT_TRUE(testing::Eventually([&] {
    Json j = Json::parse(adminCall(port, token, "GET", "/admin/api/pending").body, nullptr, false);
    if (!j.is_object() || !j["prompts"].is_array()) return false;
    for (auto& p : j["prompts"]) {
      if (p.value("detail", "").find(needle) != std::string::npos) url = p.value("url", "");
    }
    return !url.empty();
  }));
  return url;
}

// Another web server on this host: records each request head and answers
// a small page.
class OtherServer {
 public:
  OtherServer() {
    fd_ = testing::ListenLoopback(&port);
    t_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          heads_.push_back(got);
        }
        std::string page = "<!doctype html><title>other</title><p>another server</p>";
        (void)testing::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        close(c);
      }
    });
  }
  ~OtherServer() {
    t_.request_stop();
    t_.join();
    close(fd_);
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::jthread t_;
};

TEST(AdminPage, PasskeyGatedChangesLiveInboxAndEveryTab) {
  Driver b;
  ASSERT_TRUE(b.ready()) << "headless Chromium did not start";
  Host h;

  int reg_port = testing::FreePort();
  Proc reg(h, "register", {"register", "--addr", "localhost:" + std::to_string(reg_port)}, "y\n");
  std::string reg_url;
  ASSERT_TRUE(testing::Eventually([&] {
    std::string o = reg.Out();
    size_t at = o.find("→ Register at: ");
    if (at == std::string::npos || o.find('\n', at) == std::string::npos) return false;
    size_t s = o.find("http://", at);
    reg_url = o.substr(s, o.find('\n', s) - s);
    return true;
  })) << reg.Err();
  Json r = b.Do({{"op", "click"}, {"url", reg_url}, {"button", "Register passkey"}});
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  ASSERT_EQ(reg.Wait(), 0) << reg.Err();

  // The operator's own config.yaml, with comments the page's edits keep.
  const std::string operator_text =
      "# this host's policy, kept by hand\n\nuntrust:\n  - /opt/qv-never   # never trusted, whatever a profile says\n"
      "quarantine:\n  - /srv/qv-keys\n";
  ASSERT_TRUE(base::MakeDirs(h.state, 0750));
  ASSERT_TRUE(base::WriteFileAtomic(h.state + "/config.yaml", operator_text, 0600));

  // No start-up unseal: the passkey gates only the admin changes here.
  int broker = testing::FreePort(), auth = testing::FreePort();
  std::string base = "http://localhost:" + std::to_string(auth);
  Proc d(h, "serve", {"serve", "--enforcer", "noop", "--sleepable", "off", "--no-seal", "--addr",
                      "127.0.0.1:" + std::to_string(broker), "--auth-addr", "localhost:" + std::to_string(auth)});
  ASSERT_TRUE(d.Logged("msg=\"admin UI available\"")) << d.Err();
  ASSERT_TRUE(d.Logged("url=" + base + "/admin")) << d.Err();
  // A passkey is registered and --no-seal skipped the unseal: the plaintext
  // warning names the flag, not a passkey to register.
  EXPECT_TRUE(d.Logged("quarantine list will be written PLAINTEXT — the unseal was skipped (--no-seal, or no_seal "
                       "in serve.yaml): restart without it to seal with the registered passkey"))
      << d.Err();
  EXPECT_EQ(d.Err().find("register a passkey"), std::string::npos) << d.Err();
  std::string token = std::string(base::TrimSpace(base::ReadFile(h.state + "/admin-token").value_or("")));
  ASSERT_EQ(token.size(), 64u);

  // `admin` prints the address with the token (and opens nothing here).
  auto admin = testing::Runner{}({"admin", "--no-open", "--auth-addr", "localhost:" + std::to_string(auth)},
                                 {{"QUORVANCE_STATE_DIR", h.state}});
  EXPECT_EQ(admin.out, "admin UI: " + base + "/admin\nadmin UI with token: " + base + "/admin?token=" + token + "\n");

  // The stream's exact first bytes, read by curl.
  auto curl = base::RunProcess(base::RunOptions{
      .argv = {"curl", "-s", "-N", "--max-time", "2", "-H", "Authorization: Bearer " + token, base + "/admin/api/events"},
      .timeout = 30s});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->out, "retry: 5000\n\n: connected\n\n");

  // Requests from here on are the admin page's (and its approval pages').
  size_t before = b.Do({{"op", "requests"}})["urls"].size();

  // Only the event stream refreshes the inbox: the page's 30-second reload is off.
  b.Do({{"op", "init"}, {"script", "window.setInterval = function () { return 0; };"}});
  r = b.Do({{"op", "goto"}, {"url", base + "/admin?token=" + token}});
  EXPECT_EQ(r.value("url", ""), base + "/admin") << r.dump();
  ASSERT_TRUE(b.Until("document.getElementById('inboxList').textContent === 'No pending prompts.'"));
  EXPECT_EQ(b.Eval("document.querySelector('header .brand').textContent"), "quorvance admin");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('nav button')].map((x) => x.firstChild.textContent.trim())"),
            Json({"Inbox", "Sessions", "Trust", "Quarantine", "Audit log", "Profiles", "Raw config"}));
  EXPECT_EQ(b.Eval("[document.getElementById('inboxCount').textContent, document.getElementById('navInbox').textContent,"
                   " document.getElementById('favicon').dataset.count]"),
            Json({"0", "0", "0"}));
  EXPECT_EQ(b.Eval("document.getElementById('peerSelect').hidden"), true);

  // A gated change: its prompt reaches the open page through the stream,
  // the row opens the approval page, the passkey confirms it.
  const std::string hostile = "/opt/qv-admin/<img src=x onerror=alert(1)>\\\"q',";
  auto add = change(auth, token, "POST", "/admin/api/trust", "{\"path\":\"" + hostile + "\"}");
  ASSERT_TRUE(b.Until("document.querySelectorAll('#inboxList .prompt').length === 1"));
  EXPECT_EQ(b.Eval("document.getElementById('inboxCount').textContent"), "1");
  Json opened = b.Eval(
      "(() => { window.__opened = []; window.open = (u) => { window.__opened.push(u); };"
      " document.querySelector('#inboxList .prompt').click(); return window.__opened; })()");
  ASSERT_EQ(opened.size(), 1u);
  std::string approval = opened[0];
  EXPECT_EQ(approval, promptURL(auth, token, "add trust path"));
  r = b.Do({{"op", "click"}, {"url", approval}, {"button", "Confirm with passkey"}});
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  EXPECT_EQ(add.get().status, 204);

  // Cancel on the approval page changes nothing.
  auto refused = change(auth, token, "POST", "/admin/api/trust", R"({"path":"/opt/qv-cancelled"})");
  r = b.Do({{"op", "click"}, {"url", promptURL(auth, token, "qv-cancelled")}, {"button", "Cancel"}});
  EXPECT_NE(r.value("status", "").find("Cancelled"), std::string::npos) << r.dump();
  auto got = refused.get();
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "{\"error\":\"passkey approval failed: operator declined approval\"}\n");

  Json trust = Json::parse(adminCall(auth, token, "GET", "/admin/api/trust").body);
  std::string want_path = "/opt/qv-admin/<img src=x onerror=alert(1)>\"q',";
  ASSERT_EQ(trust["total"], 1) << trust.dump();
  EXPECT_EQ(trust["paths"][0]["path"], want_path);
  // The change went into the operator's file, which keeps what they wrote.
  std::string config = base::ReadFile(h.state + "/config.yaml").value_or("");
  EXPECT_EQ(config.rfind(operator_text, 0), 0u) << config;
  EXPECT_NE(config.find("\ntrust:\n"), std::string::npos) << config;
  EXPECT_FALSE(base::FileExists(h.state + "/config.yaml.prev"));
  auto entries = audit::Read(h.state + "/audit.log", std::nullopt, std::nullopt, nullptr, 0).entries;
  std::vector<std::pair<std::string, std::string>> audited;
  for (auto& e : entries) audited.emplace_back(e.kind, e.reason);
  EXPECT_EQ(audited, (std::vector<std::pair<std::string, std::string>>{
                         {"admin.approved", "add trust path: " + want_path},
                         {"admin.denied", "add trust path: /opt/qv-cancelled"}}));

  // The page again: hostile text shows as text; the open tab survives a reload.
  b.Do({{"op", "goto"}, {"url", base + "/admin"}});
  ASSERT_TRUE(b.Until("document.getElementById('inboxList').textContent === 'No pending prompts.'"));
  b.Eval("document.querySelector('nav button[data-tab=trust]').click()");
  ASSERT_TRUE(b.Until("document.querySelectorAll('#trustRows td.mono').length === 1"));
  EXPECT_EQ(b.Eval("document.querySelector('#trustRows td.mono').textContent"), want_path);
  EXPECT_EQ(b.Eval("document.querySelectorAll('img').length"), 0);
  b.Eval("document.querySelector('nav button[data-tab=audit]').click()");
  ASSERT_TRUE(b.Until("document.querySelectorAll('#auditRows tr.admin').length === 2"));
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#auditRows tr')].map((r) => r.children[2].textContent + ': ' +"
                   " r.lastElementChild.textContent)"),
            Json({"admin.denied: add trust path: /opt/qv-cancelled", "admin.approved: add trust path: " + want_path}));
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#auditKind option')].map((o) => o.textContent).join(',')"),
            "all kinds,approved,approved.once,denied,denied.once,block,quarantine,admin.approved,admin.failed,admin.denied,admin.reload");

  // Each report button saves, as a file, the report the token fetches.
  std::string saved = h.dir.Join("downloads");
  ASSERT_TRUE(base::MakeDirs(saved, 0700));
  struct Export {
    std::string button, format, file, holds;
  } exports[] = {
      {"repHtml", "html", "quorvance-audit.html", "quorvance audit report"},
      {"repCsv", "csv", "quorvance-audit.csv", "seq,at,kind,agent_id,scope,target,reason,auth_kind,hash\n"},
      {"repJson", "json", "quorvance-audit.ndjson", "\"kind\":\"admin.denied\""},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.format);
    r = b.Do({{"op", "download"}, {"dir", saved}, {"expr", "document.getElementById('" + e.button + "').click()"}});
    ASSERT_EQ(r.value("state", ""), "completed") << r.dump();
    EXPECT_EQ(r.value("name", ""), e.file);
    auto want = base::RunProcess(base::RunOptions{
        .argv = {"curl", "-sf", "-H", "Authorization: Bearer " + token, base + "/admin/api/audit/report?format=" + e.format},
        .timeout = 60s});
    ASSERT_TRUE(want && want->exit_code == 0);
    EXPECT_NE(want->out.find(e.holds), std::string::npos) << want->out;
    EXPECT_NE(want->out.find("qv-cancelled"), std::string::npos) << want->out;
    EXPECT_EQ(base::ReadFile(saved + "/" + e.file).value_or(""), want->out);
  }
  EXPECT_EQ(b.Eval("document.getElementById('toast').classList.contains('error') &&"
                   " document.getElementById('toast').style.display === 'block'"),
            false);

  b.Do({{"op", "goto"}, {"url", base + "/admin"}});
  ASSERT_TRUE(b.Until("document.getElementById('tab-audit').classList.contains('active')"));

  // The quarantine guard: a guarded path typed wrong cancels without a request.
  b.Do({{"op", "answers"}, {"confirm", true}, {"prompt", "/usr/bin/su"}});
  b.Eval("openPrompt({prompt_id: 'p1', title: 'exec', detail: 'runs /usr/bin/sudo -i'})");
  b.Eval("document.querySelector('#promptDlg button[data-policy=quarantine]').click()");
  ASSERT_TRUE(b.Until("document.getElementById('toast').textContent === 'Cancelled — typed text did not match'"));
  b.Eval("document.getElementById('promptDlg').close()");

  // The Quarantine tab shows and changes what the daemon enforces, each
  // change confirmed with the passkey like a trust edit. The approval page
  // takes over the tab, so the page is opened again after each change.
  Json qp = Json::parse(adminCall(auth, token, "GET", "/admin/api/quarantine-paths").body, nullptr, false);
  EXPECT_EQ(qp, Json::parse(R"({"total":1,"paths":[{"path":"/srv/qv-keys","sources":["user-added"]}]})")) << qp.dump();
  auto unknown = adminCall(auth, token, "GET", "/admin/api/no-such-route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no such admin API route\"}\n");
  const std::string qp_rows = "[...document.querySelectorAll('#qpRows tr')].map((r) => r.firstChild.textContent)";
  auto quarantineTab = [&] {
    b.Do({{"op", "goto"}, {"url", base + "/admin"}});
    b.Eval("selectTab('quarantine')");
  };
  quarantineTab();
  ASSERT_TRUE(b.Until(qp_rows + ".join() === '/srv/qv-keys'")) << b.Eval(qp_rows).dump();
  b.Eval("document.getElementById('qpInput').value = '/opt/qv-held'; document.getElementById('qpAdd').click()");
  r = b.Do({{"op", "click"}, {"url", promptURL(auth, token, "add quarantine path: /opt/qv-held")},
            {"button", "Confirm with passkey"}});
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  quarantineTab();
  ASSERT_TRUE(b.Until(qp_rows + ".join() === '/opt/qv-held,/srv/qv-keys'")) << b.Eval(qp_rows).dump();
  b.Eval("[...document.querySelectorAll('#qpRows tr')].find((r) => r.firstChild.textContent === '/srv/qv-keys')"
         ".querySelector('button.danger').click()");
  r = b.Do({{"op", "click"}, {"url", promptURL(auth, token, "remove quarantine path: /srv/qv-keys")},
            {"button", "Confirm with passkey"}});
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  quarantineTab();
  ASSERT_TRUE(b.Until(qp_rows + ".join() === '/opt/qv-held'")) << b.Eval(qp_rows).dump();
  qp = Json::parse(adminCall(auth, token, "GET", "/admin/api/quarantine-paths").body, nullptr, false);
  EXPECT_EQ(qp["total"], 1) << qp.dump();
  EXPECT_EQ(qp["paths"][0]["path"], "/opt/qv-held") << qp.dump();

  // Twelve open prompts: the tab icon reads "9+".
  std::vector<std::future<testing::Reply>> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back(change(auth, token, "POST", "/admin/api/profile", "{\"name\":\"p" + std::to_string(i) + "\"}"));
  }
  ASSERT_TRUE(b.Until("document.querySelectorAll('#inboxList .prompt').length === 12"));
  EXPECT_EQ(b.Eval("[document.getElementById('inboxCount').textContent, document.getElementById('favicon').dataset.count]"),
            Json({"12", "9+"}));

  // Every tab, light and dark, for a look.
  std::string shots = std::string(QV_BINARY_DIR) + "/admin-page-shots";
  ASSERT_TRUE(base::MakeDirs(shots, 0755));
  for (const char* tab : {"inbox", "sessions", "trust", "quarantine", "audit", "profiles", "config"}) {
    b.Eval(std::string("selectTab('") + tab + "')");
    for (bool dark : {false, true}) {
      r = b.Do({{"op", "shot"}, {"path", shots + "/" + tab + (dark ? "-dark" : "-light") + ".png"}, {"dark", dark}});
      EXPECT_GT(r.value("bytes", 0), 1000) << tab;
    }
  }

  // No request left the daemon's origin, and none tried to resolve a prompt.
  Json urls = b.Do({{"op", "requests"}})["urls"];
  ASSERT_GT(urls.size(), before);
  for (size_t i = before; i < urls.size(); ++i) {
    std::string s = urls[i];
    EXPECT_TRUE(s.starts_with(base + "/") || s.starts_with("data:") || s.starts_with("blob:" + base + "/")) << s;
    EXPECT_EQ(s.find("prompts/resolve"), std::string::npos) << s;
  }

  // A server on another port of this host, loaded in the same tab after the
  // admin page, receives no credential and its page can read none.
  {
    OtherServer other;
    for (const char* path : {"/admin", "/admin/api/config"}) {
      r = b.Do({{"op", "goto"}, {"url", "http://localhost:" + std::to_string(other.port) + path}});
      ASSERT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(b.Eval("document.cookie + JSON.stringify(Object.assign({}, sessionStorage)) +"
                       " JSON.stringify(Object.assign({}, localStorage))")
                    .get<std::string>()
                    .find(token),
                std::string::npos)
          << path;
    }
    auto heads = other.Heads();
    EXPECT_GE(heads.size(), 2u);
    for (auto& head : heads) {
      EXPECT_EQ(head.find(token), std::string::npos) << head;
      EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
    }
  }
  // Back in the same tab, the admin page still holds its token.
  b.Do({{"op", "goto"}, {"url", base + "/admin"}});
  EXPECT_TRUE(b.Until("document.querySelectorAll('#inboxList .prompt').length === 12"));
  EXPECT_EQ(b.Eval("location.href"), base + "/admin");

  // Stopping the daemon ends the open prompts.
  EXPECT_EQ(d.Stop(), 0) << d.Err();
  for (auto& f : many) EXPECT_NE(f.get().status, 204);
}

}  // namespace
}  // namespace quorvance::it_admin_page
