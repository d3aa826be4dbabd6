/*
 * Drives the server in process: a helper mints an agent token, signs a request with the agent's
 * key and hands it to Handle, and the checks read the status, headers and JSON of the reply. A
 * fixture installs callbacks whose answers a test can set and counts their calls, so a test can
 * tell a refusal made before the callback from one made by it. The cases cover refused signatures
 * and tokens, replay and its limits per user, permission and pending replies, issued tokens and
 * the published metadata. Because a server remembers signatures, distinct requests sent to one
 * fixture need distinct nonces.
 */
#include "aauth/server/server.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/encoding.h"

namespace quorvance::aauth::server {
namespace {

using Json = nlohmann::json;
// The same text goes into the agent token's person server, the signed target URI and the server's
// issuer, so a change here keeps signer and server in step, but the metadata test spells the
// address out again.
const std::string kIssuer = "http://127.0.0.1:7421";

// The key is derived from 32 copies of the seed byte, so equal seeds give the same agent in every
// call. Agents with different seeds still share the id demo@host and differ only in their key.
AgentIdentity agent(char seed = 7) {
  AgentIdentity id;
  id.id = "demo@host";
  id.person_server = kIssuer;
  id.key = *crypto::Ed25519FromSeed(std::string(32, seed));
  return id;
}

// What a request's signer may be told to get wrong.
struct Signing {
  // The default covers all four components; signedRequest drops content-digest again for methods
  // other than POST.
  std::vector<std::string> components = {"@method", "@target-uri", "agent-token", "content-digest"};
  std::string target_uri;  // empty: the issuer and the path
  std::string keyid;       // empty: the thumbprint
  // Seconds added to the current time for the created parameter: -31 signs as if 31 s ago, 6 as if
  // 6 s ahead.
  int64_t created_offset = 0;
  // Fixed by default, so a test that sends several different requests to one Rig has to set its
  // own value for the later ones.
  std::string nonce = "nonce-1";
  std::string digest_body;  // what the digest is made over; "\x01" for the body itself
};

// Signs the values in v and sends path and headers separately, which is how a test makes the two
// disagree: an overridden target_uri changes only what is signed. Passing a token lets the token
// belong to one agent and the signature to another.
Request signedRequest(const AgentIdentity& id, const std::string& method, const std::string& path,
                      const std::string& body, const Signing& s = {}, std::string token = {}) {
  Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  // An empty token means "mint one for id", so a request without a token is made by erasing the
  // header afterwards.
  if (token.empty()) token = *MintAgentToken(id, base::Now());
  ComponentValues v{{"@method", method},
                    {"@target-uri", s.target_uri.empty() ? kIssuer + path : s.target_uri},
                    {"agent-token", token}};
  std::vector<std::string> comps = s.components;
  // No digest value is put into v for these methods, so the component must leave the covered list
  // as well.
  if (method != "POST") std::erase(comps, "content-digest");
  // The one digest computed here is both signed and sent. With digest_body "{}" the signature over
  // the header therefore still holds, and only a comparison with the body that is read can show
  // the difference.
  const std::string digest = ContentDigest(s.digest_body == "\x01" || s.digest_body.empty() ? body : s.digest_body);
  if (method == "POST") v["content-digest"] = digest;
  SignatureParams p{comps,
                    base::UnixSeconds(base::Now()) + s.created_offset,
                    std::nullopt,
                    s.keyid.empty() ? Thumbprint(id.key.public_key) : s.keyid,
                    "ed25519",
                    s.nonce};
  // The private key is that of id, whatever keyid claims, so a wrong keyid and a wrong key can be
  // tested apart.
  auto h = *SignRequest(v, p, id.key.private_key);
  r.headers = {{"agent-token", token}, {"signature-input", h.signature_input}, {"signature", h.signature}};
  if (method == "POST") r.headers.emplace_back("content-digest", digest);
  r.has_body = !body.empty();
  // The body is captured by value, so the request outlives this call and can be copied and read
  // again, as sending it twice requires. A body longer than max gives an error rather than a
  // shortened text.
  r.read_body = [body](size_t max) -> base::Result<std::string> {
    if (body.size() > max) return base::Fail(kErrBodyTooLarge);
    return body;
  };
  r.caller_uid = 0;
  return r;
}

// The callbacks hold this, so a Rig has to stay where it was built and must not be copied or
// moved. They read decision, pending and cancelled when called, so a test may change these after
// construction.
struct Rig {
  Server s;
  // Counts the calls of all three callbacks, not just on_permission, so zero shows that none of
  // them ran.
  int permission_calls = 0;
  PermissionDecision decision;
  PendingDecision pending;
  bool cancelled = true;
  PermissionContext seen;

  Rig() {
    // Seed 1 is used by no agent here, so a token signed or labelled with the wrong key cannot
    // pass by chance.
    auto kp = *crypto::Ed25519FromSeed(std::string(32, '\x01'));
    s.issuer = kIssuer;
    s.signing_key = kp.private_key;
    s.signing_pub = kp.public_key;
    s.on_permission = [this](const base::Context&, const PermissionContext& pc) {
      ++permission_calls;
      seen = pc;
      return decision;
    };
    s.on_pending = [this](const base::Context&, const PendingContext&) {
      ++permission_calls;
      return pending;
    };
    s.on_pending_cancel = [this](const base::Context&, const PendingContext&) {
      ++permission_calls;
      return cancelled;
    };
  }
  Response call(const Request& r) { return s.Handle(base::Context::Background(), r); }
};

// Parsing throws when the reply is not JSON, so replies with other bodies are compared through
// r.body.
Json body(const Response& r) { return Json::parse(r.body); }

// Compares names with exact case and returns the first match. A missing header gives an empty
// string, which fails against the non-empty values the tests expect.
std::string header(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// Claims of a compact token, unverified.
Json claimsOf(const std::string& token) {
  auto p = ParseCompact(token);
  return Json::parse(p->claims_json);
}

// Each case starts from a request that would be accepted and spoils one thing, and the decision is
// set to allow, so a request that slipped through would show as 200 and as a counted call.
TEST(AgentProtocolServer, EveryProfileRefusalIs401AndNeverReachesTheCallback) {
  const auto id = agent();
  const std::string ok_body = R"({"scope":"exec","target":"/usr/bin/true"})";
  auto other = agent(9);
  struct Case {
    const char* name;
    // Built inside the loop, not with the table, so the token and the created time are fresh when
    // the request is sent.
    std::function<Request()> make;
    // A part of the expected reason; without it a case could pass because the request was refused
    // for some other cause.
    const char* want;
  } cases[] = {
      {"no token", [&] {
         auto r = signedRequest(id, "POST", "/permission", ok_body);
         std::erase_if(r.headers, [](auto& h) { return h.first == "agent-token"; });
         return r;
       }, "missing agent-token"},
      {"token of another person server", [&] {
         // Token and signature agree with each other and the target is still kIssuer, so the
         // person server named in the token is the one thing that is off.
         auto a = id;
         a.person_server = "http://evil:1";
         return signedRequest(a, "POST", "/permission", ok_body);
       }, "ps is not"},
      {"token over 8 KiB", [&] { return signedRequest(id, "POST", "/permission", ok_body, {}, std::string(9000, 'a')); },
       "larger than"},
      {"headers over 16 KiB", [&] {
         auto r = signedRequest(id, "POST", "/permission", ok_body);
         // 17000 bytes exceed the 16384 of 16 KiB by themselves. The field is not covered by the
         // signature, which stays intact.
         r.headers.emplace_back("x-pad", std::string(17000, 'p'));
         return r;
       }, "headers are larger"},
      {"two signature labels", [&] {
         auto r = signedRequest(id, "POST", "/permission", ok_body);
         for (auto& [k, v] : r.headers) {
           if (k == "signature-input") v += ", sig2=(\"@method\");created=1;alg=\"ed25519\";nonce=\"x\"";
         }
         return r;
       }, "more than one"},
      {"repeated token field", [&] {
         auto r = signedRequest(id, "POST", "/permission", ok_body);
         r.headers.emplace_back("agent-token", "x");
         return r;
       }, "repeated"},
      {"keyid not the token key", [&] {
         Signing s;
         // The token and the signing key both belong to id; only the keyid parameter names the
         // other agent's key.
         s.keyid = Thumbprint(other.key.public_key);
         return signedRequest(id, "POST", "/permission", ok_body, s);
       }, "keyid"},
      {"signed by another key", [&] {
         auto tok = *MintAgentToken(id, base::Now());
         // Here token and keyid agree, so the request passes the keyid comparison and has to be
         // caught by verifying the signature itself.
         auto r = signedRequest(other, "POST", "/permission", ok_body, {.keyid = Thumbprint(id.key.public_key)}, tok);
         return r;
       }, "signature is invalid"},
      {"token not covered", [&] {
         return signedRequest(id, "POST", "/permission", ok_body,
                              {.components = {"@method", "@target-uri", "content-digest"}});
       }, "does not cover agent-token"},
      {"target not covered", [&] {
         return signedRequest(id, "POST", "/permission", ok_body,
                              {.components = {"@method", "agent-token", "content-digest"}});
       }, "does not cover @target-uri"},
      {"digest not covered with a body", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.components = {"@method", "@target-uri", "agent-token"}});
       }, "content-digest"},
      {"signed for another host", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.target_uri = "http://localhost:7421/permission"});
       }, "signature is invalid"},
      {"signed for another path", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.target_uri = kIssuer + "/permission/x"});
       }, "signature is invalid"},
      {"created 61 s ago", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.created_offset = -61, .nonce = "old"});
       }, "created"},
      {"created 61 s ahead", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.created_offset = 61, .nonce = "new"});
       }, "created"},
      {"created 31 s ago", [&] {
         // With the 61 s case alone a window of a full minute would pass; this one holds the
         // accepted age below 31 s.
         return signedRequest(id, "POST", "/permission", ok_body, {.created_offset = -31, .nonce = "older"});
       }, "created"},
      {"created 6 s ahead", [&] {
         // The allowance for clocks running ahead is narrower than the one for age: 6 s is already
         // too much.
         return signedRequest(id, "POST", "/permission", ok_body, {.created_offset = 6, .nonce = "newer"});
       }, "created"},
      {"digest of another body", [&] {
         return signedRequest(id, "POST", "/permission", ok_body, {.nonce = "d", .digest_body = "{}"});
       }, "does not match"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the call count and the remembered signatures of one case
    // out of the next.
    Rig rig;
    rig.decision.allow = true;
    auto res = rig.call(c.make());
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(body(res)["error"], "unauthorized") << c.name;
    EXPECT_NE(body(res)["reason"].get<std::string>().find(c.want), std::string::npos)
        << c.name << ": " << res.body;
    EXPECT_EQ(rig.permission_calls, 0) << c.name;
  }
}

TEST(AgentProtocolServer, ReplayedSignatureIsRefused) {
  Rig rig;
  rig.decision.allow = true;
  const auto id = agent();
  auto r = signedRequest(id, "POST", "/permission", R"({"scope":"exec","target":"/bin/x"})");
  EXPECT_EQ(rig.call(r).status, 200);
  // The very same request, token, nonce and signature included, so nothing but the server's memory
  // of the first call can refuse it.
  auto again = rig.call(r);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find("already used"), std::string::npos);
  EXPECT_EQ(rig.permission_calls, 1);
}

// One local user signing requests as fast as it can fills only its own
// share of the replay cache: its agents are refused for a while, another
// user's are not.
TEST(AgentProtocolServer, AUserFillingTheReplayCacheRefusesOnlyItself) {
  Rig rig;
  rig.decision.allow = true;
  // The limits are set so that only the one per uid can bite: the flood stays under 16 for each
  // key, and 64 leaves room for the other callers.
  rig.s.replays().SetLimits({.capacity = 64, .per_uid = 16, .per_key = 16});
  const std::string ok_body = R"({"scope":"exec","target":"/bin/x"})";
  const auto flooder = agent(3), flooder2 = agent(4), victim = agent();
  auto as = [](Request r, int64_t uid) {
    r.caller_uid = uid;
    return r;
  };
  int refused = 0;
  std::string why;
  for (int i = 0; i < 40; ++i) {
    // Two keys take turns under one uid, which shows that changing keys does not buy a user a
    // larger share.
    const auto& who = i % 2 ? flooder : flooder2;
    auto res = rig.call(as(signedRequest(who, "POST", "/permission", ok_body, {.nonce = "f" + std::to_string(i)}), 1000));
    if (res.status == 401) {
      ++refused;
      why = body(res)["reason"];
    }
  }
  // Requests 0 to 15 are accepted, eight from each key, and the remaining 24 are refused. No key
  // has reached its own 16 by then, so the refusals come from the uid's limit.
  EXPECT_EQ(refused, 40 - 16);
  EXPECT_NE(why.find("too many signed requests from uid 1000"), std::string::npos) << why;
  EXPECT_EQ(rig.s.replays().SizeOf(1000), 16u);
  // Another user's agent, and an unidentified caller, are served.
  for (int64_t uid : {int64_t{0}, int64_t{-1}}) {
    // Both calls use the victim's key, so the uid is put into the nonce, v0 and v-1, to keep the
    // second from being a replay.
    auto res = rig.call(as(signedRequest(victim, "POST", "/permission", ok_body, {.nonce = "v" + std::to_string(uid)}), uid));
    EXPECT_EQ(res.status, 200) << uid << ": " << res.body;
  }
  // Sixteen accepted flood requests and the two from the other callers; refused ones never add to
  // the count.
  EXPECT_EQ(rig.permission_calls, 16 + 2);
}

TEST(AgentProtocolServer, PermissionReplies) {
  const auto id = agent();
  struct Case {
    const char* name;
    std::string body;
    PermissionDecision decision;
    int want_status;
    std::string want_error;
    std::string want_reason;
    // False for bodies that must be turned away before on_permission is asked.
    bool reaches = true;
  } cases[] = {
      {"empty target", R"({"scope":"exec","target":""})", {}, 400, "invalid_request", "scope and target are required",
       false},
      {"not JSON", "{", {}, 400, "invalid_request", "body is not a JSON object", false},
      {"pid not an integer", R"({"scope":"exec","target":"/x","pid":"1"})", {}, 400, "invalid_request",
       "pid: expected an unsigned 32-bit integer", false},
      {"negative pid", R"({"scope":"exec","target":"/x","pid":-5})", {}, 400, "invalid_request",
       "pid: expected an unsigned 32-bit integer", false},
      {"over-long scope", R"({"scope":")" + std::string(300, 's') + R"(","target":"/x"})", {}, 400, "invalid_request",
       "scope is longer than 256 bytes", false},
      {"refused", R"({"scope":"exec","target":"/x"})", {.reason = "policy.deny:r"}, 403, "denied", "policy.deny:r"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // A decision that neither allows nor defers is a refusal, and its reason is passed on to the
    // agent unchanged.
    rig.decision = c.decision;
    auto res = rig.call(signedRequest(id, "POST", "/permission", c.body));
    EXPECT_EQ(res.status, c.want_status) << c.name << ": " << res.body;
    EXPECT_EQ(header(res, "Content-Type"), "application/json") << c.name;
    EXPECT_EQ(body(res)["error"], c.want_error) << c.name;
    EXPECT_EQ(body(res).value("reason", ""), c.want_reason) << c.name;
    EXPECT_EQ(rig.permission_calls, c.reaches ? 1 : 0) << c.name;
  }
  // A body over the limit is refused without reaching the callback.
  Rig rig;
  // The text around the filler adds 28 bytes, so the body is just over kMaxBodyBytes. It is signed
  // and digested correctly, leaving its size as the only ground for refusal.
  std::string big = R"({"scope":"exec","target":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  auto res = rig.call(signedRequest(id, "POST", "/permission", big));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(rig.permission_calls, 0);
  // Without a handler.
  Rig bare;
  // The request is valid and signed, so a missing handler is reported as a server error and not as
  // a denial.
  bare.s.on_permission = nullptr;
  res = bare.call(signedRequest(id, "POST", "/permission", R"({"scope":"exec","target":"/x"})"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(body(res)["reason"], "no permission handler configured");
}

TEST(AgentProtocolServer, TokenClaimsAndLifetimes) {
  const auto id = agent();
  struct Case {
    base::Duration ttl;
    // Bounds for expires_in, one second apart because the clock may tick between minting the token
    // and computing the time left.
    int64_t lo, hi;
  } cases[] = {{base::Duration::zero(), 3599, 3600}, {std::chrono::seconds(60), 59, 60}};
  for (const auto& c : cases) {
    Rig rig;
    rig.decision.allow = true;
    // A zero ttl stands for the default of one hour, 3600 s, not for a token that has already
    // expired.
    rig.decision.ttl = c.ttl;
    auto res = rig.call(signedRequest(id, "POST", "/permission",
                                      R"({"scope":"file.write","target":"/tmp/a","justification":"why","pid":42})"));
    ASSERT_EQ(res.status, 200) << res.body;
    auto j = body(res);
    EXPECT_GE(j["expires_in"].get<int64_t>(), c.lo);
    EXPECT_LE(j["expires_in"].get<int64_t>(), c.hi);
    EXPECT_EQ(j["scope"], "file.write");
    EXPECT_EQ(rig.seen.pid, 42);
    EXPECT_EQ(rig.seen.justification, "why");
    EXPECT_EQ(rig.seen.agent.sub, "demo@host");
    auto tok = ParseCompact(j["auth_token"].get<std::string>());
    ASSERT_TRUE(tok);
    auto hdr = Json::parse(tok->header_json);
    EXPECT_EQ(hdr["typ"], "aa-auth+jwt");
    EXPECT_EQ(hdr["alg"], "EdDSA");
    // The same thumbprint is published as kid in the key set, which lets a receiver find the key
    // for this token.
    EXPECT_EQ(hdr["kid"], Thumbprint(rig.s.signing_pub));
    // Verified over the encoded text as it was sent; JSON parsed and written again might differ in
    // its bytes.
    EXPECT_TRUE(crypto::Ed25519Verify(rig.s.signing_pub, tok->signing_input, tok->signature));
    auto cl = Json::parse(tok->claims_json);
    EXPECT_EQ(cl["dwk"], "aauth-person.json");
    EXPECT_EQ(cl["agent"], "demo@host");
    EXPECT_EQ(cl["iss"], kIssuer);
    EXPECT_EQ(cl["sub"], "user");
    EXPECT_EQ(cl["aud"], Json::array({"/tmp/a"}));
    // The confirmation key is the agent's own, not the server's, which ties the token to the key
    // that signed the request.
    EXPECT_EQ(cl["cnf"]["jwk"]["x"], B64Url(id.key.public_key));
    // Both times come from the same token, so the difference is exact and needs no tolerance,
    // unlike expires_in.
    EXPECT_EQ(cl["exp"].get<int64_t>() - cl["iat"].get<int64_t>(),
              c.ttl == base::Duration::zero() ? 3600 : 60);
  }
}

TEST(AgentProtocolServer, ReadyClaimsAreSignedAsGiven) {
  Rig rig;
  rig.decision.allow = true;
  const int64_t exp = base::UnixSeconds(base::Now()) + 100;
  rig.decision.claims = R"({"scope":"narrower","exp":)" + std::to_string(exp) + "}";
  auto res = rig.call(signedRequest(agent(), "POST", "/permission", R"({"scope":"exec","target":"/x"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res)["scope"], "narrower");
  // From the given exp, not the 60 s default, whatever time the call took.
  EXPECT_GT(body(res)["expires_in"].get<int64_t>(), 60);
  EXPECT_LE(body(res)["expires_in"].get<int64_t>(), 100);
  // Compares the whole claims object, so a claim the server added on its own, such as iss or aud,
  // would fail the test.
  EXPECT_EQ(claimsOf(body(res)["auth_token"]), Json::parse(rig.decision.claims));
  // Claims without an exp or a scope are answered with 500; no token is issued from them.
  rig.decision.claims = "{}";
  Signing s;
  // Same agent and same Rig as before, so with the default nonce this request could be refused as
  // a replay before the claims are looked at.
  s.nonce = "second";
  EXPECT_EQ(rig.call(signedRequest(agent(), "POST", "/permission", R"({"scope":"exec","target":"/x"})", s)).status, 500);
}

TEST(AgentProtocolServer, PendingRoutes) {
  const auto id = agent();
  int n = 0;
  // The counter n lives outside the lambda and runs on through all blocks, so no two polls share a
  // nonce even when they go to the same Rig.
  auto poll = [&](Rig& rig, const std::string& method, const std::string& pid) {
    Signing s;
    s.nonce = "poll-" + std::to_string(++n);
    return rig.call(signedRequest(id, method, "/permission/pending/" + pid, "", s));
  };
  {
    Rig rig;
    rig.decision.deferred = true;
    // The Location header is built from this id and the issuer, and names the path the agent polls
    // next.
    rig.decision.pending_id = "abc_123";
    auto res = rig.call(signedRequest(id, "POST", "/permission", R"({"scope":"exec","target":"/x"})"));
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "{\"status\":\"pending\"}\n");
    EXPECT_EQ(header(res, "Location"), kIssuer + "/permission/pending/abc_123");
    EXPECT_EQ(header(res, "Retry-After"), "2");
  }
  // The status text chosen by the callback picks the reply: pending gives 202, denied 403,
  // notfound 404 and approved 200 with a token.
  struct Case {
    const char* name;
    PendingDecision d;
    int want;
  } cases[] = {
      {"still pending", {.status = "pending"}, 202},
      {"denied", {.status = "denied", .reason = "pending-cancelled"}, 403},
      {"not found", {.status = "notfound"}, 404},
      {"approved", {.status = "approved", .scope = "exec", .target = "/x", .ttl = std::chrono::seconds(60)}, 200},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.pending = c.d;
    auto res = poll(rig, "GET", "id1");
    EXPECT_EQ(res.status, c.want) << c.name << ": " << res.body;
    // A poll that is still pending repeats both headers, so a client can go on from the latest
    // reply alone.
    if (c.want == 202) {
      EXPECT_EQ(header(res, "Retry-After"), "2");
      EXPECT_EQ(header(res, "Location"), kIssuer + "/permission/pending/id1");
    }
    if (c.want == 403) {
      EXPECT_EQ(body(res)["reason"], "pending-cancelled");
    }
    if (c.want == 200) {
      EXPECT_EQ(body(res)["expires_in"], 60);  // the lifetime, not the time left
      // A poll has no body to name a target, so the audience has to come from the callback's
      // decision.
      EXPECT_EQ(claimsOf(body(res)["auth_token"])["aud"], Json::array({"/x"}));
    }
  }
  Rig rig;
  EXPECT_EQ(poll(rig, "DELETE", "id1").status, 204);
  // The callback's answer decides between 204, cancelled, and 404, nothing to cancel.
  rig.cancelled = false;
  EXPECT_EQ(poll(rig, "DELETE", "id1").status, 404);
  EXPECT_EQ(poll(rig, "GET", "bad%2Fid").status, 404);
  rig.s.on_pending = nullptr;
  rig.s.on_pending_cancel = nullptr;
  // Missing pending handlers give 501, whereas a missing permission handler gives 500.
  EXPECT_EQ(poll(rig, "GET", "id1").status, 501);
  EXPECT_EQ(poll(rig, "DELETE", "id1").status, 501);
  // Unsigned polls never reach the callbacks.
  Rig unsigned_rig;
  // Has neither headers nor a read_body function, so the refusal must come before the server tries
  // to read a body.
  Request bare{.method = "GET", .path = "/permission/pending/id1", .target = "/permission/pending/id1"};
  EXPECT_EQ(unsigned_rig.call(bare).status, 401);
  EXPECT_EQ(unsigned_rig.permission_calls, 0);
}

TEST(AgentProtocolServer, MetadataAndKeySet) {
  Rig rig;
  // Sent without token or signature: metadata and key set have to be readable by anyone who wants
  // to verify a token.
  auto meta = rig.call({.method = "GET", .path = "/.well-known/aauth-person.json"});
  EXPECT_EQ(body(meta), Json::parse(R"({"issuer":"http://127.0.0.1:7421","jwks_uri":"http://127.0.0.1:7421/jwks.json",
                                       "permission_endpoint":"http://127.0.0.1:7421/permission"})"));
  auto keys = body(rig.call({.method = "GET", .path = "/jwks.json"}))["keys"];
  // Stops the test here if the set is empty, since the lines below index the first key.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["kty"], "OKP");
  EXPECT_EQ(keys[0]["crv"], "Ed25519");
  EXPECT_EQ(keys[0]["x"], B64Url(rig.s.signing_pub));
  EXPECT_EQ(keys[0]["kid"], Thumbprint(rig.s.signing_pub));
  EXPECT_EQ(keys[0]["alg"], "EdDSA");
  EXPECT_EQ(keys[0]["use"], "sig");
}

}  // namespace
}  // namespace quorvance::aauth::server
