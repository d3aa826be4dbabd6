#pragma once
// The hardware-key approver: a prompt is approved by a touch of the
// operator's FIDO2 key, proven by the helper program's hmac-secret answer for
// the seal credential over a fresh salt. A touch carries no choice of
// verdict, so it always approves once. The key's PIN may be kept in memory
// for a while so the operator does not type it for every prompt.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/duration.h"
#include "base/time.h"
#include "seal/sealcred.h"
#include "sealbridge/client.h"

namespace quorvance::auth::hwkey {

// Never written anywhere; cleared when it expires or is invalidated.
class PINCache {
 public:
  explicit PINCache(base::Duration ttl, std::function<base::Time()> now = base::Now)
      : ttl_(ttl), now_(std::move(now)) {}
  ~PINCache();
  // The PIN while one is set and now is not after its expiry.
  std::optional<std::string> Get();
  void Set(const std::string& pin);
  void Invalidate();

 private:
  void clearLocked();
  const base::Duration ttl_;
  const std::function<base::Time()> now_;
  std::mutex mu_;
  std::string pin_;         // guarded by mu_
  base::Time expires_{};    // guarded by mu_
};

// Whether an error says the key refused the PIN.
bool IsPINFailure(const base::Error* err);

class BridgeApprover final : public Authenticator {
 public:
  // Any of client, cred and prompter absent: never available.
  BridgeApprover(std::shared_ptr<const sealbridge::Client> client, std::optional<seal::SealCred> cred,
                 std::shared_ptr<PINCache> cache, PINPrompter prompter);

  bool Available() override;
  std::string Kind() const override { return std::string(kKindHardwareKey); }
  base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) override;
  // The prompts now open, in no fixed order.
  std::vector<PendingInfo> Pending() const;

 private:
  const std::shared_ptr<const sealbridge::Client> client_;
  const std::optional<seal::SealCred> cred_;
  const std::shared_ptr<PINCache> cache_;
  const PINPrompter prompt_pin_;
  mutable std::mutex pending_mu_;
  std::map<std::string, PendingInfo> pending_;  // guarded by pending_mu_
};

}  // namespace quorvance::auth::hwkey
