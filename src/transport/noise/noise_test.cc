/*
 * Tests the encrypted channel at three levels: the bare handshake against stored vectors, the
 * transport cipher against libsodium, and whole connections over socket pairs. The channel tests
 * either join Dial to Accept, or put a hand-driven initiator or responder on one end so that exact
 * wire bytes can be seen or forged. The two handshake sides wait for each other, so one of them
 * usually runs on a second thread. Each cipher state counts its own nonces, so frames have to be
 * sealed and opened in the same order on both ends.
 */
#include "transport/noise/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include "base/jsonlib.h"
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace quorvance::transport::noise {
namespace {

// Bad hex records a failure without stopping the test and yields an empty string, so the caller
// carries on and fails again at its own comparison.
std::string unhex(const std::string& s) {
  auto r = base::HexDecode(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or("");
}

// The expectation does not stop the test, so the dereference below relies on key generation having
// succeeded.
Identity mustIdentity() {
  auto id = GenerateIdentity();
  EXPECT_TRUE(id.has_value());
  return *id;
}

// Vectors in the framework's published layout, computed by the independent
// implementation in testdata/gen_vectors.py.
TEST(HandshakeVectors, MatchIndependentComputation) {
  // The path is built from the source directory given at compile time, so the test needs the
  // source tree present when it runs.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/transport/noise/testdata/noise_ik_vectors.json");
  ASSERT_TRUE(in) << "missing vector file";
  auto doc = nlohmann::json::parse(in);
  ASSERT_GE(doc["vectors"].size(), 3u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["init_prologue"].get<std::string>());
    ASSERT_EQ(v["protocol_name"], std::string(kProtocolName));
    // The vectors give private keys only, so the public half is derived here. A lambda that
    // returns a value cannot use the ASSERT macros, hence EXPECT and an empty fallback.
    auto pairOf = [](const std::string& priv) {
      auto pub = crypto::X25519PublicFromPrivate(priv);
      EXPECT_TRUE(pub.has_value());
      return KeyPair{priv, pub.value_or("")};
    };
    // Both ephemeral pairs come from the vector. With ephemerals chosen afresh, the message bytes
    // could not be compared with stored ciphertext.
    auto ini = Handshake::Initiator(unhex(v["init_prologue"]), pairOf(unhex(v["init_static"])),
                                    unhex(v["init_remote_static"]), pairOf(unhex(v["init_ephemeral"])));
    auto resp = Handshake::Responder(unhex(v["resp_prologue"]), pairOf(unhex(v["resp_static"])),
                                     pairOf(unhex(v["resp_ephemeral"])));
    ASSERT_TRUE(ini && resp);
    const auto& msgs = v["messages"];
    ASSERT_GE(msgs.size(), 2u);

    auto m1 = ini->WriteMessage(unhex(msgs[0]["payload"]));
    ASSERT_TRUE(m1);
    EXPECT_EQ(base::HexEncode(*m1), msgs[0]["ciphertext"]);
    auto p1 = resp->ReadMessage(*m1);
    ASSERT_TRUE(p1) << p1.error().message();
    EXPECT_EQ(*p1, unhex(msgs[0]["payload"]));
    // The responder was never given the initiator's static key. It learns it by reading message 1,
    // so this check has to come after that read.
    EXPECT_EQ(resp->RemoteStatic(), *crypto::X25519PublicFromPrivate(unhex(v["init_static"])));

    auto m2 = resp->WriteMessage(unhex(msgs[1]["payload"]));
    ASSERT_TRUE(m2);
    EXPECT_EQ(base::HexEncode(*m2), msgs[1]["ciphertext"]);
    auto p2 = ini->ReadMessage(*m2);
    ASSERT_TRUE(p2) << p2.error().message();
    EXPECT_EQ(*p2, unhex(msgs[1]["payload"]));

    // Both sides must have finished message 2 before the hash is compared and the transport keys
    // are split off.
    ASSERT_TRUE(ini->Complete() && resp->Complete());
    EXPECT_EQ(base::HexEncode(ini->HandshakeHash()), v["handshake_hash"]);
    EXPECT_EQ(ini->HandshakeHash(), resp->HandshakeHash());

    auto ics = ini->Split();
    auto rcs = resp->Split();
    ASSERT_TRUE(ics && rcs);
    for (size_t n = 2; n < msgs.size(); ++n) {
      // Messages 0 and 1 were the handshake, so transport starts at index 2 with the initiator and
      // alternates. The first cipher of each split carries initiator to responder and the second
      // the reverse: message 2 goes from ics->first to rcs->first, message 3 from rcs->second to
      // ics->second.
      bool from_initiator = n % 2 == 0;
      CipherState& send = from_initiator ? ics->first : rcs->second;
      CipherState& recv = from_initiator ? rcs->first : ics->second;
      std::string pt = unhex(msgs[n]["payload"]);
      // The cipher writes into memory the caller provides, so the buffer must already have room
      // for the plaintext and its tag.
      std::string ct(pt.size() + kTagSize, '\0');
      ASSERT_TRUE(send.EncryptWithAd({}, pt, ct.data()));
      EXPECT_EQ(base::HexEncode(ct), msgs[n]["ciphertext"]) << "message " << n;
      std::string back(pt.size(), '\0');
      ASSERT_TRUE(recv.DecryptWithAd({}, ct, back.data()));
      EXPECT_EQ(back, pt);
    }
  }
}

// The transport cipher against libsodium's ChaCha20-Poly1305 (IETF) at
// lengths around the vector widths and up to the largest message, with and
// without associated data: same bytes out, each opens the other's, and a
// flipped bit anywhere is refused.
TEST(CipherState, MatchesAnIndependentAead) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::string key(kKeySize, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  const size_t lengths[] = {0, 1, 15, 16, 63, 64, 65, 255, 256, 257, 511, 512, 1023, 4096, 43721, kMaxPayloadBytes};
  for (std::string_view ad : {std::string_view(), std::string_view("handshake hash, 32 bytes long..")}) {
    CipherState send, recv;
    send.InitializeKey(key);
    recv.InitializeKey(key);
    // Follows the counters hidden inside send and recv. Both states are created anew for each
    // associated data value, so all three restart at zero together.
    uint64_t nonce = 0;
    auto sodiumSeal = [&](std::string_view pt, uint64_t n) {
      unsigned char iv[12] = {};
      // The 12-byte IV is four zero bytes followed by the counter in little-endian order. Counter
      // 258, for example, puts 2 in iv[4] and 1 in iv[5].
      for (int b = 0; b < 8; ++b) iv[4 + b] = static_cast<unsigned char>(n >> (8 * b));
      std::string ct(pt.size() + kTagSize, '\0');
      unsigned long long clen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(ct.data()), &clen, reinterpret_cast<const unsigned char*>(pt.data()),
          pt.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, iv,
          reinterpret_cast<const unsigned char*>(key.data()));
      return ct;
    };
    for (size_t len : lengths) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", ad " << ad.size());
      std::string pt(len, '\0');
      // The length is mixed into the pattern, so texts of different lengths do not simply begin
      // with the same bytes.
      for (size_t i = 0; i < len; ++i) pt[i] = static_cast<char>((i * 131 + len) & 0xff);
      std::string ct(len + kTagSize, '\0');
      ASSERT_TRUE(send.EncryptWithAd(ad, pt, ct.data()));
      EXPECT_EQ(ct, sodiumSeal(pt, nonce));
      std::string back(len, '\0');
      ASSERT_TRUE(recv.DecryptWithAd(ad, ct, back.data()));
      EXPECT_EQ(back, pt);
      ++nonce;
      // A tampered copy fails under the next nonce and leaves the state
      // where it was; the untampered one still opens.
      std::string next = sodiumSeal(pt, nonce);
      // Flips a bit in the first byte, in the middle and in the last byte of the tag. At length 0
      // there is only a tag, so the first two positions are the same byte.
      for (size_t at : {size_t{0}, len / 2, len + kTagSize - 1}) {
        std::string bad = next;
        bad[at] ^= 0x20;
        EXPECT_FALSE(recv.DecryptWithAd(ad, bad, back.data())) << "flipped byte " << at;
      }
      ASSERT_TRUE(recv.DecryptWithAd(ad, next, back.data()));
      EXPECT_EQ(back, pt);
      // The frame recv just opened was sealed by libsodium, so send has not used that nonce yet.
      // Sealing once more brings it level: each length uses two nonces, and the third length
      // therefore starts at nonce 4.
      ASSERT_TRUE(send.EncryptWithAd(ad, pt, ct.data()));
      ++nonce;
    }
  }
}

// A channel pair over a socket pair: the dialler's Conn and the acceptor's.
struct Pair {
  std::unique_ptr<Conn> dialer, acceptor;
  // The initiator's static key as Accept reported it, for comparison with the key the client
  // really holds.
  std::string seen_key;
};

// Runs Accept on a second thread while Dial runs on this one, because each side blocks until the
// other has answered. Both results are collected before either is checked, so the references the
// thread captured stay valid for as long as it runs.
base::Result<Pair> connectPair(const Identity& client, const Identity& server, const AllowedKeys& allowed,
                               std::string_view expected_server_key) {
  std::unique_ptr<FdConn> a, b;
  if (auto s = SocketPair(a, b); !s) return base::Fail(s.error());
  // The socket is moved into the lambda, and the lambda is mutable so that it can be moved out
  // again into Accept, which takes ownership.
  auto acc = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
    return Accept(std::move(raw), server, allowed);
  });
  auto d = Dial(std::move(a), client, expected_server_key);
  auto r = acc.get();
  if (!r) return base::Fail(r.error());
  if (!d) return base::Fail(d.error());
  return Pair{std::move(*d), std::move(r->conn), r->remote_static};
}

TEST(Channel, MessagesBothWaysUpToTheLimit) {
  Identity client = mustIdentity(), server = mustIdentity();
  auto p = connectPair(client, server, std::nullopt, server.public_key);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->seen_key, client.public_key);

  // 16 and 29 sit where a string written in place has to outgrow its
  // inline capacity.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{29}, size_t{1000}, kMaxPayloadBytes}) {
    // The fill letter follows from the size, so a message of the wrong size also tends to have the
    // wrong content: 16 gives 'q', 29 gives 'd' and 1000 gives 'm'. Replies use the capital
    // letter, which tells the two directions apart.
    std::string msg(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(p->dialer->Send(msg));
    auto got = p->acceptor->Recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, msg);
    std::string reply(size, static_cast<char>('A' + size % 26));
    ASSERT_TRUE(p->acceptor->Send(reply));
    auto back = p->dialer->Recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
  }

  // One byte over the limit, the smallest payload that must be refused.
  auto big = p->dialer->Send(std::string(kMaxPayloadBytes + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrPayloadTooLarge));
  EXPECT_EQ(big.error().message(), "noise: payload exceeds MaxPayloadBytes");
  // Nothing was written: the next frame on the wire is the next message.
  ASSERT_TRUE(p->dialer->Send("after"));
  // Decrypting this also shows that the refused Send used up no nonce. Had it done so, the two
  // ends would be out of step and Recv would fail.
  EXPECT_EQ(p->acceptor->Recv().value_or(""), "after");
}

TEST(Channel, HandshakeWireSizesAndPrologue) {
  Identity client = mustIdentity(), server = mustIdentity();
  std::unique_ptr<FdConn> a, b;
  ASSERT_TRUE(SocketPair(a, b));
  // A borrowed pointer: b keeps ownership and is declared before the future, so the socket
  // outlives the responder thread even if an assertion leaves the test early.
  FdConn* peer = b.get();
  // Stand in for the responder with the bare handshake to see the wire.
  auto responder = std::async(std::launch::async, [&]() -> base::Result<size_t> {
    FrameReader reader(peer);
    std::string msg1;
    if (auto s = reader.ReadFrame(msg1); !s) return base::Fail(s.error());
    auto hs = Handshake::Responder(kPrologue, KeyPair{server.private_key, server.public_key});
    if (!hs) return base::Fail(hs.error());
    if (auto r = hs->ReadMessage(msg1); !r) return base::Fail(r.error());
    auto msg2 = hs->WriteMessage({});
    if (!msg2) return base::Fail(msg2.error());
    if (auto s = WriteFrame(*peer, *msg2); !s) return base::Fail(s.error());
    // Packs both sizes into one number for the trip back from the thread: 96 and 48 become 96048.
    // This stays unambiguous as long as message 2 is shorter than 1000 bytes.
    return msg1.size() * 1000 + msg2->size();
  });
  auto d = Dial(std::move(a), client, server.public_key);
  ASSERT_TRUE(d) << d.error().message();
  auto sizes = responder.get();
  ASSERT_TRUE(sizes) << sizes.error().message();
  // e (32) + encrypted s (32+16) + empty payload tag (16); then e + tag.
  EXPECT_EQ(*sizes, 96u * 1000 + 48u);
}

TEST(Channel, RefusedHandshakes) {
  Identity client = mustIdentity(), server = mustIdentity(), other = mustIdentity();
  struct Case {
    const char* name;
    AllowedKeys allowed;
    std::string dial_key;         // the key the dialler expects
    std::string accept_err;       // prefix of the acceptor's error
    std::string dial_err;         // exact dialler error
  };
  const Case cases[] = {
      {"allowed list lacks the key", std::vector<std::string>{other.public_key}, server.public_key,
       "noise: handshake initiator's static key not in allowed peers",
       "noise: parse responder message: noise: the responder refuses this initiator's static key"},
      {"responder holds another key", std::nullopt, other.public_key, "noise: parse initiator message: ",
       "noise: receive responder message: EOF"},
  };
  // The first pass checks the acceptor's error. It compares a prefix only, because the text after
  // "parse initiator message: " comes from the layer below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connectPair(client, server, c.allowed, c.dial_key);
    ASSERT_FALSE(p);
    // connectPair reports the acceptor's error first.
    EXPECT_EQ(p.error().message().rfind(c.accept_err, 0), 0u) << p.error().message();
  }
  // The second pass repeats the cases without connectPair, which would hide the dialler's error
  // behind the acceptor's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FdConn> a, b;
    ASSERT_TRUE(SocketPair(a, b));
    auto acc = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
      return Accept(std::move(raw), server, c.allowed);
    });
    auto d = Dial(std::move(a), client, c.dial_key);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.dial_err);
    // A refused key is told so (unauthenticated); a message built for
    // another key is not answered at all, and is not called a refusal.
    EXPECT_EQ(d.error().Is(kErrRefused), c.allowed.has_value());
    auto r = acc.get();
    ASSERT_FALSE(r);
    if (c.allowed) {
      EXPECT_TRUE(r.error().Is(kErrNotAllowed));
    }
  }

  // An empty list refuses before reading anything: nobody ever writes here.
  std::unique_ptr<FdConn> a, b;
  ASSERT_TRUE(SocketPair(a, b));
  auto r = Accept(std::move(b), server, std::vector<std::string>{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotAllowed));
  // Nothing was read: no key's refusal is named.
  EXPECT_EQ(r.error().message(), "noise: no initiator key is admitted; connection closed unread");
  char byte;
  // EOF rather than data shows that Accept closed its end without sending even the empty refusal
  // frame.
  auto rd = a->Read(&byte, 1);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(kErrEOF));

  // Another prologue: the responder cannot read message 1.
  ASSERT_TRUE(SocketPair(a, b));
  FdConn* peer = a.get();
  auto ini = std::async(std::launch::async, [&] {
    // This prologue has the same length as kPrologue and differs only in its content, so it is the
    // content that has to make the handshake fail.
    auto hs = Handshake::Initiator("quorvance/v0.99/Noise_IK", KeyPair{client.private_key, client.public_key},
                                   server.public_key);
    if (hs) (void)WriteFrame(*peer, *hs->WriteMessage({}));
  });
  auto acc = Accept(std::move(b), server, std::nullopt);
  ini.get();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().message().rfind("noise: parse initiator message: ", 0), 0u);
}

// The acceptor's Conn with a bare initiator on the raw end, so tests can
// put arbitrary bytes on the wire.
struct RawPeer {
  std::unique_ptr<FdConn> raw;
  // Named from the raw end's point of view: out seals what conn will receive, and in opens what
  // conn has sent.
  CipherState out, in;
  std::unique_ptr<Conn> conn;
};

// Plays the initiator by hand: send message 1, read message 2, then split. Failures here do not
// stop the test, so callers check conn before using the result.
RawPeer rawPeer() {
  Identity client = mustIdentity(), server = mustIdentity();
  RawPeer rp;
  std::unique_ptr<FdConn> b;
  EXPECT_TRUE(SocketPair(rp.raw, b));
  auto acc = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
    return Accept(std::move(raw), server, std::nullopt);
  });
  auto hs = Handshake::Initiator(kPrologue, KeyPair{client.private_key, client.public_key}, server.public_key);
  EXPECT_TRUE(WriteFrame(*rp.raw, *hs->WriteMessage({})));
  // This reader may buffer past the frame it returns, yet it can be dropped afterwards: the
  // acceptor sends nothing after message 2 until a test uses conn.
  FrameReader reader(rp.raw.get());
  std::string msg2;
  EXPECT_TRUE(reader.ReadFrame(msg2));
  EXPECT_TRUE(hs->ReadMessage(msg2));
  auto cs = hs->Split();
  rp.out = cs->first;
  rp.in = cs->second;
  auto r = acc.get();
  EXPECT_TRUE(r);
  rp.conn = std::move(r->conn);
  return rp;
}

// Builds a wire frame independently of Send. The length counts the tag but not the four header
// bytes, so "hello" gives a length of 21 and a frame of 25 bytes. Each call uses one nonce of cs.
std::string sealFrame(CipherState& cs, std::string_view pt) {
  std::string out(4 + pt.size() + kTagSize, '\0');
  uint32_t n = static_cast<uint32_t>(pt.size() + kTagSize);
  out[0] = static_cast<char>(n >> 24), out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8), out[3] = static_cast<char>(n);
  EXPECT_TRUE(cs.EncryptWithAd({}, pt, out.data() + 4));
  return out;
}

// A bare length prefix, for frames whose body is missing, forged or shorter than announced. 65536
// becomes the bytes 0, 1, 0, 0.
std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// A batch is sealed from its pieces where they lie: each frame opens, in
// order, with the next nonce of an independent cipher state, as head and
// body joined. Heads of odd sizes end inside a cipher block.
TEST(Channel, BatchesSealFromTheirPiecesInNonceOrder) {
  RawPeer rp = rawPeer();
  ASSERT_TRUE(rp.conn);
  // One reader serves all the cases, because it may already hold the start of a later frame. The
  // nonces of rp.in likewise run on from case to case.
  FrameReader reader(rp.raw.get());
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> sizes;  // head, body
  };
  const Case cases[] = {
      {"one message", {{9, 100}}},
      {"empty pieces and pieces across blocks", {{0, 0}, {9, 0}, {0, 9}, {1, 63}, {65, 1000}, {31, 33}}},
      {"bulk, beyond the socket's buffer",
       {{9, 43700}, {9, kMaxPayloadBytes - 9}, {0, kMaxPayloadBytes}, {9, 43700}, {100, 0}}},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> heads, bodies;
    for (auto [h, b] : c.sizes) {
      heads.push_back(std::string(h, static_cast<char>('h' + seq % 7)));
      // The counter advances here, after the head has used it, so both pieces of a message share
      // one value: the first is 'h' with '0', the next 'i' with '1'. Neighbouring messages thus
      // differ, and a swapped order would show.
      bodies.push_back(std::string(b, static_cast<char>('0' + seq++ % 10)));
    }
    std::vector<Conn::Message> msgs;
    // The messages are views into heads and bodies, so they are built only once both vectors are
    // full. A later push_back could move the strings and leave the views dangling.
    for (size_t i = 0; i < heads.size(); ++i) msgs.push_back({.head = heads[i], .body = bodies[i]});
    // Sent from another thread because the bulk case exceeds what the socket can hold: the write
    // would block until the loop below starts reading.
    auto sent = std::async(std::launch::async, [&] { return rp.conn->SendBatch(msgs); });
    for (size_t i = 0; i < msgs.size(); ++i) {
      std::string frame;
      ASSERT_TRUE(reader.ReadFrame(frame));
      ASSERT_EQ(frame.size(), heads[i].size() + bodies[i].size() + kTagSize);
      std::string plain(frame.size() - kTagSize, '\0');
      ASSERT_TRUE(rp.in.DecryptWithAd({}, frame, plain.data())) << i;
      EXPECT_EQ(plain, heads[i] + bodies[i]) << i;
    }
    ASSERT_TRUE(sent.get());
  }
}

TEST(Channel, KeyConfirmationWaitsForTheInitiatorsFirstMessage) {
  Identity client = mustIdentity(), server = mustIdentity();
  {
    // The first message comes back from Accept and again from the first Recv.
    std::unique_ptr<FdConn> a, b;
    ASSERT_TRUE(SocketPair(a, b));
    auto acc = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
      return Accept(std::move(raw), server, std::nullopt, AcceptOptions{.confirm = true});
    });
    auto d = Dial(std::move(a), client, server.public_key);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE((*d)->Send("first"));
    ASSERT_TRUE((*d)->Send("second"));
    // Accept does not return until the first message has arrived, so waiting for it before the
    // Send calls above would block forever.
    auto r = acc.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, "first");
    EXPECT_EQ((*r->conn->Recv()), "first");
    EXPECT_EQ((*r->conn->Recv()), "second");
  }
  {
    // A replayed message 1: the handshake completes on paper, but nobody
    // can answer message 2, so the responder never gets its channel.
    auto hs = Handshake::Initiator(kPrologue, KeyPair{client.private_key, client.public_key}, server.public_key);
    ASSERT_TRUE(hs);
    auto msg1 = hs->WriteMessage({});
    ASSERT_TRUE(msg1);
    std::unique_ptr<FdConn> a, b;
    ASSERT_TRUE(SocketPair(a, b));
    // Bounds the wait, so that a responder left without an answer fails instead of hanging the
    // test.
    b->SetDeadline(FdConn::Clock::now() + std::chrono::milliseconds(300));
    ASSERT_TRUE(WriteFrame(*a, *msg1));
    // The replayer then sends what it has: message 1 again.
    ASSERT_TRUE(WriteFrame(*a, *msg1));
    // Both frames already wait in the socket, so no second thread is needed. Accept takes the
    // first copy as the handshake and the second as the first transport message, which does not
    // decrypt under the new keys.
    auto r = Accept(std::move(b), server, std::vector<std::string>{client.public_key}, AcceptOptions{.confirm = true});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("noise: key confirmation: noise: decrypt")) << r.error().message();
    // Without anything more it ends at the deadline.
    std::unique_ptr<FdConn> c, e;
    ASSERT_TRUE(SocketPair(c, e));
    e->SetDeadline(FdConn::Clock::now() + std::chrono::milliseconds(300));
    ASSERT_TRUE(WriteFrame(*c, *msg1));
    // The other end stays open in c, so the acceptor meets silence rather than end of stream and
    // the error is a timeout.
    auto silent = Accept(std::move(e), server, std::nullopt, AcceptOptions{.confirm = true});
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().Is(kErrTimeout)) << silent.error().message();
  }
}

TEST(Channel, BadFramesEndRecv) {
  struct Case {
    const char* name;
    std::function<std::string(CipherState&)> wire;  // bytes sent, then the raw end closes
    std::string want;                               // exact error text
    // Null where the case is judged by its error text alone.
    const base::Sentinel* is;
  };
  // The cases go from a bad body to a bad length to a stream that ends early. The oversize case
  // sends two body bytes, so the refusal must come from the length alone. The truncated body keeps
  // 10 of 29 bytes: the header and 6 of the 25 that it announces. The truncated header passes an
  // explicit length because a plain "\0\0" literal would make an empty string.
  const Case cases[] = {
      {"tampered ciphertext",
       [](CipherState& cs) {
         auto f = sealFrame(cs, "hello");
         // Bytes 0 to 3 are the length, so index 6 changes the third byte of the ciphertext and
         // leaves the framing intact.
         f[6] ^= 1;
         return f;
       },
       "noise: decrypt: chacha20poly1305: message authentication failed", nullptr},
      {"replayed message",
       [](CipherState& cs) {
         // Copied before cs is used, so both states stand at nonce 0. The receiver opens "zero",
         // moves on to nonce 1, and then cannot open "one".
         CipherState copy = cs;
         auto f = sealFrame(copy, "one");
         return sealFrame(cs, "zero") + f;  // second frame reuses nonce 0
       },
       "", nullptr},
      {"zero-length body", [](CipherState&) { return header(0); },
       "noise: decrypt: chacha20poly1305: message authentication failed", nullptr},
      {"oversize length", [](CipherState&) { return header(65536) + "xx"; },
       "noise: received frame exceeds protocol limit: 65536 > 65535", &kErrFrameTooLarge},
      {"largest length is read, then fails to decrypt",
       [](CipherState&) { return header(65535) + std::string(65535, 'z'); },
       "noise: decrypt: chacha20poly1305: message authentication failed", nullptr},
      {"truncated body", [](CipherState& cs) { return sealFrame(cs, "truncated").substr(0, 10); },
       "unexpected EOF", &kErrUnexpectedEOF},
      {"truncated header", [](CipherState&) { return std::string("\0\0", 2); }, "unexpected EOF",
       &kErrUnexpectedEOF},
      {"end of stream", [](CipherState&) { return std::string(); }, "EOF", &kErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case, so that both ends start at nonce 0 and no earlier failure
    // carries over.
    RawPeer rp = rawPeer();
    ASSERT_TRUE(rp.conn);
    std::string wire = c.wire(rp.out);
    // The largest case writes 65539 bytes, which may not fit in the socket's buffer, so writing
    // happens beside Recv. Closing afterwards is what turns the short cases into an end of stream.
    auto writer = std::async(std::launch::async, [&] {
      if (!wire.empty()) (void)rp.raw->Write(wire);
      (void)rp.raw->Close();
    });
    auto got = rp.conn->Recv();
    // The one case that expects a good message first, so it is checked here and its empty expected
    // text is not used.
    if (std::string(c.name) == "replayed message") {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "zero");
      got = rp.conn->Recv();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("noise: decrypt: ", 0), 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      if (c.is) {
        EXPECT_TRUE(got.error().Is(*c.is));
      }
    }
    writer.get();
  }
}

TEST(Channel, CloseOnceAndUnblocksRecv) {
  Identity client = mustIdentity(), server = mustIdentity();
  auto p = connectPair(client, server, std::nullopt, server.public_key);
  ASSERT_TRUE(p);
  // Recv may or may not have started by the time Close runs. Either order has to end in
  // kErrClosed, so the test needs no wait in between.
  auto reader = std::async(std::launch::async, [&] { return p->acceptor->Recv(); });
  auto first = p->acceptor->Close();
  auto second = p->acceptor->Close();
  EXPECT_TRUE(first);
  EXPECT_EQ(first.has_value(), second.has_value());
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrClosed));
  auto s = p->acceptor->Send("x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrClosed));
  // The other side sees the link end.
  auto e = p->dialer->Recv();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(kErrEOF));
}

TEST(Channel, ConcurrentSendersKeepFramesWhole) {
  Identity client = mustIdentity(), server = mustIdentity();
  auto p = connectPair(client, server, std::nullopt, server.public_key);
  ASSERT_TRUE(p);
  constexpr int kSenders = 4, kEach = 200;
  // Declared after p, so these threads are joined before the channel they use is destroyed.
  std::vector<std::jthread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // Sizes run from 100 to 3097 bytes, the largest at i = 81, so frames of different lengths
      // compete. Each thread writes only its own letter, 'a' to 'd'.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p->dialer->Send(std::string(100 + i * 37 % 3000, 'a' + t)));
    });
  }
  std::array<int, kSenders> counts{};
  // Receives exactly the 800 messages sent, while the senders are still running, so that a full
  // socket buffer cannot stall them for good.
  for (int i = 0; i < kSenders * kEach; ++i) {
    auto m = p->acceptor->Recv();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_FALSE(m->empty());
    // A message made of one repeated letter came from one sender. Interleaved frames would fail to
    // decrypt or show a second letter here.
    ASSERT_EQ(m->find_first_not_of((*m)[0]), std::string::npos);
    counts[(*m)[0] - 'a']++;
  }
  for (int c : counts) EXPECT_EQ(c, kEach);
}

}  // namespace
}  // namespace quorvance::transport::noise
