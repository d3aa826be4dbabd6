/*
 * Tests the admin server's event stream and its pending-prompt watcher against a live server on
 * loopback. The stream tests connect an HTTP client, or raw sockets that read nothing, then emit
 * on an event bus and compare what arrives. The watcher tests run WatchPending on a thread, change
 * a fake prompt list and read the resulting events through their own bus subscription. Work
 * crosses threads, so the tests poll with Eventually for a state to show before taking a step that
 * depends on it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/jsonlib.h"
#include <thread>

#include "admin/server.h"
#include "admin/testing.h"

namespace quorvance::admin {
namespace {

using namespace std::chrono_literals;
using testing::kToken;
using testing::Rig;
using Json = nlohmann::json;

// A stream read on its own thread; the bytes so far and the headers.
class StreamClient {
 public:
  explicit StreamClient(const Rig& rig) {
    // Get blocks for as long as the stream lasts, so its two callbacks store what arrives under
    // mu_ and the test polls copies of it. The port is captured by value, so the thread does not
    // use the Rig.
    reader_ = std::jthread([this, port = rig.port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(120));
      auto r = c.Get(
          "/admin/api/events", httplib::Headers{{"Authorization", "Bearer " + std::string(kToken)}},
          [this](const httplib::Response& res) {
            std::lock_guard l(mu_);
            status_ = res.status;
            headers_ = res.headers;
            return true;
          },
          [this](const char* data, size_t n) {
            std::lock_guard l(mu_);
            body_.append(data, n);
            // A false return makes httplib end the request, so stop_ takes effect when the next
            // bytes arrive.
            return !stop_;
          });
      std::lock_guard l(mu_);
      ended_ = true;
    });
  }
  ~StreamClient() {
    {
      // This only sets the flag. The join follows when reader_ is destroyed, and the lock must be
      // free by then because the reader takes it to finish.
      std::lock_guard l(mu_);
      stop_ = true;
    }
  }
  std::string Body() {
    std::lock_guard l(mu_);
    return body_;
  }
  bool Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  std::string Header(const std::string& k) {
    std::lock_guard l(mu_);
    auto it = headers_.find(k);
    return it == headers_.end() ? "" : it->second;
  }
  bool WaitFor(std::string_view needle) {
    return base::testing::Eventually([&] { return Body().find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  int status_ = 0;
  httplib::Headers headers_;
  std::string body_;
  bool ended_ = false, stop_ = false;
  // Declared last so that it is destroyed, and so joined, first: the thread uses the members above
  // until it ends.
  std::jthread reader_;
};

// To an event stream client this is a reconnect delay of 5000 ms and a comment line, so no event
// is delivered yet.
constexpr std::string_view kOpening = "retry: 5000\n\n: connected\n\n";

TEST(Stream, OpeningBytesHeadersThenEvents) {
  Rig rig;
  auto bus = std::make_shared<events::EventBus>();
  rig.srv->SetEvents(bus);
  StreamClient c(rig);
  ASSERT_TRUE(c.WaitFor(kOpening));
  EXPECT_EQ(c.Body(), kOpening);
  EXPECT_EQ(c.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(c.Header("X-Accel-Buffering"), "no");
  // Waits for the subscription, so that the emit below has a receiver.
  ASSERT_TRUE(base::testing::Eventually([&] { return bus->SubscriberCount() == 1; }));
  auto e = events::Event{"pending_added", base::FromUnixNanos(1'781'442'000'120'000'000),
                         std::make_shared<const events::Payload>(events::PendingAddedPayload{"p<1>", "k", "t", "d", "u", "c"})};
  bus->Emit(e);
  std::string want = std::string(kOpening) + "data: " + e.MarshalJSON() + "\n\n";
  ASSERT_TRUE(c.WaitFor("\n\ndata: "));
  // The event may arrive in pieces, so the test waits for the full length before it compares.
  ASSERT_TRUE(base::testing::Eventually([&] { return c.Body().size() >= want.size(); }));
  EXPECT_EQ(c.Body(), want);
  // Shows that the expected text holds the escaped form of "p<1>", so the comparison above covers
  // the escaping too.
  EXPECT_NE(want.find("p\\u003c1\\u003e"), std::string::npos);
  // Closing the bus ends the stream and frees its slot.
  bus->Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return c.Ended(); }));
  EXPECT_TRUE(base::testing::Eventually([&] { return rig.srv->Streams() == 0; }));
}

TEST(Stream, Heartbeat) {
  Rig rig;
  rig.srv->SetEvents(std::make_shared<events::EventBus>());
  // Set before the client connects, because a heartbeat already scheduled keeps the old interval.
  rig.srv->SetHeartbeat(30ms);
  StreamClient c(rig);
  ASSERT_TRUE(c.WaitFor(std::string(kOpening) + ": heartbeat\n\n: heartbeat\n\n"));
}

// Raw connections that send a stream request and never read.
int openSilentStream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The small receive buffer is set before connect, so it applies from the start and unread data
  // soon backs up to the server.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = "GET /admin/api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
                    "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  // The caller owns the descriptor and closes it.
  return fd;
}

TEST(Stream, CappedBelowTheWorkersAndSlowReadersNeverBlockTheBus) {
  Rig rig;
  auto bus = std::make_shared<events::EventBus>();
  rig.srv->SetEvents(bus);
  std::vector<int> fds;
  for (int i = 0; i < kMaxStreams; ++i) fds.push_back(openSilentStream(rig.port));
  // Every slot must be taken first, or the request below could get a free one instead of the 503.
  ASSERT_TRUE(base::testing::Eventually([&] { return rig.srv->Streams() == kMaxStreams; }));
  auto over = rig.Do("GET", "/admin/api/events");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->body, "{\"error\":\"too many event streams\"}\n");
  // Routes and pages still get a worker.
  EXPECT_EQ(rig.Do("GET", "/admin/api/pending")->status, 200);
  EXPECT_EQ(rig.Do("GET", "/admin")->status, 200);
  // Nobody reads: the bus drops for them and never waits.
  std::string big(4000, 'x');
  // This is about 8 MB of events for each stream, against receive buffers requested at 4096 bytes.
  // The loop can finish only if Emit does not wait for the sockets.
  for (int i = 0; i < 2000; ++i) bus->Emit(events::NewPendingResolved(big, "resolved"));
  EXPECT_EQ(rig.Do("GET", "/admin/api/trust")->status, 200);
  for (int fd : fds) ::close(fd);
  rig.srv->SetHeartbeat(20ms);
  // Heartbeats already scheduled use the old interval, so the slots free
  // when a write fails or the server ends the streams.
  rig.srv->Shutdown();
  EXPECT_TRUE(base::testing::Eventually([&] { return rig.srv->Streams() == 0; }));
}

class Watched {
 public:
  Watched() : bus(std::make_shared<events::EventBus>()), pending(std::make_shared<testing::FakePending>()) {}
  void Start(Server& srv) {
    // Subscribes before the watcher starts, so its first event cannot be missed. The thread holds
    // srv by reference, so the server must outlive this object; the test declares its Rig first
    // for that.
    sub = bus->Subscribe(64);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = std::jthread([&srv, ctx] { srv.WatchPending(ctx, 5ms); });
  }
  ~Watched() {
    // Cancel comes before the join, since the watcher loops until its context ends. Start sets
    // cancel_, so it must have run before destruction.
    cancel_();
    if (task_.joinable()) task_.join();
  }
  // The next event's type and id.
  std::pair<std::string, std::string> Next() {
    auto e = sub.events->RecvFor(base::Context::Background(), 60s);
    // Silence for 60 seconds gives a pair of empty strings, which fails the caller's comparison
    // instead of hanging the test.
    if (!e) return {};
    auto j = Json::parse(e->MarshalJSON());
    return {j["type"], j["data"]["id"]};
  }
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<testing::FakePending> pending;
  events::Subscription sub;

 private:
  base::CancelFunc cancel_;
  std::jthread task_;
};

PendingPrompt prompt(std::string id) { return PendingPrompt{.id = id, .kind = "hybrid", .title = "t " + id}; }

TEST(Watcher, OpenAtStartOnlyResolvesAndAddsComeBeforeResolves) {
  Rig rig;
  Watched w;
  rig.srv->SetEvents(w.bus);
  rig.srv->SetPending(w.pending);
  // Set before Start, so that "old" is in the watcher's first snapshot.
  w.pending->Set({prompt("old")});
  w.Start(*rig.srv);
  // The first snapshot holds "old" and produces nothing.
  ASSERT_TRUE(base::testing::Eventually([&] { return w.pending->Calls() >= 1; }));
  // Two new prompts and the old one gone in one change: both adds, then the resolve.
  w.pending->Set({prompt("a"), prompt("b")});
  auto first = w.Next(), second = w.Next(), third = w.Next();
  EXPECT_EQ(first.first, "pending_added");
  EXPECT_EQ(second.first, "pending_added");
  // Compared as a set, because the order of the two adds is left open.
  std::set<std::string> ids{first.second, second.second};
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(third, (std::pair<std::string, std::string>{"pending_resolved", "old"}));
  w.pending->Set({});
  auto r1 = w.Next(), r2 = w.Next();
  EXPECT_EQ(r1.first, "pending_resolved");
  EXPECT_EQ(r2.first, "pending_resolved");
  // Nothing may be left over: the three changes gave two adds and three resolves.
  EXPECT_FALSE(w.sub.events->TryRecv());
}

TEST(Watcher, ReturnsAtOnceWithoutBusOrProvider) {
  Rig rig;
  // The first call has neither bus nor provider, the second below a bus but no provider. Both run
  // on the test's own thread with a context that is not cancelled, so a watcher that started
  // looping would hang here.
  rig.srv->WatchPending(base::Context::Background(), 0s);  // would never return otherwise
  rig.srv->SetEvents(std::make_shared<events::EventBus>());
  rig.srv->WatchPending(base::Context::Background(), 0s);
}

}  // namespace
}  // namespace quorvance::admin
