// The admin page served by `bridge serve`, in headless Chromium: a daemon
// picked among two, a trust path added on it (its confirmation listed in the
// inbox and answered on the page), an agent's prompt answered "Deny once",
// and a cross-site POST refused.

#include <gtest/gtest.h>

#include <future>
#include "base/jsonlib.h"
#include <string>

#include "base/strings.h"
#include "bridge_fixtures.h"
#include "browser_driver.h"

namespace quorvance::it_bridge_page {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Eventually;

class pageDriver : public testing::BrowserDriver {
 public:
  pageDriver() : BrowserDriver("admin_browser.js") {}
  Json Eval(const std::string& expr) { return Do({{"op", "eval"}, {"expr", expr}}).value("value", Json()); }
  bool Until(const std::string& expr) {
    return Eventually([&] { return Eval(expr) == Json(true); }, 60s, 50ms);
  }
};

TEST(BridgePage, PickDaemonAddTrustAnswerPromptRefuseCrossSite) {
  pageDriver b;
  ASSERT_TRUE(b.ready()) << "headless Chromium did not start";
  testing::BridgeHome home;
  testing::PinnedDaemon a(home.id.public_key), d(home.id.public_key);
  // Labels no fingerprint can begin with: a peer spec matches a label or a
  // fingerprint prefix, and "a" or "b" would collide with one daemon in 16.
  home.PinDaemon("one", a.key);
  home.PinDaemon("two", d.key);
  testing::Bridge br(home, {"--connect", "one@" + a.Addr(), "--connect", "two@" + d.Addr()});
  ASSERT_TRUE(br.WaitLog("connected_count=2")) << br.Log();
  ASSERT_TRUE(br.WaitLog("bridge admin UI listening")) << br.Log();
  ASSERT_TRUE(Eventually([&] { return d.Log().find("operator pusher registered") != std::string::npos; }));
  const std::string fb = d.Fingerprint();
  const std::string base = "http://" + br.Host();

  b.Do({{"op", "init"}, {"script", "window.setInterval = function () { return 0; };"}});
  b.Do({{"op", "goto"}, {"url", base + "/admin"}});
  ASSERT_TRUE(b.Until("!document.getElementById('peerSelect').hidden && "
                      "document.getElementById('peerSelect').options.length === 2"));
  // The bridge serves no audit export: its buttons are not offered.
  EXPECT_TRUE(b.Until("document.getElementById('reportRow').hidden"));
  // Pick daemon B.
  b.Eval("(() => { const s = document.getElementById('peerSelect'); s.value = '" + fb +
         "'; s.dispatchEvent(new Event('change')); return true; })()");

  // Add a trust path on B: B asks for confirmation, which comes back to the
  // page as a prompt and is allowed there.
  const std::string path = "/opt/qv-bridge-page/tool";
  b.Eval("(() => { document.querySelector('nav button[data-tab=trust]').click();"
         " document.getElementById('trustInput').value = '" + path + "';"
         " document.getElementById('trustAdd').click(); return true; })()");
  ASSERT_TRUE(b.Until("document.getElementById('promptDlg').open")) << br.Log() << d.Log();
  EXPECT_NE(b.Eval("document.getElementById('dlgTitle').textContent").get<std::string>().find("trust"),
            std::string::npos);
  // The confirmation is in the inbox too, like any prompt: a dialog closed
  // or missed leaves it there to answer.
  const std::string inboxHasIt =
      "[...document.querySelectorAll('#inboxList .prompt .title')].some((t) => t.textContent === 'add trust path') "
      "&& document.querySelector('#inboxList .prompt .detail').textContent === '" + path + "' "
      "&& document.getElementById('inboxCount').textContent === '1'";
  EXPECT_TRUE(b.Until(inboxHasIt)) << b.Eval("document.getElementById('inboxList').textContent");
  // A change to confirm offers approve and decline, nothing else.
  const std::string shownButtons =
      "[...document.querySelectorAll('#promptDlg button')].filter((x) => !x.hidden).map((x) => x.textContent)"
      ".join(',')";
  EXPECT_EQ(b.Eval(shownButtons).get<std::string>(), "Approve,Decline");
  b.Eval("(() => { [...document.querySelectorAll('#promptDlg button')].find((x) => x.dataset.policy === "
         "'allow-once').click(); return true; })()");
  auto trustOf = [&](const testing::PinnedDaemon& x) {
    return br.Do("GET", "/admin/api/trust?peer=" + x.Fingerprint()).body;
  };
  ASSERT_TRUE(Eventually([&] { return trustOf(d).find(path) != std::string::npos; })) << trustOf(d) << d.Log();
  EXPECT_EQ(trustOf(a).find(path), std::string::npos) << "the change landed on the daemon picked";
  // B records the approval with its approver, the console, as the admin
  // page's is recorded, then the change made.
  const std::string console = transport::peers::ShortFingerprint(home.id.public_key);
  const std::vector<std::string> want = {"admin.approved by " + console, "trust.add by " + console};
  std::vector<std::string> recorded;
  EXPECT_TRUE(Eventually([&] {
    recorded.clear();
    for (const auto& line : base::Split(base::ReadFile(d.dir.Join("state/audit.log")).value_or(""), "\n")) {
      Json e = Json::parse(line, nullptr, false);
      if (e.is_object() && e.value("target", "") == path) {
        recorded.push_back(e.value("kind", "") + " by " + e.value("actor", ""));
      }
    }
    return recorded == want;
  })) << base::Join(recorded, "; ");
  ASSERT_TRUE(b.Until("!document.getElementById('promptDlg').open"));
  EXPECT_TRUE(b.Until("document.getElementById('inboxCount').textContent === '0'"))
      << b.Eval("document.getElementById('inboxList').textContent");

  // An agent's prompt on B, answered "Deny once" on the page.
  testing::Sleeper agent;
  auto reply = std::async(std::launch::async, [&] {
    return testing::Call(d.port, testing::Request("POST", "/v0/permission",
                                                  "{\"pid\":" + std::to_string(agent.pid) +
                                                      ",\"scope\":\"file.write\",\"target\":\"/opt/qv-bridge-page/x\"}"));
  });
  ASSERT_TRUE(b.Until("document.getElementById('promptDlg').open")) << br.Log();
  EXPECT_EQ(b.Eval(shownButtons).get<std::string>(), "Allow once,Deny once,Trust,Quarantine");
  b.Eval("(() => { [...document.querySelectorAll('#promptDlg button')].find((x) => x.textContent === 'Deny once')"
         ".click(); return true; })()");
  auto r = reply.get();
  EXPECT_EQ(r.status, 403) << r.body;

  // Another origin's POST (here the same bridge under another name) is
  // refused before it reaches a daemon.
  const std::string cross = "/opt/qv-bridge-page/cross";
  b.Eval("fetch('http://localhost:" + std::to_string(br.port) + "/admin/api/trust?peer=" + fb +
         "', {method: 'POST', mode: 'no-cors', body: JSON.stringify({path: '" + cross + "'})}).then(() => true, () => true)");
  // Answered after the fetch settled: nothing can arrive later.
  EXPECT_EQ(trustOf(d).find(cross), std::string::npos) << trustOf(d);
  auto direct = br.Do("POST", "/admin/api/trust?peer=" + fb, "{\"path\":\"" + cross + "\"}",
                      "Origin: http://localhost:" + std::to_string(br.port) + "\r\n");
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "{\"error\":\"cross-origin request refused\",\"code\":\"cross_origin\"}\n");
}

}  // namespace
}  // namespace quorvance::it_bridge_page
