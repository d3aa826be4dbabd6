/*
 * Exercises the console side of the bridge over real loopback sockets, from the event bus and the
 * parsing rules up to the HTTP routes, pairing and identity sealing. FakeDaemon plays the far end:
 * its accept thread gives each link a router, records requests and pushes under a mutex and
 * answers from a callback, so a test can check what crossed the link as well as the reply.
 * ManagerTest drives a Manager directly; HTTPTest puts an HTTPServer in front of one, and its
 * limits must be set before Start. Links, pushes and streams change on other threads, so the tests
 * poll such state with Eventually.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include "base/jsonlib.h"
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "bridge/events.h"
#include "bridge/http.h"
#include "bridge/identity.h"
#include "bridge/manager.h"
#include "bridge/reconnect.h"
#include "bridge/pair.h"
#include "bridge/serve.h"
#include "bridge/state.h"
#include "clicfg/clicfg.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "seal/envelope.h"
#include "transport/pair/pair.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

namespace quorvance::bridge {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using transport::mux::Frame;
using transport::mux::Op;

// A daemon end of the link: accepts the bridge's handshakes, answers admin
// requests with reply(op, payload) (no answer at all when it gives none) and
// keeps every push.
class FakeDaemon {
 public:
  using ReplyFn = std::function<std::optional<std::string>(Op, const std::string&)>;
  // The listener is given an empty key set and still takes the tests' freshly generated
  // identities; a set holding one other key refuses them, as the refusal test shows. Port 0 lets
  // the system choose, and Addr tells the choice.
  explicit FakeDaemon(ReplyFn reply = {}) : id_(*transport::noise::GenerateIdentity()), reply_(std::move(reply)) {
    auto l = transport::dial::Listen("tcp", "127.0.0.1:0", id_, [] { return transport::noise::AllowedKeys{}; });
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    accept_ = std::jthread([this] {
      for (;;) {
        auto a = listener_->Accept();
        if (!a) return;
        // A request can arrive before the router is handed back: the reply
        // waits for this link's own router.
        std::promise<transport::mux::Router*> mine;
        // Shared because the handler asks for the router once per answered frame, while a plain
        // future gives its value a single time.
        auto own = mine.get_future().share();
        auto r = transport::mux::NewRouter(transport::mux::New(std::move(a->conn)), [this, own](Frame f) {
          // Stream 0 marks a push, which expects no answer; other ids are requests, and the reply
          // must carry the same id to find its caller.
          if (f.stream_id == 0) {
            std::lock_guard lock(mu_);
            pushes_.push_back(f);
            return;
          }
          std::optional<std::string> out;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(f);
            // The callback runs with mu_ held, so it must not call Pushes, Requests or another
            // method of this daemon that locks mu_. Without a callback each request gets an empty
            // data object.
            out = reply_ ? reply_(f.op, f.payload) : R"({"data":{}})";
          }
          if (!out) return;
          if (auto* router = own.get()) (void)router->Reply(f.stream_id, f.op, *out);
        });
        // Frees a handler already waiting in own.get(). It comes before the router is moved into
        // routers_, which leaves the object, and so the pointer, where it is.
        mine.set_value(r.get());
        std::lock_guard lock(mu_);
        current_ = r.get();
        routers_.push_back(std::move(r));
        linked_.notify_all();
      }
    });
  }
  // Closing the listener ends the accept loop, so after the join no more routers are added. They
  // are then swapped out and destroyed without mu_, because their frame handlers take that lock.
  ~FakeDaemon() {
    (void)listener_->Close();
    accept_.join();
    std::vector<std::unique_ptr<transport::mux::Router>> rs;
    {
      std::lock_guard lock(mu_);
      rs.swap(routers_);
      current_ = nullptr;
    }
    rs.clear();
  }
  // Ends every accepted link, as a killed daemon would.
  void DropLinks() {
    // The pointers are copied so that Close runs without mu_, which a handler may be waiting for.
    // The routers stay in routers_ and remain valid.
    std::vector<transport::mux::Router*> rs;
    {
      std::lock_guard lock(mu_);
      for (auto& r : routers_) rs.push_back(r.get());
    }
    for (auto* r : rs) (void)r->Close();
  }
  // The dialler's handshake can end before this side has set up its router,
  // so a push right after Connect waits for the link.
  void Push(Op op, const std::string& payload) {
    // Sends on the latest link. A failed ASSERT returns from this function only, so the calling
    // test goes on and fails at its own checks.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(linked_.wait_for(lock, std::chrono::seconds(60), [&] { return current_ != nullptr; }));
    ASSERT_TRUE(current_->Push(op, payload));
  }
  std::vector<Frame> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  std::vector<Frame> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts the links accepted since the start, dropped ones included, which lets a test tell a
  // reused link from a new dial.
  size_t Links() {
    std::lock_guard lock(mu_);
    return routers_.size();
  }
  transport::peers::Peer Peer(const std::string& label) const {
    return transport::peers::Peer{.kind = "daemon", .label = label, .pubkey = id_.public_key};
  }
  std::string Addr() const { return listener_->Addr(); }
  std::string Fingerprint() const { return transport::peers::Fingerprint(id_.public_key); }
  const std::string& Key() const { return id_.public_key; }

 private:
  transport::noise::Identity id_;
  ReplyFn reply_;
  std::unique_ptr<transport::dial::Listener> listener_;
  std::jthread accept_;
  std::mutex mu_;
  std::condition_variable linked_;
  std::vector<std::unique_ptr<transport::mux::Router>> routers_;  // guarded by mu_
  transport::mux::Router* current_ = nullptr;                      // guarded by mu_; the latest link
  std::vector<Frame> pushes_, requests_;                            // guarded by mu_
};

std::shared_ptr<base::MemoryLogSink> memLog() { return std::make_shared<base::MemoryLogSink>(); }

// Gives a connected descriptor that the caller must close, or -1 when nothing accepts on the port.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sets an environment variable for one scope.
class scopedEnv {
 public:
  // name is kept as a pointer, so it has to outlive the object; the tests pass literals. The old
  // value is copied, as setenv may invalidate what getenv returned.
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left empty, since code reading it may
  // treat the two differently.
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- event bus and prompt events ----

TEST(EventBus, FanOutBoundsCancelAndClose) {
  EventBus bus;
  bus.Publish("fp", "{}");  // no subscribers: nothing happens
  auto [q1, cancel1] = bus.Subscribe(0);
  auto [q2, cancel2] = bus.Subscribe(-3);
  auto [q3, cancel3] = bus.Subscribe(2);
  // Nothing reads during these 20 publishes, so the queues fill: the ones of 16 keep 0 to 15 and
  // the one of 2 keeps 0 and 1. The newest frames are the ones lost.
  for (int i = 0; i < 20; ++i) bus.Publish("fp", std::to_string(i));
  auto drain = [](EventQueue& q) {
    std::vector<std::string> got;
    while (auto f = q.TryRecv()) got.push_back(*f->JSON);
    return got;
  };
  auto got1 = drain(*q1);
  ASSERT_EQ(got1.size(), 16u) << "size 0 means 16";
  EXPECT_EQ(got1.front(), "0");
  EXPECT_EQ(got1.back(), "15");
  EXPECT_EQ(drain(*q2).size(), 16u) << "a negative size means 16";
  EXPECT_EQ(drain(*q3), (std::vector<std::string>{"0", "1"})) << "a full queue loses later frames";
  bus.Publish("fp", "after");
  EXPECT_EQ(drain(*q1), std::vector<std::string>{"after"}) << "reading again receives again";

  // A cancel may be called again without effect; the count below falls from 3 to 2, not to 1.
  cancel1();
  cancel1();
  EXPECT_TRUE(q1->Closed());
  EXPECT_EQ(bus.Subscribers(), 2u);
  bus.Close();
  EXPECT_TRUE(q2->Closed());
  EXPECT_TRUE(q3->Closed());
  cancel2();  // after Close: nothing left to remove
  bus.Publish("fp", "ignored");
  // Subscribing to a closed bus still gives a queue and a cancel, so callers need no special case;
  // the queue is closed from the start.
  auto [late, late_cancel] = bus.Subscribe(4);
  EXPECT_TRUE(late->Closed());
  EXPECT_FALSE(late->TryRecv());
  late_cancel();
}

TEST(EventBus, AnOfferTakesFramesInPlaceOfTheQueue) {
  EventBus bus;
  std::vector<std::string> offered;
  // The offer is called in place of the queueing and gets the queue as an argument, so it decides
  // frame by frame whether something is queued. Here it sees both frames but queues one.
  auto [q, cancel] = bus.Subscribe(2, [&](const EventFrame& f, EventQueue& into) {
    offered.push_back(*f.JSON);
    if (*f.JSON == "queue me") (void)into.TrySend(f);
  });
  auto [plain, plain_cancel] = bus.Subscribe(2);
  bus.Publish("fp", "a");
  bus.Publish("fp", "queue me");
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "queue me"}));
  ASSERT_EQ(q->Size(), 1u) << "only what the offer queued";
  EXPECT_EQ(*q->TryRecv()->JSON, "queue me");
  EXPECT_EQ(plain->Size(), 2u) << "a subscriber without an offer keeps its queue";
  cancel();
  bus.Publish("fp", "late");
  EXPECT_EQ(offered.size(), 2u) << "no offer after the subscription ended";
}

TEST(PromptEvent, SynthesizedBytesAndDisplay) {
  // The length of a hex fingerprint, 32 bytes as 64 digits. The events carry it whole in peer_fp,
  // so the expected texts are built from it.
  const std::string fp(64, 'a');
  struct Case {
    std::string payload, want;
    bool ok;
    std::string title;
  } cases[] = {
      {R"({"prompt_id":"p1","kind":"runtime","title":"T","detail":"D"})",
       R"({"type":"bridge_prompt","data":{"prompt_id":"p1","kind":"runtime","title":"T","detail":"D","peer_fp":")" +
           fp + R"(","session_id":"","session_label":""}})",
       true, "T"},
      // Extra members are ignored; methods kept; texts escaped.
      {R"({"extra":1,"prompt_id":"p2","kind":"k","title":"","detail":"<a&b>","session_id":"s","session_label":"L",)"
       R"("accepted_methods":["bridge","passkey"]})",
       R"({"type":"bridge_prompt","data":{"prompt_id":"p2","kind":"k","title":"","detail":"\u003ca\u0026b\u003e",)"
       R"("peer_fp":")" +
           fp + R"(","session_id":"s","session_label":"L","accepted_methods":["bridge","passkey"]}})",
       true, ""},
      // Neither title nor detail: an event, but nothing to show.
      {R"({"prompt_id":"p3","accepted_methods":[]})",
       R"({"type":"bridge_prompt","data":{"prompt_id":"p3","kind":"","title":"","detail":"","peer_fp":")" + fp +
           R"(","session_id":"","session_label":""}})",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto ev = SynthesizeBridgePromptEvent(fp, c.payload);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(*ev, c.want);
    auto d = ExtractPromptDisplay(c.payload);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.title, c.title);
  }
  // A member of the wrong type fails like text that is not JSON; the error is returned and no
  // half-filled event comes out.
  for (const char* bad : {"", "not json", "[1]", R"({"prompt_id":5})", R"({"accepted_methods":"x"})"}) {
    SCOPED_TRACE(bad);
    auto ev = SynthesizeBridgePromptEvent(fp, bad);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().message().starts_with("decode prompt push: ")) << ev.error().message();
    EXPECT_FALSE(ExtractPromptDisplay(bad).ok);
  }
}

// ---- resolve words, codes, numbers, entries ----

TEST(BridgeRules, ResolveWordsCodesNumbersAndEntries) {
  // Only the three refusals skip the key; anything else may approve.
  for (const char* w : {"deny", "deny-once", "block"}) EXPECT_FALSE(PolicyNeedsVerify(w)) << w;
  // The match is exact. "Deny" with a capital, "deny " with a space and the empty word are not
  // refusals, so they ask for the key: a misspelt word falls on the side that needs a touch.
  for (const char* w : {"once", "trust", "always", "approve", "trust-dir", "allow-once", "quarantine",
                        "grants:fs.write", "Deny", "", "deny "}) {
    EXPECT_TRUE(PolicyNeedsVerify(w)) << w;
  }
  struct CodeCase {
    const char* code;
    int status;
  } codes[] = {{"bad_request", 400},      {"trust_path_not_absolute", 400}, {"operator_denied", 401},
               {"method_not_found", 404}, {"quarantine_path_not_found", 404}, {"profile_loaded", 409},
               {"not_implemented", 501},  {"internal_error", 500},           {"", 500},
               {"not_found", 500},        {"forbidden", 500}};
  // Codes outside the table give 500, and not_found and forbidden are among them although their
  // names suggest 404 and 403.
  for (const auto& c : codes) EXPECT_EQ(StatusForCode(c.code), c.status) << c.code;
  struct NumCase {
    const char* in;
    int64_t want;
  } nums[] = {{"", 0},   {"abc", 0}, {"-5", 0}, {"0050", 50}, {"+5", 0}, {" 5", 0}, {"5x", 0},
              {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"1234567890123456789012345", 0}};
  // Plain digits are needed from the first character to the last; a sign, a space or a trailing
  // letter gives 0. 9223372036854775807 is the largest value taken, and one more gives 0 instead
  // of wrapping.
  for (const auto& n : nums) EXPECT_EQ(ParseQueryNumber(n.in), n.want) << n.in;

  auto e = ParseConnectEntry("lab@el@127.0.0.1:7424");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->spec, "lab@el");
  EXPECT_EQ(e->addr, "127.0.0.1:7424");
  for (const char* bad : {"nohost", "label@", ""}) {
    auto b = ParseConnectEntry(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(), std::string("--connect must be <peer-spec>@<host:port>, got \"") + bad + "\"");
  }

  for (const char* ok : {"127.0.0.1:7422", "127.1.2.3:1", "localhost:7422", "[::1]:7422"}) {
    EXPECT_TRUE(LoopbackListen(ok)) << ok;
  }
  // The wildcard addresses, an address without a host and a bare port are refused, since they do
  // not limit the listener to loopback.
  for (const char* no : {"0.0.0.0:7422", "10.0.0.1:7422", "[::]:7422", "example.com:7422", "7422", ":7422"}) {
    EXPECT_FALSE(LoopbackListen(no)) << no;
  }
}

TEST(BridgeRules, FindBridgePeer) {
  // A key of 32 equal bytes is enough for these rules, which look at labels and fingerprints;
  // another fill gives another fingerprint.
  auto mk = [](const std::string& label, char fill) {
    return transport::peers::Peer{.kind = "daemon", .label = label, .pubkey = std::string(32, fill)};
  };
  std::vector<transport::peers::Peer> pinned = {mk("alpha", 'a'), mk("Beta", 'b')};
  const std::string fa = pinned[0].Fingerprint();
  EXPECT_EQ(FindBridgePeer(pinned, "alpha")->label, "alpha");
  // A spec may also be the start of a fingerprint, so six digits are enough to find the peer when
  // no other matches.
  EXPECT_EQ(FindBridgePeer(pinned, fa.substr(0, 6))->label, "alpha");
  std::string upper = fa.substr(0, 8);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(FindBridgePeer(pinned, upper)->label, "alpha") << "hex is matched without case";
  auto miss = FindBridgePeer(pinned, "beta");
  ASSERT_FALSE(miss) << "a label matches exactly, case included";
  EXPECT_EQ(miss.error().message(), "no pinned daemon matches \"beta\" (run `quorvance bridge peers list`)");
  // The empty spec is a prefix of both fingerprints and so matches two peers. With one pin the
  // same spec is unique, as the end of the test shows.
  auto amb = FindBridgePeer(pinned, "");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().message(), "peer spec \"\" is ambiguous (2 matches)");
  // Connect entries name a daemon by its whole fingerprint: labels alike,
  // or a label that spells another daemon's fingerprint, do not matter.
  std::vector<transport::peers::Peer> alike = {mk("same", 'a'), mk("same", 'b'), mk(fa, 'c')};
  // Two daemons share this label, so it cannot choose between them and gives an error rather than
  // the first.
  EXPECT_FALSE(FindBridgePeer(alike, "same"));
  // The third peer carries the first one's fingerprint as its label, yet the whole fingerprint
  // wins over the label.
  EXPECT_EQ(FindBridgePeer(alike, fa)->pubkey, std::string(32, 'a'));
  EXPECT_EQ(FindBridgePeer(alike, alike[1].Fingerprint())->pubkey, std::string(32, 'b'));
  std::vector<transport::peers::Peer> one = {pinned[0]};
  EXPECT_TRUE(FindBridgePeer(one, "")) << "an empty spec names the only pin";
}

// ---- connection manager ----

class ManagerTest : public ::testing::Test {
 protected:
  // sink, mu and incoming are declared before mgr and so outlive it; its frame handler runs on
  // other threads and uses them.
  std::shared_ptr<base::MemoryLogSink> sink = memLog();
  std::mutex mu;
  std::vector<std::pair<std::string, Frame>> incoming;  // guarded by mu
  Manager mgr{*transport::noise::GenerateIdentity(),
              [this](const std::string& fp, Frame f) {
                std::lock_guard lock(mu);
                incoming.emplace_back(fp, std::move(f));
              },
              base::Logger(sink, base::Level::kInfo)};
};

// A daemon too far away for the console's limit (here one that never
// answers past TCP, as behind a forwarder on a slow path) is named so,
// with the limit; an address where nothing listens is not.
TEST_F(ManagerTest, ADialOutOfTimeNamesItsLimitAndTheSlowPath) {
  int port = 0;
  // It listens but nobody accepts. The kernel still completes the TCP connection from the backlog,
  // so the dial gets through and then waits in the handshake for bytes that do not come.
  const int silent = base::testing::ListenLoopback(&port);
  ASSERT_GE(silent, 0);
  // Opened and closed at once to learn a port on which nothing listens; a dial there fails
  // straight away, well inside the limit.
  int closed_port = 0;
  ::close(base::testing::ListenLoopback(&closed_port));
  const auto peer = transport::peers::Peer{.kind = "daemon", .label = "far", .pubkey = std::string(32, 'k')};
  const std::string head = "bridge.Connect far (" + peer.Fingerprint().substr(0, 16) + "): ";
  struct Case {
    const char* name;
    int port;
    std::string want;  // the whole message, or its start when it ends in ...
  } cases[] = {
      {"a silent daemon", port,
       head + "the daemon did not answer within this console's 300ms limit; the path to it is too slow: "
              "context deadline exceeded"},
      {"nothing listening", closed_port, head + "dial.Dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own 300 ms. The same figure must turn up in the error text, which shows
    // that the message is built from the caller's limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto st = mgr.Connect(ctx, peer, "127.0.0.1:" + std::to_string(c.port));
    cancel();
    ASSERT_FALSE(st);
    // The dots mark a prefix: the system's own wording follows them, so the test cuts the three
    // characters and compares the start.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(st.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << st.error().message();
      EXPECT_FALSE(SlowPath(st.error())) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
      EXPECT_TRUE(SlowPath(st.error()));
    }
  }
  ::close(silent);
}

TEST_F(ManagerTest, ConnectLookupPushDropAndClose) {
  FakeDaemon d1, d2;
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d1.Peer("one"), d1.Addr()));
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d2.Peer("two"), d2.Addr()));
  // Nothing could answer at this address, so getting the already-connected error instead of a dial
  // error shows that the check comes before the dial.
  auto again = mgr.Connect(base::testing::Bounded(), d1.Peer("one"), "127.0.0.1:1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bridge: already connected to that peer");
  ASSERT_TRUE(Eventually([&] { return d1.Links() == 1; })) << "no second dial";

  struct Case {
    std::string q;
    std::string want_err;
  } cases[] = {
      {d1.Fingerprint(), ""},
      {d1.Fingerprint().substr(0, 16), ""},
      {"", "bridge: no active connection to that peer"},
      {"zz", "bridge: no active connection to that peer"},
  };
  // A peer may be named by its fingerprint or the start of it. The empty query is not taken as
  // matching everything, and "zz" is not hex and fits no fingerprint. Two of the four cases reach
  // d1, which is the count awaited further down.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto st = mgr.Push(c.q, Op::kEventSubscribe, "{}");
    if (c.want_err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_err);
    }
  }
  // A prefix both share (the empty one aside, every fingerprint has one of
  // 16 first digits; find a common one when there is).
  if (d1.Fingerprint()[0] == d2.Fingerprint()[0]) {
    // Runs just when the two random keys happen to share their first hex digit, about once in 16
    // runs. The refused push goes to neither daemon, so the count that follows holds either way.
    auto amb = mgr.Push(d1.Fingerprint().substr(0, 1), Op::kEventSubscribe, "{}");
    ASSERT_FALSE(amb);
    EXPECT_NE(amb.error().message().find("matches multiple connected peers"), std::string::npos);
  }
  ASSERT_TRUE(Eventually([&] { return d1.Pushes().size() == 2; }));
  // The two sizes sit on both sides of the limit: 64991 bytes are taken and one more is refused
  // with an error, not cut or split.
  auto big = mgr.Push(d1.Fingerprint(), Op::kEventPush, std::string(64992, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "mux: frame payload exceeds MaxPayloadBytes");
  EXPECT_TRUE(mgr.Push(d1.Fingerprint(), Op::kEventPush, std::string(64991, 'x')));

  // The reply is found by its stream, so Request returns the daemon's payload as it was sent.
  auto r = mgr.Request(base::testing::Bounded(), d2.Fingerprint(), Op::kAdminGet, R"({"method":"X"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, R"({"data":{}})");

  // Unasked frames reach the handler with the sender's fingerprint.
  d2.Push(Op::kPromptPush, "p");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !incoming.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(incoming[0].first, d2.Fingerprint());
    EXPECT_EQ(incoming[0].second.payload, "p");
  }

  // A dropped link leaves the list, and the daemon can be dialled again.
  d1.DropLinks();
  // The manager learns of the loss on another thread, so the list is polled. Dialling again before
  // the old entry has gone would give the already-connected error.
  ASSERT_TRUE(Eventually([&] { return mgr.Connected() == std::vector<std::string>{d2.Fingerprint()}; }));
  ASSERT_TRUE(Eventually([&] { return sink->Contains("bridge disconnected"); }));
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d1.Peer("one"), d1.Addr()));
  EXPECT_EQ(mgr.Connected().size(), 2u);

  // Close ends the links and is final: the lists are empty, a later Connect is refused, and a
  // second Close succeeds.
  ASSERT_TRUE(mgr.Close());
  EXPECT_TRUE(mgr.Connected().empty());
  EXPECT_EQ(mgr.FirstConnected(), "");
  auto closed = mgr.Connect(base::testing::Bounded(), d1.Peer("one"), d1.Addr());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "bridge: manager closed");
  EXPECT_TRUE(mgr.Close());
}

TEST_F(ManagerTest, DialFailureNamesThePeer) {
  FakeDaemon d;
  auto wrong = d.Peer("lab");
  // The dialler checks the daemon against the pinned key, so another key fails the handshake
  // although the address is right. The error names the pin that was asked for, by label and the
  // first 16 digits.
  wrong.pubkey = std::string(32, 'k');  // not the daemon's key: the handshake fails
  auto st = mgr.Connect(base::testing::Bounded(), wrong, d.Addr());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("bridge.Connect lab (" + wrong.Fingerprint().substr(0, 16) + "): "))
      << st.error().message();
  EXPECT_TRUE(mgr.Connected().empty());
}

// A daemon that does not admit the bridge's key answers with the refusal
// frame; one that is down refuses the connection, and a busy one closes it
// before answering. The frame is unauthenticated, so none is backed off:
// only the first of a run of refusals is a warning.
TEST_F(ManagerTest, RefusalAtTheHandshakeIsTakenLikeBusy) {
  // The listener admits just this third identity, so the manager's own key is not on its list.
  auto other = *transport::noise::GenerateIdentity();
  auto daemon_id = *transport::noise::GenerateIdentity();
  auto l = transport::dial::Listen("tcp", "127.0.0.1:0", daemon_id,
                                   [&] { return transport::noise::AllowedKeys{{other.public_key}}; });
  ASSERT_TRUE(l);
  // Keeps taking connections so that refusals are answered; closing the listener below ends the
  // loop and lets the join return.
  std::jthread accept([&] {
    while ((*l)->Accept()) {
    }
  });
  transport::peers::Peer p{.kind = "daemon", .label = "lab", .pubkey = daemon_id.public_key};
  auto refused = mgr.Connect(base::testing::Bounded(), p, (*l)->Addr());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(RefusedAtHandshake(refused.error())) << refused.error().message();
  (void)(*l)->Close();
  accept.join();
  // With no listener the connection fails below the handshake. That must not look like a refusal,
  // since the daemon has said nothing about the key.
  auto down = mgr.Connect(base::testing::Bounded(), p, "127.0.0.1:" + std::to_string(base::testing::FreePort()));
  ASSERT_FALSE(down);
  EXPECT_FALSE(RefusedAtHandshake(down.error())) << down.error().message();
  // Busy: the connection is closed once the first message has arrived,
  // unanswered.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the system for a free one, and getsockname reads the choice back into the same
  // structure for the dial below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 4), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // The read waits for the bridge's first bytes, so the connection ends after the handshake has
  // begun and not before it.
  std::jthread closer([busy] {
    int c = ::accept4(busy, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    (void)!::read(c, buf, sizeof buf);
    ::close(c);
  });
  auto closed = mgr.Connect(base::testing::Bounded(), p, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  closer.join();
  ::close(busy);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(RefusedAtHandshake(closed.error())) << closed.error().message();

  // Refused returns true for the first refusal of a run and false for the repeats; Reset starts a
  // new run. Three refusals, a reset and one more give true, false, false, true.
  RefusalRun run;
  std::vector<bool> warned;
  for (int i = 0; i < 3; i++) warned.push_back(run.Refused());
  run.Reset();
  warned.push_back(run.Refused());
  EXPECT_EQ(warned, (std::vector<bool>{true, false, false, true}));
}

// ---- HTTP server ----

class HTTPTest : public ::testing::Test {
 protected:
  // The port is chosen before the server exists, because the Host header must match the listen
  // address and Do builds it from listen.
  void SetUp() override {
    port = base::testing::FreePort();
    listen = "127.0.0.1:" + std::to_string(port);
  }
  // body_stall_seconds and read_timeout are copied into the options here, so a test that shortens
  // them has to do so before this call. caller is read again by the callback, so a test can change
  // it between requests.
  void Start(std::shared_ptr<Approver> approver = nullptr, std::shared_ptr<Pairer> pairer = nullptr) {
    srv = std::make_unique<HTTPServer>(HTTPOptions{.listen = listen,
                                                   .mgr = &mgr,
                                                   .events = bus,
                                                   .approver = approver,
                                                   .pairer = pairer,
                                                   .log = base::Logger(sink, base::Level::kInfo),
                                                   .caller_uid = [this](const std::string&, int, const std::string&,
                                                                        int) { return caller.load(); },
                                                   .body_stall_seconds = body_stall_seconds,
                                                   .read_timeout = read_timeout});
    serve = std::jthread([this] { (void)srv->ListenAndServe(); });
    // ListenAndServe runs on its own thread; without this wait the first request could arrive
    // before the socket listens.
    ASSERT_TRUE(Eventually([&] { return srv->Port() == port; }));
  }
  // A test that did not start the server has nothing to stop. Otherwise Shutdown comes before the
  // join, since the thread sits in ListenAndServe until then.
  void TearDown() override {
    if (srv) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
      (void)srv->Shutdown(ctx);
      cancel();
      serve.join();
    }
  }
  struct Reply {
    int status = 0;
    std::string body, head;
  };
  // Sends one raw request and reads to the end of the connection. "Connection: close" makes that
  // end mark the end of the reply, so no length has to be parsed.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& headers = "") {
    // A test that passes its own Host header replaces the default one, which is how the caller
    // checks send a wrong host.
    std::string host = headers.find("Host:") == std::string::npos ? "Host: " + listen + "\r\n" : "";
    std::string raw = method + " " + path + " HTTP/1.1\r\n" + host + headers + "Connection: close\r\n";
    // A GET gets no length, so body text given with one is not announced to the server; one trust
    // case sends "ignored" that way.
    if (method != "GET") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    int fd = dialLoopback(port);
    EXPECT_GE(fd, 0);
    (void)!::write(fd, raw.data(), raw.size());
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Reply r;
    auto end = got.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters, with the status at offset 9. A reply that is shorter or has
    // no end of head leaves status at 0, which matches no expected value.
    if (got.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(got.substr(9, 3));
    r.head = got.substr(0, end);
    r.body = got.substr(end + 4);
    return r;
  }
  // The admin request the fake daemon received last.
  nlohmann::json LastRequest(FakeDaemon& d) {
    // Gives null when nothing was received and a discarded value for text that is not JSON;
    // neither throws, and neither equals an expected object.
    auto reqs = d.Requests();
    return reqs.empty() ? nlohmann::json() : nlohmann::json::parse(reqs.back().payload, nullptr, false);
  }

  std::shared_ptr<base::MemoryLogSink> sink = memLog();
  // Declared before srv, which holds a pointer to it, so the server is destroyed first. The null
  // handler will do, as these tests look at what goes to the daemon and not at frames coming from
  // it.
  Manager mgr{*transport::noise::GenerateIdentity(), nullptr, base::Logger(sink, base::Level::kInfo)};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  // Starts as the uid running the test, which the server accepts. Atomic because the server's
  // callback reads it while a test may be storing a new value.
  std::atomic<std::optional<uid_t>> caller{::getuid()};
  // The server's stall and read limits, shortened by the tests that wait
  // them out.
  int body_stall_seconds = kBodyStallSeconds;
  base::Duration read_timeout = kReadTimeout;
  int port = 0;
  std::string listen;
  std::unique_ptr<HTTPServer> srv;
  std::jthread serve;
};

TEST_F(HTTPTest, RouteTable) {
  std::mutex mu;
  std::string next = R"({"data":{"ok":true}})";  // guarded by mu
  // The callback runs on a router thread while the test changes next, hence the lock.
  FakeDaemon d([&](Op, const std::string&) {
    std::lock_guard lock(mu);
    return next;
  });
  Start();
  auto setReply = [&](std::string r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  };

  // No daemon: reads and peer-first changes answer 503 without a body read.
  auto none = Do("GET", "/admin/api/config");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"error\":\"no daemon connected\",\"code\":\"no_peer\"}\n");
  EXPECT_EQ(Do("GET", "/admin/api/peers").body, "{\"total\":0,\"peers\":[]}\n");

  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  const std::string fp = d.Fingerprint();

  // The rows run in order and share one daemon. Query values are normalised: limit=0050 goes out
  // as 50, while zero, negative, non-numeric and overflowing numbers are left out, as is an
  // unknown parameter. A change answers 204 without a body. A method or path outside the table
  // gives 501, and a trailing slash makes another path.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want_body;
    std::string want_request;  // the admin request the daemon saw; "" for none
  } cases[] = {
      {"GET", "/admin/api/config", "", 200, R"({"ok":true})", R"({"method":"Config.Get"})"},
      {"GET", "/admin/api/trust", "ignored", 200, R"({"ok":true})", R"({"method":"Trust.List"})"},
      {"GET", "/admin/api/pending", "", 200, R"({"ok":true})", R"({"method":"Pending.List"})"},
      {"GET", "/admin/api/quarantine", "", 200, R"({"ok":true})", R"({"method":"Quarantine.List"})"},
      {"GET", "/admin/api/profile/preview?name=dev", "", 200, R"({"ok":true})",
       R"({"method":"Profile.Preview","params":{"name":"dev"}})"},
      {"GET", "/admin/api/audit?limit=0050&kind=x&other=1", "", 200, R"({"ok":true})",
       R"({"method":"Audit.Read","params":{"limit":50,"kind":"x"}})"},
      {"GET", "/admin/api/audit?limit=abc", "", 200, R"({"ok":true})", R"({"method":"Audit.Read","params":{}})"},
      {"GET", "/admin/api/audit?limit=-5", "", 200, R"({"ok":true})", R"({"method":"Audit.Read","params":{}})"},
      {"GET", "/admin/api/audit?limit=1234567890123456789012345", "", 200, R"({"ok":true})",
       R"({"method":"Audit.Read","params":{}})"},
      {"GET", "/admin/api/audit-tail?offset=7&max_bytes=0", "", 200, R"({"ok":true})",
       R"({"method":"Audit.Tail","params":{"offset":7}})"},
      {"POST", "/admin/api/trust", R"({"path":"/opt/a"})", 204, "",
       R"({"method":"Trust.Add","params":{"path":"/opt/a"}})"},
      {"DELETE", "/admin/api/quarantine", R"({"binary":"/bin/x"})", 204, "",
       R"({"method":"Quarantine.Remove","params":{"binary":"/bin/x"}})"},
      {"POST", "/admin/api/profile", "not json", 204, "", ""},
      {"POST", "/admin/api/reload", R"({"anything":1})", 204, "", R"({"method":"Config.Reload","params":{}})"},
      {"GET", "/admin/api/profile/preview", "", 400, "{\"error\":\"?name=\\u003cprofile\\u003e required\",\"code\":\"missing\"}\n", ""},
      {"PUT", "/admin/api/trust", "", 501,
       "{\"error\":\"bridge HTTP route \\\"/admin/api/trust\\\" is not yet translated to a Noise op (v0.24.x)\","
       "\"code\":\"not_routed\"}\n",
       ""},
      {"GET", "/admin/api/trust/", "", 501,
       "{\"error\":\"bridge HTTP route \\\"/admin/api/trust/\\\" is not yet translated to a Noise op (v0.24.x)\","
       "\"code\":\"not_routed\"}\n",
       ""},
      {"GET", "/admin/api/audit/report?format=csv", "", 501,
       "{\"error\":\"bridge HTTP route \\\"/admin/api/audit/report\\\" is not yet translated to a Noise op "
       "(v0.24.x)\",\"code\":\"not_routed\"}\n",
       ""},
      {"GET", "/admin/api/config?peer=ffff", "", 404,
       "{\"error\":\"no connected daemon matches peer \\\"ffff\\\"\",\"code\":\"unknown_peer\"}\n", ""},
      {"POST", "/admin/api/pair", R"({"token":"t"})", 501,
       "{\"error\":\"bridge has no pairer wired (cmd/quorvance builds it; pkg/bridge tests can leave it nil)\","
       "\"code\":\"pairer_not_wired\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Counted before each row, since d keeps the requests of the whole test.
    size_t before = d.Requests().size();
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.want_body);
    if (c.want_request.empty()) {
      // One row has 204 and no expected request: the profile body that is not JSON. It does send a
      // request, with an empty payload, so the count is not compared here and the payload is
      // looked at after the loop.
      if (c.status != 204) {
        EXPECT_EQ(d.Requests().size(), before) << "nothing sent";
      }
    } else {
      ASSERT_EQ(d.Requests().size(), before + 1);
      EXPECT_EQ(d.Requests().back().payload, c.want_request);
    }
  }
  // A body that is not JSON goes out as an empty request.
  EXPECT_EQ(d.Requests().at(d.Requests().size() - 2).payload, "") << "the profile body was not JSON";

  // The peer query picks the daemon by prefix.
  EXPECT_EQ(Do("GET", "/admin/api/config?peer=" + fp.substr(0, 16)).status, 200);

  // Replies: errors map through the code table, bodies pass byte for byte.
  struct ReplyCase {
    std::string reply;
    int status;
    std::string body;
  } replies[] = {
      {R"({"data": {"a" : [1, 2]} })", 200, R"({"a" : [1, 2]})"},
      {R"({"code":"x"})", 200, ""},
      {R"({"error":"gone","code":"not_found"})", 500, "{\"error\":\"gone\",\"code\":\"not_found\"}\n"},
      {R"({"error":"no code"})", 500, "{\"error\":\"no code\"}\n"},
      {R"({"error":"dup","code":"trust_path_present"})", 409, "{\"error\":\"dup\",\"code\":\"trust_path_present\"}\n"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.reply);
    setReply(c.reply);
    auto r = Do("GET", "/admin/api/config");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // An array parses as JSON but is not the object a reply has to be, so it counts as undecodable
  // and gives 502.
  setReply("[1]");
  auto bad = Do("GET", "/admin/api/trust");
  EXPECT_EQ(bad.status, 502);
  EXPECT_NE(bad.body.find("\"error\":\"daemon response is not valid JSON: "), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("\"code\":\"decode_error\""), std::string::npos);
  // The same data would be the body of a read. For a change it is dropped, so the 204 stays
  // without content.
  setReply(R"({"data":{"x":1}})");
  auto change = Do("POST", "/admin/api/trust", R"({"path":"/opt/b"})");
  EXPECT_EQ(change.status, 204);
  EXPECT_EQ(change.body, "") << "a change's data is not passed on";

  // The page is the daemon's page.
  auto page = Do("GET", "/admin");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(page.body, Do("GET", "/admin/").body);
  EXPECT_NE(page.body.find("peer="), std::string::npos);
}

TEST_F(HTTPTest, CallerChecksComeFirst) {
  FakeDaemon d;
  Start();
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  const std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    std::optional<uid_t> uid;
    int status;
    std::string code;
  } cases[] = {
      {"Host: evil.example:" + p + "\r\n", ::getuid(), 403, "forbidden_host"},
      {"Host: 127.0.0.1\r\n", ::getuid(), 403, "forbidden_host"},
      {"Host: 127.0.0.1:1\r\n", ::getuid(), 403, "forbidden_host"},
      {"Host: localhost:" + p + "\r\nOrigin: http://evil.example\r\n", ::getuid(), 403, "cross_origin"},
      {"Host: localhost:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", ::getuid(), 403, "cross_origin"},
      {"Host: localhost:" + p + "\r\n", ::getuid() + 4242, 403, "forbidden_caller"},
      {"Host: localhost:" + p + "\r\n", std::nullopt, 403, "forbidden_caller"},
      {"Host: [::1]:" + p + "\r\nOrigin: http://[::1]:" + p + "\r\n", ::getuid(), 204, ""},
      {"Host: localhost:" + p + "\r\n", 0, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Set before the request, because the server asks for the caller's uid while handling it.
    caller = c.uid;
    size_t before = d.Pushes().size();
    // A deny needs no key, so with no approver wired an accepted caller still gets 204 and the
    // refusals can come just from the checks in front.
    auto r = Do("POST", "/admin/api/prompts/resolve", R"({"prompt_id":"p","policy":"deny"})", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
      EXPECT_EQ(d.Pushes().size(), before) << "the daemon is untouched";
    }
  }
}

class recordingApprover : public Approver {
 public:
  // ok chooses the verdict, and asked keeps the prompt ids in order. The server's thread writes
  // asked without a lock, so a test reads it after the replies have come back.
  explicit recordingApprover(bool ok) : ok_(ok) {}
  base::Status VerifyApprove(const base::Context&, const std::string& id) override {
    asked.push_back(id);
    if (ok_) return {};
    return base::Fail("no touch");
  }
  std::vector<std::string> asked;

 private:
  bool ok_;
};

TEST_F(HTTPTest, PromptResolution) {
  FakeDaemon d;
  auto approver = std::make_shared<recordingApprover>(false);
  Start(approver);
  auto resolve = [&](const std::string& body) { return Do("POST", "/admin/api/prompts/resolve", body); };
  // Asked before Connect: with no daemon to send to, the route answers no_peer.
  EXPECT_EQ(resolve(R"({"prompt_id":"p","policy":"deny"})").body,
            "{\"error\":\"no daemon connected\",\"code\":\"no_peer\"}\n");
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  const std::string fp = d.Fingerprint();

  // peer_fp chooses the daemon and is taken out of what is pushed, while method is passed on. Text
  // after the object is ignored. The padded row is well-formed but over 5000 bytes, past what the
  // route takes, and fails as a decode error. The p7 row names a peer that is not connected, and
  // the push itself fails with 502.
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string push;  // "" when nothing goes out
  } cases[] = {
      {R"({"prompt_id":"p1","policy":"deny","peer_fp":")" + fp.substr(0, 16) + R"("})", 204, "",
       R"({"prompt_id":"p1","policy":"deny"})"},
      {R"({"prompt_id":"p2","policy":"block","method":"bridge"} trailing)", 204, "",
       R"({"prompt_id":"p2","policy":"block","method":"bridge"})"},
      {R"({"prompt_id":"p3","policy":"deny-once"})", 204, "", R"({"prompt_id":"p3","policy":"deny-once"})"},
      {R"({"prompt_id":"p4","policy":"allow-once"})", 401, "verify_failed", ""},
      {R"({"prompt_id":"p5","policy":"grants:fs.write"})", 401, "verify_failed", ""},
      {R"({"prompt_id":"p6","policy":"quarantine"})", 401, "verify_failed", ""},
      {R"({"prompt_id":"","policy":"deny"})", 400, "missing_fields", ""},
      {R"({"prompt_id":"p"})", 400, "missing_fields", ""},
      {"", 400, "decode", ""},
      {"[1]", 400, "decode", ""},
      {R"({"prompt_id":5,"policy":"deny"})", 400, "decode", ""},
      {R"({"prompt_id":"p","policy":"deny","pad":")" + std::string(5000, 'x') + R"("})", 400, "decode", ""},
      {R"({"prompt_id":"p7","policy":"deny","peer_fp":"0000"})", 502, "noise_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // d keeps the pushes of all rows, so each one is judged by the growth since this count.
    size_t before = d.Pushes().size();
    auto r = resolve(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
    }
    if (c.push.empty()) {
      EXPECT_EQ(d.Pushes().size(), before);
    } else {
      // The 204 can arrive before the daemon's side has recorded the push, which has no answer to
      // wait for, so the count is polled.
      ASSERT_TRUE(Eventually([&] { return d.Pushes().size() == before + 1; }));
      EXPECT_EQ(d.Pushes().back().op, Op::kPromptResolve);
      EXPECT_EQ(d.Pushes().back().payload, c.push);
    }
  }
  // Just the three approvals reached the key: the refusals skip it, and a body that is malformed
  // or lacks a field is turned away before it.
  EXPECT_EQ(approver->asked, (std::vector<std::string>{"p4", "p5", "p6"}));
  EXPECT_EQ(resolve(R"({"prompt_id":"p4","policy":"allow-once"})").body,
            "{\"error\":\"hardware-key re-verify failed: no touch\",\"code\":\"verify_failed\"}\n");
}

TEST_F(HTTPTest, EventStreamBytesCapAndClosedClients) {
  Start();
  // Streams are read raw: the bytes after the head, de-chunked.
  auto open = [&] {
    // Sends the request without "Connection: close" and returns with the stream open; the caller
    // reads from the descriptor and closes it.
    int fd = dialLoopback(port);
    std::string req = "GET /admin/api/events HTTP/1.1\r\nHost: " + listen + "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    return fd;
  };
  // Polls without blocking until the marker shows up. When it does not come in time, what did
  // arrive is returned, so the caller's check fails with the text at hand.
  auto readSome = [](int fd, const std::string& until) {
    std::string got;
    char buf[4096];
    Eventually([&] {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find(until) != std::string::npos;
    });
    return got;
  };
  int first = open();
  std::string head = readSome(first, "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  // The head can arrive before the subscription exists, and a frame published with no subscriber
  // is lost.
  ASSERT_TRUE(Eventually([&] { return bus->Subscribers() == 1; }));
  bus->Publish("fp", R"({"type":"x"})");
  // The marker is the closing brace and the blank line that ends an event, so the whole event has
  // arrived when this returns.
  std::string ev = readSome(first, "}\n\n");
  EXPECT_NE(ev.find("data: {\"type\":\"x\"}\n\n"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("retry:"), std::string::npos);

  // Up to the cap, then 503; a closed client frees its slot with nothing flowing.
  std::vector<int> fds;
  // Starts at 1 because the first stream already holds a slot.
  for (int i = 1; i < kMaxEventStreams; ++i) fds.push_back(open());
  ASSERT_TRUE(Eventually([&] { return srv->Streams() == kMaxEventStreams; }));
  auto over = Do("GET", "/admin/api/events");
  EXPECT_EQ(over.status, 503);
  EXPECT_NE(over.body.find("too_many_streams"), std::string::npos);
  EXPECT_EQ(Do("GET", "/admin/api/peers").status, 200) << "routes still answer beside full streams";
  ::close(first);
  ASSERT_TRUE(Eventually([&] { return srv->Streams() == kMaxEventStreams - 1; }));
  // Closing the bus ends every open stream.
  bus->Close();
  ASSERT_TRUE(Eventually([&] { return srv->Streams() == 0; }));
  for (int fd : fds) ::close(fd);
}

// The chunked body of a reply, and whether it parsed up to its end.
std::pair<std::string, bool> dechunk(std::string_view raw) {
  // Each chunk is a hex length, a line break, the data and another line break. For
  // "5\r\nhello\r\n" eol is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there and are taken off. A
  // chunk cut short gives false along with the data decoded so far.
  std::string body;
  while (!raw.empty()) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return {body, false};
    size_t len = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (raw.size() < eol + 2 + len + 2 || raw.substr(eol + 2 + len, 2) != "\r\n") return {body, false};
    body.append(raw.substr(eol + 2, len));
    raw.remove_prefix(eol + 2 + len + 2);
  }
  return {body, true};
}

// A reader that falls behind: lines its socket cannot take wait in the
// stream's queue and later ones are lost past it, yet every line arrives
// whole and in order, and once the reader catches up new lines flow again.
TEST_F(HTTPTest, EventStreamReaderFallingBehind) {
  Start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect so that the small receive window holds from the start; a larger one could
  // take in more of the backlog and delay the point where the server cannot write.
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string req = "GET /admin/api/events HTTP/1.1\r\nHost: " + listen + "\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string raw;
  // Takes whatever the socket holds now and does not wait for more.
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) raw.append(buf, static_cast<size_t>(n));
  };
  ASSERT_TRUE(Eventually([&] {
    drain();
    return raw.find("\r\n\r\n") != std::string::npos;
  }));
  // Cuts off the head so that raw starts at the first chunk, which dechunk depends on.
  raw.erase(0, raw.find("\r\n\r\n") + 4);
  ASSERT_TRUE(Eventually([&] { return bus->Subscribers() == 1; }));

  // Far more than the socket buffers and the queue hold together; then
  // small lines published while the reader catches up, which must neither
  // overtake the backlog nor be overtaken; then one that arrives once the
  // backlog has gone. Numbers grow in publishing order.
  const std::string pad(60000, 'x');
  constexpr int kFrames = 200;
  // 200 frames of about 60,000 bytes are some 12 MB, published while nobody reads.
  for (int i = 0; i < kFrames; ++i) bus->Publish("fp", R"({"n":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
  std::atomic<bool> published{false};
  // A second thread publishes 1000 to 2999 while the test thread drains, so new lines meet a
  // backlog that is being written out. The short sleeps spread them over that time.
  std::jthread publisher([&] {
    for (int i = 0; i < 2000; ++i) {
      bus->Publish("fp", R"({"n":)" + std::to_string(1000 + i) + "}");
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    published = true;
  });
  // Polled every millisecond, so the reader keeps up from here on and the queue can empty.
  ASSERT_TRUE(Eventually(
      [&] {
        drain();
        return published.load();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1)));
  // Numbers from 900001 up start with 9000, which neither earlier range does, so the search below
  // cannot hit an older line. A new one is published on each try because a single line could be
  // lost while the queue is still full.
  int last = 900000;
  ASSERT_TRUE(Eventually([&] {
    bus->Publish("fp", R"({"n":)" + std::to_string(++last) + "}");
    drain();
    return raw.find(R"(data: {"n":9000)") != std::string::npos;
  }));
  ::close(fd);

  // A lost frame must go missing as a whole: a chunk of which just a part was written would break
  // the framing for everything after it.
  auto [body, whole] = dechunk(raw);
  EXPECT_TRUE(whole) << "the chunked framing holds across every write";
  std::vector<int> seen;
  size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << body.substr(at, 80);
    std::string line = body.substr(at, end - at);
    at = end + 2;
    ASSERT_TRUE(line.starts_with("data: ")) << line.substr(0, 80);
    auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
    ASSERT_TRUE(j.is_object()) << line.substr(0, 80);
    int n = j["n"].get<int>();
    // Numbers below 200 are the large frames; their padding shows whether a frame written in
    // several pieces was put together again.
    if (n < kFrames) {
      EXPECT_EQ(j["pad"].get<std::string>().size(), pad.size()) << "line " << n << " arrived whole";
    }
    seen.push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  // The queue was empty when frame 0 came, and a full queue drops the newer frames, so the oldest
  // one survives.
  EXPECT_EQ(seen.front(), 0);
  // Looks for a neighbour pair where the first is not smaller, so a repeated line fails as well as
  // one out of order; gaps from lost lines are allowed.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end())
      << "lines in publishing order";
  // Guards the test itself: had all 200 large frames arrived, the reader would not have fallen
  // behind and the order checks would prove little.
  const auto big = std::count_if(seen.begin(), seen.end(), [](int n) { return n < kFrames; });
  EXPECT_LT(big, kFrames) << "a reader that fell behind loses frames past its queue";
}

TEST_F(HTTPTest, SlowDaemonAndOversizeInput) {
  std::atomic<bool> silent{false};
  // While silent is set the daemon does answer, but with text that is not JSON, so the read ends
  // at once with a decode error and not at a time limit.
  FakeDaemon d([&](Op, const std::string&) { return silent ? std::string("garbage") : std::string(R"({"data":1})"); });
  Start();
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  silent = true;
  auto r = Do("GET", "/admin/api/config");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("\"code\":\"decode_error\""), std::string::npos) << r.body;
  // The request line and the body have limits of their own: a query of 9000 characters gives 414
  // and a body of 2 MiB gives 413.
  auto uri = Do("GET", "/admin/api/config?x=" + std::string(9000, 'a'));
  EXPECT_EQ(uri.status, 414);
  auto huge = Do("POST", "/admin/api/trust", std::string(2 << 20, 'a'));
  EXPECT_EQ(huge.status, 413);
}

// A tap still waiting when the page's client leaves ends there, and even a
// tap that then succeeds sends nothing to the daemon.
class tapAfterLeaving : public Approver {
 public:
  // Holds the request until its context ends, then reports success. That is the hard case: the
  // approval is good, yet the client it was meant for has gone.
  base::Status VerifyApprove(const base::Context& ctx, const std::string&) override {
    entered = true;
    ctx.Wait();
    ended = true;
    return {};
  }
  std::atomic<bool> entered{false}, ended{false};
};

TEST_F(HTTPTest, ClientLeavingEndsTheTap) {
  FakeDaemon d;
  auto approver = std::make_shared<tapAfterLeaving>();
  Start(approver);
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  // The policy must be one that needs the key; a deny would go to the daemon without a tap.
  std::string body = R"({"prompt_id":"p","policy":"once"})";
  std::string raw = "POST /admin/api/prompts/resolve HTTP/1.1\r\nHost: " + listen +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = dialLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  // The client may leave once the tap is under way; closing earlier could end the request before
  // the approver is asked.
  ASSERT_TRUE(Eventually([&] { return approver->entered.load(); }));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return approver->ended.load(); }));
  // This log line marks the server's decision. Looking at the pushes before it could find them
  // empty just because the request was still running.
  ASSERT_TRUE(Eventually([&] { return sink->Contains("refusing to forward resolve"); })) << sink->Text();
  EXPECT_TRUE(d.Pushes().empty());
}

class stubPairer : public Pairer {
 public:
  // The token's text chooses the outcome: "bad" fails, "nosave" succeeds with a warning, and
  // others succeed without one.
  base::Result<PairResult> PairFromToken(const base::Context&, const std::string& token,
                                         const std::string& address) override {
    calls.push_back({token, address});
    if (token == "bad") return base::Fail("decode token: pair: token missing quor1- prefix");
    return PairResult{"lab<el>", "0123456789abcdef", "127.0.0.1:7424", token == "nosave" ? "couldn't save" : ""};
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST_F(HTTPTest, PairingBodies) {
  auto pairer = std::make_shared<stubPairer>();
  Start(nullptr, pairer);
  const std::string ok =
      R"({"daemon_label":"lab\u003cel\u003e","daemon_fingerprint":"0123456789abcdef","connected_address":"127.0.0.1:7424"})";
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole body, or the code for errors
  } cases[] = {
      {R"({"token":"t"})", 200, ok + "\n"},
      {R"({"token":"t","address":" h:1 "} ignored)", 200, ok + "\n"},
      {R"({"token":"nosave"})", 200, ok.substr(0, ok.size() - 1) + R"(,"warning":"couldn't save"})" + "\n"},
      {R"({"token":"bad"})", 400,
       "{\"error\":\"decode token: pair: token missing quor1- prefix\",\"code\":\"pair_failed\"}\n"},
      {R"({"address":"h:1"})", 400, "missing_token"},
      {R"({"token":7})", 400, "decode"},
      {R"(["t"])", 400, "decode"},
      {"", 400, "decode"},
      {R"({"token":")" + std::string(9000, 'x') + R"("})", 400, "decode"},
  };
  // The warning row takes the closing brace off the plain answer and adds the member behind it.
  // The last row is valid JSON of over 9000 bytes, more than the route reads, so it fails as a
  // decode error without reaching the pairer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = Do("POST", "/admin/api/pair", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200 || c.want.starts_with("{")) {
      EXPECT_EQ(r.body, c.want);
    } else {
      EXPECT_NE(r.body.find("\"code\":\"" + c.want + "\""), std::string::npos) << r.body;
    }
  }
  // Four of the nine bodies got as far as the pairer. The address arrives with its spaces, so
  // trimming is left to the pairer.
  EXPECT_EQ(pairer->calls, (std::vector<std::pair<std::string, std::string>>{
                               {"t", ""}, {"t", " h:1 "}, {"nosave", ""}, {"bad", ""}}));
}

// Clients that send a head and part of the body, then stay silent: each
// route that reads a body gives up after the stall limit, not before, with
// 408, closes the connection and sends the daemon nothing. The routes wait
// side by side, so the limit is waited out once.
TEST_F(HTTPTest, StalledBodyIsRefusedAtTheStallLimit) {
  FakeDaemon d;
  // Set before Start, which copies it; the same 2 shows up in the expected error text.
  body_stall_seconds = 2;
  Start(nullptr, std::make_shared<stubPairer>());
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  const std::string paths[] = {"/admin/api/trust", "/admin/api/profile", "/admin/api/prompts/resolve",
                               "/admin/api/pair"};
  std::vector<int> fds;
  const auto start = std::chrono::steady_clock::now();
  // All four requests are sent before a reply is read, so their waits overlap.
  for (const auto& path : paths) {
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    // Bounds the test should the bridge never answer.
    timeval limit{.tv_sec = body_stall_seconds + 90, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // The head promises 100 bytes and 9 follow, so the server waits for 91 that do not come.
    std::string raw = "POST " + path + " HTTP/1.1\r\nHost: " + listen + "\r\nContent-Length: 100\r\n\r\n{\"token\":";
    ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string got;
    char buf[4096];
    // Reads to the end of the connection, so the loop finishing also shows that the bridge closed
    // it.
    for (ssize_t n; (n = ::read(fds[i], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    // Measured from before the first dial. For the later descriptors it includes the time spent
    // reading the earlier ones, so just wide bounds are checked.
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fds[i]);
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << "no answer after " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_NE(got.substr(0, end).find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), "{\"error\":\"request body not received within 2 s\",\"code\":\"read_body\"}\n");
    // One second of slack below the limit allows for coarse timing; the 60 seconds above it are
    // for a loaded machine.
    EXPECT_GE(took, std::chrono::seconds(body_stall_seconds - 1)) << "refused before the limit";
    EXPECT_LT(took, std::chrono::seconds(body_stall_seconds + 60));
  }
  EXPECT_TRUE(d.Requests().empty());
  EXPECT_TRUE(d.Pushes().empty());
}

// A daemon that answers nothing: a read gives up after its limit with 502,
// and the link still serves the next read once the daemon answers again.
TEST_F(HTTPTest, SilentDaemonTimesOutAndTheLinkStays) {
  std::atomic<bool> silent{true};
  FakeDaemon d([&](Op, const std::string&) -> std::optional<std::string> {
    // With no value FakeDaemon records the request and sends nothing, so the link is up but the
    // answer does not come.
    if (silent) return std::nullopt;
    return R"({"data":{"back":true}})";
  });
  // Must come before Start, which copies it into the server's options.
  read_timeout = 3s;
  Start();
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  const auto start = std::chrono::steady_clock::now();
  auto r = Do("GET", "/admin/api/config");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"context deadline exceeded\",\"code\":\"noise_error\"}\n");
  // The bounds are 2 and 53 seconds around the limit of 3: the lower one shows that the server
  // waited, the upper one allows for a loaded machine.
  EXPECT_GE(took, read_timeout - 1s) << "gave up before the limit";
  EXPECT_LT(took, read_timeout + 50s);
  ASSERT_EQ(d.Requests().size(), 1u) << "the read reached the daemon";
  EXPECT_EQ(LastRequest(d), nlohmann::json::parse(R"({"method":"Config.Get"})"));

  silent = false;
  // A timed-out request gives up its own wait and leaves the connection in the manager's list.
  EXPECT_EQ(mgr.Connected(), std::vector<std::string>{d.Fingerprint()});
  auto again = Do("GET", "/admin/api/config");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"back":true})");
  // Links also counts dropped links, so 1 means that no second dial took place.
  EXPECT_EQ(d.Links(), 1u) << "the same link, not a new one";
}

// ---- pairing ----

// A TCP listener that never accepts: handshakes to it hang in the backlog.
class silentListener {
 public:
  // Non-blocking so that Drain can stop when the backlog is empty. The backlog of 128 is larger
  // than the 40 addresses the race is given, so the system does not limit the count.
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~silentListener() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections that reached the backlog so far, taken off it.
  int Drain() {
    // Returns how many connections were waiting and leaves none, so a second call counts just
    // those made since.
    int n = 0;
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The defaults describe a daemon called lab without a secret; a test changes version or kind to
// make a token for the pairer to refuse. When the token cannot be built the test is marked as
// failed and an empty string returned.
std::string daemonToken(const std::string& key, std::vector<std::string> addrs, std::string secret = "",
                        std::string label = "lab", uint8_t version = 0, std::string kind = "daemon") {
  transport::pair::PairingPayload p{.version = version, .kind = kind, .label = label, .pubkey = key,
                                    .addresses = std::move(addrs), .secret = std::move(secret)};
  auto t = p.Token();
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string();
}

// The daemon answers a claim only with the token's proof, as a daemon with
// an open pairing window does.
TEST(BridgePairing, RaceWinsWhereTheDaemonTakesTheProof) {
  const std::string secret(transport::pair::kSecretBytes, 's');
  const auto bridge = *transport::noise::GenerateIdentity();
  // The callback refers to this string, which can be filled only once the daemon exists. That
  // happens before the first dial, so no claim meets it empty.
  std::string daemon_key;
  FakeDaemon d([&](Op op, const std::string& payload) -> std::string {
    if (op != Op::kPairClaim) return "{}";
    auto j = nlohmann::json::parse(payload, nullptr, false);
    auto proof = base::Base64Decode(j.value("proof", ""));
    // The proof is computed over the secret and both public keys, so the right secret with another
    // bridge's key would not match.
    bool ok = proof && *proof == transport::pair::ClaimProof(secret, daemon_key, bridge.public_key);
    return ok ? R"({"paired":true})" : R"({"paired":false})";
  });
  daemon_key = d.Key();
  silentListener silent;
  const std::string closed = "127.0.0.1:" + std::to_string(base::testing::FreePort());

  // One address refuses, one hangs and one answers; the hanging one must not hold up the winner. A
  // single claim reaches the daemon.
  EXPECT_EQ(RaceDialDaemon({closed, silent.Addr(), d.Addr()}, bridge, d.Key(), secret), d.Addr());
  ASSERT_EQ(d.Requests().size(), 1u);
  EXPECT_EQ(d.Requests()[0].op, Op::kPairClaim);
  // The daemon answers here with paired false. A completed handshake is not enough: without an
  // accepted proof the address does not win.
  EXPECT_EQ(RaceDialDaemon({d.Addr()}, bridge, d.Key(), std::string(transport::pair::kSecretBytes, 'x')), "")
      << "another token's secret";
  // Addresses that cannot be parsed count as failed dials and do not end the race. The silent one
  // would hang, so the 2 s limit is what ends it.
  EXPECT_EQ(RaceDialDaemon({closed, silent.Addr(), "[::1", "h:99999", "a b"}, bridge, d.Key(), secret, 2s), "");
  EXPECT_EQ(RaceDialDaemon({}, bridge, d.Key(), secret), "");

  // However long the list, no more than 32 dials at once.
  (void)silent.Drain();
  std::vector<std::string> many(40, silent.Addr());
  EXPECT_EQ(RaceDialDaemon(many, bridge, d.Key(), secret, 2s), "");
  // Each silent dial holds its place until the time is up, so the other 8 of the 40 addresses do
  // not get their turn.
  EXPECT_EQ(silent.Drain(), 32);
}

TEST(BridgePairing, ConnectEntriesSavedOnce) {
  base::TempDir dir;
  const std::string cfg = dir.Join("quorvance/bridge.yaml");
  // Points the config lookup at the temporary directory, so the operator's own file is not
  // touched; the variable for an explicit path is cleared next so that it cannot lead elsewhere.
  scopedEnv env("XDG_CONFIG_HOME", dir.path());
  ::unsetenv("QUORVANCE_BRIDGE_CONFIG");
  const std::string key(32, 'k');
  // An entry names the daemon by its whole fingerprint, which a changed or repeated label cannot
  // redirect.
  const std::string fp_entry = ConnectEntryFor(key, "127.0.0.1:7424");
  EXPECT_EQ(fp_entry, transport::peers::Fingerprint(key) + "@127.0.0.1:7424");
  const std::string& f = fp_entry;
  // Each row gives the file before, the list the loader should read after, and the exact text
  // where the operator had written the file. A replaced entry keeps its place; an added one goes
  // to the end in the list's own style, flow or block.
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::vector<std::string> want;
    std::optional<std::string> after;  // the file's whole text after, when the operator wrote it
  } cases[] = {
      {"no file", std::nullopt, {fp_entry}},
      {"already there", "connect: [\"" + fp_entry + "\"]\n", {fp_entry}, "connect: [\"" + fp_entry + "\"]\n"},
      {"label entry replaced in place", "connect: [\"a@h:1\", \"lab@127.0.0.1:7424\", \"b@h:2\"]\n",
       {"a@h:1", fp_entry, "b@h:2"}, "connect: [\"a@h:1\", " + f + ", \"b@h:2\"]\n"},
      {"label entry of another address kept", "connect: [\"lab@127.0.0.1:9\"]\n", {"lab@127.0.0.1:9", fp_entry},
       "connect: [\"lab@127.0.0.1:9\", " + f + "]\n"},
      // The operator's comments, unknown keys and layout stay as written.
      {"comments and unknown keys",
       "# my bridge\nadmin_listen: 127.0.0.1:7422   # local only\nconnect: [\"lab@127.0.0.1:9\"]  # daemons\n"
       "future_key: {a: 1}\nlog_level: debug\n",
       {"lab@127.0.0.1:9", fp_entry},
       "# my bridge\nadmin_listen: 127.0.0.1:7422   # local only\nconnect: [\"lab@127.0.0.1:9\", " + f +
           "]  # daemons\nfuture_key: {a: 1}\nlog_level: debug\n"},
      {"block list, entry replaced", "connect:\n  - a@h:1   # first\n# between\n  - 'lab@127.0.0.1:7424'\nnotifications: true\n",
       {"a@h:1", fp_entry}, "connect:\n  - a@h:1   # first\n# between\n  - " + f + "\nnotifications: true\n"},
      {"block list, entry added", "connect:\n- a@h:1 # first\n\n# next\nlog_level: info\n", {"a@h:1", fp_entry},
       "connect:\n- a@h:1 # first\n- " + f + "\n\n# next\nlog_level: info\n"},
      {"no connect key, no last line break", "# only a comment\nlog_level: info", {fp_entry},
       "# only a comment\nlog_level: info\nconnect: [" + f + "]\n"},
      {"connect with nothing", "connect:   # none yet\nlog_level: info\n", {fp_entry},
       "connect: [" + f + "] # none yet\nlog_level: info\n"},
      {"empty list", "connect: []\n", {fp_entry}, "connect: [" + f + "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(cfg.c_str());
    if (c.before) {
      // 0640 differs from the 0600 a new file gets, so the mode check below can tell whether the
      // operator's mode was kept.
      ASSERT_TRUE(base::WriteFileAtomic(cfg, *c.before, 0640));
    }
    // The second argument is the label form of the same entry. Found in the list it is replaced
    // where it stands; otherwise the new entry is added. An entry already there leaves the text
    // unchanged.
    auto p = PersistBridgeConnect(fp_entry, "lab@127.0.0.1:7424");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, cfg);
    clicfg::BridgeConfig got;
    // Read back through the real loader, so an edit that looks right as text but does not parse as
    // intended fails here.
    ASSERT_TRUE(clicfg::LoadBridge(&got).status);
    EXPECT_EQ(got.Connect, c.want);
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.before ? 0640u : 0600u);
    if (c.after) {
      EXPECT_EQ(base::ReadFile(cfg).value_or(""), *c.after);
    }
  }
  // A list this edit cannot add to alone (an entry over two lines) is left
  // as it is, and the operator told what to add.
  const std::string odd = "# mine\nconnect:\n  - a@h:1\n    b\nkeep: me\n";
  ASSERT_TRUE(base::WriteFileAtomic(cfg, odd, 0640));
  auto refused = PersistBridgeConnect(fp_entry, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("add \"" + fp_entry + "\" to its connect list by hand"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(base::ReadFile(cfg).value_or(""), odd);
  (void)::unlink(cfg.c_str());
  // A directory in place of the file makes the load itself fail, which has to be reported and not
  // taken for a missing file.
  ASSERT_TRUE(base::MakeDirs(cfg, 0700));
  auto dirfail = PersistBridgeConnect(fp_entry, "");
  ASSERT_FALSE(dirfail);
  EXPECT_TRUE(dirfail.error().message().starts_with("load bridge config: ")) << dirfail.error().message();
}

// Tokens the pairer refuses: the texts, and nothing pinned unless the token
// named a daemon.
TEST(BridgePairing, PairerRefusals) {
  base::TempDir home;
  // The pins are stored below HOME, so a temporary one keeps the operator's own out of the test.
  scopedEnv h("HOME", home.path());
  const auto bridge = *transport::noise::GenerateIdentity();
  const std::string key(32, 'd');
  const std::string good = daemonToken(key, {"127.0.0.1:1"});
  std::string bad_check = good;
  // A character inside the body: the last one may carry only unused bits.
  bad_check[8] = bad_check[8] == 'a' ? 'b' : 'a';
  // 10 characters of host and colon, 244 zeros and a 1 make 255, the length the last row is about.
  // The zeros leave the port number at 1.
  std::string long_port = "127.0.0.1:" + std::string(244, '0') + "1";
  ASSERT_EQ(long_port.size(), 255u);
  const std::string no_addr =
      "token has no addresses and no manual address was provided — enter the daemon's host:port in the address "
      "field below the token, or re-run `quorvance pair` on the daemon side (v0.28+ embeds addresses "
      "automatically).";
  struct Case {
    std::string name;
    std::string token, address;
    std::string want;  // prefix
    bool pinned;
  } cases[] = {
      {"garbage", "!!!", "", "decode token: pair: token missing quor1- prefix", false},
      {"wrong prefix", "quor2-" + good.substr(6), "", "decode token: pair: token missing quor1- prefix", false},
      {"bad check", bad_check, "", "decode token: pair: ", false},
      {"version 3", daemonToken(key, {}, "", "lab", 3), "", "decode token: pair: unsupported token version", false},
      {"bridge token", daemonToken(key, {}, "", "lab", 0, "bridge"), "",
       "expected a daemon token, got kind=\"bridge\"", false},
      {"version 1, no address", daemonToken(key, {}, "", std::string(255, 'l'), 1), "", no_addr, false},
      {"unreachable", good, " 127.0.0.1:1 ", "daemon pinned but no address worked — tried 1 ([127.0.0.1:1]). Check",
       true},
      {"not host:port", daemonToken(key, {"[::1", "h:99999"}), "a b",
       "daemon pinned but no address worked — tried 3 ([[::1 h:99999 a b])", true},
      {"255 addresses of 255 bytes", daemonToken(key, std::vector<std::string>(255, long_port)), "",
       "daemon pinned but no address worked — tried 255 (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each row, so a file found afterwards was written by that row.
    const std::string peers = home.Join(".config/quorvance/bridge/peers.yaml");
    (void)::unlink(peers.c_str());
    int connects = 0;
    // Stands in for the manager's Connect. No address answers in these rows, so the count must
    // stay 0: connecting comes after an address has won.
    BridgePairer pairer(bridge, [&](const base::Context&, const transport::peers::Peer&, const std::string&) {
      ++connects;
      return base::Status{};
    }, base::Logger(memLog(), base::Level::kInfo));
    auto r = pairer.PairFromToken(base::testing::Bounded(), c.token, c.address);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(base::FileExists(peers), c.pinned);
    EXPECT_EQ(connects, 0);
  }
}

// ---- state files and identity ----

TEST(BridgeState, PathsBelowHomeWhateverXDGSays) {
  base::TempDir tmp;
  scopedEnv home("HOME", tmp.Join("h"));
  scopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("xdg"));
  EXPECT_EQ(*BridgeStateFile("peers.yaml"), tmp.Join("h/.config/quorvance/bridge/peers.yaml"));
  // An empty HOME is treated like a missing one. The scopes end in reverse order, so HOME goes
  // back to the temporary path first and then to its value before the test.
  scopedEnv empty("HOME", "");
  auto p = BridgeStateFile("transport-identity");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ends_with("/.config/quorvance/bridge/transport-identity")) << *p;
  EXPECT_TRUE(p->starts_with("/")) << "the system's home, not a relative path";
  EXPECT_TRUE(DefaultBridgeLabel().ends_with("-bridge"));
}

class fixedDeriver : public HMACSecretDeriver {
 public:
  // Gives a repeatable 32-byte secret from the first 16 bytes of the salt and 16 copies of key.
  // The salt part lets labels give different secrets. A wrong PIN fails but is still counted in
  // calls.
  base::Result<std::string> HMACSecret(const base::Context&, const std::string&, std::string_view,
                                       std::string_view salt, const std::string& pin) override {
    ++calls;
    if (pin != "1234") return base::Fail("wrong PIN");
    return std::string(salt.substr(0, 16)) + std::string(16, key);
  }
  int calls = 0;
  char key = 'k';
};

TEST(BridgeIdentity, SealOpenLabelAndPINCache) {
  auto deriver = std::make_shared<fixedDeriver>();
  auto sc = std::make_shared<seal::SealCred>(seal::SealCred{.credential_id = "AAAA", .rp_id = "rp"});
  // A day is far longer than the test, so the cached PIN cannot expire between two steps.
  auto cache = std::make_shared<auth::hwkey::PINCache>(std::chrono::hours(24));
  int prompts = 0;
  std::string pin = "1234";
  // The callback reads pin when it is called, so changing the variable later changes what the
  // operator seems to type.
  IdentitySealer s(KeyAccess{.client = deriver, .sc = sc, .prompt_pin = [&](const std::string& label) {
                                ++prompts;
                                EXPECT_EQ(label, "bridge identity");
                                return base::Result<std::string>(pin);
                              },
                             .pin_cache = cache});
  const std::string plain(64, 'p');
  auto env = s.Seal(plain);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(prompts, 1);
  auto back = s.Open(*env);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  EXPECT_EQ(prompts, 1) << "the cached PIN served the second touch";
  EXPECT_EQ(deriver->calls, 2) << "every seal and open asks the key";

  // Another label under the same key is refused.
  std::string kek = crypto::Sha256(kBridgeIdentityLabel).substr(0, 16) + std::string(16, 'k');
  // The key is built the way fixedDeriver builds it for the bridge label, so the envelope would
  // decrypt. What differs is the label inside it, which makes sure that the refusal comes from the
  // label check.
  auto other = seal::Seal(kek, plain, "quorvance transport-identity v1");
  ASSERT_TRUE(other);
  auto mismatch = s.Open(*other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "bridge identity: AAD mismatch (got \"quorvance transport-identity v1\")");

  // A failed call drops the cached PIN; the next one asks again.
  deriver->key = 'z';
  // A wrong PIN put straight into the cache is used without a prompt. The key rejects it, and the
  // cache has to be empty afterwards, or each later call would send the same wrong PIN again.
  cache->Set("0000");
  auto failed = s.Open(*env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "derive KEK: hmac-secret: wrong PIN");
  EXPECT_FALSE(cache->Get());
  pin = "";
  // The cache is empty now, so this call prompts and gets an empty string, which is taken as
  // cancelled.
  auto cancelled = s.Seal(plain);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "derive KEK: PIN entry cancelled or empty");

  // A sealer without a client or credential can be built; the error comes with the first use and
  // says what is missing.
  IdentitySealer unwired(KeyAccess{});
  EXPECT_EQ(unwired.Seal(plain).error().message(),
            "derive KEK: bridge identity sealer not wired (missing client or seal-cred)");
}

}  // namespace
}  // namespace quorvance::bridge

namespace quorvance::bridge {
namespace {

class recordingNotifier : public Notifier {
 public:
  // Keeps each title and body and reports success, so the test can check what would have been
  // shown on the desktop.
  base::Status Notify(const std::string& title, const std::string& body) override {
    shown.emplace_back(title, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

// Over a real link: what a daemon pushes reaches the bus, undecodable and
// unknown frames are logged and the link stays.
TEST(IncomingFrames, PromptsEventsAndOddFrames) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kInfo);
  auto bus = std::make_shared<EventBus>();
  auto notifier = std::make_shared<recordingNotifier>();
  // The real handler is wired in here, so frames take the full way from the daemon's router
  // through the manager to the bus and the notifier.
  Manager mgr(*transport::noise::GenerateIdentity(), MakeIncomingHandler(bus, notifier, log), log);
  FakeDaemon d;
  ASSERT_TRUE(mgr.Connect(base::testing::Bounded(), d.Peer("d"), d.Addr()));
  // Subscribed before the first push, and with room for 64 frames so that none is lost to a full
  // queue.
  auto [q, cancel] = bus->Subscribe(64);
  const std::string fp = d.Fingerprint();

  d.Push(Op::kPromptPush, "{not json");
  d.Push(Op::kRosterChanged, "xyz");
  d.Push(static_cast<Op>(0xEE), "");
  // A payload of the largest size that is not JSON. It comes out of the bus as it went in, which
  // shows that event pushes are passed on without being decoded.
  const std::string big(transport::mux::kMaxPayloadBytes, 'e');
  d.Push(Op::kEventPush, big);
  d.Push(Op::kPromptPush, R"({"prompt_id":"p","kind":"k","title":"T","detail":"D"})");
  d.Push(Op::kEventPush, R"({"type":"pending_added"})");
  // The daemon's word that a prompt is settled (here: nobody answered).
  d.Push(Op::kPromptResolve, "[]");
  d.Push(Op::kPromptResolve, R"({"prompt_id":"p","policy":"expired"})");

  // Frames are gathered across polls, since they may arrive over several tries.
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    while (auto f = q->TryRecv()) got.push_back(*f->JSON);
    return got.size() >= 4;
  }));
  // The fourth frame comes from the last push, so the odd frames sent before it have been handled
  // by now and their log lines can be looked for. Exactly four also shows that none of the odd
  // ones reached the bus.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], big);
  EXPECT_EQ(got[1], R"({"type":"bridge_prompt","data":{"prompt_id":"p","kind":"k","title":"T","detail":"D","peer_fp":")" +
                        fp + R"(","session_id":"","session_label":""}})");
  EXPECT_EQ(got[2], R"({"type":"pending_added"})");
  EXPECT_EQ(got[3], R"({"type":"bridge_prompt_resolved","data":{"prompt_id":"p","policy":"expired","peer_fp":")" +
                        fp + R"("}})");
  EXPECT_TRUE(sink->Contains("msg=\"decode prompt resolution\" peer_fp=" + fp.substr(0, 16))) << sink->Text();
  // One notification: the undecodable prompt has nothing to show, and events and resolutions do
  // not notify. The title gets the program's name in front.
  EXPECT_EQ(notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"quorvance: T", "D"}}));
  EXPECT_TRUE(sink->Contains("msg=\"decode prompt push\" peer_fp=" + fp.substr(0, 16))) << sink->Text();
  EXPECT_TRUE(sink->Contains("msg=\"incoming frame\" peer_fp=" + fp.substr(0, 16))) << sink->Text();
  EXPECT_TRUE(sink->Contains("op:0xee")) << sink->Text();
  EXPECT_EQ(mgr.Connected().size(), 1u) << "the link stays";
  cancel();
}

}  // namespace
}  // namespace quorvance::bridge
