/*
 * Implements hashing, MACs, signatures, key agreement and AEAD as one-call functions over byte
 * strings, plus a hasher that keeps its state between calls. One-shot SHA-256, BLAKE2s and both
 * HMACs go to OpenSSL; the rest goes to libsodium, whose setup ensureSodium runs before the first
 * use on each path. Input that must have a fixed length is size-checked before its raw pointer
 * reaches the library, because the C functions read a fixed number of bytes whatever the view
 * holds. The AEAD functions share seal and open, and differ in the libsodium function and nonce
 * size they hand over.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvance::crypto {
namespace {

// sodium_init returns 1 when the library is already initialised, so only a negative result is
// fatal.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) abort();
  }
};

// The function-local static makes the setup run once, even when several threads arrive first
// together; later calls cost one check.
void ensureSodium() { static SodiumInit once; }

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Reports sizes but never the bytes, so key material stays out of error texts: a 5-byte signing
// key gives "ed25519 private key has wrong size (5, want 64)".
base::Status checkSize(std::string_view what, std::string_view v, size_t want) {
  if (v.size() != want) {
    return base::Fail(std::string(what) + " has wrong size (" + std::to_string(v.size()) + ", want " +
                      std::to_string(want) + ")");
  }
  return {};
}

// Looked up by name once and kept. It aborts when OpenSSL offers no such digest, so callers can
// pass the result on without a null check.
const EVP_MD* blake2s() {
  static const EVP_MD* md = EVP_get_digestbyname("BLAKE2S-256");
  if (!md) abort();
  return md;
}

// The header holds the hasher's state as a raw 128-byte buffer so that it need not include
// sodium.h. This stops the build if libsodium's struct outgrows that buffer.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

}  // namespace

// randombytes_buf has no error return, hence the plain string result. For n of 0 the string is
// empty.
std::string RandomBytes(size_t n) {
  ensureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  SHA256(u8(data), data.size(), u8(out));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string d = Sha256(data);
  std::string out;
  out.reserve(64);
  // The bytes must be unsigned: 0xba gives indexes 11 and 10, "ba", while a signed char would
  // shift to a negative index.
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &len);
  return out;
}

// Init happens only here, so one hasher serves one digest. Update and Final rely on this
// constructor for libsodium's setup too.
Sha256Hasher::Sha256Hasher() {
  ensureSodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}
// How the input is split doesn't matter: "a" then "bc" gives the digest of "abc".
void Sha256Hasher::Update(std::string_view data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), u8(data), data.size());
}
std::string Sha256Hasher::Final() {
  std::string out(32, '\0');
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), u8(out));
  return out;
}

std::string Blake2s(std::string_view data) {
  std::string out(kBlake2sSize, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), u8(out), &len, blake2s(), nullptr);
  return out;
}

// This is the HMAC construction around BLAKE2s, not BLAKE2's own keyed mode; the two give
// different tags for the same key.
std::string HmacBlake2s(std::string_view key, std::string_view data) {
  std::string out(kBlake2sSize, '\0');
  unsigned int len = 0;
  HMAC(blake2s(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &len);
  return out;
}

// Lengths count as public: unequal sizes return at once, and the constant-time part covers the
// contents. Two empty views are equal without a call, since their data pointers may be null.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  ensureSodium();
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519KeyPair Ed25519Generate() {
  ensureSodium();
  Ed25519KeyPair kp{std::string(64, '\0'), std::string(32, '\0')};
  // libsodium takes the public key first, while the struct lists the private key first. Swapped,
  // the 64-byte key would be written into the 32-byte string.
  crypto_sign_keypair(u8(kp.public_key), u8(kp.private_key));
  return kp;
}

base::Result<Ed25519KeyPair> Ed25519GenerateChecked() {
  std::string seed(kEd25519SeedSize, '\0');
  // getrandom may return fewer bytes than asked, so got tracks progress: after 20 of 32 bytes the
  // next call asks for 12. An interrupted call is repeated without advancing.
  for (size_t got = 0; got < seed.size();) {
    ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read random source", errno);
    }
    got += static_cast<size_t>(n);
  }
  auto kp = Ed25519FromSeed(seed);
  // sodium_memzero is used because a compiler may drop plain writes to a string that is about to
  // be destroyed. The seed lives on as the first half of the private key.
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

// Deterministic: the same seed gives the same pair.
base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (auto s = checkSize("ed25519 seed", seed, kEd25519SeedSize); !s) return base::Fail(s.error());
  ensureSodium();
  Ed25519KeyPair kp{std::string(64, '\0'), std::string(32, '\0')};
  crypto_sign_seed_keypair(u8(kp.public_key), u8(kp.private_key), u8(seed));
  return kp;
}

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (auto s = checkSize("ed25519 private key", private_key, kEd25519PrivateKeySize); !s) {
    return base::Fail(s.error());
  }
  ensureSodium();
  std::string sig(kEd25519SignatureSize, '\0');
  // The length output is null because a detached signature has a fixed size. An empty message is
  // valid.
  crypto_sign_detached(u8(sig), nullptr, u8(message), message.size(), u8(private_key));
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes count as a failed verification, and must be caught here because libsodium would
  // read 32 and 64 bytes regardless.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  ensureSodium();
  return crypto_sign_verify_detached(u8(signature), u8(message), message.size(), u8(public_key)) == 0;
}

X25519KeyPair X25519Generate() {
  ensureSodium();
  // Any 32 random bytes will do as a private key, since the scalar multiplication clamps the bits
  // it needs fixed.
  X25519KeyPair kp{RandomBytes(32), std::string(32, '\0')};
  crypto_scalarmult_base(u8(kp.public_key), u8(kp.private_key));
  return kp;
}

base::Result<std::string> X25519PublicFromPrivate(std::string_view private_key) {
  if (auto s = checkSize("x25519 private key", private_key, kX25519KeySize); !s) return base::Fail(s.error());
  ensureSodium();
  std::string pub(32, '\0');
  crypto_scalarmult_base(u8(pub), u8(private_key));
  return pub;
}

// Returns the raw shared secret; nothing here runs it through a hash or key derivation.
base::Result<std::string> X25519(std::string_view private_key, std::string_view peer_public) {
  if (auto s = checkSize("x25519 private key", private_key, kX25519KeySize); !s) return base::Fail(s.error());
  if (auto s = checkSize("x25519 public key", peer_public, kX25519KeySize); !s) return base::Fail(s.error());
  ensureSodium();
  std::string shared(32, '\0');
  if (crypto_scalarmult(u8(shared), u8(private_key), u8(peer_public)) != 0) {
    return base::Fail("x25519: low-order public key");
  }
  return shared;
}

namespace {

using SealFn = int (*)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                       const unsigned char*, unsigned long long, const unsigned char*,
                       const unsigned char*, const unsigned char*);
using OpenFn = int (*)(unsigned char*, unsigned long long*, unsigned char*, const unsigned char*,
                       unsigned long long, const unsigned char*, unsigned long long,
                       const unsigned char*, const unsigned char*);

// fn and nonce_size must belong to the same algorithm. The nonce is not part of the output, so the
// caller has to keep it for open, and must not use it twice with one key.
base::Result<std::string> seal(SealFn fn, size_t nonce_size, std::string_view key, std::string_view nonce,
                               std::string_view pt, std::string_view ad) {
  if (auto s = checkSize("aead key", key, kAeadKeySize); !s) return base::Fail(s.error());
  if (auto s = checkSize("aead nonce", nonce, nonce_size); !s) return base::Fail(s.error());
  ensureSodium();
  // Room for the text plus its tag: "secret" gives 6 + 16 = 22 bytes.
  std::string out(pt.size() + kAeadTagSize, '\0');
  unsigned long long n = 0;
  fn(u8(out), &n, u8(pt), pt.size(), u8(ad), ad.size(), nullptr, u8(nonce), u8(key));
  out.resize(n);
  return out;
}

base::Result<std::string> open(OpenFn fn, size_t nonce_size, std::string_view key, std::string_view nonce,
                               std::string_view ct, std::string_view ad) {
  if (auto s = checkSize("aead key", key, kAeadKeySize); !s) return base::Fail(s.error());
  if (auto s = checkSize("aead nonce", nonce, nonce_size); !s) return base::Fail(s.error());
  // Without this check the subtraction below would wrap: 5 - 16 as size_t is an enormous length.
  // The text matches that of a failed tag, so both look alike to the caller.
  if (ct.size() < kAeadTagSize) return base::Fail("chacha20poly1305: message authentication failed");
  ensureSodium();
  std::string out(ct.size() - kAeadTagSize, '\0');
  unsigned long long n = 0;
  // A nonzero result means the tag did not match the key, nonce, ad and ciphertext together; out
  // is then dropped and no plaintext is returned.
  if (fn(u8(out), &n, nullptr, u8(ct), ct.size(), u8(ad), ad.size(), u8(nonce), u8(key)) != 0) {
    return base::Fail("chacha20poly1305: message authentication failed");
  }
  out.resize(n);
  return out;
}

}  // namespace

base::Result<std::string> XChaChaSeal(std::string_view key, std::string_view nonce, std::string_view pt,
                                      std::string_view ad) {
  return seal(crypto_aead_xchacha20poly1305_ietf_encrypt, kXChaChaNonceSize, key, nonce, pt, ad);
}
base::Result<std::string> XChaChaOpen(std::string_view key, std::string_view nonce, std::string_view ct,
                                      std::string_view ad) {
  return open(crypto_aead_xchacha20poly1305_ietf_decrypt, kXChaChaNonceSize, key, nonce, ct, ad);
}
// With 12 bytes, random nonces collide far sooner than with the 24 bytes of XChaChaSeal, so a
// counter suits this one better.
base::Result<std::string> ChaChaSeal(std::string_view key, std::string_view nonce, std::string_view pt,
                                     std::string_view ad) {
  return seal(crypto_aead_chacha20poly1305_ietf_encrypt, kChaChaNonceSize, key, nonce, pt, ad);
}
base::Result<std::string> ChaChaOpen(std::string_view key, std::string_view nonce, std::string_view ct,
                                     std::string_view ad) {
  return open(crypto_aead_chacha20poly1305_ietf_decrypt, kChaChaNonceSize, key, nonce, ct, ad);
}

}  // namespace quorvance::crypto
