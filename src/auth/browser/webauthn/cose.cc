/*
 * Parses COSE public keys and checks signatures with them or with the key of an attestation
 * certificate. Parsing fixes the algorithm and the coordinate sizes, and for ES256 also checks the
 * point, so verification can build its key from the stored coordinates. ES256 and certificate
 * signatures go through one OpenSSL helper, while EdDSA signatures of credential keys go to the
 * crypto library's own function. Failures come back as a status with a message, and no state is
 * kept between calls.
 */
#include "auth/browser/webauthn/cose.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "crypto/crypto.h"

namespace quorvance::auth::browser::webauthn {

namespace {

// One deleter with an overload for each OpenSSL type, so that Ptr releases its object on every
// early return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The byte string under label k, or null when it is absent or of another type. The pointer refers
// into m and lives no longer than it.
const cbor::Item* bytesAt(const cbor::Item& m, int64_t k) {
  const cbor::Item* v = m.Find(k);
  return v && v->type == cbor::Item::Type::kBytes ? v : nullptr;
}

// An absent or non-integer value counts as a mismatch, so callers need no separate check for
// presence.
bool intAt(const cbor::Item& m, int64_t k, int64_t want) {
  const cbor::Item* v = m.Find(k);
  return v && v->type == cbor::Item::Type::kInt && v->i == want;
}

// The octets are the uncompressed point form: 0x04, then x, then y, 65 bytes for two 32-byte
// coordinates. The caller checks the sizes first.
base::Status pointOnCurve(std::string_view x, std::string_view y) {
  Ptr<EC_GROUP> g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) return base::Fail("cose: P-256 unavailable");
  Ptr<EC_POINT> p(EC_POINT_new(g.get()));
  std::string oct = "\x04" + std::string(x) + std::string(y);
  if (!p || EC_POINT_oct2point(g.get(), p.get(), reinterpret_cast<const unsigned char*>(oct.data()), oct.size(),
                               nullptr) != 1 ||
      EC_POINT_is_on_curve(g.get(), p.get(), nullptr) != 1) {
    return base::Fail("cose: ES256 point is not on the curve");
  }
  return {};
}

// Builds an OpenSSL key from coordinates that ParseCOSEKey has accepted; null when OpenSSL refuses
// them. params points into oct, so oct must outlive the fromdata call.
Ptr<EVP_PKEY> p256Key(const PublicKey& k) {
  std::string oct = "\x04" + k.x + k.y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size()), OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Ptr<EVP_PKEY>(out);
}

base::Status verifyPkey(EVP_PKEY* key, bool digest, std::string_view msg, std::string_view sig) {
  Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Ed25519 hashes internally and OpenSSL requires a null digest for it; ECDSA gets SHA-256 here
  // and hashes msg itself, so callers pass the unhashed message.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, digest ? EVP_sha256() : nullptr, nullptr, key) != 1) {
    return base::Fail("signature: verifier setup failed");
  }
  // Compared with 1 because OpenSSL reports a bad signature as 0 and other errors as other values;
  // both are refused.
  if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return base::Fail("signature does not verify");
  }
  return {};
}

}  // namespace

base::Result<PublicKey> ParseCOSEKey(const cbor::Item& key) {
  if (key.type != cbor::Item::Type::kMap) return base::Fail("cose: key is not a map");
  PublicKey k;
  // Standard COSE labels: 1 is the key type (2 for a two-coordinate curve), 3 the algorithm and -1
  // the curve (1 for P-256). The three must agree; a P-256 key that names another algorithm falls
  // through to the refusal at the end.
  if (intAt(key, 1, 2) && intAt(key, 3, kAlgES256) && intAt(key, -1, 1)) {
    const cbor::Item* x = bytesAt(key, -2);
    const cbor::Item* y = bytesAt(key, -3);
    if (!x || !y || x->s.size() != 32 || y->s.size() != 32) return base::Fail("cose: ES256 coordinates malformed");
    if (auto st = pointOnCurve(x->s, y->s); !st) return std::unexpected(st.error());
    k.alg = kAlgES256;
    k.x = x->s;
    k.y = y->s;
    return k;
  }
  // The same labels for Ed25519: key type 1, curve 6. This form has a single coordinate, so y
  // stays empty.
  if (intAt(key, 1, 1) && intAt(key, 3, kAlgEdDSA) && intAt(key, -1, 6)) {
    const cbor::Item* x = bytesAt(key, -2);
    if (!x || x->s.size() != 32) return base::Fail("cose: Ed25519 key malformed");
    k.alg = kAlgEdDSA;
    k.x = x->s;
    return k;
  }
  return base::Fail("cose: unsupported key type or algorithm (ES256 and EdDSA only)");
}

// Decode refuses trailing bytes, so the text must hold the key and nothing after it.
base::Result<PublicKey> ParseCOSEKey(std::string_view encoded) {
  auto item = cbor::Decode(encoded);
  if (!item) return std::unexpected(item.error());
  return ParseCOSEKey(*item);
}

base::Status Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  if (key.alg == kAlgEdDSA) {
    // The size is checked before the signature is handed over, so Ed25519Verify sees exactly
    // kEd25519SignatureSize bytes.
    if (sig.size() != crypto::kEd25519SignatureSize || !crypto::Ed25519Verify(key.x, msg, sig)) {
      return base::Fail("signature does not verify");
    }
    return {};
  }
  if (key.alg == kAlgES256) {
    auto pk = p256Key(key);
    if (!pk) return base::Fail("signature: bad ES256 key");
    return verifyPkey(pk.get(), true, msg, sig);
  }
  return base::Fail("signature: unsupported algorithm");
}

base::Status VerifyWithCertificate(std::string_view der, int64_t alg, std::string_view aaguid, std::string_view msg,
                                   std::string_view sig) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed. If p is not at the end of der, bytes follow the
  // certificate and it is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("attestation certificate malformed");
  }
  Ptr<BASIC_CONSTRAINTS> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr)));
  // A certificate without basic constraints passes this check; one that has them must not set the
  // CA flag.
  if (bc && bc->ca) return base::Fail("attestation certificate is a CA");
  // id-fido-gen-ce-aaguid: an OCTET STRING wrapping the 16-byte AAGUID.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  int at = oid ? X509_get_ext_by_OBJ(cert.get(), oid, -1) : -1;
  ASN1_OBJECT_free(oid);
  // A negative index means that the extension is absent, and then aaguid is not compared.
  if (at >= 0) {
    ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(X509_get_ext(cert.get(), at));
    const unsigned char* q = ASN1_STRING_get0_data(outer);
    // The extension's data is itself DER, so it is decoded once more to reach the bytes to
    // compare.
    Ptr<ASN1_OCTET_STRING> inner(d2i_ASN1_OCTET_STRING(nullptr, &q, ASN1_STRING_length(outer)));
    if (!inner || std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                                   static_cast<size_t>(ASN1_STRING_length(inner.get()))) != aaguid) {
      return base::Fail("attestation certificate AAGUID does not match");
    }
  }
  // The key still belongs to cert, so it is not freed here and must not be used after cert is
  // gone.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return base::Fail("attestation certificate key unreadable");
  bool ec = EVP_PKEY_is_a(key, "EC"), ed = EVP_PKEY_is_a(key, "ED25519");
  // The statement's alg is a claim by the sender. It must fit the actual key type: -7 with an
  // Ed25519 key is refused, as is any alg other than the two supported.
  if ((alg == kAlgES256 && !ec) || (alg == kAlgEdDSA && !ed) || (alg != kAlgES256 && alg != kAlgEdDSA)) {
    return base::Fail("attestation algorithm does not match the certificate key");
  }
  // Being an EC key does not fix the curve, so the group name is read too; ES256 here means P-256.
  if (ec) {
    char group[32] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
        std::string_view(group) != "prime256v1") {
      return base::Fail("attestation certificate key is not P-256");
    }
  }
  // ec also selects the digest: SHA-256 for the EC key, none for Ed25519.
  return verifyPkey(key, ec, msg, sig);
}

}  // namespace quorvance::auth::browser::webauthn
