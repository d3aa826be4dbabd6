/*
 * Seals and opens the bridge's transport identity under a key that is derived again for each
 * operation from the registered credential, a fixed salt and the operator's PIN.
 * LoadIdentityContext decides whether sealing applies and builds the sealer; Seal and Open then
 * both get their key through deriveKEK, which asks the deriver for the hmac-secret. The sealer and
 * the KeyAccess returned beside it share one PIN cache, so a PIN entered for one can serve the
 * other.
 */
#include "bridge/identity.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "bridge/state.h"
#include "crypto/crypto.h"
#include "seal/envelope.h"
#include "sealbridge/client.h"

namespace quorvance::bridge {
namespace {

// Reaches the operator through the PIN prompter. Unlike kBridgeIdentityLabel it takes no part in
// the key, so rewording it leaves existing envelopes readable.
constexpr std::string_view kPromptLabel = "bridge identity";

class helperDeriver final : public HMACSecretDeriver {
 public:
  explicit helperDeriver(sealbridge::Client c) : c_(std::move(c)) {}
  base::Result<std::string> HMACSecret(const base::Context& ctx, const std::string& rp_id,
                                       std::string_view credential_id, std::string_view salt,
                                       const std::string& pin) override {
    return c_.HMACSecret(ctx, rp_id, credential_id, salt, pin);
  }

 private:
  sealbridge::Client c_;
};

}  // namespace

std::shared_ptr<HMACSecretDeriver> HelperDeriver(sealbridge::Client c) {
  return std::make_shared<helperDeriver>(std::move(c));
}

// Seal and Open get the same key because credential, rp_id and salt are the same for both;
// changing any of them would leave existing envelopes impossible to open.
base::Result<std::string> IdentitySealer::deriveKEK(const std::string& label) {
  if (!k_.client || !k_.sc) return base::Fail("bridge identity sealer not wired (missing client or seal-cred)");
  auto cred = k_.sc->DecodedCredentialID();
  if (!cred) return base::Wrap(cred.error(), "decode credential_id");
  std::string salt = crypto::Sha256(kBridgeIdentityLabel);
  std::string pin;
  bool cached = false;
  if (k_.pin_cache) {
    if (auto p = k_.pin_cache->Get()) {
      pin = *p;
      cached = true;
    }
  }
  if (!cached && k_.prompt_pin) {
    if (auto p = k_.prompt_pin(label)) pin = *p;
  }
  // Also reached when no prompter is set or the prompter returned an error, since both leave pin
  // empty.
  if (pin.empty()) return base::Fail("PIN entry cancelled or empty");
  // LoadIdentityContext sets a zero timeout, so its sealer gets 30 s here; a positive value such
  // as 45 s is used as it stands.
  auto limit = k_.timeout > base::Duration::zero() ? k_.timeout : std::chrono::seconds(30);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto out = k_.client->HMACSecret(ctx, k_.sc->rp_id, *cred, salt, pin);
  cancel();
  if (!out) {
    // Any failure drops a cached PIN, a timeout as much as a wrong PIN, so the next call asks
    // again. A typed PIN is cached further down, once the deriver has succeeded with it.
    if (cached) k_.pin_cache->Invalidate();
    return base::Wrap(out.error(), "hmac-secret");
  }
  if (!cached && k_.pin_cache) k_.pin_cache->Set(pin);
  std::fill(pin.begin(), pin.end(), '\0');
  return out;
}

base::Result<std::string> IdentitySealer::Seal(std::string_view plain) {
  auto kek = deriveKEK(std::string(kPromptLabel));
  if (!kek) return base::Wrap(kek.error(), "derive KEK");
  auto env = seal::Seal(*kek, plain, kBridgeIdentityLabel);
  std::fill(kek->begin(), kek->end(), '\0');
  return env;
}

base::Result<std::string> IdentitySealer::Open(std::string_view sealed) {
  auto kek = deriveKEK(std::string(kPromptLabel));
  if (!kek) return base::Wrap(kek.error(), "derive KEK");
  auto o = seal::Open(*kek, sealed);
  // Wiped before the result is looked at, so a failed open clears the key too.
  std::fill(kek->begin(), kek->end(), '\0');
  if (!o) return base::Fail(o.error());
  // An envelope may open under this key and still carry another label; it is refused, so its
  // content is not taken for an identity.
  if (o->label != kBridgeIdentityLabel) {
    return base::Fail(fmt::format("bridge identity: AAD mismatch (got {})", base::Quote(o->label)));
  }
  return std::move(o->plaintext);
}

base::Result<IdentityContext> LoadIdentityContext(PINPrompter prompt_pin) {
  std::string cred_path = seal::SealCredPath();
  struct stat st{};
  if (::stat(cred_path.c_str(), &st) != 0) return IdentityContext{};
  auto sc = seal::LoadSealCred(cred_path);
  if (!sc) {
    return base::Fail(fmt::format("seal-cred present at {} but unreadable: {} (delete or re-register; refusing to "
                                  "write plaintext identity over a registered passkey)",
                                  cred_path, sc.error().message()));
  }
  // The helper lives beside the bridge's state, under the same home the
  // state files use, so an unset HOME cannot point it at the working
  // directory.
  auto state = BridgeStateFile("transport-identity");
  if (!state) return base::Fail(state.error());
  // Two directories up from the state file: /a/b/transport-identity gives /a/fido-bridge.sock.
  std::string sock = base::JoinPath(base::DirName(base::DirName(*state)), "fido-bridge.sock");
  auto client = sealbridge::Client::New("unix:" + sock);
  if (!client) return base::Fail(client.error());
  auto [actx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  bool up = client->Available(actx);
  cancel();
  if (!up) {
    return base::Fail(fmt::format("FIDO bridge helper not reachable at {} — start `quorvance-fido-bridge` (or `/fido` "
                                  "in the shell), then retry. Refusing to write a plaintext bridge identity over your "
                                  "registered passkey.",
                                  sock));
  }
  KeyAccess k{.client = HelperDeriver(std::move(*client)),
              .sc = std::make_shared<const seal::SealCred>(std::move(*sc)),
              .prompt_pin = std::move(prompt_pin),
              .pin_cache = std::make_shared<auth::hwkey::PINCache>(std::chrono::hours(24)),
              .timeout = base::Duration::zero()};
  IdentityContext out;
  // The sealer takes a copy before k is moved from on the next line; both then point at the same
  // deriver, credential and PIN cache.
  out.sealer = std::make_unique<IdentitySealer>(k);
  out.access = std::move(k);
  return out;
}

void LogIdentitySealState(const base::Logger& log, const std::string& path, const IdentitySealer* sealer) {
  if (sealer) {
    auto data = base::ReadFile(path);
    if (!data) return;
    // Length is the sole test: 64 bytes is the plain identity, and any other size is reported as
    // sealed without trying to open it.
    if (data->size() == 64) {
      log.Warn("bridge identity is PLAINTEXT on disk — sealer was reachable but migration didn't persist",
               {{"path", path}, {"hint", "check that the YubiKey is plugged in + PIN cache is fresh, then restart "
                                         "bridge serve"}});
    } else {
      log.Info("bridge identity SEALED under YubiKey hmac-secret", {{"path", path}});
    }
    return;
  }
  struct stat st{};
  if (::stat(seal::SealCredPath().c_str(), &st) != 0) {
    log.Warn("bridge identity loaded PLAINTEXT — register a YubiKey first with `quorvance seal-init` to enable "
             "hmac-secret sealing",
             {{"path", path}});
  } else {
    log.Warn("bridge identity loaded PLAINTEXT — FIDO bridge helper not reachable; start `quorvance-fido-bridge` so "
             "the next bridge serve can seal",
             {{"path", path}});
  }
}

}  // namespace quorvance::bridge
