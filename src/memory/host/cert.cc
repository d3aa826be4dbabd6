// The node's own TLS certificate: self-signed, for its host names and
// addresses, trusted by the cluster's clients as given to them.

#include "crypto/selfsigned.h"
#include "memory/host/host.h"

namespace quorvance::memory::host {

base::Result<std::pair<std::string, std::string>> GenSelfSignedCert(const std::vector<std::string>& names) {
  // SEC 1 ("EC PRIVATE KEY"), the form the node program reads.
  return crypto::NewSelfSignedCert(crypto::SelfSignedSpec{
      .key = crypto::CertKey::P256, .common_name = "quorvance-memory-host", .alt_names = names, .key_encipherment = true});
}

}  // namespace quorvance::memory::host
