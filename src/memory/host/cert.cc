// The node's own TLS certificate: self-signed, for its host names and
// addresses, trusted by the cluster's clients as given to them.

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "crypto/selfsigned.h"
#include "memory/host/host.h"

namespace quorvance::memory::host {
namespace {

template <class T, void (*F)(T*)>
struct NodeCertFree {
  void operator()(T* p) const { F(p); }
};
using NodeBio = std::unique_ptr<BIO, NodeCertFree<BIO, BIO_free_all>>;
using NodeX509 = std::unique_ptr<X509, NodeCertFree<X509, X509_free>>;
using NodePkey = std::unique_ptr<EVP_PKEY, NodeCertFree<EVP_PKEY, EVP_PKEY_free>>;
using NodeBn = std::unique_ptr<BIGNUM, NodeCertFree<BIGNUM, BN_free>>;
using NodeNames = std::unique_ptr<GENERAL_NAMES, NodeCertFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string nodeBioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

bool addNodeExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An IP address entry for a name that parses as one, else a DNS name.
bool addNodeName(GENERAL_NAMES* names, const std::string& name) {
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
  if (sk_GENERAL_NAME_push(names, g) == 0) {
    GENERAL_NAME_free(g);
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> GenSelfSignedCert(const std::vector<std::string>& names) {
  using crypto::OpenSSLErrorText;
  NodePkey pkey(EVP_EC_gen("P-256"));
  if (!pkey) return base::Fail(OpenSSLErrorText("generate key"));
  NodeX509 cert(X509_new());
  if (!cert) return base::Fail(OpenSSLErrorText("new certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return base::Fail(OpenSSLErrorText("serial"));
  NodeBn serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(OpenSSLErrorText("serial"));
  }
  time_t now = ::time(nullptr);
  struct tm later{};
  gmtime_r(&now, &later);
  later.tm_year += 10;
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&later))) {
    return base::Fail(OpenSSLErrorText("validity"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorvance-memory-host"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), pkey.get());
  if (!addNodeExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addNodeExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addNodeExt(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return base::Fail(OpenSSLErrorText("extensions"));
  }
  NodeNames alt(GENERAL_NAMES_new());
  if (!alt) return base::Fail(OpenSSLErrorText("names"));
  for (const auto& n : names) {
    if (!addNodeName(alt.get(), n)) return base::Fail(OpenSSLErrorText("names"));
  }
  if (!names.empty() && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(OpenSSLErrorText("names"));
  }
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) return base::Fail(OpenSSLErrorText("sign certificate"));
  NodeBio cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  // SEC 1 ("EC PRIVATE KEY"), the form the node program reads.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLErrorText("encode PEM"));
  }
  return std::pair{nodeBioText(cb.get()), nodeBioText(kb.get())};
}

}  // namespace quorvance::memory::host
