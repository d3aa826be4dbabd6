#pragma once
// The agent permission protocol's primitives: Ed25519 JWKs and their
// RFC 7638 thumbprints, compact EdDSA JWS, self-signed agent tokens, HTTP
// message signatures (RFC 9421) of agent requests with their content digest
// (RFC 9530), and the replay cache that makes each signature single-use.
// docs/agent-permission-protocol.md describes the wire profile.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace quorvance::aauth {

using namespace std::chrono_literals;

inline constexpr std::string_view kAgentTokenType = "aa-agent+jwt";
inline constexpr std::string_view kAuthTokenType = "aa-auth+jwt";
inline constexpr std::string_view kSignatureLabel = "sig1";

// Bounds on what a verifier reads.
inline constexpr size_t kMaxAgentTokenBytes = 8 * 1024;
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxNonceBytes = 256;
inline constexpr size_t kMaxSubjectBytes = 256;
// How far a token's iat may lie ahead of the verifier's clock.
inline constexpr base::Duration kClockSkew = 60s;
// How old a signature's created may be, and how far ahead of the
// verifier's clock. The agent signs just before it sends, to a person
// server on its own host, so only the request's own delay needs room; a
// nonce is remembered only while its signature is fresh, so the replay cache
// holds seconds of traffic rather than minutes.
inline constexpr base::Duration kSignatureMaxAge = 30s;
inline constexpr base::Duration kSignatureMaxAhead = 5s;
// Lifetime of an agent token the client mints.
inline constexpr base::Duration kAgentTokenTTL = 1h;

// Unpadded URL-safe base64, strict on decode.
std::string B64Url(std::string_view data);
base::Result<std::string> B64UrlDecode(std::string_view text);

// {"crv":"Ed25519","kty":"OKP","x":"<b64url>"}: the members RFC 7638 hashes,
// in its order.
std::string JwkThumbprintInput(std::string_view public_key);
// The RFC 7638 thumbprint of an Ed25519 public key, unpadded base64url.
std::string Thumbprint(std::string_view public_key);

// A compact JWS signed with EdDSA. header_members and claims are encoded
// JSON object texts; "alg":"EdDSA" is put first in the header.
base::Result<std::string> SignCompact(std::string_view header_members, std::string_view claims_json,
                                      std::string_view private_key);

// A compact JWS split and decoded, not yet verified.
struct ParsedJWS {
  std::string header_json;
  std::string claims_json;
  std::string signing_input;  // "<header>.<payload>" as received
  std::string signature;      // raw bytes
};
base::Result<ParsedJWS> ParseCompact(std::string_view token);

// The agent's identity: id (name "@" host), its person server (the broker's
// base address) and its Ed25519 key pair.
struct AgentIdentity {
  std::string id;
  std::string person_server;
  std::string parent_agent;
  crypto::Ed25519KeyPair key;
};

// The verified claims of an agent token.
struct AgentClaims {
  std::string iss;
  std::string sub;
  std::string ps;
  std::string parent_agent;
  std::string public_key;  // cnf.jwk's x, 32 raw bytes
  std::string thumbprint;  // of public_key
  int64_t iat = 0;
  int64_t exp = 0;
};

base::Result<std::string> MintAgentToken(const AgentIdentity& id, base::Time now, base::Duration ttl = kAgentTokenTTL);
// Checks the token's form, type, algorithm, key, signature, times and that
// its person server is issuer.
base::Result<AgentClaims> VerifyAgentToken(std::string_view token, std::string_view issuer, base::Time now);

// "sha-256=:<base64>:" of body.
std::string ContentDigest(std::string_view body);
// Whether a Content-Digest field value carries a sha-256 member equal to the
// body's digest.
base::Status CheckContentDigest(std::string_view field, std::string_view body);

// What a request signature covers, and its parameters.
struct SignatureParams {
  std::vector<std::string> components;
  int64_t created = 0;
  std::optional<int64_t> expires;
  std::string keyid;
  std::string alg;
  std::string nonce;
};

// The component values of one request, by component name (lower-case field
// names, or "@method" and "@target-uri").
using ComponentValues = std::map<std::string, std::string>;

// Signature-Input and Signature header values of label sig1.
struct SignedHeaders {
  std::string signature_input;
  std::string signature;
};
// Signs the listed components (each must be in values) with an Ed25519 key.
base::Result<SignedHeaders> SignRequest(const ComponentValues& values, const SignatureParams& params,
                                        std::string_view private_key);

// The parsed Signature-Input and Signature of the single label sig1.
struct ParsedSignature {
  SignatureParams params;
  std::string params_text;  // the inner list with parameters, as received
  std::string signature;    // raw bytes
};
base::Result<ParsedSignature> ParseSignatureHeaders(std::string_view signature_input, std::string_view signature);

// The RFC 9421 signature base of the components with their values.
base::Result<std::string> SignatureBase(const ComponentValues& values, const std::vector<std::string>& components,
                                        std::string_view params_text);

// Bounds of the replay cache. A share is what one calling uid (or one key)
// may hold at once; entries leave as their signatures stop being fresh.
struct ReplayLimits {
  size_t capacity = 65536;  // in all: the memory bound
  size_t per_uid = 4096;    // per calling uid; callers of no known uid share one
  size_t per_key = 1024;    // per agent key
};

// Remembers (key thumbprint, nonce) pairs for as long as a signature with
// that nonce could still be fresh, each charged to the uid that sent it and
// to its key. A caller over its share is refused until its entries expire,
// so one user alone cannot fill the cache for the others. A full cache
// refuses every new request until entries expire: a nonce forgotten while
// its signature is fresh could be replayed.
class ReplayCache {
 public:
  explicit ReplayCache(ReplayLimits limits = {}) : limits_(limits) {}
  void SetLimits(ReplayLimits limits);
  // Fails when the pair was seen and is still remembered, uid or the key is
  // over its share, or the cache is full. uid -1: the caller could not be
  // identified.
  base::Status Insert(int64_t uid, std::string_view thumbprint, std::string_view nonce, base::Time forget_after,
                      base::Time now);
  size_t Size() const;
  size_t SizeOf(int64_t uid) const;

 private:
  using ByExpiry = std::multimap<base::Time, std::string>;
  struct Entry {
    int64_t uid;
    std::string thumbprint;
    ByExpiry::iterator all_at;  // in by_expiry_
    ByExpiry::iterator uid_at;  // in by_uid_[uid]
  };
  void erase(std::string key);  // mu_ held

  ReplayLimits limits_;                          // guarded by mu_
  mutable std::mutex mu_;
  std::map<std::string, Entry> seen_;            // guarded by mu_; key: sha-256 of the pair
  ByExpiry by_expiry_;                           // guarded by mu_
  std::map<int64_t, ByExpiry> by_uid_;           // guarded by mu_
  std::map<std::string, size_t> by_key_;         // guarded by mu_; entries per thumbprint
};

}  // namespace quorvance::aauth
