#pragma once
// The bridge's check before it forwards an approving answer: one hmac-secret
// call on the registered hardware key over a fresh random salt. Only the
// call's success counts; its output is thrown away. The PIN comes from the
// cache shared with the identity sealer, else from the prompter, and is kept
// only once the key has accepted it.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bridge/http.h"
#include "bridge/identity.h"

namespace quorvance::bridge {

inline constexpr auto kDefaultTapTimeout = std::chrono::seconds(90);

class ApprovalVerifier final : public Approver {
 public:
  // k.timeout bounds one tap; 0: kDefaultTapTimeout.
  explicit ApprovalVerifier(KeyAccess k) : k_(std::move(k)) {}
  base::Status VerifyApprove(const base::Context& ctx, const std::string& prompt_id) override;

 private:
  KeyAccess k_;
};

}  // namespace quorvance::bridge
