/*
 * Runs a two-message key exchange and seals the traffic that follows with ChaCha20-Poly1305. Each
 * side keeps a running hash h_ and a chaining key ck_: public keys and ciphertexts go into h_,
 * while each Diffie-Hellman result goes into ck_ and gives cs_ a new key. Since h_ is the
 * associated data of every sealed handshake field, a field opens only if both sides have hashed
 * the same bytes in the same order. step_ fixes whose turn it is, and at 2 Split derives one
 * CipherState per direction. After a failed message h_ and ck_ may have moved on, so the Handshake
 * must be dropped, not retried.
 */
#include "transport/noise/handshake.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/crypto.h"

namespace quorvance::transport::noise {
namespace {

const base::Sentinel kErrAuth{"chacha20poly1305: message authentication failed"};

// Four zero bytes, then the counter in little-endian order: n = 258 (0x0102) gives 00 00 00 00 02
// 01 00 00 00 00 00 00.
void nonceBytes(uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ChaCha20-Poly1305 (RFC 8439) through OpenSSL, whose vectorised code is
// more than twice as fast as libsodium's on bulk traffic; the bytes are the
// same. One context per thread and direction, set up once: each message
// then costs only its key and nonce.
struct aeadCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit aeadCtx(int enc) {
    ctx = EVP_CIPHER_CTX_new();
    // Only the cipher and direction are set here; the key and nonce come with each message. If
    // this fails ctx stays null, which aeadSeal and aeadOpen test first, so they report failure.
    if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~aeadCtx() { EVP_CIPHER_CTX_free(ctx); }
  aeadCtx(const aeadCtx&) = delete;
  aeadCtx& operator=(const aeadCtx&) = delete;
};

// Updates in pieces OpenSSL's int lengths can carry.
bool aeadUpdate(EVP_CIPHER_CTX* c, unsigned char* out, const unsigned char* in, size_t n) {
  // Empty input succeeds without a call. A length of 2^30 + 5 goes as two pieces, 2^30 and then 5,
  // each within int.
  while (n > 0) {
    int piece = static_cast<int>(std::min<size_t>(n, 1 << 30)), got = 0;
    if (EVP_CipherUpdate(c, out, &got, in, piece) != 1) return false;
    // A null out marks associated data, which is authenticated but produces no output.
    if (out) out += piece;
    in += piece;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

// out holds head.size() + body.size() + kTagSize bytes: the ciphertext of
// head then body, then the tag. The stream cipher carries its position
// across the two updates, so head need not be whole blocks.
bool aeadSeal(const unsigned char* key, const unsigned char* nonce, std::string_view ad, std::string_view head,
              std::string_view body, unsigned char* out) {
  thread_local aeadCtx enc(1);
  EVP_CIPHER_CTX* c = enc.ctx;
  int n = 0;
  unsigned char* tag = out + head.size() + body.size();
  // The order is fixed: key and nonce, associated data, text, final, and only then can the tag be
  // read. The final call adds no bytes for a stream cipher, so the tag's place is still free.
  return c && EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, 1) == 1 &&
         aeadUpdate(c, nullptr, u8(ad), ad.size()) && aeadUpdate(c, out, u8(head), head.size()) &&
         aeadUpdate(c, out + head.size(), u8(body), body.size()) && EVP_CipherFinal_ex(c, tag, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// out holds ct.size() - kTagSize bytes; wiped when the tag does not match.
bool aeadOpen(const unsigned char* key, const unsigned char* nonce, std::string_view ad, std::string_view ct,
              unsigned char* out) {
  thread_local aeadCtx dec(0);
  EVP_CIPHER_CTX* c = dec.ctx;
  // The caller must have checked that ct holds at least a tag, or this subtraction wraps around.
  size_t len = ct.size() - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, ct.data() + len, kTagSize);
  int n = 0;
  // The text is written to out before the final call compares tags, so out means nothing until ok
  // is known.
  bool ok = c && EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, 0) == 1 &&
            aeadUpdate(c, nullptr, u8(ad), ad.size()) && aeadUpdate(c, out, u8(ct), len) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_CipherFinal_ex(c, out + len, &n) == 1;
  if (!ok && len > 0) sodium_memzero(out, len);
  return ok;
}

// HKDF over HMAC-BLAKE2s with two outputs.
std::pair<std::string, std::string> hkdf2(std::string_view ck, std::string_view ikm) {
  std::string temp = crypto::HmacBlake2s(ck, ikm);
  std::string out1 = crypto::HmacBlake2s(temp, "\x01");
  std::string out2 = crypto::HmacBlake2s(temp, out1 + '\x02');
  sodium_memzero(temp.data(), temp.size());
  return {std::move(out1), std::move(out2)};
}

}  // namespace

// key must hold at least kKeySize bytes, as the length is not checked. Restarting the nonce at 0
// requires a key not used before, since a repeated key and nonce pair breaks the cipher.
void CipherState::InitializeKey(std::string_view key) {
  std::memcpy(key_.data(), key.data(), kKeySize);
  has_key_ = true;
  nonce_ = 0;
}

base::Status CipherState::EncryptWithAd(std::string_view ad, std::string_view pt, char* out) {
  if (!has_key_) {
    // memmove, because pt and out may be the same buffer.
    if (!pt.empty()) std::memmove(out, pt.data(), pt.size());
    return base::Ok();
  }
  // In place (the handshake seals its own buffer): one piece.
  return EncryptWithAd(ad, {}, pt, out);
}

base::Status CipherState::EncryptWithAd(std::string_view ad, std::string_view head, std::string_view body,
                                        char* out) {
  if (!has_key_) {
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!body.empty()) std::memcpy(out + head.size(), body.data(), body.size());
    return base::Ok();
  }
  // The all-ones nonce is reserved; a channel never gets near it in practice.
  if (nonce_ == std::numeric_limits<uint64_t>::max()) return base::Fail("nonce space exhausted");
  unsigned char n[12];
  nonceBytes(nonce_, n);
  if (!aeadSeal(key_.data(), n, ad, head, body, reinterpret_cast<unsigned char*>(out))) {
    return base::Fail("encrypt failed");
  }
  // Counts successful seals only, to stay in step with the receiver, which counts successful
  // opens. The nonce is not sent, so a lost, repeated or reordered message fails to open.
  ++nonce_;
  return base::Ok();
}

base::Status CipherState::DecryptWithAd(std::string_view ad, std::string_view ct, char* out) {
  if (!has_key_) {
    if (!ct.empty()) std::memmove(out, ct.data(), ct.size());
    return base::Ok();
  }
  if (nonce_ == std::numeric_limits<uint64_t>::max()) return base::Fail("nonce space exhausted");
  // Exactly 16 bytes is valid and opens to an empty text; anything shorter gets the same error as
  // a wrong tag.
  if (ct.size() < kTagSize) return base::Fail(kErrAuth);
  unsigned char n[12];
  nonceBytes(nonce_, n);
  if (!aeadOpen(key_.data(), n, ad, ct, reinterpret_cast<unsigned char*>(out))) return base::Fail(kErrAuth);
  ++nonce_;
  return base::Ok();
}

void Handshake::init(std::string_view prologue) {
  // The name is 33 bytes, longer than the hash, so h starts as its hash.
  h_ = crypto::Blake2s(kProtocolName);
  // Copied before the prologue is mixed in, so the prologue affects h_ but not the keys. Sides
  // with different prologues derive equal keys and fail at the first tag.
  ck_ = h_;
  mixHash(prologue);
}

// Replaces h_ with the hash of h_ followed by data. Empty data changes h_ too, so both sides must
// make the same calls even for an empty prologue.
void Handshake::mixHash(std::string_view data) {
  std::string buf;
  buf.reserve(h_.size() + data.size());
  buf.append(h_).append(data);
  h_ = crypto::Blake2s(buf);
}

// The first output becomes the next chaining key, the second the key of cs_, whose nonce returns
// to 0. So each field sealed after a mixDh uses nonce 0 under its own key.
void Handshake::mixKey(std::string_view ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = std::move(ck);
  cs_.InitializeKey(k);
  sodium_memzero(k.data(), k.size());
}

base::Status Handshake::mixDh(std::string_view priv, std::string_view pub) {
  auto shared = crypto::X25519(priv, pub);
  // Returns before ck_ or cs_ change.
  if (!shared) return base::Wrap(shared.error(), "dh");
  mixKey(*shared);
  sodium_memzero(shared->data(), shared->size());
  return base::Ok();
}

base::Status Handshake::encryptAndHash(std::string_view pt, std::string& out) {
  size_t at = out.size();
  // Resizing may move the buffer, so pt must not point into out. A 32-byte static key takes 48
  // bytes here.
  out.resize(at + pt.size() + (cs_.HasKey() ? kTagSize : 0));
  if (auto s = cs_.EncryptWithAd(h_, pt, out.data() + at); !s) return s;
  // Only the field just added is hashed, as ciphertext with its tag, and only after sealing used
  // the old h_. decryptAndHash keeps the same order.
  mixHash(std::string_view(out).substr(at));
  return base::Ok();
}

base::Status Handshake::decryptAndHash(std::string_view ct, std::string& out) {
  size_t tag = cs_.HasKey() ? kTagSize : 0;
  if (ct.size() < tag) return base::Fail("message too short");
  out.resize(ct.size() - tag);
  if (auto s = cs_.DecryptWithAd(h_, ct, out.data()); !s) return s;
  mixHash(ct);
  return base::Ok();
}

static base::Result<KeyPair> checkKeys(const KeyPair& kp, std::string_view what) {
  // The fixed offsets in the messages, 32 and 80, rely on these lengths.
  if (kp.private_key.size() != kKeySize || kp.public_key.size() != kKeySize) {
    return base::Fail(std::string(what) + " key pair must be 32-byte keys");
  }
  return kp;
}

static KeyPair freshEphemeral() {
  auto kp = crypto::X25519Generate();
  return KeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

base::Result<Handshake> Handshake::Initiator(std::string_view prologue, const KeyPair& local_static,
                                             std::string_view remote_static, std::optional<KeyPair> ephemeral) {
  auto s = checkKeys(local_static, "static");
  if (!s) return base::Fail(s.error());
  if (remote_static.size() != kKeySize) return base::Fail("remote static key must be 32 bytes");
  Handshake hs;
  hs.initiator_ = true;
  hs.s_ = std::move(*s);
  if (ephemeral) {
    auto e = checkKeys(*ephemeral, "ephemeral");
    if (!e) return base::Fail(e.error());
    hs.e_ = std::move(*e);
  } else {
    hs.e_ = freshEphemeral();
  }
  hs.rs_ = std::string(remote_static);
  hs.init(prologue);
  // The responder mixes in its own public key at the same point, so an initiator holding the wrong
  // key is found out at the first sealed field.
  hs.mixHash(hs.rs_);  // pre-message: <- s
  return hs;
}

base::Result<Handshake> Handshake::Responder(std::string_view prologue, const KeyPair& local_static,
                                             std::optional<KeyPair> ephemeral) {
  auto s = checkKeys(local_static, "static");
  if (!s) return base::Fail(s.error());
  Handshake hs;
  hs.s_ = std::move(*s);
  if (ephemeral) {
    auto e = checkKeys(*ephemeral, "ephemeral");
    if (!e) return base::Fail(e.error());
    hs.e_ = std::move(*e);
  } else {
    hs.e_ = freshEphemeral();
  }
  hs.init(prologue);
  hs.mixHash(hs.s_.public_key);  // pre-message: <- s
  return hs;
}

base::Result<std::string> Handshake::WriteMessage(std::string_view payload) {
  std::string out;
  if (initiator_ && step_ == 0) {
    // -> e, es, s, ss
    out.reserve(32 + 48 + payload.size() + kTagSize);
    // Sent in clear, since the responder needs it to derive the first key. With an empty payload
    // message 1 is 32 + 48 + 16 = 96 bytes.
    out.append(e_.public_key);
    mixHash(e_.public_key);
    if (auto st = mixDh(e_.private_key, rs_); !st) return base::Fail(st.error());
    // Must stand between the two mixDh calls: the first gives the key that hides the static key,
    // and the responder needs the static key to compute the second.
    if (auto st = encryptAndHash(s_.public_key, out); !st) return base::Fail(st.error());
    if (auto st = mixDh(s_.private_key, rs_); !st) return base::Fail(st.error());
  } else if (!initiator_ && step_ == 1) {
    // <- e, ee, se
    out.reserve(32 + payload.size() + kTagSize);
    out.append(e_.public_key);
    mixHash(e_.public_key);
    if (auto st = mixDh(e_.private_key, re_); !st) return base::Fail(st.error());
    if (auto st = mixDh(e_.private_key, rs_); !st) return base::Fail(st.error());
  } else {
    return base::Fail("handshake message written out of turn");
  }
  if (auto st = encryptAndHash(payload, out); !st) return base::Fail(st.error());
  ++step_;
  return out;
}

base::Result<std::string> Handshake::ReadMessage(std::string_view msg) {
  std::string payload;
  if (!initiator_ && step_ == 0) {
    // The smallest message 1, with an empty payload; it also keeps the substr offsets below in
    // range.
    if (msg.size() < 32 + 48 + kTagSize) return base::Fail("message too short");
    re_ = std::string(msg.substr(0, 32));
    mixHash(re_);
    if (auto st = mixDh(s_.private_key, re_); !st) return base::Fail(st.error());
    std::string rs;
    if (auto st = decryptAndHash(msg.substr(32, 48), rs); !st) return base::Fail(st.error());
    // Set before the payload's tag is checked, so it is only a claimed key until ReadMessage
    // succeeds.
    rs_ = std::move(rs);
    if (auto st = mixDh(s_.private_key, rs_); !st) return base::Fail(st.error());
    if (auto st = decryptAndHash(msg.substr(80), payload); !st) return base::Fail(st.error());
  } else if (initiator_ && step_ == 1) {
    if (msg.size() < 32 + kTagSize) return base::Fail("message too short");
    re_ = std::string(msg.substr(0, 32));
    mixHash(re_);
    if (auto st = mixDh(e_.private_key, re_); !st) return base::Fail(st.error());
    // Mirrors the responder's mix of its ephemeral key with rs_: both products give the same
    // secret, and the order of the two mixes must match too.
    if (auto st = mixDh(s_.private_key, re_); !st) return base::Fail(st.error());
    if (auto st = decryptAndHash(msg.substr(32), payload); !st) return base::Fail(st.error());
  } else {
    return base::Fail("handshake message read out of turn");
  }
  ++step_;
  return payload;
}

base::Result<std::pair<CipherState, CipherState>> Handshake::Split() const {
  if (!Complete()) return base::Fail("handshake not complete");
  // Works from ck_ alone and leaves it unchanged, so a second call yields the same keys with
  // nonces at 0. Use the result of one call only.
  auto [k1, k2] = hkdf2(ck_, "");
  std::pair<CipherState, CipherState> out;
  out.first.InitializeKey(k1);
  out.second.InitializeKey(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

}  // namespace quorvance::transport::noise
