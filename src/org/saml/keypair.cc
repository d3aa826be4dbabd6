/*
 * Creates the self-signed RSA-2048 certificate and private key that identify the service provider.
 */
#include "crypto/selfsigned.h"
#include "org/saml/manager.h"

namespace quorvance::org::saml {

base::Result<std::pair<std::string, std::string>> NewSPKeypair() {
  return crypto::NewSelfSignedCert(crypto::CertKey::RSA2048, kCertCommonName);
}

}  // namespace quorvance::org::saml
