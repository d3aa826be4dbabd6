/*
 * Builds the relay's TLS server context from a PEM pair and reduces a PEM text to the one
 * certificate a client pins. LeafCertPEM relies on FirstPEMBlockDER to decode the first block,
 * then encodes those bytes again. OpenSSL objects are held by owning pointers, or freed by hand
 * where OpenSSL allocates plain buffers.
 */
#include "transport/passwayrelay/cert.h"

#include "crypto/selfsigned.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

namespace quorvance::transport::passwayrelay {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies the bytes, since data points into memory that is released with the BIO.
std::string bioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> NewSelfSigned() {
  return crypto::NewSelfSignedCert(crypto::CertKey::P256, kCertCommonName);
}

base::Result<TLSConfig> TLSConfigFromPEM(std::string_view cert_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.3 has neither compression nor renegotiation, so these options matter for TLS 1.2
  // connections.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  // Skipped when the certificate failed to load, so ec keeps the first error.
  if (!ec) ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return base::Fail(fmt::format("load relay cert/key: {}", ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    return base::Fail(fmt::format("load relay cert/key: {}",
                                  crypto::OpenSSLErrorText("private key does not match the certificate")));
  }
  return TLSConfig{std::move(ctx)};
}

std::string FirstPEMBlockDER(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return "";
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) == 1 && len > 0) {
    out.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Finding no block leaves an error on this thread's OpenSSL queue, where a later, unrelated call
  // could report it as its own.
  ERR_clear_error();
  return out;
}

// Given a chain of two certificates, returns only the first. Text around the block and headers
// inside it are lost, so differently laid out copies of one certificate compare equal.
std::string LeafCertPEM(std::string_view pem) {
  std::string der = FirstPEMBlockDER(pem);
  if (der.empty()) return std::string(pem);
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio(b.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<long>(der.size())) <= 0) {
    return std::string(pem);
  }
  return bioString(b.get());
}

}  // namespace quorvance::transport::passwayrelay
