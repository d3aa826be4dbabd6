/*
 * Builds a key and a certificate signed with that same key, and returns both as PEM text.
 * NewSelfSignedCert fills the certificate step by step (serial, validity, names, extensions),
 * signs it once nothing more will change, and writes it and the key through memory BIOs. OpenSSL
 * objects sit in owning pointers, so an early return frees them, and the failures it reports name
 * their step through OpenSSLErrorText.
 */
#include "crypto/selfsigned.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace quorvance::crypto {
namespace {

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state.
template <class T, void (*F)(T*)>
struct CertDeleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, CertDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, CertDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, CertDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, CertDeleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, CertDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Copies the bytes, because the BIO owns them and they carry no terminating zero; the length comes
// from the BIO.
std::string certBioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

bool addCertExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject, as fits a self-signed one.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// An IP address entry for a name that parses as one, else a DNS name.
bool addAltName(GENERAL_NAMES* names, const std::string& name) {
  unsigned char addr[16];
  int len = 0;
  if (::inet_pton(AF_INET, name.c_str(), addr) == 1) {
    len = 4;
  } else if (::inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    len = 16;
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!g) return false;
  if (len > 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (!ip || ASN1_OCTET_STRING_set(ip, addr, len) != 1) {
      ASN1_OCTET_STRING_free(ip);
      GENERAL_NAME_free(g);
      return false;
    }
    // From here g owns ip, so freeing g frees both; before this call each needs its own free.
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(g);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, dns);
  }
  // On success the list owns g. A failed push leaves it with this function, which must free it.
  if (sk_GENERAL_NAME_push(names, g) == 0) {
    GENERAL_NAME_free(g);
    return false;
  }
  return true;
}

}  // namespace

std::string OpenSSLErrorText(std::string_view step) {
  // The code has to be taken before the queue is cleared; the text is then made from the code
  // alone.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", step, buf);
}

base::Result<std::pair<std::string, std::string>> NewSelfSignedCert(CertKey key, std::string_view common_name) {
  // Leaves alt_names unset, so the common name also becomes the alternative name, and key
  // encipherment stays off, for RSA too.
  return NewSelfSignedCert(SelfSignedSpec{.key = key, .common_name = std::string(common_name)});
}

base::Result<std::pair<std::string, std::string>> NewSelfSignedCert(const SelfSignedSpec& spec) {
  PkeyPtr pkey(spec.key == CertKey::P256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  if (!pkey) return base::Fail(OpenSSLErrorText("generate key"));

  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(OpenSSLErrorText("new certificate"));
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return base::Fail(OpenSSLErrorText("serial"));
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(OpenSSLErrorText("serial"));
  }
  time_t now = time(nullptr);
  struct tm tm_now;
  gmtime_r(&now, &tm_now);
  // Adds calendar years, not a fixed number of seconds. timegm normalises a date that doesn't
  // exist: 29 February 2028 plus ten years becomes 1 March 2038.
  tm_now.tm_year += 10;
  time_t later = timegm(&tm_now);
  // Starting an hour back lets clients whose clocks run slightly behind accept a new certificate.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), later)) {
    return base::Fail(OpenSSLErrorText("validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string& cn = spec.common_name;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // The issuer is a copy of the subject, so the subject must be complete before this line.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  if (!addCertExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addCertExt(cert.get(), NID_key_usage,
                  spec.key_encipherment ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature") ||
      !addCertExt(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return base::Fail(OpenSSLErrorText("extensions"));
  }
  // An unset list falls back to the common name, while a list that is set but empty stays empty
  // and skips the extension.
  std::vector<std::string> alt = spec.alt_names.value_or(std::vector<std::string>{cn});
  if (!alt.empty()) {
    NamesPtr names(GENERAL_NAMES_new());
    if (!names) return base::Fail(OpenSSLErrorText("names"));
    for (const auto& n : alt) {
      if (!addAltName(names.get(), n)) return base::Fail(OpenSSLErrorText("names"));
    }
    // This encodes the names into the certificate, so the list still belongs to its owning
    // pointer.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return base::Fail(OpenSSLErrorText("names"));
    }
  }
  // The signature covers all the fields above, so a change made after it would invalidate the
  // certificate.
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) return base::Fail(OpenSSLErrorText("sign certificate"));

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLErrorText("encode PEM"));
  }
  return std::pair{certBioString(cb.get()), certBioString(kb.get())};
}

}  // namespace quorvance::crypto
