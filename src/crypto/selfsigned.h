#pragma once
// Self-signed TLS server certificates for the services that present their
// own (the relay, the enrolment service, the memory node): the certificate
// is its own trust anchor, pinned or published by whoever serves it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvance::crypto {

enum class CertKey { P256, RSA2048 };

// "<step>: <OpenSSL's oldest queued error>", or step alone when none is
// queued; the queue is cleared.
std::string OpenSSLErrorText(std::string_view step);

// A fresh certificate (random 128-bit serial, valid from an hour ago for ten
// years, CN and DNS name common_name, server authentication only) and its
// private key in the traditional PEM form ("EC PRIVATE KEY" or "RSA
// PRIVATE KEY"), as {certificate PEM, key PEM}.
base::Result<std::pair<std::string, std::string>> NewSelfSignedCert(CertKey key, std::string_view common_name);

struct SelfSignedSpec {
  CertKey key = CertKey::P256;
  std::string common_name;
  // Subject alternative names, each an IP address where it parses as one,
  // else a DNS name; none given: the common name as a DNS name; an empty
  // list: no such extension.
  std::optional<std::vector<std::string>> alt_names;
  // Key usage also allows key encipherment (RSA key exchange).
  bool key_encipherment = false;
};
base::Result<std::pair<std::string, std::string>> NewSelfSignedCert(const SelfSignedSpec& spec);

}  // namespace quorvance::crypto
