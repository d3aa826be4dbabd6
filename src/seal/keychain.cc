#include "seal/keychain.h"

#include <string.h>

#include "crypto/crypto.h"

namespace quorvance::seal {
namespace {

// Changing any of these changes the derived key: data sealed or signed under
// the old key no longer opens or verifies.
constexpr std::string_view kConfigKEKLabel = "quorvance:config-enckey:v1";
constexpr std::string_view kConfigSignLabel = "quorvance:config-signkey:v1";
constexpr std::string_view kAuditSignLabel = "quorvance:audit-signkey:v1";
static_assert(kConfigKEKLabel.size() == 26 && kConfigSignLabel.size() == 27 && kAuditSignLabel.size() == 26);

std::string publicOf(const std::string& priv) {
  if (priv.size() != crypto::kEd25519PrivateKeySize) return {};
  return priv.substr(crypto::kEd25519SeedSize);
}

void wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

}  // namespace

std::string Keychain::ConfigSignPublic() const { return publicOf(ConfigSign); }
std::string Keychain::AuditSignPublic() const { return publicOf(AuditSign); }

void Keychain::Zeroize() {
  wipe(ConfigKEK);
  wipe(ConfigSign);
  wipe(AuditSign);
}

base::Result<Keychain> Derive(std::string_view secret) {
  if (secret.size() != 32) return base::Fail("deviceSecret must be 32 bytes");
  Keychain kc;
  kc.ConfigKEK = crypto::HmacSha256(secret, kConfigKEKLabel);
  std::string sign_seed = crypto::HmacSha256(secret, kConfigSignLabel);
  std::string audit_seed = crypto::HmacSha256(secret, kAuditSignLabel);
  auto sign = crypto::Ed25519FromSeed(sign_seed);
  auto audit = crypto::Ed25519FromSeed(audit_seed);
  wipe(sign_seed);
  wipe(audit_seed);
  if (!sign) return base::Wrap(sign.error(), "config sign key");
  if (!audit) return base::Wrap(audit.error(), "audit sign key");
  kc.ConfigSign = std::move(sign->private_key);
  kc.AuditSign = std::move(audit->private_key);
  return kc;
}

}  // namespace quorvance::seal
