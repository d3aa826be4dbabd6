#pragma once
// The agent side of the agent permission protocol: asks the person server
// for a permission in a request signed with the agent's own key, follows a
// pending answer until it settles, and returns the token or the refusal.

#include <string>

#include "aauth/aauth.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::aauth::client {

struct PermissionResult {
  bool approved = false;
  std::string auth_token;
  std::string scope;
  base::Duration expires_in{};
  int status_code = 0;
  std::string error;
  std::string reason;
};

// How long the client waits between polls: the reply's Retry-After clamped
// to 1..60 s, 5 s when it has none or it is not a number of seconds.
base::Duration RetryAfter(std::string_view header);

class Client {
 public:
  // base: the person server's address ("http://127.0.0.1:7421"); route paths
  // are appended to it unchanged.
  Client(std::string base, AgentIdentity agent, base::Duration timeout = std::chrono::seconds(300))
      : base_(std::move(base)), agent_(std::move(agent)), timeout_(timeout) {}

  // A refusal is a result with approved false; errors are for requests that
  // could not be made, signed, sent, followed or decoded.
  base::Result<PermissionResult> RequestPermission(const base::Context& ctx, const std::string& scope,
                                                   const std::string& target, const std::string& justification,
                                                   int64_t pid);
  // The person server's public key (jwk x) from its key set.
  base::Result<std::string> PSPublicKey(const base::Context& ctx);

 private:
  struct Reply;
  base::Result<Reply> send(const base::Context& ctx, const std::string& method, const std::string& url,
                           const std::string& body);

  std::string base_;
  AgentIdentity agent_;
  base::Duration timeout_;
};

}  // namespace quorvance::aauth::client
