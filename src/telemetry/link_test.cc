// The telemetry streams of one operator link: each byte stream is a
// connection of the link's own gRPC server.

#include <dirent.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "telemetry/server.h"
#include "telemetry/sources.h"
#include "telemetry/testing.h"

namespace quorvance::telemetry {
namespace {

using transport::mux::Frame;
using transport::mux::Op;
using transport::mux::Stream;
using transport::mux::StreamHub;
namespace pb = ::telemetry;

// Sends no record and returns only when its context ends, so a subscription to it stays open for
// as long as a test needs.
class QuietAdapter : public Adapter {
 public:
  std::string Name() const override { return "quiet"; }
  base::Status Stream(const base::Context& ctx, const Params&, RecordQueue&) override {
    ctx.Wait();
    return {};
  }
};

std::shared_ptr<Registry> registry() {
  auto r = std::make_shared<Registry>();
  r->Register(std::make_shared<TickAdapter>());
  r->Register(std::make_shared<QuietAdapter>());
  return r;
}

// Both ends of one link in memory, the daemon's served by a LinkServer.
struct Link {
  std::shared_ptr<StreamHub> console, daemon;
  std::unique_ptr<LinkServer> server;

  Link() {
    // The callback reads daemon when a frame is sent, not now, as that hub does not exist yet;
    // deliver drops frames while it is null. Both callbacks hold this, so a Link must stay where
    // it was built.
    console = StreamHub::New([this](Op op, std::string_view p) { return deliver(daemon, op, p); }, "con");
    daemon = StreamHub::New([this](Op op, std::string_view p) { return deliver(console, op, p); }, "dae");
    server = LinkServer::Start(
        registry(), [hub = daemon](const base::Context& ctx) { return hub->Accept(ctx); }, base::Logger());
  }
  ~Link() { Drop(); }
  // The link goes away: every stream with it, then its server.
  void Drop() {
    daemon->Close();
    console->Close();
    server->Stop();
  }
  // Hands the frame to the other hub directly on the sender's thread, with its own copy of the
  // bytes.
  static base::Status deliver(const std::shared_ptr<StreamHub>& to, Op op, std::string_view p) {
    if (to) to->HandleFrame(Frame{op, 0, std::string(p)});
    return base::Ok();
  }
  std::shared_ptr<Stream> Dial() { return *console->Dial("telemetry"); }
};

// A call over a new byte stream of the link.
struct LinkCall {
  // Declaration order matters: sock is built from stream, and call from the socket's descriptor.
  std::shared_ptr<Stream> stream;
  std::unique_ptr<testing::StreamSocket> sock;
  std::unique_ptr<testing::Call> call;
  explicit LinkCall(Link& l) : stream(l.Dial()), sock(std::make_unique<testing::StreamSocket>(stream)) {
    call = std::make_unique<testing::Call>(sock->fd);
  }
  ~LinkCall() {
    call.reset();  // closes the client's socket, which ends the pump
    sock.reset();
  }
};

// Counts the whole process, gRPC's own threads included; the entries "." and ".." are left out.
size_t threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(TelemetryLink, ACallRunsOverAByteStreamOfTheLink) {
  Link link;
  LinkCall c(link);
  ASSERT_TRUE(c.call->Subscribe("t", "tick", {{"interval_ms", "10"}, {"count", "2"}}));
  auto ev = c.call->ReadUntil([](const pb::Event& e) { return e.note() == "source ended"; });
  // The two notes around two ticks. Index 0 is the "subscribed" note, so the second tick, with seq
  // 2, is at index 2.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].note(), "subscribed");
  EXPECT_EQ(ev[2].seq(), 2u);
  ASSERT_TRUE(c.call->HalfClose());
  EXPECT_FALSE(c.call->Read());
  auto st = c.call->Finish();
  // A client's half-close ends the call with this status rather than OK.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "EOF");
}

TEST(TelemetryLink, GarbageOnOneStreamClosesThatStreamOnly) {
  Link link;
  LinkCall good(link);
  ASSERT_TRUE(good.call->Subscribe("q", "quiet"));
  ASSERT_EQ(good.call->Read()->note(), "subscribed");

  auto bad = link.Dial();
  ASSERT_TRUE(bad->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(4096, 'z')));
  std::string got, chunk;
  // The loop is left only when the stream gives no more, so getting past it shows that the server
  // closed the stream.
  for (;;) {
    auto n = bad->Read(chunk, 1 << 16);
    if (!n) break;
    got += chunk;
  }
  // gRPC answered (at most) its own goaway and closed the connection.
  EXPECT_LT(got.size(), 4096u);

  // The neighbouring call must still take a command and answer it after the other stream has gone.
  ASSERT_TRUE(good.call->Unsubscribe("q"));
  auto end = good.call->Read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->note(), "source ended");
}

TEST(TelemetryLink, ALinkServesABoundedNumberOfStreams) {
  Link link;
  std::vector<std::unique_ptr<LinkCall>> calls;
  for (size_t i = 0; i < kLinkConnections; ++i) {
    calls.push_back(std::make_unique<LinkCall>(link));
    ASSERT_TRUE(calls.back()->call->Subscribe("q", "quiet"));
    // Waiting for the note makes sure this stream is being served before the next is opened, so
    // the extra one really comes after a full set.
    ASSERT_EQ(calls.back()->call->Read()->note(), "subscribed");
  }
  LinkCall extra(link);
  (void)extra.call->Subscribe("q", "quiet");
  EXPECT_FALSE(extra.call->Read());
  EXPECT_EQ(extra.call->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(TelemetryLink, ALinksCallsAreBoundedByItsThreadQuota) {
  Link link;
  std::vector<std::unique_ptr<testing::StreamSocket>> socks;
  std::vector<std::unique_ptr<testing::Call>> calls;
  for (size_t s = 0; s < kLinkConnections; ++s) {
    socks.push_back(std::make_unique<testing::StreamSocket>(link.Dial()));
    // Calls share one channel per stream here, unlike LinkCall, so that the number of calls and
    // not of streams is what reaches the bound.
    auto ch = testing::Call::Channel(socks.back()->fd);
    for (int c = 0; c < kCallsPerConnection; ++c) calls.push_back(std::make_unique<testing::Call>(ch));
  }
  // All calls are started before any is read, so the accepted ones are open together and compete
  // for the same quota.
  for (auto& c : calls) (void)c->Subscribe("q", "quiet");
  int accepted = 0;
  for (auto& c : calls) {
    auto e = c->Read();
    if (e) {
      EXPECT_EQ(e->note(), "subscribed");
      ++accepted;
    } else {
      EXPECT_EQ(c->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kLinkThreads);
  // The calls go first, while the sockets under their channels are still there.
  calls.clear();
  link.Drop();
}

// Warm gRPC's own process-wide threads first: they stay for the process.
TEST(TelemetryLink, ADroppedLinkEndsItsCallsAndLeavesNoThreadBehind) {
  {
    Link warm;
    LinkCall c(warm);
    ASSERT_TRUE(c.call->Subscribe("q", "quiet"));
    ASSERT_TRUE(c.call->Read());
  }
  // Waits until two samples in a row agree. n is kept between polls by the mutable lambda, and the
  // settled count is the baseline below.
  ASSERT_TRUE(base::testing::Eventually([n = threads()]() mutable {
    size_t now = threads();
    bool same = now == n;
    n = now;
    return same;
  }));
  size_t before = threads();
  {
    Link link;
    std::vector<std::unique_ptr<LinkCall>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(std::make_unique<LinkCall>(link));
      ASSERT_TRUE(calls.back()->call->Subscribe("a", "quiet"));
      ASSERT_TRUE(calls.back()->call->Subscribe("b", "tick", {{"interval_ms", "5"}}));
      ASSERT_TRUE(calls.back()->call->Read());
    }
    // Shows that the calls really hold threads, more than 15 for the three, or the final check
    // would prove nothing.
    EXPECT_GT(threads(), before + 3 * 5);
    link.Drop();
    for (auto& c : calls) {
      // Events that arrived before the drop may still be read; the status is asked for once they
      // are used up.
      while (c->call->Read()) {
      }
      EXPECT_NE(c->call->Finish().error_code(), grpc::StatusCode::OK);
    }
  }
  // Threads may take a moment to exit, and fewer than before is fine.
  EXPECT_TRUE(base::testing::Eventually([&] { return threads() <= before; })) << threads() << " > " << before;
}

}  // namespace
}  // namespace quorvance::telemetry
