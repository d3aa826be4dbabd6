/*
 * Turns one approval prompt into an HMAC answer from the helper behind the bridge client. Prompt
 * checks availability, lists the prompt as pending, decodes the credential, settles the salt, gets
 * a PIN from the cache or the prompter, and then asks the helper. The helper's result also steers
 * the cache: success stores a typed PIN, and a refusal of a cached PIN drops it. The cache and the
 * pending list each have their own mutex, and neither is held during the helper call.
 */
#include "auth/hwkey/hwkey.h"

#include <algorithm>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::auth::hwkey {
namespace {

constexpr auto kAvailableLimit = std::chrono::seconds(1);

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

PINCache::~PINCache() { wipe(pin_); }

// The caller must already hold mu_. The mutex is not recursive, so Get uses this rather than
// Invalidate, which would lock again.
void PINCache::clearLocked() {
  wipe(pin_);
  expires_ = {};
}

std::optional<std::string> PINCache::Get() {
  std::lock_guard lock(mu_);
  if (pin_.empty()) return std::nullopt;
  // Strictly after: with a 900 s lifetime, a PIN set at T is still returned at T+900 s.
  if (now_() > expires_) {
    clearLocked();
    return std::nullopt;
  }
  return pin_;
}

void PINCache::Set(const std::string& pin) {
  std::lock_guard lock(mu_);
  wipe(pin_);
  pin_ = pin;
  expires_ = now_() + ttl_;
}

void PINCache::Invalidate() {
  std::lock_guard lock(mu_);
  clearLocked();
}

bool IsPINFailure(const base::Error* err) {
  if (!err) return false;
  static constexpr std::string_view kPhrases[] = {"pin_invalid", "pin invalid", "wrong pin",   "bad pin",
                                                  "pin_blocked", "pin blocked", "pin retries", "pin authentication",
                                                  "pin auth",    "pin required"};
  // Lower-casing the message lets "Wrong PIN entered" match "wrong pin", so new phrases must be
  // written in lower case.
  std::string text = base::ToLower(err->message());
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

BridgeApprover::BridgeApprover(std::shared_ptr<const sealbridge::Client> client, std::optional<seal::SealCred> cred,
                               std::shared_ptr<PINCache> cache, PINPrompter prompter)
    : client_(std::move(client)), cred_(std::move(cred)), cache_(std::move(cache)), prompt_pin_(std::move(prompter)) {}

bool BridgeApprover::Available() {
  // The cache is not required here; without one, each prompt asks for the PIN.
  if (!client_ || !cred_ || !prompt_pin_) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAvailableLimit);
  bool ok = client_->Available(ctx);
  cancel();
  return ok;
}

base::Result<Assertion> BridgeApprover::Prompt(const base::Context& ctx, const PromptRequest& req) {
  // Past this check client_, cred_ and prompt_pin_ are known to be set, which the dereferences
  // below rely on.
  if (!Available()) return base::Fail("bridge approver unavailable: bridge unreachable or seal-cred missing");
  const std::string id = NewPromptID();
  {
    std::lock_guard lock(pending_mu_);
    pending_[id] = PendingInfo{.id = id,
                               .kind = std::string(kKindHardwareKey),
                               .title = req.title,
                               .detail = req.detail,
                               .created_at = base::Now(),
                               .session_id = req.session_id,
                               .session_label = req.session_label};
  }
  // Removes the entry on each way out, including the early error returns below.
  struct Unlist {
    BridgeApprover* a;
    std::string id;
    ~Unlist() {
      std::lock_guard lock(a->pending_mu_);
      a->pending_.erase(id);
    }
  } unlist{this, id};

  auto cred_id = cred_->DecodedCredentialID();
  if (!cred_id) return base::Wrap(cred_id.error(), "decode seal-cred credential_id");
  // Only a nonce of exactly 32 bytes becomes the salt; 31 or 33 bytes are replaced by random ones.
  std::string salt = req.nonce.size() == 32 ? req.nonce : crypto::RandomBytes(32);
  if (salt.size() != 32) return base::Fail("nonce generate: short read from the random source");

  std::string pin;
  bool from_cache = false;
  if (cache_) {
    if (auto cached = cache_->Get()) {
      pin = std::move(*cached);
      from_cache = true;
    }
  }
  if (!from_cache) {
    auto typed = prompt_pin_(req.title);
    // A prompter error leaves pin empty, so it ends in the same failure as an empty entry.
    if (typed) pin = std::move(*typed);
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_pin{pin};
  if (pin.empty()) return base::Fail("PIN entry cancelled or empty");

  auto out = client_->HMACSecret(ctx, cred_->rp_id, *cred_id, salt, pin);
  if (!out) {
    if (from_cache && cache_ && IsPINFailure(&out.error())) cache_->Invalidate();
    return base::Wrap(out.error(), "bridge approval");
  }
  // Stored only after the helper accepted it. A cached PIN is not set again, so using it does not
  // extend its expiry.
  if (!from_cache && cache_) cache_->Set(pin);
  Assertion a;
  a.authenticator_kind = std::string(kKindHardwareKey);
  a.credential_id = std::move(*cred_id);
  a.signature = std::move(*out);
  a.at = base::Now();
  return a;
}

std::vector<PendingInfo> BridgeApprover::Pending() const {
  std::lock_guard lock(pending_mu_);
  std::vector<PendingInfo> out;
  out.reserve(pending_.size());
  for (const auto& [id, p] : pending_) out.push_back(p);
  return out;
}

}  // namespace quorvance::auth::hwkey
