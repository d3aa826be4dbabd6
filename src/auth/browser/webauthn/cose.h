#pragma once
// COSE public keys of registered credentials: ES256 (P-256, the point
// checked to lie on the curve) and EdDSA (Ed25519). Every other key type or
// algorithm is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/browser/webauthn/cbor.h"
#include "base/error.h"

namespace quorvance::auth::browser::webauthn {

inline constexpr int64_t kAlgES256 = -7;
inline constexpr int64_t kAlgEdDSA = -8;

struct PublicKey {
  int64_t alg = 0;
  std::string x, y;  // coordinates (y empty for EdDSA)
};

base::Result<PublicKey> ParseCOSEKey(const cbor::Item& key);
base::Result<PublicKey> ParseCOSEKey(std::string_view encoded);

// Verifies sig over msg: a DER ECDSA signature over SHA-256 for ES256, a
// 64-byte signature for EdDSA.
base::Status Verify(const PublicKey& key, std::string_view msg, std::string_view sig);

// Verifies sig with the public key of a DER X.509 certificate whose key is
// of the kind alg names; the certificate must not be a CA. aaguid, when the
// certificate carries the FIDO AAGUID extension, must equal it.
base::Status VerifyWithCertificate(std::string_view der, int64_t alg, std::string_view aaguid, std::string_view msg,
                                   std::string_view sig);

}  // namespace quorvance::auth::browser::webauthn
