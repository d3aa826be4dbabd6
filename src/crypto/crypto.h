#pragma once
// Thin, checked wrappers over libsodium and OpenSSL. Byte strings are
// std::string; fixed-size inputs are checked and refused with an error.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXChaChaNonceSize = 24;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kBlake2sSize = 32;

// Cryptographically secure random bytes.
std::string RandomBytes(size_t n);

std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for large inputs.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view data);
  std::string Final();  // 32 bytes

 private:
  alignas(16) unsigned char state_[128];
};

std::string Blake2s(std::string_view data);
std::string HmacBlake2s(std::string_view key, std::string_view data);

// Constant-time comparison of equal-length byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

struct Ed25519KeyPair {
  std::string private_key;  // 64 bytes: seed || public
  std::string public_key;   // 32 bytes
};
Ed25519KeyPair Ed25519Generate();
// A key pair whose seed is read from the kernel's random source (getrandom);
// an unavailable or failing source is an error, never a weaker fallback.
base::Result<Ed25519KeyPair> Ed25519GenerateChecked();
base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

struct X25519KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};
X25519KeyPair X25519Generate();
base::Result<std::string> X25519PublicFromPrivate(std::string_view private_key);
// Fails for a low-order peer key (all-zero shared secret).
base::Result<std::string> X25519(std::string_view private_key, std::string_view peer_public);

// XChaCha20-Poly1305 (IETF): ciphertext || 16-byte tag.
base::Result<std::string> XChaChaSeal(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext, std::string_view ad);
base::Result<std::string> XChaChaOpen(std::string_view key, std::string_view nonce,
                                      std::string_view ciphertext, std::string_view ad);

// ChaCha20-Poly1305 (IETF, 12-byte nonce): ciphertext || 16-byte tag.
base::Result<std::string> ChaChaSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view ad);
base::Result<std::string> ChaChaOpen(std::string_view key, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view ad);

}  // namespace quorvance::crypto
