#include "transport/passwayrelay/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

namespace quorvance::transport::passwayrelay {
namespace {

std::string sslError(std::string_view step) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", step, buf);
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string bioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> NewSelfSigned() {
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return base::Fail(sslError("generate key"));

  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(sslError("new certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return base::Fail(sslError("serial"));
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(sslError("serial"));
  }
  time_t now = time(nullptr);
  struct tm tm_now;
  gmtime_r(&now, &tm_now);
  tm_now.tm_year += 10;
  time_t later = timegm(&tm_now);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), later)) {
    return base::Fail(sslError("validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(kCertCommonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  std::string san = "DNS:" + cn;
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_subject_alt_name, san.c_str())) {
    return base::Fail(sslError("extensions"));
  }
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) return base::Fail(sslError("sign certificate"));

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(sslError("encode PEM"));
  }
  return std::pair{bioString(cb.get()), bioString(kb.get())};
}

base::Result<TLSConfig> TLSConfigFromPEM(std::string_view cert_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (!ec) ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return base::Fail(fmt::format("load relay cert/key: {}", ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    return base::Fail(fmt::format("load relay cert/key: {}", sslError("private key does not match the certificate")));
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
  ERR_clear_error();
  return out;
}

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
