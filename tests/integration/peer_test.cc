// The peer link of a real `quorvance serve`: a console written here with the
// project's own transport code pairs through the pairing window and answers
// the prompts of agents' permission requests.

#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include "base/jsonlib.h"
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "console.h"
#include "crypto/crypto.h"
#include "runner.h"
#include "transport/dial/dial.h"
#include "transport/listener/listener.h"
#include "transport/noise/handshake.h"
#include "transport/peers/peers.h"

namespace quorvance::it_peer {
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

  const std::string secret = crypto::RandomBytes(16);
  auto open = [&](int secs) {
    return Call(d.port, Request("POST", "/v0/pair-window",
                                "{\"duration_seconds\":" + std::to_string(secs) + ",\"secret\":\"" +
                                    base::Base64Encode(secret) + "\"}"));
  };
  auto a = open(600), b = open(300);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.body, a.body) << "a shorter open keeps the end";

  auto status = std::async(std::launch::async, [&] { return Call(d.port, Request("GET", "/v0/pair-window/status")); });
  ASSERT_TRUE(d.WaitLog("waiting for a console to pair")) << d.Log();
  ASSERT_TRUE(first.Pair(d.Addr(), d.key, secret));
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

  EXPECT_FALSE(second.Pair(d.Addr(), d.key, secret)) << "the window closed with the first pairing";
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
    std::string audit_reason;
  } cases[] = {{"allow-once", 200, true, "approved.once", "allow-once"},
               // The console's refusal is recorded as the refusal it is.
               {"deny-once", 403, false, "denied.once", "deny-once"}};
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
        if (!line.is_discarded() && line.value("kind", "") == c.audit_kind &&
            line.value("reason", "") == c.audit_reason) {
          return true;
        }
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

// The number of threads of a process, from /proc.
int threadsOf(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

// A TCP connection to the daemon's peer port from another loopback address.
int connectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Peer, AReplayedFirstHandshakeMessageMakesNoConsole) {
  testing::Console real;
  Daemon d([&](const std::string& state) { testing::Pin(state, real, "real"); });
  // The first handshake message of the pinned console, as recorded off the
  // wire: it names the console's key, and anyone can send it again.
  auto hs = transport::noise::Handshake::Initiator(
      transport::noise::kPrologue, {real.identity().private_key, real.identity().public_key}, d.key);
  ASSERT_TRUE(hs);
  auto msg1 = hs->WriteMessage({});
  ASSERT_TRUE(msg1);
  std::string frame(4, '\0');
  base::PutBE32(frame.data(), static_cast<uint32_t>(msg1->size()));
  frame += *msg1;

  // Components started after the listener may still be making their
  // threads: count from the moment the number holds still.
  int before = threadsOf(d.pid);
  ASSERT_GT(before, 0);
  for (int settled = 0; settled < 120; ++settled) {
    std::this_thread::sleep_for(500ms);
    int now = threadsOf(d.pid);
    if (now == before) break;
    before = now;
  }
  std::vector<int> replays;
  int most = before;
  for (int i = 0; i < 300; ++i) {
    int fd = connectFrom("127.0.0.2", d.noise_port);
    ASSERT_GE(fd, 0) << i;
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    replays.push_back(fd);
    if (i % 10 == 0) most = std::max(most, threadsOf(d.pid));
  }
  most = std::max(most, threadsOf(d.pid));
  // Handshakes waiting for a first message the replayer cannot write are
  // capped per source; nothing else grows.
  // The margin stays below the global handshake cap, so a per-source cap
  // that stopped working still shows.
  static_assert(transport::dial::kMaxHandshakesPerSource + 32 < transport::dial::kMaxConcurrentHandshakes);
  EXPECT_LE(most, before + transport::dial::kMaxHandshakesPerSource + 32) << "threads before: " << before;

  // While they are held, none of them is a console a prompt could go to.
  std::string log = d.Log();
  EXPECT_EQ(log.find("operator pusher registered"), std::string::npos) << log;
  EXPECT_EQ(log.find("prompt pushed to bridge"), std::string::npos) << log;

  // The daemon closes every replay: at the handshake's deadline, or at once
  // over the per-source cap.
  for (int fd : replays) {
    bool ended = Eventually([&] {
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return false;
      return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    });
    EXPECT_TRUE(ended);
    close(fd);
  }
  // The first is answered and fails at the key confirmation, the others as
  // replays; refusals are logged at most once a minute, so only the first
  // line is certain.
  EXPECT_TRUE(d.WaitLog("noise accept failed (transient; listener continues)")) << d.Log();
  // The console that holds the keys is served as before.
  ASSERT_TRUE(real.Dial(d.Addr(), d.key)) << d.Log();
  EXPECT_TRUE(d.WaitLog("operator pusher registered")) << d.Log();

  // 64 connections from 8 addresses that send nothing, each opened again
  // as soon as the daemon drops it: silent, they hold no handshake slot,
  // and the pinned console gets through.
  constexpr int kHeld = transport::dial::kMaxConcurrentHandshakes;
  static_assert(kHeld / transport::dial::kMaxHandshakesPerSource == 8);
  std::vector<int> held(kHeld, -1);
  auto hold = [&](int i) {
    std::string from = "127.0.0." + std::to_string(10 + i / transport::dial::kMaxHandshakesPerSource);
    held[i] = connectFrom(from.c_str(), d.noise_port);
  };
  for (int i = 0; i < kHeld; ++i) hold(i);
  std::atomic<bool> done{false};
  std::jthread holder([&] {
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (!done && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < kHeld; ++i) {
        if (held[i] < 0) hold(i);
      }
      std::vector<pollfd> p;
      for (int fd : held) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (int i = 0; i < kHeld; ++i) {
        if (p[i].fd < 0 || !p[i].revents) continue;
        char buf[64];
        if (recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        close(p[i].fd);
        hold(i);
      }
    }
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    testing::Console again(real.identity());
    if (again.Dial(d.Addr(), d.key)) ++served;
  }
  done = true;
  holder.join();
  for (int fd : held) {
    if (fd >= 0) close(fd);
  }
  EXPECT_GE(served, 5) << d.Log();
}

TEST(Peer, ARevokedConsoleIsClosedAtOnceAndStaysRevoked) {
  testing::Console c, next;
  Daemon d([&](const std::string& state) { testing::Pin(state, c, "lap"); });
  ASSERT_TRUE(c.Dial(d.Addr(), d.key)) << d.Log();
  ASSERT_TRUE(d.WaitLog("operator pusher registered")) << d.Log();

  std::map<std::string, std::string> env{{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                         {"HOME", d.dir.Join("home")},
                                         {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")},
                                         {"PATH", "/usr/bin:/bin"}};
  std::string fp = transport::peers::ShortFingerprint(c.key());
  auto revoke = base::RunProcess(
      base::RunOptions{.argv = {testing::kBinary, "pair", "revoke", fp}, .env = env, .timeout = 60s});
  ASSERT_TRUE(revoke && revoke->exit_code == 0) << (revoke ? revoke->err : revoke.error().message());
  // The daemon closes the link itself: the console sends nothing more.
  ASSERT_TRUE(c.router().Done().WaitFor(60s)) << d.Log();
  EXPECT_TRUE(d.WaitLog("pinned peer revoked; connection closed")) << d.Log();
  EXPECT_FALSE(c.Dial(d.Addr(), d.key)) << "no longer admitted";

  // The daemon's next pin keeps the revocation: it writes what is on disk.
  const std::string secret = crypto::RandomBytes(16);
  auto opened = Call(d.port, Request("POST", "/v0/pair-window",
                                     "{\"duration_seconds\":600,\"secret\":\"" + base::Base64Encode(secret) + "\"}"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(next.Pair(d.Addr(), d.key, secret)) << d.Log();
  auto store = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(store);
  auto pinned = (*store)->List();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].pubkey, next.key());
}

TEST(Peer, AConsoleThatStopsReadingHoldsUpNoOtherConsole) {
  testing::Console good;
  auto stalled_id = *transport::noise::GenerateIdentity();
  Daemon d([&](const std::string& state) {
    testing::Pin(state, good, "good");
    auto s = transport::peers::Store::Open(state + "/peers.yaml");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add({.kind = "bridge", .label = "stalled", .pubkey = stalled_id.public_key}));
  });
  ASSERT_TRUE(good.Dial(d.Addr(), d.key));
  ASSERT_TRUE(d.WaitLog("operator pusher registered")) << d.Log();

  // A console with a small receive buffer that asks for large echoes and
  // never reads them: the daemon's writes to it stop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(d.noise_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto conn = transport::noise::Dial(std::make_unique<transport::noise::FdConn>(fd, "daemon"), stalled_id, d.key);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string big(60000, 'x');
  uint32_t sid = 0;
  auto ask = [&] {
    auto f = transport::mux::Marshal(Op::kHealth, ++sid, big);
    return f && (*conn)->Send(*f);
  };
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ask());
  ASSERT_TRUE(d.WaitLog("operator pusher registered", 2)) << d.Log();

  // An agent's prompt goes to the console that reads; its answer, and the
  // verdict every console is told, wait on nobody.
  testing::Sleeper agent;
  auto start = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] {
    return Call(d.port, Request("POST", "/v0/permission",
                                "{\"pid\":" + std::to_string(agent.pid) +
                                    ",\"scope\":\"file.write\",\"target\":\"/opt/quorvance-peer-test/stall\"}"));
  });
  auto push = good.WaitPush(Op::kPromptPush);
  ASSERT_TRUE(push) << d.Log();
  good.Resolve(nlohmann::json::parse(push->payload)["prompt_id"], "allow-once");
  auto r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, transport::listener::kDefaultWriteDeadline)
      << "the answer waited on the stalled console";

  // The stalled link is closed once its write is past the deadline (or,
  // should the daemon's socket buffer still have held every echo, once more
  // requests overflow its queue), and the closing is audited.
  if (!Eventually([&] { return d.Log().find("peer link closed") != std::string::npos; },
                  std::chrono::duration_cast<std::chrono::milliseconds>(3 * transport::listener::kDefaultWriteDeadline),
                  100ms)) {
    for (int i = 0; i < 2000 && ask(); ++i) {
    }
  }
  ASSERT_TRUE(d.WaitLog("peer link closed")) << d.Log();
  std::string target = transport::peers::ShortFingerprint(stalled_id.public_key);
  EXPECT_TRUE(Eventually([&] {
    auto log = base::ReadFile(d.dir.Join("state/audit.log")).value_or("");
    for (const auto& line : base::Split(log, "\n")) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("kind", "") == "peer.link.closed" && j.value("target", "") == target) return true;
    }
    return false;
  })) << base::ReadFile(d.dir.Join("state/audit.log")).value_or("");
  // The console that reads is still served.
  auto echo = good.router().Request(base::testing::Bounded(), Op::kHealth, "still");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "still");
}

}  // namespace
}  // namespace quorvance::it_peer
