#pragma once
// The person-server side of the agent permission protocol: verifies an
// agent's signed request, hands the question to the callbacks and answers
// with a signed permission token, a refusal or a pending reply to poll.
// Transport-neutral: the HTTP server that carries it identifies the caller
// and adapts its requests to Request.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aauth/aauth.h"
#include "base/context.h"
#include "base/log.h"

namespace quorvance::aauth::server {

// A body read failed because it is longer than the limit.
inline constexpr base::Sentinel kErrBodyTooLarge{"request body is too large"};
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request target as received: path and query
  // Field names in lower case, in arrival order, repeats kept.
  std::vector<std::pair<std::string, std::string>> headers;
  // Whether the request carries a body (a length above zero or chunks).
  bool has_body = false;
  // Reads the whole body, at most max bytes (kErrBodyTooLarge beyond);
  // called only once the signature has been verified.
  std::function<base::Result<std::string>(size_t max)> read_body;
  // The uid of the calling process, as the transport identified it; -1
  // when it could not.
  int64_t caller_uid = -1;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct PermissionContext {
  AgentClaims agent;
  std::string scope;
  std::string target;
  std::string justification;
  int64_t pid = 0;
  const Request* raw = nullptr;
};

struct PermissionDecision {
  bool allow = false;
  std::string reason;
  base::Duration ttl{};  // zero: 3600 s
  // A ready claims object (encoded JSON); empty: the server builds them.
  std::string claims;
  bool deferred = false;
  std::string pending_id;
};

struct PendingContext {
  AgentClaims agent;
  std::string id;
  const Request* raw = nullptr;
};

struct PendingDecision {
  std::string status;  // "approved", "denied", "notfound", anything else: pending
  std::string scope;
  std::string target;
  std::string reason;
  base::Duration ttl{};
};

class Server {
 public:
  std::string issuer;
  std::string signing_key;  // Ed25519 private key, 64 bytes
  std::string signing_pub;  // 32 bytes
  std::function<PermissionDecision(const base::Context&, const PermissionContext&)> on_permission;
  std::function<PendingDecision(const base::Context&, const PendingContext&)> on_pending;
  std::function<bool(const base::Context&, const PendingContext&)> on_pending_cancel;
  std::optional<base::Logger> log;
  // Replaces the system clock (tests).
  std::function<base::Time()> clock;

  // The routes this server answers, as (method, path prefix or path).
  static bool Serves(std::string_view method, std::string_view path);

  // Answers one request; ctx ends when the caller goes.
  Response Handle(const base::Context& ctx, const Request& req);

  // The verification every agent route makes, exposed for tests: the
  // verified claims, or the reason for a 401.
  base::Result<AgentClaims> Verify(const Request& req, std::string* body);

  ReplayCache& replays() { return replays_; }

 private:
  base::Time now() const { return clock ? clock() : base::Now(); }
  Response permission(const base::Context& ctx, const Request& req);
  Response pending(const base::Context& ctx, const Request& req, const std::string& id);
  Response cancel(const base::Context& ctx, const Request& req, const std::string& id);
  base::Result<std::string> mint(const AgentClaims& agent, const std::string& scope, const std::string& target,
                                 base::Duration ttl, base::Time iat, base::Time* exp);

  ReplayCache replays_;
};

}  // namespace quorvance::aauth::server
