/*
 * Builds the JSON bodies a browser posts to finish a registration or a login, signed with a key
 * pair made at construction. Client data and authenticator data are built first, then a signature
 * is taken over the authenticator data followed by the SHA-256 of the client data, and the parts
 * are sent as base64url. A Bend changes chosen values on the way; those inside the signed data
 * change before signing, so the signature still matches unless it is corrupted on purpose. The
 * signature counter is the one piece of state that moves from login to login.
 */
#pragma once
// A software authenticator for tests: makes credentials and assertions the
// way a security key would (ES256 or EdDSA, attestation "none" or "packed",
// self or with a certificate), and lets a test bend any part of them.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonlib.h"

#include "auth/browser/webauthn/cose.h"
#include "auth/browser/webauthn/relying_party.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace quorvance::auth::browser::webauthn::testing {

// Minimal CBOR writer.
struct Cbor {
  // The first byte holds the major type in its top three bits and, below them, either v itself
  // (under 24) or a code for the big-endian bytes that follow: 24 for one, 25 for two, 26 for
  // four. head(2, 32) gives 0x58 0x20. v must fit in 32 bits, as four bytes is the widest form
  // written.
  static std::string head(int major, uint64_t v) {
    std::string out;
    auto put = [&](int bytes) {
      for (int k = bytes - 1; k >= 0; k--) out.push_back(static_cast<char>(v >> (8 * k)));
    };
    if (v < 24) {
      out.push_back(static_cast<char>(major << 5 | v));
    } else if (v < 0x100) {
      out.push_back(static_cast<char>(major << 5 | 24));
      put(1);
    } else if (v < 0x10000) {
      out.push_back(static_cast<char>(major << 5 | 25));
      put(2);
    } else {
      out.push_back(static_cast<char>(major << 5 | 26));
      put(4);
    }
    return out;
  }
  // CBOR stores a negative i as -1 - i under major type 1, so -7 becomes head(1, 6), the single
  // byte 0x26.
  static std::string Int(int64_t i) { return i >= 0 ? head(0, i) : head(1, static_cast<uint64_t>(-1 - i)); }
  static std::string Bytes(std::string_view b) { return head(2, b.size()) + std::string(b); }
  static std::string Text(std::string_view t) { return head(3, t.size()) + std::string(t); }
  // Items must already be encoded; the head counts items, not bytes.
  static std::string Array(const std::vector<std::string>& items) {
    std::string out = head(4, items.size());
    for (auto& i : items) out += i;
    return out;
  }
  // Keys and values already encoded, in the given order.
  static std::string Map(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string out = head(5, kv.size());
    for (auto& [k, v] : kv) out += k + v;
    return out;
  }
};

// Sole owner of an OpenSSL key. Copying is disabled because two owners would free the same pointer
// twice.
struct EvpKey {
  EVP_PKEY* p = nullptr;
  EvpKey() = default;
  explicit EvpKey(EVP_PKEY* k) : p(k) {}
  EvpKey(const EvpKey&) = delete;
  EvpKey& operator=(const EvpKey&) = delete;
  EvpKey(EvpKey&& o) noexcept : p(o.p) { o.p = nullptr; }
  // The swap hands the old key to o, whose destructor frees it.
  EvpKey& operator=(EvpKey&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~EvpKey() { EVP_PKEY_free(p); }
};

inline EvpKey NewP256() { return EvpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The uncompressed point is 65 bytes: 0x04, then 32 of X and 32 of Y. CoseKey cuts it at offsets 1
// and 33.
inline std::string P256Point(EVP_PKEY* k) {
  unsigned char buf[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n);
  return std::string(reinterpret_cast<char*>(buf), n);
}

inline std::string SignP256(EVP_PKEY* k, std::string_view msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k);
  // With a null output this call reports the largest size a signature may take; the second call
  // signs and sets n to the real length.
  EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::string sig(n, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // A DER-encoded ECDSA signature varies in length, so the unused tail has to go or stray zero
  // bytes would follow it.
  sig.resize(n);
  EVP_MD_CTX_free(md);
  return sig;
}

// A self-signed certificate over k (DER); ca sets basicConstraints CA:TRUE.
inline std::string SelfSignedCert(EVP_PKEY* k, bool ca) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Authenticator Attestation"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, ca ? "CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, k, EVP_sha256());
  // i2d_X509 allocates the buffer when der starts out null, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline std::string B64u(std::string_view b) { return base::Base64Encode(b, base::Base64::kRawUrl); }

// What a test may bend; defaults make a valid ceremony.
struct Bend {
  std::string type;       // client data type; empty: the right one
  std::string origin = "http://localhost:7425";
  std::string rp_id = "localhost";
  std::string challenge;  // bytes; the one given when empty
  // AuthData adds kFlagAT itself for a registration.
  uint8_t flags = kFlagUP | kFlagUV;
  // A registration sends the current counter unchanged, while a login raises it first. A value
  // given here is sent as it is and leaves the authenticator's own counter alone.
  int64_t counter = -1;   // -1: next counter
  // An empty text sends a null userHandle.
  std::string user_handle = "quorvance-local";
  // Flips one bit of the middle byte after signing. A registration with fmt "none" carries no
  // signature, so this does nothing there.
  bool corrupt_signature = false;
  std::string fmt = "none";  // "none", "packed" (self), "packed-x5c", "packed-x5c-ca"
  // Changes id and rawId of the body; the attested data inside a registration keeps the real id.
  std::string cred_id;       // override the credential id in the body
};


// Owns an EvpKey, so it can be moved but not copied; pass it by reference.
class SoftAuthenticator {
 public:
  // Fills either ec_ or ed_, never both. An alg other than kAlgES256 gets an Ed25519 key.
  explicit SoftAuthenticator(int64_t alg = kAlgES256) : alg_(alg) {
    id_ = crypto::RandomBytes(16);
    if (alg == kAlgES256) {
      ec_ = NewP256();
    } else {
      ed_ = crypto::Ed25519Generate();
    }
  }

  using Bend = testing::Bend;

  const std::string& id() const { return id_; }
  uint32_t counter() const { return counter_; }

  // COSE labels: 1 is the key type, 3 the algorithm, -1 the curve, -2 x and -3 y. P-256 is key
  // type 2 with curve 1; Ed25519 is key type 1 with curve 6 and has no y.
  std::string CoseKey() const {
    if (alg_ == kAlgES256) {
      std::string pt = P256Point(ec_.p);
      return Cbor::Map({{Cbor::Int(1), Cbor::Int(2)},
                        {Cbor::Int(3), Cbor::Int(kAlgES256)},
                        {Cbor::Int(-1), Cbor::Int(1)},
                        {Cbor::Int(-2), Cbor::Bytes(pt.substr(1, 32))},
                        {Cbor::Int(-3), Cbor::Bytes(pt.substr(33, 32))}});
    }
    return Cbor::Map({{Cbor::Int(1), Cbor::Int(1)},
                      {Cbor::Int(3), Cbor::Int(kAlgEdDSA)},
                      {Cbor::Int(-1), Cbor::Int(6)},
                      {Cbor::Int(-2), Cbor::Bytes(ed_.public_key)}});
  }

  std::string Sign(std::string_view msg) const {
    if (alg_ == kAlgES256) return SignP256(ec_.p, msg);
    return *crypto::Ed25519Sign(ed_.private_key, msg);
  }

  // The returned text is both hashed for the signature and sent, so callers build it once and
  // reuse the same bytes.
  std::string ClientData(std::string_view type, std::string_view challenge, const Bend& b) const {
    nlohmann::json c = {{"type", b.type.empty() ? std::string(type) : b.type},
                        {"challenge", B64u(b.challenge.empty() ? challenge : b.challenge)},
                        {"origin", b.origin},
                        {"crossOrigin", false}};
    return c.dump();
  }

  // A login gets 37 bytes: a 32-byte hash, one flags byte and a four-byte big-endian counter. A
  // registration appends a 16-byte aaguid, a two-byte id length, the id and the COSE key, and its
  // default flags 0x05 go out as 0x45.
  std::string AuthData(const Bend& b, uint32_t counter, bool attested) const {
    std::string out = crypto::Sha256(b.rp_id);
    out.push_back(static_cast<char>(b.flags | (attested ? kFlagAT : 0)));
    char c[4];
    base::PutBE32(c, counter);
    out.append(c, 4);
    if (attested) {
      out += std::string(16, '\x01');
      out.push_back(static_cast<char>(id_.size() >> 8));
      out.push_back(static_cast<char>(id_.size()));
      out += id_ + CoseKey();
    }
    return out;
  }

  // The finish body of a registration.
  nlohmann::json MakeCredential(std::string_view challenge, const Bend& b = {}) {
    std::string cdj = ClientData("webauthn.create", challenge, b);
    std::string ad = AuthData(b, b.counter < 0 ? counter_ : static_cast<uint32_t>(b.counter), true);
    std::string signed_data = ad + crypto::Sha256(cdj);
    std::string stmt, fmt = "packed";
    if (b.fmt == "none") {
      stmt = Cbor::Map({});
      fmt = "none";
    } else if (b.fmt == "packed") {
      std::string sig = Sign(signed_data);
      if (b.corrupt_signature) sig[sig.size() / 2] ^= 1;
      stmt = Cbor::Map({{Cbor::Text("alg"), Cbor::Int(alg_)}, {Cbor::Text("sig"), Cbor::Bytes(sig)}});
    } else {
      // Any fmt besides "none" and "packed" lands here. A fresh key, not the credential's, signs
      // and sits in the certificate; the format sent is still "packed", and the x5c entry is what
      // sets it apart from self attestation.
      EvpKey att = NewP256();
      std::string sig = SignP256(att.p, signed_data);
      if (b.corrupt_signature) sig[sig.size() / 2] ^= 1;
      stmt = Cbor::Map({{Cbor::Text("alg"), Cbor::Int(kAlgES256)},
                        {Cbor::Text("sig"), Cbor::Bytes(sig)},
                        {Cbor::Text("x5c"), Cbor::Array({Cbor::Bytes(SelfSignedCert(att.p, b.fmt == "packed-x5c-ca"))})}});
    }
    std::string ao = Cbor::Map(
        {{Cbor::Text("fmt"), Cbor::Text(fmt)}, {Cbor::Text("attStmt"), stmt}, {Cbor::Text("authData"), Cbor::Bytes(ad)}});
    std::string id = b.cred_id.empty() ? id_ : b.cred_id;
    return {{"id", B64u(id)},
            {"rawId", B64u(id)},
            {"type", "public-key"},
            {"response", {{"attestationObject", B64u(ao)}, {"clientDataJSON", B64u(cdj)}}},
            {"clientExtensionResults", nlohmann::json::object()}};
  }

  // The finish body of a login.
  nlohmann::json GetAssertion(std::string_view challenge, const Bend& b = {}) {
    // Raised before use, so the first login reports 1, above the 0 sent at registration.
    if (b.counter < 0) counter_++;
    uint32_t counter = b.counter < 0 ? counter_ : static_cast<uint32_t>(b.counter);
    std::string cdj = ClientData("webauthn.get", challenge, b);
    std::string ad = AuthData(b, counter, false);
    std::string sig = Sign(ad + crypto::Sha256(cdj));
    if (b.corrupt_signature) sig[sig.size() / 2] ^= 1;
    std::string id = b.cred_id.empty() ? id_ : b.cred_id;
    nlohmann::json resp = {{"clientDataJSON", B64u(cdj)}, {"authenticatorData", B64u(ad)}, {"signature", B64u(sig)}};
    resp["userHandle"] = b.user_handle.empty() ? nlohmann::json(nullptr) : nlohmann::json(B64u(b.user_handle));
    return {{"id", B64u(id)},
            {"rawId", B64u(id)},
            {"type", "public-key"},
            {"response", resp},
            {"clientExtensionResults", nlohmann::json::object()}};
  }

 private:
  int64_t alg_;
  std::string id_;
  uint32_t counter_ = 0;
  EvpKey ec_;
  crypto::Ed25519KeyPair ed_;
};

}  // namespace quorvance::auth::browser::webauthn::testing
