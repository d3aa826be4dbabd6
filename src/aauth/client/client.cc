/*
 * Asks a person server for permission on behalf of an agent and waits for the decision.
 * RequestPermission posts the request and, while the reply is 202, polls the address in Location
 * until a final status arrives or the context ends. POST and polls alike go through send, which
 * mints a token, signs the request with a new nonce and keeps to the context's deadline.
 * PSPublicKey is separate: it fetches the server's published key with a plain, unsigned request.
 */
#include "aauth/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include "base/jsonlib.h"

#include "base/json.h"
#include "crypto/crypto.h"
#include "net/http_client.h"

namespace quorvance::aauth::client {

namespace {

using Json = nlohmann::json;
constexpr size_t kMaxReplyBytes = 256 * 1024;
constexpr size_t kMaxLocationBytes = 2048;

// "scheme://authority/" of an address, lower-cased; empty when it has none.
std::string origin(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return {};
  size_t slash = url.find('/', s + 3);
  std::string o(url.substr(0, slash == std::string_view::npos ? url.size() : slash));
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o + "/";
}

// Stands in for an error text when the server's reply has none; an unlisted code such as 418
// becomes "HTTP 418".
std::string statusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return fmt::format("HTTP {}", code);
  }
}

}  // namespace

// Turns a Retry-After value into a wait of 1 to 60 s: "0" gives 1 s, "120" gives 60 s. Anything
// but plain digits, such as a missing header or an HTTP date, gives 5 s.
base::Duration RetryAfter(std::string_view h) {
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  // At most nine digits means at most 999999999, so stoll below can neither throw nor overflow.
  if (h.empty() || h.size() > 9 || !std::all_of(h.begin(), h.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::seconds(5);
  }
  // A server cannot make the agent spin or park it for long.
  return std::chrono::seconds(std::clamp<int64_t>(std::stoll(std::string(h)), 1, 60));
}

// What RequestPermission needs from a response. location and retry_after stay empty when the
// header is absent.
struct Client::Reply {
  int status = 0;
  std::string body;
  std::string location;
  std::string retry_after;
};

// Sends one signed request and returns the reply whatever its status; only a failure to mint, sign
// or exchange is an error.
base::Result<Client::Reply> Client::send(const base::Context& ctx, const std::string& method, const std::string& url,
                                         const std::string& body) {
  // Minted per request, so a long wait with many polls never runs into the expiry of an earlier
  // token.
  auto token = MintAgentToken(agent_, base::Now());
  if (!token) return base::Wrap(token.error(), "mint agent token");
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.max_response_bytes = kMaxReplyBytes;
  req.cancelled = [&ctx] { return ctx.Done(); };
  base::Duration limit = timeout_;
  // The smaller of the client's timeout and the time left wins: with a 10 s timeout and 3 s left
  // the limit is 3 s. A deadline already past gives zero or less and fails before anything is
  // sent.
  if (auto d = ctx.Deadline()) limit = std::min<base::Duration>(limit, *d - base::Clock::now());
  if (limit <= base::Duration::zero()) return base::Fail(ctx.Err().message().empty() ? "deadline exceeded" : ctx.Err().message());
  req.timeout = limit;

  // These values must equal what is sent: the same method, url and token strings go into the
  // request, and a difference would make the signature fail at the verifier.
  ComponentValues values{{"@method", method}, {"@target-uri", url}, {"agent-token", *token}};
  SignatureParams p;
  p.components = {"@method", "@target-uri", "agent-token"};
  // The signature covers the body only through this digest, so the digest must be a signed
  // component as well as a header. Polls are GETs with no body and leave it out.
  if (method == "POST") {
    values["content-digest"] = ContentDigest(body);
    p.components.push_back("content-digest");
    req.headers["Content-Type"] = "application/json";
    req.headers["Content-Digest"] = values["content-digest"];
  }
  p.created = base::UnixSeconds(base::Now());
  p.keyid = Thumbprint(agent_.key.public_key);
  p.alg = "ed25519";
  // The verifier accepts a nonce once per key, so each request, polls included, needs its own.
  p.nonce = B64Url(crypto::RandomBytes(16));
  auto signed_headers = SignRequest(values, p, agent_.key.private_key);
  if (!signed_headers) return base::Wrap(signed_headers.error(), "sign");
  req.headers["Agent-Token"] = *token;
  req.headers["Signature-Input"] = signed_headers->signature_input;
  req.headers["Signature"] = signed_headers->signature;

  auto resp = net::Do(req);
  if (!resp) return std::unexpected(resp.error());
  Reply r{resp->status, std::move(resp->body), {}, {}};
  if (auto it = resp->headers.find("location"); it != resp->headers.end()) r.location = it->second;
  if (auto it = resp->headers.find("retry-after"); it != resp->headers.end()) r.retry_after = it->second;
  return r;
}

// A refusal by the server is a result, not an error: status_code, error and reason describe it,
// and approved is set only for a 200. Errors are kept for failed exchanges, an unusable Location,
// an ended context and a malformed 200 body.
base::Result<PermissionResult> Client::RequestPermission(const base::Context& ctx, const std::string& scope,
                                                         const std::string& target, const std::string& justification,
                                                         int64_t pid) {
  base::JsonWriter w;
  w.BeginObject().Member("scope", scope).Member("target", target);
  if (!justification.empty()) w.Member("justification", justification);
  if (pid != 0) w.Member("pid", pid);
  w.EndObject();
  const std::string url = base_ + "/permission";
  auto reply = send(ctx, "POST", url, w.Take());
  if (!reply) return std::unexpected(reply.error());

  // Taken from the address first asked, not from the latest poll, so a chain of Locations cannot
  // drift to another server.
  const std::string home = origin(url);
  while (reply->status == 202) {
    const std::string& loc = reply->location;
    if (loc.empty()) return base::Fail("pending reply has no Location");
    // The poll carries a fresh signature: it goes only back to the server
    // that was asked.
    if (loc.size() > kMaxLocationBytes || origin(loc) != home ||
        std::any_of(loc.begin(), loc.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
      return base::Fail("pending reply's Location is not on the person server: " + loc.substr(0, 256));
    }
    // A true result means the context ended during the wait, so polling stops here.
    if (ctx.WaitFor(RetryAfter(reply->retry_after))) {
      return base::Fail("waiting for the pending decision: " + ctx.Err().message());
    }
    // loc refers into reply. send is done with it before the assignment replaces reply, and the
    // next round binds it anew; it must not be used after this statement.
    reply = send(ctx, "GET", loc, "");
    if (!reply) return std::unexpected(reply.error());
  }

  PermissionResult out;
  out.status_code = reply->status;
  if (reply->status == 200) {
    Json j = Json::parse(reply->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Fail("decode permission response: not a JSON object");
    auto tok = j.find("auth_token");
    auto sc = j.find("scope");
    auto exp = j.find("expires_in");
    // auth_token is required, while scope and expires_in may be absent. Checking the types here
    // keeps the get calls below from throwing.
    if (tok == j.end() || !tok->is_string() || (sc != j.end() && !sc->is_string()) ||
        (exp != j.end() && !exp->is_number_integer())) {
      return base::Fail("decode permission response: unexpected member types");
    }
    out.approved = true;
    out.auth_token = tok->get<std::string>();
    if (sc != j.end()) out.scope = sc->get<std::string>();
    if (exp != j.end()) out.expires_in = std::chrono::seconds(exp->get<int64_t>());
    return out;
  }
  // Parsing is lenient for other statuses: a body that is not a JSON object is ignored, so a 502
  // with an HTML page yields the error "Bad Gateway".
  Json j = Json::parse(reply->body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) out.error = it->get<std::string>();
    if (auto it = j.find("reason"); it != j.end() && it->is_string()) out.reason = it->get<std::string>();
  }
  if (out.error.empty()) out.error = statusText(reply->status);
  return out;
}

// Returns x of the first listed key as the text the server sent, still encoded; a caller needing
// raw bytes must decode it.
base::Result<std::string> Client::PSPublicKey(const base::Context& ctx) {
  net::HttpRequest req;
  req.url = base_ + "/jwks.json";
  req.timeout = timeout_;
  req.max_response_bytes = kMaxReplyBytes;
  req.cancelled = [&ctx] { return ctx.Done(); };
  auto resp = net::Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("jwks fetch: {} {}", resp->status, statusText(resp->status)));
  Json j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("jwks: not a JSON object");
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_array()) return base::Fail("jwks: no key list");
  // front on an empty array is undefined, so this check must come first.
  if (keys->empty()) return base::Fail("jwks: empty key set");
  const Json& k = keys->front();
  // k is const, and indexing a const object by a missing name is undefined; contains has to
  // precede the lookup.
  if (!k.is_object() || !k.contains("x") || !k["x"].is_string()) return base::Fail("jwks: first key has no x");
  return k["x"].get<std::string>();
}

}  // namespace quorvance::aauth::client
