#pragma once
// Approval by the operator's paired devices: a prompt goes to the devices the
// session routes to, and the first answer without an error settles it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/log.h"

namespace quorvance::auth {

class NoiseBridgeApprover final : public Authenticator {
 public:
  // A null issuer makes an approver that is never available.
  explicit NoiseBridgeApprover(std::shared_ptr<RemotePromptIssuer> issuer, base::Logger log = base::Logger());

  bool Available() override;
  std::string Kind() const override { return std::string(kKindHardwareKey); }
  base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) override;

  // The prompts now open, in no fixed order.
  std::vector<PendingInfo> Pending() const;

 private:
  base::Result<RemotePromptOutcome> fanOut(const base::Context& ctx,
                                           const std::vector<std::shared_ptr<RemotePromptChannel>>& devices,
                                           const RemotePrompt& p);

  const std::shared_ptr<RemotePromptIssuer> issuer_;
  const base::Logger log_;
  mutable std::mutex pending_mu_;
  std::map<std::string, PendingInfo> pending_;  // guarded by pending_mu_
};

// An absent approver lists nothing.
std::vector<PendingInfo> Pending(const NoiseBridgeApprover* a);

}  // namespace quorvance::auth
