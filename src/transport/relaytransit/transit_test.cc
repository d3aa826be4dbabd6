#include "transport/relaytransit/transit.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "transport/passwayrelay/server.h"
#include "transport/passwayrelay/testing.h"
#include "transport/relaytransit/hex.h"
#include "transport/relaytransit/mailbox.h"

namespace quorvance::transport::relaytransit {
namespace {

using json = nlohmann::json;
using passwayrelay::testing::WsClient;

struct Relay {
  explicit Relay(passwayrelay::Limits l = {}) {
    auto pair = *passwayrelay::NewSelfSigned();
    cert = pair.first;
    server = std::move(*passwayrelay::Server::Start("127.0.0.1:0", "/v1",
                                                    *passwayrelay::TLSConfigFromPEM(pair.first, pair.second), l));
    url = "wss://127.0.0.1:" + std::to_string(server->Port()) + "/v1";
  }
  std::string cert, url;
  std::unique_ptr<passwayrelay::Server> server;
};

// A hand-driven peer: a raw relay client that speaks the chunk messages.
struct RawPeer {
  explicit RawPeer(const Relay& r, const std::string& side = "rawside") {
    EXPECT_TRUE(ws.Connect(r.server->Port()));
    EXPECT_TRUE(ws.Recv());  // welcome
    ws.Send(json{{"type", "bind"}, {"side", side}}.dump());
  }
  void Open(const std::string& name, const std::string& cap = "") {
    json j{{"type", "open"}, {"mailbox", name}};
    if (!cap.empty()) j["cap"] = cap;
    ws.Send(j.dump());
  }
  void Chunk(uint64_t seq, std::string_view bytes) {
    ws.Send(json{{"type", "add"}, {"phase", std::to_string(seq)}, {"body", base::HexEncode(bytes)}}.dump());
  }
  // The next "message", skipping acks and the like.
  json Message() {
    for (;;) {
      auto m = ws.Recv();
      if (!m) return json();
      auto j = json::parse(*m);
      if (j.value("type", "") == "message") return j;
    }
  }
  WsClient ws;
};

std::string Key(char c) { return std::string(32, c); }

// The chunk hex goes sixteen bytes at a time with a byte-wise tail: every
// length across those steps agrees with the plain codec, either case
// decodes, and a character that is no hex digit fails wherever it sits.
TEST(RelayTransit, ChunkHexMatchesThePlainCodec) {
  for (size_t n = 0; n <= 70; ++n) {
    std::string bytes = crypto::RandomBytes(n);
    bytes.resize(n);
    if (n > 2) bytes[0] = '\0', bytes[1] = '\xff', bytes[2] = '\x9a';
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    std::string text(2 * n, '?');
    hex::EncodeInto(bytes, text.data());
    EXPECT_EQ(text, base::HexEncode(bytes));
    std::string back(n, '?');
    ASSERT_TRUE(hex::DecodeInto(text, back.data()));
    EXPECT_EQ(back, bytes);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(hex::DecodeInto(upper, back.data()));
    EXPECT_EQ(back, bytes);
  }
  const char kNotHex[] = {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x80', '\xc1', '\xe6', '"'};
  for (char bad : kNotHex) {
    for (size_t at = 0; at < 70; ++at) {
      std::string text(70, 'a');
      text[at] = bad;
      std::string out(35, '?');
      EXPECT_FALSE(hex::DecodeInto(text, out.data())) << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

TEST(RelayTransit, MailboxFor) {
  EXPECT_EQ(MailboxFor(Key('a')), MailboxFor(Key('a')));
  EXPECT_NE(MailboxFor(Key('a')), MailboxFor(Key('b')));
  EXPECT_EQ(MailboxFor(Key('a')).size(), 13u + 32u);
  EXPECT_THAT(MailboxFor(Key('a')), ::testing::StartsWith("quorvance-mx-"));
}

// Dials key and plays the far end by hand: returns the stream and a raw
// peer that has opened its connection mailbox.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<RawPeer>> DialRaw(const Relay& r) {
  auto peer = std::make_unique<RawPeer>(r);
  peer->Open(MailboxFor(Key('t')), "listener-cap");
  peer->ws.Send(R"({"type":"ping"})");
  EXPECT_TRUE(peer->ws.Recv());  // ack of open
  EXPECT_TRUE(peer->ws.Recv());  // pong: the mailbox is open
  auto c = Dial(base::Context::Background(), r.url, Key('t'), r.cert);
  EXPECT_TRUE(c) << c.error().message();
  json ann = peer->Message();
  EXPECT_EQ(ann.value("phase", ""), "connect");
  peer->Open(ann.value("body", ""));
  return {std::move(*c), std::move(peer)};
}

TEST(RelayTransit, WriteSplitsIntoNumberedChunks) {
  Relay r;
  auto [c, peer] = DialRaw(r);
  ASSERT_TRUE(c->Write(std::string(20'000, 'w')));
  ASSERT_TRUE(c->Write("tail"));
  struct Want {
    const char* phase;
    size_t bytes;
  };
  for (Want w : {Want{"0", 8192}, Want{"1", 8192}, Want{"2", 3616}, Want{"3", 4}}) {
    json m = peer->Message();
    EXPECT_EQ(m.value("phase", ""), w.phase);
    EXPECT_EQ(m.value("body", "").size(), 2 * w.bytes);
  }
}

// Write returns before its chunks are on the wire: a Close right after
// must still send every one of them, in order, before ending the stream.
TEST(RelayTransit, CloseSendsEverythingWrittenFirst) {
  Relay r;
  auto [c, peer] = DialRaw(r);
  std::string data(40 * kChunkBytes + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / kChunkBytes);
  ASSERT_TRUE(c->Write(data.substr(0, 3 * kChunkBytes + 1)));
  ASSERT_TRUE(c->Write(data.substr(3 * kChunkBytes + 1)));
  EXPECT_TRUE(c->Close());
  std::string got;
  for (uint64_t seq = 0; got.size() < data.size(); ++seq) {
    json m = peer->Message();
    ASSERT_TRUE(m.is_object()) << "stream ended after " << got.size() << " bytes";
    ASSERT_EQ(m.value("phase", ""), std::to_string(seq));
    auto bytes = base::HexDecode(m.value("body", ""));
    ASSERT_TRUE(bytes);
    got += *bytes;
  }
  EXPECT_EQ(got, data);
}

// Writes queued while one is on the wire leave together, framed and
// masked by the transit itself: chunks of every size around the frame
// length steps (125, 126, 127 bytes of message) and of no whole number of
// mask words arrive intact and in order.
TEST(RelayTransit, BurstOfWritesArrivesWhole) {
  Relay r;
  auto [c, peer] = DialRaw(r);
  const size_t kSizes[] = {1, 2, 7, 44, 45, 46, 100, kChunkBytes};
  std::vector<std::string> sent;
  for (int round = 0; round < 4; ++round) {
    for (size_t n : kSizes) {
      std::string d = crypto::RandomBytes(n);
      ASSERT_TRUE(c->Write(d));
      sent.push_back(std::move(d));
    }
  }
  for (size_t seq = 0; seq < sent.size(); ++seq) {
    json m = peer->Message();
    ASSERT_TRUE(m.is_object()) << "stream ended before chunk " << seq;
    ASSERT_EQ(m.value("phase", ""), std::to_string(seq));
    auto bytes = base::HexDecode(m.value("body", ""));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, sent[seq]) << "chunk " << seq;
  }
}

TEST(RelayTransit, ReadOrdersChunksAndDropsRepeats) {
  Relay r;
  auto [c, peer] = DialRaw(r);
  peer->Chunk(1, "bbb");
  peer->Chunk(0, "aaa");
  peer->Chunk(0, "repeat");
  peer->Chunk(2, std::string(100, 'c'));
  peer->ws.Send(R"({"type":"add","phase":"x","body":"6161"})");  // malformed: skipped
  peer->ws.Send(R"({"type":"add","phase":"3","body":"zz"})");
  char buf[10];
  std::string got;
  for (std::string want : {"aaa", "bbb"}) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), want);
  }
  // A 100-byte chunk read ten bytes at a time before anything else.
  peer->Chunk(3, "next");
  for (int i = 0; i < 10; ++i) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), std::string(10, 'c'));
  }
  auto n = c->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "next");
  // Far ahead of the stream: a protocol error, not an unbounded wait.
  peer->Chunk(4 + kReadWindow + 1, "far");
  auto bad = c->Read(buf, sizeof buf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrOutOfWindow)) << bad.error().message();
}

// On a relay that lets a third party into the stream's mailbox, its chunks
// are never acted on: neither delivered nor taken as a protocol error.
TEST(RelayTransit, ChunksOfAThirdSideIgnored) {
  Relay r;
  auto mb = Mailbox::Open(base::Context::Background(), r.url, "open-to-all", r.cert);
  ASSERT_TRUE(mb) << mb.error().message();
  Conn c(std::move(*mb));
  RawPeer peer(r, "peer");
  peer.Open("open-to-all");
  peer.Chunk(0, "aa");
  char buf[16];
  auto n = c.Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "aa");
  RawPeer stranger(r, "stranger");
  stranger.Open("open-to-all");
  stranger.Chunk(1, "evil");
  stranger.Chunk(2 + kReadWindow, "far");
  stranger.ws.Send(R"({"type":"ping"})");
  // The pong comes after the relay has passed both chunks on.
  for (;;) {
    auto m = stranger.ws.Recv();
    ASSERT_TRUE(m);
    if (json::parse(*m).value("type", "") == "pong") break;
  }
  peer.Chunk(1, "bb");
  n = c.Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "bb");
}

TEST(RelayTransit, DeadlinesAndClose) {
  Relay r;
  auto [c, peer] = DialRaw(r);
  char buf[4];
  c->SetReadDeadline(Conn::Clock::now() - std::chrono::seconds(1));
  auto t = c->Read(buf, sizeof buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(kErrTimeout));
  c->SetReadDeadline(std::nullopt);
  peer->Chunk(0, "123456");
  ASSERT_TRUE(c->Read(buf, sizeof buf));
  c->SetReadDeadline(Conn::Clock::now() - std::chrono::seconds(1));
  auto rest = c->Read(buf, sizeof buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(buf, *rest), "56");
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  c->SetReadDeadline(std::nullopt);
  auto eof = c->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(noise::kErrEOF));
  EXPECT_FALSE(c->Write("x"));
}

TEST(RelayTransit, PinnedCertificateMustMatch) {
  Relay r;
  auto other = *passwayrelay::NewSelfSigned();
  auto c = Dial(base::Context::Background(), r.url, Key('t'), other.first);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), ::testing::HasSubstr("relay dial: "));
  EXPECT_TRUE(c.error().Is(kErrPinMismatch)) << c.error().message();
  // No PEM block: the usual verification, which a self-signed relay fails.
  EXPECT_FALSE(Dial(base::Context::Background(), r.url, Key('t'), "not pem"));
}

TEST(RelayTransit, RelayErrorEndsTheStream) {
  passwayrelay::Limits l;
  l.mailbox_max_messages = 4;
  Relay r(l);
  // Nobody joins the connection mailbox, so everything written stays stored.
  auto c = Dial(base::Context::Background(), r.url, Key('n'), r.cert);
  ASSERT_TRUE(c);
  (void)(*c)->Write(std::string(5 * kChunkBytes, 'x'));
  char buf[8];
  auto e = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(noise::kErrEOF)) << e.error().message();
}

TEST(RelayTransit, ListenAcceptNoiseBothWays) {
  Relay r;
  auto a = *noise::GenerateIdentity();
  auto b = *noise::GenerateIdentity();
  auto ln = Listener::Listen(base::Context::Background(), r.url, b.public_key, r.cert);
  ASSERT_TRUE(ln) << ln.error().message();
  std::unique_ptr<noise::Conn> server;
  std::jthread acceptor([&] {
    auto raw = (*ln)->Accept();
    ASSERT_TRUE(raw);
    auto acc = noise::Accept(std::move(*raw), b, std::vector<std::string>{a.public_key});
    ASSERT_TRUE(acc) << acc.error().message();
    EXPECT_EQ(acc->remote_static, a.public_key);
    server = std::move(acc->conn);
  });
  auto client = DialNoise(base::Context::Background(), r.url, b.public_key, r.cert, a);
  ASSERT_TRUE(client) << client.error().message();
  acceptor.join();
  ASSERT_TRUE(server);
  std::string big(noise::kMaxPayloadBytes, 'q');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE((*client)->Send(big));
  for (int i = 0; i < 16; ++i) {
    auto m = server->Recv();
    ASSERT_TRUE(m);
    ASSERT_EQ(*m, big);
  }
  ASSERT_TRUE(server->Send("back"));
  EXPECT_EQ(*(*client)->Recv(), "back");
  EXPECT_TRUE((*ln)->Close());
  auto closed = (*ln)->Accept();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kErrListenerClosed));
}

TEST(RelayTransit, ListenerIgnoresRepeatsAndBoundsJoins) {
  Relay r;
  ListenLimits lim;
  lim.max_joins = 2;
  lim.accept_queue = 1;
  auto ln = Listener::Listen(base::Context::Background(), r.url, Key('L'), r.cert, lim);
  ASSERT_TRUE(ln);
  RawPeer flood(r);
  flood.Open(MailboxFor(Key('L')));
  auto announce = [&](int i) {
    char name[64];
    snprintf(name, sizeof name, "quorvance-cx-%024x", i);
    flood.ws.Send(json{{"type", "add"}, {"phase", "connect"}, {"body", name}}.dump());
  };
  announce(1);
  announce(1);
  auto first = (*ln)->Accept();
  ASSERT_TRUE(first);
  // The repeat made nothing: the next stream is the next name.
  announce(2);
  auto second = (*ln)->Accept();
  ASSERT_TRUE(second);
  EXPECT_TRUE(base::testing::Eventually([&] { return r.server->GetStats().conns == 4; }));
  // However fast the announcements come, the relay connections stay at
  // most: the flooder, the listen mailbox, two accepted streams, one stream
  // waiting for Accept and two joins.
  size_t most = 0;
  for (int i = 3; i < 60; ++i) {
    announce(i);
    most = std::max(most, r.server->GetStats().conns);
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return r.server->GetStats().conns >= 6; }));
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, r.server->GetStats().conns);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most, 7u);
  (*ln)->Close();
  first->reset();
  second->reset();
  EXPECT_TRUE(base::testing::Eventually([&] { return r.server->GetStats().conns == 1; }));
}

}  // namespace
}  // namespace quorvance::transport::relaytransit
