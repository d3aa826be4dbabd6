#include "transport/listener/listener.h"

#include "base/encoding.h"
#include "transport/pair/pair.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/testing.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// A console written the way a real one is: dial, one router, pushes kept.
const std::string kSecret = "0123456789abcdef";

class Console {
 public:
  Console() : id_(*noise::GenerateIdentity()) {}
  explicit Console(noise::Identity id) : id_(std::move(id)) {}
  const noise::Identity& identity() const { return id_; }
  // Dials and makes a first request: the daemon counts the link only once
  // a first message of the console has arrived.
  base::Status Dial(const std::string& addr, const std::string& daemon_key) {
    if (auto st = connect(addr, daemon_key); !st) return st;
    auto r = router_->Request(base::testing::Bounded(), mux::Op::kHealth, "hello");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  // Dials through the pairing window, proving its secret first.
  base::Status Pair(const std::string& addr, const std::string& daemon_key, const std::string& secret) {
    if (auto st = connect(addr, daemon_key); !st) return st;
    std::string proof = base::Base64Encode(pair::ClaimProof(secret, daemon_key, id_.public_key));
    auto r = router_->Request(base::testing::Bounded(), mux::Op::kPairClaim, "{\"proof\":\"" + proof + "\"}");
    if (!r) return base::Fail(r.error());
    if (r->payload != R"({"paired":true})") return base::Fail(r->payload);
    return base::Ok();
  }
  base::Status connect(const std::string& addr, const std::string& daemon_key) {
    auto c = dial::Dial(base::Context::Background(), addr, id_, daemon_key);
    if (!c) return base::Fail(c.error());
    router_ = mux::NewRouter(mux::New(std::move(*c)), [this](mux::Frame f) {
      std::lock_guard lock(mu_);
      pushes_.push_back(std::move(f));
      cv_.notify_all();
    });
    return base::Ok();
  }
  // The n-th push (from 0) of op, waiting up to 60 s.
  std::optional<mux::Frame> WaitPush(mux::Op op, size_t n = 0) {
    std::unique_lock lock(mu_);
    std::optional<mux::Frame> got;
    cv_.wait_for(lock, 60s, [&] {
      size_t seen = 0;
      for (const auto& f : pushes_) {
        if (f.op == op && seen++ == n) {
          got = f;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  mux::Router& router() { return *router_; }
  const std::string& key() const { return id_.public_key; }

 private:
  noise::Identity id_;
  std::unique_ptr<mux::Router> router_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<mux::Frame> pushes_;  // guarded by mu_
};

struct Rig {
  base::TempDir dir;
  std::shared_ptr<OwnerTable> owners = std::make_shared<OwnerTable>();
  std::shared_ptr<PusherRegistry> registry = std::make_shared<PusherRegistry>(owners);
  std::shared_ptr<TofuController> tofu = std::make_shared<TofuController>();
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<PeerListener> l;

  Rig() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }
  ~Rig() {
    cancel();
    if (l) l->Stop();
  }
  Options options() {
    return Options{.addr = "127.0.0.1:0",
                   .identity_path = dir.Join("transport-identity"),
                   .peers_path = dir.Join("peers.yaml"),
                   .roster_path = dir.Join("org-roster.cbor"),
                   .registry = registry,
                   .tofu = tofu,
                   .log = base::Logger(sink, base::Level::kDebug)};
  }
  void Start() {
    auto r = PeerListener::Start(ctx, options());
    ASSERT_TRUE(r) << r.error().message();
    l = std::move(*r);
  }
  std::vector<peers::Peer> Pinned() {
    auto s = peers::Store::Open(dir.Join("peers.yaml"));
    return s ? (*s)->List() : std::vector<peers::Peer>{};
  }
};

TEST(PeerListener, EmptyAddressStartsNothing) {
  Rig rig;
  auto o = rig.options();
  o.addr = "";
  auto r = PeerListener::Start(rig.ctx, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(rig.sink->Contains("noise listener disabled (noise_listen empty in config)"));
  EXPECT_FALSE(base::FileExists(rig.dir.Join("transport-identity")));
}

TEST(PeerListener, StartUpFailuresNameTheirStep) {
  Rig rig;
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string prefix;
  } cases[] = {
      {"identity",
       [&](Options& o) {
         ASSERT_TRUE(base::WriteFileAtomic(rig.dir.Join("bad-id"), "short", 0600));
         o.identity_path = rig.dir.Join("bad-id");
       },
       "load transport identity "},
      {"peer store", [&](Options& o) { o.peers_path = rig.dir.path(); }, "open peer store "},
      {"address", [](Options& o) { o.addr = "127.0.0.1:notaport"; }, "noise listen 127.0.0.1:notaport: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = rig.options();
    c.edit(o);
    auto r = PeerListener::Start(rig.ctx, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

TEST(PeerListener, PairingWindowPinsOneConsole) {
  Rig rig;
  rig.Start();
  std::string daemon_key = rig.l->identity().public_key;
  EXPECT_EQ(DaemonSelfFP(), peers::Fingerprint(daemon_key));
  EXPECT_TRUE(rig.sink->Contains("transport identity is PLAINTEXT"));
  // The public half is written beside the identity for tools that cannot
  // unseal it.
  EXPECT_EQ(base::ReadFile(rig.dir.Join("transport-identity.pub")).value_or(""), daemon_key);

  Console stranger;
  EXPECT_FALSE(stranger.Dial(rig.l->Addr(), daemon_key)) << "closed window: unknown keys are refused";

  rig.tofu->Open(600s, kSecret);
  auto waiter = std::async(std::launch::async, [&] { return rig.tofu->WaitForPair(base::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return rig.tofu->Waiters() == 1; }));
  // Without the token's secret nothing is pinned and the window stays.
  Console racer;
  EXPECT_FALSE(racer.Pair(rig.l->Addr(), daemon_key, "not the secret....."));
  EXPECT_FALSE(racer.Dial(rig.l->Addr(), daemon_key)) << "a first request that proves nothing";
  EXPECT_TRUE(rig.Pinned().empty());
  EXPECT_FALSE(base::FileExists(rig.dir.Join("peers.yaml")));
  Console first;
  ASSERT_TRUE(first.Pair(rig.l->Addr(), daemon_key, kSecret));
  auto [ev, paired] = waiter.get();
  ASSERT_TRUE(paired);
  EXPECT_EQ(ev.fingerprint, peers::ShortFingerprint(first.key()));
  EXPECT_EQ(ev.label.rfind("auto-paired@127.0.0.1:", 0), 0u) << ev.label;
  auto pinned = rig.Pinned();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].kind, "bridge");
  EXPECT_EQ(pinned[0].pubkey, first.key());
  EXPECT_EQ(pinned[0].label, ev.label);
  // Served as an operator console: it counts for the approver.
  ASSERT_TRUE(Eventually([&] { return rig.registry->Connected() == 1; }));
  // The operator can compare the whole fingerprint with the console's.
  EXPECT_TRUE(rig.sink->Contains("full_fingerprint=" + peers::Fingerprint(first.key())));

  Console second;
  EXPECT_FALSE(second.Pair(rig.l->Addr(), daemon_key, kSecret)) << "the window closed with the first pairing";
  EXPECT_EQ(rig.Pinned().size(), 1u);
}

TEST(PeerListener, TwoConsolesInOneWindowPinOnlyOne) {
  Rig rig;
  rig.Start();
  std::string daemon_key = rig.l->identity().public_key;
  rig.tofu->Open(600s, kSecret);
  Console a, b;
  auto da = std::async(std::launch::async, [&] { return a.Pair(rig.l->Addr(), daemon_key, kSecret); });
  auto db = std::async(std::launch::async, [&] { return b.Pair(rig.l->Addr(), daemon_key, kSecret); });
  bool ok_a = da.get().has_value(), ok_b = db.get().has_value();
  EXPECT_TRUE(ok_a || ok_b);
  // One console is served as the pinned one...
  ASSERT_TRUE(Eventually([&] { return rig.registry->Connected() == 1; }));
  ASSERT_EQ(rig.Pinned().size(), 1u);
  Console& loser = rig.Pinned()[0].pubkey == a.key() ? b : a;
  bool loser_dialled = &loser == &a ? ok_a : ok_b;
  // ...and the other either failed the handshake or was closed right after.
  if (loser_dialled) {
    EXPECT_TRUE(loser.router().Done().WaitFor(60s));
  }
  EXPECT_EQ(rig.Pinned().size(), 1u);
  EXPECT_EQ(rig.registry->Connected(), 1);
}

// Another process (`pair`, the shell) pins and removes consoles in the
// file behind the running listener: each handshake is judged by the file
// as it is then, and a removed console's open link ends.
TEST(PeerListener, PinsAndRemovalsByAnotherProcessCountAtTheNextHandshake) {
  Rig rig;
  Console kept, removed;
  auto other = peers::Store::Open(rig.dir.Join("peers.yaml"));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Add(peers::Peer{.kind = "bridge", .label = "kept", .pubkey = kept.key()}));
  rig.Start();
  std::string daemon_key = rig.l->identity().public_key;
  EXPECT_FALSE(removed.Dial(rig.l->Addr(), daemon_key)) << "not pinned yet";

  ASSERT_TRUE((*other)->Add(peers::Peer{.kind = "bridge", .label = "late", .pubkey = removed.key()}));
  ASSERT_TRUE(removed.Dial(rig.l->Addr(), daemon_key)) << "pinned since the listener started";
  ASSERT_TRUE(kept.Dial(rig.l->Addr(), daemon_key));
  ASSERT_TRUE(Eventually([&] { return rig.registry->Connected() == 2; }));

  ASSERT_TRUE((*other)->RemoveByFingerprint(peers::Fingerprint(removed.key())));
  Console twin(removed.identity());
  EXPECT_FALSE(twin.Dial(rig.l->Addr(), daemon_key)) << "refused at once";
  EXPECT_TRUE(removed.router().Done().WaitFor(60s)) << "its open link ends";
  EXPECT_TRUE(kept.router().Request(base::testing::Bounded(), mux::Op::kHealth, "x")) << "the other link stays";
  EXPECT_TRUE(rig.sink->Contains("pinned peer revoked; connection closed"));
}

TEST(PeerListener, PromptRoundTripAndStopWithConsolesConnected) {
  Rig rig;
  Console c, watcher;
  {
    auto s = peers::Store::Open(rig.dir.Join("peers.yaml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(peers::Peer{.kind = "bridge", .label = "mine", .pubkey = c.key()}));
    ASSERT_TRUE((*s)->Add(peers::Peer{.kind = "bridge", .label = "watcher", .pubkey = watcher.key()}));
  }
  rig.Start();
  std::string daemon_key = rig.l->identity().public_key;
  ASSERT_TRUE(c.Dial(rig.l->Addr(), daemon_key));
  ASSERT_TRUE(watcher.Dial(rig.l->Addr(), daemon_key));
  ASSERT_TRUE(Eventually([&] { return rig.registry->Connected() == 2; }));

  auto echo = c.router().Request(base::Context::Background(), mux::Op::kHealth, "ping");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "ping");

  // Round trip: the console that got the prompt answers it.
  auto pick_for = [&](Console& want) {
    for (int i = 0; i < 4; ++i) {
      auto ch = rig.registry->Pick();
      if (std::static_pointer_cast<PromptPusher>(ch)->peerKey() == want.key()) return ch;
    }
    return std::shared_ptr<auth::RemotePromptChannel>();
  };
  auto ch = pick_for(c);
  ASSERT_TRUE(ch);
  auto answer = std::async(std::launch::async, [&] {
    return ch->IssuePrompt(base::Context::Background(), auth::RemotePrompt{.kind = "runtime", .title = "t"});
  });
  auto pushed = c.WaitPush(mux::Op::kPromptPush);
  ASSERT_TRUE(pushed);
  std::string id = nlohmann::json::parse(pushed->payload)["prompt_id"];
  std::string resolve = nlohmann::json{{"prompt_id", id}, {"policy", "allow-once"}}.dump();
  // Another console cannot settle it.
  ASSERT_TRUE(watcher.router().Push(mux::Op::kPromptResolve, resolve));
  ASSERT_TRUE(watcher.router().Request(base::Context::Background(), mux::Op::kHealth, ""));  // processed in order
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(c.router().Push(mux::Op::kPromptResolve, resolve));
  auto out = answer.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->policy, "allow-once");
  for (Console* con : {&c, &watcher}) {
    auto b = con->WaitPush(mux::Op::kPromptResolve);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->payload, R"({"prompt_id":")" + id + R"(","policy":"allow-once"})");
  }

  // A prompt still waiting when the daemon stops ends with an empty outcome.
  auto waiting = std::async(std::launch::async, [&] {
    return ch->IssuePrompt(base::Context::Background(), auth::RemotePrompt{.kind = "runtime"});
  });
  ASSERT_TRUE(c.WaitPush(mux::Op::kPromptPush, 1));
  rig.cancel();
  rig.l->Stop();
  auto ended = waiting.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->policy, "");
  EXPECT_EQ(rig.registry->Connected(), 0);
  EXPECT_TRUE(c.router().Done().WaitFor(60s));
  EXPECT_TRUE(watcher.router().Done().WaitFor(60s));
  EXPECT_TRUE(rig.sink->Contains("noise connection closed"));
}

TEST(PeerListener, SilentClientsHoldNothingUp) {
  Rig rig;
  Console c;
  {
    auto s = peers::Store::Open(rig.dir.Join("peers.yaml"));
    ASSERT_TRUE((*s)->Add(peers::Peer{.kind = "bridge", .label = "real", .pubkey = c.key()}));
  }
  rig.Start();
  std::string daemon_key = rig.l->identity().public_key;
  // Plain TCP connections that never speak, from other hosts (each at its
  // own per-source limit), do not delay a console.
  std::vector<int> silent;
  auto port = std::stoi(rig.l->Addr().substr(rig.l->Addr().rfind(':') + 1));
  for (int i = 0; i < 2 * dial::kMaxHandshakesPerSource; ++i) {
    int p = port;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(i % 2 == 0 ? 0x7f000002 : 0x7f000003);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  ASSERT_TRUE(c.Dial(rig.l->Addr(), daemon_key));
  EXPECT_TRUE(c.router().Request(base::Context::Background(), mux::Op::kHealth, "x"));
  for (int fd : silent) close(fd);
}

// Streams from the organisation relay: a pinned console is served as on
// the direct listener; the pairing window admits no relayed key; a peer
// that stops mid-handshake is dropped at the handshake limit.
TEST(PeerListener, RelayedStreams) {
  Rig rig;
  auto pinned = *noise::GenerateIdentity();
  {
    auto s = peers::Store::Open(rig.dir.Join("peers.yaml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(peers::Peer{.kind = std::string(peers::kKindBridge), .label = "laptop",
                                      .pubkey = pinned.public_key}));
  }
  auto o = rig.options();
  o.handshake_timeout = 300ms;
  auto r = PeerListener::Start(rig.ctx, o);
  ASSERT_TRUE(r);
  rig.l = std::move(*r);
  rig.tofu->Open(600s, kSecret);
  const std::string daemon_key = rig.l->identity().public_key;

  auto relayed = [&](std::unique_ptr<noise::FdConn>& far) {
    std::unique_ptr<noise::FdConn> near;
    EXPECT_TRUE(noise::SocketPair(near, far));
    rig.l->ServeRelayed(std::move(near));
  };

  // Not pinned, not in the roster: refused although the window is open.
  {
    std::unique_ptr<noise::FdConn> far;
    relayed(far);
    auto id = *noise::GenerateIdentity();
    EXPECT_FALSE(noise::Dial(std::move(far), id, daemon_key));
    EXPECT_TRUE(Eventually([&] { return rig.sink->Contains("relay noise handshake failed (transient)"); }));
    EXPECT_EQ(rig.Pinned().size(), 1u);
    EXPECT_TRUE(rig.tofu->IsTOFU());
  }
  // Silent: dropped once the handshake limit passes.
  {
    std::unique_ptr<noise::FdConn> far;
    relayed(far);
    char b;
    auto got = far->Read(&b, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(noise::kErrEOF));
  }
  // Pinned: served, health echoes.
  {
    std::unique_ptr<noise::FdConn> far;
    relayed(far);
    auto c = noise::Dial(std::move(far), pinned, daemon_key);
    ASSERT_TRUE(c) << c.error().message();
    auto router = mux::NewRouter(mux::New(std::move(*c)), [](mux::Frame) {});
    auto echo = router->Request(base::Context::Background(), mux::Op::kHealth, "ping");
    ASSERT_TRUE(echo);
    EXPECT_TRUE(rig.sink->Contains("relay noise connection established"));
    (void)router->Close();
    EXPECT_TRUE(Eventually([&] { return rig.sink->Contains("relay noise connection closed"); }));
  }
}

// Relayed handshakes take the direct listener's slots, all under one
// source: the relay cannot start handshake tasks beyond the per-source cap,
// and a silent one makes room for the next.
TEST(PeerListener, RelayedHandshakesShareTheCap) {
  Rig rig;
  {
    // A key to wait for: with none, a handshake is refused unread.
    auto s = peers::Store::Open(rig.dir.Join("peers.yaml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(peers::Peer{.kind = std::string(peers::kKindBridge), .label = "laptop",
                                      .pubkey = noise::GenerateIdentity()->public_key}));
  }
  auto o = rig.options();
  o.handshake_timeout = 600s;
  auto r = PeerListener::Start(rig.ctx, o);
  ASSERT_TRUE(r);
  rig.l = std::move(*r);
  std::vector<std::unique_ptr<noise::FdConn>> far(dial::kMaxHandshakesPerSource + 1);
  for (auto& f : far) {
    std::unique_ptr<noise::FdConn> near;
    ASSERT_TRUE(noise::SocketPair(near, f));
    rig.l->ServeRelayed(std::move(near));
  }
  char b;
  auto got = far.front()->Read(&b, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(noise::kErrEOF));
  EXPECT_TRUE(Eventually([&] { return rig.sink->Contains("the oldest unfinished handshake closed"); }))
      << rig.sink->Text();
}

// Anyone may open connections to the peer port: 1,500 that send nothing
// add a few lines to the log, not one each, and an empty connection is not
// called a refused key, whether no key is admitted at all or one is.
TEST(PeerListener, RefusedConnectionsAreLoggedAsCounts) {
  struct Case {
    bool pin;
    int conns;
  };
  for (auto [pin, conns] : {Case{false, 200}, Case{true, 1500}}) {
    SCOPED_TRACE(pin ? "a key pinned" : "no key admitted");
    Rig rig;
    if (pin) {
      auto s = peers::Store::Open(rig.dir.Join("peers.yaml"));
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->Add(peers::Peer{.kind = std::string(peers::kKindBridge), .label = "laptop",
                                        .pubkey = noise::GenerateIdentity()->public_key}));
    }
    rig.Start();
    auto port = std::stoi(rig.l->Addr().substr(rig.l->Addr().rfind(':') + 1));
    for (int i = 0; i < conns; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      close(fd);
    }
    ASSERT_TRUE(Eventually([&] { return rig.sink->Contains("noise accept failed (transient; listener continues)"); }))
        << rig.sink->Text();
    rig.l->Stop();
    size_t warnings = 0;
    for (const auto& line : rig.sink->Lines()) {
      if (line.find("level=WARN") != std::string::npos && line.find("PLAINTEXT") == std::string::npos) warnings++;
    }
    EXPECT_LE(warnings, 4u) << rig.sink->Text();
    EXPECT_FALSE(rig.sink->Contains("not in allowed peers")) << rig.sink->Text();
  }
}

}  // namespace
}  // namespace quorvance::transport::listener
