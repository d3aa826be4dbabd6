// The peer link of a real `quorvance serve`: a console written here with the
// project's own transport code pairs through the pairing window and answers
// the prompts of agents' permission requests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "console.h"
#include "runner.h"
#include "transport/peers/peers.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Eventually;
using testing::Request;
using transport::mux::Op;

// `quorvance serve` with the no-op enforcer and the peer listener on free
// loopback ports; prepare runs on the state directory before the start.
class Daemon {
 public:
  explicit Daemon(const std::function<void(const std::string& state)>& prepare = {}) {
    port = testing::FreePort();
    noise_port = testing::FreePort();
    (void)base::MakeDirs(dir.Join("state"), 0750);
    if (prepare) prepare(dir.Join("state"));
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: noop\nnoise_listen: 127.0.0.1:" + std::to_string(noise_port) + "\n", 0644);
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         dir.Join("stderr"));
    EXPECT_TRUE(WaitLog("noise listener up")) << Log();
    EXPECT_TRUE(Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms));
    key = testing::DaemonKey(dir.Join("state"));
  }
  ~Daemon() { Stop(); }
  // SIGTERM, then the exit status.
  int Stop() {
    if (pid <= 0) return status;
    status = testing::Terminate(pid);
    pid = -1;
    return status;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  bool WaitLog(const std::string& text, size_t times = 1) const {
    return Eventually(
        [&] {
          std::string log = Log();
          size_t n = 0;
          for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
          return n >= times;
        },
        60s, 20ms);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(noise_port); }

  base::TempDir dir;
  int port = 0, noise_port = 0;
  pid_t pid = -1;
  int status = -1;
  std::string key;
};

TEST(Peer, PairingWindowPinsTheFirstConsole) {
  Daemon d;
  ASSERT_EQ(d.key.size(), 32u) << d.Log();
  testing::Console first, second;

  auto open = [&](int secs) {
    return Call(d.port, Request("POST", "/v0/pair-window", "{\"duration_seconds\":" + std::to_string(secs) + "}"));
  };
  auto a = open(600), b = open(300);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.body, a.body) << "a shorter open keeps the end";

  auto status = std::async(std::launch::async, [&] { return Call(d.port, Request("GET", "/v0/pair-window/status")); });
  ASSERT_TRUE(d.WaitLog("waiting for a console to pair")) << d.Log();
  ASSERT_TRUE(first.Dial(d.Addr(), d.key));
  auto st = status.get();
  ASSERT_EQ(st.status, 200);
  auto j = nlohmann::json::parse(st.body);
  EXPECT_EQ(j["state"], "paired");
  EXPECT_EQ(j["fingerprint"], transport::peers::ShortFingerprint(first.key()));
  std::string label = j["label"];
  EXPECT_TRUE(label.starts_with("auto-paired@127.0.0.1:")) << label;

  auto pinned = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(pinned);
  auto found = (*pinned)->FindByPubkey(first.key());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, "bridge");
  EXPECT_EQ(found->label, label);
  EXPECT_TRUE(d.WaitLog("TOFU auto-pinned bridge")) << d.Log();

  EXPECT_FALSE(second.Dial(d.Addr(), d.key)) << "the window closed with the first pairing";
  // The pinned console is served as an operator's: a health echo.
  auto echo = first.router().Request(base::testing::Bounded(), Op::kHealth, "hi");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "hi");
}

TEST(Peer, PermissionPromptIsAnsweredByTheConsoleItWentTo) {
  testing::Console c1, c2;
  Daemon d([&](const std::string& state) {
    testing::Pin(state, c1, "one");
    testing::Pin(state, c2, "two");
  });
  ASSERT_TRUE(c1.Dial(d.Addr(), d.key));
  ASSERT_TRUE(c2.Dial(d.Addr(), d.key));
  ASSERT_TRUE(d.WaitLog("operator pusher registered", 2)) << d.Log();
  testing::Sleeper agent;

  struct Case {
    const char* word;
    int status;
    bool approved;
    std::string audit_kind;
  } cases[] = {{"allow-once", 200, true, "approved.once"}, {"deny-once", 403, false, "denied"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.word);
    std::string target = "/opt/quorvance-peer-test/" + std::string(c.word);
    const size_t before1 = c1.Pushes(Op::kPromptPush).size(), before2 = c2.Pushes(Op::kPromptPush).size();
    auto reply = std::async(std::launch::async, [&] {
      return Call(d.port, Request("POST", "/v0/permission",
                                  "{\"pid\":" + std::to_string(agent.pid) + ",\"scope\":\"file.write\",\"target\":\"" +
                                      target + "\"}"));
    });
    // Whichever console was picked gets the push.
    testing::Console* prompted = nullptr;
    ASSERT_TRUE(Eventually([&] {
      if (c1.Pushes(Op::kPromptPush).size() > before1) prompted = &c1;
      if (c2.Pushes(Op::kPromptPush).size() > before2) prompted = &c2;
      return prompted != nullptr;
    })) << d.Log();
    testing::Console* other = prompted == &c1 ? &c2 : &c1;
    auto push = prompted->Pushes(Op::kPromptPush).back();
    EXPECT_EQ(push.stream_id, 0u);
    auto p = nlohmann::json::parse(push.payload);
    EXPECT_EQ(p["kind"], "runtime");
    std::string id = p["prompt_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;

    // The console that was not asked cannot settle it.
    other->Resolve(id, "allow-once");
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    prompted->Resolve(id, c.word);
    auto r = reply.get();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["approved"], c.approved) << r.body;

    // Every console hears the verdict.
    for (testing::Console* con : {&c1, &c2}) {
      ASSERT_TRUE(Eventually([&] { return con->Pushes(Op::kPromptResolve).size() > i; }));
      EXPECT_EQ(con->Pushes(Op::kPromptResolve)[i].payload,
                R"({"prompt_id":")" + id + R"(","policy":")" + c.word + R"("})");
    }
    // And the decision is in the audit log.
    ASSERT_TRUE(Eventually([&] {
      auto log = base::ReadFile(d.dir.Join("state/audit.log")).value_or("");
      for (size_t at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) {
        size_t bol = log.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        auto line = nlohmann::json::parse(log.substr(bol, log.find('\n', at) - bol), nullptr, false);
        if (!line.is_discarded() && line.value("kind", "") == c.audit_kind) return true;
      }
      return false;
    })) << base::ReadFile(d.dir.Join("state/audit.log")).value_or("");
  }
}

TEST(Peer, StopEndsEveryConnectionAndAnOpenPromptRefuses) {
  testing::Console c;
  Daemon d([&](const std::string& state) { testing::Pin(state, c, "one"); });
  ASSERT_TRUE(c.Dial(d.Addr(), d.key));
  ASSERT_TRUE(d.WaitLog("operator pusher registered")) << d.Log();
  testing::Sleeper agent;
  auto reply = std::async(std::launch::async, [&] {
    return Call(d.port, Request("POST", "/v0/permission",
                                "{\"pid\":" + std::to_string(agent.pid) +
                                    ",\"scope\":\"file.write\",\"target\":\"/opt/quorvance-peer-test/stop\"}"));
  });
  ASSERT_TRUE(c.WaitPush(Op::kPromptPush)) << d.Log();
  int st = d.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << d.Log();
  EXPECT_TRUE(c.router().Done().WaitFor(60s));
  std::string log = d.Log();
  EXPECT_NE(log.find("noise connection closed"), std::string::npos) << log;
  // The waiting prompt ended unanswered: nothing was approved.
  EXPECT_EQ(log.find("preauth recorded"), std::string::npos) << log;
  (void)reply.get();  // the caller was answered, not left hanging
}

}  // namespace
}  // namespace quorvance
