#pragma once
// The tool invoker over the broker's intent routes. Calls are made on behalf
// of one process (the caller's own), by which the broker finds the session.

#include <chrono>
#include <string>

#include "intent/intent.h"

namespace quorvance::intent {

inline constexpr std::string_view kDefaultBrokerURL = "http://127.0.0.1:7421";
// Long enough to wait for an operator.
inline constexpr base::Duration kInvokerTimeout = std::chrono::seconds(1800);
// Largest reply read from the broker.
inline constexpr size_t kMaxReplyBytes = 8 << 20;

class HTTPInvoker : public ToolInvoker {
 public:
  HTTPInvoker(std::string broker_url, int64_t pid, base::Duration timeout = kInvokerTimeout)
      : broker_url_(std::move(broker_url)), pid_(pid), timeout_(timeout) {}

  base::Result<Intent> Declare(const base::Context& ctx, const DeclareIntentInput& in) override;
  base::Result<QueryPolicyOutput> QueryPolicy(const base::Context& ctx) override;
  base::Result<ApprovalResult> RequestApproval(const base::Context& ctx, const RequestApprovalInput& in) override;

 private:
  // The reply body of a 2xx answer.
  base::Result<std::string> call(const std::string& method, const std::string& path, const std::string& query,
                                 const std::string& body);
  std::string broker_url_;
  int64_t pid_;
  base::Duration timeout_;
};

}  // namespace quorvance::intent
