#pragma once
// The keys that protect a host's configuration and audit log, derived on
// demand from one 32-byte hardware-key secret and never stored.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::seal {

struct Keychain {
  std::string ConfigKEK;   // 32 bytes: envelope key of the sealed configuration and other state
  std::string ConfigSign;  // Ed25519 private key (seed || public), signs the sealed bundle
  std::string AuditSign;   // Ed25519 private key, signs audit entries

  std::string ConfigSignPublic() const;
  std::string AuditSignPublic() const;
  // Overwrites all three keys with zeros.
  void Zeroize();
};

// Deterministic: the same secret always gives the same three keys, so sealed
// state stays readable across restarts with the same hardware key.
base::Result<Keychain> Derive(std::string_view secret);

}  // namespace quorvance::seal
