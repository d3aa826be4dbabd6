#include "transport/noise/noise.h"
#include "base/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"

namespace quorvance::transport::noise {
namespace {

// Room for two of the largest frames: a frame that does not fit after the
// bytes already handed out is moved to the front, never split.
constexpr size_t kReadBufferBytes = 2 * (4 + kMaxFrameBytes);
// What the send buffer keeps between sends: room for a few large messages.
constexpr size_t kKeptSendBuffer = 8 * (4 + kMaxFrameBytes);

bool containsKey(const std::vector<std::string>& keys, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k == key; });
}

KeyPair staticPair(const Identity& id) { return KeyPair{id.private_key, id.public_key}; }

// Closes raw and returns err, for every handshake failure.
std::unexpected<base::Error> abandon(std::unique_ptr<RawConn>& raw, const base::Error& err, std::string_view step) {
  raw->Close();
  return base::Wrap(err, step);
}

}  // namespace

base::Result<Identity> GenerateIdentity() {
  auto kp = crypto::X25519Generate();
  if (kp.private_key.size() != kKeySize || kp.public_key.size() != kKeySize) {
    return base::Fail("noise: generate keypair: bad key size");
  }
  return Identity{std::move(kp.private_key), std::move(kp.public_key)};
}

base::Status WriteFrame(RawConn& raw, std::string_view body) {
  if (body.size() > kMaxFrameBytes) return base::Fail(kErrFrameTooLarge);
  std::string buf(4 + body.size(), '\0');
  base::PutBE32(buf.data(), static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(buf.data() + 4, body.data(), body.size());
  return raw.Write(buf);
}

base::Status FrameReader::fill() {
  // Not zeroed: only bytes read are ever looked at, and a link of small
  // messages (the buffer starts over whenever it is drained) touches only
  // its first pages.
  if (buf_.empty()) buf_.resize_and_overwrite(kReadBufferBytes, [](char*, size_t) { return kReadBufferBytes; });
  auto r = raw_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!r) {
    if (r.error().Is(kErrEOF) && end_ > start_) return base::Fail(kErrUnexpectedEOF);
    return base::Fail(r.error());
  }
  end_ += *r;
  return base::Ok();
}

base::Result<std::string_view> FrameReader::NextFrame() {
  if (start_ == end_) start_ = end_ = 0;
  auto need = [&](size_t n) -> base::Status {
    if (end_ - start_ >= n) return base::Ok();
    if (buf_.size() - start_ < n) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < n) {
      if (auto s = fill(); !s) return s;
    }
    return base::Ok();
  };
  if (auto s = need(4); !s) return base::Fail(s.error());
  uint32_t len = base::GetBE32(buf_.data() + start_);
  if (len > kMaxFrameBytes) {
    return base::Fail(base::Error(fmt::format("{}: {} > {}", kErrFrameTooLarge.text, len, kMaxFrameBytes),
                                  kErrFrameTooLarge));
  }
  if (auto s = need(4 + size_t{len}); !s) return base::Fail(s.error());
  std::string_view body(buf_.data() + start_ + 4, len);
  start_ += 4 + size_t{len};
  return body;
}

base::Status FrameReader::ReadFrame(std::string& body) {
  auto f = NextFrame();
  if (!f) return base::Fail(f.error());
  body.assign(*f);
  return base::Ok();
}

Conn::Conn(std::unique_ptr<RawConn> raw, FrameReader reader, CipherState out, CipherState in)
    : raw_(std::move(raw)), cs_out_(out), cs_in_(in), reader_(std::move(reader)) {}

Conn::~Conn() { Close(); }

base::Status Conn::Send(std::string_view message) {
  const Message m{.head = {}, .body = message};
  return SendBatch(std::span(&m, 1));
}

base::Status Conn::SendBatch(std::span<const Message> messages) {
  size_t total = 0;
  for (const auto& m : messages) {
    if (m.head.size() + m.body.size() > kMaxPayloadBytes) return base::Fail(kErrPayloadTooLarge);
    total += 4 + m.head.size() + m.body.size() + kTagSize;
  }
  static_assert(kMaxPayloadBytes + kTagSize <= kMaxFrameBytes);
  std::lock_guard lock(send_mu_);
  // Each message is sealed from where it lies into its place (not copied
  // there first: on bulk output the copy was some 6% of the writer's time);
  // headers and ciphertexts leave in one write.
  out_buf_.resize(total);
  char* p = out_buf_.data();
  for (const auto& m : messages) {
    size_t len = m.head.size() + m.body.size();
    base::PutBE32(p, static_cast<uint32_t>(len + kTagSize));
    if (auto s = cs_out_.EncryptWithAd({}, m.head, m.body, p + 4); !s) return base::Wrap(s.error(), "noise: encrypt");
    p += 4 + len + kTagSize;
  }
  auto st = raw_->Write(out_buf_);
  // A large batch does not pin its buffer for the rest of the link.
  if (out_buf_.capacity() > kKeptSendBuffer) std::string().swap(out_buf_);
  return st;
}

base::Result<std::string> Conn::Recv() {
  std::lock_guard lock(recv_mu_);
  if (unread_) {
    std::string first = std::move(*unread_);
    unread_.reset();
    return first;
  }
  auto in = reader_.NextFrame();
  if (!in) return base::Fail(in.error());
  if (in->size() < kTagSize) {
    return base::Wrap(base::Error("chacha20poly1305: message authentication failed"), "noise: decrypt");
  }
  // Filled by the decryption, so not zeroed first. The size is returned as
  // computed: libstdc++ 12 passes a string that has to grow its new
  // capacity, not the size asked for.
  std::string out;
  size_t size = in->size() - kTagSize;
  base::Status st;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    st = cs_in_.DecryptWithAd({}, *in, p);
    return size;
  });
  if (!st) return base::Wrap(st.error(), "noise: decrypt");
  return out;
}

base::Status Conn::Close() {
  std::call_once(close_once_, [this] { close_result_ = raw_->Close(); });
  return close_result_;
}

base::Result<std::unique_ptr<Conn>> Dial(std::unique_ptr<RawConn> raw, const Identity& local,
                                         std::string_view remote_static) {
  auto hs = Handshake::Initiator(kPrologue, staticPair(local), remote_static);
  if (!hs) return abandon(raw, hs.error(), "noise: init handshake state");
  auto msg1 = hs->WriteMessage({});
  if (!msg1) return abandon(raw, msg1.error(), "noise: build initiator message");
  if (auto s = WriteFrame(*raw, *msg1); !s) return abandon(raw, s.error(), "noise: send initiator message");
  FrameReader reader(raw.get());
  std::string msg2;
  if (auto s = reader.ReadFrame(msg2); !s) return abandon(raw, s.error(), "noise: receive responder message");
  // Message 2 is never empty; an empty frame is the responder's refusal.
  if (msg2.empty()) return abandon(raw, base::Error(kErrRefused), "noise: parse responder message");
  if (auto p = hs->ReadMessage(msg2); !p) return abandon(raw, p.error(), "noise: parse responder message");
  auto cs = hs->Split();
  if (!cs) {
    return abandon(raw, base::Error("the handshake library broke its contract: " + cs.error().message()),
                   "noise: handshake incomplete after 2 messages");
  }
  return std::make_unique<Conn>(std::move(raw), std::move(reader), cs->first, cs->second);
}

base::Result<Accepted> Accept(std::unique_ptr<RawConn> raw, const Identity& local, const AllowedKeys& allowed,
                              AcceptOptions opts) {
  if (allowed && allowed->empty()) {
    raw->Close();
    // Is(kErrNotAllowed) for callers, but not called a key's refusal: no
    // key was read.
    return base::Fail(base::Error(std::string(kNoKeyAdmitted), kErrNotAllowed));
  }
  auto hs = Handshake::Responder(kPrologue, staticPair(local));
  if (!hs) return abandon(raw, hs.error(), "noise: init handshake state");
  FrameReader reader(raw.get());
  std::string msg1;
  if (auto s = reader.ReadFrame(msg1); !s) return abandon(raw, s.error(), "noise: receive initiator message");
  if (auto p = hs->ReadMessage(msg1); !p) {
    // Closed unanswered: the initiator then fails at receiving the answer,
    // and tells an unreadable message (another responder key, another
    // prologue) from a refused key. The static key's agreement a readable
    // message costs is paid here too, so the close does not come sooner
    // than a refusal would.
    if (msg1.size() >= kKeySize) (void)crypto::X25519(local.private_key, std::string_view(msg1).substr(0, kKeySize));
    return abandon(raw, p.error(), "noise: parse initiator message");
  }
  const std::string& peer = hs->RemoteStatic();
  if (peer.size() != kKeySize) {
    raw->Close();
    return base::Fail(fmt::format("noise: peer static key wrong length {}", peer.size()));
  }
  if (allowed && !containsKey(*allowed, peer)) {
    (void)WriteFrame(*raw, {});
    raw->Close();
    return base::Fail(kErrNotAllowed);
  }
  if (opts.on_key) {
    if (auto st = opts.on_key(peer, std::string_view(msg1).substr(0, kKeySize)); !st) {
      if (st.error().Is(kErrReplayed)) (void)WriteFrame(*raw, {});
      raw->Close();
      return base::Fail(st.error());
    }
  }
  auto msg2 = hs->WriteMessage({});
  if (!msg2) return abandon(raw, msg2.error(), "noise: build responder message");
  if (auto s = WriteFrame(*raw, *msg2); !s) return abandon(raw, s.error(), "noise: send responder message");
  auto cs = hs->Split();
  if (!cs) {
    return abandon(raw, base::Error("the handshake library broke its contract: " + cs.error().message()),
                   "noise: handshake incomplete after 2 messages");
  }
  Accepted out;
  out.remote_static = peer;
  out.conn = std::make_unique<Conn>(std::move(raw), std::move(reader), cs->second, cs->first);
  if (opts.confirm) {
    auto first = out.conn->Recv();
    if (!first) {
      (void)out.conn->Close();
      return base::Wrap(first.error(), "noise: key confirmation");
    }
    out.first = *first;
    std::lock_guard lock(out.conn->recv_mu_);
    out.conn->unread_ = std::move(*first);
  }
  return out;
}

}  // namespace quorvance::transport::noise
