/*
 * Exercises the stream hub and its streams at three levels: the payload decoder alone, two hubs
 * joined in memory by Pair, and two hubs over routers on a loopback Noise link in NoiseLink. In
 * Pair a push runs the other hub's HandleFrame on the caller's thread before it returns, so a test
 * can check the effect on its next line. Frames given straight to HandleFrame or to a router's
 * Push play a peer that sends what Stream::Write would not, because they skip its chunking and
 * window count.
 */
#include "transport/mux/stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

namespace quorvance::transport::mux {
namespace {

using namespace std::chrono_literals;

// The unknown member holds "}" inside a string, so skipping it has to follow strings and nesting,
// not just count braces. The surrogate pair d83d, de00 joins into one four-byte UTF-8 character,
// while a low half on its own is refused. A null kind reads as empty, but a number as the id fails
// the whole message. The 40 nested arrays are well-formed JSON and are still refused, so skipping
// has a depth bound.
TEST(StreamMessage, Decode) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    StreamMessage want;
  } cases[] = {
      {"open", R"({"stream_id":"dae-1","kind":"inference"})", true, {"dae-1", "inference", "", ""}},
      {"data with spaces", R"( { "stream_id" : "s" , "data" : "QUJD" } )", true, {"s", "", "QUJD", ""}},
      {"escapes", R"({"stream_id":"a\"b\\c\u00e9\ud83d\ude00"})", true, {"a\"b\\c\xc3\xa9\xf0\x9f\x98\x80", "", "", ""}},
      {"null kind", R"({"stream_id":"s","kind":null})", true, {"s", "", "", ""}},
      {"unknown members", R"({"x":[1,{"y":"}"}],"n":-1.5e3,"t":true,"stream_id":"s","reason":"r"})", true,
       {"s", "", "", "r"}},
      {"empty object", "{}", true, {}},
      {"id not text", R"({"stream_id":5})", false, {}},
      {"truncated", R"({"stream_id":"s")", false, {}},
      {"trailing bytes", R"({"stream_id":"s"}x)", false, {}},
      {"array", R"(["stream_id"])", false, {}},
      {"bad escape", R"({"stream_id":"\q"})", false, {}},
      {"lone surrogate", R"({"stream_id":"\udc00"})", false, {}},
      {"raw control", "{\"stream_id\":\"a\nb\"}", false, {}},
      {"deep", std::string(R"({"x":)") + std::string(40, '[') + std::string(40, ']') + "}", false, {}},
  };
  for (auto& c : cases) {
    StreamMessage m;
    EXPECT_EQ(DecodeStreamMessage(c.payload, m), c.ok) << c.name;
    // After a failed decode the content of m is not checked, so callers should not count on it.
    if (!c.ok) continue;
    EXPECT_EQ(m.stream_id, c.want.stream_id) << c.name;
    EXPECT_EQ(m.kind, c.want.kind) << c.name;
    EXPECT_EQ(m.data, c.want.data) << c.name;
    EXPECT_EQ(m.reason, c.want.reason) << c.name;
  }
}

// Two hubs joined in memory: a push of one is handled by the other at once,
// and every push is recorded.
struct Pair {
  std::mutex mu;
  std::vector<Frame> sent;    // guarded by mu: pushes of a
  std::vector<Frame> sent_b;  // guarded by mu: pushes of b
  std::shared_ptr<StreamHub> a, b;

  explicit Pair(StreamHub::Options bo = {}) {
    a = StreamHub::New(
        [this](Op op, std::string_view p) {
          // Stream frames carry their stream's id in the payload, so the frame's own number is
          // left at 0.
          Frame f{op, 0, std::string(p)};
          {
            // The lock covers only the recording. HandleFrame may make the other hub push back at
            // once, for example its window in answer to an open, and that push takes the same
            // mutex on this same thread; holding it across the call would deadlock.
            std::lock_guard lock(mu);
            sent.push_back(f);
          }
          // b is looked up when a push happens, not when the lambda is made, which is why a can be
          // built before b exists.
          b->HandleFrame(f);
          return base::Ok();
        },
        "dae");
    // Only b takes the caller's options; a keeps the default limits, so a test that sets
    // receive_limit bounds what a can send to b, not the reverse.
    b = StreamHub::New(
        [this](Op op, std::string_view p) {
          Frame f{op, 0, std::string(p)};
          {
            std::lock_guard lock(mu);
            sent_b.push_back(f);
          }
          a->HandleFrame(f);
          return base::Ok();
        },
        "infc", std::move(bo));
  }
  std::vector<Frame> Sent(Op op, bool by_b = false) {
    std::lock_guard lock(mu);
    std::vector<Frame> out;
    for (auto& f : by_b ? sent_b : sent) {
      if (f.op == op) out.push_back(f);
    }
    return out;
  }
  // Waits without limit when no stream is queued, so call it after a Dial or an injected
  // stream.open; on a Pair the open has been handled by the time Dial returns.
  std::shared_ptr<Stream> Accepted() { return *b->Accept(base::Context::Background()); }
};

std::string readAll(Stream& s, std::string* err = nullptr) {
  std::string all, chunk;
  // Every ending of a stream arrives as an error, a normal EOF included, so the loop stops at the
  // first one and hands its text to the caller to judge.
  for (;;) {
    auto n = s.Read(chunk, 1 << 16);
    if (!n) {
      if (err) *err = n.error().message();
      return all;
    }
    all += chunk;
  }
}

TEST(Stream, ChunksAndClose) {
  Pair p;
  auto s = *p.a->Dial("inference");
  EXPECT_EQ(s->ID(), "dae-1");
  auto in = p.Accepted();
  EXPECT_EQ(in->ID(), "dae-1");
  EXPECT_EQ(in->Kind(), "inference");

  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Nobody is reading yet: this returns only because 70000 bytes fit in the default window of
  // 1048576. A larger write without a deadline would wait here for credit.
  ASSERT_EQ(*s->Write(big), big.size());
  auto data = p.Sent(Op::kStreamData);
  ASSERT_EQ(data.size(), 3u);
  std::vector<size_t> sizes;
  for (auto& f : data) {
    StreamMessage m;
    ASSERT_TRUE(DecodeStreamMessage(f.payload, m));
    // The chunk bound applies to raw bytes, so sizes are taken after decoding the base64: 70000 =
    // 32768 + 32768 + 4464.
    sizes.push_back(base::Base64Decode(m.data)->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 4464}));
  // An empty write succeeds without a push. On the wire an empty stream.data is what carries
  // credit.
  EXPECT_EQ(*s->Write(""), 0u);
  EXPECT_EQ(p.Sent(Op::kStreamData).size(), 3u);

  // Half close: the reader gets everything, then the end; data that comes
  // after the close message is dropped; the other side can still answer.
  ASSERT_TRUE(s->CloseWrite());
  // Injected into b directly, because s itself refuses to write after CloseWrite.
  p.b->HandleFrame(Frame{Op::kStreamData, 0, R"({"stream_id":"dae-1","data":"QUJD"})"});
  std::string err;
  EXPECT_EQ(readAll(*in, &err), big);
  EXPECT_EQ(err, "EOF");
  ASSERT_TRUE(in->Write("back"));
  std::string got;
  ASSERT_TRUE(s->Read(got, 10));
  EXPECT_EQ(got, "back");
  EXPECT_FALSE(s->Write("more"));
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(p.b->Open(), 0u);
  // Both endings hold for this stream, since the other end had closed its side too; the local
  // Close is the one reported.
  auto after = in->Read(got, 10);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrStreamClosed));
}

TEST(Stream, DataOfEveryLengthRoundTrips) {
  Pair p;
  auto s = *p.a->Dial("");
  auto in = p.Accepted();
  std::string got;
  // Lengths 1 to 80 pass through each base64 padding case many times. The bytes start at 0xfa and
  // wrap to 0x00 at the seventh, so high values and NUL are both carried.
  for (size_t n = 1; n <= 80; ++n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>(0xfa + i);
    ASSERT_TRUE(s->Write(data));
    ASSERT_TRUE(in->Read(got, 100));
    EXPECT_EQ(got, data) << n;
  }
  // Base64 that is not canonical is not data.
  for (const char* bad : {"QR==", "QUJ=", "QUJDRA", "QU=D", "Q===", "====", "QUJD\u0041"}) {
    p.b->HandleFrame(Frame{Op::kStreamData, 0, std::string(R"({"stream_id":"dae-1","data":")") + bad + "\"}"});
  }
  EXPECT_EQ(in->Buffered(), 0u);
  // The rejected frames must not have reset the stream either: a good one is still delivered.
  p.b->HandleFrame(Frame{Op::kStreamData, 0, R"({"stream_id":"dae-1","data":"QQ=="})"});
  ASSERT_TRUE(in->Read(got, 100));
  EXPECT_EQ(got, "A");
}

TEST(Stream, Deadlines) {
  Pair p;
  auto s = *p.a->Dial("");
  auto in = p.Accepted();
  std::string got;
  in->SetReadDeadline(base::Clock::now() - 1s);
  auto r = in->Read(got, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "muxstream: i/o timeout");
  ASSERT_TRUE(s->Write("abc"));
  // The read deadline is still in the past here.
  ASSERT_TRUE(in->Read(got, 10));  // buffered bytes come first
  EXPECT_EQ(got, "abc");

  // A reader waiting without deadline is woken by a new one.
  in->SetReadDeadline({});
  auto waiting = std::async(std::launch::async, [&] {
    std::string out;
    return in->Read(out, 10);
  });
  // Still pending after 50 ms, which shows that the empty time_point cleared the expired deadline.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  in->SetDeadline(base::Clock::now() + 10ms);
  auto res = waiting.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrStreamTimeout));
}

TEST(Stream, OpensDuplicatesBacklogAndHubClose) {
  Pair p;
  auto first = *p.a->Dial("");
  // The other end opening an id in use changes nothing.
  p.b->HandleFrame(Frame{Op::kStreamOpen, 0, R"({"stream_id":"dae-1","kind":"other"})"});
  // With dae-1 these make eight streams that nobody has accepted, which fills the default backlog
  // of 8.
  for (int i = 2; i <= 8; ++i) ASSERT_TRUE(p.a->Dial(""));
  EXPECT_EQ(p.b->Open(), 8u);
  // The ninth unaccepted open is refused with a close.
  auto ninth = *p.a->Dial("");
  std::string got;
  auto r = ninth->Read(got, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrStreamEOF));
  EXPECT_EQ(p.b->Open(), 8u);
  auto in = p.Accepted();
  EXPECT_EQ(in->ID(), "dae-1");
  // Still the empty kind of the first open, not "other" from the duplicate.
  EXPECT_EQ(in->Kind(), "");

  p.b->Close();
  // Seven streams were still queued when the hub closed, yet Accept reports the end rather than
  // handing them out.
  auto acc = p.b->Accept(base::Context::Background());
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().Is(kErrStreamEOF));
  auto dial = p.b->Dial("");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), "muxstream: hub closed");
  // Its streams are closed, and the other end hears of each.
  r = first->Read(got, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrStreamEOF));
}

TEST(Stream, BadFramesAreDropped) {
  Pair p;
  auto s = *p.a->Dial("");
  auto in = p.Accepted();
  std::string big_chunk = base::Base64Encode(std::string(kStreamChunkBytes + 1, 'x'));
  struct Case {
    const char* name;
    Op op;
    std::string payload;
  } cases[] = {
      {"not json", Op::kStreamData, "nope"},
      {"no id", Op::kStreamData, R"({"data":"QUJD"})"},
      {"unknown id", Op::kStreamData, R"({"stream_id":"zz","data":"QUJD"})"},
      {"bad base64", Op::kStreamData, R"({"stream_id":"dae-1","data":"!!!"})"},
      {"raw control in data", Op::kStreamData, std::string(R"({"stream_id":"dae-1","data":"QU)") + '\n' + "JD\"}"},
      {"raw control in data", Op::kStreamData, std::string(R"({"stream_id":"dae-1","data":"QUJD)") + '\0' + "\"}"},
      {"escaped base64 text", Op::kStreamData, R"({"stream_id":"dae-1","data":"Q\u0055JD\n"})"},
      {"close of unknown id", Op::kStreamClose, R"({"stream_id":"zz"})"},
      {"other op", Op::kHealth, R"({"stream_id":"dae-1","data":"QUJD"})"},
  };
  // None of these may add bytes or reset the stream; the read below proves it by returning exactly
  // the bytes of the two good pushes.
  for (auto& c : cases) p.b->HandleFrame(Frame{c.op, 0, c.payload});
  // Escapes in data are JSON, not base64: decoded first, then kept.
  p.b->HandleFrame(Frame{Op::kStreamData, 0, R"({"stream_id":"dae-1","data":"Q\u0055J\/"})"});
  ASSERT_TRUE(s->Write("ok"));
  std::string got;
  // One Read gathers bytes from both buffered chunks, as long as max allows.
  ASSERT_TRUE(in->Read(got, 10));
  EXPECT_EQ(got, "AB\x7f" "ok");
  // A chunk over the limit resets the stream.
  p.b->HandleFrame(Frame{Op::kStreamData, 0, R"({"stream_id":"dae-1","data":")" + big_chunk + "\"}"});
  EXPECT_FALSE(in->Read(got, 10));
  EXPECT_EQ(p.b->Open(), 0u);
}

// A sender that knows nothing of credit: raw data pushes for a stream.
Frame rawData(const std::string& id, size_t n, char c) {
  // Keep n at or below kStreamChunkBytes, or the frame resets the stream for its chunk size before
  // the receive limit comes into play.
  return Frame{Op::kStreamData, 0, R"({"stream_id":")" + id + R"(","data":")" + base::Base64Encode(std::string(n, c)) + "\"}"};
}

TEST(Stream, CreditPacesTheWriter) {
  StreamHub::Options o;
  o.receive_limit = 100'000;
  Pair p(o);
  auto s = *p.a->Dial("");
  auto in = p.Accepted();
  // The acceptor's window arrived with its first credit: the writer stops
  // short of it while nothing is read.
  s->SetWriteDeadline(base::Clock::now() + 100ms);
  auto w = s->Write(std::string(200'000, 'a'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kErrStreamTimeout)) << w.error().message();
  // Three full chunks make 98304 bytes; a fourth would pass the 100000 window. The loose lower
  // bound leaves the exact stopping point open.
  EXPECT_LE(in->Buffered(), 100'000u);
  EXPECT_GT(in->Buffered(), 60'000u);
  // Reading returns credit, and the writer goes on.
  std::string got;
  size_t read = 0;
  // The old deadline has passed and would fail the next write as soon as it had to wait.
  s->SetWriteDeadline({});
  auto writer = std::async(std::launch::async, [&] { return s->Write(std::string(300'000, 'b')); });
  // Both conditions are needed: the writer can finish while its last chunks are still unread.
  while (writer.wait_for(0s) != std::future_status::ready || in->Buffered() > 0) {
    // The short deadline lets the loop look at the writer again when no data is there; without it
    // a Read after the last byte would never return.
    in->SetReadDeadline(base::Clock::now() + 20ms);
    if (auto n = in->Read(got, 4096)) read += *n;
  }
  ASSERT_TRUE(writer.get());
  // At least, not exactly: bytes left from the write that timed out are counted as well.
  EXPECT_GE(read, 300'000u);
}

TEST(Stream, OverflowFromASenderIgnoringCreditResetsTheStream) {
  StreamHub::Options o;
  o.receive_limit = 100'000;
  Pair p(o);
  auto s = *p.a->Dial("");
  auto in = p.Accepted();
  for (int i = 0; i < 3; ++i) p.b->HandleFrame(rawData("dae-1", 30'000, 'a'));
  EXPECT_EQ(in->Buffered(), 90'000u);
  p.b->HandleFrame(rawData("dae-1", 30'000, 'a'));
  // The fourth chunk would make 120000 bytes, so it is refused whole rather than cut to fit, and
  // the 90000 bytes already held remain readable after the reset.
  EXPECT_LE(in->Buffered(), 100'000u);
  EXPECT_EQ(p.b->Open(), 0u);
  // The sender hears of the reset and stops.
  auto w = s->Write("more");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kErrStreamReset));
  std::string err;
  EXPECT_EQ(readAll(*in, &err), std::string(90'000, 'a'));
  EXPECT_EQ(err, "stream: receive buffer full");
}

TEST(Stream, AnOpenerWithoutWindowIsWrittenToUnpaced) {
  StreamHub::Options o;
  o.receive_limit = 100'000;
  Pair p(o);
  p.b->HandleFrame(Frame{Op::kStreamOpen, 0, R"({"stream_id":"old-1"})"});
  auto in = p.Accepted();
  ASSERT_TRUE(in->Write(std::string(300'000, 'x')));
  auto data = p.Sent(Op::kStreamData, true);
  // 300000 bytes are nine full chunks and one of 5088. Hub a has no stream old-1, so nothing here
  // reads them or returns credit.
  EXPECT_EQ(data.size(), 10u);  // data only: no credit went to it
  // Credit goes back to an opener that names its window.
  auto s = *p.a->Dial("");
  auto in2 = p.Accepted();
  std::string got;
  ASSERT_TRUE(s->Write(std::string(60'000, 'c')));
  // Counted after the open, so that the push announcing b's window is not taken for the credit
  // checked next.
  size_t before = p.Sent(Op::kStreamData, true).size();
  ASSERT_TRUE(in2->Read(got, 60'000));
  EXPECT_EQ(p.Sent(Op::kStreamData, true).size(), before + 1);
  StreamMessage m;
  ASSERT_TRUE(DecodeStreamMessage(p.Sent(Op::kStreamData, true).back().payload, m));
  // The write went out as two chunks, but a single Read consumed both, so one push returns the
  // whole amount.
  EXPECT_EQ(m.credit, 60'000);
  EXPECT_TRUE(m.data.empty());
}

// Two routers on a real loopback Noise link, each with a hub.
struct NoiseLink {
  // Declared first so that the routers' read loops end before the hubs go.
  std::shared_ptr<StreamHub> client_hub, server_hub;
  std::unique_ptr<Router> client, server;

  NoiseLink() {
    auto server_id = *noise::GenerateIdentity();
    auto client_id = *noise::GenerateIdentity();
    auto l = dial::Listen("tcp", "127.0.0.1:0", server_id, [] { return noise::AllowedKeys{}; });
    EXPECT_TRUE(l);
    // Accept waits for the connection that Dial makes on this thread, so it needs a thread of its
    // own.
    auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = dial::Dial(base::Context::Background(), (*l)->Addr(), client_id, server_id.public_key);
    auto a = acc.get();
    EXPECT_TRUE(c && a);
    // The hubs come first because the routers' handlers use them. Their send functions look up the
    // router only when called, so nothing may be opened before both routers exist.
    server_hub = StreamHub::New([this](Op op, std::string_view p) { return server->Push(op, p); }, "infs");
    client_hub = StreamHub::New([this](Op op, std::string_view p) { return client->Push(op, p); }, "infc");
    // server is assigned before the client's router is made, so the handler does not run for a
    // client push while the pointer is still null.
    server = NewRouter(New(std::move(a->conn)), [this](Frame f) {
      if (f.op == Op::kHealth) {
        (void)server->Reply(f.stream_id, f.op, f.payload);
        return;
      }
      server_hub->HandleFrame(f);
    });
    client = NewRouter(New(std::move(*c)), [this](Frame f) { client_hub->HandleFrame(f); });
  }
  ~NoiseLink() {
    // Closing a hub pushes a stream.close for its open streams through the routers, so both hubs
    // close before either router is reset.
    client_hub->Close();
    server_hub->Close();
    client.reset();
    server.reset();
  }
};

TEST(Stream, SixteenMebibytesOverNoise) {
  NoiseLink link;
  std::string payload = crypto::RandomBytes(16 << 20);
  auto s = *link.client_hub->Dial("bulk");
  // The payload is sixteen times the receive window, so Write can finish only while another thread
  // reads and its credit travels back over the link.
  auto reader = std::async(std::launch::async, [&] {
    auto in = link.server_hub->Accept(base::Context::Background());
    if (!in) return std::string("accept failed");
    std::string err;
    std::string all = readAll(**in, &err);
    // Any other ending is returned as text, which makes the comparison below fail.
    return err == "EOF" ? all : "ended with " + err;
  });
  ASSERT_TRUE(s->Write(payload));
  ASSERT_TRUE(s->CloseWrite());
  std::string got = reader.get();
  EXPECT_EQ(got.size(), payload.size());
  // Compared as a bool, since EXPECT_EQ would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(got == payload);
}

TEST(Stream, StalledReaderNeverStallsTheLink) {
  NoiseLink link;
  auto s = *link.client_hub->Dial("bulk");
  auto in = *link.server_hub->Accept(base::Context::Background());
  // Nobody reads: a paced writer stops at the window, and the link keeps
  // answering.
  s->SetWriteDeadline(base::Clock::now() + 300ms);
  auto w = s->Write(std::string(4 << 20, 'z'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kErrStreamTimeout)) << w.error().message();
  auto h = link.client->Request(base::Context::Background(), Op::kHealth, "ping");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->payload, "ping");
  EXPECT_LE(in->Buffered(), kStreamReceiveLimit);

  // A sender that ignores the window is reset once it passes the limit;
  // health requests between its pushes are answered all along.
  auto s2 = *link.client_hub->Dial("bulk");
  auto in2 = *link.server_hub->Accept(base::Context::Background());
  Frame chunk = rawData(s2->ID(), kStreamChunkBytes, 'y');
  // This makes 34 pushes: 32 fill the limit exactly, the 33rd passes it and resets the stream, and
  // the 34th arrives for a stream the hub has dropped.
  for (size_t sent = 0; sent <= kStreamReceiveLimit + kStreamChunkBytes; sent += kStreamChunkBytes) {
    ASSERT_TRUE(link.client->Push(chunk.op, chunk.payload));
    // The reply also shows that the server has handled the chunk pushed before it, so the checks
    // after the loop need no waiting.
    auto h2 = link.client->Request(base::Context::Background(), Op::kHealth, "ping");
    ASSERT_TRUE(h2) << h2.error().message();
  }
  EXPECT_LE(in2->Buffered(), kStreamReceiveLimit);
  std::string err;
  // The division rounds the limit down to whole chunks, since a chunk is kept or refused as a
  // unit; with these constants it is the full 1048576.
  EXPECT_EQ(readAll(*in2, &err).size(), kStreamReceiveLimit / kStreamChunkBytes * kStreamChunkBytes);
  EXPECT_EQ(err, "stream: receive buffer full");
  // The stream.close reaches the client on its own read loop, so a write may still succeed for a
  // moment before the reset is seen.
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto r = s2->Write("x");
    return !r && r.error().Is(kErrStreamReset);
  }));
}

}  // namespace
}  // namespace quorvance::transport::mux
