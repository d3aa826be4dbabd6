/*
 * Exercises the token, signature and replay primitives against a fixed clock and fixed key seeds.
 * Tokens are minted or forged and handed to VerifyAgentToken; a request is signed, its headers are
 * parsed back, and the signature base is rebuilt from them and verified; nonces go into caches
 * with tiny limits. The refusal tables pair an input with a fragment of the expected error
 * message, so a row passes only when the refusal comes from the intended check, and rewording an
 * error can break a row. Time is passed in as an argument, so windows expire without sleeping.
 */
#include "aauth/aauth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonlib.h"

#include "base/encoding.h"

namespace quorvance::aauth {
namespace {

// A constant instant, so limits can be tested to the second: an iat 60 s ahead passes and one 61 s
// ahead is refused.
const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));
const std::string kIssuer = "http://127.0.0.1:7421";

// The seed is 32 equal bytes, so each call yields the same key pair and tests can compare keys and
// thumbprints across calls.
AgentIdentity agent() {
  AgentIdentity id;
  id.id = "demo@host";
  id.person_server = kIssuer;
  id.key = *crypto::Ed25519FromSeed(std::string(32, '\x07'));
  return id;
}

// Builds a token from raw header and claims texts, signed by key.
std::string forge(const std::string& header, const std::string& claims, const std::string& key) {
  // Neither text is checked here, so a malformed header or claim set still gets a valid signature.
  // A refusal then comes from the check under test and not from a bad signature.
  std::string input = B64Url(header) + "." + B64Url(claims);
  return input + "." + B64Url(*crypto::Ed25519Sign(key, input));
}

// The public key and thumbprint are the published RFC 8037 example. A change in member order,
// spacing or padding of the hashed JWK text would alter the hash and fail here. The 43 characters
// of x decode to the 32 bytes of an Ed25519 key.
TEST(Thumbprint, RFC8037Vector) {
  auto x = B64UrlDecode("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  ASSERT_TRUE(x);
  EXPECT_EQ(Thumbprint(*x), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
}

// Round trip with the default lifetime: exp minus iat is 3600, the one hour of kAgentTokenTTL.
// Verifying 10 s after minting shows that the token is good beyond its very first second.
TEST(AgentToken, MintedTokenVerifiesWithItsClaims) {
  auto id = agent();
  id.parent_agent = "boss@host";
  auto tok = MintAgentToken(id, kNow);
  ASSERT_TRUE(tok);
  auto c = VerifyAgentToken(*tok, kIssuer, kNow + std::chrono::seconds(10));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->sub, "demo@host");
  EXPECT_EQ(c->parent_agent, "boss@host");
  EXPECT_EQ(c->public_key, id.key.public_key);
  EXPECT_EQ(c->thumbprint, Thumbprint(id.key.public_key));
  EXPECT_EQ(c->exp - c->iat, 3600);
}

// Each row departs from a token that is known to verify, mostly in a single respect, and names the
// error it must cause. The last expectation accepts an iat exactly 60 s ahead, which with the 61 s
// row pins the skew limit as inclusive.
TEST(AgentToken, Refusals) {
  auto id = agent();
  auto other = *crypto::Ed25519FromSeed(std::string(32, '\x09'));
  const std::string x = B64Url(id.key.public_key);
  const int64_t t = base::UnixSeconds(kNow);
  // Builds the claims of a valid token with the given times. An empty jwk_x stands for the agent's
  // own key; the first argument is a JSON patch applied last, so it can override what the others
  // set.
  auto claims = [&](const std::string& extra_or_replacement, int64_t iat, int64_t exp, const std::string& ps = kIssuer,
                    const std::string& jwk_x = "") {
    nlohmann::json j = {{"iss", "demo@host"},
                        {"sub", "demo@host"},
                        {"ps", ps},
                        {"cnf", {{"jwk", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", jwk_x.empty() ? x : jwk_x}}}}},
                        {"iat", iat},
                        {"exp", exp}};
    // Merge patch semantics matter here: a null removes a member, so {"sub":null,"iss":null} drops
    // both claims, while nested objects are merged, so the EC row replaces kty and crv but leaves
    // x in place.
    if (!extra_or_replacement.empty()) j.merge_patch(nlohmann::json::parse(extra_or_replacement));
    return j.dump();
  };
  const std::string good_header = R"({"alg":"EdDSA","typ":"aa-agent+jwt"})";
  const std::string good = forge(good_header, claims("", t, t + 3600), id.key.private_key);
  // Proves the unmodified token is accepted; without this the rows below could be refused for some
  // shared mistake in the setup.
  ASSERT_TRUE(VerifyAgentToken(good, kIssuer, kNow));
  // A token authenticated by an HMAC over public material, which needs no private key. It must
  // fail on its alg, before the third part is ever considered as a signature.
  std::string hs256 = B64Url(R"({"alg":"HS256","typ":"aa-agent+jwt"})") + "." + B64Url(claims("", t, t + 3600));
  hs256 += "." + B64Url(crypto::HmacSha256(x, hs256));
  // The first rows break the compact form, the next ones the header, then the key, the signature
  // and the claims. The unsigned "alg none" row ends in a dot, so it still has three parts, the
  // last one empty, and must get as far as the alg check.
  struct Case {
    const char* name;
    std::string token;
    const char* want;
  } cases[] = {
      {"two parts", "abc.def", "three base64url parts"},
      {"four parts", good + ".x", "three base64url parts"},
      {"padded part", good + "=", "three base64url parts"},
      {"oversized", std::string(kMaxAgentTokenBytes + 1, 'a'), "larger than"},
      {"alg none", B64Url(R"({"alg":"none","typ":"aa-agent+jwt"})") + "." + B64Url(claims("", t, t + 3600)) + ".",
       "alg is not EdDSA"},
      {"alg none signed", forge(R"({"alg":"none","typ":"aa-agent+jwt"})", claims("", t, t + 3600), id.key.private_key),
       "alg is not EdDSA"},
      {"alg HS256", hs256, "alg is not EdDSA"},
      {"alg lower case", forge(R"({"alg":"eddsa","typ":"aa-agent+jwt"})", claims("", t, t + 3600), id.key.private_key),
       "alg is not EdDSA"},
      {"typ", forge(R"({"alg":"EdDSA","typ":"JWT"})", claims("", t, t + 3600), id.key.private_key), "typ"},
      {"key of 31 bytes",
       forge(good_header, claims("", t, t + 3600, kIssuer, B64Url(id.key.public_key.substr(1))), id.key.private_key),
       "not an Ed25519 key"},
      {"EC key", forge(good_header, claims(R"({"cnf":{"jwk":{"kty":"EC","crv":"P-256"}}})", t, t + 3600),
                       id.key.private_key),
       "not an Ed25519 key"},
      {"signed by another key", forge(good_header, claims("", t, t + 3600), other.private_key), "signature is invalid"},
      {"expired", forge(good_header, claims("", t - 7200, t - 1), id.key.private_key), "expired"},
      {"iat 61 s ahead", forge(good_header, claims("", t + 61, t + 3600), id.key.private_key), "future"},
      {"another person server", forge(good_header, claims("", t, t + 3600, "http://evil:1"), id.key.private_key),
       "ps is not"},
      {"no sub", forge(good_header, claims(R"({"sub":null,"iss":null})", t, t + 3600), id.key.private_key), "sub"},
      {"iss differs", forge(good_header, claims(R"({"iss":"x@y"})", t, t + 3600), id.key.private_key), "iss"},
  };
  for (const auto& c : cases) {
    auto r = VerifyAgentToken(c.token, kIssuer, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  // 60 s of clock skew is allowed.
  EXPECT_TRUE(VerifyAgentToken(forge(good_header, claims("", t + 60, t + 3600), id.key.private_key), kIssuer, kNow));
}

// Follows one request through both sides: sign, parse the two headers, rebuild the base and
// verify. The expected texts are spelled out in full because signer and verifier must agree on
// each byte.
TEST(MessageSignature, SignedRequestParsesAndVerifies) {
  auto id = agent();
  ComponentValues v{{"@method", "POST"},
                    {"@target-uri", kIssuer + "/permission"},
                    {"agent-token", "tok"},
                    {"content-digest", ContentDigest("{}")}};
  // Members are filled in declaration order. With expires left as nullopt, no expires parameter
  // appears in the expected Signature-Input, where created is followed directly by keyid.
  SignatureParams p{{"@method", "@target-uri", "agent-token", "content-digest"},
                    1'800'000'000,
                    std::nullopt,
                    Thumbprint(id.key.public_key),
                    "ed25519",
                    "n-1"};
  auto h = SignRequest(v, p, id.key.private_key);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->signature_input,
            "sig1=(\"@method\" \"@target-uri\" \"agent-token\" \"content-digest\");created=1800000000;keyid=\"" +
                p.keyid + "\";alg=\"ed25519\";nonce=\"n-1\"");
  auto parsed = ParseSignatureHeaders(h->signature_input, h->signature);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The base is built from params_text as received, not from the parsed fields written out again,
  // so a sender's own parameter order or spacing would not break verification.
  auto text = SignatureBase(v, parsed->params.components, parsed->params_text);
  ASSERT_TRUE(text);
  // The lines follow the order of the component list, and the last has no newline after it.
  // substr(5) drops "sig1=", since the label is not part of the signed parameters.
  EXPECT_EQ(*text, "\"@method\": POST\n\"@target-uri\": http://127.0.0.1:7421/permission\n\"agent-token\": tok\n"
                   "\"content-digest\": sha-256=:RBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o=:\n"
                   "\"@signature-params\": " +
                       h->signature_input.substr(5));
  EXPECT_TRUE(crypto::Ed25519Verify(id.key.public_key, *text, parsed->signature));
  // The digest covers exact bytes: "{ }" is the same JSON value as "{}" but fails. Other
  // algorithms may stand beside sha-256 in the field, yet one of them alone is not enough.
  EXPECT_TRUE(CheckContentDigest(v["content-digest"], "{}"));
  EXPECT_FALSE(CheckContentDigest(v["content-digest"], "{ }"));
  EXPECT_TRUE(CheckContentDigest("sha-512=:AAAA:, " + v["content-digest"], "{}"));
  EXPECT_FALSE(CheckContentDigest("sha-512=:AAAA:", "{}"));
}

// Covers the syntax and parameter rules of the two headers. No key is involved, so these refusals
// belong to the parser and not to signature verification.
TEST(MessageSignature, HeaderRefusals) {
  // A well-formed input that rows reuse or alter. substr(4) strips the four letters of "sig1" so
  // that another label can be put in front of the same remainder.
  const std::string in = R"(sig1=("@method");created=1;keyid="k";alg="ed25519";nonce="n")";
  // 64 bytes is the length of an Ed25519 signature; the content is arbitrary because nothing here
  // verifies it.
  const std::string sig = "sig1=:" + base::Base64Encode(std::string(64, 'x')) + ":";
  struct Case {
    const char* name;
    std::string input, signature;
    const char* want;
  } cases[] = {
      {"unsigned", "", "", "not signed"},
      {"two labels", in + ", sig2=(\"@method\");created=1;alg=\"ed25519\";nonce=\"n\"", sig, "more than one"},
      {"two signatures", in, sig + ", sig2=:AAAA:", "more than one"},
      {"other label", "sig2" + in.substr(4), "sig2" + sig.substr(4), "not sig1"},
      {"no created", R"(sig1=("@method");keyid="k";alg="ed25519";nonce="n")", sig, "created"},
      {"no nonce", R"(sig1=("@method");created=1;keyid="k";alg="ed25519")", sig, "nonce"},
      {"other alg", R"(sig1=("@method");created=1;keyid="k";alg="hmac-sha256";nonce="n")", sig, "alg"},
      {"component parameter", R"(sig1=("@method";req);created=1;keyid="k";alg="ed25519";nonce="n")", sig,
       "parameters"},
      {"unknown parameter", R"(sig1=("@method");created=1;keyid="k";alg="ed25519";nonce="n";x=1)", sig, "parameter x"},
      {"garbled", "sig1=(\"@method\"", sig, "signature-input"},
      {"signature not bytes", in, "sig1=\"abc\"", "byte sequence"},
  };
  for (const auto& c : cases) {
    auto r = ParseSignatureHeaders(c.input, c.signature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// A nonce is single-use per key, so k2 may use n1 after k did. Two of the first four inserts are
// accepted, which fills the cache.
TEST(ReplayCache, SingleUseBoundedAndForgetsAfterTheWindow) {
  ReplayCache c({.capacity = 2, .per_uid = 2, .per_key = 2});
  const base::Time forget = kNow + std::chrono::seconds(61);
  EXPECT_TRUE(c.Insert(0, "k", "n1", forget, kNow));
  EXPECT_FALSE(c.Insert(0, "k", "n1", forget, kNow));  // replay
  EXPECT_TRUE(c.Insert(0, "k2", "n1", forget, kNow));  // another key's nonce
  EXPECT_FALSE(c.Insert(0, "k", "n3", forget, kNow));  // full of fresh entries: refused
  // The two refused inserts must leave nothing behind.
  EXPECT_EQ(c.Size(), 2u);
  // Once the window has passed, the entries go and room is made.
  EXPECT_TRUE(c.Insert(0, "k", "n3", forget + std::chrono::seconds(120), forget + std::chrono::seconds(1)));
  // The successful insert at forget + 1 s also cleared out both expired entries, leaving only its
  // own.
  EXPECT_EQ(c.Size(), 1u);
}

// One caller filling its share is refused; the others are not.
TEST(ReplayCache, SharesPerUidAndPerKey) {
  const base::Time forget = kNow + std::chrono::seconds(31);
  // A flood of 30 distinct nonces meets one limit per row. With per_uid 10 the cache keeps 10,
  // however many keys are used; with 2 keys and per_key 4 it keeps 2 * 4 = 8, well below that
  // row's per_uid of 50.
  struct Case {
    const char* name;
    ReplayLimits limits;
    int64_t flood_uid;
    int keys;          // the flood's nonces are spread over this many keys
    int flood;         // entries the flood tries to add
    size_t flood_kept; // of which the cache keeps
    const char* refusal;
  } cases[] = {
      {"a uid over its share", {.capacity = 100, .per_uid = 10, .per_key = 100}, 1000, 5, 30, 10, "from uid 1000"},
      {"an unidentified caller over the shared share", {.capacity = 100, .per_uid = 10, .per_key = 100}, -1, 5, 30,
       10, "from uid -1"},
      {"a key over its share", {.capacity = 100, .per_uid = 50, .per_key = 4}, 1000, 2, 30, 8, "with this key"},
  };
  for (const auto& c : cases) {
    ReplayCache cache(c.limits);
    std::string last_error;
    for (int i = 0; i < c.flood; ++i) {
      // The nonce differs on each round, so a refusal here is caused by a share and not by a
      // replay.
      auto st = cache.Insert(c.flood_uid, "flood" + std::to_string(i % c.keys), "n" + std::to_string(i), forget, kNow);
      if (!st) last_error = st.error().message();
    }
    // Refused inserts are not charged to the uid, or the count would exceed what was kept.
    EXPECT_EQ(cache.SizeOf(c.flood_uid), c.flood_kept) << c.name;
    if (c.refusal) {
      EXPECT_NE(last_error.find(c.refusal), std::string::npos) << c.name << ": " << last_error;
    }
    // Another user's agents are still served, each nonce once.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(cache.Insert(0, "victim", "v" + std::to_string(i), forget, kNow)) << c.name;
    }
    EXPECT_FALSE(cache.Insert(0, "victim", "v0", forget, kNow)) << c.name;
    EXPECT_EQ(cache.SizeOf(0), 3u) << c.name;
    EXPECT_LE(cache.Size(), c.limits.capacity) << c.name;
    // The flood's entries expire with their window and its share returns.
    EXPECT_TRUE(cache.Insert(c.flood_uid, "flood0", "later", forget + std::chrono::seconds(31),
                             forget + std::chrono::seconds(1)))
        << c.name;
    // The sweep of expired entries must lower the uid's and the key's counts as well; otherwise
    // the insert above would still be refused as over its share.
    EXPECT_EQ(cache.SizeOf(c.flood_uid), 1u) << c.name;
  }
}

// A full cache forgets nothing still fresh: every newcomer is refused,
// whoever sends it, and each remembered nonce stays single-use, until the
// entries' window has passed.
TEST(ReplayCache, FullCacheRefusesRatherThanForgets) {
  const base::Time forget = kNow + std::chrono::seconds(31);
  // The held entries below add up to the capacity: 4 from uid 1000, 1 from uid 1001 and 1 from the
  // unidentified caller make 6.
  ReplayCache cache({.capacity = 6, .per_uid = 4, .per_key = 4});
  struct Entry {
    int64_t uid;
    std::string key, nonce;
  };
  // The nonce n0 occurs under three keys and counts as three separate entries, because the key's
  // thumbprint is part of the pair.
  const std::vector<Entry> held = {{1000, "a", "n0"}, {1000, "a", "n1"}, {1000, "a", "n2"},
                                   {1000, "a", "n3"}, {1001, "b", "n0"}, {-1, "c", "n0"}};
  for (const auto& e : held) ASSERT_TRUE(cache.Insert(e.uid, e.key, e.nonce, forget, kNow)) << e.uid << e.nonce;
  // Uid 1000 already holds 4 of 4, and its error names the uid although the cache is full too, so
  // the share is reported ahead of the capacity. The other rows are within their shares and hit
  // the overall bound.
  struct Case {
    const char* name;
    Entry e;
    const char* want;
  } cases[] = {
      {"the largest holder", {1000, "a", "n9"}, "from uid 1000"},
      {"a uid within its share", {1001, "b", "n9"}, "at once"},
      {"a uid holding none", {0, "victim", "v0"}, "at once"},
      {"an unidentified caller", {-1, "c", "n9"}, "at once"},
  };
  for (const auto& c : cases) {
    auto st = cache.Insert(c.e.uid, c.e.key, c.e.nonce, forget, kNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
  }
  EXPECT_EQ(cache.Size(), held.size());
  for (const auto& e : held) {
    // A replay is reported as "already used" even with the cache full and uid 1000 at its share,
    // so the lookup of the pair has to come before the limit checks.
    auto st = cache.Insert(e.uid, e.key, e.nonce, forget, kNow);
    ASSERT_FALSE(st) << e.uid << e.nonce;
    EXPECT_NE(st.error().message().find("already used"), std::string::npos) << st.error().message();
  }
  // Once the window has passed, the newcomers are served.
  EXPECT_TRUE(cache.Insert(0, "victim", "v0", forget + std::chrono::seconds(31), forget + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace quorvance::aauth
