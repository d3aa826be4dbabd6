#pragma once
// Pairing tokens: short texts that carry a peer's kind, label, static public
// key and addresses, checked by a 4-byte tag, and shown as a terminal QR code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::transport::pair {

inline constexpr base::Sentinel kErrMissingPrefix{"pair: token missing quor1- prefix"};
inline constexpr base::Sentinel kErrBadBase32{"pair: token body is not valid base32"};
inline constexpr base::Sentinel kErrTruncated{"pair: token payload truncated"};
inline constexpr base::Sentinel kErrVersion{"pair: unsupported token version"};
inline constexpr base::Sentinel kErrKindByte{"pair: unknown kind byte"};
inline constexpr base::Sentinel kErrTag{"pair: tag check failed (likely a typo or wrong token)"};
inline constexpr base::Sentinel kErrSecret{"pair: bad pairing secret in token"};

// The one-time pairing secret a daemon token carries while its pairing
// window is open.
inline constexpr size_t kSecretBytes = 16;

struct PairingPayload {
  uint8_t version = 0;  // 0 is written as 2
  std::string kind;     // "bridge" or "daemon"
  std::string label;
  std::string pubkey;   // 32 bytes
  std::vector<std::string> addresses;  // "host:port", version 2 only
  // kSecretBytes or empty; version 2 only. It travels as one more entry of
  // the address list, "secret=" and its base32 text, which a decoder that
  // does not know it keeps as an address no dialler can use.
  std::string secret;

  base::Result<std::string> Token() const;
  std::string Fingerprint() const;
  std::string ShortFingerprint() const;
};

base::Result<PairingPayload> DecodeToken(std::string_view text);

// The proof a console sends in its "pair.claim" request: HMAC-SHA-256 keyed
// by the token's secret over both static keys, so it is good for this
// console and this daemon only.
std::string ClaimProof(std::string_view secret, std::string_view daemon_key, std::string_view console_key);

// The text as a QR code of block characters; empty when it cannot be encoded.
std::string TerminalQR(std::string_view text);

// Inserts "-" before every n-th character (n >= 1 and below the length).
std::string Group(std::string_view s, int n);

}  // namespace quorvance::transport::pair
