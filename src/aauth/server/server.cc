/*
 * Answers the person server's routes. Handle picks the route: the two discovery documents need no
 * signature, while the permission, poll and cancel routes call Verify first and hand the verified
 * agent to a callback, whose decision becomes a token, a refusal or a pending reply. Verify
 * records each accepted signature in the replay cache, the state kept between requests. The issuer
 * is used for checking signatures, for the Location of pending replies and in minted tokens, so it
 * must be the address that agents really sign for.
 */
#include "aauth/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include "base/jsonlib.h"

#include "base/json.h"

namespace quorvance::aauth::server {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPendingPrefix = "/permission/pending/";
// These limits count bytes, not characters, and are inclusive: a scope of 256 bytes passes and one
// of 257 is refused.
constexpr size_t kMaxScopeBytes = 256;
constexpr size_t kMaxTargetBytes = 4096;
constexpr size_t kMaxJustificationBytes = 8192;
constexpr size_t kMaxPendingIDBytes = 64;

Response jsonReply(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
  return r;
}

// An empty reason is left out of the object, so a plain 404 is just {"error":"not_found"}.
Response errorReply(int status, std::string_view error, std::string_view reason = {}) {
  base::JsonWriter w;
  w.BeginObject().Member("error", error);
  if (!reason.empty()) w.Member("reason", reason);
  w.EndObject();
  return jsonReply(status, w.Take());
}

// The id goes into the URL unescaped, so callers must have passed it through validPendingID. The
// Location is absolute because it starts with the issuer.
Response pendingReply(const std::string& issuer, const std::string& id) {
  Response r = jsonReply(202, R"({"status":"pending"})");
  r.headers.emplace_back("Location", issuer + std::string(kPendingPrefix) + id);
  r.headers.emplace_back("Retry-After", "2");
  return r;
}

// The one value of a field; an error when it is absent (empty) or repeated.
base::Result<std::string> single(const Request& req, std::string_view name) {
  // Kept optional so that a field that is present but empty still counts: an empty value followed
  // by a second one is reported as repeated, not read as the second.
  std::optional<std::string> v;
  for (const auto& [k, val] : req.headers) {
    if (k != name) continue;
    if (v) return base::Fail(fmt::format("{} is repeated", name));
    v = val;
  }
  if (!v) return std::string();
  // Field values are compared without their surrounding white space.
  size_t b = v->find_first_not_of(" \t");
  size_t e = v->find_last_not_of(" \t");
  // A value of only blanks has no first character to keep and becomes empty, the same as an absent
  // field. For " ab" b is 1 and e is 2, so two characters are taken.
  return b == std::string::npos ? std::string() : v->substr(b, e - b + 1);
}

// Only letters, digits, '-' and '_' pass, so an id stays a single path segment and cannot add a
// line to the Location header. The unsigned char matters: isalnum is undefined for negative
// values.
bool validPendingID(std::string_view id) {
  if (id.empty() || id.size() > kMaxPendingIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Drops the fraction: 1.9 s gives 1.
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// Must be kept in step with Handle. A pending path matches by prefix alone, even with an empty id;
// the id itself is checked later and answered with 404.
bool Server::Serves(std::string_view method, std::string_view path) {
  if (method == "GET" && (path == "/.well-known/aauth-person.json" || path == "/jwks.json")) return true;
  if (method == "POST" && path == "/permission") return true;
  if ((method == "GET" || method == "DELETE") && path.starts_with(kPendingPrefix)) return true;
  return false;
}

// Checks run in a fixed order: sizes, token, signature headers, covered components, time window,
// signature, nonce, and the body last. The body is therefore read only for a caller whose
// signature holds. The caller's string is written only on success, and a null pointer discards the
// body.
base::Result<AgentClaims> Server::Verify(const Request& req, std::string* body) {
  size_t header_bytes = 0;
  for (const auto& [k, v] : req.headers) header_bytes += k.size() + v.size() + 4;
  if (header_bytes > kMaxHeaderBytes) return base::Fail(fmt::format("headers are larger than {} bytes", kMaxHeaderBytes));
  auto token = single(req, "agent-token");
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return base::Fail("missing agent-token");
  if (token->size() > kMaxAgentTokenBytes) return base::Fail(fmt::format("agent-token is larger than {} bytes", kMaxAgentTokenBytes));
  // One reading of the clock serves the token, the signature window and the cache, so they cannot
  // disagree about the time within a request.
  const base::Time t = now();
  auto claims = VerifyAgentToken(*token, issuer, t);
  if (!claims) return base::Wrap(claims.error(), "agent-token");

  auto sig_input = single(req, "signature-input");
  auto sig = single(req, "signature");
  if (!sig_input) return std::unexpected(sig_input.error());
  if (!sig) return std::unexpected(sig.error());
  auto parsed = ParseSignatureHeaders(*sig_input, *sig);
  if (!parsed) return std::unexpected(parsed.error());
  const SignatureParams& p = parsed->params;
  // Ties the signature to the key named in the token; that key, from the verified claims, is the
  // one used to check the signature below.
  if (p.keyid != claims->thumbprint) return base::Fail("signature keyid is not the thumbprint of the token's key");

  ComponentValues values;
  values["@method"] = req.method;
  // Signed for this server and this route: a signature made for another
  // host or path does not verify here.
  values["@target-uri"] = issuer + req.target;
  for (const auto& c : p.components) {
    if (c.starts_with("@")) {
      // The two accepted derived components already have values taken from this request. Another
      // name starting with '@' would have none, so it is refused.
      if (c != "@method" && c != "@target-uri") return base::Fail("component " + c + " is not accepted");
      continue;
    }
    auto v = single(req, c);
    if (!v) return std::unexpected(v.error());
    if (v->empty()) return base::Fail("covered field " + c + " is missing");
    values[c] = *v;
  }
  auto covers = [&](std::string_view c) { return std::find(p.components.begin(), p.components.end(), c) != p.components.end(); };
  // The signer chooses which components it covers, so the required ones are demanded here. A part
  // left out could be changed without breaking the signature.
  for (std::string_view c : {"@method", "@target-uri", "agent-token"}) {
    if (!covers(c)) return base::Fail(fmt::format("signature does not cover {}", c));
  }
  // The signature covers header fields, not the body itself. The digest is what links the two, so
  // a request with a body must cover it.
  if (req.has_body && !covers("content-digest")) return base::Fail("signature does not cover content-digest");

  const int64_t secs = base::UnixSeconds(t);
  // Both ends are inclusive: a signature exactly at the maximum age is still accepted. An expires
  // time equal to the current second, by contrast, already counts as expired.
  if (p.created > secs + wholeSeconds(kSignatureMaxAhead) || p.created < secs - wholeSeconds(kSignatureMaxAge)) {
    return base::Fail("signature created is outside the allowed window");
  }
  if (p.expires && *p.expires <= secs) return base::Fail("signature has expired");

  auto text = SignatureBase(values, p.components, parsed->params_text);
  if (!text) return std::unexpected(text.error());
  if (!crypto::Ed25519Verify(claims->public_key, *text, parsed->signature)) return base::Fail("signature is invalid");

  // Only a verified signature takes a place in the cache, charged to its
  // caller, and keeps it only until the signature stops being fresh.
  int64_t stale = p.created + wholeSeconds(kSignatureMaxAge);
  // The earlier limit wins. With created 1000, expires 1030 and a maximum age above 30 s, stale is
  // 1030 and the entry is held until 1031. The extra second is needed because a signature exactly
  // at its maximum age still passes, so its entry must outlive that second.
  if (p.expires) stale = std::min(stale, *p.expires);
  // This comes before the body is read, so a request later refused for its body or its JSON has
  // already used its nonce and must be signed again.
  if (auto st = replays_.Insert(req.caller_uid, claims->thumbprint, p.nonce,
                                base::Time(std::chrono::seconds(stale)) + std::chrono::seconds(1), t);
      !st) {
    return std::unexpected(st.error());
  }

  std::string got;
  if (req.has_body) {
    if (!req.read_body) return base::Fail("cannot read the body");
    auto b = req.read_body(kMaxBodyBytes);
    // Passed on unwrapped, so that permission can recognise kErrBodyTooLarge and answer 413
    // instead of 401.
    if (!b) return std::unexpected(b.error());
    got = std::move(*b);
  }
  // A covered digest is checked even when there is no body; it must then match the empty string.
  if (covers("content-digest")) {
    if (auto st = CheckContentDigest(values["content-digest"], got); !st) return std::unexpected(st.error());
  }
  if (body) *body = std::move(got);
  return claims;
}

// Builds and signs the claims of a token tied to the agent: cnf carries the agent's public key,
// and aud is a list holding the one target. A ttl of zero or less becomes 3600 s, and *exp is set
// before signing, so with iat 1000 and a ttl of 60 s it is 1060.
base::Result<std::string> Server::mint(const AgentClaims& agent, const std::string& scope, const std::string& target,
                                       base::Duration ttl, base::Time iat, base::Time* exp) {
  if (ttl <= base::Duration::zero()) ttl = std::chrono::seconds(3600);
  const int64_t i = base::UnixSeconds(iat);
  const int64_t e = i + wholeSeconds(ttl);
  *exp = base::Time(std::chrono::seconds(e));
  base::JsonWriter w;
  w.BeginObject()
      .Member("dwk", "aauth-person.json")
      .Member("agent", agent.sub)
      .Member("scope", scope)
      .Key("cnf")
      .BeginObject()
      .Key("jwk")
      .BeginObject()
      .Member("kty", "OKP")
      .Member("crv", "Ed25519")
      .Member("x", B64Url(agent.public_key))
      .EndObject()
      .EndObject()
      .Member("iss", issuer)
      .Member("sub", "user")
      .Key("aud")
      .BeginArray()
      .String(target)
      .EndArray()
      .Member("iat", i)
      .Member("exp", e)
      .EndObject();
  // The kid is the same thumbprint that /jwks.json publishes, which lets a verifier find the right
  // key.
  std::string header = R"("typ":"aa-auth+jwt","kid":)" + base::JsonString(Thumbprint(signing_pub));
  return SignCompact(header, w.Take(), signing_key);
}

Response Server::Handle(const base::Context& ctx, const Request& req) {
  if (req.method == "GET" && req.path == "/.well-known/aauth-person.json") {
    base::JsonWriter w;
    w.BeginObject()
        .Member("issuer", issuer)
        .Member("jwks_uri", issuer + "/jwks.json")
        .Member("permission_endpoint", issuer + "/permission")
        .EndObject();
    return jsonReply(200, w.Take());
  }
  if (req.method == "GET" && req.path == "/jwks.json") {
    base::JsonWriter w;
    w.BeginObject().Key("keys").BeginArray().BeginObject();
    w.Member("kty", "OKP").Member("crv", "Ed25519").Member("x", B64Url(signing_pub));
    w.Member("kid", Thumbprint(signing_pub)).Member("alg", "EdDSA").Member("use", "sig");
    w.EndObject().EndArray().EndObject();
    return jsonReply(200, w.Take());
  }
  if (req.method == "POST" && req.path == "/permission") return permission(ctx, req);
  if (req.path.starts_with(kPendingPrefix)) {
    // The rest of the path is taken as it is and may be empty or contain slashes; pending and
    // cancel check it. Methods other than GET and DELETE fall through to the 404.
    std::string id = req.path.substr(kPendingPrefix.size());
    if (req.method == "GET") return pending(ctx, req, id);
    if (req.method == "DELETE") return cancel(ctx, req, id);
  }
  return errorReply(404, "not_found");
}

// Each stage can end the request: verification (401 or 413), parsing (400), then the callback's
// decision (202, 403 or 200). The callback sees only verified agents and fields within their
// limits.
Response Server::permission(const base::Context& ctx, const Request& req) {
  std::string body;
  auto agent = Verify(req, &body);
  if (!agent) {
    if (agent.error().Is(kErrBodyTooLarge)) {
      return errorReply(413, "invalid_request", fmt::format("request body is larger than {} bytes", kMaxBodyBytes));
    }
    if (log) log->Warn("auth failed", {base::ErrAttr(agent.error())});
    return errorReply(401, "unauthorized", agent.error().message());
  }
  PermissionContext pc;
  pc.agent = *agent;
  pc.raw = &req;
  {
    // Parsing without exceptions turns bad input, an empty body included, into a discarded value
    // that is tested next.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errorReply(400, "invalid_request", "body is not a JSON object");
    // Returns the complaint, or nothing when the field is fine. A missing or null field leaves the
    // destination empty, which is allowed for justification but refused below for scope and
    // target.
    auto text = [&](const char* key, std::string* dst, size_t max) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) return fmt::format("{}: expected a string", key);
      *dst = it->get<std::string>();
      if (dst->size() > max) return fmt::format("{} is longer than {} bytes", key, max);
      return std::nullopt;
    };
    // The list is built before the loop starts, so all three fields are read, and the first
    // complaint in this order is the one reported.
    for (auto why : {text("scope", &pc.scope, kMaxScopeBytes), text("target", &pc.target, kMaxTargetBytes),
                     text("justification", &pc.justification, kMaxJustificationBytes)}) {
      if (why) return errorReply(400, "invalid_request", *why);
    }
    if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
      // Accepts 0 to 4294967295. An unsigned value above the int64 range turns negative in the
      // conversion and is refused by the same test. A missing pid stays 0.
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > UINT32_MAX) {
        return errorReply(400, "invalid_request", "pid: expected an unsigned 32-bit integer");
      }
      pc.pid = it->get<int64_t>();
    }
  }
  if (pc.scope.empty() || pc.target.empty()) return errorReply(400, "invalid_request", "scope and target are required");
  if (!on_permission) return errorReply(500, "server_error", "no permission handler configured");
  PermissionDecision d = on_permission(ctx, pc);
  // Looked at before allow, so a deferred decision gives 202 whatever allow says. A bad id here
  // came from the callback, not the agent, hence 500 and not 400.
  if (d.deferred) {
    if (!validPendingID(d.pending_id)) return errorReply(500, "server_error", "invalid pending id");
    return pendingReply(issuer, d.pending_id);
  }
  if (!d.allow) return errorReply(403, "denied", d.reason);
  base::Time exp;
  std::string scope = pc.scope;
  base::Result<std::string> token;
  if (!d.claims.empty()) {
    // Ready claims are signed as given; their exp and scope answer.
    Json c = Json::parse(d.claims, nullptr, false);
    // An integer exp is required because expires_in is worked out from it. The original text is
    // what gets signed, not the parsed copy, and no claims are added to it.
    if (c.is_discarded() || !c.is_object() || !c.contains("exp") || !c["exp"].is_number_integer()) {
      return errorReply(500, "server_error", "invalid claims");
    }
    exp = base::Time(std::chrono::seconds(c["exp"].get<int64_t>()));
    if (c.contains("scope") && c["scope"].is_string()) scope = c["scope"].get<std::string>();
    token = SignCompact(R"("typ":"aa-auth+jwt","kid":)" + base::JsonString(Thumbprint(signing_pub)), d.claims,
                        signing_key);
  } else {
    token = mint(pc.agent, pc.scope, pc.target, d.ttl, now(), &exp);
  }
  if (!token) return errorReply(500, "server_error", token.error().message());
  // Ready claims may carry an exp that has already passed; the answer is then 0, not a negative
  // number.
  const int64_t left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(exp - now()).count());
  base::JsonWriter w;
  w.BeginObject().Member("auth_token", *token).Member("expires_in", left).Member("scope", scope).EndObject();
  return jsonReply(200, w.Take());
}

// Verifies each poll anew, so every poll needs its own nonce. The callback gets the agent together
// with the id, and an approved token is bound to the key of the agent that polls.
Response Server::pending(const base::Context& ctx, const Request& req, const std::string& id) {
  auto agent = Verify(req, nullptr);
  if (!agent) return errorReply(401, "unauthorized", agent.error().message());
  if (!on_pending) return errorReply(501, "not_implemented", "deferred decisions not enabled");
  if (!validPendingID(id)) return errorReply(404, "not_found");
  PendingDecision d = on_pending(ctx, PendingContext{*agent, id, &req});
  if (d.status == "denied") return errorReply(403, "denied", d.reason);
  if (d.status == "notfound") return errorReply(404, "not_found");
  if (d.status != "approved") return pendingReply(issuer, id);
  // The default is applied here as well as in mint because expires_in below is taken from ttl.
  // Without it, a zero ttl would announce 0 seconds for a token that lasts 3600.
  base::Duration ttl = d.ttl > base::Duration::zero() ? d.ttl : std::chrono::seconds(3600);
  base::Time exp;
  auto token = mint(*agent, d.scope, d.target, ttl, now(), &exp);
  if (!token) return errorReply(500, "server_error", token.error().message());
  base::JsonWriter w;
  w.BeginObject().Member("auth_token", *token).Member("expires_in", wholeSeconds(ttl)).Member("scope", d.scope).EndObject();
  return jsonReply(200, w.Take());
}

// A false from the callback gives the same 404 as a malformed id. Success is built without
// jsonReply because a 204 carries no body.
Response Server::cancel(const base::Context& ctx, const Request& req, const std::string& id) {
  auto agent = Verify(req, nullptr);
  if (!agent) return errorReply(401, "unauthorized", agent.error().message());
  if (!on_pending_cancel) return errorReply(501, "not_implemented", "deferred decisions not enabled");
  if (!validPendingID(id)) return errorReply(404, "not_found");
  if (!on_pending_cancel(ctx, PendingContext{*agent, id, &req})) return errorReply(404, "not_found");
  Response r;
  r.status = 204;
  return r;
}

}  // namespace quorvance::aauth::server
