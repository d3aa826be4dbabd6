#pragma once
// The relay's TLS identity: a self-signed P-256 certificate, the server
// configuration that presents it, and the leaf a client pins.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace quorvance::transport::passwayrelay {

inline constexpr std::string_view kCertCommonName = "quorvance-passway-relay";

// A server TLS configuration (TLS 1.2 or later) presenting one certificate.
struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
};

// A fresh self-signed certificate PEM and its SEC 1 private key PEM.
base::Result<std::pair<std::string, std::string>> NewSelfSigned();

// Fails "load relay cert/key: ..." when the pair does not load or the key
// does not belong to the certificate.
base::Result<TLSConfig> TLSConfigFromPEM(std::string_view cert_pem, std::string_view key_pem);

// The first PEM block re-encoded as one "CERTIFICATE" block without
// headers; the input unchanged when it holds none.
std::string LeafCertPEM(std::string_view pem);

// The DER bytes of the first PEM block, or "" when there is none.
std::string FirstPEMBlockDER(std::string_view pem);

}  // namespace quorvance::transport::passwayrelay
