#pragma once
// The IK handshake over 25519, ChaChaPoly and BLAKE2s, and the cipher states it
// yields. Conn drives it; it is public so that tests can pin it with fixed
// ephemeral keys and benchmarks can run both sides in memory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvance::transport::noise {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;

struct KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

// One direction of transport encryption: a key and a 64-bit counter nonce.
class CipherState {
 public:
  CipherState() = default;
  bool HasKey() const { return has_key_; }
  void InitializeKey(std::string_view key);
  uint64_t Nonce() const { return nonce_; }

  // out must hold pt.size() + kTagSize bytes. Without a key, copies.
  base::Status EncryptWithAd(std::string_view ad, std::string_view pt, char* out);
  // Seals head then body as one plaintext, each read from where it lies;
  // out must hold both plus kTagSize bytes. A piece may lie exactly at its
  // own place in out (sealed in place), but not overlap out otherwise.
  base::Status EncryptWithAd(std::string_view ad, std::string_view head, std::string_view body, char* out);
  // out must hold ct.size() - kTagSize bytes. Without a key, copies.
  base::Status DecryptWithAd(std::string_view ad, std::string_view ct, char* out);

 private:
  std::array<unsigned char, kKeySize> key_{};
  bool has_key_ = false;
  uint64_t nonce_ = 0;
};

// The two-message IK exchange: initiator sends e, es, s, ss; responder
// answers e, ee, se.
class Handshake {
 public:
  // ephemeral is drawn from the secure random source unless given.
  static base::Result<Handshake> Initiator(std::string_view prologue, const KeyPair& local_static,
                                           std::string_view remote_static,
                                           std::optional<KeyPair> ephemeral = std::nullopt);
  static base::Result<Handshake> Responder(std::string_view prologue, const KeyPair& local_static,
                                           std::optional<KeyPair> ephemeral = std::nullopt);

  base::Result<std::string> WriteMessage(std::string_view payload);
  // Returns the message's payload.
  base::Result<std::string> ReadMessage(std::string_view message);

  bool Complete() const { return step_ == 2; }
  // After completion: first encrypts initiator-to-responder traffic, second
  // the other way.
  base::Result<std::pair<CipherState, CipherState>> Split() const;
  // The peer's static key (known from the start for the initiator, after
  // message 1 for the responder).
  const std::string& RemoteStatic() const { return rs_; }
  const std::string& HandshakeHash() const { return h_; }

 private:
  Handshake() = default;
  void init(std::string_view prologue);
  void mixHash(std::string_view data);
  void mixKey(std::string_view ikm);
  base::Status mixDh(std::string_view priv, std::string_view pub);
  base::Status encryptAndHash(std::string_view pt, std::string& out);
  base::Status decryptAndHash(std::string_view ct, std::string& out);

  bool initiator_ = false;
  int step_ = 0;  // messages processed
  KeyPair s_, e_;
  std::string rs_, re_;
  std::string ck_, h_;
  CipherState cs_;
};

}  // namespace quorvance::transport::noise
