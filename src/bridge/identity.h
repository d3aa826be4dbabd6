#pragma once
// The bridge's transport identity on disk: 64 plain bytes, or an envelope
// sealed under a key the registered hardware key derives (one touch per seal
// and per open). A registered key never lets the bridge fall back to a
// plaintext identity.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/hwkey/hwkey.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "seal/sealcred.h"
#include "sealbridge/client.h"
#include "transport/identity/identity.h"

namespace quorvance::bridge {

// The envelope's associated data, and (through its SHA-256) the fixed salt
// of the key-encryption key.
inline constexpr std::string_view kBridgeIdentityLabel = "quorvance bridge transport-identity v1";
static_assert(kBridgeIdentityLabel.size() == 38);

// The hmac-secret output of a registered credential.
class HMACSecretDeriver {
 public:
  virtual ~HMACSecretDeriver() = default;
  virtual base::Result<std::string> HMACSecret(const base::Context& ctx, const std::string& rp_id,
                                               std::string_view credential_id, std::string_view salt,
                                               const std::string& pin) = 0;
};

// The hardware-key helper program as a deriver.
std::shared_ptr<HMACSecretDeriver> HelperDeriver(sealbridge::Client c);

using PINPrompter = std::function<base::Result<std::string>(const std::string& label)>;

// The hardware-key fields shared by the identity sealer and the approval
// verifier.
struct KeyAccess {
  std::shared_ptr<HMACSecretDeriver> client;
  std::shared_ptr<const seal::SealCred> sc;
  PINPrompter prompt_pin;
  std::shared_ptr<auth::hwkey::PINCache> pin_cache;
  base::Duration timeout{0};  // one hmac-secret call; 0: 30 s to seal or open, 90 s to approve
};

class IdentitySealer final : public transport::identity::Sealer {
 public:
  explicit IdentitySealer(KeyAccess k) : k_(std::move(k)) {}
  base::Result<std::string> Seal(std::string_view plain) override;
  base::Result<std::string> Open(std::string_view sealed) override;

 private:
  base::Result<std::string> deriveKEK(const std::string& label);
  KeyAccess k_;
};

struct IdentityContext {
  std::unique_ptr<IdentitySealer> sealer;  // absent: plaintext identity
  std::optional<KeyAccess> access;
};

// Plaintext without a seal credential; sealed when the credential is there
// and the helper answers; an error otherwise. prompt_pin asks for the PIN
// ("YubiKey FIDO2 PIN — <label>").
base::Result<IdentityContext> LoadIdentityContext(PINPrompter prompt_pin);

void LogIdentitySealState(const base::Logger& log, const std::string& path, const IdentitySealer* sealer);

}  // namespace quorvance::bridge
