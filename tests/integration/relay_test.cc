// The organisation relay through the real binary: an operator enables the
// relay role on one daemon; another daemon, named in its roster, listens
// through it; consoles reach that daemon through the relay with the same
// Noise link and the same admission as a direct connection.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <iostream>
#include <sstream>
#include "base/jsonlib.h"
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "console.h"
#include "org/codec.h"
#include "org/sign.h"
#include "org/testing.h"
#include "runner.h"
#include "transport/passwayrelay/cert.h"
#include "transport/passwayrelay/testing.h"
#include "transport/relaytransit/mailbox.h"
#include "transport/relaytransit/transit.h"

namespace quorvance::it_relay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Call;
using testing::Eventually;
using transport::mux::Op;

// Seconds from now for a grant that must outlive one more set-up like the
// two that took `two` (and the checks between), yet run out soon after:
// three such set-ups and a little, never less than ten seconds.
int64_t ExpiryMargin(std::chrono::steady_clock::duration two) {
  auto one = std::chrono::ceil<std::chrono::seconds>(two / 2).count();
  return std::max<int64_t>(10, 3 * one + 3);
}

// `quorvance serve` on the state directory under root (kept across
// restarts), with the no-op enforcer and free loopback ports.
class Daemon {
 public:
  Daemon(const std::string& root, const std::function<void(const std::string& state)>& prepare = {},
         std::map<std::string, std::string> env = {})
      : root_(root) {
    port = testing::FreePort();
    noise_port = testing::FreePort();
    (void)base::MakeDirs(State(), 0750);
    if (prepare) prepare(State());
    (void)base::WriteFileAtomic(root_ + "/serve.yaml",
                                "enforcer: noop\nnoise_listen: 127.0.0.1:" + std::to_string(noise_port) + "\n", 0644);
    (void)::unlink((root_ + "/stderr").c_str());
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         Env(std::move(env)), root_ + "/stderr");
    EXPECT_TRUE(WaitLog("noise listener up")) << Log();
    key = testing::DaemonKey(State());
  }
  ~Daemon() { testing::Terminate(pid); }
  std::string State() const { return root_ + "/state"; }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> env) const {
    env.insert({{"QUORVANCE_STATE_DIR", State()},
                {"HOME", root_ + "/home"},
                {"QUORVANCE_SERVE_CONFIG", root_ + "/serve.yaml"}});
    return env;
  }
  std::string Log() const { return base::ReadFile(root_ + "/stderr").value_or(""); }
  size_t Count(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, size_t times = 1) const {
    return Eventually([&] { return Count(text) >= times; }, 60s, 20ms);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(noise_port); }

  int port = 0, noise_port = 0;
  pid_t pid = -1;
  std::string key;

 private:
  std::string root_;
};

base::RunResult Shell(const std::string& cmd) {
  auto r = base::RunProcess(base::RunOptions{.argv = {"/bin/sh", "-c", cmd}, .timeout = 60s});
  EXPECT_TRUE(r);
  return r.value_or(base::RunResult{});
}

std::string Healthz(int port) {
  return Shell("curl -sk --max-time 20 https://127.0.0.1:" + std::to_string(port) + "/healthz").out;
}

// The leaf the relay presents, as PEM.
std::string ServedCert(int port) {
  return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " </dev/null 2>/dev/null | openssl x509")
      .out;
}

mode_t Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

json askRelay(testing::Console& c, Op op, const std::string& payload) {
  auto r = c.router().Request(base::testing::Bounded(), op, payload);
  EXPECT_TRUE(r);
  return r ? json::parse(r->payload, nullptr, false) : json();
}

TEST(Relay, EnableRestartDisableThroughTheBinary) {
  base::TempDir root;
  testing::Console ops;
  auto a = transport::passwayrelay::NewSelfSigned().value();
  auto b = transport::passwayrelay::NewSelfSigned().value();
  const int port = testing::FreePort();
  std::string cert;
  {
    Daemon d(root.path(), [&](const std::string& s) { testing::Pin(s, ops, "ops"); });
    ASSERT_TRUE(ops.Dial(d.Addr(), d.key)) << d.Log();
    struct Case {
      std::string payload, error;
    } bad[] = {
        {R"({"port":0})", "invalid port"},
        {R"({"port":70000})", "invalid port"},
        {"not json", "invalid port"},
        {json{{"port", port}, {"cert", base::Base64Encode(a.first)}, {"key", base::Base64Encode(b.second)}}.dump(),
         "load relay cert/key: "},
    };
    for (const Case& c : bad) {
      SCOPED_TRACE(c.payload);
      json reply = askRelay(ops, Op::kPasswayEnable, c.payload);
      EXPECT_NE(reply.value("error", "").find(c.error), std::string::npos) << reply.dump();
      EXPECT_EQ(Healthz(port), "") << "a failed enable leaves no server running";
    }
    json reply = askRelay(ops, Op::kPasswayEnable, json{{"port", port}}.dump());
    ASSERT_EQ(reply.value("path", ""), "/v1") << reply.dump() << d.Log();
    cert = *base::Base64Decode(reply.value("cert", ""));
    for (auto f : {"passway-host.json", "passway-cert.pem", "passway-key.pem"}) {
      EXPECT_EQ(Mode(d.State() + "/" + f), 0600u) << f;
    }
    EXPECT_EQ(Healthz(port), "ok");
    EXPECT_EQ(ServedCert(port), cert);
    // The certificate as an outside tool reads it.
    std::string text = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                             " </dev/null 2>/dev/null | openssl x509 -noout -subject -enddate -text")
                           .out;
    EXPECT_NE(text.find("CN = quorvance-passway-relay"), std::string::npos) << text;
    EXPECT_NE(text.find("id-ecPublicKey"), std::string::npos);
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
    auto end_year = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " </dev/null 2>/dev/null | openssl x509 -noout -enddate | grep -o '[0-9]\\{4\\} GMT'")
                        .out;
    auto now_year = Shell("date -u +%Y").out;
    EXPECT_EQ(std::stoi(end_year), std::stoi(now_year) + 10) << end_year;
    EXPECT_TRUE(d.WaitLog("passway relay key is stored unsealed"));

    // An independent WebSocket client against the daemon's relay.
    ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/cert.pem", cert, 0600));
    auto py = Shell("/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/tests/integration/relay_client.py " +
                    std::to_string(port) + " " + root.path() + "/cert.pem 2>&1");
    EXPECT_EQ(py.out, "ok\n");
  }
  Daemon d(root.path());
  ASSERT_TRUE(d.WaitLog("passway relay re-hosted after restart")) << d.Log();
  EXPECT_EQ(ServedCert(port), cert);
  testing::Console again;
  ASSERT_TRUE(again.Dial(d.Addr(), d.key) == false) << "an unpinned console is not admitted";
  ASSERT_TRUE(ops.Dial(d.Addr(), d.key));
  EXPECT_EQ(askRelay(ops, Op::kPasswayDisable, ""), json::object());
  for (auto f : {"passway-host.json", "passway-cert.pem", "passway-key.pem"}) {
    EXPECT_FALSE(base::FileExists(d.State() + "/" + f)) << f;
  }
  EXPECT_EQ(Healthz(port), "");
}

// A console's end of a relayed link, whose reads can be slowed down.
class Throttled : public transport::noise::RawConn {
 public:
  Throttled(std::unique_ptr<transport::relaytransit::Conn> c, double bytes_per_sec)
      : c_(std::move(c)), rate_(bytes_per_sec), start_(std::chrono::steady_clock::now()) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = c_->Read(buf, std::min<size_t>(n, 16384));
    if (r && rate_ > 0) {
      read_ += *r;
      auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(read_ / rate_));
      std::this_thread::sleep_until(due);
    }
    return r;
  }
  base::Status Write(std::string_view d) override { return c_->Write(d); }
  base::Status Close() override { return c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<transport::relaytransit::Conn> c_;
  double rate_;
  std::chrono::steady_clock::time_point start_;
  double read_ = 0;
};

struct RelayedConsole {
  transport::noise::Identity id = *transport::noise::GenerateIdentity();
  std::unique_ptr<transport::mux::Router> router;
  std::mutex mu;
  std::vector<transport::mux::Frame> pushes;  // guarded by mu

  // The pushes of op for one stream id: what its field (data decoded).
  std::string Pushed(Op op, const std::string& sid, const std::string& field) {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& f : pushes) {
      auto j = json::parse(f.payload, nullptr, false);
      if (f.op != op || !j.is_object() || j.value("stream_id", "") != sid) continue;
      std::string v = j.value(field, "");
      out += field == "data" ? base::Base64Decode(v).value_or("") : v + "\n";
    }
    return out;
  }

  base::Status Dial(const std::string& url, const std::string& key, const std::string& pin, double rate = 0) {
    auto raw = transport::relaytransit::Dial(base::testing::Bounded(), url, key, pin);
    if (!raw) return base::Fail(raw.error());
    // A refused initiator hears nothing back through the relay.
    (*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto* c = raw->get();
    auto conn = transport::noise::Dial(std::make_unique<Throttled>(std::move(*raw), rate), id, key);
    if (!conn) return base::Fail(conn.error());
    c->SetReadDeadline(std::nullopt);
    router = transport::mux::NewRouter(transport::mux::New(std::move(*conn)), [this](transport::mux::Frame f) {
      std::lock_guard lock(mu);
      pushes.push_back(std::move(f));
    });
    return {};
  }
};

// Daemon a hosts the relay; daemon b, whose roster names a as the relay,
// listens through it and has the console key pinned.
struct RelayedOrg {
  explicit RelayedOrg(const std::string& console_key) {
    a = std::make_unique<Daemon>(ra.path(), [&](const std::string& s) {
      ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-host.json", json{{"port", relay_port}}.dump(), 0600));
      ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-cert.pem", pair.first, 0600));
      ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-key.pem", pair.second, 0600));
    });
    EXPECT_TRUE(a->WaitLog("passway relay re-hosted after restart")) << a->Log();
    EXPECT_EQ(a->key.size(), 32u);
    // b's terminals run `quorvance sandbox ... -- <agent>` as the agent alone.
    (void)base::MakeDirs(rb.Join("bin"), 0755);
    (void)base::WriteFileAtomic(rb.Join("bin/quorvance"),
                                "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n", 0755);
    const char* path = std::getenv("PATH");
    b = std::make_unique<Daemon>(rb.path(), [&](const std::string& s) {
      auto store = transport::peers::Store::Open(s + "/peers.yaml");
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->Add(transport::peers::Peer{.kind = "bridge", .label = "laptop", .pubkey = console_key}));
      org::testing::OrgFixture f;
      auto m = f.MakeMachine("relay-a", a->key, f.admin);
      m.relay_url = url;
      m.relay_cert = pair.first;
      m.relay_leader = true;
      ASSERT_TRUE(org::Sign(m, f.admin.private_key));
      f.roster.machines->push_back(m);
      ASSERT_TRUE(base::WriteFileAtomic(s + "/org-roster.cbor", org::Encode(f.roster), 0600));
    }, std::map<std::string, std::string>{{"PATH", rb.Join("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_TRUE(b->WaitLog("passway reachable via relay")) << b->Log();
  }

  base::TempDir ra, rb;
  std::pair<std::string, std::string> pair = transport::passwayrelay::NewSelfSigned().value();
  const int relay_port = testing::FreePort();
  const std::string url = "wss://127.0.0.1:" + std::to_string(relay_port) + "/v1";
  std::unique_ptr<Daemon> a, b;
};

TEST(Relay, TwoDaemonsThroughTheRelay) {
  RelayedConsole laptop;
  RelayedOrg org(laptop.id.public_key);
  if (::testing::Test::HasFailure()) return;
  Daemon& b = *org.b;
  const std::string& url = org.url;
  const auto& pair = org.pair;

  // The pinned console reaches b through a, with a reader held to 10 MB/s.
  ASSERT_TRUE(laptop.Dial(url, b.key, pair.first, 10e6));
  auto echo = laptop.router->Request(base::testing::Bounded(), Op::kHealth, "hi");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->payload, "hi");
  EXPECT_TRUE(b.WaitLog("relay noise connection established"));

  // 64 MiB out and back, several requests in flight, every byte checked.
  constexpr size_t kChunk = 60'000;
  constexpr size_t kTotal = 64u << 20;
  constexpr int kWorkers = 4;
  std::atomic<size_t> sent{0};
  std::atomic<bool> bad{false};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i = w;; i += kWorkers) {
          if (sent.fetch_add(kChunk) >= kTotal) return;
          std::string payload(kChunk, static_cast<char>('a' + i % 26));
          payload[0] = static_cast<char>(i);
          auto r = laptop.router->Request(base::testing::Bounded(), Op::kHealth, payload);
          if (!r || r->payload != payload) {
            bad = true;
            return;
          }
        }
      });
    }
  }
  EXPECT_FALSE(bad.load());

  // Neither an unpinned, unlisted key nor the open pairing window admits a
  // relayed console.
  auto win = Call(b.port, testing::Request("POST", "/v0/pair-window",
                                                    R"({"duration_seconds":600,"secret":"MDEyMzQ1Njc4OWFiY2RlZg=="})"));
  ASSERT_EQ(win.status, 200) << win.body;
  RelayedConsole stranger;
  EXPECT_FALSE(stranger.Dial(url, b.key, pair.first));
  EXPECT_TRUE(b.WaitLog("relay noise handshake failed (transient)")) << b.Log();
  auto pinned = transport::peers::Store::Open(b.State() + "/peers.yaml");
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)->List().size(), 1u);

  // Relayed member links follow the roster as direct ones do. Each member
  // keeps a terminal running on a link that then sends nothing: its tomb,
  // or its only grant's expiry, closes the link within seconds; a narrowed
  // grant ends the terminal it no longer covers and keeps the link.
  enum class Change { kTomb, kNarrow, kExpire };
  struct Case {
    const char* name;
    Change change;
    crypto::Ed25519KeyPair key;
    std::unique_ptr<RelayedConsole> c = std::make_unique<RelayedConsole>();
    org::Grant grant;
  };
  Case cases[] = {{"tomb", Change::kTomb, org::testing::KeyFromSeed(21)},
                  {"narrowed", Change::kNarrow, org::testing::KeyFromSeed(22)},
                  {"expiring", Change::kExpire, org::testing::KeyFromSeed(23)}};
  org::testing::OrgFixture f;  // the organisation of b's roster
  f.roster.machines->push_back(f.MakeMachine("box-b", b.key, f.admin));
  auto admit = [&](Case& c, int64_t expires) {
    f.roster.members->push_back(f.MakeMember(c.name, c.key, c.c->id.public_key));
    c.grant = f.MakeGrant({c.key.public_key}, {"machine:box-b", "pi:anthropic"}, "", "", expires);
    f.roster.grants->push_back(c.grant);
  };
  auto push = [&](const org::Roster& r) {
    auto got = laptop.router->Request(base::testing::Bounded(), Op::kOrgPush, *org::EncodeRosterGz(r));
    return got ? json::parse(got->payload, nullptr, false).value("members", -1) : -1;
  };
  auto connect = [&](Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.c->Dial(url, b.key, pair.first)) << b.Log();
    ASSERT_TRUE(c.c->router->Push(Op::kPtyOpen, R"({"stream_id":"t","kind":"sandbox","agent":"cat"})"));
    ASSERT_TRUE(c.c->router->Push(
        Op::kPtyData, json{{"stream_id", "t"}, {"data", base::Base64Encode("running\n")}}.dump()));
    ASSERT_TRUE(Eventually([&] { return c.c->Pushed(Op::kPtyData, "t", "data").find("running") != std::string::npos; },
                           60s))
        << c.c->Pushed(Op::kPtyClose, "t", "reason") << b.Log();
  };
  admit(cases[0], 0);
  admit(cases[1], 0);
  ASSERT_EQ(push(f.roster), 2) << b.Log();
  const auto set_up = std::chrono::steady_clock::now();
  for (auto* c : {&cases[0], &cases[1]}) {
    connect(*c);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The expiring grant is made once the others are up, to run out a few of
  // their set-up times after: the wait is for its own set-up and the checks
  // before it, not for all of them at their slowest.
  const int64_t expires =
      static_cast<int64_t>(std::time(nullptr)) + ExpiryMargin(std::chrono::steady_clock::now() - set_up);
  admit(cases[2], expires);
  ASSERT_EQ(push(f.roster), 3) << b.Log();
  connect(cases[2]);
  if (::testing::Test::HasFatalFailure()) return;
  // The daemon ends its side of the link (a relayed stream carries no end
  // of stream to the far side, whose reads simply stop).
  auto closedWithin = [&](RelayedConsole& c, std::chrono::seconds limit) {
    std::string line = "msg=\"relay noise connection closed\" component=noise peer=\"\" fingerprint=" +
                       transport::peers::Fingerprint(c.id.public_key).substr(0, 16);
    return Eventually([&] { return b.Log().find(line) != std::string::npos; }, limit, 20ms);
  };
  auto closedYet = [&](RelayedConsole& c) { return closedWithin(c, 0s); };
  org::Roster change;
  change.org = f.roster.org;
  change.admins = f.roster.admins;
  change.tombs = std::vector<org::Tomb>{f.MakeTomb("member", cases[0].name, 500, f.admin),
                                        f.MakeTomb("grant", cases[1].grant.id, 500, f.admin)};
  change.grants = std::vector<org::Grant>{f.MakeGrant({cases[1].key.public_key}, {"machine:box-b"})};
  ASSERT_EQ(push(change), 2) << b.Log();
  EXPECT_TRUE(closedWithin(*cases[0].c, 5s)) << "tomb\n" << b.Log();
  EXPECT_TRUE(Eventually([&] { return !cases[1].c->Pushed(Op::kPtyClose, "t", "reason").empty(); }, 5s)) << b.Log();
  EXPECT_EQ(cases[1].c->Pushed(Op::kPtyClose, "t", "reason").substr(0, 28), "not permitted by your grants");
  auto still = cases[1].c->router->Request(base::testing::Bounded(), Op::kHealth, "here");
  EXPECT_TRUE(still && still->payload == "here") << "a narrowed member keeps its link";
  ASSERT_LT(std::time(nullptr), expires) << "set-up too slow for the expiry case";
  EXPECT_FALSE(closedYet(*cases[2].c)) << "closed before its grant expired";
  EXPECT_TRUE(closedWithin(*cases[2].c, std::chrono::seconds(expires - std::time(nullptr) + 5))) << b.Log();
  EXPECT_GE(std::time(nullptr), expires);
  EXPECT_TRUE(b.WaitLog("peer no longer admitted by the roster; connection closed")) << b.Log();
}

// A client of the relay with no organisation key that knows b's public key
// (a stranger) neither reads b's listen mailbox nor gets into, feeds or
// ends a relayed link.
TEST(Relay, StrangersKeptOutOfRelayMailboxes) {
  RelayedConsole laptop;
  RelayedOrg org(laptop.id.public_key);
  if (::testing::Test::HasFailure()) return;
  Daemon& b = *org.b;
  using transport::passwayrelay::testing::WsClient;
  auto next = [](WsClient& c) {
    auto m = c.Recv();
    return m ? json::parse(*m, nullptr, false) : json();
  };
  const std::string listen = transport::relaytransit::MailboxFor(b.key);
  WsClient stranger;
  ASSERT_TRUE(stranger.Connect(org.relay_port));
  EXPECT_EQ(next(stranger).value("type", ""), "welcome");
  stranger.Send(json{{"type", "open"}, {"mailbox", listen}, {"cap", "guessed"}}.dump());
  EXPECT_EQ(next(stranger), (json{{"type", "error"}, {"error", "capability mismatch"}}));
  stranger.Send(json{{"type", "open"}, {"mailbox", listen}}.dump());
  EXPECT_EQ(next(stranger).value("type", ""), "ack");

  // The console dials by hand, so the test knows its connection mailbox.
  const std::string cx = "quorvance-cx-" + transport::relaytransit::RandomHex(12);
  auto mb = transport::relaytransit::Mailbox::Open(base::testing::Bounded(), org.url, cx, org.pair.first);
  ASSERT_TRUE(mb) << mb.error().message();
  {
    auto ln = transport::relaytransit::Mailbox::Open(base::testing::Bounded(), org.url, listen, org.pair.first);
    ASSERT_TRUE(ln) << ln.error().message();
    ASSERT_TRUE((*ln)->Write({json{{"type", "add"}, {"phase", "connect"}, {"body", cx}}.dump()}));
    (*ln)->Close();
  }
  auto raw = std::make_unique<transport::relaytransit::Conn>(std::move(*mb));
  raw->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto* conn = raw.get();
  auto noise = transport::noise::Dial(std::move(raw), laptop.id, b.key);
  ASSERT_TRUE(noise) << noise.error().message() << b.Log();
  conn->SetReadDeadline(std::nullopt);
  auto router = transport::mux::NewRouter(transport::mux::New(std::move(*noise)), [](transport::mux::Frame) {});
  auto echo = router->Request(base::testing::Bounded(), Op::kHealth, "up");
  ASSERT_TRUE(echo) << echo.error().message();

  // The announcement went out before b joined: had the stranger heard it,
  // it would come before the pong.
  stranger.Send(R"({"type":"ping"})");
  EXPECT_EQ(next(stranger), (json{{"type", "pong"}}));

  // The stranger is refused the link's mailbox, and what it sends or closes
  // there reaches nobody.
  stranger.Send(json{{"type", "close"}}.dump());
  EXPECT_EQ(next(stranger).value("type", ""), "ack");
  EXPECT_EQ(next(stranger).value("type", ""), "closed");
  stranger.Send(json{{"type", "open"}, {"mailbox", cx}}.dump());
  EXPECT_EQ(next(stranger), (json{{"type", "error"}, {"error", "mailbox in use"}}));
  for (std::string phase : {"0", "2", "99999"}) {
    stranger.Send(json{{"type", "add"}, {"phase", phase}, {"body", "00ff"}}.dump());
    EXPECT_EQ(next(stranger).value("type", ""), "ack");
  }
  stranger.Send(json{{"type", "close"}, {"mailbox", cx}}.dump());
  EXPECT_EQ(next(stranger).value("type", ""), "ack");
  EXPECT_EQ(next(stranger).value("type", ""), "closed");
  for (int i = 0; i < 3; ++i) {
    auto again = router->Request(base::testing::Bounded(), Op::kHealth, "still " + std::to_string(i));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->payload, "still " + std::to_string(i));
  }
  EXPECT_EQ(b.Count("relay noise connection closed"), 0u) << b.Log();

  // b still hears new links on its listen mailbox.
  RelayedConsole second;
  second.id = laptop.id;
  ASSERT_TRUE(second.Dial(org.url, b.key, org.pair.first));
  EXPECT_TRUE(second.router->Request(base::testing::Bounded(), Op::kHealth, "x"));

  // A relayed client that sends nothing is dropped once its silence passes
  // the handshake's limit. Its end of a relayed stream hears nothing of
  // that, so the daemon's refusal shows it: the first relayed refusal is
  // logged at once (later ones within a minute only as counts), and none
  // came before it here.
  auto silent = transport::relaytransit::Dial(base::testing::Bounded(), org.url, b.key, org.pair.first);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& line : base::Split(b.Log(), "\n")) {
          if (line.find("relay noise handshake failed (transient)") != std::string::npos &&
              line.find("nothing sent within") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      60s, 20ms))
      << b.Log();
  (*silent)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
  char byte;
  EXPECT_FALSE((*silent)->Read(&byte, 1)) << "a silent relayed client was answered";
}

long VmRSSKiB(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
}

// Unauthenticated clients flooding 8 pairs of connections from one address
// (each pair a mailbox whose reader never reads) leave the relay's memory
// within a budget. Unbounded, each pair held about 64 MiB: 8 pairs are
// twice the budget, more would only add to what the relay turns away.
TEST(Relay, FloodingPairsLeaveRelayMemoryBounded) {
  base::TempDir root;
  auto pair = transport::passwayrelay::NewSelfSigned().value();
  const int port = testing::FreePort();
  // Under the address sanitizer freed memory is held back for a while
  // (256 MiB by default); kept small here, RSS shows what the relay holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=8";
  Daemon a(
      root.path(),
      [&](const std::string& s) {
        ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-host.json", json{{"port", port}}.dump(), 0600));
        ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-cert.pem", pair.first, 0600));
        ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-key.pem", pair.second, 0600));
      },
      {{"ASAN_OPTIONS", asan_options}});
  ASSERT_TRUE(a.WaitLog("passway relay re-hosted after restart")) << a.Log();
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/cert.pem", pair.first, 0600));
  const long before = VmRSSKiB(a.pid);
  ASSERT_GT(before, 0);
  // Sent: 8 pairs of 64 messages of 1 MiB, about 512 MiB. Held: a few
  // byte budgets of the relay (tens of MiB) and what the allocator keeps.
  constexpr long kBudgetKiB = 256 << 10;
  auto py = base::RunProcess(base::RunOptions{
      .argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/relay_client.py",
               std::to_string(port), root.path() + "/cert.pem", "flood", "8", "64", std::to_string(a.pid)},
      .timeout = 300s,
      .merge_output = true});
  ASSERT_TRUE(py) << py.error().message();
  long most = -1;
  std::string sent;
  std::istringstream lines(py->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("rss_kib ")) most = std::stol(line.substr(8));
    if (line.starts_with("sent_mib ")) sent = line.substr(9);
  }
  ASSERT_GT(most, 0) << py->out;
  EXPECT_LT(most - before, kBudgetKiB) << "relay RSS grew from " << before << " KiB to " << most << " KiB; sent "
                                       << sent << " MiB";
  std::cerr << "relay RSS " << before << " KiB before, at most " << most << " KiB while flooded (" << sent
            << " MiB sent)\n";
  // The relay still serves others.
  EXPECT_EQ(Healthz(port), "ok");
}

}  // namespace
}  // namespace quorvance::it_relay
