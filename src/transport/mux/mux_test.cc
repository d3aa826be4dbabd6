/*
 * Checks the frame codec, whole frames over a FramedConn, and the requests, replies and pushes of
 * a Router. Decoder cases use wire bytes built by hand, so a mistake shared by Marshal and
 * UnmarshalFrame cannot cancel itself out. The other tests join two ends over loopback, and router
 * tests that depend on order wait on an Inbox, filled by the read loop, before taking the next
 * step. An Inbox is declared before the router that writes to it, so it is destroyed later.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "transport/dial/dial.h"
#include "transport/mux/frame.h"
#include "transport/mux/router.h"

namespace quorvance::transport::mux {
namespace {

// Builds the header without Marshal: the op, then stream id and payload length, both big-endian.
// An id of 0x01020304 puts 01 02 03 04 at offsets 1 to 4, and a length of 2 puts 00 00 00 02 at
// offsets 5 to 8.
std::string header(uint8_t op, uint32_t id, uint32_t len) {
  std::string h(9, '\0');
  h[0] = static_cast<char>(op);
  for (int i = 0; i < 4; ++i) {
    h[1 + i] = static_cast<char>(id >> (24 - 8 * i));
    h[5 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return h;
}

TEST(Frame, Decode) {
  struct Case {
    const char* name;
    std::string wire;
    std::string err;  // empty: decodes
    uint32_t id = 0;
    std::string payload;
  };
  // Expected errors are whole messages, counts included. The last case is 65000 bytes, nine over
  // the 64991 that Marshal accepts, because the decoder only asks that header and body agree.
  const Case cases[] = {
      {"eight bytes", std::string(8, '\1'), "mux: frame truncated below header: got 8 bytes, need 9"},
      {"empty", "", "mux: frame truncated below header: got 0 bytes, need 9"},
      {"empty payload", header(0x01, 7, 0), "", 7, ""},
      {"payload", header(0x31, 0xfffffffe, 3) + "abc", "", 0xfffffffe, "abc"},
      {"short body", header(0x01, 1, 10) + std::string(9, 'x'),
       "mux: declared payload_len doesn't match received bytes: header says 10, body has 9"},
      {"long body", header(0x01, 1, 10) + std::string(11, 'x'),
       "mux: declared payload_len doesn't match received bytes: header says 10, body has 11"},
      {"over the send limit still decodes", header(0x61, 0, 65000) + std::string(65000, 'p'), "", 0,
       std::string(65000, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = UnmarshalFrame(c.wire);
    if (!c.err.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->stream_id, c.id);
    EXPECT_EQ(f->payload, c.payload);
    EXPECT_EQ(f->payload.data(), c.wire.data() + 9);  // a view, not a copy
  }
  EXPECT_TRUE(UnmarshalFrame(std::string(8, 'x')).error().Is(kErrTruncated));
  EXPECT_TRUE(UnmarshalFrame(header(1, 1, 1)).error().Is(kErrLengthMismatch));

  auto wire = Marshal(Op::kAdminGet, 0x01020304, "{}");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, header(0x30, 0x01020304, 2) + "{}");
  EXPECT_TRUE(Marshal(Op::kHealth, 1, std::string(kMaxPayloadBytes, 'x')));
  auto big = Marshal(Op::kHealth, 1, std::string(kMaxPayloadBytes + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "mux: frame payload exceeds MaxPayloadBytes");
}

TEST(Frame, OpNames) {
  struct Case {
    uint8_t code;
    const char* name;
  };
  const Case cases[] = {{0x01, "health"},         {0x02, "pair.claim"},    {0x31, "admin.mutate"},  {0x3f, "broker.release-agent"},
                        {0x44, "broker.config-agent-keys"},                {0x55, "pty.fileresult"},
                        {0x66, "saml.config.push"}, {0x56, "op:0x56"},    {0x5a, "op:0x5a"},
                        {0x63, "op:0x63"},        {0x00, "op:0x00"},       {0x6a, "op:0x6a"},
                        {0xff, "op:0xff"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Op>(c.code)), c.name);
  // Pins the number of named codes over the whole byte range, so a name lost by accident shows up.
  // The enum declares 55 values, which leaves 8 that print as a number; naming one of them means
  // raising this count.
  int named = 0;
  for (int code = 0; code < 256; ++code) named += String(static_cast<Op>(code)).rfind("op:", 0) != 0;
  EXPECT_EQ(named, 47);
}

// Two framed connections joined by a real loopback Noise link.
struct Link {
  std::unique_ptr<FramedConn> client, server;
};

// Port 0 lets the system pick a free port, which Addr then gives to the dialler. The checks are
// EXPECT because ASSERT returns without a value, which does not compile in a function returning a
// Link.
Link makeLink() {
  auto server_id = *noise::GenerateIdentity();
  auto client_id = *noise::GenerateIdentity();
  auto l = dial::Listen("tcp", "127.0.0.1:0", server_id, [] { return noise::AllowedKeys{}; });
  EXPECT_TRUE(l);
  // Accept runs on its own thread because it and Dial each wait for the other's part of the
  // handshake.
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = dial::Dial(base::Context::Background(), (*l)->Addr(), client_id, server_id.public_key);
  auto a = acc.get();
  EXPECT_TRUE(c && a);
  return Link{New(std::move(*c)), New(std::move(a->conn))};
}

TEST(FramedConn, LimitsOnTheWire) {
  Link link = makeLink();
  std::string biggest(kMaxPayloadBytes, 'b');
  ASSERT_TRUE(link.client->Send(Op::kStreamData, 0, biggest));
  auto refused = link.client->Send(Op::kStreamData, 0, biggest + "!");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrPayloadTooLarge));
  ASSERT_TRUE(link.client->Send(Frame{Op::kHealth, 9, "{}"}));

  auto f = link.server->Recv();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->op, Op::kStreamData);
  EXPECT_EQ(f->payload, biggest);
  f = link.server->Recv();  // nothing of the refused frame was written
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, Op::kHealth);
  EXPECT_EQ(f->stream_id, 9u);
  EXPECT_EQ(f->payload, "{}");
}

// Lengths around a string's inline capacity, where a buffer written in
// place has to grow: each frame arrives at its own length.
TEST(FramedConn, ShortPayloadsKeepTheirLength) {
  Link link = makeLink();
  // Each frame is read before the next is sent, which ties a wrong length to its n. The fill
  // letter changes with n, 'a' for 0 and 'b' for 1, so bytes left from the previous frame would
  // show.
  for (size_t n = 0; n <= 40; ++n) {
    std::string payload(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(link.client->Send(Op::kHealth, static_cast<uint32_t>(n + 1), payload));
    auto f = link.server->Recv();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->stream_id, n + 1);
    EXPECT_EQ(f->payload, payload) << n;
    auto wire = Marshal(Op::kHealth, 1, payload);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, header(0x01, 1, static_cast<uint32_t>(n)) + payload) << n;
  }
}

// Frames queued together leave in one write yet arrive one by one, whole
// and in order; a batch holding a frame over the limit is refused before
// any of it is written, and the link goes on.
TEST(FramedConn, BatchArrivesFrameByFrame) {
  Link link = makeLink();
  std::vector<Frame> batch = {{Op::kStreamData, 0, std::string(kMaxPayloadBytes, 'm')},
                              {Op::kHealth, 3, ""},
                              {Op::kAdminGet, 0xfffffffe, "{}"},
                              {Op::kStreamData, 0, std::string(40000, 'd')}};
  // The first frame would fit on its own but must not arrive either: the loop below expects the
  // front of batch next, so a stray "fits" would fail there.
  std::vector<Frame> refused = {{Op::kHealth, 1, "fits"}, {Op::kStreamData, 0, std::string(kMaxPayloadBytes + 1, 'x')}};
  auto st = link.client->SendBatch(refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrPayloadTooLarge));
  ASSERT_TRUE(link.client->SendBatch(batch));
  // A batch of one must work too. Its frame repeats the front of batch, which is therefore
  // appended to the expected list, making five frames to receive.
  ASSERT_TRUE(link.client->SendBatch(std::span(batch).first(1)));
  batch.push_back(batch.front());
  for (const auto& want : batch) {
    auto f = link.server->Recv();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->op, want.op);
    EXPECT_EQ(f->stream_id, want.stream_id);
    EXPECT_EQ(f->payload, want.payload);
  }
}

// Collects frames handed to onIncoming.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;  // guarded by mu

  // The handler keeps a bare this and runs on the router's read loop, so the inbox must outlive
  // that router.
  IncomingHandler Handler() {
    return [this](Frame f) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Frames are not removed, so n is a running total since the start. The 20 second bound turns a
  // frame that never comes into a failed assertion instead of a hang.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
};

TEST(Router, RepliesPushesAndLateReplies) {
  Link link = makeLink();
  Inbox server_inbox, client_inbox;
  auto server = NewRouter(std::move(link.server), server_inbox.Handler());
  auto client = NewRouter(std::move(link.client), client_inbox.Handler());

  // The first two requests use ids 1 and 2; the reply comes back by id.
  for (uint32_t want_id : {1u, 2u}) {
    auto req = std::async(std::launch::async,
                          [&] { return client->Request(base::Context::Background(), Op::kHealth, "ping"); });
    ASSERT_TRUE(server_inbox.WaitFor(want_id));
    Frame got;
    {
      std::lock_guard lock(server_inbox.mu);
      got = server_inbox.frames.back();
    }
    EXPECT_EQ(got.stream_id, want_id);
    // A push while the request waits goes to the handler, not the requester.
    ASSERT_TRUE(server->Push(Op::kEventPush, "event"));
    ASSERT_TRUE(client_inbox.WaitFor(want_id));
    ASSERT_TRUE(server->Reply(got.stream_id, got.op, "pong"));
    auto r = req.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->payload, "pong");
    EXPECT_EQ(r->stream_id, want_id);
  }
  {
    std::lock_guard lock(client_inbox.mu);
    for (const auto& f : client_inbox.frames) {
      EXPECT_EQ(f.stream_id, 0u);
      EXPECT_EQ(f.payload, "event");
    }
  }

  // A reply after its requester gave up goes to the handler.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::async(std::launch::async, [&, c = ctx] { return client->Request(c, Op::kAdminGet, "{}"); });
  ASSERT_TRUE(server_inbox.WaitFor(3));
  cancel();
  // Request takes its id out of the waiting table before it returns, so once get() is back the
  // late reply cannot find a waiter.
  auto r = req.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  ASSERT_TRUE(server->Reply(3, Op::kAdminGet, "late"));
  ASSERT_TRUE(client_inbox.WaitFor(3));
  {
    std::lock_guard lock(client_inbox.mu);
    EXPECT_EQ(client_inbox.frames.back().stream_id, 3u);
    EXPECT_EQ(client_inbox.frames.back().payload, "late");
  }

  auto zero = server->Reply(0, Op::kHealth, "{}");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "mux: Reply with stream id 0 (use Push for unsolicited)");
}

TEST(Router, ShutdownFailsWaitingRequests) {
  struct Case {
    const char* name;
    bool peer_goes_away;  // else the requester's side closes
  };
  for (const Case& c : {Case{"local close", false}, Case{"peer closes", true}}) {
    SCOPED_TRACE(c.name);
    Link link = makeLink();
    Inbox server_inbox;
    auto server = NewRouter(std::move(link.server), server_inbox.Handler());
    auto client = NewRouter(std::move(link.client), nullptr);
    std::vector<std::future<base::Result<Frame>>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] {
        return client->Request(base::Context::Background(), Op::kAdminMutate, "{}");
      }));
    }
    // All three requests must have reached the peer before either side closes; one still sending
    // could fail with a send error instead of the router's own.
    ASSERT_TRUE(server_inbox.WaitFor(3));
    auto closed = c.peer_goes_away ? server->Close() : client->Close();
    for (auto& w : waiting) {
      auto r = w.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "mux: router closed");
    }
    // Done is raised early in the shutdown, before the waiting table is dropped. The Close that
    // follows blocks until the running shutdown has finished, so the late request is certain to
    // find the table gone.
    ASSERT_TRUE(client->Done().Wait());
    auto first = client->Close();
    auto second = client->Close();
    EXPECT_EQ(first.has_value(), second.has_value());
    if (c.peer_goes_away) {
      // The read loop's error is what Close reports.
      ASSERT_FALSE(first);
      EXPECT_TRUE(first.error().Is(noise::kErrEOF));
      EXPECT_EQ(second.error().message(), first.error().message());
    } else {
      EXPECT_TRUE(first);
    }
    auto late = client->Request(base::Context::Background(), Op::kHealth, "{}");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(kErrRouterClosed));
    EXPECT_FALSE(client->Push(Op::kEventSubscribe, "{}"));
  }
}

TEST(Router, WithoutHandlerDropsUnmatchedFrames) {
  Link link = makeLink();
  Inbox server_inbox;
  auto server = NewRouter(std::move(link.server), server_inbox.Handler());
  auto client = NewRouter(std::move(link.client), nullptr);
  // Frames arrive in order, so by the time the client reads the reply to its later request it has
  // already dealt with these two.
  ASSERT_TRUE(server->Push(Op::kPromptPush, "dropped"));
  ASSERT_TRUE(server->Reply(77, Op::kHealth, "nobody waits"));
  // Still serving: a request after the dropped frames gets its own reply.
  auto req = std::async(std::launch::async,
                        [&] { return client->Request(base::Context::Background(), Op::kHealth, "x"); });
  ASSERT_TRUE(server_inbox.WaitFor(1));
  ASSERT_TRUE(server->Reply(1, Op::kHealth, "x"));
  auto r = req.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "x");
}

TEST(Router, ManyConcurrentRequesters) {
  Link link = makeLink();
  // The echo handler reaches the router through this variable, still null while NewRouter runs. No
  // request can arrive before the assignment, because the client is created afterwards.
  std::unique_ptr<Router> server;
  // Echo each request as its reply, with the stream id appended.
  server = NewRouter(std::move(link.server), [&server](Frame f) {
    (void)server->Reply(f.stream_id, f.op, f.payload + "/" + std::to_string(f.stream_id));
  });
  auto client = NewRouter(std::move(link.client), nullptr);
  constexpr int kThreads = 16, kEach = 150;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread and request number make each body unique, and the padding runs from 0 to 600
          // dots. Thread 3, request 8 sends "3:8" and 100 dots, so a reply handed to the wrong
          // requester fails the prefix test.
          std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(i % 7 * 100, '.');
          auto r = client->Request(base::Context::Background(), Op::kAdminGet, body);
          // A failed request ends its thread early, and the total then falls short of 16 * 150 =
          // 2400.
          if (!r) return;
          if (r->payload.rfind(body + "/" + std::to_string(r->stream_id), 0) == 0 && r->op == Op::kAdminGet) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace quorvance::transport::mux
