#include "bridge/verifier.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace quorvance::bridge {
namespace {

// The id as the PIN prompt shows it: its first 8 bytes, control bytes made
// visible, since the id comes from a request body and lands on a terminal.
std::string promptShown(const std::string& id) {
  std::string out = id.substr(0, 8);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

base::Status ApprovalVerifier::VerifyApprove(const base::Context& ctx, const std::string& prompt_id) {
  if (!k_.client || !k_.sc) return base::Fail("approval verifier not wired (missing client or seal-cred)");
  auto cred = k_.sc->DecodedCredentialID();
  if (!cred) return base::Wrap(cred.error(), "decode credential_id");
  // A new salt per call: an answer seen once proves nothing later.
  std::string salt = crypto::RandomBytes(32);

  std::string pin;
  bool cached = false;
  if (k_.pin_cache) {
    if (auto p = k_.pin_cache->Get()) {
      pin = std::move(*p);
      cached = true;
    }
  }
  if (!cached && k_.prompt_pin) {
    if (auto p = k_.prompt_pin("confirm prompt " + promptShown(prompt_id))) pin = std::move(*p);
  }
  if (pin.empty()) {
    return base::Fail(
        "bridge PIN cache empty or expired — stop and restart the bridge to re-enter PIN: `/stop bridge` then "
        "`/bridge serve`");
  }
  // The tap's own limit starts once the PIN is known: typing it may take a
  // human any time.
  auto limit = k_.timeout > base::Duration::zero() ? k_.timeout : base::Duration(kDefaultTapTimeout);
  auto [tctx, cancel] = base::WithTimeout(ctx, limit);
  auto out = k_.client->HMACSecret(tctx, k_.sc->rp_id, *cred, salt, pin);
  cancel();
  if (!out) {
    // Only a refused PIN is dropped: a missed touch or a stopped helper says
    // nothing about the PIN, and dropping it would need a bridge restart.
    if (cached && k_.pin_cache && auth::hwkey::IsPINFailure(&out.error())) k_.pin_cache->Invalidate();
    std::fill(pin.begin(), pin.end(), '\0');
    return base::Wrap(out.error(), "hardware-key tap");
  }
  std::fill(out->begin(), out->end(), '\0');
  if (!cached && k_.pin_cache) k_.pin_cache->Set(pin);
  std::fill(pin.begin(), pin.end(), '\0');
  return {};
}

}  // namespace quorvance::bridge
